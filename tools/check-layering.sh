#!/usr/bin/env bash
# Fails when a module includes a module it must not depend on (docs/DEVELOPING.md).
set -euo pipefail
cd "$(dirname "$0")/../src"
declare -A allowed=(
  [common]="common"
  [common/om-platform]="common common/om-platform"
  [ui-common/fm-core]="common common/om-platform ui-common/fm-core"
  [ui-common/i18n]="common ui-common/fm-core ui-common/i18n"
  [settings]="common ui-common/fm-core settings"
  [panel-core]="common ui-common/fm-core panel-core"
  [archives]="common common/om-platform ui-common/fm-core archives"
  [virtualfs]="common common/om-platform ui-common/fm-core ui-common/i18n settings archives virtualfs"
  [secret-store]="common secret-store"
  [panel-server]="common panel-server webui"
  [webui]="common webui"
)
status=0
for module in "${!allowed[@]}"; do
  for file in $(find "$module" -maxdepth 1 -name '*.hpp' -o -maxdepth 1 -name '*.cpp' | grep -v '_test\.cpp$'); do
    while read -r inc; do
      ok=0
      for dep in ${allowed[$module]}; do
        case "$inc" in "$dep"/*) ok=1 ;; esac
        # om-platform lives under common/ but is a module of its own
        if [ "$dep" = common ] && [[ "$inc" == common/om-platform/* ]]; then
          [[ " ${allowed[$module]} " == *" common/om-platform "* ]] || ok=0
        fi
      done
      if [ $ok = 0 ]; then echo "src/$file includes \"$inc\""; status=1; fi
    done < <(grep -oE '^#include "[^"]+"' "$file" | sed -E 's/#include "(.*)"/\1/')
  done
done
exit $status
