#!/bin/sh
# Installs what building and testing the launcher needs on a Debian 12
# machine: the compiler, CMake and GoogleTest (libgtest-dev: the built
# library and the CMake package that find_package(GTest) reads), and
# Python 3, which the demo folder's assembly (demo/assemble.sh) links in as
# the runtime's interpreter. Other scripts add their own needs
# (setup-windows.sh for the Windows build).
set -eu

"$(dirname "$0")/install-packages.sh" g++ cmake make libgtest-dev tmux python3
