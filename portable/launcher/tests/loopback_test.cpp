#include "loopback.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <cstdio>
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

// Where a block starts: each test its own range, below the ephemeral ports
// (32768 and up on Linux, 49152 and up on Windows), so that neither another
// test of the suite nor a connection's source port takes a port the test
// left free.
struct PortRange {
  std::uint16_t first;
  std::uint16_t size;
};
constexpr PortRange kPassOverRange{28000, 2000};
constexpr PortRange kAllTakenRange{30000, 2700};

std::optional<PortBlock> takePorts(PortRange range, int count, int skip = -1) {
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 50; ++attempt) {
    PortBlock block;
    block.start = static_cast<std::uint16_t>(
        range.first + random() % static_cast<unsigned>(range.size - count));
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
  auto block = takePorts(kPassOverRange, 3, /*skip=*/2);
  if (!block)
    GTEST_SKIP() << "no block of free ports found";
  EXPECT_EQ(freePort(block->start), block->start + 2);
}

TEST(FreePort, AllFortyTakenAnswersNothing) {
  auto block = takePorts(kAllTakenRange, 40);
  if (!block)
    GTEST_SKIP() << "no block of 40 free ports found";
  EXPECT_EQ(freePort(block->start), std::nullopt);
  // The 41st port is not one of its candidates.
  block->holders.pop_back();
  EXPECT_EQ(freePort(block->start), block->start + 39);
}

TEST(FreePort, TheReasonNamesTheRangeTried) {
  const std::string range = "no free port for the database in 27517\u201327556";
  const std::string hint = platform::noFreePortHint();
  EXPECT_EQ(noFreePortReason("database", 27517),
            hint.empty() ? range : range + "; " + hint);
  // The range ends at the last port there is.
  EXPECT_EQ(lastPortTried(65500), 65535);
  EXPECT_EQ(lastPortTried(8765), 8804);
}

TEST(WaitTCP, AnswersYesOnceAListenerIsThere) {
  auto server = TestServer::start(test::always(test::silent()));
  ASSERT_TRUE(server) << server.error().text;
  EXPECT_TRUE(waitTCP((*server)->port(), 5000ms, [] { return true; },
                      [] { return true; }));
}

TEST(WaitTCP, AnEndedProcessEndsTheWaitAfterOneLastAttempt) {
  auto server = TestServer::start(test::always(test::silent()));
  ASSERT_TRUE(server);
  const auto listening = (*server)->port();
  const auto refusing = test::RefusingPort::bind();
  ASSERT_TRUE(refusing) << refusing.error().text;
  const auto closed = refusing->port();
  struct Case {
    const char *name;
    std::uint16_t port;
    int aliveAnswers; // yes this many times, then no
    bool expected;
    int attempts; // times alive() is asked
  };
  const Case cases[] = {
      // A database that went on as a daemon: its listener still counts.
      {"ended, listener there", listening, 0, true, 1},
      {"ended at once, nothing listening", closed, 0, false, 1},
      {"ended during the wait, nothing listening", closed, 2, false, 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    const auto alive = [&asked, &c] { return asked++ < c.aliveAnswers; };
    const auto begin = platform::Clock::now();
    EXPECT_EQ(
        static_cast<bool>(waitTCP(c.port, 60000ms, alive, [] { return true; },
                                  {.connectLimit = 200ms, .pause = 20ms})),
        c.expected);
    EXPECT_EQ(asked, c.attempts);
    // Far from the limit: the end of the process ended the wait.
    EXPECT_LT(platform::Clock::now() - begin, 30000ms);
  }
}

TEST(WaitTCP, NothingListeningAnswersNoAfterTheLimit) {
  const auto refusing = test::RefusingPort::bind();
  ASSERT_TRUE(refusing) << refusing.error().text;
  const auto port = refusing->port();
  const auto begin = platform::Clock::now();
  EXPECT_FALSE(waitTCP(
      port, 700ms, [] { return true; }, [] { return true; },
      {.connectLimit = 200ms, .pause = 50ms}));
  // The deadline was reached, not skipped: the wait tried until it passed.
  EXPECT_GE(platform::Clock::now() - begin, 700ms);
}

TEST(WaitTCP, AListenerThatIsNotOursIsNoAnswerAndAnEndIsAnEnd) {
  auto server = TestServer::start(test::always(test::silent()));
  ASSERT_TRUE(server);
  int asked = 0;
  // Alive for three attempts; the listener is never the process's own.
  const auto ready =
      waitTCP((*server)->port(), 60000ms, [&asked] { return ++asked <= 3; },
              [] { return false; }, {.connectLimit = 200ms, .pause = 20ms});
  EXPECT_EQ(ready.outcome, Readiness::Outcome::Ended);
  EXPECT_TRUE(ready.foreign);
  EXPECT_EQ(asked, 4);
}

TEST(ReadinessWaits, SayTheyGoOnEveryStretchWithoutAnAnswer) {
  const auto refusing = test::RefusingPort::bind();
  ASSERT_TRUE(refusing) << refusing.error().text;
  std::vector<std::chrono::seconds> told;
  const StillWaiting record = [&told](std::chrono::seconds waited) {
    told.push_back(waited);
  };
  // Stretches of 1 s: told at 1 s and 2 s of a wait of 2.5 s; the seconds
  // are whole ones, as the line shows them.
  const auto tcp = waitTCP(
      refusing->port(), 2500ms, [] { return true; }, [] { return true; },
      {.connectLimit = 100ms,
       .pause = 20ms,
       .stillWaiting = record,
       .stillWaitingEvery = 1000ms});
  EXPECT_EQ(tcp.outcome, Readiness::Outcome::TimedOut);
  EXPECT_EQ(told, (std::vector<std::chrono::seconds>{1s, 2s}));

  told.clear();
  auto server = TestServer::start(
      test::always(test::respond(test::response(503, "Service Unavailable"))));
  ASSERT_TRUE(server);
  const auto http = waitHTTP((*server)->url("/api/portable/info"), 1500ms,
                             [] { return true; }, [] { return true; },
                             {.requestLimit = 500ms,
                              .pause = 20ms,
                              .stillWaiting = record,
                              .stillWaitingEvery = 1000ms});
  EXPECT_EQ(http.outcome, Readiness::Outcome::TimedOut);
  EXPECT_EQ(http.lastStatus, std::optional<int>(503));
  EXPECT_EQ(told, (std::vector<std::chrono::seconds>{1s}));
}

TEST(WaitHTTP, ServiceUnavailableThenReady) {
  auto server = TestServer::start(
      test::sequence({test::respond(test::response(503, "Service Unavailable")),
                      test::respond(test::response(503, "Service Unavailable")),
                      test::respond(test::response(200, "OK"))}));
  ASSERT_TRUE(server);
  EXPECT_TRUE(waitHTTP((*server)->url("/api/portable/info"), 10000ms,
                       [] { return true; }, [] { return true; },
                       {.requestLimit = 1000ms, .pause = 20ms}));
  EXPECT_EQ((*server)->requests().size(), 3u);
}

TEST(WaitHTTP, AnOKFromAnotherServiceIsNoAnswer) {
  auto server = TestServer::start(
      test::sequence({test::respond(test::response(503, "Service Unavailable")),
                      test::respond(test::response(200, "OK"))}));
  ASSERT_TRUE(server);
  // The 200s come from a service that is not the server's, until the
  // server's process ends after a few requests.
  int requests = 0;
  int asked = 0;
  const auto alive = [&requests] { return ++requests <= 4; };
  const auto ours = [&asked] {
    ++asked;
    return false;
  };
  EXPECT_FALSE(waitHTTP((*server)->url("/api/portable/info"), 60000ms, alive,
                        ours, {.requestLimit = 1000ms, .pause = 20ms}));
  EXPECT_EQ((*server)->requests().size(), 4u);
  // Once per 200: not for the 503.
  EXPECT_EQ(asked, 3);

  // Ours once the owner check says so, at the next 200.
  asked = 0;
  const auto oursAtSecond = [&asked] { return ++asked == 2; };
  EXPECT_TRUE(waitHTTP((*server)->url("/api/portable/info"), 60000ms,
                       [] { return true; }, oursAtSecond,
                       {.requestLimit = 1000ms, .pause = 20ms}));
  EXPECT_EQ(asked, 2);
}

TEST(WaitHTTP, StopsAsksNoMoreOnceTheServerIsGone) {
  auto server = TestServer::start(
      test::always(test::respond(test::response(503, "Service Unavailable"))));
  ASSERT_TRUE(server);
  int checks = 0;
  // Alive for two requests, then the server process "ends".
  const auto alive = [&checks] { return ++checks <= 2; };
  EXPECT_FALSE(waitHTTP((*server)->url("/api/portable/info"), 60000ms, alive,
                        [] { return true; },
                        {.requestLimit = 1000ms, .pause = 20ms}));
  EXPECT_EQ((*server)->requests().size(), 2u);
}

TEST(WaitHTTP, ASilentServerCannotHoldItPastTheDeadline) {
  auto server = TestServer::start(test::always(test::silent()));
  ASSERT_TRUE(server);
  const std::string url = (*server)->url("/api/portable/info");
  auto wait = std::async(std::launch::async, [&url] {
    return waitHTTP(
        url, 500ms, [] { return true; }, [] { return true; },
        {.requestLimit = 600000ms, .pause = 20ms});
  });
  // Far beyond the deadline, far below the request limit: only a request
  // cut at the wait's own deadline ends in between.
  ASSERT_EQ(wait.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "a silent server held the wait past its deadline";
  EXPECT_FALSE(wait.get());
  EXPECT_GE((*server)->connections(), 1u);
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
    const auto port = [base](int offset) {
      return static_cast<std::uint16_t>(base + offset);
    };
    EXPECT_EQ(findRunningInstance({port(0), port(1), port(2)}, 1000ms),
              port(2));
    EXPECT_EQ(findRunningInstance({port(0), port(1)}, 1000ms), std::nullopt);
    EXPECT_EQ((*third)->requests().size(), 1u);
    return;
  }
  GTEST_SKIP() << "no three consecutive free ports found";
}

TEST(RunningInstance, TheFirstInTheOrderWinsWhateverAnswersFirst) {
  // The later port answers at once, the earlier one only after a while: the
  // earlier one still wins.
  const std::string ok = test::response(200, "OK");
  auto slow = test::TestServer::start(
      test::always(test::dribble(ok, ok.size() - 1, 300ms)));
  auto quick = test::TestServer::start(
      test::always(test::respond(test::response(200, "OK"))));
  ASSERT_TRUE(slow && quick);
  EXPECT_EQ(findRunningInstance({(*slow)->port(), (*quick)->port()}, 2000ms),
            (*slow)->port());
  EXPECT_EQ(findRunningInstance({(*quick)->port(), (*slow)->port()}, 2000ms),
            (*quick)->port());
}

TEST(RunningInstance, SilentServicesCostOneRequestLimitTogether) {
  std::vector<std::unique_ptr<test::TestServer>> silent;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < kInstancePorts; ++i) {
    auto server = test::TestServer::start(test::always(test::silent()));
    ASSERT_TRUE(server);
    ports.push_back((*server)->port());
    silent.push_back(std::move(*server));
  }
  constexpr auto kLimit = 500ms;
  const auto started = platform::Clock::now();
  EXPECT_EQ(findRunningInstance(ports, kLimit), std::nullopt);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      platform::Clock::now() - started);
  std::printf("instance check, %d silent ports, %lld ms limit: %lld ms\n",
              kInstancePorts, static_cast<long long>(kLimit.count()),
              static_cast<long long>(took.count()));
  // A sanity bound far above one limit; one port after another would take
  // ten.
  EXPECT_LT(took, 3 * kLimit);
  // Each: the request's connection, and the one that found a listener
  // there (closed at once: the service may not have taken it yet).
  for (const auto &server : silent) {
    EXPECT_GE(server->connections(), 1u);
    EXPECT_LE(server->connections(), 2u);
  }
}

TEST(RunningInstance, TheRecordedPortIsAskedAfterTheTenUnlessAmongThem) {
  std::vector<std::uint16_t> ten;
  for (int i = 0; i < kInstancePorts; ++i)
    ten.push_back(static_cast<std::uint16_t>(kFirstAppPort + i));
  EXPECT_EQ(instancePorts(), ten);
  EXPECT_EQ(instancePorts(kFirstAppPort + 3), ten);
  auto withRecorded = ten;
  withRecorded.push_back(8775);
  EXPECT_EQ(instancePorts(8775), withRecorded);
}

} // namespace
} // namespace launcher
