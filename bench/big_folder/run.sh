#!/usr/bin/env bash
# How fast the page shows, scrolls and selects in a folder of 100,000 entries, in headless
# Chromium against the release program, beside the server's own time for the same listing.
# Builds the release program; needs node and the client's node_modules (playwright-core).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cmake --preset release -S "$root" >/dev/null
cmake --build "$root/build/release" --target ombrel -j"${JOBS:-3}" >/dev/null
exec node "$root/bench/big_folder/big_folder_bench.mjs" "$root/build/release/ombrel" "$@"
