# The Win32 platform layer, one file per concern around common.hpp (what the
# files share) and internals.hpp (what the tests check directly).
target_sources(launcher_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/background.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entries.cpp
  ${CMAKE_CURRENT_LIST_DIR}/environment_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/executable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listeners.cpp
  ${CMAKE_CURRENT_LIST_DIR}/native_paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/program_search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/removal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sockets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/temp_dir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text.cpp)

# Everything that includes windows.h gets the same view of it: no min/max
# macros, and none of the rarely used parts (the old winsock.h among them).
target_compile_definitions(launcher_core PUBLIC NOMINMAX WIN32_LEAN_AND_MEAN)

# iphlpapi: the owners of listening sockets (GetExtendedTcpTable), a system
# library (tests/check-imports.sh allows it).
target_link_libraries(launcher_core PUBLIC iphlpapi)
