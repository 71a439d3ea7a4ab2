# The Win32 platform layer.
target_sources(launcher_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/platform.cpp)
