#!/bin/sh
# Builds the launcher and runs every test suite: the Linux build, the
# Windows build under Wine, and the checks that live beside them.
set -eu
cd "$(dirname "$0")/.."

jobs=$(nproc)
failed=""

logs=build/suite-logs
rm -rf "$logs" && mkdir -p "$logs"

# Runs the suite $1 (the command $2...), its output both shown and kept in
# $logs/$1.log for the summary at the end.
run() {
  name=$1
  shift
  echo "=== $name"
  {
    status=0
    "$@" || status=1
    echo "$status" >"$logs/$name.status"
  } 2>&1 | tee "$logs/$name.log"
  if [ "$(cat "$logs/$name.status")" = 0 ]; then
    echo "=== $name: passed"
  else
    echo "=== $name: FAILED"
    failed="$failed $name"
  fi
}

# What failed in the suite $1, again at the end of the output where a
# reader of a long run looks first: each failed test with the start of its
# output, the sanitizer reports, the suite's last lines.
summary() {
  log="$logs/$1.log"
  echo "--- $1: what failed"
  awk '/\*\*\*(Failed|Exception|Timeout)|\*\*\*Not Run| Failed  / { show = 40 }
       /^--- sanitizer report|following tests FAILED/ { show = 40 }
       /^ *Start +[0-9]+:|^ *[0-9]+\/[0-9]+ Test +#[0-9]+:.*Passed/ { show = 0 }
       show > 0 { print; show-- }' "$log" | head -n 80
  echo "--- $1: its last lines"
  tail -n 15 "$log"
}

# Fails, naming them, when tests of the JUnit file $1 were skipped. Only a
# real skip has a <skipped> element there; output that says "Skipped" is
# escaped text.
no_skips() {
  skipped=$(awk '/<testcase / {
                   match($0, /name="[^"]*"/)
                   name = substr($0, RSTART + 6, RLENGTH - 7)
                 }
                 /<skipped / { print "  " name }' "$1")
  [ -z "$skipped" ] && return 0
  echo "skipped, although every test has a network namespace of its own:"
  echo "$skipped"
  return 1
}

# The Linux build. Each end-to-end test takes a network namespace of its own
# where the machine allows it; then none may skip, and the suite runs in a
# namespace whose foreign services hold the launcher's ports, which no test
# may notice (scripts/hostile-ctest.sh, scripts/foreign-services.py). (Root
# makes that namespace; elsewhere the suite runs as it is.)
linux() {
  cmake --preset default &&
    cmake --build --preset default -j "$jobs" || return 1
  junit="$PWD/build/default/ctest-junit.xml"
  rm -f "$junit"
  if unshare --net true 2>/dev/null; then
    unshare --net scripts/hostile-ctest.sh \
      "$PWD/build/default/foreign-services.ready" \
      --preset default -j "$jobs" --output-junit "$junit" || return 1
  else
    ctest --preset default -j "$jobs" --output-junit "$junit" || return 1
  fi
  if grep -q '^LAUNCHER_TEST_NETNS:INTERNAL=ON$' build/default/CMakeCache.txt
  then
    no_skips "$junit"
  fi
}

# The Linux suite under a sanitizer preset (asan, tsan). Every process of
# the run, the launcher's children included, writes its reports to a file
# of its own there (open to all: one test runs the launcher as nobody);
# any report fails the suite, even one that no test noticed, and a second
# run of a test never clears one. What these suites look for is reports:
# the tests' own checks, timed as they are for a build several times
# faster, are the Linux suite's, which runs each test once. So a test that
# fails here is run once more, and fails the suite when it fails again;
# the end of the output names it either way.
sanitized() {
  preset=$1
  reports="$PWD/build/$preset/sanitizer-reports"
  rm -rf "$reports" && mkdir -p "$reports" && chmod 1777 "$reports" &&
    cmake --preset "$preset" &&
    cmake --build --preset "$preset" -j "$jobs" || return 1
  status=0
  log="log_path=$reports/report"
  ASAN_OPTIONS=$log UBSAN_OPTIONS=$log TSAN_OPTIONS=$log \
    ctest --preset "$preset" -j "$jobs" --repeat until-pass:2 || status=1
  for report in "$reports"/*; do
    [ -e "$report" ] || continue
    echo "--- sanitizer report: $report"
    cat "$report"
    status=1
  done
  return "$status"
}

# The Windows build, cross-built with MinGW-w64; its tests run under Wine,
# all in one network namespace (lo up) where root can make one: a namespace
# for each test is no use, one Wine server serves them all. That server
# makes the programs' sockets, so it must start inside: one still running
# for the prefix (from the setup) is ended first, and this one at the end.
# Inside, the end-to-end tests take turns on the ports.
windows() {
  scripts/setup-windows.sh &&
    cmake --preset windows &&
    cmake --build --preset windows -j "$jobs" || return 1
  if ! unshare --net true 2>/dev/null; then
    ctest --preset windows -j "$jobs"
    return
  fi
  prefix=$(sed -n 's/^LAUNCHER_WINEPREFIX:PATH=//p' build/windows/CMakeCache.txt)
  WINEPREFIX=$prefix wineserver -k 2>/dev/null
  WINEPREFIX=$prefix wineserver -w
  # Wine's server and its services start once, inside the namespace and
  # away from ctest's output pipes, before the first test; a test that
  # Wine itself fails (a process start refused while it is busy) is run
  # once more, and fails the suite only when it fails again.
  wine=/usr/lib/wine/wine64
  [ -x "$wine" ] || wine=wine
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  WINEPREFIX=$prefix unshare --net sh -c 'ip link set lo up || exit 1
      WINELOADER="$2" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= \
        "$2" wineboot </dev/null >/dev/null 2>&1
      status=0
      ctest --preset windows -j "$1" --repeat until-pass:2 || status=1
      wineserver -k 2>/dev/null
      exit "$status"' sh "$jobs" "$wine"
}

# Each libFuzzer target for a bounded time (FUZZ_SECONDS, default 30).
fuzz() {
  portable/launcher/fuzz/run-fuzz.sh build/fuzz "${FUZZ_SECONDS:-30}"
}

scripts/setup.sh
run docs scripts/source-map.py
run linux linux
run windows windows
run browser scripts/browser-test.sh build/default/portable/launcher/TorvanelPLM
run asan sanitized asan
run tsan sanitized tsan
run fuzz fuzz
run release scripts/release-test.sh

# Tests that failed a first run and passed a second, in suites that allow
# one: named at the end, so that an unsteady test is seen and mended.
again=$(grep -HE '\*\*\*(Failed|Exception|Timeout)' "$logs"/*.log || true)
if [ -n "$again" ]; then
  echo "--- tests that failed a first run:"
  echo "$again"
fi
if [ -n "$failed" ]; then
  for name in $failed; do summary "$name"; done
  echo "failed suites:$failed"
  exit 1
fi
echo "all suites passed"
