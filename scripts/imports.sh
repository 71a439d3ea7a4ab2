#!/bin/sh
# Counts what a Windows executable imports, from the file itself: one line
# per library with the number of functions, then the total.
#
# usage: scripts/imports.sh EXE   (OBJDUMP names the PE-aware objdump;
#                                  default x86_64-w64-mingw32-objdump)
set -eu
if [ $# -ne 1 ]; then
  echo "usage: $0 EXE" >&2
  exit 2
fi
"${OBJDUMP:-x86_64-w64-mingw32-objdump}" -p "$1" | awk '
  /^[[:space:]]*DLL Name:/ { dll = $3; order[++n] = dll; count[dll] = 0; next }
  dll != "" && /^[[:space:]]*$/ { dll = ""; next }
  dll != "" && /^[[:space:]]*[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+[^[:space:]]+/ {
    count[dll]++; total++
  }
  END {
    for (i = 1; i <= n; i++) printf "%5d  %s\n", count[order[i]], order[i]
    printf "%5d  functions from %d libraries\n", total, n
  }'
