# Windows specifics of the launcher build (included from CMakeLists.txt).

# Winsock; nothing of user32, gdi32 or shell32: a console program that loads
# user32 or gdi32 no longer receives logoff and shutdown events.
target_link_libraries(launcher_core PUBLIC ws2_32)

# One self-contained executable: the C++ runtime, libgcc and winpthread are
# linked in, so only system libraries are loaded at run time.
target_link_options(TorvanelPLM PRIVATE -static)
# Terminal-server aware (IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE):
# a Remote Desktop host loads no compatibility layer for it.
target_link_options(TorvanelPLM PRIVATE -Wl,--tsaware)

# Manifest and version information.
enable_language(RC)
set(LAUNCHER_VERSION_COMMAS "")
foreach(_part IN ITEMS MAJOR MINOR PATCH TWEAK)
  if("${PROJECT_VERSION_${_part}}" STREQUAL "")
    list(APPEND LAUNCHER_VERSION_COMMAS 0)
  else()
    list(APPEND LAUNCHER_VERSION_COMMAS ${PROJECT_VERSION_${_part}})
  endif()
endforeach()
list(JOIN LAUNCHER_VERSION_COMMAS "," LAUNCHER_VERSION_COMMAS)
# The publisher's name for CompanyName and LegalCopyright. The copyright
# year is the build's date, which is the commit's date when the build sets
# SOURCE_DATE_EPOCH (scripts/release.sh does): string(TIMESTAMP) reads it,
# so two builds of one commit carry the same year.
set(LAUNCHER_COMPANY_NAME "Torvanel" CACHE STRING
    "Publisher named in the launcher's version resource")
string(TIMESTAMP LAUNCHER_COPYRIGHT_YEAR "%Y" UTC)
set(LAUNCHER_MANIFEST ${CMAKE_CURRENT_SOURCE_DIR}/win32/app.manifest)
configure_file(win32/TorvanelPLM.rc ${CMAKE_CURRENT_BINARY_DIR}/TorvanelPLM.rc
               @ONLY)
target_sources(TorvanelPLM PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/TorvanelPLM.rc)
set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/TorvanelPLM.rc
             APPEND PROPERTY OBJECT_DEPENDS ${LAUNCHER_MANIFEST})
