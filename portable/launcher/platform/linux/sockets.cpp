// Linux: socket flags given at creation, and a send flag in place of
// SIGPIPE.
#include "platform/posix/internals.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

namespace launcher::platform::posix {

Result<Socket> openTcpSocket(bool nonBlocking) {
  const int type =
      SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
  Socket socket{::socket(AF_INET, type, 0)};
  if (!socket.valid())
    return std::unexpected(lastError("socket"));
  return socket;
}

ssize_t sendNoSignal(int fd, const char *data, std::size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL);
}

} // namespace launcher::platform::posix
