# The POSIX platform layer. What a system does its own way comes from the
# folder of that system beside this one (see internals.hpp).
target_sources(launcher_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../child.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../tasks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tasks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/internals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/executable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/temp_dir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exit_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/removal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entries.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/environment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fork_exec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/adopted.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sockets.cpp)
# The Child lifecycle shared by the layers takes this layer's Child::State
# from its internals.hpp.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/../child.cpp PROPERTIES
  INCLUDE_DIRECTORIES ${CMAKE_CURRENT_LIST_DIR})

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  target_sources(launcher_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/../linux/background.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../linux/executable.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../linux/spawn.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../linux/procfs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../linux/adopted.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../linux/run_group.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../linux/keeper.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../linux/kept_children.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../linux/random.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../linux/listeners.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../linux/mounts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../linux/sockets.cpp)
else()
  message(FATAL_ERROR
    "The launcher's POSIX platform layer supports Linux only, not "
    "${CMAKE_SYSTEM_NAME}: a port adds a folder beside platform/linux/ with "
    "the per-system functions declared in platform/posix/internals.hpp.")
endif()
