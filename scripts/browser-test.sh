#!/bin/sh
# Runs the real-browser end-to-end test of the demo portable folder against
# the given launcher executable. Installs what it needs when missing:
# Chromium (Debian's package), Node.js, and playwright-core (npm, from the
# test folder's package-lock.json). Exits non-zero when a test fails.
#
# Usage: scripts/browser-test.sh LAUNCHER-EXE
set -eu
[ $# -eq 1 ] || {
  echo "usage: scripts/browser-test.sh LAUNCHER-EXE" >&2
  exit 2
}
[ -f "$1" ] && [ -x "$1" ] || {
  echo "browser-test.sh: no launcher executable at $1" >&2
  exit 1
}
launcher=$(cd "$(dirname "$1")" && pwd -P)/$(basename "$1")
cd "$(dirname "$0")/.."
tests=portable/launcher/tests/browser

missing=""
[ -x /usr/bin/chromium ] || missing="$missing chromium"
command -v node >/dev/null 2>&1 || missing="$missing nodejs"
command -v npm >/dev/null 2>&1 || missing="$missing npm"
# shellcheck disable=SC2086
[ -z "$missing" ] || scripts/install-packages.sh $missing

node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 20 ? 0 : 1)' || {
  echo "browser-test.sh: Node.js 20 or newer is needed (found $(node --version))" >&2
  exit 1
}
if [ ! -f "$tests/node_modules/playwright-core/package.json" ]; then
  (cd "$tests" && npm ci --no-audit --no-fund)
fi

# The test bounds each of its steps; this only keeps a stuck run from
# holding the suite forever.
TORVANEL_LAUNCHER=$launcher exec timeout -k 10 600 \
  node --test "$tests/browser.test.mjs"
