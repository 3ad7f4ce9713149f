#!/usr/bin/env bash
# The folders are layers and includes point down only:
#   app/, cli/          may include everything below them
#   search/, settings/  core/ and what core/ may include
#   engine/             core/ and what core/ may include
#   core/               the subsystems and outputs/
#   analysis/ tempo/ lights/ outputs/ media/ remote/ capture/   only their own folder
# except capture/capture_format.h, the capture format, which depends on nothing and which every
# layer may include; and nothing below app/ includes Qt. Prints every include that breaks this.
set -euo pipefail
cd "$(dirname "$0")/.."
bad=0
check() {  # folder, extended regex of the project folders it may include
  local dir=$1 allowed=$2 line
  while IFS= read -r line; do
    echo "wrong way: $line"
    bad=1
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' "$dir" |
             grep -vE "#[[:space:]]*include[[:space:]]*\"(($allowed)/|capture/capture_format\.h\")" ||
             true)
  while IFS= read -r line; do
    echo "Qt below app/: $line"
    bad=1
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](Q[A-Za-z]|qt)' "$dir" || true)
}
for sub in analysis tempo lights outputs media remote capture; do
  check "$sub" "$sub"
done
check core "core|analysis|tempo|lights|outputs|media"
check engine "engine|core|analysis|tempo|lights|outputs|media"
check search "search|core|analysis|tempo|lights|outputs|media"
check settings "settings|core|analysis|tempo|lights|outputs|media"
if ((bad)); then
  exit 1
fi
echo "include layers: every include below app/ and cli/ points down, none includes Qt"
