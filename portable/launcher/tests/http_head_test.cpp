// The response-head parser, as tables and split-independence checks, and
// the redirect statuses.
#include "http_head.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace launcher {

// Readable parser outcomes in failure messages (found by GoogleTest through
// argument-dependent lookup, hence outside the unnamed namespace).
void PrintTo(const HeadNeedMore &, std::ostream *os) { *os << "need more"; }
// The reason is printed as well, because two malformed outcomes may differ in nothing else.
void PrintTo(const HeadMalformed &bad, std::ostream *os) {
  *os << "malformed: " << bad.reason;
}
// The quotes make an empty Location visible. Nothing at all is printed for a head without the
// field, which is a different outcome.
void PrintTo(const ResponseHead &head, std::ostream *os) {
  *os << "done: " << head.status;
  if (head.location)
    *os << " Location=\"" << *head.location << '"';
}

namespace {

// Goes through every status the parser can let through, 100 to 599, so neighbours such as 300, 304
// and 306 are shown not to count as redirects.
TEST(HttpRedirectTest, FollowsExactlyTheFiveRedirectStatuses) {
  for (int status = 100; status < 600; ++status) {
    const bool expected = status == 301 || status == 302 || status == 303 ||
                          status == 307 || status == 308;
    EXPECT_EQ(isRedirectStatus(status), expected) << status;
  }
}

// The input is a std::string and not a C string, so that a row can hold NUL bytes.
struct HeadCase {
  std::string name;
  std::string input;
  HeadProgress expected;
};

// Leaving out location means that the head had no such field. That differs from done(302, ""),
// where the field was there with an empty value.
HeadProgress done(int status, std::optional<std::string> location = {}) {
  return ResponseHead{status, std::move(location)};
}
// The reason is part of the expected value, so a row also tells which rule turned the input down.
HeadProgress malformed(std::string reason) {
  return HeadMalformed{std::move(reason)};
}
const HeadProgress kNeedMore = HeadNeedMore{};
const std::string kBadStatusLine =
    "malformed status line (expected \"HTTP/1.x NNN ...\")";

// The outcome of feeding input in pieces of size chunk (0: all at once).
HeadProgress feedInPieces(std::string_view input, std::size_t chunk) {
  // One parser takes all the pieces, so whatever it has half read must survive from one call to
  // the next.
  ResponseHeadParser parser;
  // Needed as a case of its own: with a step of 0 the loop below would never advance.
  if (chunk == 0)
    return parser.feed(input);
  // For empty input the loop doesn't run, and this state of a fresh parser is the answer. The row
  // "nothing yet" relies on it.
  HeadProgress last = parser.progress();
  for (std::size_t at = 0; at < input.size(); at += chunk)
    last = parser.feed(input.substr(at, chunk));
  // Pieces are still fed after the parser has finished or failed, so the last answer is right only
  // if an outcome, once reached, stays.
  return last;
}

TEST(HttpHeadParserTest, ParsesAsTheTableSays) {
  using namespace std::string_literals;
  // Three groups: finished heads, heads that need more bytes, and malformed ones. Interim 1xx
  // heads are skipped together with their fields, so the /ignored of the 103 must not show up in
  // the final 200, while 101 counts as final. Rows with a NUL carry the s suffix, without which
  // the literal would be cut at that byte.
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
    // Pieces of 1 part every CR from its LF and every name from its colon, 2 and 7 cut at changing
    // places, and 0 gives all at once. The outcome has to be the same for each.
    for (const std::size_t chunk : {0u, 1u, 2u, 7u, 64u}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(chunk));
      const auto got = feedInPieces(c.input, chunk);
      EXPECT_EQ(got, c.expected);
    }
  }
}

// The status line is checked as its bytes arrive. A service that sends something else and then
// keeps the connection open is thus found out without waiting for a line end.
TEST(HttpHeadParserTest, GarbageFailsBeforeAnyLineEnd) {
  ResponseHeadParser parser;
  EXPECT_EQ(parser.feed("HTTP/1.1 2"), kNeedMore);
  EXPECT_EQ(parser.feed("0"), kNeedMore);
  // "HTTP/1.1 20" could still become a status line, but a letter as the third digit can't.
  EXPECT_EQ(parser.feed("x"), malformed(kBadStatusLine));
  ResponseHeadParser other;
  EXPECT_EQ(other.feed("<"), malformed(kBadStatusLine));
}

TEST(HttpHeadParserTest, StopsAtTheBlankLineAndKeepsItsOutcome) {
  ResponseHeadParser parser;
  const std::string head = "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n";
  EXPECT_EQ(parser.feed(head + "body bytes, never looked at"), done(302, "/x"));
  // Only the 36 bytes of the head count as consumed, although the same call also passed bytes of
  // the body.
  EXPECT_EQ(parser.consumed(), head.size());
  EXPECT_EQ(parser.feed("\0garbage\r\n\r\n"), done(302, "/x"));
  EXPECT_EQ(parser.consumed(), head.size());

  ResponseHeadParser bad;
  // A failure is final: the valid head that follows in the next call doesn't bring the parser
  // back.
  EXPECT_EQ(bad.feed("nope"), malformed(kBadStatusLine));
  EXPECT_EQ(bad.feed("HTTP/1.1 200 OK\r\n\r\n"), malformed(kBadStatusLine));
}

// A head of exactly size bytes, blank line included.
std::string headOfSize(std::size_t size) {
  std::string head = "HTTP/1.1 200 OK\r\nX-Filler: ";
  const std::string end = "\r\n\r\n";
  // The filler makes up the difference. The fixed parts take 27 and 4 bytes, so a size of 65536
  // gets 65505 letters. The size must be at least 31, since the subtraction is unsigned and would
  // wrap below that.
  head.append(size - head.size() - end.size(), 'a');
  return head + end;
}

TEST(HttpHeadParserTest, CapsTheHeadAt64KiB) {
  const auto cap = ResponseHeadParser::kMaxHeadBytes;
  // Pins the number, because the expected error text below names 64 KiB in words.
  ASSERT_EQ(cap, 65536u);
  // 4096 divides the cap evenly, so a piece ends exactly on it. With 1000 the cap falls inside the
  // 66th piece.
  for (const std::size_t chunk : {0u, 1000u, 4096u}) {
    SCOPED_TRACE("pieces of " + std::to_string(chunk));
    // The cap is inclusive: a head whose blank line ends on byte 65536 is accepted, and one byte
    // more is refused.
    EXPECT_EQ(feedInPieces(headOfSize(cap), chunk), done(200));
    EXPECT_EQ(feedInPieces(headOfSize(cap + 1), chunk),
              malformed("response head over 64 KiB"));
    // A header block that never ends fails at the cap, without waiting.
    EXPECT_EQ(feedInPieces(headOfSize(cap).substr(0, cap - 1), chunk),
              kNeedMore);
    // 20 bytes of fixed text and 65536 letters, with no line end after them: the cap must also
    // work in the middle of a line.
    EXPECT_EQ(
        feedInPieces("HTTP/1.1 200 OK\r\nX: " + std::string(cap, 'a'), chunk),
        malformed("response head over 64 KiB"));
  }
  // Interim heads count towards the cap.
  const std::string interim = "HTTP/1.1 103 Early Hints\r\n\r\n";
  EXPECT_EQ(feedInPieces(interim + headOfSize(cap - interim.size()), 0),
            done(200));
  // The second head alone would fit under the cap. Only together with the 28 bytes of the interim
  // head does it reach 65537.
  EXPECT_EQ(feedInPieces(interim + headOfSize(cap - interim.size() + 1), 0),
            malformed("response head over 64 KiB"));
}

} // namespace
} // namespace launcher
