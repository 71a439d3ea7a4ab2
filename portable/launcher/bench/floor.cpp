// The floor beside which the launcher's own cost is read: the least that a
// program can do that starts one child, stops it on SIGTERM and waits for
// its end.
//
//   floor PROGRAM [ARG...]
//
// Runs PROGRAM with the given arguments and the same environment, hands a
// SIGTERM on to it, waits for it, and exits 0 (127 when it cannot be
// started).
#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace {

volatile pid_t child = -1;

void handOn(int signal) {
  if (child > 0)
    ::kill(child, signal);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  struct sigaction action {};
  action.sa_handler = handOn;
  if (::sigaction(SIGTERM, &action, nullptr) != 0)
    return 1;
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0)
    return 127;
  child = pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return 1;
  }
  return 0;
}
