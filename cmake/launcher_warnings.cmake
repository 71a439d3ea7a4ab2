# launcher_warnings: the compiler warnings of every target of this project
# (the launcher, its core, tests, test support, fakes, fuzz targets and the
# benchmark's floor), linked as an INTERFACE library so that they apply to
# the target's own sources only. Third-party code (GoogleTest) never links
# it and keeps its own flags.
#
# LAUNCHER_WARNINGS_AS_ERRORS (ON by default, so in every preset and script
# build) turns each of them into an error.
include_guard(GLOBAL)

option(LAUNCHER_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" ON)

add_library(launcher_warnings INTERFACE)
target_compile_options(launcher_warnings INTERFACE
  -Wall
  -Wextra
  -Wshadow
  -Wconversion
  -Wsign-conversion
  -Wold-style-cast
  -Wnull-dereference
  $<$<BOOL:${LAUNCHER_WARNINGS_AS_ERRORS}>:-Werror>)
