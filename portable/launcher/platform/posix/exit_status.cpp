// How a child ended, told for a user, and the reading from a tail of a log.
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

Result<std::string> readTail(const std::string &path, std::size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return std::unexpected(posix::lastError("open " + path));
  const File file{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return std::unexpected(posix::lastError("fstat " + path));
  const auto size =
      static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0);
  const std::size_t from = size > maxBytes ? size - maxBytes : 0;
  std::string text(size - from, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got,
                              static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::unexpected(posix::lastError("read " + path));
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

} // namespace launcher::platform
