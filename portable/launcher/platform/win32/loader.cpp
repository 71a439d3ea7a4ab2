// Where the process loads libraries from.
//
// Every library in the import table is a KnownDLL (tests/check-imports.sh),
// which the loader maps from the system's own copy whatever lies beside the
// executable. The libraries loaded later (iphlpapi for the listener table,
// user32 for a notice) name the system folder themselves
// (LOAD_LIBRARY_SEARCH_SYSTEM32). What the system or the C runtime may load
// on the launcher's behalf is held to the system folder here: with
// SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32), LoadLibrary and
// LoadLibraryEx without search flags look in %windir%\System32 only, never
// in the application's folder, the current folder or PATH (documented for
// SetDefaultDllDirectories; Windows 8 and later, and Windows 7 with
// KB2533623).
#include "platform/win32/internals.hpp"

namespace launcher::platform {

void restrictLibrarySearch() {
  (void)::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

} // namespace launcher::platform
