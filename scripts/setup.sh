#!/bin/sh
# Installs what building and testing the launcher needs on a Debian 12
# machine: the compiler, CMake and GoogleTest's sources. Other scripts add
# their own needs (setup-windows.sh for the Windows build).
set -eu

packages="g++ cmake make googletest tmux"

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  echo "installing:$missing"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get -o DPkg::Lock::Timeout=600 update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 \
    install -y --no-install-recommends $missing
fi
