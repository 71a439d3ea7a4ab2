// A small in-process HTTP test server on the loopback address.
//
// It listens on 127.0.0.1, reads each connection's request head (up to the
// blank line), records it, asks the handler what to do and does it: send raw
// bytes (all at once, or dribbled in pieces with pauses), then close, or hold
// the connection open without a word until the server stops. Each connection
// runs on its own thread, so a silent one never blocks the others.
//
// The destructor stops the server: it closes the listener and every
// connection, cuts any pause or hold short and joins all threads; nothing
// waits on the peer, so it never hangs.
//
// Raw sockets (winsock on Windows, BSD sockets elsewhere): deliberately
// independent of the platform layer that the launcher's own code uses.
#pragma once

#include "platform.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace launcher::test {

// What the server does on one connection once the request head is in.
struct Reply {
  std::string bytes;                  // sent exactly as given
  std::size_t chunk = 0;              // > 0: send in pieces of this size,
  std::chrono::milliseconds pause{0}; // with this pause before each piece
                                      // after the first
  bool hold = false; // after sending, keep the connection open until the
                     // server stops (instead of closing it)
};

// Sends bytes, then closes.
Reply respond(std::string bytes);
// Sends nothing and keeps the connection open until the server stops.
Reply silent();
// Sends bytes in pieces of chunk bytes with a pause before each piece after
// the first; then closes, or holds the connection when hold is set.
Reply dribble(std::string bytes, std::size_t chunk,
              std::chrono::milliseconds pause, bool hold = false);

// Raw response bytes: status line, the given header fields, Content-Length
// and the body.
std::string
response(int status, std::string_view reason,
         const std::vector<std::pair<std::string, std::string>> &headers = {},
         std::string_view body = {});
// A redirect response with the given Location.
std::string redirect(int status, std::string_view location);

// The request text is the whole request head as received, blank line
// included (the server reads no request body).
using Handler = std::function<Reply(const std::string &request)>;

// A handler that gives every connection the same reply.
Handler always(Reply reply);
// A handler that gives the replies in order, the last one over and over.
Handler sequence(std::vector<Reply> replies);

class TestServer {
public:
  // Starts listening on 127.0.0.1:port, an ephemeral port when port is 0.
  // Fails (with the system's reason) when the port can't be bound, e.g.
  // because it is busy.
  static platform::Result<std::unique_ptr<TestServer>>
  start(Handler handler, std::uint16_t port = 0);

  ~TestServer();
  TestServer(const TestServer &) = delete;
  TestServer &operator=(const TestServer &) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>"
  std::string url(std::string_view path = "/") const;

  // The request heads received so far, in order of arrival. A connection
  // closed before its head was complete contributes what it sent.
  std::vector<std::string> requests() const;
  // Connections accepted so far.
  std::size_t connections() const { return connections_.load(); }

  // Stops the server as the destructor does; harmless twice.
  void stop();

private:
  TestServer(Handler handler, std::intptr_t listener, std::uint16_t port);
  void acceptLoop();
  void serve(std::intptr_t connection);
  // Waits up to limit or until the server stops; true when it stopped.
  bool pauseOrStop(std::chrono::milliseconds limit);

  Handler handler_;
  std::mutex handlerMutex_; // handler calls are serialised
  std::intptr_t listener_;
  std::uint16_t port_;

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A loopback port where nothing listens and that no other socket takes
// while this lives: bound, never listened on, so a connection there is
// refused. (A port merely freed a moment ago may be taken at once by
// another process, even as the source port of its next connection.)
class RefusingPort {
public:
  // port 0: an ephemeral one.
  static platform::Result<RefusingPort> bind(std::uint16_t port = 0);

  ~RefusingPort();
  RefusingPort(RefusingPort &&other) noexcept;
  RefusingPort &operator=(RefusingPort &&) = delete;
  RefusingPort(const RefusingPort &) = delete;
  RefusingPort &operator=(const RefusingPort &) = delete;

  std::uint16_t port() const { return port_; }

private:
  RefusingPort(std::intptr_t socket, std::uint16_t port)
      : socket_(socket), port_(port) {}

  std::intptr_t socket_;
  std::uint16_t port_;
};

} // namespace launcher::test
