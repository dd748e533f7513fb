#!/usr/bin/env bash
# Fails when a module reaches a module it must not depend on: dependencies run one way
# (docs/DEVELOPING.md). Usage: check-layering.sh [SRC_DIR], the project's src/ by default.
#
# A module is every folder whose CMakeLists.txt calls om_add_module, named by its NAME; it
# holds the files below it (testing/ and any other sub-folder included) except those of a
# module nested inside it. Checked: every #include of our own headers, in either form and
# however indented, in every source of every module, tests too; and each module's CMake
# links (DEPS, PRIVATE_DEPS). A module with no row below fails the check until it gets one.
set -euo pipefail
src="${1:-$(dirname "$0")/../src}"
cd "$src"

# Which modules each module builds on directly; what those build on is allowed as well.
declare -A uses=(
  [common]=""
  [om_platform]="common"
  [provider]="common"
  [om_i18n]=""
  [settings]="om_platform"
  [panel_core]="provider"
  [archives]="common"
  [virtualfs]="provider archives settings om_i18n om_platform"
  [secret_store]="common"
  [webui_assets]="common"
  [panel_server]="common webui_assets"
  [webserver_app]="panel_core settings virtualfs panel_server secret_store webui_assets"
)

status=0
fail() {
  echo "$*"
  status=1
}

# The modules of this tree: folder (relative to src/) and name.
declare -A module_dir=() dir_module=()
while IFS= read -r cmake; do
  dir="${cmake%/CMakeLists.txt}"
  dir="${dir#./}"
  name=$(sed 's/#.*//' "$cmake" | tr '\n' ' ' |
    sed -nE 's/.*om_add_module\([[:space:]]*NAME[[:space:]]+([A-Za-z0-9_]+).*/\1/p')
  [ -n "$name" ] || continue
  module_dir[$name]="$dir"
  dir_module[$dir]="$name"
done < <(find . -name node_modules -prune -o -name CMakeLists.txt -print | sort)

for name in "${!module_dir[@]}"; do
  [[ -v uses[$name] ]] || fail "src/${module_dir[$name]}: module $name has no row in tools/check-layering.sh"
done
for name in "${!uses[@]}"; do
  [[ -v module_dir[$name] ]] || fail "tools/check-layering.sh: module $name is not in the tree"
done

# What each module may reach: itself and everything below it. A module found below itself
# would make the table run both ways.
declare -A reach=()
for name in "${!uses[@]}"; do
  seen=" " todo="${uses[$name]}"
  while [ -n "${todo// /}" ]; do
    read -r next todo <<<"$todo"
    [[ "$seen" == *" $next "* ]] && continue
    seen+="$next "
    todo+=" ${uses[$next]-}"
  done
  [[ "$seen" == *" $name "* ]] && fail "tools/check-layering.sh: module $name depends on itself"
  reach[$name]="$seen$name "
done

# Sets `holder` to the module holding a path (relative to src/): the deepest module folder
# above it; empty when there is none.
holder=""
module_of() {
  local path="$1" best="" dir
  for dir in "${!dir_module[@]}"; do
    if [[ "$path" == "$dir"/* ]] && [ ${#dir} -gt ${#best} ]; then best="$dir"; fi
  done
  holder=""
  if [ -n "$best" ]; then holder="${dir_module[$best]}"; fi
}

for name in "${!module_dir[@]}"; do
  [[ -v reach[$name] ]] || continue
  dir="${module_dir[$name]}"
  while IFS=$'\t' read -r file line form target; do
    file="${file#./}"
    module_of "$file"
    [ "$holder" = "$name" ] || continue  # a nested module's file
    module_of "$target"
    to="$holder"
    if [ -z "$to" ]; then
      # Our headers are named from src/; <...> of other libraries is not ours to check.
      [ "$form" = '"' ] && fail "src/$file:$line: #include \"$target\" names no module (write includes from src/)"
      continue
    fi
    if [[ "${reach[$name]}" != *" $to "* ]]; then
      shown="\"$target\""
      [ "$form" = '<' ] && shown="<$target>"
      fail "src/$file:$line: #include $shown: $name must not depend on $to"
    fi
  done < <(find "./$dir" -name node_modules -prune -o -type f \
             \( -name '*.cpp' -o -name '*.cc' -o -name '*.hpp' -o -name '*.h' -o -name '*.inc' \) -print0 |
           xargs -0 -r awk '
             match($0, /^[ \t]*#[ \t]*include[ \t]*[<"][^<>"]+[>"]/) {
               s = substr($0, RSTART, RLENGTH)
               sub(/^[ \t]*#[ \t]*include[ \t]*/, "", s)
               form = substr(s, 1, 1) == "<" ? "<" : "\""
               print FILENAME "\t" FNR "\t" form "\t" substr(s, 2, length(s) - 2)
             }')

  # The links of the module's library, from its om_add_module call.
  links=$(sed 's/#.*//' "$dir/CMakeLists.txt" | tr '\n' ' ' | grep -oE 'om_add_module\([^)]*\)' |
    tr '()' '  ' | awk '{
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^(NAME|SOURCES|DEPS|PRIVATE_DEPS|TEST_DEPS)$/) { key = $i; continue }
        if ((key == "DEPS" || key == "PRIVATE_DEPS") && $i ~ /^om::/) print substr($i, 5)
      }
    }')
  for to in $links; do
    [[ -v module_dir[$to] ]] || continue
    [[ "${reach[$name]}" == *" $to "* ]] ||
      fail "src/$dir/CMakeLists.txt: $name links om::$to: $name must not depend on $to"
  done
done
exit $status
