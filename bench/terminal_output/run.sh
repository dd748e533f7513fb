#!/usr/bin/env bash
# Shell output through the program's terminal socket, read as fast as loopback allows, beside
# the same command in a pseudo-terminal read by `script` in the same run; bytes and lines that
# arrived against those written; the same with a second socket that has stopped reading.
# Builds the release program; needs python3 and script (util-linux).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cmake --preset release -S "$root" >/dev/null
cmake --build "$root/build/release" --target ombrel -j"${JOBS:-3}" >/dev/null
exec python3 "$root/bench/terminal_output/terminal_bench.py" "$root/build/release/ombrel" "$@"
