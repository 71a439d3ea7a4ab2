# The Win32 platform layer.
target_sources(launcher_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/platform.cpp)

# Everything that includes windows.h gets the same view of it: no min/max
# macros, and none of the rarely used parts (the old winsock.h among them).
target_compile_definitions(launcher_core PUBLIC NOMINMAX WIN32_LEAN_AND_MEAN)
