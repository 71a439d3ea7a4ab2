/*
 * Performs a plain HTTP GET against the loopback address and reports the status of the final
 * response, following redirects by hand. httpGetStatus parses the URL, then loops: fetchHead opens
 * a new connection and feeds received bytes to ResponseHeadParser until the head is settled, and
 * resolveRedirect turns a Location into the next URL. One deadline is passed through the whole
 * chain, so redirects do not renew it. The parser keeps its state between feed() calls, so one
 * instance serves one connection. URL text goes through checkCharacters before it is taken apart,
 * and later steps rely on that.
 */
#include "http.hpp"

#include <charconv>

namespace launcher {

namespace {

// Shared by the partial and the complete status line check, so the reason reads the same however
// the bytes were split.
constexpr std::string_view kMalformedStatusLine =
    "malformed status line (expected \"HTTP/1.x NNN ...\")";

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i]))
      return false;
  return true;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they are above
// 0x7e).
bool isVisibleAscii(char c) { return c > 0x20 && c < 0x7f; }
bool isWhite(char c) { return c == ' ' || c == '\t'; }

// RFC 9110 token characters (field names).
bool isTokenChar(char c) {
  return isAlpha(c) || isDigit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimWhite(std::string_view s) {
  while (!s.empty() && isWhite(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && isWhite(s.back()))
    s.remove_suffix(1);
  return s;
}

// Text safe to put into an error message: controls and non-ASCII escaped,
// long input cut.
std::string printable(std::string_view s) {
  // Counts input bytes, not output: 200 control bytes become 800 characters, plus the dots.
  constexpr std::size_t kMax = 200;
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < kMax; ++i) {
    // A plain char can be negative, which would make the shift below index before kHex. As
    // unsigned, byte 0xE9 gives "\xE9".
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
  if (s.size() > kMax)
    out += "...";
  return out;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  // Each turn removes a prefix of in, so the loop ends. For "/a/b/../c", out grows to "/a/b", then
  // "/../c" shrinks to "/c" and drops "/b", and the result is "/a/c".
  std::string out;
  const auto dropLastSegment = [&out] {
    // With nothing left to drop, out stays empty, so ".." cannot climb above the root: "/../x"
    // gives "/x".
    const auto slash = out.rfind('/');
    out.resize(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Removes two characters of the three, because the second slash must stay to begin the next
      // segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      dropLastSegment();
    } else if (in == "/..") {
      in = "/";
      dropLastSegment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 so that a leading slash belongs to its segment. The segment holds
      // at least one character, even for "//", which guarantees progress.
      const auto next = in.find('/', 1);
      const auto segment = in.substr(0, next);
      out += segment;
      in.remove_prefix(segment.size());
    }
  }
  return out;
}

// Both members are views into the string that was split, which must outlive them. An empty query
// differs from none: "/a?" keeps its question mark when joined again.
struct PathAndQuery {
  std::string_view path;
  std::optional<std::string_view> query; // without '?'
};

// Splits a reference's path/query/fragment part; the fragment is dropped.
PathAndQuery splitPathAndQuery(std::string_view s) {
  // The fragment goes first because a '?' behind '#' belongs to it: "/a#b?c" has path "/a" and no
  // query.
  s = s.substr(0, s.find('#'));
  const auto q = s.find('?');
  if (q == std::string_view::npos)
    return {s, std::nullopt};
  return {s.substr(0, q), s.substr(q + 1)};
}

std::string joinPathAndQuery(std::string_view path,
                             std::optional<std::string_view> query) {
  // Only the path is normalized. Dots in a query are data, so "/a?f=../b" stays as it is.
  std::string target = removeDotSegments(path);
  if (target.empty() || target.front() != '/')
    target = '/' + target;
  if (query) {
    target += '?';
    target += *query;
  }
  return target;
}

// The part of an http URL after "http:" ("//authority/path?query#fragment").
Parsed<HttpUrl> parseNetworkPath(std::string_view s) {
  if (!s.starts_with("//"))
    return Parsed<HttpUrl>::failure("missing \"//\" after the scheme");
  s.remove_prefix(2);
  // A query or fragment may follow the host directly: "//localhost?q" has authority "localhost"
  // and rest "?q", which later becomes "/?q".
  const auto authorityEnd = s.find_first_of("/?#");
  const auto authority = s.substr(0, authorityEnd);
  const auto rest =
      authorityEnd == std::string_view::npos ? "" : s.substr(authorityEnd);

  // Tested before the split at the colon, so "user:pw@localhost" gets this reason and not a
  // complaint about a host named "user".
  if (authority.find('@') != std::string_view::npos)
    return Parsed<HttpUrl>::failure("user info in URLs is not supported");
  // Also has to precede the split, since the first colon of "[::1]" lies inside the brackets.
  if (authority.starts_with("["))
    return Parsed<HttpUrl>::failure(
        "IPv6 hosts are not supported: the host must be 127.0.0.1 or "
        "localhost");
  const auto colon = authority.find(':');
  const auto host = authority.substr(0, colon);
  if (host.empty())
    return Parsed<HttpUrl>::failure("URL has no host");

  HttpUrl url;
  if (host == "127.0.0.1")
    url.host = "127.0.0.1";
  else if (equalsIgnoreCase(host, "localhost"))
    url.host = "localhost";
  else
    return Parsed<HttpUrl>::failure(
        "host \"" + std::string(host) +
        "\" is not loopback: the host must be 127.0.0.1 or localhost");

  if (colon != std::string_view::npos) {
    const auto portText = authority.substr(colon + 1);
    if (portText.empty())
      return Parsed<HttpUrl>::failure("empty port");
    unsigned long port = 0;
    // from_chars takes no sign, space or prefix for an unsigned type and stops at the first
    // non-digit. "80x" therefore parses as 80 but leaves end short of the text's end.
    const auto [end, ec] = std::from_chars(
        portText.data(), portText.data() + portText.size(), port);
    if (ec == std::errc::invalid_argument ||
        end != portText.data() + portText.size())
      return Parsed<HttpUrl>::failure("port \"" + std::string(portText) +
                                      "\" is not a number");
    // A digit string too long for unsigned long also lands here: ec reports the overflow while end
    // has passed all the digits, so it is called out of range and not "not a number".
    if (ec != std::errc{} || port < 1 || port > 65535)
      return Parsed<HttpUrl>::failure("port " + std::string(portText) +
                                      " is out of range (1-65535)");
    url.port = static_cast<std::uint16_t>(port);
  }

  const auto [path, query] = splitPathAndQuery(rest);
  url.path = joinPathAndQuery(path, query);
  return url;
}

// A returned value means failure, nullopt means the text passed. Passing is what lets later code
// quote parts of the URL in errors without printable() and put the path into a request line.
std::optional<std::string> checkCharacters(std::string_view text) {
  for (const char c : text)
    if (!isVisibleAscii(c))
      return "URL contains a space, a control character or non-ASCII";
  return std::nullopt;
}

// Where the status line of a head is wrong as far as the bytes so far show:
// position i of "HTTP/1.x NNN" must hold expected, '#' standing for a digit.
bool statusLinePrefixFits(std::string_view line) {
  // A line shorter than the pattern fits if its characters so far do, so "HTT" and an empty line
  // pass, while "HTTP/1.1 6" fails at index 9. Index 12 is the first character after the code.
  static constexpr std::string_view kPattern = "HTTP/1.# ###";
  for (std::size_t i = 0; i < line.size() && i < kPattern.size(); ++i) {
    const char want = kPattern[i];
    if (want == '#' ? !isDigit(line[i]) : line[i] != want)
      return false;
  }
  // The code's first digit: 100..599.
  if (line.size() > 9 && (line[9] < '1' || line[9] > '5'))
    return false;
  // After the code: the end of the line or a space.
  if (line.size() > 12 && line[12] != ' ' && line[12] != '\r')
    return false;
  return true;
}

// The code of a complete status line (trailing CR removed), or nothing.
std::optional<int> parseStatusLine(std::string_view line) {
  if (line.size() < 12 || !statusLinePrefixFits(line))
    return std::nullopt;
  // The prefix check tolerates a CR here because a partial line may still carry its line end. In a
  // complete line one CR is already removed, so another is an error.
  if (line.size() > 12 && line[12] != ' ')
    return std::nullopt;
  // The reason phrase may hold tabs and bytes from 0x80 up, but no other control characters.
  for (const char c : line.substr(12)) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f)
      return std::nullopt;
  }
  return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

} // namespace

// ---------------------------------------------------------------------------
// URLs

std::string HttpUrl::text() const {
  return "http://" + host + ":" + std::to_string(port) + path;
}

Parsed<HttpUrl> parseHttpUrl(std::string_view text) {
  if (const auto bad = checkCharacters(text))
    return Parsed<HttpUrl>::failure(*bad);
  // Tested only to give a clearer reason; "https:" would fail the "http:" test below as well.
  if (startsWithIgnoreCase(text, "https:"))
    return Parsed<HttpUrl>::failure(
        "https is not supported (plain http on loopback only)");
  if (!startsWithIgnoreCase(text, "http:"))
    return Parsed<HttpUrl>::failure("not an http:// URL");
  return parseNetworkPath(text.substr(5));
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

Parsed<HttpUrl> resolveRedirect(const HttpUrl &base,
                                std::string_view location) {
  if (location.empty())
    return Parsed<HttpUrl>::failure("empty Location");
  if (const auto bad = checkCharacters(location))
    return Parsed<HttpUrl>::failure(*bad);

  // A scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":" before any
  // '/', '?' or '#'.
  const auto colon = location.find(':');
  // The colon must come before any delimiter: "a/b:c" is a relative path, but "localhost:8080/x"
  // reads as scheme "localhost" and is refused. Without a delimiter, find_first_of gives npos,
  // which is larger than any colon position.
  if (colon != std::string_view::npos && colon > 0 && isAlpha(location[0]) &&
      colon < location.find_first_of("/?#")) {
    const auto scheme = location.substr(0, colon);
    bool isScheme = true;
    for (const char c : scheme)
      isScheme = isScheme &&
                 (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.');
    if (isScheme) {
      if (equalsIgnoreCase(scheme, "http"))
        return parseHttpUrl(location);
      if (equalsIgnoreCase(scheme, "https"))
        return Parsed<HttpUrl>::failure(
            "redirect to https is not supported (plain http on loopback "
            "only)");
      return Parsed<HttpUrl>::failure("redirect to a " + std::string(scheme) +
                                      ": URL");
    }
  }

  // Network-path reference: same scheme, new authority.
  if (location.starts_with("//"))
    return parseNetworkPath(location);

  // Relative reference, RFC 3986 section 5.2.2 with base's authority.
  const auto baseParts = splitPathAndQuery(base.path);
  const auto ref = splitPathAndQuery(location);
  // Starting from a copy keeps base's host and port; only the path is replaced below.
  HttpUrl target = base;
  // "?q" keeps base's path and replaces its query; "#top" keeps both.
  if (ref.path.empty()) {
    target.path = joinPathAndQuery(baseParts.path,
                                   ref.query ? ref.query : baseParts.query);
  } else if (ref.path.front() == '/') {
    target.path = joinPathAndQuery(ref.path, ref.query);
  } else {
    // The reference replaces everything after base's last slash: "/a/b" with "../c" merges to
    // "/a/../c", which is normalized to "/c". Base's query is not carried over.
    const auto slash = baseParts.path.rfind('/');
    std::string merged = slash == std::string_view::npos
                             ? "/"
                             : std::string(baseParts.path.substr(0, slash + 1));
    merged += ref.path;
    target.path = joinPathAndQuery(merged, ref.query);
  }
  return target;
}

// ---------------------------------------------------------------------------
// Response heads

HeadProgress ResponseHeadParser::feed(std::string_view bytes) {
  while (!bytes.empty() && std::holds_alternative<HeadNeedMore>(progress_)) {
    // Never look past the cap: the outcome must not depend on how the bytes
    // were split.
    const auto piece = bytes.substr(0, kMaxHeadBytes - consumed_);
    // The piece is never empty here: consumed_ stays below the cap while more is needed, because
    // reaching it settles the outcome at the end of the turn.
    const auto newline = piece.find('\n');
    if (newline == std::string_view::npos) {
      line_.append(piece);
      consumed_ += piece.size();
      bytes.remove_prefix(piece.size());
      if (!checkPartialStatusLine())
        break;
    } else {
      line_.append(piece.substr(0, newline));
      consumed_ += newline + 1;
      bytes.remove_prefix(newline + 1);
      // takeLine gets a view of this local string, so line_ can be cleared for the next line
      // first. A moved-from string has no guaranteed content, hence the explicit clear.
      const std::string line = std::move(line_);
      line_.clear();
      if (!takeLine(line))
        break;
    }
    // Both breaks above skip this test, so a head whose blank line ends exactly at byte 65536 is
    // still accepted, and a more specific malformed reason is not overwritten.
    if (consumed_ == kMaxHeadBytes)
      progress_ = HeadMalformed{"response head over 64 KiB"};
  }
  return progress_;
}

bool ResponseHeadParser::checkPartialStatusLine() {
  if (inHead_ || statusLinePrefixFits(line_))
    return true;
  progress_ = HeadMalformed{std::string(kMalformedStatusLine)};
  return false;
}

bool ResponseHeadParser::takeLine(std::string_view line) {
  // Removes one CR only. With "\r\r\n" the other remains and is rejected below, before the
  // empty-line test could take it for the end of the head.
  if (line.ends_with('\r'))
    line.remove_suffix(1);

  if (!inHead_) {
    const auto status = parseStatusLine(line);
    if (!status) {
      progress_ = HeadMalformed{std::string(kMalformedStatusLine)};
      return false;
    }
    // Everything belonging to the previous head is reset, so a Location in an interim response
    // does not leak into the final one or count as a duplicate.
    inHead_ = true;
    status_ = *status;
    location_.reset();
    haveField_ = false;
    lastWasLocation_ = false;
    return true;
  }

  if (line.find('\r') != std::string_view::npos) {
    progress_ = HeadMalformed{"stray CR in a header line"};
    return false;
  }
  if (line.find('\0') != std::string_view::npos) {
    progress_ = HeadMalformed{"NUL in a header line"};
    return false;
  }

  if (line.empty()) {
    // The end of the head. Interim responses (1xx but 101) come before the
    // final one on the same connection.
    if (status_ < 200 && status_ != 101) {
      // The next line is read as a status line again. consumed_ is not reset, so interim heads use
      // up the same 64 KiB.
      inHead_ = false;
      return true;
    }
    progress_ = ResponseHead{status_, location_};
    return false;
  }

  if (isWhite(line.front())) {
    // Obsolete line folding: the line continues the previous field.
    if (!haveField_) {
      progress_ = HeadMalformed{"continuation line without a field"};
      return false;
    }
    // Continuations of other fields are accepted and dropped. For Location, location_ is known to
    // be set here, since lastWasLocation_ stays true only after a value was stored.
    if (lastWasLocation_) {
      const auto more = trimWhite(line);
      if (!more.empty()) {
        // No separator goes before the first text: "Location:" followed by " /x" gives "/x". A
        // fold between two texts leaves a space, which resolveRedirect then refuses.
        if (!location_->empty())
          *location_ += ' ';
        *location_ += more;
      }
    }
    return true;
  }

  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    progress_ = HeadMalformed{"header line without a colon"};
    return false;
  }
  // The name is not trimmed, so "Location : /x" is malformed: a space is no token character.
  const auto name = line.substr(0, colon);
  bool nameOk = !name.empty();
  for (const char c : name)
    nameOk = nameOk && isTokenChar(c);
  if (!nameOk) {
    progress_ = HeadMalformed{"malformed header name"};
    return false;
  }
  haveField_ = true;
  lastWasLocation_ = equalsIgnoreCase(name, "location");
  if (lastWasLocation_) {
    if (location_) {
      progress_ = HeadMalformed{"more than one Location field"};
      return false;
    }
    location_ = std::string(trimWhite(line.substr(colon + 1)));
  }
  return true;
}

#ifndef LAUNCHER_HTTP_PARSERS_ONLY

// ---------------------------------------------------------------------------
// The probe

namespace {

using platform::Clock;

std::unexpected<platform::Error> failure(std::string text) {
  return std::unexpected(platform::Error{std::move(text)});
}

// One request: connect, send, read until the head is complete. The socket
// closes on return, whatever the body.
platform::Result<ResponseHead> fetchHead(const HttpUrl &url,
                                         Clock::time_point deadline) {
  if (Clock::now() >= deadline)
    return failure("timed out before the request was sent");
  // Only the port is passed on; url.host plays no part in connecting.
  const auto socket = platform::connectLoopback(url.port, deadline);
  if (!socket)
    return failure(socket.error().text);
  if (const auto sent = platform::sendAll(*socket, requestText(url), deadline);
      !sent)
    return failure(sent.error().text);

  ResponseHeadParser parser;
  char buffer[4096];
  for (;;) {
    // Checked on each turn, so a head that trickles in still stops at the deadline when every
    // single receive succeeds.
    if (Clock::now() >= deadline)
      return failure("timed out before the response head was complete");
    const auto received =
        platform::receive(*socket, buffer, sizeof buffer, deadline);
    if (!received)
      return failure(received.error().text);
    // Needs its own test: feeding zero bytes would leave the parser asking for more and the loop
    // running.
    if (*received == 0)
      return failure("connection closed before the response head");
    const auto progress = parser.feed({buffer, *received});
    if (const auto *head = std::get_if<ResponseHead>(&progress))
      return *head;
    if (const auto *bad = std::get_if<HeadMalformed>(&progress))
      return failure(bad->reason);
  }
}

} // namespace

// The path is inserted unescaped. URLs from parseHttpUrl and resolveRedirect hold no space, CR or
// LF, so it cannot break the request line.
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
  // redirects counts those already followed. With a limit of 10, up to 11 requests are sent, and
  // the last may return a final status but not another redirect.
  for (int redirects = 0;; ++redirects) {
    const auto head = fetchHead(current, deadline);
    if (!head)
      return failure("GET " + current.text() + ": " + head.error().text);
    if (!isRedirectStatus(head->status))
      return head->status;
    if (redirects == kMaxRedirects)
      return failure("GET " + printable(url) +
                     ": too many redirects (more than " +
                     std::to_string(kMaxRedirects) + ")");
    if (!head->location)
      return failure("GET " + current.text() + ": redirect " +
                     std::to_string(head->status) + " without a Location");
    // Resolved against the URL just fetched, not the first one, so relative Locations work along a
    // chain.
    const auto next = resolveRedirect(current, *head->location);
    if (!next)
      return failure("GET " + current.text() + ": redirect to \"" +
                     printable(*head->location) + "\": " + next.error());
    current = *next;
  }
}

#endif

} // namespace launcher
