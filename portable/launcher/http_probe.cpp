/*
 * Sends a GET to a loopback port and answers the status of the final response. httpGetStatus
 * parses the URL, then loops: fetchHead opens a new connection for the current URL, sends
 * requestText and feeds what arrives to a ResponseHeadParser until that settles. A redirect makes
 * resolveRedirect's answer the current URL for the next round. The same absolute deadline goes to
 * every hop, so redirects don't extend it.
 */
#include "http_probe.hpp"

#include "http_head.hpp"

namespace launcher {

namespace {

using platform::Clock;

// Text safe to put into an error message: controls and non-ASCII escaped,
// long input cut.
std::string printable(std::string_view s) {
  constexpr std::size_t kMax = 200;
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < kMax; ++i) {
    // Unsigned, so that a byte like 0xE9 is 233: as a negative char it would index kHex out of
    // range.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // The limit counts input bytes; escaped, 200 of them can take 800 characters.
  if (s.size() > kMax)
    out += "...";
  return out;
}

std::unexpected<platform::Error> failure(std::string text) {
  return std::unexpected(platform::Error{std::move(text)});
}

// One request: connect, send, read until the head is complete. The socket
// closes on return, whatever the body.
platform::Result<ResponseHead> fetchHead(const HttpUrl &url,
                                         Clock::time_point deadline) {
  if (Clock::now() >= deadline)
    return failure("timed out before the request was sent");
  const auto socket = platform::connectLoopback(url.port, deadline);
  if (!socket)
    return failure(socket.error().text);
  if (const auto sent = platform::sendAll(*socket, requestText(url), deadline);
      !sent)
    return failure(sent.error().text);

  ResponseHeadParser parser;
  char buffer[4096];
  for (;;) {
    // Checked each round, so that a server sending a few bytes at a time can't keep the loop
    // going.
    if (Clock::now() >= deadline)
      return failure("timed out before the response head was complete");
    const auto received =
        platform::receive(*socket, buffer, sizeof buffer, deadline);
    if (!received)
      return failure(received.error().text);
    if (*received == 0)
      return failure("connection closed before the response head");
    // The parser keeps an unfinished line itself, so the buffer can be overwritten and a head may
    // exceed 4096 bytes.
    const auto progress = parser.feed({buffer, *received});
    if (const auto *head = std::get_if<ResponseHead>(&progress))
      return *head;
    if (const auto *bad = std::get_if<HeadMalformed>(&progress))
      return failure(bad->reason);
  }
}

} // namespace

std::string requestText(const HttpUrl &url) {
  return "GET " + url.path +
         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(url.port) +
         "\r\nConnection: close\r\n\r\n";
}

platform::Result<int> httpGetStatus(std::string_view url,
                                    platform::Clock::time_point deadline) {
  const auto parsed = parseHttpUrl(url);
  if (!parsed)
    return failure("bad URL \"" + printable(url) + "\": " + parsed.error());

  HttpUrl current = *parsed;
  for (int redirects = 0;; ++redirects) {
    const auto head = fetchHead(current, deadline);
    if (!head)
      return failure("GET " + current.text() + ": " + head.error().text);
    if (!isRedirectStatus(head->status))
      return head->status;
    // redirects counts those already followed: the eleventh redirect response arrives with it at
    // 10 and fails here.
    if (redirects == kMaxRedirects)
      return failure("GET " + printable(url) +
                     ": too many redirects (more than " +
                     std::to_string(kMaxRedirects) + ")");
    if (!head->location)
      return failure("GET " + current.text() + ": redirect " +
                     std::to_string(head->status) + " without a Location");
    // The base is the URL just fetched, not the caller's.
    const auto next = resolveRedirect(current, *head->location);
    if (!next)
      return failure("GET " + current.text() + ": redirect to \"" +
                     printable(*head->location) + "\": " + next.error());
    current = *next;
  }
}

} // namespace launcher
