#!/usr/bin/env bash
# Builds the fuzz drivers with clang and runs each for SECONDS (default 60), keeping each
# driver's corpus under build/fuzz/corpus/NAME between runs. A crash stops here with the
# driver's report and leaves the input that caused it in build/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-60}"
jobs="${JOBS:-3}"
cmake -S tools/fuzz -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/fuzz -j"$jobs"
python3 tools/fuzz/seeds.py build/fuzz/corpus
for name in json_reader query_reader zip_reader tar_reader body_decode; do
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  echo "== fuzz_$name for ${seconds}s"
  (cd build/fuzz && "./fuzz_$name" -max_total_time="$seconds" -rss_limit_mb=2048 \
     -print_final_stats=1 "corpus/$name")
done
