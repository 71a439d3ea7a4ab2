// Loopback TCP through Winsock.
#include "platform/deadline.hpp"
#include "platform/win32/internals.hpp"

// After winsock2.h and windows.h (which internals.hpp brings in).
#include <ws2tcpip.h>

#include <mstcpip.h>

#include <algorithm>
#include <optional>

namespace launcher::platform {

using win32::systemError;

namespace {

Error socketError(std::string_view what) {
  const int code = ::WSAGetLastError();
  return systemError(what, static_cast<DWORD>(code));
}

// Winsock is started once, on first use, and left running until the end.
std::optional<Error> startWinsock() {
  static const std::optional<Error> failure = []() -> std::optional<Error> {
    WSADATA data{};
    const int code = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (code != 0)
      return systemError("WSAStartup", static_cast<DWORD>(code));
    return std::nullopt;
  }();
  return failure;
}

SOCKET asSocket(std::intptr_t native) { return static_cast<SOCKET>(native); }

Result<Socket> newSocket() {
  if (auto failure = startWinsock())
    return std::unexpected(*failure);
  const SOCKET s =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET)
    return std::unexpected(socketError("WSASocketW"));
  return Socket{static_cast<std::intptr_t>(s)};
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  return address;
}

enum class Ready { yes, timedOut, failed };

// Waits until s is readable (or writable) or has failed, until deadline.
// select() rather than WSAPoll: WSAPoll does not report a failed connect
// on Windows 10 before version 2004.
Ready waitReady(SOCKET s, bool forWriting, Clock::time_point deadline) {
  for (;;) {
    const std::int64_t ms = millisecondsUntil(deadline);
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(s, &ready);
    fd_set failed;
    FD_ZERO(&failed);
    FD_SET(s, &failed);
    timeval timeout{static_cast<long>(ms / 1000),
                    static_cast<long>(ms % 1000 * 1000)};
    const int n = ::select(0, forWriting ? nullptr : &ready,
                           forWriting ? &ready : nullptr, &failed, &timeout);
    if (n == SOCKET_ERROR)
      return Ready::failed;
    if (n > 0)
      return Ready::yes;
    if (Clock::now() >= deadline)
      return Ready::timedOut;
  }
}

} // namespace

Socket &Socket::operator=(Socket &&other) noexcept {
  if (this != &other) {
    if (valid())
      ::closesocket(asSocket(native_));
    native_ = other.native_;
    other.native_ = kInvalid;
  }
  return *this;
}

Socket::~Socket() {
  if (valid())
    ::closesocket(asSocket(native_));
}

Result<void> tryListen(std::uint16_t port) {
  auto socket = newSocket();
  if (!socket)
    return std::unexpected(socket.error());
  const SOCKET s = asSocket(socket->native());
  // Exclusive use: with the default (or SO_REUSEADDR) Windows lets a second
  // socket bind a port that another program is listening on, so the probe
  // would call a taken port free.
  const BOOL yes = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char *>(&yes), sizeof yes) != 0)
    return std::unexpected(socketError("setsockopt SO_EXCLUSIVEADDRUSE"));
  const sockaddr_in address = loopback(port);
  if (::bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) !=
      0)
    return std::unexpected(socketError("bind"));
  if (::listen(s, 1) != 0)
    return std::unexpected(socketError("listen"));
  return {};
}

// Hyper-V, WSL and Docker reserve port ranges in which no program may bind
// (`netsh int ipv4 show excludedportrange protocol=tcp` lists them); bind
// fails there with WSAEACCES.
std::string noFreePortHint() {
  return "the system may reserve these ports; see the output of "
         "\"netsh int ipv4 show excludedportrange protocol=tcp\"";
}

Result<Socket> connectLoopback(std::uint16_t port, Clock::time_point deadline) {
  auto socket = newSocket();
  if (!socket)
    return socket;
  const SOCKET s = asSocket(socket->native());
  u_long nonBlocking = 1;
  // FIONBIO is an unsigned long code; ioctlsocket takes it as a long.
  if (::ioctlsocket(s, static_cast<long>(FIONBIO), &nonBlocking) != 0)
    return std::unexpected(socketError("ioctlsocket FIONBIO"));
  // Windows answers a refused SYN by sending it again, for about 2 seconds
  // in all, before it reports the refusal; probing ten free ports would take
  // 20 seconds. Without SYN retransmissions a refused loopback connection
  // fails at once. Older systems lack the option; they just stay slow.
  // (Wine maps connect() onto the host's sockets, where a refusal is
  // immediate anyway, so under Wine the difference can't be seen.)
  TCP_INITIAL_RTO_PARAMETERS rto{};
  rto.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
  rto.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
  DWORD returned = 0;
  (void)::WSAIoctl(s, SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0,
                   &returned, nullptr, nullptr);

  const sockaddr_in address = loopback(port);
  if (::connect(s, reinterpret_cast<const sockaddr *>(&address),
                sizeof address) == 0)
    return socket;
  if (::WSAGetLastError() != WSAEWOULDBLOCK)
    return std::unexpected(socketError("connect"));
  switch (waitReady(s, true, deadline)) {
  case Ready::failed:
    return std::unexpected(socketError("select"));
  case Ready::timedOut:
    return std::unexpected(Error{"connect: timed out"});
  case Ready::yes:
    break;
  }
  int code = 0;
  int length = sizeof code;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&code),
                   &length) != 0)
    return std::unexpected(socketError("getsockopt SO_ERROR"));
  if (code != 0)
    return std::unexpected(systemError("connect", static_cast<DWORD>(code)));
  return socket;
}

Result<void> sendAll(const Socket &socket, std::string_view data,
                     Clock::time_point deadline) {
  const SOCKET s = asSocket(socket.native());
  std::size_t sent = 0;
  while (sent < data.size()) {
    const int chunk =
        static_cast<int>(std::min<std::size_t>(data.size() - sent, 1u << 30));
    const int n = ::send(s, data.data() + sent, chunk, 0);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK)
      return std::unexpected(socketError("send"));
    switch (waitReady(s, true, deadline)) {
    case Ready::failed:
      return std::unexpected(socketError("select"));
    case Ready::timedOut:
      return std::unexpected(Error{"send: timed out"});
    case Ready::yes:
      break;
    }
  }
  return {};
}

Result<std::size_t> receive(const Socket &socket, char *buffer,
                            std::size_t size, Clock::time_point deadline) {
  const SOCKET s = asSocket(socket.native());
  const int chunk = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
  for (;;) {
    const int n = ::recv(s, buffer, chunk, 0);
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (::WSAGetLastError() != WSAEWOULDBLOCK)
      return std::unexpected(socketError("recv"));
    switch (waitReady(s, false, deadline)) {
    case Ready::failed:
      return std::unexpected(socketError("select"));
    case Ready::timedOut:
      return std::unexpected(Error{"receive: timed out"});
    case Ready::yes:
      break;
    }
  }
}

} // namespace launcher::platform
