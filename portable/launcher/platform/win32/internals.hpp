// Pieces of the Win32 platform layer that are plain text transformations,
// exposed so that the Windows tests can check them directly.
#pragma once

#include "platform.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::platform::win32 {

// UTF-8 <-> UTF-16. Invalid sequences become U+FFFD; embedded NULs are kept.
std::wstring toWide(std::string_view utf8);
std::string toUtf8(std::wstring_view wide);

// The system's message text for a Win32 or Winsock error code, without the
// trailing line break.
std::string systemMessage(unsigned long code);

// `\\?\C:\x` -> `C:\x` and `\\?\UNC\host\share\x` -> `\\host\share\x`; any
// other path (including `\\?\Volume{...}\x`) is returned unchanged.
std::wstring stripVerbatimPrefix(std::wstring_view path);

// The verbatim form of a full path: `C:\x` -> `\\?\C:\x`,
// `\\host\share\x` -> `\\?\UNC\host\share\x`. Device and verbatim paths, and
// anything that is not a full path, are returned unchanged.
std::wstring verbatimPath(std::wstring_view fullPath);

// One argument quoted so that CommandLineToArgvW (and the C runtime's
// argument parser) gives it back unchanged.
std::wstring quoteArgument(std::wstring_view arg);

// A CreateProcessW command line: the program (always quoted, taken literally
// as Windows parses the first element) followed by the quoted arguments.
// Fails when any text holds a NUL, which a command line cannot carry.
Result<std::wstring> commandLine(const std::string &program,
                                 const std::vector<std::string> &args);

// A CREATE_UNICODE_ENVIRONMENT block: NAME=VALUE entries sorted by name
// without regard to case (as Windows keeps them), each NUL-terminated, and
// one more NUL at the end. Fails on an entry without a name or holding a NUL.
Result<std::wstring> environmentBlock(const std::vector<std::string> &env);

// ---------------------------------------------------------------------------
// The executable's path (executable.cpp)

// The executable's path that keeps the drive letter the user started it
// from. module is the loader's name (long form), final the open file's final
// path (verbatim prefix stripped), which names a substituted drive by its
// target folder and a mapped drive by its share. When module starts with a
// drive ("X:\\") that final does not, and module's elements below the drive
// are (without regard to case) the last elements of final, the result is
// module's drive with final's stored names of those elements. Nothing
// otherwise: a link elsewhere names other folders, and final is right.
// The caller still makes sure the result's folder is final's folder.
std::optional<std::wstring> pathOnStartDrive(std::wstring_view module,
                                             std::wstring_view final);

} // namespace launcher::platform::win32
