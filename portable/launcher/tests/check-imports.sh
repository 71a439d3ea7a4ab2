#!/bin/sh
# Checks that a Windows executable loads nothing but system libraries: the
# C++ runtime, libgcc and winpthread linked in, and none of user32, gdi32 or
# shell32 (a console program that loads user32 or gdi32 no longer gets
# logoff and shutdown events).
#
# usage: check-imports.sh EXE   (OBJDUMP names the PE-aware objdump to use;
#                                default x86_64-w64-mingw32-objdump)
set -eu

if [ $# -ne 1 ]; then
  echo "usage: $0 EXE" >&2
  exit 2
fi
exe=$1
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}

if ! dump=$("$objdump" -p "$exe"); then
  echo "$exe: $objdump failed" >&2
  exit 1
fi
imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p')
if [ -z "$imports" ]; then
  echo "$exe: no imported libraries found: not a Windows executable?" >&2
  exit 1
fi

status=0
for dll in $imports; do
  case $(printf '%s' "$dll" | tr '[:upper:]' '[:lower:]') in
  kernel32.dll | ntdll.dll | advapi32.dll | ws2_32.dll | iphlpapi.dll | \
    msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll | api-ms-win-core-*.dll)
    echo "ok         $dll"
    ;;
  *)
    echo "NOT ALLOWED $dll" >&2
    status=1
    ;;
  esac
done
exit $status
