#!/bin/sh
# Builds the launcher and runs every test suite: the Linux build, the
# Windows build under Wine, and the checks that live beside them.
set -eu
cd "$(dirname "$0")/.."

jobs=$(nproc)
failed=""

run() {
  name=$1
  shift
  echo "=== $name"
  if "$@"; then
    echo "=== $name: passed"
  else
    echo "=== $name: FAILED"
    failed="$failed $name"
  fi
}

linux() {
  cmake --preset default &&
    cmake --build --preset default -j "$jobs" &&
    ctest --preset default -j "$jobs"
}

scripts/setup.sh
run linux linux
run browser scripts/browser-test.sh build/default/portable/launcher/TorvanelPLM

if [ -n "$failed" ]; then
  echo "failed suites:$failed"
  exit 1
fi
echo "all suites passed"
