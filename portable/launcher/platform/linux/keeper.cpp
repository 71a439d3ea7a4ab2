// Linux: the keeper that ends the run's process tree when the launcher
// ends, however the launcher ends.
//
// The kernel fires nothing when the maker of a cgroup ends, so a keeper
// does: a process started from the launcher before any thread exists
// (sharing its memory, see startKeeper; part of its executable), in a
// session of its own (a terminal's Ctrl+C and hang-up go to the launcher's
// group and session, never to it; the console signals it ignores as well),
// holding no descriptor of the launcher's but the read end of a pipe whose
// only write end the launcher holds. The pipe closes when the launcher
// ends, killed outright or by a console event's default effect included;
// the keeper then ends the run's tree, removes the cgroup and exits. A
// keeper that ends before the launcher is replaced (see reapAdopted).
//
// Where the keeper can't parent (sanitized builds, whose keeper is a fork;
// kernels without pidfds; a replaced keeper), it ends what carries a
// companion's mark of this run in the environment it was started with,
// round after round until none is left: a process that started another
// with an environment of its own escapes that.
//
// The keeper's work runs beside the launcher's threads, in its memory and
// with its main thread's thread-local storage (errno, the allocator's
// caches): it never allocates, and while the launcher may run it makes no
// call that writes errno (it blocks in a read of its pipe). Only while the
// launcher's main thread waits for its start, or once the launcher has
// ended, does it make ordinary async-signal-safe calls.
#include "platform/linux/run_tree.hpp"
#include "platform/posix/internals.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace launcher::platform::posix {

namespace {

// The descriptors the keeper works with, at fixed numbers above standard
// error once it has closed everything else.
constexpr int kLifelineFd = STDERR_FILENO + 1;
constexpr int kKillFd = STDERR_FILENO + 2;
// Where both are copied first.
constexpr int kHighFd = 64;

// How long the keeper waits for a killed group to empty before it leaves
// the folder behind (an empty cgroup folder holds nothing but its name).
constexpr long kEmptyWaitMs = 5000;

void pauseMs(long ms) {
  timespec pause{ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Whether the environment block in text (size bytes, entries ended by zero
// bytes) holds an entry that starts with mark.
bool holdsEntry(const char *text, std::size_t size, const std::string &mark) {
  std::size_t at = 0;
  while (at < size) {
    const std::size_t left = size - at;
    if (left >= mark.size() &&
        std::memcmp(text + at, mark.data(), mark.size()) == 0)
      return true;
    const void *end = std::memchr(text + at, '\0', left);
    if (end == nullptr)
      return false;
    at = static_cast<std::size_t>(static_cast<const char *>(end) - text) + 1;
  }
  return false;
}

} // namespace

// Never destroyed: the descriptors are the launcher's as long as it runs.
RunTree &runTree() {
  static auto *const tree = new RunTree;
  return *tree;
}

namespace {

void putText(char *out, std::size_t &at, const char *text) {
  for (; *text != '\0'; ++text)
    out[at++] = *text;
}

void putNumber(char *out, std::size_t &at, long number) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number > 0);
  while (count > 0)
    out[at++] = digits[--count];
}

// "/proc/<pid>/", for the main thread "/proc/<pid>/task/<pid>/", then leaf.
void putProcPath(char *out, long pid, bool mainThread, const char *leaf) {
  std::size_t at = 0;
  putText(out, at, "/proc/");
  putNumber(out, at, pid);
  putText(out, at, "/");
  if (mainThread) {
    putText(out, at, "task/");
    putNumber(out, at, pid);
    putText(out, at, "/");
  }
  putText(out, at, leaf);
  out[at] = '\0';
}

} // namespace

void procPath(char *out, long pid, const char *leaf) {
  putProcPath(out, pid, false, leaf);
}

void taskPath(char *out, long pid, const char *leaf) {
  putProcPath(out, pid, true, leaf);
}

long readWhole(const char *path, char *buffer, std::size_t room) {
  const int file = ::open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0)
    return -1;
  std::size_t size = 0;
  while (size < room) {
    const ssize_t got = ::read(file, buffer + size, room - size);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    size += static_cast<std::size_t>(got);
  }
  ::close(file);
  return static_cast<long>(size);
}

namespace {

// One round over /proc: SIGKILL to every process (but the keeper) that was
// started with a companion's mark of this run; how many were signalled.
int killMarked(const std::string &mark) {
  // Static: the keeper's stack is the launcher's, of unknown room.
  static char environment[65536];
  int signalled = 0;
  forEachOtherProcess([&](long pid) {
    char path[64];
    procPath(path, pid, "environ");
    const long size = readWhole(path, environment, sizeof environment);
    if (size > 0 &&
        holdsEntry(environment, static_cast<std::size_t>(size), mark) &&
        ::kill(static_cast<pid_t>(pid), SIGKILL) == 0)
      ++signalled;
  });
  return signalled;
}

// Ends the run's tree: the cgroup killed and, once empty, removed; or the
// marked processes, round after round.
void endTree(const RunTree &tree) {
  if (!tree.group.empty()) {
    (void)!::write(kKillFd, "1", 1);
    for (long waited = 0; waited < kEmptyWaitMs; ++waited) {
      if (::rmdir(tree.group.c_str()) == 0 || errno != EBUSY)
        return;
      pauseMs(1);
    }
    return;
  }
  for (int round = 0; round < 100 && killMarked(tree.markStart) > 0; ++round)
    pauseMs(5);
}

// The keeper's whole life; never returns.
[[noreturn]] void keep(const RunTree &tree, int lifeline) {
  (void)::setsid();
  (void)::chdir("/"); // never holds a drive's mount busy
  // Whatever the launcher installed by then (a replaced keeper) goes too.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN,
                           SIGTTOU, SIGPIPE, SIGUSR1, SIGUSR2}) {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    (void)::sigaction(signal, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  (void)::prctl(PR_SET_NAME, "torvanel-keeper");

  // Nothing of the launcher's is held: not its console or output pipe
  // (whose reader waits for the end), not its log files, not its lock.
  // First above every low number, so that placing one never closes the
  // other.
  const int lifelineCopy = ::fcntl(lifeline, F_DUPFD, kHighFd);
  const int killCopy =
      tree.kill >= 0 ? ::fcntl(tree.kill, F_DUPFD, kHighFd) : kHighFd;
  if (lifelineCopy < 0 || killCopy < 0 ||
      ::dup2(lifelineCopy, kLifelineFd) < 0 ||
      (tree.kill >= 0 && ::dup2(killCopy, kKillFd) < 0))
    ::_exit(1);
  closeDescriptorsFrom(tree.kill >= 0 ? kKillFd + 1 : kLifelineFd + 1);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (null >= 0 && null != fd)
      (void)::dup2(null, fd);
  if (null > STDERR_FILENO && null != kLifelineFd && null != kKillFd)
    ::close(null);

  char byte;
  while (::read(kLifelineFd, &byte, 1) != 0 && errno == EINTR) {
  }
  endTree(tree);
  ::_exit(0);
}
} // namespace

// The keeper's stack: it shares the launcher's memory (see startKeeper).
// Static, so that a keeper that outlives the launcher keeps it; untouched
// pages cost nothing.
// A companion's start runs on it too, below the keeper's frame.
alignas(64) unsigned char keeperStack[kKeeperStackSize];

namespace {

struct KeeperStart {
  const RunTree *tree;
  int lifeline; // the read end
  int writeEnd; // the launcher's end, closed in the keeper
};

int keeperMain(void *argument) {
  const auto *start = static_cast<const KeeperStart *>(argument);
  const RunTree &tree = *start->tree;
  const int lifeline = start->lifeline;
  ::close(start->writeEnd);
  keep(tree, lifeline);
}

// Starts a keeper for tree; false when the system refused it.
//
// The keeper shares the launcher's memory (CLONE_VM, as posix_spawn's child
// does until its exec) but is a process of its own, with its own
// descriptors, signal handling, session and id, and it outlives the
// launcher's exit. A fork would copy the launcher's page tables and make
// every page the launcher writes afterwards a copy-on-write fault: that
// put milliseconds on the way to the database's start (see the benchmark
// README). Sharing memory, the keeper must not write what the launcher
// uses: it writes only its stack and its own buffers, and while the
// launcher lives it makes no call that can fail (a failed call would write
// errno, which is the launcher's main thread's here).
bool startKeeper(RunTree &tree) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return false;
  static KeeperStart start;
  start = {&tree, ends[0], ends[1]};
  pid_t pid;
  // The sanitizers keep each thread's state in thread-local storage, which
  // a process sharing the launcher's memory would share with the launcher's
  // main thread, and they take their own locks around fork(), which a bare
  // clone passes by: sanitized builds start the keeper with fork().
  if (!kSanitized) {
    pid = ::clone(keeperMain, keeperStack + sizeof keeperStack,
                  CLONE_VM | SIGCHLD, &start);
  } else {
    pid = ::fork();
    if (pid == 0)
      keeperMain(&start);
  }
  ::close(ends[0]);
  if (pid < 0) {
    ::close(ends[1]);
    return false;
  }
  // The old lifeline (a keeper that ended) closes only now: a keeper is
  // always there to notice the launcher's end.
  closeFd(tree.lifeline);
  tree.lifeline = ends[1];
  tree.keeper = pid;
  return true;
}

} // namespace

void keepRunTree(const std::string &companionMarkStart) {
  RunTree &tree = runTree();
  if (tree.keeper > 0)
    return;
  makeRunGroup(tree);
  tree.markStart = companionMarkStart;
  auto &children = spawnedChildren();
  const std::lock_guard listed(children.lock);
  if ((tree.group.empty() && startParentKeeper(tree)) || startKeeper(tree)) {
    children.ids.push_back(tree.keeper);
    return;
  }
  // No keeper (a process limit): no group either, which nobody would
  // remove. The companions still end with the launcher, and what they
  // start at a stop.
  if (!tree.group.empty()) {
    closeFd(tree.procs);
    closeFd(tree.kill);
    closeFd(tree.folder);
    tree.procs = tree.kill = tree.folder = -1;
    (void)::rmdir(tree.group.c_str());
    tree.group.clear();
  }
}

void replaceEndedKeeper() {
  RunTree &tree = runTree();
  auto &children = spawnedChildren();
  if (tree.keeper <= 0 || !hasEnded(tree.keeper))
    return;
  (void)::waitpid(tree.keeper, nullptr, WNOHANG);
  children.remove(tree.keeper);
  tree.keeper = -1;
  // The companions ended with a parent keeper (they are tied to it), and
  // what they started came to the launcher: the one that replaces it finds
  // that by the companions' marks.
  if (tree.parents) {
    tree.parents = false;
    parentKeeperGone();
  }
  if (startKeeper(tree))
    children.ids.push_back(tree.keeper);
}

} // namespace launcher::platform::posix
