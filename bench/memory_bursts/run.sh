#!/usr/bin/env bash
# Resident memory of the real server five seconds after each of three bursts, beside its idle
# memory measured in the same run: (a) rounds of eight parallel brotli and zstd upload bombs
# (each refused with 413), (b) 200 panel events of about 13 MB each to three event clients,
# (c) 10 s of wrk on a panel's state. Target: each within idle + 64 MiB.
# Usage: bench/memory_bursts/run.sh [build dir, default build/release]
# Needs python3, brotli, zstd and wrk (installed when missing).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD=${1:-$root/build/release}
[ -x "$BUILD/ombrel" ] || { echo "build $BUILD/ombrel first (cmake --build $BUILD --target ombrel)" >&2; exit 1; }
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v brotli >/dev/null || need+=(brotli)
command -v zstd >/dev/null || need+=(zstd)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi
exec python3 "$root/bench/memory_bursts/memory_bench.py" "$BUILD/ombrel"
