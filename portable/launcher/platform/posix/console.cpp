// The console: standard output, and standard input at the failure prompt.
// A terminal needs no setting up: the launcher changes nothing of it.
#include "platform.hpp"
#include "platform/posix/internals.hpp"

#include <cerrno>
#include <termios.h>
#include <unistd.h>

namespace launcher::platform {

namespace posix {

Result<void> discardTerminalInput(int fd) {
  if (!::isatty(fd))
    return {};
  if (::tcflush(fd, TCIFLUSH) != 0)
    return std::unexpected(lastError("tcflush"));
  return {};
}

} // namespace posix

WriteOutcome writeStdout(std::string_view data) {
  return posix::writeFd(STDOUT_FILENO, data);
}

InputByte readStdinByte() {
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1)
      return {.kind = InputByte::Kind::Byte, .value = c};
    // Console events are taken with sigwait (console_events.cpp), so an
    // interrupt never cuts a read short here: EINTR comes from other
    // signals only.
    if (n < 0 && errno == EINTR)
      continue;
    return {.kind = InputByte::Kind::End, .value = 0};
  }
}

void discardTypeAhead() { (void)posix::discardTerminalInput(STDIN_FILENO); }

void setUpConsole() {}

void restoreConsole() {}

// A terminal's title is left as it is.
void setConsoleTitle(const std::string & /*title*/) {}

} // namespace launcher::platform
