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

} // namespace
} // namespace launcher::test
