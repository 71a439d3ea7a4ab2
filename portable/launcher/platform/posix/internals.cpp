// The helpers of internals.hpp, and settings of the whole process that the
// layer relies on. Every file of the layer that makes system calls uses these
// helpers, so the settings come along with any part of it a program links.
#include "platform/posix/internals.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace launcher::platform::posix {

namespace {

// A write to a closed pipe or socket must come back as an error, never end
// the launcher. Children get default signal handling back at spawn.
const bool kIgnoreSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// A standard handle that the launcher was started without would be the
// number of the next file it opens: with standard output closed, every line
// went into the launcher log twice, as output and as the log. Each closed
// one is put on the null device (open takes the lowest free number, which
// is that handle's, as the lower ones are open by then).
const bool kStandardHandlesOpen = [] {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF)
      (void)::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  return true;
}();

} // namespace

ErrorKind errorKindOf(int err) {
  if (err == EROFS)
    return ErrorKind::ReadOnly;
  if (err == ENOSPC || err == EDQUOT)
    return ErrorKind::Full;
  if (err == EBUSY || err == ETXTBSY)
    return ErrorKind::InUse;
  return ErrorKind::Other;
}

Error systemError(std::string_view what, int err) {
  return Error{std::string(what) + ": " + std::strerror(err), errorKindOf(err)};
}

Error lastError(std::string_view what) { return systemError(what, errno); }

void closeFd(std::intptr_t fd) {
  if (fd >= 0)
    ::close(static_cast<int>(fd));
}

sigset_t consoleSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

std::vector<char *> argvOf(const Command &command) {
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(command.program.c_str()));
  for (const auto &arg : command.args)
    argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::vector<char *> envpOf(const Command &command,
                           const std::string *extraEnv) {
  std::vector<char *> envp;
  for (const auto &entry : command.env)
    envp.push_back(const_cast<char *>(entry.c_str()));
  if (extraEnv)
    envp.push_back(const_cast<char *>(extraEnv->c_str()));
  envp.push_back(nullptr);
  return envp;
}

} // namespace launcher::platform::posix
