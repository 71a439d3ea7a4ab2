// Child::ownsListener and userOwnsListener: whose listener a connection to
// 127.0.0.1 reaches. The fake application server stands in for the
// launcher's own server.
#include "support/checks.hpp"
#include "support/fixture.hpp"
#include "support/runs.hpp"
#include "support/test_server.hpp"

#include "platform.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace launcher::test {
namespace {

// A free loopback port: one a test server just gave back.
std::uint16_t freeLoopbackPort() {
  auto server = TestServer::start(always(silent()));
  if (!server)
    return 0;
  return (*server)->port();
}

// The fake server on port, as a companion or a plain child; a worker
// writes its pid file into records.
platform::Result<platform::Child> startServer(std::uint16_t port,
                                              platform::Role role, bool worker,
                                              const fs::path &records) {
  auto env = platform::environment();
  if (worker) {
    env.push_back("FAKE_SERVER_WORKER=1");
    env.push_back("FAKE_PID_DIR=" + utf8(records));
  }
  return platform::spawn(
      {.program = FAKE_PYTHON_EXE,
       .args = {"script", "--port", std::to_string(port), "--mongo-port", "1"},
       .workDir = {},
       .env = env,
       .searchPath = false,
       .role = role},
      nullptr);
}

TEST(ListenerOwner, OnlyTheServersOwnListenerCounts) {
  if (const auto unknown = listenerOwnersUnknown())
    GTEST_SKIP() << "this system can't tell: " << *unknown;
  struct Case {
    const char *name;
    platform::Role role;
    bool worker; // the listener is shared with a process the server started
  };
  const Case cases[] = {
      {"plain child", platform::Role::Plain, false},
      {"companion with a worker", platform::Role::Companion, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = freeLoopbackPort();
    ASSERT_NE(port, 0);
    TempDir records;
    auto server = startServer(port, c.role, c.worker, records.path());
    ASSERT_TRUE(server) << server.error().text;
    ASSERT_TRUE(awaitListening(port));
    const auto owned = server->ownsListener(port);
    ASSERT_TRUE(owned) << owned.error().text;
    EXPECT_TRUE(*owned);

    // A foreign service's listener, and a port where nothing listens.
    auto foreign = TestServer::start(always(silent()));
    ASSERT_TRUE(foreign);
    EXPECT_EQ(server->ownsListener((*foreign)->port()), false);
    const auto nothing = RefusingPort::bind();
    ASSERT_TRUE(nothing) << nothing.error().text;
    EXPECT_EQ(server->ownsListener(nothing->port()), false);

    server->kill();
    (void)server->wait();
    // This test program adopts nothing: a worker that outlived the server
    // went to init.
    if (const auto worker = readPid(records.path() / "worker.pid")) {
      killProcess(*worker);
      EXPECT_TRUE(awaitProcessGone(*worker));
    }
  }
}

TEST(ListenerUser, OnlyAListenerOfTheUsersOwnCounts) {
  if (const auto unknown = listenerOwnersUnknown())
    GTEST_SKIP() << "this system can't tell: " << *unknown;
  auto own = TestServer::start(always(silent()));
  ASSERT_TRUE(own);
  const auto owned = platform::userOwnsListener((*own)->port());
  ASSERT_TRUE(owned) << owned.error().text;
  EXPECT_TRUE(*owned);
  EXPECT_EQ(platform::userOwnsListener(freeLoopbackPort()), false);

#ifndef _WIN32
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "another user's listener needs root and setpriv";
  // The fake server as nobody.
  const std::uint16_t port = freeLoopbackPort();
  auto foreign = platform::spawn(
      {.program = "/usr/bin/setpriv",
       .args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                FAKE_PYTHON_EXE, "script", "--port", std::to_string(port),
                "--mongo-port", "1"},
       .workDir = {},
       .env = platform::environment(),
       .searchPath = false},
      nullptr);
  ASSERT_TRUE(foreign) << foreign.error().text;
  ASSERT_TRUE(awaitListening(port));
  EXPECT_EQ(platform::userOwnsListener(port), false);
  foreign->kill();
  (void)foreign->wait();
#endif
}

#ifndef _WIN32
// A listener on address (IPv4 or IPv6 text) at an ephemeral port: its
// descriptor and port, or -1 where the system refuses the address.
std::pair<int, std::uint16_t> listenOn(const char *address) {
  const bool six = std::string_view(address).find(':') != std::string::npos;
  const int fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (six) {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    in6->sin6_family = AF_INET6;
    size = sizeof *in6;
    if (::inet_pton(AF_INET6, address, &in6->sin6_addr) != 1)
      return {-1, 0};
  } else {
    auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
    in4->sin_family = AF_INET;
    size = sizeof *in4;
    if (::inet_pton(AF_INET, address, &in4->sin_addr) != 1)
      return {-1, 0};
  }
  const int off = 0;
  if (six)
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (fd < 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr *>(&storage), size) != 0 ||
      ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &size) != 0) {
    if (fd >= 0)
      ::close(fd);
    return {-1, 0};
  }
  const std::uint16_t port =
      six ? ntohs(reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port)
          : ntohs(reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
  return {fd, port};
}
#endif

// The ports the instance check need not connect to: no listener that a
// connection to 127.0.0.1 reaches. Each answer in the order asked.
TEST(LoopbackListened, OnlyListenersThat127001ReachesCount) {
  auto loopback = TestServer::start(always(silent()));
  ASSERT_TRUE(loopback);
  const auto bound = RefusingPort::bind(); // bound, not listening
  ASSERT_TRUE(bound) << bound.error().text;
  std::vector<std::uint16_t> ports{bound->port(), (*loopback)->port(),
                                   freeLoopbackPort()};
  std::vector<bool> expected{false, true, false};
#ifndef _WIN32
  struct Case {
    const char *address;
    bool reached;
  };
  std::vector<int> listeners;
  for (const Case c :
       {Case{"0.0.0.0", true}, Case{"::", true}, Case{"::ffff:127.0.0.1", true},
        Case{"127.0.0.2", false}, Case{"::1", false}}) {
    const auto [fd, port] = listenOn(c.address);
    if (fd < 0)
      continue; // no IPv6 here
    listeners.push_back(fd);
    ports.push_back(port);
    expected.push_back(c.reached);
  }
#endif
  const auto listened = platform::loopbackListened(ports);
#ifndef _WIN32
  for (const int fd : listeners)
    ::close(fd);
#endif
  ASSERT_TRUE(listened) << listened.error().text;
  EXPECT_EQ(*listened, expected);
}

} // namespace
} // namespace launcher::test
