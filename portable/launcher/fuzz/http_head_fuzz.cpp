// libFuzzer target for the HTTP probe's pure parsers: the response-head
// parser (http_head.hpp), the URL parser and redirect resolution (url.hpp).
// Besides the sanitizers' own checks it asserts:
//
// - the head parser's outcome, and how many bytes it took unless malformed,
//   don't depend on how the input is split into pieces;
// - a finished head ends exactly where the parser says (one byte less still
//   needs more), within the 64 KiB cap, with a status in 100..599;
// - every URL that the URL parser or redirect resolution accepts is on
//   loopback, has a port, an origin-form path of visible ASCII without a
//   fragment, and parses back to itself from its text.
//
// Input: the first byte picks the piece size and the base URL; the rest is
// fed as response bytes, parsed as a URL and resolved as a Location.
#include "http_head.hpp"
#include "url.hpp"

#include "fuzz_check.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace launcher;

HeadProgress feedInPieces(std::string_view input, std::size_t piece,
                          std::size_t *consumed) {
  ResponseHeadParser parser;
  HeadProgress last = parser.progress();
  for (std::size_t at = 0; at < input.size(); at += piece)
    last = parser.feed(input.substr(at, piece));
  FUZZ_CHECK(last == parser.progress());
  *consumed = parser.consumed();
  return last;
}

void checkUrl(const HttpUrl &url) {
  FUZZ_CHECK(url.host == "127.0.0.1" || url.host == "localhost");
  FUZZ_CHECK(url.port != 0);
  FUZZ_CHECK(!url.path.empty() && url.path.front() == '/');
  for (const char c : url.path)
    FUZZ_CHECK(c > 0x20 && c < 0x7f && c != '#');
  const auto again = parseHttpUrl(url.text());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == url);
  // The request line can't be split or extended by the path.
  FUZZ_CHECK(url.path.find_first_of(" \r\n") == std::string::npos);
}

void checkHead(std::string_view input, std::size_t piece) {
  ResponseHeadParser whole;
  const HeadProgress once = whole.feed(input);
  std::size_t consumed = 0;
  const HeadProgress split = feedInPieces(input, piece, &consumed);
  FUZZ_CHECK(once == split);
  // (Where a malformed head was noticed may depend on the pieces.)
  if (!std::holds_alternative<HeadMalformed>(once))
    FUZZ_CHECK(whole.consumed() == consumed);
  FUZZ_CHECK(consumed <= input.size());
  FUZZ_CHECK(consumed <= ResponseHeadParser::kMaxHeadBytes);

  if (const auto *head = std::get_if<ResponseHead>(&once)) {
    FUZZ_CHECK(head->status >= 100 && head->status <= 599);
    FUZZ_CHECK(consumed > 0 && input[consumed - 1] == '\n');
    // The head ends exactly there.
    ResponseHeadParser exact;
    FUZZ_CHECK(exact.feed(input.substr(0, consumed)) == once);
    ResponseHeadParser shorter;
    FUZZ_CHECK(std::holds_alternative<HeadNeedMore>(
        shorter.feed(input.substr(0, consumed - 1))));
    if (head->location) {
      const auto base = parseHttpUrl("http://127.0.0.1:8765/a/b?q");
      FUZZ_CHECK(base.has_value());
      if (const auto next = resolveRedirect(*base, *head->location))
        checkUrl(*next);
    }
  } else if (const auto *bad = std::get_if<HeadMalformed>(&once)) {
    FUZZ_CHECK(!bad->reason.empty());
  } else {
    // Needing more means nothing settled: all of the input was taken.
    FUZZ_CHECK(consumed == input.size());
    FUZZ_CHECK(consumed < ResponseHeadParser::kMaxHeadBytes);
  }
}

const char *const kBases[] = {
    "http://127.0.0.1:8765/api/portable/info",
    "http://localhost:1/",
    "http://127.0.0.1:65535/a/b/c/?x=1",
    "http://localhost:80//double//slash/",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (size == 0)
    return 0;
  const unsigned selector = data[0];
  const std::string_view input(reinterpret_cast<const char *>(data) + 1,
                               size - 1);

  checkHead(input, (selector & 15) + 1);

  if (const auto url = parseHttpUrl(input))
    checkUrl(*url);

  const auto base = parseHttpUrl(kBases[(selector >> 4) & 3]);
  FUZZ_CHECK(base.has_value());
  const auto next = resolveRedirect(*base, input);
  if (next)
    checkUrl(*next);
  else
    FUZZ_CHECK(!next.error().empty());
  return 0;
}
