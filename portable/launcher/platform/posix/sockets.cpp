// Loopback TCP.
#include "platform.hpp"
#include "platform/deadline.hpp"
#include "platform/posix/internals.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace launcher::platform {

using posix::lastError;
using posix::systemError;

Socket &Socket::operator=(Socket &&other) noexcept {
  if (this != &other) {
    posix::closeFd(native_);
    native_ = other.native_;
    // Leaves other owning nothing; otherwise both destructors would close the same descriptor.
    other.native_ = kInvalid;
  }
  return *this;
}

Socket::~Socket() { posix::closeFd(native_); }

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Waits for events on fd until deadline: 1 ready, 0 timed out, -1 error.
int pollUntil(int fd, short events, Clock::time_point deadline) {
  // The time left is computed anew on each pass, so signals that interrupt the wait do not extend
  // it.
  for (;;) {
    pollfd entry{fd, events, 0};
    const int n =
        ::poll(&entry, 1, static_cast<int>(millisecondsUntil(deadline)));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return n;
    // Ready also covers an error or hang-up on fd; the caller's next socket call tells which.
    return 1;
  }
}

} // namespace

// Only a probe: the socket closes on return, so success does not reserve the port.
Result<void> tryListen(std::uint16_t port) {
  auto socket = posix::openTcpSocket(false);
  if (!socket)
    return std::unexpected(socket.error());
  const int fd = static_cast<int>(socket->native());
  // A port left in TIME_WAIT by an earlier run counts as free: the
  // companions bind it the same way.
  const int yes = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0)
    return std::unexpected(lastError("setsockopt SO_REUSEADDR"));
  const sockaddr_in address = loopback(port);
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&address),
             sizeof address) != 0)
    return std::unexpected(lastError("bind"));
  if (::listen(fd, 1) != 0)
    return std::unexpected(lastError("listen"));
  return {};
}

std::string noFreePortHint() { return {}; }

Result<Socket> connectLoopback(std::uint16_t port, Clock::time_point deadline) {
  auto socket = posix::openTcpSocket(true);
  if (!socket)
    return socket;
  const int fd = static_cast<int>(socket->native());
  const sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address),
                sizeof address) == 0)
    return socket;
  // An interrupted connect goes on in the background, so it is waited for like one in progress,
  // not called again.
  if (errno != EINPROGRESS && errno != EINTR)
    return std::unexpected(lastError("connect"));
  const int ready = pollUntil(fd, POLLOUT, deadline);
  if (ready < 0)
    return std::unexpected(lastError("poll"));
  if (ready == 0)
    return std::unexpected(Error{"connect: timed out"});
  // A failed connect also makes the socket writable; SO_ERROR holds the real result, 0 for
  // success.
  int err = 0;
  socklen_t length = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0)
    return std::unexpected(lastError("getsockopt SO_ERROR"));
  if (err != 0)
    return std::unexpected(systemError("connect", err));
  return socket;
}

Result<void> sendAll(const Socket &socket, std::string_view data,
                     Clock::time_point deadline) {
  const int fd = static_cast<int>(socket.native());
  std::size_t sent = 0;
  // With 10 bytes of which 4 are taken, the next pass sends 6 from offset 4. After an error or
  // timeout, part of data may already be sent.
  while (sent < data.size()) {
    const ssize_t n =
        posix::sendNoSignal(fd, data.data() + sent, data.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected(lastError("send"));
    const int ready = pollUntil(fd, POLLOUT, deadline);
    if (ready < 0)
      return std::unexpected(lastError("poll"));
    if (ready == 0)
      return std::unexpected(Error{"send: timed out"});
  }
  return {};
}

Result<std::size_t> receive(const Socket &socket, char *buffer,
                            std::size_t size, Clock::time_point deadline) {
  const int fd = static_cast<int>(socket.native());
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    // May be fewer bytes than size; 0 for a nonzero size means the peer has finished sending.
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected(lastError("recv"));
    const int ready = pollUntil(fd, POLLIN, deadline);
    if (ready < 0)
      return std::unexpected(lastError("poll"));
    if (ready == 0)
      return std::unexpected(Error{"receive: timed out"});
  }
}

} // namespace launcher::platform
