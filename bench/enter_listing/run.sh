#!/usr/bin/env bash
# Time from POST /api/panel/left/enter of a 100,000-entry folder to its panel_updated frame on
# /api/ws, against the readdir+fstatat floor of the same folder, measured in the same run; the
# other panel's state latency meanwhile and while a big zip member is copied out; memory after.
# Builds the release program and the listing benchmark; needs python3.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cmake --preset release -S "$root" >/dev/null
cmake --build "$root/build/release" --target ombrel local_list_bench -j"${JOBS:-3}" >/dev/null
exec python3 "$root/bench/enter_listing/enter_bench.py" \
  "$root/build/release/ombrel" "$root/build/release/bench/local_list/local_list_bench" "$@"
