#!/usr/bin/env bash
# Builds the launcher's HTTP parser fuzz target with clang and libFuzzer and
# runs it for a bounded time. Exits non-zero when the build fails or the
# fuzzer finds a crash, a failed check, a leak or a hang.
#
# Usage: run-fuzz.sh OUTPUT_DIR [SECONDS]
#   OUTPUT_DIR  build folder, corpus (kept between runs) and crash artifacts
#   SECONDS     fuzzing time, default 30 (or FUZZ_SECONDS)
# Environment:
#   FUZZ_RUNS   run this many inputs instead of for a time
#   FUZZ_CXX    the clang++ to use (default clang++)
#
# Installs clang and its libFuzzer runtime (libclang-rt-<major>-dev) with
# apt-get when they are missing and the script runs as root.
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 OUTPUT_DIR [SECONDS]" >&2
  exit 2
fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
seconds=${2:-${FUZZ_SECONDS:-30}}
cxx=${FUZZ_CXX:-clang++}

apt_install() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "run-fuzz: missing $*, and not root to install it" >&2
    exit 1
  fi
  echo "run-fuzz: installing $*"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "$@" >/dev/null ||
    { apt-get update >/dev/null && apt-get install -y --no-install-recommends "$@" >/dev/null; }
}

if ! command -v "$cxx" >/dev/null; then
  apt_install clang
fi
major=$("$cxx" -dumpversion | cut -d. -f1)

# libFuzzer comes with the compiler-rt package, not with clang itself.
probe_dir="$out/probe"
mkdir -p "$probe_dir"
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' \
  >"$probe_dir/probe.cpp"
if ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cpp" \
     -o "$probe_dir/probe" 2>/dev/null; then
  apt_install "libclang-rt-$major-dev"
fi

cmake -S "$here" -B "$out/build" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out/build" --target http_head_fuzz -j "$(nproc 2>/dev/null || echo 2)"

# Seeds (first byte: piece size and base URL, then the bytes) and a
# dictionary of the grammar's words, both regenerated on every run.
seeds="$out/seeds"
rm -rf "$seeds"
mkdir -p "$seeds" "$out/corpus" "$out/artifacts"
printf '\000HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok' >"$seeds/ok"
printf '\021HTTP/1.1 302 Found\r\nLocation: ../x/./y?z#f\r\n\r\n' >"$seeds/relative"
printf '\047HTTP/1.1 301 Moved\r\nLocation: http://localhost:9/a\r\n\r\n' >"$seeds/absolute"
printf '\063HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 404 Not Found\nServer: x\n folded\n\n' >"$seeds/interim"
printf '\005http://LOCALHOST:8765/a/./b/../c?q#f' >"$seeds/url"
printf '\011//127.0.0.1:1/x' >"$seeds/network-path"
printf '\100HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n' >"$seeds/bad-name"
cat >"$out/http.dict" <<'EOF'
"HTTP/1.1 "
"HTTP/1.0 "
"\x0d\x0a"
"\x0d\x0a\x0d\x0a"
"Location: "
"location:"
"http://"
"https://"
"HTTP:"
"//"
"localhost"
"127.0.0.1"
":8765"
"/../"
"/./"
".."
"?"
"#"
"@"
"["
" 100 Continue"
" 101 "
" 200 OK"
" 302 Found"
" 404 "
EOF

limit=(-max_total_time="$seconds")
if [[ -n ${FUZZ_RUNS:-} ]]; then
  limit=(-runs="$FUZZ_RUNS")
fi

echo "run-fuzz: fuzzing http_head_fuzz (${limit[*]}), output in $out"
status=0
"$out/build/http_head_fuzz" "${limit[@]}" \
  -max_len=8192 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -dict="$out/http.dict" -artifact_prefix="$out/artifacts/" \
  "$out/corpus" "$seeds" || status=$?

if [[ $status -ne 0 ]]; then
  echo "run-fuzz: FAILED (libFuzzer exit status $status)" >&2
  for artifact in "$out"/artifacts/*; do
    [[ -e $artifact ]] || continue
    echo "run-fuzz: reproduce with: $out/build/http_head_fuzz $artifact" >&2
  done
  exit 1
fi
echo "run-fuzz: no failure found"
