// The POSIX platform layer's shared private helpers: what its files (and
// the shared platform/child.cpp) use of each other. Tests may check them too.
//
// The layer is written against POSIX alone. What a system does its own way
// (finding the running program, keeping descriptors out of children, socket
// flags) sits behind the functions of the "Per system" part of this header,
// which each system's folder beside this one implements (platform/linux/).
#pragma once

#include "platform.hpp"

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace launcher::platform::posix {

// What kind of failure an error number is: EROFS is ReadOnly; ENOSPC and
// EDQUOT are Full; anything else is Other.
ErrorKind errorKindOf(int err);

// An error naming the call (and what it worked on) with the system's text
// for the error number.
Error systemError(std::string_view what, int err);
// The same for errno.
Error lastError(std::string_view what);

// Closes a descriptor; nothing for an invalid one.
void closeFd(std::intptr_t fd);

// An owned descriptor, closed when its owner goes.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) {
      closeFd(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { closeFd(fd_); }

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Gives the descriptor up to the caller, who closes it from then on.
  int release() { return std::exchange(fd_, -1); }

private:
  int fd_ = -1;
};

// An open folder listing (opendir, fdopendir), closed with its descriptor
// when its owner goes.
struct CloseFolder {
  void operator()(DIR *folder) const { ::closedir(folder); }
};
using Folder = std::unique_ptr<DIR, CloseFolder>;

// Writes all of data to fd (files.cpp). On failure or a short write, the
// error says so and `written` holds what got through.
WriteOutcome writeFd(int fd, std::string_view data);

// SIGINT, SIGTERM and SIGHUP: the signals that stand for console events.
sigset_t consoleSignals();

// Drops the input pending on fd when it is a terminal (tcflush); anything
// else keeps its input and is no failure.
Result<void> discardTerminalInput(int fd);

// ---------------------------------------------------------------------------
// Children (processes.cpp)

// The children that spawn() started and no Child has reaped yet: each id
// belongs to its Child, and nothing else signals or reaps it. The lock is
// held across every start and every reaping, so the list is never behind.
// Openers are listed once more by their session (each leads one): their
// processes are never ended by the launcher.
struct SpawnedChildren {
  std::mutex lock;
  std::vector<pid_t> ids;
  std::vector<pid_t> openerSessions;
  int companionsStarted = 0;
  bool contains(pid_t id) const;
  bool isOpenerSession(pid_t session) const;
  void remove(pid_t id);
};
SpawnedChildren &spawnedChildren();

// The environment entry that marks an opener and everything it starts, as
// this run's: a random value, unrelated to the companions' marks. Empty
// when the system gave no random bytes.
const std::string &openerMark();

// The environment entry that marks the companion started as the launcher's
// index-th (from 1) and everything it starts: what a companion leaves
// behind can be told apart from the other companion's once the launcher
// has adopted it.
std::string companionMark(int index);

// What every companionMark() of this run starts with.
std::string companionMarkStart();

// A companion just started: its id, and where the companion keeper started
// it, what the launcher holds of it.
struct Companion;

// Starts a companion (fork_exec.cpp): what spawn() promises, and the child
// ends with the launcher (see endWithParent; through the companion keeper
// where there is one); mark is added to its environment. The caller holds
// the lock of spawnedChildren().
Result<Companion> forkCompanion(const Command &command, const File *output,
                                const std::string &mark);

// Whether the child has ended; never reaps it (waitid WNOWAIT).
bool hasEnded(pid_t pid);

// ---------------------------------------------------------------------------
// Per system

// A path of the running executable, symbolic links not yet resolved; empty
// when the system can't tell.
std::string executableLocation();

// The running executable's path as the system shows it by other means than
// a path lookup, which works for a path of any length; empty when it shows
// none.
std::string executableShownPath();

// Arranges that a child started with these actions and spawn flags keeps no
// descriptor above standard error, whether close-on-exec or not. Adds a file
// action or a flag, whichever the system offers; 0 or an error number.
int closeOtherDescriptors(posix_spawn_file_actions_t *actions, short *flags);

// In a child between fork and exec (async-signal-safe calls only): the
// child is to end when the launcher ends, however it ends. 0 or an error
// number; -1 when the launcher has already ended.
int endWithParent(pid_t parent);

// A build under AddressSanitizer or ThreadSanitizer: their per-thread state
// and their hooks around fork() don't follow a process that shares the
// launcher's memory behind their back.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// In a child between fork and exec: closes every descriptor from first up.
void closeDescriptorsFrom(int first);

// Signals as bits, bit n - 1 for signal n (as /proc shows them).
using SignalBits = std::uint64_t;
inline constexpr SignalBits kEverySignal = ~SignalBits{0};

// In a new process before it runs anything of its own: the handling of the
// signals in which back to the default, so that no handler of the
// launcher's runs there. Async-signal-safe.
void defaultSignals(SignalBits which);
inline void defaultEverySignal() { defaultSignals(kEverySignal); }

// The signals this process handles other than by default, ignored or
// caught: all that a child it starts must put back (an exec keeps what is
// ignored, and a child that shares the launcher's memory would run its
// handlers). Every signal where the system can't tell.
SignalBits signalsNotDefault();

// Runs child(argument) in a new process that ends with SIGCHLD, as fork's
// does, but shares the launcher's memory until it execs or exits, the
// calling thread suspended until then (vfork): the launcher's page tables
// are neither copied for the child nor torn down again by its exec. child
// may only make async-signal-safe calls, must write none of the launcher's
// memory, and must end in exec or _exit. The id of the child; -1 with errno
// set when it could not be started.
pid_t startSharingMemory(int (*child)(void *), void *argument);

// As startSharingMemory, but the new process starts in the cgroup whose
// folder is open as group (Linux 5.7: clone3's CLONE_INTO_CGROUP): it is
// there before it runs, and nothing moves it (joinRunTree), a move being
// one of the slowest steps of a start. -1 with errno set when the process
// was not started: also where the system can't start one that way; then
// startSharingMemory and joinRunTree.
pid_t startSharingMemoryIn(int group, int (*child)(void *), void *argument);

// Makes the launcher the reaper of the processes its descendants leave
// behind (see prepareCompanions).
void adoptDescendants();

// The run's process tree (see prepareCompanions): companions start in it
// (joinRunTree, or as the children of a keeper that is their subreaper,
// see companionKeeper), and everything they start stays in it and ends when
// the launcher ends, however it ends, through a keeper process of the
// launcher's that outlives it. companionMarkStart is what every companion
// mark of the run starts with (for a system that can only find the tree by
// it). Call once, before any thread exists.
void keepRunTree(const std::string &companionMarkStart);

// The run's cgroup folder, open; -1 where the run has none.
int runTreeFolder();

// Whether the run has a cgroup and process pid is outside it (in neither it
// nor a cgroup below it): none of the companions' processes, as everything
// they start stays in it. False where the run has none, or where the
// system does not say where pid is.
bool outsideRunGroup(pid_t pid);

// In a child between its start and exec: the child joins the run's tree
// (cgroup.procs), so that nothing it starts can be outside. 0 (also where
// the run has no cgroup) or an error number; async-signal-safe.
int joinRunTree();

// Ends every process of the run's tree at once where the system holds the
// tree together (a cgroup); nothing elsewhere.
void endRunTree();

// Starts a new keeper when the run's has ended; the caller holds the lock
// of spawnedChildren().
void replaceEndedKeeper();

// The keeper that starts the companions as its own children, where the
// system has one (see keepRunTree): its id, else 0. A companion started by
// it is tied to it (endWithParent) rather than to the launcher.
pid_t companionKeeper();

// What startKept() gave: a child, its pidfd (a process descriptor that
// names that very process whoever reaps it) and its slot for its end; or an
// error number; or nothing started because the keeper has ended.
struct KeptStart {
  pid_t pid = -1;
  int pidfd = -1;
  int slot = -1;
  int error = 0;
  bool keeperGone = false;
};

// Runs child(argument) as startSharingMemory() does, as a child of the
// companion keeper's; the calling thread (the launcher's main thread,
// which the keeper shares its thread-local state with) waits until child
// has exec'd or exited. The caller releases the slot (releaseKept) and
// closes the pidfd.
KeptStart startKept(int (*child)(void *), void *argument);

// Whether the kept child of pidfd has ended; never blocks.
bool keptEnded(int pidfd);

// SIGKILL to the kept child of pidfd; nothing once it has been reaped.
void killKept(int pidfd);

// Blocks until the kept child of pidfd, in slot, has ended and its end is
// known: its wait status, as waitpid gives it, or -1 when nobody can tell.
int awaitKeptStatus(int slot, int pidfd);

// Gives slot up; nothing for -1.
void releaseKept(int slot);

// A companion that the keeper started: its pidfd and slot, given up with
// it.
class Kept {
public:
  Kept() = default;
  Kept(int pidfd, int slot) : pidfd_(pidfd), slot_(slot) {}
  Kept(Kept &&other) noexcept
      : pidfd_(std::move(other.pidfd_)), slot_(std::exchange(other.slot_, -1)) {
  }
  Kept &operator=(Kept &&other) noexcept {
    if (this != &other) {
      releaseKept(slot_);
      pidfd_ = std::move(other.pidfd_);
      slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
  }
  Kept(const Kept &) = delete;
  Kept &operator=(const Kept &) = delete;
  ~Kept() { releaseKept(slot_); }

  bool valid() const { return slot_ >= 0; }
  int pidfd() const { return pidfd_.get(); }
  int slot() const { return slot_; }

private:
  Fd pidfd_;
  int slot_ = -1;
};

// Fills buffer with random bytes from the system; false when it has none.
bool randomBytes(void *buffer, std::size_t size);

// size random bytes from the system as hexadecimal digits; empty when the
// system has none.
std::string randomHex(std::size_t size);

// Whether the entry name in dirFd (AT_FDCWD for a path) is the root of a
// mount: another file system, or a bind mount of a folder of the same one
// (which the device number does not tell). False where the system can't
// tell; the caller compares device numbers as well.
bool isMountRoot(int dirFd, const char *name);

// A pidfd of the process pid (kernels from 5.3); invalid where there is
// none. Names that very process for as long as it is open, also once it has
// been reaped.
Fd pidfdOf(pid_t pid);

// Waits until the child pid has ended, without reaping it; false at
// deadline.
bool awaitEnded(pid_t pid, Clock::time_point deadline);

// Waits until the process of pidfd has ended, whoever's child it is; false
// at deadline (or when the descriptor can't be waited on).
bool awaitPidfd(int pidfd, Clock::time_point deadline);

// Reaps the processes the launcher adopted that have ended (never a child
// that spawn() started); a no-op where nothing is adopted.
void reapAdopted();

// The running processes the launcher adopted that were started with mark in
// their environment (see companionMark).
std::vector<pid_t> adoptedFrom(const std::string &mark);

// Whether 127.0.0.1:port reaches listeners of owner's process tree only;
// processes the launcher adopted that carry mark (owner's, see
// companionMark) count as owner's with all they started.
Result<bool> listenersOwnedBy(pid_t owner, const std::string &mark,
                              std::uint16_t port);

// Whether 127.0.0.1:port reaches listeners of the launcher's own user only.
Result<bool> listenersOfUser(std::uint16_t port);

// A new TCP socket, closed on exec and non-blocking when asked. The error
// names the call that failed.
Result<Socket> openTcpSocket(bool nonBlocking);

// send() that never raises SIGPIPE: the result and errno of send().
ssize_t sendNoSignal(int fd, const char *data, std::size_t size);

// The argument and environment vectors that exec takes for command, each
// ending in a null pointer; they point into command (and into extraEnv,
// when given), which must outlive them.
std::vector<char *> argvOf(const Command &command);
std::vector<char *> envpOf(const Command &command,
                           const std::string *extraEnv = nullptr);

} // namespace launcher::platform::posix

namespace launcher::platform::posix {

struct Companion {
  pid_t pid = -1;
  Kept kept;
};

} // namespace launcher::platform::posix

namespace launcher::platform {

// A child of spawn() (processes.cpp). Its id is signalled only while the
// process is known not to have been reaped: wait() first waits without
// reaping, and reaps under the lock that kill() takes, so the id can never
// belong to another process by then. A companion that the keeper started is
// the keeper's to reap: it is signalled and waited for through its pidfd.
struct Child::State {
  pid_t pid = -1;
  Role role = Role::Plain;
  std::string mark; // a companion's, see companionMark
  posix::Kept kept; // valid: the companion keeper's child, not the launcher's
  std::mutex lock;
  bool reaped = false;
  bool killed = false; // kill() signalled it
  int exitCode = -1;   // once reaped: what every wait() gives
  ExitStatus status;   // once reaped
  long id() const { return pid; }
};

} // namespace launcher::platform
