// The Win32 platform layer's shared private helpers: text conversion,
// error texts, owned kernel handles, the forms of a path handed to the
// system, and what the files of the layer (and the shared
// platform/child.cpp) use of each other. The Windows tests check several of
// them directly: plain text transformations, and the decisions of the
// console code with the system calls they make passed in.
//
// The layer never links (or pulls in a library that uses) user32, gdi32 or
// shell32: a console program that loads user32 or gdi32 no longer receives
// logoff and shutdown events. The one exception is a notice that ends the
// run (notice.cpp), which loads user32 at run time.
#pragma once

#include "platform.hpp"

// Order matters: winsock2.h before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launcher::platform::win32 {

// ---------------------------------------------------------------------------
// Text (text.cpp)

// UTF-8 <-> UTF-16. Invalid sequences become U+FFFD; embedded NULs are kept.
std::wstring toWide(std::string_view utf8);
std::string toUtf8(std::wstring_view wide);

// The system's message text for a Win32 or Winsock error code, without the
// trailing line break.
std::string systemMessage(unsigned long code);

// What kind of failure a Win32 error code is: ERROR_WRITE_PROTECT (a
// write-protected medium, a locked SD card) is ReadOnly; ERROR_DISK_FULL
// and ERROR_HANDLE_DISK_FULL are Full; anything else (ERROR_ACCESS_DENIED
// included) is Other.
ErrorKind errorKindOf(unsigned long code);

// ---------------------------------------------------------------------------
// Companions outside a job of their own (processes.cpp)

// A process as a snapshot of the system lists it: its id, its parent's id,
// and when it was created (FILETIME units).
struct ProcessEntry {
  unsigned long id = 0;
  unsigned long parent = 0;
  unsigned long long created = 0;
};

// The ids of the processes in entries that root started, directly or
// through others in entries: each one's parent is root or another of them,
// and it was created after that parent. Process ids are reused: a process
// whose parent id names root (or a member) but that is older than it was
// started by an earlier holder of that id, and is no member.
std::vector<unsigned long> treeOf(const ProcessEntry &root,
                                  const std::vector<ProcessEntry> &entries);

// The creation flags that take the browser opener out of the launcher's
// job: jobLimits are the LimitFlags of that job, nothing when the launcher
// runs in none. CREATE_BREAKAWAY_FROM_JOB where the job allows breaking
// away and does not do it silently anyway; none otherwise.
unsigned long openerCreationFlags(std::optional<unsigned long> jobLimits);

// How spawn() puts a companion into its job (job and process are HANDLEs);
// false when the system refuses. Empty: AssignProcessToJobObject. A seam
// for the tests: Windows refuses a nested job inside a job with UI limits,
// which Wine does not enforce.
using JobAssignment = std::function<bool(void *job, void *process)>;
void setJobAssignment(JobAssignment assign);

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
// The console (console.cpp)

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
// Exit codes (exit_status.cpp)

// From here on an exit code is a negative exit status (0xFFFFFFFF is -1).
inline constexpr std::uint32_t kNegativeExitCodes = 0xFFFF0000u;

// Whether a process that ended with this exit code exited or was ended by
// an exception (an NTSTATUS of severity warning or error).
ExitStatus::Kind exitKindOf(std::uint32_t code);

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
// Errors (errors.cpp)

// "what: message" for a Win32 or Winsock error code.
Error systemError(std::string_view what, DWORD code);

// The last error of call, as "call subject: message". The code is taken
// before anything else runs, as building the text could change it.
Error lastError(std::string_view call, std::string_view subject = {});

// The path as the user knows it, for messages.
std::string shown(const std::wstring &path);

// The last error of call on path, as "call path: message".
Error lastErrorW(std::string_view call, const std::wstring &path);

// ---------------------------------------------------------------------------
// Handles

// An owned kernel handle.
class Handle {
public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle &&other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle &operator=(Handle &&other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  bool valid() const {
    return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
  }
  void reset() {
    if (valid())
      ::CloseHandle(handle_);
    handle_ = nullptr;
  }

private:
  HANDLE handle_ = nullptr;
};

inline HANDLE asHandle(std::intptr_t native) {
  return reinterpret_cast<HANDLE>(native);
}

// ---------------------------------------------------------------------------
// Paths (native_paths.cpp)

// `\\?\C:\x` -> `C:\x` and `\\?\UNC\host\share\x` -> `\\host\share\x`; any
// other path (including `\\?\Volume{...}\x`) is returned unchanged.
std::wstring stripVerbatimPrefix(std::wstring_view path);

// The verbatim form of a full path: `C:\x` -> `\\?\C:\x`,
// `\\host\share\x` -> `\\?\UNC\host\share\x`. Device and verbatim paths, and
// anything that is not a full path, are returned unchanged.
std::wstring verbatimPath(std::wstring_view fullPath);

// Drops the separators at the end of path, but never into its root (as
// parsePathRoot in paths.hpp reads it).
void dropTrailingSeparators(std::wstring &path);

// GetFullPathNameW of path.
Result<std::wstring> fullPath(const std::wstring &path);

// The form of path to hand to the system. Paths too long for the classic
// limits (MAX_PATH, and 248 for a new folder) go in verbatim form, which
// works whether or not long paths are enabled on the machine.
std::wstring nativePath(const std::string &path);

DWORD attributesOf(const std::wstring &path);
bool isDirectoryW(const std::wstring &path);

// Whether a system error code says that a file or a folder on its path is
// missing.
bool isMissing(DWORD code);

// ---------------------------------------------------------------------------
// Files (files.cpp)

// Writes all of data to handle unless the system refuses.
WriteOutcome writeHandle(HANDLE handle, std::string_view data);

// How openAsItself() opens a file: CreateFileW's access, sharing,
// disposition and flags.
struct OpenRequest {
  DWORD access = GENERIC_READ;
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  DWORD disposition = OPEN_EXISTING;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
};

// Opens the file at path as itself, never through a link: a link standing
// there fails as "CreateFileW <path>: a link stands there", so that
// someone else's file is never emptied, written or read in its place. A
// reparse point that is no link (a cloud placeholder) is opened as the file
// it is. No SECURITY_ATTRIBUTES: the handle is not inheritable. When the
// system refuses the open, GetLastError() still gives its code.
Result<Handle> openAsItself(const std::string &path, const OpenRequest &how);

// ---------------------------------------------------------------------------
// Child processes (processes.cpp)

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
// Listeners (listeners.cpp)

// Whether 127.0.0.1:port reaches only listeners of processes for which
// owns answers yes.
Result<bool> listenersOwnedBy(const std::function<bool(DWORD pid)> &owns,
                              std::uint16_t port);

// ---------------------------------------------------------------------------
// Program search (program_search.cpp)

// The file to start for a program given by name (see program_search.cpp).
Result<std::wstring> findProgram(const std::string &name);

// ---------------------------------------------------------------------------
// Folder entries (entries.cpp)

// One entry of a folder listing: its attributes, and its reparse tag where
// it is a reparse point (WIN32_FIND_DATAW.dwReserved0).
struct Entry {
  std::wstring name;
  DWORD attributes;
  DWORD tag = 0;
};

// Whether a reparse point with this tag is a link, to be opened, listed and
// removed as itself and never followed: a name surrogate
// (IsReparseTagNameSurrogate: the entry stands for another name), as
// symbolic links, junctions and mount points are. Every other tag marks a
// file or folder of its own that a filter driver serves in place: cloud
// placeholders (OneDrive's Known Folder Move puts Desktop and Documents
// under one), deduplicated and compressed files, app execution aliases.
// Tag 0, which Windows gives no reparse point, stands for a tag the system
// did not tell (Wine shows a host's link to a folder so): a link.
bool isLinkTag(unsigned long tag);

// Whether an entry with these attributes and reparse tag is a link.
inline bool isLinkEntry(unsigned long attributes, unsigned long tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLinkTag(tag);
}

// Whether the entry at path (in a form the system takes) is a link; false
// when nothing is there. Its tag is asked of the entry itself
// (FILE_ATTRIBUTE_TAG_INFO); a reparse point whose tag can't be read counts
// as a link.
bool isLinkW(const std::wstring &path);

// The entries of dir (in a form the system takes), "." and ".." left out;
// none for a folder that does not exist.
Result<std::vector<Entry>> entriesOf(const std::wstring &dir);

// Puts the console control handler in place, once (console_events.cpp):
// from the console's set-up on, every event restores the console first.
void installConsoleHandler();

// What the console control handler does with an event of type (a CTRL_*
// value): watching once watchConsoleEvents() has run, ending once
// endConsoleEventsWith() has.
enum class ConsoleEventAction {
  PassOn,        // return FALSE, the console as it is (logoff)
  EndWithStatus, // end the process with endConsoleEventsWith()'s status
  Default,       // the console restored, then the system's default effect
  Queue,         // the waiting task learns of it; the console goes on
  QueueAndHold,  // the same, and the handler's thread is held: closing
                 // the console and shutdown end the process as it returns
};
ConsoleEventAction consoleEventAction(unsigned long type, bool watching,
                                      bool ending);
// ---------------------------------------------------------------------------
// Background work (background.cpp)

// SetThreadPriority's values: THREAD_MODE_BACKGROUND_BEGIN and
// THREAD_PRIORITY_IDLE.
inline constexpr int kThreadModeBackgroundBegin = 0x00010000;
inline constexpr int kThreadPriorityIdle = -15;

// Puts the calling thread in background processing mode: "the system lowers
// the resource scheduling priorities of the thread so that it can perform
// background work without significantly affecting activity in the
// foreground" (SetThreadPriority, THREAD_MODE_BACKGROUND_BEGIN; its CPU, I/O
// and memory priority all drop, and only the calling thread can enter it).
// Where the system refuses the mode (Wine; systems before Vista), the idle
// CPU priority stands in. setPriority is SetThreadPriority on the calling
// thread; false when both were refused.
bool enterBackgroundMode(const std::function<bool(int)> &setPriority);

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

namespace launcher::platform {

// A child of spawn() (processes.cpp). The process handle keeps the process
// object, and so its id, alive until it is closed: kill() and wait() can
// never reach another process. A companion's job holds it and every process
// it starts.
struct Child::State {
  win32::Handle process;
  DWORD processId = 0;
  win32::Handle job;
  bool tree = false; // no job of its own: stopped with its process tree
  std::atomic<bool> killed{false}; // kill() ended it
  std::mutex lock;
  ExitStatus status; // once wait() has returned
  long id() const { return static_cast<long>(processId); }
};

} // namespace launcher::platform
