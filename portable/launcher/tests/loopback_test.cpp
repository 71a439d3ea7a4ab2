#include "loopback.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <future>
#include <random>

namespace launcher {
namespace {

using test::TestServer;

// Holds listeners on `count` consecutive ports from a free block, so the
// test decides which ports are taken. Nothing if no such block was found.
struct PortBlock {
  std::uint16_t start = 0;
  std::vector<std::unique_ptr<TestServer>> holders;
};

std::optional<PortBlock> takePorts(int count, int skip = -1) {
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 50; ++attempt) {
    PortBlock block;
    block.start = static_cast<std::uint16_t>(20000 + random() % 30000);
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
      if (i == skip)
        continue;
      auto server =
          TestServer::start(test::always(test::silent()),
                            static_cast<std::uint16_t>(block.start + i));
      if (server)
        block.holders.push_back(std::move(*server));
      else
        ok = false;
    }
    if (ok)
      return block;
  }
  return std::nullopt;
}

TEST(FreePort, PassesOverTakenPorts) {
  auto block = takePorts(3, /*skip=*/2);
  if (!block)
    GTEST_SKIP() << "no block of free ports found";
  EXPECT_EQ(freePort(block->start), block->start + 2);
}

TEST(FreePort, AllFortyTakenAnswersTheStartUnverified) {
  auto block = takePorts(40);
  if (!block)
    GTEST_SKIP() << "no block of 40 free ports found";
  EXPECT_EQ(freePort(block->start), block->start);
}

TEST(WaitTCP, AnswersYesOnceAListenerIsThere) {
  auto server = TestServer::start(test::always(test::silent()));
  ASSERT_TRUE(server) << server.error().text;
  EXPECT_TRUE(waitTCP((*server)->port(), 5000ms));
}

TEST(WaitTCP, NothingListeningAnswersNoAfterTheLimit) {
  // A port that was free a moment ago: nothing listens there.
  auto server = TestServer::start(test::always(test::silent()));
  ASSERT_TRUE(server);
  const auto port = (*server)->port();
  server->reset();
  const auto begin = platform::Clock::now();
  EXPECT_FALSE(waitTCP(port, 700ms, {.connectLimit = 200ms, .pause = 50ms}));
  // The deadline was reached, not skipped: the wait tried until it passed.
  EXPECT_GE(platform::Clock::now() - begin, 700ms);
}

TEST(WaitHTTP, ServiceUnavailableThenReady) {
  auto server = TestServer::start(
      test::sequence({test::respond(test::response(503, "Service Unavailable")),
                      test::respond(test::response(503, "Service Unavailable")),
                      test::respond(test::response(200, "OK"))}));
  ASSERT_TRUE(server);
  EXPECT_TRUE(waitHTTP((*server)->url("/api/portable/info"), 10000ms,
                       [] { return true; },
                       {.requestLimit = 1000ms, .pause = 20ms}));
  EXPECT_EQ((*server)->requests().size(), 3u);
}

TEST(WaitHTTP, StopsAsksNoMoreOnceTheServerIsGone) {
  auto server = TestServer::start(
      test::always(test::respond(test::response(503, "Service Unavailable"))));
  ASSERT_TRUE(server);
  int checks = 0;
  // Alive for two requests, then the server process "ends".
  const auto alive = [&checks] { return ++checks <= 2; };
  EXPECT_FALSE(waitHTTP((*server)->url("/api/portable/info"), 60000ms, alive,
                        {.requestLimit = 1000ms, .pause = 20ms}));
  EXPECT_EQ((*server)->requests().size(), 2u);
}

TEST(WaitHTTP, ASilentServerCannotHoldItPastTheDeadline) {
  auto server = TestServer::start(test::always(test::silent()));
  ASSERT_TRUE(server);
  const std::string url = (*server)->url("/api/portable/info");
  auto wait = std::async(std::launch::async, [&url] {
    return waitHTTP(url, 500ms, [] { return true; },
                    {.requestLimit = 600000ms, .pause = 20ms});
  });
  // Far beyond the deadline, far below the request limit: only a request
  // cut at the wait's own deadline ends in between.
  ASSERT_EQ(wait.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "a silent server held the wait past its deadline";
  EXPECT_FALSE(wait.get());
  EXPECT_GE((*server)->connections(), 1u);
}

TEST(Browser, CommandHandsTheURLOnUnchanged) {
  const auto command = browserCommand("http://127.0.0.1:8766/portable");
  const auto layout = platform::nativeLayout();
  EXPECT_EQ(command.program, layout.browser.front());
  EXPECT_TRUE(command.searchPath);
  ASSERT_FALSE(command.args.empty());
  EXPECT_EQ(command.args.back(), "http://127.0.0.1:8766/portable");
  EXPECT_EQ(command.args.size(), layout.browser.size());
}

} // namespace
} // namespace launcher

namespace launcher {
namespace {

TEST(RunningInstance, FirstPortThatAnswersOKWins) {
  // Three consecutive ports: garbage, 404, 200.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto first = test::TestServer::start(
        test::always(test::respond("not http at all\r\n\r\n")));
    if (!first)
      continue;
    const auto base = (*first)->port();
    auto second = test::TestServer::start(
        test::always(test::respond(test::response(404, "Not Found"))),
        static_cast<std::uint16_t>(base + 1));
    auto third = test::TestServer::start(
        test::always(test::respond(test::response(200, "OK"))),
        static_cast<std::uint16_t>(base + 2));
    if (!second || !third)
      continue;
    EXPECT_EQ(findRunningInstance(base, 3, 1000ms), base + 2);
    EXPECT_EQ(findRunningInstance(base, 2, 1000ms), std::nullopt);
    EXPECT_EQ((*third)->requests().size(), 1u);
    return;
  }
  GTEST_SKIP() << "no three consecutive free ports found";
}

} // namespace
} // namespace launcher
