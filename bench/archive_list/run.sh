#!/usr/bin/env bash
# Builds the release benchmark and runs it: it makes a .tar.gz, a .tar and a .zip of 20,000 small
# members and a zip holding one 1 GiB member (in $TMPDIR or /tmp, or under the folder given as
# the first argument) with the standard tools, then prints the median time of entering each
# archive through the archive provider beside `bsdtar -tf` and `unzip -l`, the time of copying
# the big member out in chunks beside `unzip -p`, the ratios, and the resident memory growth.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cmake --preset release -S "$root" >/dev/null
cmake --build "$root/build/release" --target archive_list_bench -j"${JOBS:-3}" >/dev/null
exec "$root/build/release/bench/archive_list/archive_list_bench" "$@"
