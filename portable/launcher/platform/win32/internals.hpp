// Pieces of the Win32 platform layer exposed so that the Windows tests can
// check them directly: plain text transformations, and the decisions of the
// console code with the system calls they make passed in.
#pragma once

#include "platform.hpp"

#include <functional>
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

// ---------------------------------------------------------------------------
// The console (console_io.cpp)

// What one ReadFile of a byte of standard input came to: ok and read are
// its answer, error is GetLastError() right after it (cleared before it).
// Since Windows 8 a console read cut short by Ctrl+C or Ctrl+Break returns
// success, no byte and ERROR_OPERATION_ABORTED (a failure with that error
// is a read cut short as well).
InputByte stdinReadOutcome(bool ok, unsigned long read, unsigned long error,
                           char byte);

// Standard output's system calls, so that the choice between them can be
// checked with stand-ins.
struct StdoutCalls {
  std::function<bool()> isConsole;         // GetConsoleMode succeeds
  std::function<bool()> isCharacterDevice; // GetFileType is FILE_TYPE_CHAR
  std::function<WriteOutcome(std::string_view)> writeConsole; // UTF-16
  std::function<WriteOutcome(std::string_view)> writeFile;    // bytes
};

// A console gets the text as UTF-16 (WriteConsoleW). So does a character
// device that takes it: a console handle without read access (which
// GetConsoleMode refuses) is one. A device that refuses it (NUL, a serial
// port), a file and a pipe get the bytes unchanged (WriteFile).
WriteOutcome writeStdoutThrough(const StdoutCalls &calls,
                                std::string_view data);

// Standard input's console calls.
struct ConsoleInputCalls {
  std::function<bool(unsigned long &mode)> getMode; // false: no console
  std::function<bool(unsigned long mode)> setMode;
  std::function<bool()> flush; // FlushConsoleInputBuffer
};

// Drops the console's pending input; nothing when the input is no console.
void discardTypeAhead(const ConsoleInputCalls &calls);

// ENABLE_QUICK_EDIT_MODE and ENABLE_EXTENDED_FLAGS, without which
// SetConsoleMode leaves the QuickEdit and insert settings as they are.
inline constexpr unsigned long kQuickEditMode = 0x0040;
inline constexpr unsigned long kExtendedFlags = 0x0080;

// Turns QuickEdit off on a console input, the other settings kept. The mode
// to put back, or nothing when nothing was changed: no console, QuickEdit
// already off, or the console refused.
std::optional<unsigned long> turnOffQuickEdit(const ConsoleInputCalls &calls);

// Puts back the mode that turnOffQuickEdit() found.
void putBackMode(const ConsoleInputCalls &calls, unsigned long original);

// ---------------------------------------------------------------------------
// Notices (notice.cpp)

// MessageBoxW's type, and what calls it.
using MessageBoxProc = int(__stdcall *)(void *owner, const wchar_t *text,
                                        const wchar_t *caption, unsigned type);
using MessageBoxCall =
    std::function<int(MessageBoxProc proc, const wchar_t *text,
                      const wchar_t *caption, unsigned type)>;

// Shows text in a message box: user32.dll is loaded here, at run time, so
// that the launcher's import table has no user32 (a console program that
// has loaded user32 no longer receives logoff and shutdown events, which
// matters no more once a notice ends the run). call makes the call itself.
Result<void> showMessageBox(const std::string &caption, const std::string &text,
                            const MessageBoxCall &call);

// ---------------------------------------------------------------------------
// Run lock (lock.cpp)

// What a refusal of LockFileEx (its error code) says: the lock is held
// elsewhere, or the file system has none; nothing for a failure.
std::optional<FileLock::State> lockRefusal(unsigned long code);

// ---------------------------------------------------------------------------
// Listeners (listeners.cpp)

// Whether test passes every owner (process id) of the listeners that a
// connection reaches: false when there is none, an error when the system's
// table names no owner (id 0, as Wine's).
Result<bool> everyOwner(const std::vector<unsigned long> &owners,
                        const std::function<bool(unsigned long)> &test);

// Whether the process runs as the launcher's own user (its token's user)
// in the launcher's own session; false when it can't be asked (another
// user's process may refuse even the query).
bool processIsUsers(unsigned long pid);

} // namespace launcher::platform::win32
