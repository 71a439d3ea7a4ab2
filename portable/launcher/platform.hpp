// The launcher's view of the operating system.
//
// Everything that differs between Windows and POSIX lives behind this header.
// CMake picks one implementation: platform/win32/ for Windows, or
// platform/posix/ with platform/linux/ (what only Linux offers) for Linux;
// platform/child.cpp, a child's lifecycle, is compiled into either.
// Texts are UTF-8 on every platform; the Win32 layer converts at its boundary.
// Failures come back as values (Error carries the system's own message text).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace launcher::platform {

// What kind of failure an error is, where the launcher tells kinds apart.
enum class ErrorKind {
  Other,
  ReadOnly, // the file system is read-only (EROFS; ERROR_WRITE_PROTECT)
  Full,     // no space left (ENOSPC, EDQUOT; ERROR_DISK_FULL,
            // ERROR_HANDLE_DISK_FULL)
  InUse,    // another process or the system holds it (EBUSY, ETXTBSY;
            // ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION)
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
};

template <class T> using Result = std::expected<T, Error>;

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Paths and runtime layout

// The separator that joins path elements on this platform.
extern const char kPathSeparator;

// Where the runtime lives below the drive root and what its programs are
// called. Pure data, so that both layouts can be checked on any host.
struct RuntimeLayout {
  std::vector<std::string> runtimeDir;  // below rootDir
  std::vector<std::string> database;    // below runtimeDir
  std::vector<std::string> interpreter; // below runtimeDir
  std::vector<std::string> browser;     // program and leading arguments
                                        // that open a URL, found on PATH
  std::string launcher;                 // the launcher's own file name
};
RuntimeLayout windowsLayout();
RuntimeLayout posixLayout(std::string_view machine); // "x86_64", "aarch64"
RuntimeLayout nativeLayout();

// Why the running executable's path can't be told: the system's words, and
// the path as the system shows it without resolving it, where it does so for
// a path longer than it resolves (Linux: the executable's mapping, for a
// path longer than PATH_MAX), else empty.
struct UnresolvedExecutable {
  Error error;
  std::string shownPath;
};

// Full path of the running executable with symbolic links resolved and every
// element in its stored form.
std::expected<std::string, UnresolvedExecutable> executablePath();

// The user's private temporary folder, or nothing when none is usable.
std::optional<std::string> tempDir();

// ---------------------------------------------------------------------------
// Files

// An open file (or console handle). Closes on destruction; never inherited
// by child processes unless handed to spawn() as their output.
class File {
public:
  File() = default;
  explicit File(std::intptr_t native) : native_(native) {}
  File(File &&other) noexcept : native_(other.release()) {}
  File &operator=(File &&other) noexcept;
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  ~File();

  bool valid() const { return native_ != kInvalid; }
  std::intptr_t native() const { return native_; }
  std::intptr_t release() {
    auto n = native_;
    native_ = kInvalid;
    return n;
  }

  static constexpr std::intptr_t kInvalid = -1;

private:
  std::intptr_t native_ = kInvalid;
};

// Whether anything (file, folder, device) exists at path.
bool exists(const std::string &path);
bool isDirectory(const std::string &path);

// Creates dir and its missing parents (0755). An existing folder is success.
Result<void> makeDirs(const std::string &dir);

// Opens path for reading and writing, created if missing and emptied if
// present, with the given permission bits where the platform has them. A
// symbolic link at path is never followed (POSIX): the open fails.
Result<File> createTruncate(const std::string &path, unsigned mode);

// Opens path for appending, created if missing and never emptied, with the
// given permission bits where the platform has them. Every write lands at
// the end of the file, also when another process appends to it meanwhile.
// Never through a link, as createTruncate.
Result<File> openAppend(const std::string &path, unsigned mode);

// The moment the entry at path was last written; a link is not followed.
Result<std::chrono::system_clock::time_point>
modifiedTime(const std::string &path);

// Whether the entry at path (not followed if a link) exists and belongs to
// another user than the one the launcher runs as (POSIX: its owner id;
// Windows: false, as folders there are owned by whoever made them, often
// the Administrators group, and access is decided by their ACL alone).
bool ownedByOtherUser(const std::string &path);

// Writes all of data. On failure or a short write, the error says so and
// `written` holds what got through.
struct WriteOutcome {
  std::size_t written = 0;
  std::optional<Error> error;
};
WriteOutcome writeFile(const File &file, std::string_view data);
WriteOutcome writeStdout(std::string_view data);

// One read of standard input: a byte, the end of input (a read error
// counts as the end), or a read that a console interrupt (Ctrl+C,
// Ctrl+Break) cut short without an answer.
struct InputByte {
  enum class Kind { Byte, End, Interrupted };
  Kind kind = Kind::End;
  char value = 0;
  friend bool operator==(const InputByte &, const InputByte &) = default;
};
InputByte readStdinByte();

// Drops whatever was typed ahead when standard input is a console (a
// terminal on POSIX); a file or a pipe keeps its input.
void discardTypeAhead();

Result<void> removeFile(const std::string &path);

// Deletes path and everything below it without following any link or
// junction: a link is removed, its target is left alone. A missing path is
// success. Read-only entries of the user's own in the tree are made
// writable first (Windows: the read-only attribute; POSIX: the owner's
// permission bits of a folder), never anything a link points to. Another
// file system mounted in the tree is never entered (POSIX: its mount point
// is left, with an error; Windows: a mount point is a reparse point,
// removed as a link).
Result<void> removeTree(const std::string &path);

// Bytes free for the launcher's user on the drive that holds path.
Result<std::uint64_t> freeSpace(const std::string &path);

// Reads a whole file (tests and tools).
Result<std::string> readFile(const std::string &path);

// The last maxBytes bytes of the file at path (all of a smaller file),
// read from its end without reading the rest. Never through a link (POSIX).
Result<std::string> readTail(const std::string &path, std::size_t maxBytes);

// Reads the regular file at path when it holds at most limit bytes. Never
// through a link of any kind, and never waiting on what is there: a link, a
// folder, a device or a pipe at path is an error.
Result<std::string> readSmallFile(const std::string &path, std::size_t limit);

// Whether path itself is a link of any kind (symbolic link, junction,
// mounted folder: on Windows a reparse point that stands for another name;
// a cloud placeholder is no link); the link is not followed. False when
// nothing is there.
bool isLink(const std::string &path);

// Whether an entry of that name is in its folder: anything that exists
// there, or a link, whether or not it leads anywhere (exists() or isLink(),
// asked at once).
bool entryExists(const std::string &path);

// The names of the entries of dir, "." and ".." left out, in no order.
Result<std::vector<std::string>> listFolder(const std::string &dir);

// Gives the entry at from (a folder with everything in it, or a link) the
// name to, in one step; fails when to exists. A link is moved as itself. On
// Windows the move fails, and nothing moves, while a file in the tree is
// open in another process without delete sharing.
Result<void> moveEntry(const std::string &from, const std::string &to);

// ---------------------------------------------------------------------------
// Run lock

// What came of asking for the lock of a file.
struct FileLock {
  enum class State {
    Held,        // this process holds it, as long as file is open
    Busy,        // another process holds it
    Unsupported, // the file system has no locks (ENOLCK, EOPNOTSUPP;
                 // Windows: ERROR_NOT_SUPPORTED, ERROR_INVALID_FUNCTION)
  };
  State state = State::Busy;
  File file; // Held: the open file that carries the lock
};

// Takes an exclusive lock on the file at path, created if missing (never
// through a link). The lock lasts while the returned File is open and the
// system releases it whenever the process ends, killed or not; children
// never inherit it. It needs no write access: a file of the user's own that
// is read-only is opened for reading.
Result<FileLock> tryLockFile(const std::string &path);

// ---------------------------------------------------------------------------
// The console of a run

// Prepares the console for the run: on Windows, while standard input is a
// console, its QuickEdit mode is turned off (a click would start a selection
// that holds the next console write). restoreConsole() puts back what was
// changed; it may run on any thread and more than once. An event taken by
// watchConsoleEvents() restores the console as it arrives, as it ends the
// run.
//
// From setUpConsole() until watchConsoleEvents() an interrupt or
// termination event restores the console and then takes the system's
// default effect (Windows: the process ends with STATUS_CONTROL_C_EXIT);
// POSIX has nothing to restore and leaves the signals as they are.
void setUpConsole();
void restoreConsole();

// From now on every interrupt or termination event (as watchConsoleEvents()
// lists them) ends the process at once with status, the console restored,
// whether or not watchConsoleEvents() has taken them over: a failure's
// Enter prompt ends with the failure's status whatever ends it.
void endConsoleEventsWith(int status);

// Restricts where the process loads libraries from to the system's own
// folder (Windows: not the launcher's folder, the current folder or PATH),
// and on Windows sets the error mode that the children inherit: no dialog
// for a critical error, a crash or a DLL missing at load; nothing on POSIX.
// Call first thing in main.
void restrictLibrarySearch();

// Sets the console window's title (Windows, a title is no console line: the
// window and the taskbar show it); nothing on POSIX. The title the console
// had before is kept the first time and put back by restoreConsole().
void setConsoleTitle(const std::string &title);

// Shows a notice to a user who may have started the launcher without a
// console to read (a double-click): a message box on Windows that waits for
// OK, standard error on POSIX.
void showNotice(const std::string &text);

// ---------------------------------------------------------------------------
// Environment and process end

// The launcher's own environment as NAME=VALUE entries, in system order.
std::vector<std::string> environment();

// Whether two environment names that differ only in letter case name one
// variable (Windows) or two (POSIX).
enum class NameCase { Sensitive, Insensitive };
extern const NameCase kEnvironmentNameCase;

// Ends the process at once with status: no destructors, no exit handlers.
[[noreturn]] void exitNow(int status);

// ---------------------------------------------------------------------------
// Processes

// How a child's life is tied to the launcher's.
enum class Role {
  // Nothing beyond what spawn() says (tools and tests).
  Plain,
  // A companion: it ends with the launcher however the launcher ends (even
  // killed outright), and so do the processes it started, which also end
  // when it is stopped (Windows: kill() ends the companion's job; Linux:
  // the launcher, or the run's keeper where it is the companions' parent,
  // adopts them as child subreaper, and endAdopted() ends them; a mark in
  // the companion's environment, which they inherit, tells whose they are;
  // the run's tree, see prepareCompanions, ends them when the launcher ends
  // without a stop).
  // Windows, where the launcher's own job refuses the companion one: kill()
  // ends it with its process tree, and a launcher killed outright leaves it
  // running (see containment()).
  Companion,
  // The browser opener: it, and whatever it starts (the user's browser),
  // are never ended by the launcher nor with it (Linux: a session of its
  // own, outside the run's tree, and a mark in its environment, a random
  // value no companion is shown, that tells its processes apart from a
  // companion's when the launcher adopts them).
  Opener,
};

struct Command {
  std::string program;           // full path, or a bare name when searchPath
  std::vector<std::string> args; // without the program itself
  std::string workDir;           // empty: the launcher's own
  std::vector<std::string> env;  // the child's whole environment
  bool searchPath = false;       // find program through the search path
  Role role = Role::Plain;
};

// How a process ended, as far as the launcher saw it.
struct ExitStatus {
  enum class Kind {
    Unknown,   // not reaped (yet), or the system could not tell
    Exited,    // it exited with code (Windows: an ordinary exit code)
    Signal,    // POSIX: ended by signal number code
    Exception, // Windows: ended by an exception, code an NTSTATUS value
  };
  Kind kind = Kind::Unknown;
  std::uint32_t code = 0;
  // The launcher's own kill() had been called when it ended.
  bool killed = false;
  friend bool operator==(const ExitStatus &, const ExitStatus &) = default;
};

// The status for a user, after "with" or "by": "exit status 2", "signal 11
// (SIGSEGV)", "exception 0xC0000135 (a DLL it needs was not found)".
std::string describeExit(const ExitStatus &status);

// Whether the process crashed: a fault signal that the launcher did not send
// (POSIX), an exception other than a console interrupt (Windows). Ended from
// outside (a task manager, SIGKILL, SIGTERM) or by exiting is no crash.
bool crashed(const ExitStatus &status);

// How a companion's processes are held together, so that stopping it stops
// them: a job of its own (Windows), or, where the job the launcher runs in
// refuses a nested one (Windows: a job with UI limits), its process tree,
// the processes it started matched by parent and creation time.
// Unspecified where the platform has only one way (POSIX) and for any other
// child.
enum class Containment { Unspecified, OwnJob, ProcessTree };

// A started child process. Destruction closes the handle and leaves the
// process alone. kill() and wait() may run on two threads at once: once the
// process has been reaped, kill() never signals its id again.
class Child {
public:
  Child() noexcept;
  Child(Child &&other) noexcept;
  Child &operator=(Child &&other) noexcept;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child();

  bool started() const;
  // Forced termination; harmless when the process has already ended. For a
  // companion on Windows also of every process it started (its job, even
  // when the companion itself has ended already; or its process tree, as
  // far as the processes in it still run); on Linux those are ended by
  // endAdopted() once the companion has ended.
  void kill();
  // Waits until the process has ended, without reaping it; false when
  // deadline comes first.
  bool awaitEnd(Clock::time_point deadline);
  // Blocks until the process has ended, without reaping it: wait() then
  // returns at once. From the one thread that calls wait().
  void awaitExit();
  // Blocks until the process ends; its exit status (or -1).
  int wait();
  // How the process ended, once wait() has returned; Unknown before.
  ExitStatus exitStatus() const;
  // Whether the process has ended; never blocks, never reaps (wait() still
  // gives the status).
  bool ended();
  // Platform id of the process, for tests and diagnostics.
  long id() const;
  // How the processes it starts are stopped with it (Role::Companion).
  Containment containment() const;
  // Whether a connection to 127.0.0.1:port reaches a listener of this
  // process or of a process it started (Windows: in its job), and only
  // such: the listeners on 127.0.0.1 where there are any, else those on all
  // addresses. An error when the system can't tell.
  Result<bool> ownsListener(std::uint16_t port) const;

  struct State;
  explicit Child(std::unique_ptr<State> state);

private:
  std::unique_ptr<State> state_;
};

// Whether a connection to 127.0.0.1:port reaches a listener of the user the
// launcher runs as, and only such (the listeners on 127.0.0.1 where there
// are any, else those on all addresses): loopback ports are shared by every
// user and session of the machine. Linux: the socket's owner; Windows: the
// owning process's user and session. False when nothing listens; an error
// when the system can't tell.
Result<bool> userOwnsListener(std::uint16_t port);

// Which of ports a connection to 127.0.0.1 reaches a listener on, as the
// system's own tables of listeners tell (the listeners on 127.0.0.1, on all
// IPv4 addresses or on all IPv6 addresses; Linux: the launcher's network
// namespace), asked once for all of them: a port no listener takes needs no
// connection to know it. An error when the system can't tell.
Result<std::vector<bool>>
loopbackListened(const std::vector<std::uint16_t> &ports);

// The longest program path and working folder that process creation
// accepts, counted by spawnPathLength(): POSIX, PATH_MAX less its
// terminator; Windows, what CreateProcessW accepts (MAX_PATH less the
// backslash and the terminator that it adds to a working folder).
extern const std::size_t kMaxSpawnPath;
// The length of path as process creation counts it: bytes on POSIX, UTF-16
// units on Windows.
std::size_t spawnPathLength(std::string_view path);

// Starts command with standard input from the null device and standard
// output and error on output (the null device when output is null or not
// valid). The child inherits no other handle, shares the launcher's console
// and process group, and starts with default signal handling.
Result<Child> spawn(const Command &command, const File *output);

// Starts a task on its own thread. Console events are never delivered to
// such a thread: they reach the launcher's own handling only. Fails when the
// system refuses a thread (a process limit, memory).
Result<std::thread> startTask(std::function<void()> task);

// Starts a task as startTask() does, on a thread that runs at the lowest CPU
// and I/O priority the system gives a thread, so that it only takes what the
// rest of the machine leaves over (Linux: the idle I/O class and nice 19 for
// that thread; Windows: background processing mode). When the system
// refuses the lower priority the task still runs.
Result<std::thread> startBackgroundTask(std::function<void()> task);

// Readies the launcher to start companions; call once, at the start, before
// any child process exists.
// POSIX: signal handling that the launcher's own logic relies on is put back
// to the default whatever the launcher inherited (an ignored SIGCHLD, whose
// children are reaped behind its back and whose ids are then free for
// others; ignored or blocked console signals). SIGCHLD is left blocked in
// the launcher's threads (not in its children) for waitConsoleEvent().
// Linux: the launcher becomes
// the child subreaper of its descendants, so that processes a companion
// leaves behind are adopted by the launcher and ended with the companions;
// and it starts the keeper of the run's tree, a process of its own that
// ends everything the companions started once the launcher has ended,
// however it ended: by a cgroup of the run's own where the launcher can
// make one, else as the companions' parent and child subreaper (it starts
// them for the launcher, and what they leave behind comes to it).
// Windows: nothing (each companion gets a job of its own at spawn()).
void prepareCompanions();

// Ends every process that a companion started and left behind, once the
// companions have been killed and have ended (Linux: the processes the
// launcher or the run's keeper adopted, see prepareCompanions; never an
// opener's). Gives up at
// deadline. Windows: nothing, kill() ended them with the companion's job.
void endAdopted(Clock::time_point deadline);

// ---------------------------------------------------------------------------
// Console events

// Takes over interrupt and termination events (Ctrl+C, Ctrl+Break, closing
// the console, shutdown; SIGINT, SIGTERM, SIGHUP on POSIX). Before the call
// they have the system's default effect. Windows' logoff event, which does
// not say whose logoff it is, keeps the system's effect throughout.
void watchConsoleEvents();

// What woke waitConsoleEvent().
enum class ConsoleWake {
  Event,        // an interrupt or termination event
  AdoptedEnded, // Linux: an adopted process ended and was reaped
};

// Blocks until the first event after watchConsoleEvents(), or (Linux) until
// a process that the launcher adopted (see prepareCompanions) has ended: it
// is reaped then, never a child that spawn() started. An event after
// endConsoleEventsWith() ends the process instead, with that status.
ConsoleWake waitConsoleEvent();

// ---------------------------------------------------------------------------
// Loopback TCP (127.0.0.1 only)

class Socket {
public:
  Socket() = default;
  explicit Socket(std::intptr_t native) : native_(native) {}
  Socket(Socket &&other) noexcept : native_(other.native_) {
    other.native_ = kInvalid;
  }
  Socket &operator=(Socket &&other) noexcept;
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;
  ~Socket();

  bool valid() const { return native_ != kInvalid; }
  std::intptr_t native() const { return native_; }

  static constexpr std::intptr_t kInvalid = -1;

private:
  std::intptr_t native_ = kInvalid;
};

// Opens a listener on 127.0.0.1:port and closes it again.
Result<void> tryListen(std::uint16_t port);

// What a user whose loopback ports can't be bound may look at: on Windows,
// the port ranges that the system reserves for itself (Hyper-V, WSL). Empty
// where there is nothing to add.
std::string noFreePortHint();

// Connects to 127.0.0.1:port; gives up at deadline.
Result<Socket> connectLoopback(std::uint16_t port, Clock::time_point deadline);

// Sends all of data before deadline.
Result<void> sendAll(const Socket &socket, std::string_view data,
                     Clock::time_point deadline);

// Receives up to size bytes; 0 means the peer closed. Fails at deadline.
Result<std::size_t> receive(const Socket &socket, char *buffer,
                            std::size_t size, Clock::time_point deadline);

} // namespace launcher::platform
