#!/bin/sh
# Installs what building and testing the launcher needs on a Debian 12
# machine: the compiler, CMake and GoogleTest's sources. Other scripts add
# their own needs (setup-windows.sh for the Windows build).
set -eu

"$(dirname "$0")/install-packages.sh" g++ cmake make googletest tmux
