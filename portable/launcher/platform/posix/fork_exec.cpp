// Starting a companion with a child of its own and exec, so that the child
// can tie its life to the launcher's between the two (posix_spawn has no
// step for that). Where the system has a companion keeper, the keeper makes
// the child, as its own, from the same prepared start, and the child ties
// its life to the keeper's (see companionKeeper). The child shares the
// launcher's memory until its exec, as posix_spawn's does (startSharingMemory):
// no copy of the launcher's page tables is made and torn down for each start.
// Everything else is what posix_spawn gave every child: standard input from the
// null device, output and error on the log, no other descriptor, an empty
// signal mask and default handling of every signal, the working folder and
// exactly the command's environment; a failure of any step, exec included,
// comes back to the caller with the system's reason through a close-on-exec
// pipe.
//
// Between its start and exec the child of this multi-threaded process may
// only make async-signal-safe calls, and writes nothing of the launcher's
// memory but its own stack: everything it needs (argument and environment
// arrays, the texts) is made before it starts.
#include "platform.hpp"
#include "platform/posix/internals.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace launcher::platform::posix {

namespace {

// The step of the child's start that failed.
enum class Step : int { Tie, Join, Input, Output, ErrorPipe, Folder, Exec };

struct Failure {
  Step step;
  int error;
};

const char *callOf(Step step) {
  switch (step) {
  case Step::Tie:
    return "prctl PR_SET_PDEATHSIG";
  case Step::Join:
    return "joining the run's cgroup (cgroup.procs)";
  case Step::Input:
    return "standard input";
  case Step::Output:
    return "standard output";
  case Step::ErrorPipe:
    return "dup3";
  case Step::Folder:
    return "chdir";
  case Step::Exec:
    break;
  }
  return "";
}

// The child's side; never returns.
struct ChildStart {
  const char *program;
  char *const *argv;
  char *const *envp;
  const char *workDir; // null: the launcher's own
  int output;          // -1: the null device
  int errorPipe;       // write end, close-on-exec
  pid_t parent;        // the process that makes the child
  bool join = true;    // false: started in the run's tree already
  // What the maker handles other than by default (signalsNotDefault).
  SignalBits handled = kEverySignal;

  [[noreturn]] void fail(Step step, int error) const {
    const Failure failure{step, error};
    (void)!::write(errorPipe, &failure, sizeof failure);
    ::_exit(127);
  }

  // fd becomes target, kept across exec.
  bool place(int fd, int target) const {
    if (fd == target)
      return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
  }

  [[noreturn]] void run() const {
    // The launcher's own main thread starts every companion, and that
    // thread lives as long as the launcher: the parent-death signal, which
    // follows the thread that made the child, comes only when the launcher
    // has ended. (A keeper that makes it has one thread.)
    const int tie = endWithParent(parent);
    if (tie == -1)
      ::_exit(127); // the launcher is gone: nobody to start for
    if (tie != 0)
      fail(Step::Tie, tie);
    // Into the run's tree before anything of the companion runs: nothing
    // it starts can be outside.
    if (join)
      if (const int error = joinRunTree(); error != 0)
        fail(Step::Join, error);

    defaultSignals(handled);

    // The standard handles 0 to 2 are open in the launcher (internals.cpp),
    // so a new descriptor is never one of them.
    const int input = ::open("/dev/null", O_RDONLY);
    if (input < 0 || !place(input, STDIN_FILENO))
      fail(Step::Input, errno);
    ::close(input);
    const int out = output >= 0 ? output : ::open("/dev/null", O_WRONLY);
    if (out < 0 || !place(out, STDOUT_FILENO) || !place(out, STDERR_FILENO))
      fail(Step::Output, errno);

    // The pipe goes right above standard error; everything above it closes.
    ChildStart placed = *this;
    if (errorPipe != STDERR_FILENO + 1) {
      if (::dup3(errorPipe, STDERR_FILENO + 1, O_CLOEXEC) < 0)
        fail(Step::ErrorPipe, errno);
      placed.errorPipe = STDERR_FILENO + 1;
    }
    closeDescriptorsFrom(STDERR_FILENO + 2);
    placed.exec();
  }

  [[noreturn]] void exec() const {
    if (workDir != nullptr && ::chdir(workDir) != 0)
      fail(Step::Folder, errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, envp);
    fail(Step::Exec, errno);
  }
};

int runChild(void *start) { static_cast<const ChildStart *>(start)->run(); }

} // namespace

void defaultSignals(SignalBits which) {
  for (int signal = 1; signal < NSIG && signal <= 64; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP ||
        (which & (SignalBits{1} << (signal - 1))) == 0)
      continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    // Numbers the C library keeps for itself refuse: nothing to do.
    (void)::sigaction(signal, &action, nullptr);
  }
}

Result<Companion> forkCompanion(const Command &command, const File *output,
                                const std::string &mark) {
  const std::string &program = command.program;
  std::vector<char *> argv = posix::argvOf(command);
  std::vector<char *> envp = posix::envpOf(command, &mark);

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return std::unexpected(lastError(program + ": pipe2"));
  const File reportIn(ends[0]);
  File reportOut(ends[1]);

  ChildStart start{.program = program.c_str(),
                   .argv = argv.data(),
                   .envp = envp.data(),
                   .workDir = command.workDir.empty() ? nullptr
                                                      : command.workDir.c_str(),
                   .output = output != nullptr && output->valid()
                                 ? static_cast<int>(output->native())
                                 : -1,
                   .errorPipe = ends[1],
                   .parent = companionKeeper()};

  // No handler of the launcher's may run in the child before its handling
  // is reset: every signal waits until then (the parent's mask comes back
  // once the child has exec'd).
  sigset_t all;
  sigfillset(&all);
  sigset_t previous;
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  // Started in the run's cgroup where the system can (else moved into it);
  // where the run has none, by its keeper where there is one; else by the
  // launcher itself. keeperGone: nobody else started it.
  KeptStart kept{.keeperGone = true};
  // The keeper's handling is its own: a child it makes puts back every
  // signal; one of the launcher's only those the launcher handles.
  if (const int group = runTreeFolder(); group >= 0) {
    start.parent = ::getpid();
    start.join = false;
    start.handled = signalsNotDefault();
    kept.pid = startSharingMemoryIn(group, runChild, &start);
  } else if (start.parent > 0) {
    kept = startKept(runChild, &start);
  }
  if (kept.pid < 0 && kept.keeperGone) {
    start.parent = ::getpid();
    start.join = true;
    start.handled = signalsNotDefault();
    kept = {};
    kept.pid = startSharingMemory(runChild, &start);
    kept.error = kept.pid < 0 ? errno : 0;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  Companion started{.pid = kept.pid, .kept = Kept(kept.pidfd, kept.slot)};
  if (kept.pid < 0)
    return std::unexpected(systemError(program + ": vfork", kept.error));

  reportOut = File{};
  Failure failure{};
  ssize_t got;
  do {
    got = ::read(static_cast<int>(reportIn.native()), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == 0)
    return started; // the pipe closed on exec

  // The keeper reaps its own.
  int status = 0;
  while (!started.kept.valid() && ::waitpid(started.pid, &status, 0) < 0 &&
         errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof failure))
    return std::unexpected(Error{program + ": the child's start failed"});
  if (failure.step == Step::Exec)
    return std::unexpected(systemError(program, failure.error));
  if (failure.step == Step::Folder)
    return std::unexpected(
        systemError(program + ": chdir " + command.workDir, failure.error));
  return std::unexpected(
      systemError(program + ": " + callOf(failure.step), failure.error));
}

} // namespace launcher::platform::posix
