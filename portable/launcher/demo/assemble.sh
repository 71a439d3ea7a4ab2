#!/bin/sh
# Assembles the demo portable folder (the Linux drive layout) at DEST-ROOT:
#
#   TorvanelPLM                                   the launcher, copied
#   app/run_portable.py                           the demo application server
#   runtime/<arch>/mongodb/mongod                 the database stand-in
#   runtime/<arch>/python/bin/python3             -> this machine's Python 3
#   runtime/<arch>/site-packages/torvanel_demo_runtime.py
#
# <arch> is linux-x64, or linux-arm64 on an ARM machine. The interpreter is
# the real executable behind `python3` on PATH (or $PYTHON), resolved now.
#
# DEST-ROOT is recreated from nothing. It is only ever deleted when it is
# empty or holds the mark of an earlier assembly (.torvanel-demo), and not
# while a process of a run from it is alive.
#
# Usage: assemble.sh LAUNCHER-EXE DEST-ROOT
#        assemble.sh --in-use DEST-ROOT   lists the processes of a run from
#                                         DEST-ROOT; status 0 if there are any
# Exit statuses: 0 done, 1 failure, 2 usage, 3 a run from DEST-ROOT is alive.
set -eu

src=$(cd "$(dirname "$0")" && pwd -P)
mark=.torvanel-demo

die() {
  echo "assemble.sh: $*" >&2
  exit 1
}

python=${PYTHON:-python3}
command -v "$python" >/dev/null 2>&1 ||
  die "no Python 3 interpreter found ($python); install python3"
py=$("$python" -c 'import os, sys
assert sys.version_info >= (3, 8), "Python 3.8 or newer is needed"
print(os.path.realpath(sys.executable))') ||
  die "$python can't be used as the demo runtime's interpreter"
case $py in
*[[:space:]]*) die "the interpreter path has blanks, which a #! line can't take: $py" ;;
esac

# Prints the processes whose program lies in the folder (the launcher) or
# whose command line names its app, runtime or session-data folders (the two
# companions); status 0 when there is one.
in_use() {
  "$py" - "$1" <<'EOF'
import os, sys
root = sys.argv[1]
marks = [os.path.join(root, name) + "/" for name in ("app", "runtime", "session-data")]
found = False
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        exe = os.readlink(f"/proc/{pid}/exe")
    except OSError:
        exe = ""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        continue
    if exe.startswith(root + "/") or any(m in cmd for m in marks):
        print(f"  {pid} {cmd}")
        found = True
sys.exit(0 if found else 1)
EOF
}

if [ $# -eq 2 ] && [ "$1" = --in-use ]; then
  [ -d "$2" ] || exit 1
  in_use "$(cd "$2" && pwd -P)"
  exit
fi
[ $# -eq 2 ] || {
  echo "usage: assemble.sh LAUNCHER-EXE DEST-ROOT" >&2
  exit 2
}
exe=$1
dest=$2
[ -f "$exe" ] && [ -x "$exe" ] || die "not an executable file: $exe"
[ -n "$dest" ] || die "empty destination"

if [ -L "$dest" ]; then
  die "refusing to replace a symbolic link: $dest"
elif [ -d "$dest" ]; then
  real=$(cd "$dest" && pwd -P)
  if [ -n "$(ls -A "$real")" ] && [ ! -f "$real/$mark" ]; then
    die "refusing to replace $dest: it is not empty and was not made by assemble.sh"
  fi
  if in_use "$real" >&2; then
    echo "assemble.sh: a run from $dest is alive (above); leaving the folder as it is" >&2
    exit 3
  fi
  rm -rf -- "$real"
elif [ -e "$dest" ]; then
  die "not a folder: $dest"
fi

case $(uname -m) in
aarch64 | arm64) arch=linux-arm64 ;;
*) arch=linux-x64 ;;
esac

mkdir -p -- "$dest"
dest=$(cd "$dest" && pwd -P)
# The mark goes first, so that a half-made folder can be replaced later;
# its last line says "complete" once everything is in place.
echo "Torvanel PLM demo portable folder, made by assemble.sh" >"$dest/$mark"

runtime=$dest/runtime/$arch
mkdir -p "$dest/app" "$runtime/mongodb" "$runtime/python/bin" "$runtime/site-packages"

cp -- "$exe" "$dest/TorvanelPLM"
chmod 755 "$dest/TorvanelPLM"
cp -- "$src/app/run_portable.py" "$dest/app/run_portable.py"
cp -- "$src/runtime/site-packages/torvanel_demo_runtime.py" "$runtime/site-packages/"
{
  printf '#!%s\n' "$py"
  tail -n +2 "$src/runtime/mongod"
} >"$runtime/mongodb/mongod"
chmod 755 "$runtime/mongodb/mongod"
ln -s "$py" "$runtime/python/bin/python3"

echo complete >>"$dest/$mark"
echo "assembled the demo portable folder at $dest (interpreter $py)"
