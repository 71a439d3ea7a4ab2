# The POSIX platform layer (Linux).
target_sources(launcher_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/platform.cpp)
