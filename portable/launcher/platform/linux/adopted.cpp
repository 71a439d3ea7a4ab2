// Linux: companions that end with the launcher, and what they leave behind.
//
// A companion gets SIGKILL from the kernel when the launcher ends, however
// it ends (PR_SET_PDEATHSIG, set between fork and exec). The launcher is the
// child subreaper of its descendants (PR_SET_CHILD_SUBREAPER): a process
// whose parent ends is handed to the launcher rather than to init, so that a
// server's worker, or a database that daemonized, is the launcher's to end
// once the companion is gone. What the launcher ends of those is decided by
// endAdopted below.
//
// Where the run's keeper is the companions' parent (keeper.cpp: no cgroup
// could be made), the companions are its children and what they leave
// behind goes to it, the nearer subreaper: the processes the launcher ends
// at a stop are then the keeper's children that are no companions, ended
// through pidfds (the keeper, not the launcher, reaps them).
//
// When the launcher itself ends without stopping them (killed outright, a
// console event's default effect), the companions end by the parent-death
// signal, and what they had started goes to init: the run's keeper ends
// that (keeper.cpp).
#include "platform/deadline.hpp"
#include "platform/linux/procfs.hpp"
#include "platform/posix/internals.hpp"

#include <cerrno>
#include <functional>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace launcher::platform::posix {

int endWithParent(pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
    return errno;
  // The launcher may have ended between fork and prctl: the child has been
  // handed to another process then, and the signal will never come.
  if (::getppid() != parent)
    return -1;
  return 0;
}

void adoptDescendants() {
  // Fails only on kernels before 3.4; what companions leave behind then goes
  // to init, as it did before.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

namespace {

// Whether the environment the process was started with holds entry. An
// environment that is empty or can't be read (a set-user-ID program) holds
// nothing.
bool startedWith(pid_t pid, const std::string &entry) {
  const std::string environment =
      linux_proc::readProcFile("/proc/" + std::to_string(pid) + "/environ");
  std::size_t at = 0;
  while (at < environment.size()) {
    std::size_t end = environment.find('\0', at);
    if (end == std::string::npos)
      end = environment.size();
    if (environment.compare(at, end - at, entry) == 0)
      return true;
    at = end + 1;
  }
  return false;
}

// Whether an adopted process is the user's browser or anything else an
// opener started, which the launcher never ends. Two signs, either enough:
// the process is still in the session of an opener (every opener leads one,
// and the browser it starts stays in it unless it starts one of its own),
// or it still carries the opener's mark in the environment it was started
// with (kept by everything the opener starts, unless a program starts
// another with an environment of its own, or writes over its own). A
// companion's process has neither: companions run in the launcher's own
// session, a process that leaves it (a daemon) gets a session named after
// itself, and the mark is a random value that no companion is ever shown.
// Nothing else spares a process here: one that left the opener's session
// and whose environment is empty or can't be read is ended like any other,
// unless the run's cgroup shows that it is none of the companions' (see
// endAdopted).
bool isOpeners(const SpawnedChildren &children,
               const linux_proc::Process &process) {
  return children.isOpenerSession(process.session) ||
         (!openerMark().empty() && startedWith(process.pid, openerMark()));
}

} // namespace

void reapAdopted() {
  auto &children = spawnedChildren();
  // The process table is read without the lock: a companion's watcher,
  // which takes it to reap its companion, never waits for the scan. An
  // ended process keeps its id until it is reaped, so what the scan found
  // ended is still that process when it is looked at under the lock.
  for (const auto &process : linux_proc::childrenOf(::getpid())) {
    if (process.state != 'Z')
      continue;
    const std::lock_guard listed(children.lock);
    if (!children.contains(process.pid))
      (void)::waitpid(process.pid, nullptr, WNOHANG);
  }
  const std::lock_guard listed(children.lock);
  replaceEndedKeeper();
}

std::vector<pid_t> adoptedFrom(const std::string &mark) {
  std::vector<pid_t> adopted;
  for (const pid_t parent : {::getpid(), companionKeeper()}) {
    if (parent <= 0)
      continue;
    for (const auto &process : linux_proc::childrenOf(parent))
      if (process.state != 'Z' && startedWith(process.pid, mark))
        adopted.push_back(process.pid);
  }
  return adopted;
}

bool awaitPidfd(int pidfd, Clock::time_point deadline) {
  pollfd entry{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(millisecondsUntil(deadline)));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

Fd pidfdOf(pid_t pid) {
  // Through syscall(): the C library's header of this call misses its C
  // linkage in some versions.
  return Fd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
}

bool awaitEnded(pid_t pid, Clock::time_point deadline) {
  const Fd process = pidfdOf(pid);
  if (process.valid())
    return awaitPidfd(process.get(), deadline);
  // Kernels before 5.3 have no pidfd.
  while (!hasEnded(pid)) {
    if (Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

} // namespace launcher::platform::posix

namespace launcher::platform {

using posix::awaitEnded;
using posix::Fd;
using posix::isOpeners;
using posix::spawnedChildren;

namespace {

// SIGKILL to every process the companion keeper adopted (its children that
// spawned does not name: no companions); their pidfds. Each is the keeper's
// child when its pidfd is open: the id named that process, not a later one.
std::vector<Fd> endKeptAdopted(const std::function<bool(pid_t)> &spawned) {
  std::vector<Fd> ended;
  const pid_t keeper = posix::companionKeeper();
  if (keeper <= 0)
    return ended;
  for (const auto &process : linux_proc::childrenOf(keeper, spawned)) {
    if (process.state == 'Z')
      continue;
    Fd pidfd = posix::pidfdOf(process.pid);
    if (!pidfd.valid())
      continue;
    const auto now = linux_proc::processOf(process.pid);
    if (!now || now->parent != keeper)
      continue;
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0)
      ended.push_back(std::move(pidfd));
  }
  return ended;
}

} // namespace

// Every round ends the adopted processes there are (and reaps those that
// have ended); those that they had started come to the launcher as they
// end, for the next round. The ids are signalled and reaped under the lock
// of spawnedChildren(), and each is the launcher's unreaped child then: no
// id can have passed to another process.
void endAdopted(Clock::time_point deadline) {
  const pid_t self = ::getpid();
  auto &children = spawnedChildren();
  // The run's cgroup, where there is one, ends at once what is still in it;
  // the rounds below reap them, and end what no cgroup holds.
  posix::endRunTree();
  for (;;) {
    std::vector<pid_t> ended;
    std::vector<Fd> keptEnded;
    {
      const std::lock_guard listed(children.lock);
      const std::function<bool(pid_t)> spawned = [&children](pid_t pid) {
        return children.contains(pid);
      };
      keptEnded = endKeptAdopted(spawned);
      for (const auto &process : linux_proc::childrenOf(self, spawned)) {
        // Where the run has a cgroup, a process outside it is none of the
        // companions' (the browser), whatever its environment shows: read
        // while the process execs, an environment can look empty.
        if (process.state == 'Z')
          (void)::waitpid(process.pid, nullptr, WNOHANG);
        else if (!isOpeners(children, process) &&
                 !posix::outsideRunGroup(process.pid) &&
                 ::kill(process.pid, SIGKILL) == 0)
          ended.push_back(process.pid);
      }
    }
    if (ended.empty() && keptEnded.empty())
      return;
    for (const auto &pidfd : keptEnded)
      (void)posix::awaitPidfd(pidfd.get(), deadline);
    for (const pid_t pid : ended) {
      if (!awaitEnded(pid, deadline))
        continue;
      const std::lock_guard listed(children.lock);
      (void)::waitpid(pid, nullptr, WNOHANG);
    }
    if (Clock::now() >= deadline)
      return;
  }
}

} // namespace launcher::platform
