# The Win32 platform layer, one file per concern around internals.hpp (what
# the files share).
target_sources(launcher_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../child.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../tasks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/adopted.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tasks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/background.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entries.cpp
  ${CMAKE_CURRENT_LIST_DIR}/environment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/executable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exit_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loader.cpp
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
# The Child lifecycle shared by the layers takes this layer's Child::State
# from its internals.hpp.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/../child.cpp PROPERTIES
  INCLUDE_DIRECTORIES ${CMAKE_CURRENT_LIST_DIR})

# Everything that includes windows.h gets the same view of it: no min/max
# macros, and none of the rarely used parts (the old winsock.h among them).
target_compile_definitions(launcher_core PUBLIC NOMINMAX WIN32_LEAN_AND_MEAN)
# Nothing beyond KnownDLLs is imported (tests/check-imports.sh): iphlpapi,
# which is none, is loaded at run time from the system folder
# (listeners.cpp).
