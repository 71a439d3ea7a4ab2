#!/usr/bin/env bash
# Builds the launcher's fuzz targets with clang and libFuzzer and runs each
# for a bounded time. Exits non-zero when the build fails or the fuzzer
# finds a crash, a failed check, a leak or a hang in any target.
#
# Usage: run-fuzz.sh OUTPUT_DIR [SECONDS [TARGET...]]
#   OUTPUT_DIR  build folder; each target's corpus (kept between runs) and
#               crash artifacts are in OUTPUT_DIR/TARGET
#   SECONDS     fuzzing time of each target, default 30 (or FUZZ_SECONDS)
#   TARGET      http_head_fuzz, paths_fuzz, cmdline_fuzz; default all of them
# Environment:
#   FUZZ_RUNS   run this many inputs instead of for a time
#   FUZZ_CXX    the clang++ to use (default clang++)
#
# Installs clang and its libFuzzer runtime (libclang-rt-<major>-dev) through
# scripts/install-packages.sh when they are missing.
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 OUTPUT_DIR [SECONDS [TARGET...]]" >&2
  exit 2
fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
seconds=${2:-${FUZZ_SECONDS:-30}}
shift $(($# < 2 ? $# : 2))
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=(http_head_fuzz paths_fuzz cmdline_fuzz)
fi
cxx=${FUZZ_CXX:-clang++}

install_packages() {
  echo "run-fuzz: installing $*"
  "$here/../../../scripts/install-packages.sh" "$@"
}

if ! command -v "$cxx" >/dev/null; then
  install_packages clang
fi
major=$("$cxx" -dumpversion | cut -d. -f1)

# libFuzzer comes with the compiler-rt package, not with clang itself.
probe_dir="$out/probe"
mkdir -p "$probe_dir"
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' \
  >"$probe_dir/probe.cpp"
if ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cpp" \
     -o "$probe_dir/probe" 2>/dev/null; then
  install_packages "libclang-rt-$major-dev"
fi

cmake -S "$here" -B "$out/build" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out/build" --target "${targets[@]}" \
  -j "$(nproc 2>/dev/null || echo 2)"

# Seeds and a dictionary of the input's words for each target, written to
# the folder and file given; regenerated on every run.

# First byte: piece size and base URL; then the bytes.
seeds_http_head_fuzz() {
  printf '\000HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok' >"$1/ok"
  printf '\021HTTP/1.1 302 Found\r\nLocation: ../x/./y?z#f\r\n\r\n' >"$1/relative"
  printf '\047HTTP/1.1 301 Moved\r\nLocation: http://localhost:9/a\r\n\r\n' >"$1/absolute"
  printf '\063HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 404 Not Found\nServer: x\n folded\n\n' >"$1/interim"
  printf '\005http://LOCALHOST:8765/a/./b/../c?q#f' >"$1/url"
  printf '\011//127.0.0.1:1/x' >"$1/network-path"
  printf '\100HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n' >"$1/bad-name"
  cat >"$2" <<'EOF'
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
}

# First byte: bit 0 picks '\' over '/' as the separator, the other bits
# where the path is split into a base and an element; then the path.
seeds_paths_fuzz() {
  printf '\020/media/usb/Portable Drive/TorvanelPLM' >"$1/posix"
  printf '\021E:\\Portable\\runtime\\..\\TorvanelPLM.exe' >"$1/drive"
  printf '\041\\\\nas\\share\\.\\x\\..\\y' >"$1/unc"
  printf '\001a/../C:/x' >"$1/relative-drive"
  printf '\100/Volumes/USB/Torvanel PLM.app/Contents/MacOS/launcher' >"$1/bundle"
  printf '\003\\x' >"$1/current-drive"
  printf '\005\\\\?\\C:\\a\\..\\b' >"$1/verbatim"
  printf '\007\\\\?\\UNC\\nas\\share\\..\\x' >"$1/verbatim-unc"
  printf '\011//./COM1/x' >"$1/device"
  cat >"$2" <<'EOF'
"/"
"\\"
"\\\\"
"C:"
"C:\\"
".."
"."
"/../"
"\\..\\"
".app/Contents"
".app\\Contents"
"\\\\?\\"
"\\\\.\\"
"//?/"
"UNC\\"
"AppTranslocation"
EOF
}

# NUL bytes separate the arguments.
seeds_cmdline_fuzz() {
  printf 'C:\\My Drive\\app\\run_portable.py\000--port\0008765' >"$1/server"
  printf '\000a b\\\000say "hi"\000\\\\server\\share\\' >"$1/awkward"
  cat >"$2" <<'EOF'
"\\"
"\""
" "
"\x09"
"\\\""
EOF
}

limit=(-max_total_time="$seconds")
if [[ -n ${FUZZ_RUNS:-} ]]; then
  limit=(-runs="$FUZZ_RUNS")
fi

failed=()
for target in "${targets[@]}"; do
  dir="$out/$target"
  rm -rf "$dir/seeds"
  mkdir -p "$dir/seeds" "$dir/corpus" "$dir/artifacts"
  "seeds_$target" "$dir/seeds" "$dir/words.dict"
  echo "run-fuzz: fuzzing $target (${limit[*]}), output in $dir"
  status=0
  "$out/build/$target" "${limit[@]}" \
    -max_len=8192 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -dict="$dir/words.dict" -artifact_prefix="$dir/artifacts/" \
    "$dir/corpus" "$dir/seeds" || status=$?
  if [[ $status -ne 0 ]]; then
    echo "run-fuzz: $target FAILED (libFuzzer exit status $status)" >&2
    for artifact in "$dir"/artifacts/*; do
      [[ -e $artifact ]] || continue
      echo "run-fuzz: reproduce with: $out/build/$target $artifact" >&2
    done
    failed+=("$target")
  fi
done

if [[ ${#failed[@]} -ne 0 ]]; then
  echo "run-fuzz: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "run-fuzz: no failure found in ${targets[*]}"
