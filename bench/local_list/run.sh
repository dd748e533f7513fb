#!/usr/bin/env bash
# Builds the release benchmark and runs it: it makes a folder of 100,000 files (in $TMPDIR or
# /tmp, or under the folder given as the first argument) and prints the median time of the
# local provider's list_dir against a minimal readdir + fstatat loop, and their ratio.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cmake --preset release -S "$root" >/dev/null
cmake --build "$root/build/release" --target local_list_bench -j"${JOBS:-6}" >/dev/null
exec "$root/build/release/bench/local_list/local_list_bench" "$@"
