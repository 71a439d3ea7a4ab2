/*
 * Turns text into an HttpUrl, either from an absolute URL or from a redirect's location read
 * against a base. Both routes refuse characters outside visible ASCII before they split anything.
 * A location that names its own host goes through parseNetworkPath, where host and port are
 * checked; a relative one copies both from the base. Either way the path is built by
 * joinPathAndQuery, which removes dot segments and ensures the leading slash. The pieces in
 * between are string_views into the caller's text, copied into strings before the result is
 * returned.
 */
#include "url.hpp"

#include "ascii.hpp"

#include <charconv>

namespace launcher {

namespace {

using ascii::equalsIgnoreCase;
using ascii::isAlpha;
using ascii::isDigit;
using ascii::startsWithIgnoreCase;

// Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
// unsigned, they fail the second.
bool isVisibleAscii(char c) { return c > 0x20 && c < 0x7f; }

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  // With no slash left, out becomes empty, so surplus ".." segments stop at the root: "/../../a"
  // gives "/a".
  const auto dropLastSegment = [&out] {
    const auto slash = out.rfind('/');
    out.resize(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      // Removes three of the four characters, so the slash that starts the next segment stays:
      // "/a/b/../c" has "/a/b" in out here, drops "/b", and goes on with "/c" to give "/a/c".
      in.remove_prefix(3);
      dropLastSegment();
    } else if (in == "/..") {
      in = "/";
      dropLastSegment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 because a leading slash belongs to the segment being moved. At
      // least one character is taken, so the loop ends even on "//".
      const auto next = in.find('/', 1);
      const auto segment = in.substr(0, next);
      out += segment;
      in.remove_prefix(segment.size());
    }
  }
  return out;
}

struct PathAndQuery {
  std::string_view path;
  std::optional<std::string_view> query; // without '?'
};

// Splits a reference's path/query/fragment part; the fragment is dropped.
PathAndQuery splitPathAndQuery(std::string_view s) {
  // The fragment is cut first, since a '?' after '#' belongs to it: "/a#b?c" has path "/a" and no
  // query.
  s = s.substr(0, s.find('#'));
  const auto q = s.find('?');
  if (q == std::string_view::npos)
    return {s, std::nullopt};
  return {s.substr(0, q), s.substr(q + 1)};
}

std::string joinPathAndQuery(std::string_view path,
                             std::optional<std::string_view> query) {
  // Only the path is normalized; a "/../" inside the query is kept as it is.
  std::string target = removeDotSegments(path);
  if (target.empty() || target.front() != '/')
    target = '/' + target;
  // A present but empty query still writes its '?', so "/a?" and "/a" remain different targets.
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
  // The path may be missing before a query: "//localhost?x" leaves "?x" as the rest, which becomes
  // the target "/?x".
  const auto authorityEnd = s.find_first_of("/?#");
  const auto authority = s.substr(0, authorityEnd);
  const auto rest =
      authorityEnd == std::string_view::npos ? "" : s.substr(authorityEnd);

  if (authority.find('@') != std::string_view::npos)
    return Parsed<HttpUrl>::failure("user info in URLs is not supported");
  // Must come before the split at the first colon, which would cut "[::1]:80" down to the host
  // "[".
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
    // from_chars skips no spaces and takes no sign here, and stops at the first non-digit, so
    // "80x" is caught by comparing end. A number too big for unsigned long still consumes all its
    // digits and falls to the range check below.
    const auto [end, ec] = std::from_chars(
        portText.data(), portText.data() + portText.size(), port);
    if (ec == std::errc::invalid_argument ||
        end != portText.data() + portText.size())
      return Parsed<HttpUrl>::failure("port \"" + std::string(portText) +
                                      "\" is not a number");
    if (ec != std::errc{} || port < 1 || port > 65535)
      return Parsed<HttpUrl>::failure("port " + std::string(portText) +
                                      " is out of range (1-65535)");
    url.port = static_cast<std::uint16_t>(port);
  }

  const auto [path, query] = splitPathAndQuery(rest);
  url.path = joinPathAndQuery(path, query);
  return url;
}

// Returns the reason for refusal; nullopt means that the text passed.
std::optional<std::string> checkCharacters(std::string_view text) {
  for (const char c : text)
    if (!isVisibleAscii(c))
      return "URL contains a space, a control character or non-ASCII";
  return std::nullopt;
}

} // namespace

std::string HttpUrl::text() const {
  return "http://" + host + ":" + std::to_string(port) + path;
}

Parsed<HttpUrl> parseHttpUrl(std::string_view text) {
  if (const auto bad = checkCharacters(text))
    return Parsed<HttpUrl>::failure(*bad);
  if (startsWithIgnoreCase(text, "https:"))
    return Parsed<HttpUrl>::failure(
        "https is not supported (plain http on loopback only)");
  if (!startsWithIgnoreCase(text, "http:"))
    return Parsed<HttpUrl>::failure("not an http:// URL");
  // Drops the five characters of "http:" and keeps the "//" that parseNetworkPath requires.
  return parseNetworkPath(text.substr(5));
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
  // "a/b:c" has its colon after a slash and stays a relative path, while "localhost:8080/x" reads
  // as scheme "localhost" and is refused. Without a delimiter, find_first_of gives npos, which is
  // above every colon position.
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
  // Keeps the base's host and port; only the path is replaced below.
  HttpUrl target = base;
  // With base "/a/b?x", "?q" gives "/a/b?q", while "#f" has no query of its own and gives
  // "/a/b?x".
  if (ref.path.empty()) {
    target.path = joinPathAndQuery(baseParts.path,
                                   ref.query ? ref.query : baseParts.query);
  } else if (ref.path.front() == '/') {
    target.path = joinPathAndQuery(ref.path, ref.query);
  } else {
    // Searches the path without its query, so a slash in the query can't be taken for a folder.
    // Base "/a/b" with "../c" merges to "/a/../c", which becomes "/c".
    const auto slash = baseParts.path.rfind('/');
    std::string merged = slash == std::string_view::npos
                             ? "/"
                             : std::string(baseParts.path.substr(0, slash + 1));
    merged += ref.path;
    target.path = joinPathAndQuery(merged, ref.query);
  }
  return target;
}

} // namespace launcher
