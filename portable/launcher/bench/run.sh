#!/bin/sh
# Benchmarks of the launcher's own cost on Linux, measured from outside.
#
#   portable/launcher/bench/run.sh [launcher_bench.py options, e.g. --runs 20]
#
# Builds the launcher, the fake companions and the floor program into
# build/bench (and the Windows executable into build/bench-windows when the
# MinGW-w64 cross compiler is there, for its size), then runs
# launcher_bench.py in a network namespace of its own, so that its loopback
# ports and those of other launchers on the machine never meet. Prints a
# markdown table, also written to build/bench/launcher-bench.md.
set -eu
cd "$(dirname "$0")/../../.."
root=$(pwd)
jobs=$(nproc)

scripts/setup.sh
missing=""
command -v perf >/dev/null 2>&1 || missing="$missing linux-perf"
command -v ip >/dev/null 2>&1 || missing="$missing iproute2"
command -v unshare >/dev/null 2>&1 || missing="$missing util-linux"
command -v strip >/dev/null 2>&1 || missing="$missing binutils"
[ -x /usr/bin/python3 ] || missing="$missing python3"
# shellcheck disable=SC2086
[ -z "$missing" ] || scripts/install-packages.sh $missing

build="$root/build/bench"
cmake -S portable/launcher/bench -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DLAUNCHER_BUILD_TESTS=ON >&2
cmake --build "$build" -j "$jobs" \
  --target TorvanelPLM fake_mongod fake_python floor >&2
launcher="$build/project/portable/launcher"

windows=""
if command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1 &&
  [ -f cmake/mingw-w64-x86_64.cmake ]; then
  wbuild="$root/build/bench-windows"
  if cmake -S . -B "$wbuild" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DLAUNCHER_BUILD_TESTS=OFF >&2 &&
    cmake --build "$wbuild" -j "$jobs" --target TorvanelPLM >&2; then
    windows="$wbuild/portable/launcher/TorvanelPLM.exe"
  fi
fi
prebuilt="$root/build/windows/portable/launcher/TorvanelPLM.exe"
if [ -z "$windows" ] && [ -f "$prebuilt" ]; then
  windows="$prebuilt"
fi

set -- /usr/bin/python3 "$root/portable/launcher/bench/launcher_bench.py" \
  --launcher "$launcher/TorvanelPLM" \
  --fake-mongod "$launcher/tests/fakes/fake_mongod" \
  --fake-python "$launcher/tests/fakes/fake_python" \
  --floor "$build/floor" --windows-exe "$windows" \
  --out "$build/launcher-bench.md" "$@"

if unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
echo "no network namespace here: sharing the loopback ports with others" >&2
exec "$@"
