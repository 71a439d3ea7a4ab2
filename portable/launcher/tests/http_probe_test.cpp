// httpGetStatus against the in-process test server, and the server itself.
#include "http_probe.hpp"
#include "support/checks.hpp"
#include "support/fixture.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace launcher {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using test::TestServer;

// Generous: tests assert outcomes, and a deadline only ends what would
// otherwise hang.
constexpr auto kPatience = 10s;

// The probe takes a point in time, not a duration. Called within the argument list, this starts
// the time allowed at the request and not at the setup before it.
Clock::time_point in(Clock::duration d) { return Clock::now() + d; }
using test::contains;

// Starts a server on a port it finds itself. On failure it records the error and returns null
// without ending the test, so callers must check the pointer before using it.
std::unique_ptr<TestServer> serve(test::Handler handler) {
  auto server = TestServer::start(std::move(handler));
  if (!server) {
    ADD_FAILURE() << "test server: " << server.error().text;
    return nullptr;
  }
  return std::move(*server);
}

// The request-target of a request head.
std::string targetOf(const std::string &request) {
  // Takes what lies between the first two spaces: "GET /x HTTP/1.1" gives "/x". Text without any
  // space comes back whole, because npos + 1 wraps to 0.
  const auto start = request.find(' ') + 1;
  return request.substr(start, request.find(' ', start) - start);
}

// Keeps the order of arrival, which the redirect tests compare as the path that was followed.
std::vector<std::string> targetsOf(const std::vector<std::string> &requests) {
  std::vector<std::string> targets;
  for (const auto &r : requests)
    targets.push_back(targetOf(r));
  return targets;
}

TEST(HttpGetStatusTest, RequestTextIsExactlyThreeLines) {
  const auto url = parseHttpUrl("http://localhost:8765/api/portable/info?a=b");
  ASSERT_TRUE(url);
  // The host was given as localhost, but the Host line carries the numeric loopback address. The
  // query is sent as part of the target.
  EXPECT_EQ(requestText(*url), "GET /api/portable/info?a=b HTTP/1.1\r\n"
                               "Host: 127.0.0.1:8765\r\n"
                               "Connection: close\r\n\r\n");
}

// ---------------------------------------------------------------------------
// The test server itself

TEST(TestServerTest, RefusesABusyPortAndTakesAGivenFreeOne) {
  auto first = serve(test::always(test::respond(test::response(200, "OK"))));
  ASSERT_TRUE(first);
  const auto port = first->port();
  EXPECT_NE(port, 0);
  // Asks for the very port that first still holds. Sharing it would let a test talk to the wrong
  // server.
  const auto second = TestServer::start(test::always(test::silent()), port);
  EXPECT_FALSE(second) << "a second server bound busy port " << port;

  first.reset(); // frees the port
  auto again = TestServer::start(
      test::always(test::respond(test::response(204, "No Content"))), port);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ((*again)->port(), port);
  // 204 and not the first server's 200, so the answer must come from the new server. A failed call
  // doesn't equal any number and fails here too.
  EXPECT_EQ(httpGetStatus((*again)->url("/"), in(kPatience)), 204);
}

// One server never answers and the other pauses for an hour after its first byte. If stopping
// waited for either of them, the test would hang.
TEST(TestServerTest, StopsWhileConnectionsAreHeldOrDribbling) {
  auto held = serve(test::always(test::silent()));
  auto slow = serve(test::always(
      test::dribble(test::response(200, "OK"), 1, std::chrono::hours(1))));
  ASSERT_TRUE(held && slow);
  // Brings a connection into being on each server, and the short deadline then ends only the
  // client's side of the wait.
  EXPECT_FALSE(httpGetStatus(held->url("/"), in(200ms)));
  EXPECT_FALSE(httpGetStatus(slow->url("/"), in(200ms)));
  // The destructors end both servers with the connections still held.
  held.reset();
  slow.reset();
}

// ---------------------------------------------------------------------------
// httpGetStatus

TEST(HttpGetStatusTest, AnswersEveryStatusAsAValue) {
  struct Case {
    int code;
    const char *reason, *body, *path;
  };
  // Error statuses such as 404 and 503 are answers as well: the call fails only when no usable
  // response came, and it leaves judging the code to its caller.
  const Case cases[] = {
      {200, "OK", "{\"ok\": true}", "/api/portable/info"},
      {204, "Whatever", "", "/"},
      {304, "Whatever", "", "/"},
      {404, "Whatever", "", "/"},
      {500, "Whatever", "", "/"},
      {503, "Whatever", "", "/"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    auto server = serve(test::always(
        test::respond(test::response(c.code, c.reason, {}, c.body))));
    ASSERT_TRUE(server);
    const auto status = httpGetStatus(server->url(c.path), in(kPatience));
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_EQ(*status, c.code);
  }
}

// The handler has three responses for four requests. Once they are used up, the last one is
// repeated, hence the second 200.
TEST(HttpGetStatusTest, AnswersEachResponseOfAStatusSequence) {
  auto server = serve(test::sequence({
      test::respond(test::response(503, "Service Unavailable")),
      test::respond(test::response(503, "Service Unavailable")),
      test::respond(test::response(200, "OK")),
  }));
  ASSERT_TRUE(server);
  std::vector<int> seen;
  for (int i = 0; i < 4; ++i) {
    const auto status = httpGetStatus(server->url("/"), in(kPatience));
    ASSERT_TRUE(status) << status.error().text;
    seen.push_back(*status);
  }
  EXPECT_EQ(seen, (std::vector<int>{503, 503, 200, 200}));
}

TEST(HttpGetStatusTest, DoesNotReadTheBody) {
  // A big body on a connection that stays open: only the head is waited for.
  auto server = serve(test::always(
      test::dribble(test::response(200, "OK", {}, std::string(1 << 20, 'x')),
                    4096, std::chrono::hours(1), /*hold=*/true)));
  ASSERT_TRUE(server);
  // The first 4096 bytes hold the whole head, and the rest of the 1 MiB body would follow only
  // after pauses of an hour. Waiting for any more of it would run into the deadline.
  const auto status = httpGetStatus(server->url("/"), in(kPatience));
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, 200);
}

TEST(HttpGetStatusTest, ReadsHeadsThatArriveByteByByte) {
  // Both answers come one byte at a time, so the parser has to keep its state between reads, on
  // the first connection and again after the redirect.
  auto server = serve([](const std::string &request) {
    if (targetOf(request) == "/")
      return test::dribble(
          test::response(302, "Found", {{"Location", "/there"}}), 1, 1ms);
    // The 100 is an interim head on the same connection. The status returned must be the 201
    // behind it.
    return test::dribble(
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n\r\n", 1, 1ms);
  });
  ASSERT_TRUE(server);
  const auto status = httpGetStatus(server->url("/"), in(kPatience));
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, 201);
  EXPECT_EQ(targetsOf(server->requests()),
            (std::vector<std::string>{"/", "/there"}));
}

// A server whose "/r/N" answers a redirect to "/r/N+1" (with the given
// status) until N reaches last, where it answers 200.
test::Handler redirectChain(int last, int status = 302) {
  // Both numbers are captured by value, as the handler is called long after this function has
  // returned.
  return [last, status](const std::string &request) {
    const auto target = targetOf(request);
    // Drops the three characters of "/r/". The target has to have that form with a number after
    // it, or the conversion throws.
    const int n = std::stoi(target.substr(3));
    if (n >= last)
      return test::respond(test::response(200, "OK"));
    return test::respond(test::redirect(status, "/r/" + std::to_string(n + 1)));
  };
}

TEST(HttpGetStatusTest, FollowsTenRedirects) {
  auto server = serve(redirectChain(10));
  ASSERT_TRUE(server);
  const auto status = httpGetStatus(server->url("/r/0"), in(kPatience));
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, 200);
  // Ten redirects make 11 requests, from /r/0 to /r/10.
  EXPECT_EQ(server->requests().size(), 11u);
  EXPECT_EQ(targetsOf(server->requests()).back(), "/r/10");
}

TEST(HttpGetStatusTest, FailsOnTheEleventhRedirect) {
  // One step longer than the chain above: /r/10 now answers a redirect as well, and that is the
  // 11th.
  auto server = serve(redirectChain(11));
  ASSERT_TRUE(server);
  const auto status = httpGetStatus(server->url("/r/0"), in(kPatience));
  ASSERT_FALSE(status) << "answered " << *status;
  EXPECT_TRUE(contains(status.error().text, "too many redirects"))
      << status.error().text;
  // The 11th redirect is not followed.
  EXPECT_EQ(server->requests().size(), 11u);
}

TEST(HttpGetStatusTest, FollowsEveryRedirectStatus) {
  for (const int code : {301, 302, 303, 307, 308}) {
    auto server = serve(redirectChain(2, code));
    ASSERT_TRUE(server);
    EXPECT_EQ(httpGetStatus(server->url("/r/0"), in(kPatience)), 200) << code;
    // The chain ends at 2, so the requests are /r/0, /r/1 and /r/2.
    EXPECT_EQ(server->requests().size(), 3u) << code;
  }
}

TEST(HttpGetStatusTest, DoesNotFollowOtherStatusesWithALocation) {
  // Other 3xx codes and a 201, all with a Location. The field alone must not cause a second
  // request, whatever the status class.
  for (const int code : {300, 304, 305, 306, 201}) {
    auto server = serve(test::always(test::respond(
        test::response(code, "X", {{"Location", "/elsewhere"}}))));
    ASSERT_TRUE(server);
    EXPECT_EQ(httpGetStatus(server->url("/"), in(kPatience)), code);
    EXPECT_EQ(server->requests().size(), 1u);
  }
}

TEST(HttpGetStatusTest, FollowsARelativeRedirect) {
  // Each Location is resolved against the URL that sent it. "next?step=2" from /app/start gives
  // /app/next?step=2, and "../done" from there gives /done. The fragment is not sent.
  auto server = serve([](const std::string &request) {
    const auto target = targetOf(request);
    if (target == "/app/start")
      return test::respond(test::redirect(302, "next?step=2"));
    if (target == "/app/next?step=2")
      return test::respond(test::redirect(307, "../done#fragment"));
    if (target == "/done")
      return test::respond(test::response(200, "OK"));
    // A wrongly resolved target ends here, so the mistake shows as a 404 and in the list of
    // requests.
    return test::respond(test::response(404, "Not Found"));
  });
  ASSERT_TRUE(server);
  const auto status = httpGetStatus(server->url("/app/start"), in(kPatience));
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(
      targetsOf(server->requests()),
      (std::vector<std::string>{"/app/start", "/app/next?step=2", "/done"}));
}

TEST(HttpGetStatusTest, FollowsARedirectToAnotherLoopbackPort) {
  auto target = serve(test::always(test::respond(test::response(200, "OK"))));
  ASSERT_TRUE(target);
  auto server = serve(test::always(test::respond(test::redirect(
      301, "http://localhost:" + std::to_string(target->port()) + "/x"))));
  ASSERT_TRUE(server);
  EXPECT_EQ(httpGetStatus(server->url("/"), in(kPatience)), 200);
  ASSERT_EQ(target->requests().size(), 1u);
  // The Host line is written anew for the second server, with its port and not that of the server
  // that redirected.
  EXPECT_EQ(target->requests()[0], "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" +
                                       std::to_string(target->port()) +
                                       "\r\nConnection: close\r\n\r\n");
}

// A response that the probe refuses, and the words of the error it gives.
struct RefusedCase {
  const char *name;
  test::Handler handler;
  const char *errorPart;
};

// A head that never ends: header lines well past the 64 KiB cap.
std::string endlessHeaderBlock() {
  // Adds 112-byte lines until at least 200 KiB are reached, and never the blank line that would
  // end the head. Every single line is valid, so only the cap on the total can refuse it.
  std::string head = "HTTP/1.1 200 OK\r\n";
  while (head.size() < 200 * 1024)
    head += "X-Filler: " + std::string(100, 'f') + "\r\n";
  return head;
}

TEST(HttpGetStatusTest, RefusesWhatIsNotAUsableResponse) {
  const RefusedCase cases[] = {
      {"redirect to https",
       test::always(
           test::respond(test::redirect(301, "https://127.0.0.1:8443/secure"))),
       "https"},
      {"redirect off loopback",
       test::always(test::respond(test::redirect(302, "http://example.com/"))),
       "not loopback"},
      {"redirect without Location",
       test::always(test::respond(test::response(302, "Found"))),
       "without a Location"},
      // The connection stays open: the garbage alone is the failure.
      {"garbage",
       test::always(test::dribble("SSH-2.0-OpenSSH_9.2\r\n\r\n", 0, 0ms,
                                  /*hold=*/true)),
       "malformed status line"},
      {"header block that never ends",
       test::always(test::dribble(endlessHeaderBlock(), 0, 0ms, /*hold=*/true)),
       "64 KiB"},
      {"closed before any byte", test::always(test::respond("")),
       "connection closed before the response head"},
      {"closed inside a header line",
       test::always(test::respond("HTTP/1.1 200 OK\r\nContent-")),
       "connection closed before the response head"},
      {"closed inside the blank line",
       test::always(test::respond("HTTP/1.1 200 OK\r\n\r")),
       "connection closed before the response head"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve(c.handler);
    ASSERT_TRUE(server);
    const auto status = httpGetStatus(server->url("/"), in(kPatience));
    ASSERT_FALSE(status) << "answered " << *status;
    // The wording is checked too, as a refusal for another reason, such as a deadline that ran
    // out, would otherwise pass for the expected one.
    EXPECT_TRUE(contains(status.error().text, c.errorPart))
        << status.error().text;
    // Refused at once: no redirect followed, no request repeated.
    EXPECT_EQ(server->requests().size(), 1u);
  }
}

TEST(HttpGetStatusTest, GivesUpAtTheDeadlineOnASilentServer) {
  auto server = serve(test::always(test::silent()));
  ASSERT_TRUE(server);
  const auto status = httpGetStatus(server->url("/"), in(300ms));
  ASSERT_FALSE(status) << "answered " << *status;
  EXPECT_FALSE(status.error().text.empty());
  // The server was reached, so the failure comes from waiting for the answer, and the request was
  // not tried a second time.
  EXPECT_EQ(server->connections(), 1u);
}

TEST(HttpGetStatusTest, SharesOneDeadlineAcrossRedirects) {
  // Each hop answers promptly, only each redirect takes 100 ms to finish:
  // the chain as a whole can't fit in 300 ms.
  auto server = serve([](const std::string &request) {
    const int n = std::stoi(targetOf(request).substr(3));
    const auto head = test::redirect(302, "/r/" + std::to_string(n + 1));
    // All but the last two bytes go out at once, and the line break that completes the head
    // follows 100 ms later. Each hop therefore takes at least that long, although bytes arrive
    // promptly.
    return test::dribble(head, head.size() - 2, 100ms);
  });
  ASSERT_TRUE(server);
  const auto status = httpGetStatus(server->url("/r/0"), in(300ms));
  ASSERT_FALSE(status) << "answered " << *status;
  // The chain has no end, so the call would also fail at the redirect limit, but only after 11
  // requests. Fewer than ten shows that the shared deadline stopped it, where a fresh 300 ms for
  // each hop would not have.
  EXPECT_LT(server->requests().size(), 10u);
}

TEST(HttpGetStatusTest, SendsExactlyRequestLineHostAndConnectionClose) {
  auto server = serve(test::always(test::respond(test::response(200, "OK"))));
  ASSERT_TRUE(server);
  ASSERT_EQ(httpGetStatus(server->url("/api/portable/info?x=1"), in(kPatience)),
            200);
  const auto port = std::to_string(server->port());
  // Without any path in the URL, the request must still ask for "/".
  ASSERT_EQ(httpGetStatus("http://localhost:" + port, in(kPatience)), 200);
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "GET /api/portable/info?x=1 HTTP/1.1\r\n"
                         "Host: 127.0.0.1:" +
                             port +
                             "\r\n"
                             "Connection: close\r\n\r\n");
  EXPECT_EQ(requests[1], "GET / HTTP/1.1\r\n"
                         "Host: 127.0.0.1:" +
                             port +
                             "\r\n"
                             "Connection: close\r\n\r\n");
}

TEST(HttpGetStatusTest, NeverGoesThroughAProxy) {
  auto proxy = serve(test::always(test::respond(test::response(418, "Proxy"))));
  auto server = serve(test::always(test::respond(test::response(200, "OK"))));
  ASSERT_TRUE(proxy && server);
  // Both spellings are set, as programs differ in which one they read. The no_proxy pair is set as
  // well, so that an exemption from the machine's own environment can't hide a use of the proxy.
  // The array lives until the end of the test.
  const test::ScopedEnv env[] = {{"http_proxy", proxy->url("/")},
                                 {"HTTP_PROXY", proxy->url("/")},
                                 {"all_proxy", proxy->url("/")},
                                 {"ALL_PROXY", proxy->url("/")},
                                 {"no_proxy", ""},
                                 {"NO_PROXY", ""}};
  EXPECT_EQ(httpGetStatus(server->url("/"), in(kPatience)), 200);
  // The proxy would have answered 418, but a client might try it and then go direct. Counting its
  // connections rules that out too.
  EXPECT_EQ(proxy->connections(), 0u);
}

TEST(HttpGetStatusTest, FailsWhenNothingListens) {
  // Kept in a variable through the call, so that the port stays reserved and no other program
  // starts to listen there meanwhile.
  const auto refusing = test::RefusingPort::bind();
  ASSERT_TRUE(refusing) << refusing.error().text;
  const auto status = httpGetStatus(
      "http://127.0.0.1:" + std::to_string(refusing->port()) + "/",
      in(kPatience));
  EXPECT_FALSE(status);
}

TEST(HttpGetStatusTest, RefusesBadUrlsWithoutConnecting) {
  // A scheme other than http, two hosts that are not loopback and a text that is no URL. All are
  // turned down on the text alone, before any connection.
  for (const char *url : {"https://127.0.0.1:8443/", "http://example.com/",
                          "http://10.0.0.1:80/", "not a url"}) {
    const auto status = httpGetStatus(url, in(kPatience));
    ASSERT_FALSE(status) << url;
    EXPECT_TRUE(contains(status.error().text, "bad URL"))
        << status.error().text;
  }
}

TEST(HttpGetStatusTest, FailsAtOnceWhenTheDeadlineHasPassed) {
  auto server = serve(test::always(test::respond(test::response(200, "OK"))));
  ASSERT_TRUE(server);
  EXPECT_FALSE(httpGetStatus(server->url("/"), Clock::now() - 1s));
  // The server was ready and would have answered 200, so the passed deadline alone must have kept
  // the call from connecting.
  EXPECT_EQ(server->connections(), 0u);
}

} // namespace
} // namespace launcher
