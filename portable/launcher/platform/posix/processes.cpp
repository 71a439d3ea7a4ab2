// Child processes and the launcher's own task threads.
#include "platform.hpp"
#include "platform/posix/internals.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <system_error>

namespace launcher::platform {

using posix::systemError;

namespace posix {

// Never destroyed: a task may still reap a child (the browser opener) while
// the process ends.
SpawnedChildren &spawnedChildren() {
  static auto *const children = new SpawnedChildren;
  return *children;
}

bool SpawnedChildren::contains(pid_t id) const {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool SpawnedChildren::isOpenerSession(pid_t session) const {
  return std::find(openerSessions.begin(), openerSessions.end(), session) !=
         openerSessions.end();
}

void SpawnedChildren::remove(pid_t id) {
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

namespace {

// The launcher's id and the moment of the first call: names this run of
// this launcher. Never destroyed, as spawnedChildren().
const std::string &runStamp() {
  static const auto *const stamp = [] {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return new std::string(std::to_string(::getpid()) + "." +
                           std::to_string(now.tv_sec) + "." +
                           std::to_string(now.tv_nsec));
  }();
  return *stamp;
}

} // namespace

// A random value of the run's, never shown to a companion: a companion's
// process can't take it to pass for the opener's. Without random bytes
// from the system there is no mark, and an opener's session alone tells.
const std::string &openerMark() {
  static const auto *const mark = [] {
    const std::string random = randomHex(16);
    return new std::string(random.empty() ? std::string{}
                                          : "TORVANEL_PLM_OPENED_BY=" + random);
  }();
  return *mark;
}

std::string companionMarkStart() {
  return "TORVANEL_PLM_COMPANION=" + runStamp() + ".";
}

std::string companionMark(int index) {
  return companionMarkStart() + std::to_string(index);
}

bool hasEnded(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == pid;
    if (errno != EINTR)
      return true; // not a child that can still be waited for
  }
}

} // namespace posix

// One way only: a companion's descendants are adopted and ended by
// endAdopted() (Linux).
Containment Child::containment() const { return Containment::Unspecified; }

void Child::kill() {
  if (!state_)
    return;
  std::lock_guard guard(state_->lock);
  if (!state_->reaped) {
    state_->killed = true;
    if (state_->kept.valid())
      posix::killKept(state_->kept.pidfd());
    else
      ::kill(state_->pid, SIGKILL);
  }
}

bool Child::awaitEnd(Clock::time_point deadline) {
  if (!state_)
    return true;
  // The wait holds no lock: the watcher that reaps the child meanwhile
  // does not wait for it. Under the lock, the id is still the unreaped
  // child's, and its pidfd names that process once it is reaped too.
  posix::Fd process;
  {
    std::lock_guard guard(state_->lock);
    if (state_->reaped)
      return true;
    if (!state_->kept.valid()) {
      process = posix::pidfdOf(state_->pid);
      // Kernels without pidfds: the id is looked at under the lock.
      if (!process.valid())
        return posix::awaitEnded(state_->pid, deadline);
    }
  }
  return posix::awaitPidfd(
      process.valid() ? process.get() : state_->kept.pidfd(), deadline);
}

void Child::awaitExit() {
  if (!state_)
    return;
  // A wait that fails leaves the rest to wait().
  if (state_->kept.valid()) {
    (void)posix::awaitPidfd(state_->kept.pidfd(), Clock::time_point::max());
    return;
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info,
                  WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
}

bool Child::ended() {
  if (!state_)
    return true;
  std::lock_guard guard(state_->lock);
  if (state_->kept.valid())
    return state_->reaped || posix::keptEnded(state_->kept.pidfd());
  return state_->reaped || posix::hasEnded(state_->pid);
}

namespace {

// What a reaped child's wait status (got: whether there is one) tells.
void record(Child::State &state, bool got, int status) {
  state.reaped = true;
  if (!got)
    state.exitCode = -1;
  else if (WIFEXITED(status))
    state.exitCode = WEXITSTATUS(status);
  else
    state.exitCode = 128 + WTERMSIG(status);
  if (got && WIFEXITED(status))
    state.status = {.kind = ExitStatus::Kind::Exited,
                    .code = static_cast<std::uint32_t>(WEXITSTATUS(status)),
                    .killed = state.killed};
  else if (got)
    state.status = {.kind = ExitStatus::Kind::Signal,
                    .code = static_cast<std::uint32_t>(WTERMSIG(status)),
                    .killed = state.killed};
}

// wait() for a child of the companion keeper's, which reaps it and says
// how it ended.
int waitKept(Child::State &state) {
  const int status =
      posix::awaitKeptStatus(state.kept.slot(), state.kept.pidfd());
  std::lock_guard guard(state.lock);
  if (state.reaped)
    return state.exitCode;
  {
    auto &children = posix::spawnedChildren();
    std::lock_guard listed(children.lock);
    children.remove(state.pid);
  }
  record(state, status >= 0, status);
  return state.exitCode;
}

} // namespace

int Child::wait() {
  if (!state_)
    return -1;
  if (state_->kept.valid())
    return waitKept(*state_);
  awaitExit();
  std::lock_guard guard(state_->lock);
  if (state_->reaped)
    return state_->exitCode;
  int status = 0;
  pid_t got;
  {
    auto &children = posix::spawnedChildren();
    std::lock_guard listed(children.lock);
    do {
      got = ::waitpid(state_->pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    children.remove(state_->pid);
  }
  record(*state_, got >= 0, status);
  return state_->exitCode;
}

ExitStatus Child::exitStatus() const {
  if (!state_)
    return {};
  std::lock_guard guard(state_->lock);
  return state_->status;
}

Result<bool> Child::ownsListener(std::uint16_t port) const {
  if (!state_)
    return false;
  return posix::listenersOwnedBy(state_->pid, state_->mark, port);
}

namespace {

class SpawnActions {
public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_)
      ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions &) = delete;
  SpawnActions &operator=(const SpawnActions &) = delete;
  posix_spawn_file_actions_t *get() { return &actions_; }
  bool ok() const { return ok_; }

private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_)
      ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes &) = delete;
  SpawnAttributes &operator=(const SpawnAttributes &) = delete;
  posix_spawnattr_t *get() { return &attr_; }
  bool ok() const { return ok_; }

private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// posix_spawn for every child but a companion. An opener leads a session of
// its own (a terminal's hang-up or Ctrl+C never reaches the user's browser)
// and carries openerMark() in its environment.
Result<pid_t> spawnOther(const Command &command, const File *output) {
  const std::string &program = command.program;
  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok())
    return std::unexpected(Error{program + ": posix_spawn setup failed"});

  const bool opener = command.role == Role::Opener;
  auto flags =
      static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                         (opener ? POSIX_SPAWN_SETSID : 0));
  int err = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO,
                                               "/dev/null", O_RDONLY, 0);
  if (err == 0 && output != nullptr && output->valid()) {
    const int fd = static_cast<int>(output->native());
    err = ::posix_spawn_file_actions_adddup2(actions.get(), fd, STDOUT_FILENO);
    if (err == 0)
      err =
          ::posix_spawn_file_actions_adddup2(actions.get(), fd, STDERR_FILENO);
  } else if (err == 0) {
    err = ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO,
                                             "/dev/null", O_WRONLY, 0);
    if (err == 0)
      err = ::posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO,
                                               STDERR_FILENO);
  }
  // Descriptors the launcher itself inherited without close-on-exec stay
  // out of the child too.
  if (err == 0)
    err = posix::closeOtherDescriptors(actions.get(), &flags);
  if (err == 0 && !command.workDir.empty())
    err = ::posix_spawn_file_actions_addchdir_np(actions.get(),
                                                 command.workDir.c_str());
  if (err != 0)
    return std::unexpected(systemError(program + ": posix_spawn actions", err));

  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  err = ::posix_spawnattr_setsigmask(attributes.get(), &none);
  if (err == 0)
    err = ::posix_spawnattr_setsigdefault(attributes.get(), &all);
  if (err == 0)
    err = ::posix_spawnattr_setflags(attributes.get(), flags);
  if (err != 0)
    return std::unexpected(
        systemError(program + ": posix_spawn attributes", err));

  std::vector<char *> argv = posix::argvOf(command);
  std::vector<char *> envp = posix::envpOf(
      command,
      opener && !posix::openerMark().empty() ? &posix::openerMark() : nullptr);

  pid_t pid = -1;
  err = command.searchPath
            ? ::posix_spawnp(&pid, program.c_str(), actions.get(),
                             attributes.get(), argv.data(), envp.data())
            : ::posix_spawn(&pid, program.c_str(), actions.get(),
                            attributes.get(), argv.data(), envp.data());
  if (err != 0)
    return std::unexpected(systemError(program, err));
  return pid;
}

} // namespace

// execve and chdir refuse a path of PATH_MAX bytes or more (ENAMETOOLONG).
const std::size_t kMaxSpawnPath = PATH_MAX - 1;

std::size_t spawnPathLength(std::string_view path) { return path.size(); }

Result<Child> spawn(const Command &command, const File *output) {
  // Held from the start until the id is listed: a sweep of adopted
  // processes (posix::endAdopted) on another thread never takes a new child
  // for one.
  auto &children = posix::spawnedChildren();
  std::lock_guard listed(children.lock);
  std::string mark;
  posix::Companion started;
  if (command.role == Role::Companion) {
    mark = posix::companionMark(++children.companionsStarted);
    auto companion = posix::forkCompanion(command, output, mark);
    if (!companion)
      return std::unexpected(companion.error());
    started = std::move(*companion);
  } else {
    const auto pid = spawnOther(command, output);
    if (!pid)
      return std::unexpected(pid.error());
    started.pid = *pid;
  }
  children.ids.push_back(started.pid);
  if (command.role == Role::Opener)
    children.openerSessions.push_back(started.pid);
  auto state = std::make_unique<Child::State>();
  state->pid = started.pid;
  state->role = command.role;
  state->mark = std::move(mark);
  state->kept = std::move(started.kept);
  return Child{std::move(state)};
}

} // namespace launcher::platform
