#!/bin/sh
# Checks that a Windows executable imports nothing but KnownDLLs: the C++
# runtime, libgcc and winpthread linked in, and none of user32, gdi32 or
# shell32 (a console program that loads user32 or gdi32 no longer gets
# logoff and shutdown events).
#
# A KnownDLL is always mapped from the system's own copy, whatever lies in
# the executable's folder ("Dynamic-link library search order", Known DLLs:
# "If the DLL is on the list of known DLLs for the version of Windows on
# which the application is running, then the system uses its copy of the
# known DLL"; the list is the registry key HKLM\SYSTEM\CurrentControlSet\
# Control\Session Manager\KnownDLLs,
# https://learn.microsoft.com/windows/win32/dlls/dynamic-link-library-search-order).
# Any other import is looked for beside the executable first, where a
# planted file of that name would run inside the launcher. The allowed names
# are those on that list since Windows 8 (ntdll.dll is mapped by the system
# before any other), and the API sets, which the loader resolves through its
# schema and never as files. Libraries that are not KnownDLLs (iphlpapi) are
# loaded at run time from the system folder (platform/win32/listeners.cpp).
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
  kernel32.dll | ntdll.dll | advapi32.dll | ws2_32.dll | msvcrt.dll | \
    api-ms-win-crt-*.dll | api-ms-win-core-*.dll)
    echo "ok         $dll"
    ;;
  *)
    echo "NOT ALLOWED $dll (not a KnownDLL)" >&2
    status=1
    ;;
  esac
done
exit $status
