# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads
# flavour, which std::thread needs) and running the results under Wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program of the build carries its C++ runtime, libgcc and winpthread
# inside, so it runs on a bare Windows (or Wine) without MinGW's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests (and test discovery) run through Wine in a prefix of their own, made
# by scripts/setup-windows.sh. Wine's debug channels stay quiet so test output
# is the program's own.
if(DEFINED ENV{WINEPREFIX} AND NOT "$ENV{WINEPREFIX}" STREQUAL "")
  set(_launcher_wineprefix "$ENV{WINEPREFIX}")
else()
  set(_launcher_wineprefix "$ENV{HOME}/.cache/torvanel-plm/wine64")
endif()
set(LAUNCHER_WINEPREFIX "${_launcher_wineprefix}" CACHE PATH
    "Wine prefix the Windows tests run in")
# Debian's `wine` script prefers a 32-bit loader and complains when there is
# none; the 64-bit loader is called directly when present.
if(EXISTS /usr/lib/wine/wine64)
  set(_launcher_wine WINELOADER=/usr/lib/wine/wine64 /usr/lib/wine/wine64)
else()
  set(_launcher_wine wine)
endif()
# Mono and Gecko are disabled so that a prefix update never asks anything.
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${LAUNCHER_WINEPREFIX} WINEDEBUG=-all
    WINEDLLOVERRIDES=mscoree,mshtml= ${_launcher_wine})
