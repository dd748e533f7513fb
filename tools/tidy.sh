#!/usr/bin/env bash
# Runs clang-tidy 14 with the checks of .clang-tidy. Not part of `make test`, and nothing
# fails the build on its findings; the exit status says whether there were any.
#
#   tools/tidy.sh              the C++ sources changed since they left main (committed or not)
#   tools/tidy.sh --all        every C++ source under src/, bench/ and tools/
#   tools/tidy.sh FILE...      the given files
#
# A changed header is checked through its own .cpp (headers are checked where they are
# included). The compile commands come from build/asan (or BUILD_DIR), so configure that first
# (`cmake --preset asan`); generated sources then need one build. JOBS sets the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

TIDY="${CLANG_TIDY:-clang-tidy-14}"
command -v "$TIDY" >/dev/null || TIDY=clang-tidy
BUILD_DIR="${BUILD_DIR:-build/asan}"
JOBS="${JOBS:-$(nproc)}"
BASE="${TIDY_BASE:-main}"

if [ ! -f "$BUILD_DIR/compile_commands.json" ]; then
  echo "tidy.sh: no $BUILD_DIR/compile_commands.json; run: cmake --preset asan" >&2
  exit 2
fi

sources() {
  find src bench tools -path '*/node_modules' -prune -o -name '*.cpp' -print
}

changed() {
  local base
  base="$(git merge-base HEAD "$BASE" 2>/dev/null || echo HEAD)"
  { git diff --name-only --diff-filter=d "$base"; git ls-files --others --exclude-standard; } |
    grep -E '\.(cpp|hpp)$' | grep -v node_modules | sort -u |
    while read -r f; do
      case "$f" in
        *.hpp) [ -f "${f%.hpp}.cpp" ] && echo "${f%.hpp}.cpp" ;;
        *) [ -f "$f" ] && echo "$f" ;;
      esac
    done | sort -u
}

if [ "${1:-}" = "--all" ]; then
  mapfile -t files < <(sources)
elif [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(changed)
fi
# Only what the build compiles has compile commands (a bench left out, a fuzz driver).
known=()
for f in "${files[@]}"; do
  if grep -q "\"file\": \"$(realpath "$f")\"" "$BUILD_DIR/compile_commands.json"; then
    known+=("$f")
  else
    echo "tidy.sh: skipping $f (not in $BUILD_DIR's compile commands)" >&2
  fi
done
if [ ${#known[@]} -eq 0 ]; then
  echo "tidy.sh: nothing to check"
  exit 0
fi

echo "tidy.sh: ${#known[@]} file(s) with $TIDY" >&2
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
# One report per file, printed whole; GCC's warning flags in the compile commands mean
# nothing to clang.
export TIDY BUILD_DIR out
printf '%s\n' "${known[@]}" | xargs -P "$JOBS" -I{} sh -c \
  '"$TIDY" -p "$BUILD_DIR" --quiet --extra-arg=-Wno-unknown-warning-option "$1" \
     >"$out/$(printf %s "$1" | tr / _)" 2>/dev/null || true' sh {}
cat "$out"/* 2>/dev/null || true
# A header's finding is reported by every file that includes it: count it once.
count="$(cat "$out"/* 2>/dev/null | { grep -E ': (warning|error): ' || true; } | sort -u | wc -l)"
echo "tidy.sh: $count finding(s)" >&2
[ "$count" -eq 0 ]
