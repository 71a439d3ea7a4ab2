// The floor beside which the launcher's own cost is read: the least that a
// program can do that starts one child, stops it on SIGTERM and waits for
// its end; or, given a first program, the least that a program can do that
// keeps a database beside a server: it starts both, and when the server
// ends it kills the database and waits for it.
//
//   floor PROGRAM [ARG...]
//   floor --first FIRST [ARG...] -- PROGRAM [ARG...]
//
// Runs PROGRAM (after FIRST) with the given arguments and the same
// environment, hands a SIGTERM on to them, waits for PROGRAM, then kills
// FIRST and waits for it, and exits 0 (127 when one cannot be started).
#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace {

volatile pid_t child = -1;
volatile pid_t first = -1;

void handOn(int signal) {
  if (first > 0)
    ::kill(first, signal);
  if (child > 0)
    ::kill(child, signal);
}

bool waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return false;
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  struct sigaction action {};
  action.sa_handler = handOn;
  if (::sigaction(SIGTERM, &action, nullptr) != 0)
    return 1;
  char **program = argv + 1;
  if (std::strcmp(argv[1], "--first") == 0) {
    int end = 2;
    while (end < argc && std::strcmp(argv[end], "--") != 0)
      ++end;
    if (end == 2 || end + 1 >= argc)
      return 2;
    argv[end] = nullptr;
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0)
      return 127;
    first = pid;
    program = argv + end + 1;
  }
  pid_t pid = -1;
  if (::posix_spawn(&pid, program[0], nullptr, nullptr, program, environ) != 0)
    return 127;
  child = pid;
  if (!waitFor(pid))
    return 1;
  if (first > 0) {
    ::kill(first, SIGKILL);
    if (!waitFor(first))
      return 1;
  }
  return 0;
}
