#include "support/test_server.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace launcher::test {

// ---------------------------------------------------------------------------
// The socket shim: the few calls that differ between winsock and BSD sockets.

namespace {

#ifdef _WIN32
using NativeSocket = SOCKET;
const NativeSocket kNoSocket = INVALID_SOCKET;
using PollEntry = WSAPOLLFD;

int lastSocketError() { return WSAGetLastError(); }
bool wouldBlock(int err) { return err == WSAEWOULDBLOCK; }
bool interrupted(int err) { return err == WSAEINTR; }
std::string errorText(int err) {
  return "winsock error " + std::to_string(err);
}
void closeSocket(NativeSocket s) { ::closesocket(s); }
void shutdownSend(NativeSocket s) { ::shutdown(s, SD_SEND); }
int pollSockets(PollEntry *entries, unsigned count, int timeoutMs) {
  return ::WSAPoll(entries, count, timeoutMs);
}
bool prepare(NativeSocket s) {
  u_long yes = 1;
  // FIONBIO is an unsigned long code; ioctlsocket takes it as a long.
  return ::ioctlsocket(s, static_cast<long>(FIONBIO), &yes) == 0;
}
bool exclusiveAddress(NativeSocket s) {
  // Without this, Windows lets a second socket bind a busy port.
  const BOOL yes = TRUE;
  return ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                      reinterpret_cast<const char *>(&yes), sizeof yes) == 0;
}
// Windows lets a socket that asks with SO_REUSEADDR bind a port already
// bound, unless that port was bound with SO_EXCLUSIVEADDRUSE.
bool holdAddress(NativeSocket s) { return exclusiveAddress(s); }
constexpr int kSendFlags = 0;
using SendLength = int; // send() takes an int length on Windows

struct WinsockInit {
  WinsockInit() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockInit() { ::WSACleanup(); }
};
void ensureSockets() { static WinsockInit init; }
#else
using NativeSocket = int;
constexpr NativeSocket kNoSocket = -1;
using PollEntry = pollfd;

int lastSocketError() { return errno; }
bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
bool interrupted(int err) { return err == EINTR; }
std::string errorText(int err) { return std::strerror(err); }
void closeSocket(NativeSocket s) { ::close(s); }
void shutdownSend(NativeSocket s) { ::shutdown(s, SHUT_WR); }
int pollSockets(PollEntry *entries, unsigned count, int timeoutMs) {
  return ::poll(entries, count, timeoutMs);
}
bool prepare(NativeSocket s) {
  const int flags = ::fcntl(s, F_GETFL);
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0 &&
         ::fcntl(s, F_SETFD, FD_CLOEXEC) == 0;
}
bool exclusiveAddress(NativeSocket s) {
  // POSIX SO_REUSEADDR still refuses a port that has a listener; it only
  // lets a port in TIME_WAIT be bound again.
  const int yes = 1;
  return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0;
}
// A port bound without SO_REUSEADDR is held: no other socket binds it, with
// or without that option, and no connection gets it as its source port.
bool holdAddress(NativeSocket) { return true; }
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif
using SendLength = std::size_t;
void ensureSockets() {}
#endif

NativeSocket native(std::intptr_t s) { return static_cast<NativeSocket>(s); }
std::intptr_t stored(NativeSocket s) {
  return s == kNoSocket ? std::intptr_t(-1) : static_cast<std::intptr_t>(s);
}

// How often blocked waits look at the stop flag.
constexpr int kTickMs = 10;

constexpr std::size_t kMaxRequestBytes = 64 * 1024;

// Waits for events on s for one tick: > 0 ready, 0 not yet, < 0 error.
int pollTick(NativeSocket s, short events) {
  PollEntry entry{};
  entry.fd = s;
  entry.events = events;
  const int n = pollSockets(&entry, 1, kTickMs);
  if (n < 0 && interrupted(lastSocketError()))
    return 0;
  return n;
}

bool requestHeadComplete(std::string_view request) {
  return request.find("\r\n\r\n") != std::string_view::npos ||
         request.find("\n\n") != std::string_view::npos;
}

} // namespace

// ---------------------------------------------------------------------------
// Replies and handlers

Reply respond(std::string bytes) { return Reply{std::move(bytes)}; }

Reply silent() {
  Reply reply;
  reply.hold = true;
  return reply;
}

Reply dribble(std::string bytes, std::size_t chunk,
              std::chrono::milliseconds pause, bool hold) {
  return Reply{std::move(bytes), chunk, pause, hold};
}

std::string
response(int status, std::string_view reason,
         const std::vector<std::pair<std::string, std::string>> &headers,
         std::string_view body) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " ";
  text += reason;
  text += "\r\n";
  for (const auto &[name, value] : headers)
    text += name + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text += body;
  return text;
}

std::string redirect(int status, std::string_view location) {
  return response(status, "Redirect", {{"Location", std::string(location)}});
}

Handler always(Reply reply) {
  return [reply = std::move(reply)](const std::string &) { return reply; };
}

Handler sequence(std::vector<Reply> replies) {
  auto next = std::make_shared<std::size_t>(0);
  return [replies = std::move(replies), next](const std::string &) {
    if (replies.empty())
      return Reply{};
    const auto i = std::min(*next, replies.size() - 1);
    ++*next;
    return replies[i];
  };
}

// ---------------------------------------------------------------------------
// A bound loopback socket

namespace {

struct BoundSocket {
  NativeSocket socket;
  std::uint16_t port; // the one bound, also when 0 was asked for
};

// A TCP socket on 127.0.0.1:port (an ephemeral port for 0), given its
// options by setUp before the bind, and listening when listen is set.
platform::Result<BoundSocket> bindLoopback(std::uint16_t port, bool listen,
                                           bool (*setUp)(NativeSocket)) {
  ensureSockets();
  const NativeSocket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket)
    return std::unexpected(
        platform::Error{"socket: " + errorText(lastSocketError())});
  const auto closeWith = [&](std::string what) {
    const int err = lastSocketError();
    closeSocket(s);
    return std::unexpected(platform::Error{what + ": " + errorText(err)});
  };
  if (!setUp(s))
    return closeWith("socket options");

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) !=
      0)
    return closeWith("bind 127.0.0.1:" + std::to_string(port));
  if (listen && ::listen(s, 64) != 0)
    return closeWith("listen");

  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(s, reinterpret_cast<sockaddr *>(&bound), &length) != 0)
    return closeWith("getsockname");
  return BoundSocket{s, ntohs(bound.sin_port)};
}

} // namespace

// ---------------------------------------------------------------------------
// The server

platform::Result<std::unique_ptr<TestServer>>
TestServer::start(Handler handler, std::uint16_t port) {
  const auto bound = bindLoopback(port, /*listen=*/true, [](NativeSocket s) {
    return prepare(s) && exclusiveAddress(s);
  });
  if (!bound)
    return std::unexpected(bound.error());
  std::unique_ptr<TestServer> server(
      new TestServer(std::move(handler), stored(bound->socket), bound->port));
  server->acceptor_ = std::thread([raw = server.get()] { raw->acceptLoop(); });
  return server;
}

TestServer::TestServer(Handler handler, std::intptr_t listener,
                       std::uint16_t port)
    : handler_(std::move(handler)), listener_(listener), port_(port) {}

TestServer::~TestServer() { stop(); }

std::string TestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  if (acceptor_.joinable())
    acceptor_.join();
  // The acceptor has ended: no worker is added any more.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto &worker : workers)
    worker.join();
  if (listener_ != -1) {
    closeSocket(native(listener_));
    listener_ = -1;
  }
}

bool TestServer::pauseOrStop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return stopped_.wait_for(lock, limit, [this] { return stopping_.load(); });
}

void TestServer::acceptLoop() {
  const NativeSocket listener = native(listener_);
  while (!stopping_) {
    if (pollTick(listener, POLLIN) <= 0)
      continue;
    const NativeSocket s = ::accept(listener, nullptr, nullptr);
    if (s == kNoSocket)
      continue;
    if (!prepare(s)) {
      closeSocket(s);
      continue;
    }
    ++connections_;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, c = stored(s)] { serve(c); });
  }
}

void TestServer::serve(std::intptr_t connection) {
  const NativeSocket s = native(connection);

  // The request head, up to the blank line, the peer's end or the cap.
  std::string request;
  bool complete = false;
  bool peerClosed = false;
  char buffer[4096];
  while (!stopping_ && !complete && !peerClosed &&
         request.size() < kMaxRequestBytes) {
    if (pollTick(s, POLLIN) <= 0)
      continue;
    const auto n = ::recv(s, buffer, sizeof buffer, 0);
    if (n > 0) {
      request.append(buffer, static_cast<std::size_t>(n));
      complete = requestHeadComplete(request);
    } else if (n == 0 || !wouldBlock(lastSocketError())) {
      peerClosed = true;
    }
  }
  if (!request.empty()) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }

  Reply reply;
  if (complete && !stopping_) {
    try {
      std::lock_guard lock(handlerMutex_);
      reply = handler_(request);
    } catch (const std::exception &) {
      reply = Reply{}; // a throwing handler closes the connection
    }
  }

  // Sends data; false when the peer has gone or the server stops.
  const auto sendAll = [&](std::string_view data) {
    while (!data.empty() && !stopping_) {
      const auto n = ::send(s, data.data(),
                            static_cast<SendLength>(data.size()), kSendFlags);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && wouldBlock(lastSocketError())) {
        if (pollTick(s, POLLOUT) < 0)
          return false;
      } else {
        return false;
      }
    }
    return data.empty();
  };

  bool sentAll = true;
  if (complete) {
    std::string_view rest = reply.bytes;
    const std::size_t chunk = reply.chunk ? reply.chunk : rest.size();
    bool first = true;
    while (!rest.empty() && sentAll) {
      if (!first && reply.pause.count() > 0 && pauseOrStop(reply.pause)) {
        sentAll = false;
        break;
      }
      first = false;
      const auto piece = rest.substr(0, chunk);
      sentAll = sendAll(piece);
      rest.remove_prefix(piece.size());
    }
  }

  if (complete && reply.hold && sentAll) {
    std::unique_lock lock(mutex_);
    stopped_.wait(lock, [this] { return stopping_.load(); });
  } else if (sentAll && !peerClosed) {
    // A graceful end: FIN after the data, then wait (briefly) for the peer
    // to close, so that closing with unread input can't turn into a reset
    // that destroys data still in flight.
    shutdownSend(s);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      const int ready = pollTick(s, POLLIN);
      if (ready < 0)
        break;
      if (ready == 0)
        continue;
      const auto n = ::recv(s, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && !wouldBlock(lastSocketError())))
        break;
    }
  }
  closeSocket(s);
}

// ---------------------------------------------------------------------------
// A port that refuses

platform::Result<RefusingPort> RefusingPort::bind(std::uint16_t port) {
  const auto bound = bindLoopback(port, /*listen=*/false, holdAddress);
  if (!bound)
    return std::unexpected(bound.error());
  return RefusingPort(stored(bound->socket), bound->port);
}

RefusingPort::RefusingPort(RefusingPort &&other) noexcept
    : socket_(other.socket_), port_(other.port_) {
  other.socket_ = -1;
}

RefusingPort::~RefusingPort() {
  if (socket_ != -1)
    closeSocket(native(socket_));
}

} // namespace launcher::test
