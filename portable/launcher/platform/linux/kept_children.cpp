// Linux: the keeper as the companions' parent, where no cgroup can be made
// for the run's process tree.
//
// The launcher's main thread hands the keeper each prepared
// start, and the keeper starts the companion as its own child. The keeper is
// their child subreaper: whatever they start, daemons and double forks
// included, stays below it (a process whose parent ends goes to its nearest
// subreaper ancestor), and an environment of its own changes nothing. When
// the launcher ends (the parent-death signal from its main thread, which
// lives as long as it; or a parent of another id), the
// keeper closes every descriptor (it shares the launcher's table), then
// kills its children round after round, reaping, until none is left, and
// exits. Each companion is tied to the keeper (it ends when the keeper
// ends): a keeper killed while the application runs takes the companions
// with it, the launcher sees them end as it sees any companion end, and
// what they had started comes to the launcher (the next subreaper), which
// ends it at the stop; a keeper of the kind that ends what carries a
// companion's mark (keeper.cpp) replaces it.
//
// The keeper's work runs beside the launcher's threads, in its memory and
// with its main thread's thread-local storage (errno, the allocator's
// caches): it never allocates, and while the launcher may run it makes no
// call that writes errno (raw system calls, rawCall). Only while the
// launcher's main thread waits for its answer (its start, a companion's
// start), or once the launcher has ended, does it make ordinary
// async-signal-safe calls.
#include "platform/linux/run_tree.hpp"
#include "platform/posix/internals.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace launcher::platform::posix {

namespace {

// A system call that writes no errno (the keeper's errno is the launcher's
// main thread's): the kernel's result, -error on failure.
#if defined(__x86_64__)
constexpr bool kRawCalls = true;
long rawCall(long number, long a = 0, long b = 0, long c = 0, long d = 0,
             long e = 0) {
  long result;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                   : "rcx", "r11", "memory");
  return result;
}
#elif defined(__aarch64__)
constexpr bool kRawCalls = true;
long rawCall(long number, long a = 0, long b = 0, long c = 0, long d = 0,
             long e = 0) {
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  __asm__ volatile("svc 0"
                   : "+r"(x0)
                   : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4)
                   : "memory");
  return x0;
}
#else
constexpr bool kRawCalls = false;
long rawCall(long, long = 0, long = 0, long = 0, long = 0, long = 0) {
  return -ENOSYS;
}
#endif

// Whether this build's keeper can be the companions' parent: it shares the
// launcher's memory (a sanitized build's fork does not) and has raw calls.
constexpr bool kCanParent = !kSanitized && kRawCalls;

template <typename T> long argOf(T *pointer) {
  return static_cast<long>(reinterpret_cast<std::uintptr_t>(pointer));
}

// The kernel's signal set is 64 bits wide (rt_sigtimedwait's last argument).
constexpr long kKernelSigsetSize = 8;

// The launcher's end, as the kernel signals it to the keeper
// (PR_SET_PDEATHSIG), and the launcher's request for a start.
constexpr int kLifelineSignal = SIGUSR1;
constexpr int kRequestSignal = SIGUSR2;

void futexWait(std::atomic<std::uint32_t> &word, std::uint32_t value, long ms) {
  timespec limit{ms / 1000, (ms % 1000) * 1000000};
  (void)rawCall(SYS_futex, argOf(&word), FUTEX_WAIT_PRIVATE,
                static_cast<long>(value), argOf(&limit));
}

void futexWake(std::atomic<std::uint32_t> &word) {
  (void)rawCall(SYS_futex, argOf(&word), FUTEX_WAKE_PRIVATE, INT32_MAX);
}

// A companion's end, as the keeper saw it when it reaped the companion.
enum : std::uint32_t { kFree = 0, kRunning = 1, kEnded = 2 };
struct KeptSlot {
  std::atomic<pid_t> pid{0};
  std::atomic<int> status{0}; // as waitpid gives it
  std::atomic<std::uint32_t> state{kFree};
};

// What the launcher and the keeper share: the requests and answers, and
// the companions' ends. Static, in the memory both use.
struct Parenting {
  pid_t launcher = 0;
  pid_t keeper = 0;
  std::atomic<std::uint32_t> ready{0}; // 1: serving, 2: it could not
  std::atomic<bool> gone{false}; // the keeper has ended (the launcher saw it)
  // A start asked for: set by the launcher, taken by the keeper.
  std::atomic<std::uint32_t> asked{0};
  int (*child)(void *) = nullptr;
  void *argument = nullptr;
  // The answer: replied is set once the rest is.
  std::atomic<std::uint32_t> replied{0};
  pid_t pid = -1;
  int pidfd = -1;
  int slot = -1;
  int error = 0;
  KeptSlot slots[256]; // each given up with its companion's Child
};
Parenting parenting;

// The status waitpid would give for an end that waitid told.
int waitStatusOf(const siginfo_t &info) {
  return info.si_code == CLD_EXITED
             ? (info.si_status & 0xff) << 8
             : (info.si_status & 0x7f) |
                   (info.si_code == CLD_DUMPED ? 0x80 : 0);
}

// The keeper's children that have ended, reaped and their ends recorded
// for the launcher; the launcher gets a SIGCHLD when any has, as it does
// for a child of its own (a daemon of a companion's that ended is looked
// at, see waitConsoleEvent). Raw calls only: the launcher runs meanwhile.
void reapKept() {
  for (bool reaped = false;; reaped = true) {
    siginfo_t info{};
    if (rawCall(SYS_waitid, P_ALL, 0, argOf(&info), WEXITED | WNOHANG, 0) !=
            0 ||
        info.si_pid == 0) {
      if (reaped)
        (void)rawCall(SYS_kill, parenting.launcher, SIGCHLD);
      return;
    }
    const int status = waitStatusOf(info);
    for (auto &slot : parenting.slots) {
      if (slot.pid.load() != info.si_pid)
        continue;
      slot.status.store(status);
      std::uint32_t running = kRunning;
      if (slot.state.compare_exchange_strong(running, kEnded))
        futexWake(slot.state);
    }
  }
}

// Starts what the launcher asked for as the keeper's child, with a pidfd
// (in the table it shares with the launcher) that stays that process's
// whoever reaps it. The launcher's main thread waits meanwhile: ordinary
// calls.
void startAsked() {
  parenting.pid = -1;
  parenting.pidfd = -1;
  parenting.slot = -1;
  parenting.error = 0;
  KeptSlot *chosen = nullptr;
  int index = 0;
  for (auto &slot : parenting.slots) {
    if (slot.state.load() == kFree) {
      chosen = &slot;
      break;
    }
    ++index;
  }
  if (chosen == nullptr) {
    parenting.error = EAGAIN;
  } else if (const pid_t pid =
                 startSharingMemory(parenting.child, parenting.argument);
             pid < 0) {
    parenting.error = errno;
  } else if (const int pidfd =
                 static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
             pidfd < 0) {
    parenting.error = errno;
    (void)::kill(pid, SIGKILL); // reaped with the others
  } else {
    chosen->pid.store(pid);
    chosen->state.store(kRunning);
    parenting.pid = pid;
    parenting.pidfd = pidfd;
    parenting.slot = index;
  }
  parenting.replied.store(1);
  futexWake(parenting.replied);
}

// Every child of the keeper's, killed, from the kernel's list of them
// (CONFIG_PROC_CHILDREN, in most distributions' kernels): one read. False
// where there is no such list.
bool killListedChildren(pid_t self) {
  static char list[16384];
  char path[96];
  taskPath(path, self, "children");
  const long read = readWhole(path, list, sizeof list - 1);
  if (read < 0)
    return false;
  auto size = static_cast<std::size_t>(read);
  // The rest in the next round; a number cut short is never one.
  if (size == sizeof list - 1)
    while (size > 0 && list[size - 1] != ' ')
      --size;
  long pid = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i < size && list[i] >= '0' && list[i] <= '9') {
      pid = pid * 10 + (list[i] - '0');
      continue;
    }
    if (pid > 0)
      (void)::kill(static_cast<pid_t>(pid), SIGKILL);
    pid = 0;
  }
  return true;
}

// Every child of the keeper's, killed. The launcher has ended: ordinary
// calls, but no allocation (a thread of the launcher's may have held the
// allocator's lock when it ended). A child is the keeper's until the
// keeper reaps it, so no id can be another process's.
void killChildren() {
  const pid_t own = ::getpid();
  if (killListedChildren(own))
    return;
  static char stat[1024];
  forEachOtherProcess([&](long pid) {
    char path[64];
    procPath(path, pid, "stat");
    const long size = readWhole(path, stat, sizeof stat - 1);
    if (size <= 0)
      return;
    // "pid (name) state ppid ...", the name may hold anything.
    const char *close = nullptr;
    for (ssize_t i = 0; i < size; ++i)
      if (stat[i] == ')')
        close = stat + i;
    if (close == nullptr || close + 4 >= stat + size)
      return;
    long parent = 0;
    for (const char *digit = close + 4;
         digit < stat + size && *digit >= '0' && *digit <= '9'; ++digit)
      parent = parent * 10 + (*digit - '0');
    if (parent == own)
      (void)::kill(static_cast<pid_t>(pid), SIGKILL);
  });
}

// The launcher has ended: nothing of its own is held any longer (its
// console, its logs, the run's lock), then the whole tree below the keeper
// is ended, round after round (what a killed process had started comes to
// the keeper), until the keeper has no child.
[[noreturn]] void endParentedTree() {
  closeDescriptorsFrom(0);
  (void)::chdir("/"); // never holds a drive's mount busy
  for (;;) {
    killChildren();
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED) != 0 && errno != EINTR)
      break; // ECHILD: none is left
    while (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) == 0 &&
           info.si_pid != 0) {
    }
  }
  ::_exit(0);
}

// The parent keeper's life; never returns. Until it says it is ready, the
// launcher waits for it.
int parentKeeperMain(void *) {
  (void)::setsid();
  // Default handling of every signal, the console's ignored.
  defaultEverySignal();
  for (const int signal :
       {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    (void)::sigaction(signal, &action, nullptr);
  }
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGCHLD);
  sigaddset(&waited, kLifelineSignal);
  sigaddset(&waited, kRequestSignal);
  (void)::sigprocmask(SIG_SETMASK, &waited, nullptr);
  (void)::prctl(PR_SET_NAME, "torvanel-keeper");
  if (::prctl(PR_SET_PDEATHSIG, kLifelineSignal) != 0 ||
      ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 ||
      ::getppid() != parenting.launcher) {
    parenting.ready.store(2);
    futexWake(parenting.ready);
    ::_exit(1);
  }
  parenting.ready.store(1);
  futexWake(parenting.ready);

  // From here on the launcher runs beside it: raw calls only, but for a
  // start, which the launcher's main thread waits for.
  for (;;) {
    siginfo_t info{};
    const long got = rawCall(SYS_rt_sigtimedwait, argOf(&waited), argOf(&info),
                             0, kKernelSigsetSize);
    // The parent-death signal from the launcher's main thread as it ends:
    // that thread lives as long as the launcher, whose other threads are
    // ending too by then (killed outright or exit_group). Else its parent is
    // someone else once the launcher has ended.
    if ((got == kLifelineSignal && info.si_pid == parenting.launcher) ||
        rawCall(SYS_getppid) != parenting.launcher)
      break;
    reapKept();
    if (parenting.asked.exchange(0) != 0)
      startAsked();
  }
  endParentedTree();
}

// Whether the launcher's child pid has ended, without reaping it, by a raw
// call (the keeper may be making ordinary ones).
bool endedRaw(pid_t pid) {
  siginfo_t info{};
  const long result = rawCall(SYS_waitid, P_PID, pid, argOf(&info),
                              WEXITED | WNOHANG | WNOWAIT, 0);
  return result != 0 || info.si_pid == pid;
}

} // namespace

// Starts the keeper as the companions' parent (see the top of this file);
// false when it can't be one here. It starts before any thread of the
// launcher's: the parent-death signal follows the thread that made it, and
// the main thread lives as long as the launcher.
bool startParentKeeper(RunTree &tree) {
  if (!kCanParent)
    return false;
  // Every companion's pidfd comes from pidfd_open (kernels from 5.3).
  const Fd self{static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0))};
  if (!self.valid())
    return false;
  parenting.launcher = ::getpid();
  parenting.ready.store(0);
  const pid_t pid = ::clone(parentKeeperMain, keeperStack + sizeof keeperStack,
                            CLONE_VM | CLONE_FILES | SIGCHLD, nullptr);
  if (pid < 0)
    return false;
  // The keeper readies itself with ordinary calls: nothing here writes
  // errno until it is done.
  while (parenting.ready.load() == 0 && !endedRaw(pid))
    futexWait(parenting.ready, 0, 10);
  if (parenting.ready.load() != 1) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return false;
  }
  parenting.keeper = pid;
  tree.keeper = pid;
  tree.parents = true;
  return true;
}

void parentKeeperGone() { parenting.gone.store(true); }

pid_t companionKeeper() {
  const RunTree &tree = runTree();
  return tree.parents && !parenting.gone.load() ? tree.keeper : 0;
}

KeptStart startKept(int (*child)(void *), void *argument) {
  if (companionKeeper() <= 0)
    return {.keeperGone = true};
  parenting.child = child;
  parenting.argument = argument;
  parenting.replied.store(0);
  parenting.asked.store(1);
  if (::kill(parenting.keeper, kRequestSignal) != 0)
    return {.keeperGone = true};
  // The keeper makes ordinary calls until it replies: from here, nothing
  // writes errno or allocates.
  const pid_t keeper = parenting.keeper;
  while (parenting.replied.load() == 0) {
    if (endedRaw(keeper))
      return {.keeperGone = true};
    futexWait(parenting.replied, 0, 10);
  }
  return {.pid = parenting.pid,
          .pidfd = parenting.pidfd,
          .slot = parenting.slot,
          .error = parenting.error};
}

void releaseKept(int slot) {
  if (slot < 0)
    return;
  KeptSlot &kept = parenting.slots[slot];
  kept.pid.store(0);
  kept.state.store(kFree);
}

bool keptEnded(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

void killKept(int pidfd) {
  (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

int awaitKeptStatus(int slot, int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
  KeptSlot &kept = parenting.slots[slot];
  for (;;) {
    if (kept.state.load() == kEnded)
      return kept.status.load();
    // A keeper that ended left its children to the launcher (their
    // subreaper): the companion is then the launcher's to reap. P_PIDFD
    // (kernels from 5.4) names this very process, whatever its id.
    siginfo_t info{};
    constexpr auto kByPidfd = static_cast<idtype_t>(3); // P_PIDFD
    const int waited =
        ::waitid(kByPidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
    if (waited == 0 && info.si_pid != 0)
      return waitStatusOf(info);
    // Neither the keeper's nor the launcher's child any longer: a keeper
    // that reaped it and ended before it said how it ended.
    if (waited != 0 && (parenting.gone.load() || endedRaw(parenting.keeper)) &&
        kept.state.load() != kEnded)
      return -1;
    futexWait(kept.state, kRunning, 10);
  }
}

} // namespace launcher::platform::posix
