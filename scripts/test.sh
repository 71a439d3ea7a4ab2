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

# The Linux suite under a sanitizer preset (asan, tsan). Every process of
# the run, the launcher's children included, writes its reports to a file
# of its own there (open to all: one test runs the launcher as nobody);
# any report fails the suite, even one that no test noticed.
sanitized() {
  preset=$1
  reports="$PWD/build/$preset/sanitizer-reports"
  rm -rf "$reports" && mkdir -p "$reports" && chmod 1777 "$reports" &&
    cmake --preset "$preset" &&
    cmake --build --preset "$preset" -j "$jobs" || return 1
  status=0
  log="log_path=$reports/report"
  ASAN_OPTIONS=$log UBSAN_OPTIONS=$log TSAN_OPTIONS=$log \
    ctest --preset "$preset" -j "$jobs" || status=1
  for report in "$reports"/*; do
    [ -e "$report" ] || continue
    echo "--- sanitizer report: $report"
    cat "$report"
    status=1
  done
  return "$status"
}

# The Windows build, cross-built with MinGW-w64; its tests run under Wine.
windows() {
  scripts/setup-windows.sh &&
    cmake --preset windows &&
    cmake --build --preset windows -j "$jobs" &&
    ctest --preset windows -j "$jobs"
}

# Each libFuzzer target for a bounded time (FUZZ_SECONDS, default 30).
fuzz() {
  portable/launcher/fuzz/run-fuzz.sh build/fuzz "${FUZZ_SECONDS:-30}"
}

scripts/setup.sh
run linux linux
run windows windows
run browser scripts/browser-test.sh build/default/portable/launcher/TorvanelPLM
run asan sanitized asan
run tsan sanitized tsan
run fuzz fuzz
run release scripts/release-test.sh

if [ -n "$failed" ]; then
  echo "failed suites:$failed"
  exit 1
fi
echo "all suites passed"
