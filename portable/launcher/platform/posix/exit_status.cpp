// How a child ended, told for a user.
#include "platform.hpp"
#include "platform/posix/internals.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace launcher::platform {

std::string describeExit(const ExitStatus &status) {
  switch (status.kind) {
  case ExitStatus::Kind::Exited:
    return "exit status " + std::to_string(status.code);
  case ExitStatus::Kind::Signal: {
    std::string text = "signal " + std::to_string(status.code);
    if (const char *name = ::sigabbrev_np(static_cast<int>(status.code)))
      text += std::string(" (SIG") + name + ")";
    return text;
  }
  case ExitStatus::Kind::Exception:
  case ExitStatus::Kind::Unknown:
    break;
  }
  return "an unknown status";
}

bool crashed(const ExitStatus &status) {
  if (status.kind != ExitStatus::Kind::Signal || status.killed)
    return false;
  // The signals of a program's own fault; the others (SIGKILL, SIGTERM,
  // SIGINT, SIGHUP...) come from outside, as a task manager's end does.
  switch (static_cast<int>(status.code)) {
  case SIGSEGV:
  case SIGBUS:
  case SIGILL:
  case SIGFPE:
  case SIGABRT:
  case SIGSYS:
  case SIGTRAP:
    return true;
  default:
    return false;
  }
}

} // namespace launcher::platform
