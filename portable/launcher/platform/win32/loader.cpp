// Where the process loads libraries from, and what the system does when a
// library or a program fails.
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

// The error mode: without SEM_FAILCRITICALERRORS and SEM_NOGPFAULTERRORBOX
// the system shows a dialog and keeps the process alive until someone
// clicks it, for a critical error (a drive without its medium), for a
// crash (Windows Error Reporting), and, in a child, for a DLL missing at
// load ("The code execution cannot proceed because ... was not found").
// "Best practice is that all applications call the process-wide
// SetErrorMode function with a parameter of SEM_FAILCRITICALERRORS at
// startup" (SetErrorMode), and "a child process inherits the error mode of
// its parent process" (the same page; spawn() never passes
// CREATE_DEFAULT_ERROR_MODE). A companion that can't load a DLL then ends
// at once with STATUS_DLL_NOT_FOUND (0xC0000135), which the failure block
// names, instead of waiting for a click until its readiness limit runs
// out. The bits already set are kept.
void restrictLibrarySearch() {
  (void)::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  (void)::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS |
                       SEM_NOGPFAULTERRORBOX);
}

} // namespace launcher::platform
