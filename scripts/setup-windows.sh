#!/bin/sh
# Prepares this Debian machine for the Windows build of the launcher:
# installs the MinGW-w64 cross compiler, Wine and GoogleTest's sources (none
# is packaged built for MinGW-w64: the build compiles them) when they are
# missing, then creates a 64-bit Wine prefix so the tests can run under Wine
# without any dialog. Run as root (or with sudo available) before
# `cmake --preset windows`.
#
# The prefix is $WINEPREFIX when set, else $HOME/.cache/torvanel-plm/wine64;
# the windows presets use the same default (cmake/mingw-w64-x86_64.cmake).
set -eu

"$(dirname "$0")/install-packages.sh" g++-mingw-w64-x86-64-posix wine64 wine \
  googletest

prefix="${WINEPREFIX:-$HOME/.cache/torvanel-plm/wine64}"
export WINEPREFIX="$prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko: their installers would ask questions.
export WINEDLLOVERRIDES="mscoree=;mshtml="

if [ -f "$prefix/system.reg" ] && [ -d "$prefix/drive_c/windows/system32" ]; then
  echo "wine prefix ready: $prefix"
  exit 0
fi

echo "creating wine prefix: $prefix"
mkdir -p "$prefix"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=wine
WINELOADER="$wine" "$wine" wineboot -i </dev/null >/dev/null 2>&1 || true
# wineboot returns before the registry is flushed: wait for the server.
wineserver -w
if [ ! -f "$prefix/system.reg" ]; then
  echo "wine prefix creation failed: $prefix" >&2
  exit 1
fi
echo "wine prefix ready: $prefix"
