// The HTTP status probe: its pure parsers as tables, and httpGetStatus
// against the in-process test server.
#include "http.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace launcher {

// Readable parser outcomes in failure messages (found by GoogleTest through
// argument-dependent lookup, hence outside the unnamed namespace).
void PrintTo(const HeadNeedMore &, std::ostream *os) { *os << "need more"; }
void PrintTo(const HeadMalformed &bad, std::ostream *os) {
  *os << "malformed: " << bad.reason;
}
// The Location part is printed only when the head has one. An empty Location therefore shows as
// Location="", which a reader can tell from no Location at all.
void PrintTo(const ResponseHead &head, std::ostream *os) {
  *os << "done: " << head.status;
  if (head.location)
    *os << " Location=\"" << *head.location << '"';
}

namespace {

using namespace std::chrono_literals;
using platform::Clock;
using test::TestServer;

// Generous: tests assert outcomes, and a deadline only ends what would
// otherwise hang.
constexpr auto kPatience = 10s;

// Deadlines are absolute points in time, so this has to be called at the moment of the request.
// Tests that write in(kPatience) inside a loop give each request its own ten seconds.
Clock::time_point in(Clock::duration d) { return Clock::now() + d; }

// An empty part is found in any text. A table row that expects an error but leaves errorPart out
// would therefore check only that the call failed, not why.
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Starts a server or records a test failure and returns null. ASSERT macros return from the
// enclosing function without a value, so they can't be used here. The caller has to follow up with
// ASSERT_TRUE(server) to stop before the null pointer is used.
std::unique_ptr<TestServer> serve(test::Handler handler) {
  auto server = TestServer::start(std::move(handler));
  if (!server) {
    ADD_FAILURE() << "test server: " << server.error().text;
    return nullptr;
  }
  // The pointer is moved out of the result because a unique_ptr can't be copied; the caller
  // becomes the server's owner, and dropping the pointer stops the server.
  return std::move(*server);
}

// The request-target of a request head.
std::string targetOf(const std::string &request) {
  // For "GET /x HTTP/1.1" the first space is at 3, so start is 4; the next space is at 6, which
  // gives the two characters "/x". Text without a space comes back whole, because npos + 1 wraps
  // round to 0.
  const auto start = request.find(' ') + 1;
  return request.substr(start, request.find(' ', start) - start);
}

// Keeps the order of the requests, so a test can compare the whole path a redirect chain took with
// a plain list.
std::vector<std::string> targetsOf(const std::vector<std::string> &requests) {
  std::vector<std::string> targets;
  for (const auto &r : requests)
    targets.push_back(targetOf(r));
  return targets;
}

// ---------------------------------------------------------------------------
// URL parser

struct UrlCase {
  std::string input;
  std::optional<HttpUrl> expected; // nothing: an error
  std::string errorPart = {};      // part of the error text
};

// Each row gives either the three parts of the parsed URL or a piece of the error text. Error rows
// match only a piece, so the wording around it can change without breaking the table.
TEST(HttpUrlTest, ParsesAsTheTableSays) {
  // The accepted rows fix the normal form: a lower-case host, port 80 when none is given, "/" for
  // a missing path, and no fragment. Dot segments are resolved in the path but not in the query:
  // "/a/./b/../c" becomes "/a/c", while "/a?b/../c" stays as it is. Percent escapes are left
  // undecoded.
  const std::vector<UrlCase> cases = {
      {"http://127.0.0.1:8765/api/portable/info",
       HttpUrl{"127.0.0.1", 8765, "/api/portable/info"}},
      {"http://localhost:8080", HttpUrl{"localhost", 8080, "/"}},
      {"http://127.0.0.1", HttpUrl{"127.0.0.1", 80, "/"}},
      {"http://127.0.0.1/", HttpUrl{"127.0.0.1", 80, "/"}},
      {"HTTP://LocalHost:1/x?y=1#frag", HttpUrl{"localhost", 1, "/x?y=1"}},
      {"http://127.0.0.1:65535?q", HttpUrl{"127.0.0.1", 65535, "/?q"}},
      {"http://127.0.0.1:8#f", HttpUrl{"127.0.0.1", 8, "/"}},
      {"http://127.0.0.1:00080/", HttpUrl{"127.0.0.1", 80, "/"}},
      {"http://127.0.0.1:8/a/./b/../c", HttpUrl{"127.0.0.1", 8, "/a/c"}},
      {"http://127.0.0.1:8/a/../../..", HttpUrl{"127.0.0.1", 8, "/"}},
      {"http://127.0.0.1:8/a?b/../c", HttpUrl{"127.0.0.1", 8, "/a?b/../c"}},
      {"http://127.0.0.1:8/%41%20b", HttpUrl{"127.0.0.1", 8, "/%41%20b"}},
      {"https://127.0.0.1/", std::nullopt, "https"},
      {"HTTPS://localhost:8443/", std::nullopt, "https"},
      {"ftp://127.0.0.1/", std::nullopt, "not an http"},
      {"127.0.0.1:80/", std::nullopt, "not an http"},
      {"", std::nullopt, "not an http"},
      {"http:/127.0.0.1/", std::nullopt, "//"},
      {"http://example.com/", std::nullopt, "not loopback"},
      {"http://127.0.0.2/", std::nullopt, "not loopback"},
      {"http://127.1/", std::nullopt, "not loopback"},
      {"http://localhost./", std::nullopt, "not loopback"},
      {"http://0.0.0.0:80/", std::nullopt, "not loopback"},
      {"http://[::1]:80/", std::nullopt, "IPv6"},
      {"http://user@127.0.0.1/", std::nullopt, "user info"},
      {"http://127.0.0.1@example.com/", std::nullopt, "user info"},
      {"http://:80/", std::nullopt, "no host"},
      {"http:///x", std::nullopt, "no host"},
      {"http://127.0.0.1:/", std::nullopt, "empty port"},
      {"http://127.0.0.1:0/", std::nullopt, "out of range"},
      {"http://127.0.0.1:65536/", std::nullopt, "out of range"},
      {"http://127.0.0.1:99999999999999999999/", std::nullopt, "out of range"},
      {"http://127.0.0.1:8a/", std::nullopt, "not a number"},
      {"http://127.0.0.1:-1/", std::nullopt, "not a number"},
      {"http://127.0.0.1:+8/", std::nullopt, "not a number"},
      {"http://127.0.0.1/a b", std::nullopt, "space"},
      {"http://127.0.0.1/\r\nX-Injected: 1", std::nullopt, "control"},
      {"http://127.0.0.1/caf\xc3\xa9", std::nullopt, "non-ASCII"},
  };
  for (const auto &c : cases) {
    // Adds the input to the message of each check below, since a line number inside the loop
    // wouldn't tell which row failed.
    SCOPED_TRACE("URL: " + c.input);
    const auto url = parseHttpUrl(c.input);
    if (c.expected) {
      // ASSERT rather than EXPECT, because the next lines dereference the result. The price is
      // that the first row with the wrong kind of outcome ends the whole test.
      ASSERT_TRUE(url) << url.error();
      EXPECT_EQ(url->host, c.expected->host);
      EXPECT_EQ(url->port, c.expected->port);
      EXPECT_EQ(url->path, c.expected->path);
    } else {
      ASSERT_FALSE(url) << url->text();
      EXPECT_TRUE(contains(url.error(), c.errorPart)) << url.error();
    }
  }
}

// The text form has to parse back to an equal URL. The inputs cover a missing port and path, a
// query, upper-case letters, and doubled slashes, which must not be merged.
TEST(HttpUrlTest, TextAlwaysNamesThePortAndParsesBack) {
  for (const std::string input :
       {"http://localhost", "http://127.0.0.1:8765/a/b?c=d",
        "HTTP://LOCALHOST:9//double//slash"}) {
    const auto url = parseHttpUrl(input);
    ASSERT_TRUE(url) << url.error();
    const auto again = parseHttpUrl(url->text());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *url) << url->text();
  }
  // The round trip alone would also pass if the default port were left out of the text, so the
  // written ":80" is checked by itself.
  EXPECT_EQ(parseHttpUrl("http://localhost")->text(), "http://localhost:80/");
}

// ---------------------------------------------------------------------------
// Redirect resolution

struct RedirectCase {
  std::string location;
  std::string expected; // the resolved URL's text, or "" for an error
  std::string errorPart = {};
};

// Rows are compared through text(), so the expected side is in normal form: it shows the port even
// where the Location names none.
TEST(HttpRedirectTest, ResolvesAsTheTableSays) {
  // The base has a directory part, a last segment and a query, so that each kind of reference
  // replaces a different amount of it.
  const auto base = parseHttpUrl("http://127.0.0.1:8000/a/b/c?q");
  ASSERT_TRUE(base);
  // A relative path replaces the last segment: "d" against "/a/b/c?q" gives "/a/b/d". "?y" keeps
  // the path and replaces the query, and "#f" keeps both. Climbing above the root stops there, so
  // "../../../../d" gives "/d". In "./a:b" the leading "./" keeps "a:" from being read as a
  // scheme, as "mailto:" is in the error rows.
  const std::vector<RedirectCase> cases = {
      // Absolute http URLs, any loopback port.
      {"http://localhost:9000/p", "http://localhost:9000/p"},
      {"HTTP://127.0.0.1:1", "http://127.0.0.1:1/"},
      {"http://127.0.0.1:8000/x/../y", "http://127.0.0.1:8000/y"},
      // Network-path reference.
      {"//localhost:9/z", "http://localhost:9/z"},
      {"//127.0.0.1/z", "http://127.0.0.1:80/z"},
      // Absolute paths.
      {"/x", "http://127.0.0.1:8000/x"},
      {"/", "http://127.0.0.1:8000/"},
      {"/x?y#z", "http://127.0.0.1:8000/x?y"},
      {"/./x/../y/.", "http://127.0.0.1:8000/y/"},
      {"/../../x", "http://127.0.0.1:8000/x"},
      // Relative references (RFC 3986 section 5.4 style).
      {"d", "http://127.0.0.1:8000/a/b/d"},
      {"./d", "http://127.0.0.1:8000/a/b/d"},
      {"d/", "http://127.0.0.1:8000/a/b/d/"},
      {".", "http://127.0.0.1:8000/a/b/"},
      {"./", "http://127.0.0.1:8000/a/b/"},
      {"..", "http://127.0.0.1:8000/a/"},
      {"../d", "http://127.0.0.1:8000/a/d"},
      {"../..", "http://127.0.0.1:8000/"},
      {"../../../../d", "http://127.0.0.1:8000/d"},
      {"g;x=1/../y", "http://127.0.0.1:8000/a/b/y"},
      {"d?x#y", "http://127.0.0.1:8000/a/b/d?x"},
      {"?y", "http://127.0.0.1:8000/a/b/c?y"},
      {"#f", "http://127.0.0.1:8000/a/b/c?q"},
      {"./a:b", "http://127.0.0.1:8000/a/b/a:b"},
      {"d/a:b", "http://127.0.0.1:8000/a/b/d/a:b"},
      // Errors.
      {"", "", "empty"},
      {"https://127.0.0.1:8443/", "", "https"},
      {"HTTPS://localhost/", "", "https"},
      {"ftp://127.0.0.1/", "", "ftp"},
      {"mailto:someone", "", "mailto"},
      {"http://example.com/", "", "not loopback"},
      {"//example.com/x", "", "not loopback"},
      {"http://localhost:0/", "", "out of range"},
      {"/a b", "", "space"},
      {"/a\r\nSet-Cookie: x", "", "control"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("Location: " + c.location);
    const auto url = resolveRedirect(*base, c.location);
    // An empty expected text can stand for an error because a resolved URL's text is at least a
    // scheme, host, port and path.
    if (!c.expected.empty()) {
      ASSERT_TRUE(url) << url.error();
      EXPECT_EQ(url->text(), c.expected);
    } else {
      ASSERT_FALSE(url) << url->text();
      EXPECT_TRUE(contains(url.error(), c.errorPart)) << url.error();
    }
  }
}

// With the base path "/" there is no directory to climb out of, so "x" and "../x" end up at the
// same place. The base is given without a path, which also shows that the parser's default "/" is
// good enough to resolve against.
TEST(HttpRedirectTest, RelativeToTheRootPath) {
  const auto base = parseHttpUrl("http://localhost:5");
  ASSERT_TRUE(base);
  EXPECT_EQ(resolveRedirect(*base, "x")->text(), "http://localhost:5/x");
  EXPECT_EQ(resolveRedirect(*base, "../x")->text(), "http://localhost:5/x");
  EXPECT_EQ(resolveRedirect(*base, "?q")->text(), "http://localhost:5/?q");
}

// Runs through the whole range of codes the head parser accepts, 100 to 599, so a neighbour such
// as 300, 304 or 306 can't slip in unnoticed.
TEST(HttpRedirectTest, FollowsExactlyTheFiveRedirectStatuses) {
  for (int status = 100; status < 600; ++status) {
    const bool expected = status == 301 || status == 302 || status == 303 ||
                          status == 307 || status == 308;
    EXPECT_EQ(isRedirectStatus(status), expected) << status;
  }
}

// ---------------------------------------------------------------------------
// Response-head parser

struct HeadCase {
  std::string name;
  std::string input;
  HeadProgress expected;
};

// Leaving location out means the head has no such field, whereas done(302, "") means the field was
// there with an empty value. The two don't compare equal, and the table has a row for each.
HeadProgress done(int status, std::optional<std::string> location = {}) {
  return ResponseHead{status, std::move(location)};
}
HeadProgress malformed(std::string reason) {
  return HeadMalformed{std::move(reason)};
}
const HeadProgress kNeedMore = HeadNeedMore{};
// Outcomes are compared whole, reason included, so this has to match the parser's message to the
// letter.
const std::string kBadStatusLine =
    "malformed status line (expected \"HTTP/1.x NNN ...\")";

// The outcome of feeding input in pieces of size chunk (0: all at once).
HeadProgress feedInPieces(std::string_view input, std::size_t chunk) {
  ResponseHeadParser parser;
  // Zero needs its own branch: as a step in the loop below it would never advance.
  if (chunk == 0)
    return parser.feed(input);
  // Starts from the parser's initial outcome, since an empty input never enters the loop. That is
  // how the "nothing yet" row gets its answer for the non-zero sizes.
  HeadProgress last = parser.progress();
  // The last piece may be shorter, as substr stops at the end: 10 bytes in pieces of 7 go in as 7
  // and 3. The loop doesn't stop at a final outcome, so bytes after it are fed too and must not
  // change it.
  for (std::size_t at = 0; at < input.size(); at += chunk)
    last = parser.feed(input.substr(at, chunk));
  return last;
}

// Each row must give the same outcome however the bytes are cut up. A parser that looked only
// within the current piece would pass with the whole input and fail with small pieces.
TEST(HttpHeadParserTest, ParsesAsTheTableSays) {
  using namespace std::string_literals;
  // Rows with a NUL inside carry the s suffix. Without it the string would be built from a pointer
  // and end at the NUL: "NUL in reason" would shrink to "HTTP/1.1 200 O", an unfinished status
  // line that only needs more input. Among the other rows, a folded Location is joined with one
  // space, giving "/a b", and the Location of a 103 head is dropped along with that head, while
  // 101 ends the parse although it is a 1xx code.
  const std::vector<HeadCase> cases = {
      {"ok", "HTTP/1.1 200 OK\r\n\r\n", done(200)},
      {"with body", "HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\nbody",
       done(404)},
      {"no reason", "HTTP/1.1 200\r\n\r\n", done(200)},
      {"empty reason", "HTTP/1.1 503 \r\n\r\n", done(503)},
      {"reason with tab", "HTTP/1.1 200 A\tB \xe9\r\n\r\n", done(200)},
      {"bare LF", "HTTP/1.1 302 Found\nLocation:  /next \n\n",
       done(302, "/next")},
      {"mixed endings", "HTTP/1.1 200 OK\nA: b\r\n\n", done(200)},
      {"Location any case",
       "HTTP/1.1 301 Moved\r\nlOcAtIoN:\thttp://localhost:1/x\t\r\n\r\n",
       done(301, "http://localhost:1/x")},
      {"empty Location", "HTTP/1.1 302 F\r\nLocation:\r\n\r\n", done(302, "")},
      {"Location on other statuses",
       "HTTP/1.1 201 Created\r\nLocation: /n\r\n\r\n", done(201, "/n")},
      {"Location-like names",
       "HTTP/1.1 302 F\r\nContent-Location: /a\r\nX-Location: /b\r\n\r\n",
       done(302)},
      {"folded Location", "HTTP/1.1 302 F\r\nLocation: /a\r\n  b\r\n\r\n",
       done(302, "/a b")},
      {"folded other field",
       "HTTP/1.1 302 F\r\nX: 1\r\n 2\r\nLocation: /a\r\n\r\n", done(302, "/a")},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n", done(200)},
      {"HTTP/1.9", "HTTP/1.9 200 OK\r\n\r\n", done(200)},
      {"1xx interim, then 599", "HTTP/1.1 199 x\r\n\r\nHTTP/1.1 599 y\r\n\r\n",
       done(599)},
      {"interim responses skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
       "Link: </x>\r\nLocation: /ignored\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
       done(200)},
      {"101 is final", "HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\nrest",
       done(101)},
      {"token characters", "HTTP/1.1 200 OK\r\n!#$%&'*+-.^_`|~09az: v\r\n\r\n",
       done(200)},
      {"value with controls kept", "HTTP/1.1 200 OK\r\nX: \x01\x7f\r\n\r\n",
       done(200)},

      {"nothing yet", "", kNeedMore},
      {"partial HTTP", "HTT", kNeedMore},
      {"partial code", "HTTP/1.1 20", kNeedMore},
      {"status line only", "HTTP/1.1 200 OK\r\n", kNeedMore},
      {"CR pending", "HTTP/1.1 200\r", kNeedMore},
      {"headers pending", "HTTP/1.1 200 OK\r\nX: y\r\n", kNeedMore},
      {"blank line half there", "HTTP/1.1 200 OK\r\nX: y\r\n\r", kNeedMore},
      {"after interim", "HTTP/1.1 100 Continue\r\n\r\n", kNeedMore},

      {"garbage", "<html><body>hello</body></html>", malformed(kBadStatusLine)},
      {"garbage line", "garbage\r\n\r\n", malformed(kBadStatusLine)},
      {"lower case name", "http/1.1 200 OK\r\n\r\n", malformed(kBadStatusLine)},
      {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", malformed(kBadStatusLine)},
      {"HTTP/1.x", "HTTP/1.x 200 OK\r\n\r\n", malformed(kBadStatusLine)},
      {"HTTP/0.9", "HTTP/0.9 200 OK\r\n\r\n", malformed(kBadStatusLine)},
      {"two spaces", "HTTP/1.1  200 OK\r\n\r\n", malformed(kBadStatusLine)},
      {"leading space", " HTTP/1.1 200 OK\r\n\r\n", malformed(kBadStatusLine)},
      {"leading blank line", "\r\nHTTP/1.1 200 OK\r\n\r\n",
       malformed(kBadStatusLine)},
      {"two digits", "HTTP/1.1 99 x\r\n\r\n", malformed(kBadStatusLine)},
      {"four digits", "HTTP/1.1 2000\r\n\r\n", malformed(kBadStatusLine)},
      {"code 600", "HTTP/1.1 600 x\r\n\r\n", malformed(kBadStatusLine)},
      {"code 099", "HTTP/1.1 099 x\r\n\r\n", malformed(kBadStatusLine)},
      {"letter in code", "HTTP/1.1 20x OK\r\n\r\n", malformed(kBadStatusLine)},
      {"tab after code", "HTTP/1.1 200\tOK\r\n\r\n", malformed(kBadStatusLine)},
      {"short line", "HTTP/1.1 20\r\n\r\n", malformed(kBadStatusLine)},
      {"CR in reason", "HTTP/1.1 200 O\rK\r\n\r\n", malformed(kBadStatusLine)},
      {"two CRs", "HTTP/1.1 200 OK\r\r\n\r\n", malformed(kBadStatusLine)},
      {"NUL in reason", "HTTP/1.1 200 O\0K\r\n\r\n"s,
       malformed(kBadStatusLine)},
      {"NUL in version", "HTTP\0"s, malformed(kBadStatusLine)},
      {"no colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n",
       malformed("header line without a colon")},
      {"space in name", "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n",
       malformed("malformed header name")},
      {"space before colon", "HTTP/1.1 200 OK\r\nLocation : /x\r\n\r\n",
       malformed("malformed header name")},
      {"empty name", "HTTP/1.1 200 OK\r\n: x\r\n\r\n",
       malformed("malformed header name")},
      {"two Locations",
       "HTTP/1.1 302 F\r\nLocation: /a\r\nlocation: /a\r\n\r\n",
       malformed("more than one Location field")},
      {"fold first", "HTTP/1.1 200 OK\r\n folded\r\n\r\n",
       malformed("continuation line without a field")},
      {"stray CR", "HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n",
       malformed("stray CR in a header line")},
      {"CR-only line ending", "HTTP/1.1 200 OK\r\nX: a\r\r\n\r\n",
       malformed("stray CR in a header line")},
      {"NUL in field", "HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n"s,
       malformed("NUL in a header line")},
      {"bad interim", "HTTP/1.1 100 Continue\r\n\r\nnope\r\n\r\n",
       malformed(kBadStatusLine)},
  };
  for (const auto &c : cases) {
    // Size 1 puts a cut between every CR and its LF and inside the blank line; 2 and 7 move the
    // cuts to other places. 64 takes short inputs in one piece and splits only the longer ones.
    for (const std::size_t chunk : {0, 1, 2, 7, 64}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(chunk));
      const auto got = feedInPieces(c.input, chunk);
      EXPECT_EQ(got, c.expected);
    }
  }
}

// The status line is judged byte by byte, not once its end has arrived. Here the third digit of
// the code turns out to be a letter, and "<" already fails as the first byte. Without this, a peer
// that speaks another protocol and sends no line end would be noticed only at the deadline.
TEST(HttpHeadParserTest, GarbageFailsBeforeAnyLineEnd) {
  ResponseHeadParser parser;
  EXPECT_EQ(parser.feed("HTTP/1.1 2"), kNeedMore);
  EXPECT_EQ(parser.feed("0"), kNeedMore);
  EXPECT_EQ(parser.feed("x"), malformed(kBadStatusLine));
  ResponseHeadParser other;
  EXPECT_EQ(other.feed("<"), malformed(kBadStatusLine));
}

TEST(HttpHeadParserTest, StopsAtTheBlankLineAndKeepsItsOutcome) {
  ResponseHeadParser parser;
  const std::string head = "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n";
  EXPECT_EQ(parser.feed(head + "body bytes, never looked at"), done(302, "/x"));
  // consumed() counts up to and including the blank line, so the body bytes that came in the same
  // piece are left out.
  EXPECT_EQ(parser.consumed(), head.size());
  EXPECT_EQ(parser.feed("\0garbage\r\n\r\n"), done(302, "/x"));
  EXPECT_EQ(parser.consumed(), head.size());

  // A malformed outcome is final: a correct head fed afterwards doesn't revive the parser, so a
  // new response needs a new parser.
  ResponseHeadParser bad;
  EXPECT_EQ(bad.feed("nope"), malformed(kBadStatusLine));
  EXPECT_EQ(bad.feed("HTTP/1.1 200 OK\r\n\r\n"), malformed(kBadStatusLine));
}

// A head of exactly size bytes, blank line included.
std::string headOfSize(std::size_t size) {
  // The fixed parts take 27 bytes here and 4 for the end, so size has to be at least 31; below
  // that the unsigned subtraction wraps and append throws. For 65536 the filler is 65505 bytes.
  std::string head = "HTTP/1.1 200 OK\r\nX-Filler: ";
  const std::string end = "\r\n\r\n";
  head.append(size - head.size() - end.size(), 'a');
  return head + end;
}

// The cap is inclusive: a head of exactly 65536 bytes is accepted, and one byte more is an error.
TEST(HttpHeadParserTest, CapsTheHeadAt64KiB) {
  const auto cap = ResponseHeadParser::kMaxHeadBytes;
  // Pins the constant, because the expected messages below spell out "64 KiB" and would be wrong
  // for another cap.
  ASSERT_EQ(cap, 65536u);
  // The limit has to fall on the same byte however the input is cut. 4096 goes into 65536 exactly
  // 16 times, so the head ends on a piece boundary; pieces of 1000 leave a last one of 536 bytes.
  for (const std::size_t chunk : {0, 1000, 4096}) {
    SCOPED_TRACE("pieces of " + std::to_string(chunk));
    EXPECT_EQ(feedInPieces(headOfSize(cap), chunk), done(200));
    EXPECT_EQ(feedInPieces(headOfSize(cap + 1), chunk),
              malformed("response head over 64 KiB"));
    // A header block that never ends fails at the cap, without waiting.
    EXPECT_EQ(feedInPieces(headOfSize(cap).substr(0, cap - 1), chunk),
              kNeedMore);
    // One endless header line of 65556 bytes in all. The cap therefore has to work on bytes
    // received and can't wait for a line to be complete.
    EXPECT_EQ(
        feedInPieces("HTTP/1.1 200 OK\r\nX: " + std::string(cap, 'a'), chunk),
        malformed("response head over 64 KiB"));
  }
  // Interim heads count towards the cap.
  const std::string interim = "HTTP/1.1 103 Early Hints\r\n\r\n";
  // The interim head is 28 bytes, so 65508 are left for the final one. The same pair with one byte
  // more fails, which it wouldn't if the count started again after each interim head.
  EXPECT_EQ(feedInPieces(interim + headOfSize(cap - interim.size()), 0),
            done(200));
  EXPECT_EQ(feedInPieces(interim + headOfSize(cap - interim.size() + 1), 0),
            malformed("response head over 64 KiB"));
}

// The URL says localhost, but the Host line carries 127.0.0.1. The comparison is exact, so an
// added header such as User-Agent would fail here.
TEST(HttpHeadParserTest, RequestTextIsExactlyThreeLines) {
  const auto url = parseHttpUrl("http://localhost:8765/api/portable/info?a=b");
  ASSERT_TRUE(url);
  EXPECT_EQ(requestText(*url), "GET /api/portable/info?a=b HTTP/1.1\r\n"
                               "Host: 127.0.0.1:8765\r\n"
                               "Connection: close\r\n\r\n");
}

// ---------------------------------------------------------------------------
// The test server itself

TEST(TestServerTest, RefusesABusyPortAndTakesAGivenFreeOne) {
  auto first = serve(test::always(test::respond(test::response(200, "OK"))));
  ASSERT_TRUE(first);
  // Read before the server is destroyed below, since the number is needed to start another one on
  // the same port.
  const auto port = first->port();
  EXPECT_NE(port, 0);
  // Calls start directly, not through serve, because failure is the expected outcome here and
  // serve would record it as a test failure.
  const auto second = TestServer::start(test::always(test::silent()), port);
  EXPECT_FALSE(second) << "a second server bound busy port " << port;

  first.reset(); // frees the port
  auto again = TestServer::start(
      test::always(test::respond(test::response(204, "No Content"))), port);
  ASSERT_TRUE(again) << again.error().text;
  // Checks that the requested port was really taken; the request after it shows that the server
  // also answers there.
  EXPECT_EQ((*again)->port(), port);
  EXPECT_EQ(httpGetStatus((*again)->url("/"), in(kPatience)), 204);
}

// If stopping waited for open connections, the one-hour pause between bytes would make this test
// hang, and so would the connection that never gets an answer.
TEST(TestServerTest, StopsWhileConnectionsAreHeldOrDribbling) {
  auto held = serve(test::always(test::silent()));
  auto slow = serve(test::always(
      test::dribble(test::response(200, "OK"), 1, std::chrono::hours(1))));
  ASSERT_TRUE(held && slow);
  // The two short requests are expected to run out of time. Their purpose is to get each server
  // into the middle of serving a connection before it is destroyed.
  EXPECT_FALSE(httpGetStatus(held->url("/"), in(200ms)));
  EXPECT_FALSE(httpGetStatus(slow->url("/"), in(200ms)));
  // The destructors end both servers with the connections still held.
  held.reset();
  slow.reset();
}

// ---------------------------------------------------------------------------
// httpGetStatus

TEST(HttpGetStatusTest, Answers200) {
  auto server = serve(test::always(
      test::respond(test::response(200, "OK", {}, "{\"ok\": true}"))));
  ASSERT_TRUE(server);
  const auto status =
      httpGetStatus(server->url("/api/portable/info"), in(kPatience));
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, 200);
}

// An error status is an answer, not a failure: the result holds a value even for 500. 304 is in
// the list because it is a 3xx code that isn't followed.
TEST(HttpGetStatusTest, AnswersOtherStatusesAsValues) {
  for (const int code : {204, 304, 404, 500, 503}) {
    auto server =
        serve(test::always(test::respond(test::response(code, "Whatever"))));
    ASSERT_TRUE(server);
    const auto status = httpGetStatus(server->url("/"), in(kPatience));
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_EQ(*status, code);
  }
}

TEST(HttpGetStatusTest, AnswersEachResponseOfAStatusSequence) {
  // The handlers are used in order, one for each request, and the last one stays in use once the
  // list has run out.
  auto server = serve(test::sequence({
      test::respond(test::response(503, "Service Unavailable")),
      test::respond(test::response(503, "Service Unavailable")),
      test::respond(test::response(200, "OK")),
  }));
  ASSERT_TRUE(server);
  std::vector<int> seen;
  // One request more than the sequence has entries, so the fourth answer shows the repeated 200.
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
  // The body is 1 MiB and goes out in pieces of 4096 bytes an hour apart. The first piece holds
  // the whole head, so an answer within ten seconds is possible only if the rest isn't waited for.
  ASSERT_TRUE(server);
  const auto status = httpGetStatus(server->url("/"), in(kPatience));
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, 200);
}

// Covers the socket side of what the parser table does with pieces of one byte, across a redirect
// and an interim response. The second hop has to skip the 100 head and report the 201 behind it.
TEST(HttpGetStatusTest, ReadsHeadsThatArriveByteByByte) {
  auto server = serve([](const std::string &request) {
    if (targetOf(request) == "/")
      return test::dribble(
          test::response(302, "Found", {{"Location", "/there"}}), 1, 1ms);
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
  // Captures by value, because the handler is called long after this function has returned.
  return [last, status](const std::string &request) {
    const auto target = targetOf(request);
    // Skips the three characters "/r/", so "/r/10" gives 10. std::stoi throws if no digits follow,
    // so a chain has to be entered at a "/r/N" target.
    const int n = std::stoi(target.substr(3));
    if (n >= last)
      return test::respond(test::response(200, "OK"));
    return test::respond(test::redirect(status, "/r/" + std::to_string(n + 1)));
  };
}

// The limit is inclusive. "/r/0" to "/r/9" redirect, which makes ten, and "/r/10" answers 200, so
// the server sees 11 requests.
TEST(HttpGetStatusTest, FollowsTenRedirects) {
  auto server = serve(redirectChain(10));
  ASSERT_TRUE(server);
  const auto status = httpGetStatus(server->url("/r/0"), in(kPatience));
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(server->requests().size(), 11u);
  EXPECT_EQ(targetsOf(server->requests()).back(), "/r/10");
}

// One hop longer: "/r/10" redirects as well. The server still sees 11 requests, as the call gives
// up after reading that answer and never asks for "/r/11".
TEST(HttpGetStatusTest, FailsOnTheEleventhRedirect) {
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
  // A chain of two shows that the status is followed more than once: "/r/0", "/r/1" and "/r/2"
  // make three requests.
  for (const int code : {301, 302, 303, 307, 308}) {
    auto server = serve(redirectChain(2, code));
    ASSERT_TRUE(server);
    EXPECT_EQ(httpGetStatus(server->url("/r/0"), in(kPatience)), 200) << code;
    EXPECT_EQ(server->requests().size(), 3u) << code;
  }
}

// The request count is the real check here. The server gives the same answer to any target, so a
// client that did go to "/elsewhere" would return the same code.
TEST(HttpGetStatusTest, DoesNotFollowOtherStatusesWithALocation) {
  for (const int code : {300, 304, 305, 306, 201}) {
    auto server = serve(test::always(test::respond(
        test::response(code, "X", {{"Location", "/elsewhere"}}))));
    ASSERT_TRUE(server);
    EXPECT_EQ(httpGetStatus(server->url("/"), in(kPatience)), code);
    EXPECT_EQ(server->requests().size(), 1u);
  }
}

// Each Location is resolved against the URL that sent it, not the first one. "next?step=2" from
// "/app/start" gives "/app/next?step=2", and "../done#fragment" from there gives "/done", with the
// fragment left out of the request.
TEST(HttpGetStatusTest, FollowsARelativeRedirect) {
  auto server = serve([](const std::string &request) {
    const auto target = targetOf(request);
    if (target == "/app/start")
      return test::respond(test::redirect(302, "next?step=2"));
    if (target == "/app/next?step=2")
      return test::respond(test::redirect(307, "../done#fragment"));
    if (target == "/done")
      return test::respond(test::response(200, "OK"));
    // A wrongly resolved target ends here, so it shows up as status 404 and in the request list
    // rather than as a hang.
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

// The target server has to start first, because its port goes into the other server's Location.
TEST(HttpGetStatusTest, FollowsARedirectToAnotherLoopbackPort) {
  auto target = serve(test::always(test::respond(test::response(200, "OK"))));
  ASSERT_TRUE(target);
  auto server = serve(test::always(test::respond(test::redirect(
      301, "http://localhost:" + std::to_string(target->port()) + "/x"))));
  ASSERT_TRUE(server);
  EXPECT_EQ(httpGetStatus(server->url("/"), in(kPatience)), 200);
  // ASSERT, because the next line indexes the first request. That request must carry the new port
  // in its Host line, not the port of the server that redirected.
  ASSERT_EQ(target->requests().size(), 1u);
  EXPECT_EQ(target->requests()[0], "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" +
                                       std::to_string(target->port()) +
                                       "\r\nConnection: close\r\n\r\n");
}

// The refusal comes back as an error rather than as the 301 itself, so a caller can't mistake an
// unfollowed redirect for the final status.
TEST(HttpGetStatusTest, RefusesAnHttpsRedirect) {
  auto server = serve(test::always(
      test::respond(test::redirect(301, "https://127.0.0.1:8443/secure"))));
  ASSERT_TRUE(server);
  const auto status = httpGetStatus(server->url("/"), in(kPatience));
  ASSERT_FALSE(status) << "answered " << *status;
  EXPECT_TRUE(contains(status.error().text, "https")) << status.error().text;
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST(HttpGetStatusTest, RefusesARedirectOffLoopback) {
  auto server = serve(
      test::always(test::respond(test::redirect(302, "http://example.com/"))));
  ASSERT_TRUE(server);
  const auto status = httpGetStatus(server->url("/"), in(kPatience));
  ASSERT_FALSE(status) << "answered " << *status;
  EXPECT_TRUE(contains(status.error().text, "not loopback"))
      << status.error().text;
}

// Without a Location there is nowhere to go, and a bare 302 isn't handed out as a value either.
TEST(HttpGetStatusTest, RefusesARedirectWithoutLocation) {
  auto server =
      serve(test::always(test::respond(test::response(302, "Found"))));
  ASSERT_TRUE(server);
  const auto status = httpGetStatus(server->url("/"), in(kPatience));
  ASSERT_FALSE(status) << "answered " << *status;
  EXPECT_TRUE(contains(status.error().text, "without a Location"))
      << status.error().text;
}

TEST(HttpGetStatusTest, FailsOnGarbage) {
  // The connection stays open: the garbage alone is the failure.
  auto server = serve(test::always(
      test::dribble("SSH-2.0-OpenSSH_9.2\r\n\r\n", 0, 0ms, /*hold=*/true)));
  ASSERT_TRUE(server);
  const auto status = httpGetStatus(server->url("/"), in(kPatience));
  // The first byte, "S", can't start "HTTP", so the failure doesn't depend on the rest of the text
  // or on the ten-second deadline.
  ASSERT_FALSE(status) << "answered " << *status;
  EXPECT_TRUE(contains(status.error().text, "malformed status line"))
      << status.error().text;
}

TEST(HttpGetStatusTest, GivesUpAtTheDeadlineOnASilentServer) {
  auto server = serve(test::always(test::silent()));
  ASSERT_TRUE(server);
  const auto status = httpGetStatus(server->url("/"), in(300ms));
  ASSERT_FALSE(status) << "answered " << *status;
  EXPECT_FALSE(status.error().text.empty());
  // The connection was made, so the failure is a missing answer and not a refused connect. The
  // count also shows that the call made no second attempt.
  EXPECT_EQ(server->connections(), 1u);
}

TEST(HttpGetStatusTest, SharesOneDeadlineAcrossRedirects) {
  // Each hop answers promptly, only each redirect takes 100 ms to finish:
  // the chain as a whole can't fit in 300 ms.
  auto server = serve([](const std::string &request) {
    const int n = std::stoi(targetOf(request).substr(3));
    const auto head = test::redirect(302, "/r/" + std::to_string(n + 1));
    // The first piece leaves out the last two bytes, the CR LF of the blank line. Each head is
    // therefore complete only after the 100 ms pause.
    return test::dribble(head, head.size() - 2, 100ms);
  });
  ASSERT_TRUE(server);
  const auto status = httpGetStatus(server->url("/r/0"), in(300ms));
  ASSERT_FALSE(status) << "answered " << *status;
  // About three hops fit into 300 ms. If each hop had a fresh deadline, the chain would run on to
  // the redirect limit at 11 requests, so a count below 10 shows that it was time that ended it.
  EXPECT_LT(server->requests().size(), 10u);
}

TEST(HttpGetStatusTest, FailsOnAHeaderBlockThatNeverEnds) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  // Adds 112-byte lines until the head is over 200 KiB, about three times the cap, and never adds
  // the blank line. With the connection held open, only the cap can produce the expected message.
  while (head.size() < 200 * 1024)
    head += "X-Filler: " + std::string(100, 'f') + "\r\n";
  auto server = serve(test::always(test::dribble(head, 0, 0ms, /*hold=*/true)));
  ASSERT_TRUE(server);
  const auto status = httpGetStatus(server->url("/"), in(kPatience));
  ASSERT_FALSE(status) << "answered " << *status;
  EXPECT_TRUE(contains(status.error().text, "64 KiB")) << status.error().text;
}

TEST(HttpGetStatusTest, FailsOnAConnectionClosedMidHead) {
  // Three places to stop: before any byte, inside a header name, and one LF short of the blank
  // line. In the last one the status is already known, but an unfinished head still isn't an
  // answer.
  for (const std::string sent :
       {"", "HTTP/1.1 200 OK\r\nContent-", "HTTP/1.1 200 OK\r\n\r"}) {
    auto server = serve(test::always(test::respond(sent)));
    ASSERT_TRUE(server);
    const auto status = httpGetStatus(server->url("/"), in(kPatience));
    ASSERT_FALSE(status) << "answered " << *status;
    EXPECT_TRUE(contains(status.error().text,
                         "connection closed before the response head"))
        << status.error().text;
  }
}

TEST(HttpGetStatusTest, SendsExactlyRequestLineHostAndConnectionClose) {
  auto server = serve(test::always(test::respond(test::response(200, "OK"))));
  ASSERT_TRUE(server);
  ASSERT_EQ(httpGetStatus(server->url("/api/portable/info?x=1"), in(kPatience)),
            200);
  const auto port = std::to_string(server->port());
  // No path and the name localhost: the request must still say "/" and 127.0.0.1.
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

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
  // The old value has to be read before the new one is set. It is copied into a string, because
  // the pointer from getenv may no longer be valid once the environment changes.
  ScopedEnv(std::string name, const std::string &value)
      : name_(std::move(name)) {
    if (const char *old = std::getenv(name_.c_str()))
      old_ = old;
    set(value.c_str());
  }
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }
  // A copy would restore the variable a second time, possibly after someone else had set it, so
  // copying is off.
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
  // Null means remove the variable, which is how the destructor undoes a variable that didn't
  // exist before.
  void set(const char *value) {
#ifdef _WIN32
    // With _putenv_s an empty value removes the variable, so on Windows setting "" and unsetting
    // come to the same.
    _putenv_s(name_.c_str(), value ? value : "");
#else
    if (value)
      ::setenv(name_.c_str(), value, 1);
    else
      ::unsetenv(name_.c_str());
#endif
  }
  std::string name_;
  std::optional<std::string> old_;
};

// The proxy answers 418 and the real server 200, so the status alone tells which one was reached.
// The connection count also catches a proxy that was contacted and then passed over.
TEST(HttpGetStatusTest, NeverGoesThroughAProxy) {
  auto proxy = serve(test::always(test::respond(test::response(418, "Proxy"))));
  auto server = serve(test::always(test::respond(test::response(200, "OK"))));
  ASSERT_TRUE(proxy && server);
  // Both spellings are set, since programs differ in which they read. The no_proxy pair is emptied
  // so that an exemption for loopback in the developer's own environment can't hide the use of a
  // proxy. Array elements are destroyed in reverse order, which matters on Windows, where names
  // ignore case: the second spelling saved the value set by the first and has to be undone before
  // it.
  const ScopedEnv env[] = {{"http_proxy", proxy->url("/")},
                           {"HTTP_PROXY", proxy->url("/")},
                           {"all_proxy", proxy->url("/")},
                           {"ALL_PROXY", proxy->url("/")},
                           {"no_proxy", ""},
                           {"NO_PROXY", ""}};
  EXPECT_EQ(httpGetStatus(server->url("/"), in(kPatience)), 200);
  EXPECT_EQ(proxy->connections(), 0u);
}

TEST(HttpGetStatusTest, FailsWhenNothingListens) {
  // Declared outside the block because the server has to be gone before the request. Starting one
  // and stopping it yields a port that was free a moment ago, without a fixed number that might be
  // in use.
  std::uint16_t port = 0;
  {
    auto server = serve(test::always(test::silent()));
    ASSERT_TRUE(server);
    port = server->port();
  }
  const auto status = httpGetStatus(
      "http://127.0.0.1:" + std::to_string(port) + "/", in(kPatience));
  EXPECT_FALSE(status);
}

// The last row isn't a URL at all; the others are well formed but use https or a host that isn't
// loopback. All four must fail with the same "bad URL" text, so a caller sees the cause and not a
// connection error.
TEST(HttpGetStatusTest, RefusesBadUrlsWithoutConnecting) {
  for (const char *url : {"https://127.0.0.1:8443/", "http://example.com/",
                          "http://10.0.0.1:80/", "not a url"}) {
    const auto status = httpGetStatus(url, in(kPatience));
    ASSERT_FALSE(status) << url;
    EXPECT_TRUE(contains(status.error().text, "bad URL"))
        << status.error().text;
  }
}

// The deadline lies one second in the past. The server is up and would answer 200, so only a check
// made before connecting can give both a failure and a count of zero connections.
TEST(HttpGetStatusTest, FailsAtOnceWhenTheDeadlineHasPassed) {
  auto server = serve(test::always(test::respond(test::response(200, "OK"))));
  ASSERT_TRUE(server);
  EXPECT_FALSE(httpGetStatus(server->url("/"), Clock::now() - 1s));
  EXPECT_EQ(server->connections(), 0u);
}

} // namespace
} // namespace launcher
