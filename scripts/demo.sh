#!/bin/sh
# Builds the launcher, assembles the demo portable folder at
# build/default/TorvanelPLM_Portable and starts the launcher in it, in the
# foreground, as a user would. The browser opens through xdg-open where a
# desktop exists; elsewhere open the address of the "Ready" line in any
# browser. Ctrl+C stops everything.
#
# Run it again while the first one runs and the launcher only opens the
# browser again: a folder that a run is using is never reassembled.
set -eu
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)" --target TorvanelPLM

exe=build/default/portable/launcher/TorvanelPLM
dest=build/default/TorvanelPLM_Portable
assemble=portable/launcher/demo/assemble.sh
mark=$dest/.torvanel-demo

# The folder needs assembling when it is missing or half made, when the
# launcher or a demo file changed since, or when the interpreter it points
# at is gone.
stale() {
  [ -f "$mark" ] && [ "$(tail -n 1 "$mark")" = complete ] || return 0
  cmp -s "$exe" "$dest/TorvanelPLM" || return 0
  [ -z "$(find portable/launcher/demo -newer "$mark" -print)" ] || return 0
  [ -z "$(find -L "$dest/runtime" -type l -print)" ] || return 0
  return 1
}

if stale; then
  status=0
  "$assemble" "$exe" "$dest" || status=$?
  case $status in
  0) ;;
  3) echo "Keeping the folder as it is: a run from it is still going." ;;
  *) exit "$status" ;;
  esac
fi

if ! command -v xdg-open >/dev/null 2>&1 ||
  [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No desktop browser here: open the address of the \"Ready\" line in any browser."
fi
exec "$dest/TorvanelPLM"
