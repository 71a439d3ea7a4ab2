// The launcher's HTTP/1.1 status probe: GET on the loopback address, status
// of the final response, redirects followed, the body never read.
//
// The pure pieces (URL parser, response-head parser, redirect resolution)
// are exposed so that they can be unit-tested and fuzzed. They report
// failures through Parsed<T> rather than platform::Result: the fuzz target is
// built with clang 14, whose support for libstdc++ 12's <expected> is broken,
// so the fuzz build defines LAUNCHER_HTTP_PARSERS_ONLY and compiles only the
// part of http.hpp / http.cpp that needs neither <expected> nor sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#ifndef LAUNCHER_HTTP_PARSERS_ONLY
#include "platform.hpp"
#endif

namespace launcher {

// A value, or the readable reason why there is none.
template <class T> class Parsed {
public:
  Parsed(T value) : value_(std::move(value)) {}
  static Parsed failure(std::string reason) {
    Parsed p;
    p.error_ = std::move(reason);
    return p;
  }

  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const T &operator*() const { return *value_; }
  const T *operator->() const { return &*value_; }
  const std::string &error() const { return error_; }

private:
  Parsed() = default;
  std::optional<T> value_;
  std::string error_;
};

// ---------------------------------------------------------------------------
// URLs

// An http URL on the loopback address.
struct HttpUrl {
  std::string host;        // "127.0.0.1" or "localhost" (lower case)
  std::uint16_t port = 80; // 1..65535
  std::string path = "/";  // origin-form request target: path and query
                           // (starts with '/', no fragment)

  // "http://<host>:<port><path>"
  std::string text() const;
  friend bool operator==(const HttpUrl &, const HttpUrl &) = default;
};

// Parses "http://host[:port][/path][?query][#fragment]". The scheme and the
// host are case-insensitive; the host must be 127.0.0.1 or localhost; the
// fragment is dropped; an empty path becomes "/". User info, an empty or
// out-of-range port, another scheme (https included) and any character that
// is not visible ASCII are errors.
Parsed<HttpUrl> parseHttpUrl(std::string_view text);

// The URL that a Location value points to, seen from base: an absolute
// http URL (same rules as parseHttpUrl), an absolute path ("/x"), a
// network-path reference ("//host:port/x"), or a relative reference ("x",
// "../x", "?q") resolved against base's path as RFC 3986 section 5 says.
// An https target, any other scheme and a non-loopback host are errors.
Parsed<HttpUrl> resolveRedirect(const HttpUrl &base, std::string_view location);

// Redirect statuses that are followed: 301, 302, 303, 307, 308.
bool isRedirectStatus(int status);

// ---------------------------------------------------------------------------
// Response heads

// The status line and header block of a final response.
struct ResponseHead {
  int status = 0;                      // 100..599
  std::optional<std::string> location; // value of Location, trimmed
  friend bool operator==(const ResponseHead &, const ResponseHead &) = default;
};

struct HeadNeedMore {
  friend bool operator==(const HeadNeedMore &, const HeadNeedMore &) = default;
};
struct HeadMalformed {
  std::string reason;
  friend bool operator==(const HeadMalformed &,
                         const HeadMalformed &) = default;
};
using HeadProgress = std::variant<HeadNeedMore, ResponseHead, HeadMalformed>;

// Reads a response head from bytes as they arrive, in pieces of any size.
//
// - The status line must be "HTTP/1.<digit> <3 digits>" followed by the end
//   of the line or a space and a reason phrase; the code must be 100..599.
//   A first line that can no longer become one is malformed as soon as the
//   bytes show it (garbage fails without waiting for a line end).
// - Lines end with CRLF or a bare LF. A header line is "name: value" with a
//   non-empty name free of white space; a line that begins with a space or
//   tab continues the previous field (obsolete folding). NUL and a stray CR
//   are malformed, and so is more than one Location field.
// - Interim responses (1xx other than 101) are skipped and the next head is
//   read; the final head is done.
// - Not done after kMaxHeadBytes bytes in all (interim heads included) is
//   malformed: the header block is capped at 64 KiB.
//
// The outcome depends only on the bytes, never on how they were split;
// once done or malformed, feed() returns that same outcome and ignores what
// it is given (the body is never looked at).
class ResponseHeadParser {
public:
  static constexpr std::size_t kMaxHeadBytes = 64 * 1024;

  HeadProgress feed(std::string_view bytes);
  const HeadProgress &progress() const { return progress_; }
  // Bytes taken so far, up to and including the blank line once done.
  std::size_t consumed() const { return consumed_; }

private:
  bool takeLine(std::string_view line); // false when the outcome is settled
  bool checkPartialStatusLine();

  HeadProgress progress_ = HeadNeedMore{};
  std::size_t consumed_ = 0;
  std::string line_;    // the incomplete line so far
  bool inHead_ = false; // past the status line of the current head
  int status_ = 0;      // of the current head
  std::optional<std::string> location_;
  bool lastWasLocation_ = false; // for folded continuation lines
  bool haveField_ = false;       // a folded line needs a field before it
};

#ifndef LAUNCHER_HTTP_PARSERS_ONLY

// ---------------------------------------------------------------------------
// The probe

// At most this many redirects are followed; one more is an error.
inline constexpr int kMaxRedirects = 10;

// The exact request sent for url: request line, Host (always
// 127.0.0.1:<port>) and Connection: close, nothing else.
std::string requestText(const HttpUrl &url);

// GET url (plain http on 127.0.0.1 / localhost only) and answer the status
// of the final response, following redirects; an error otherwise. Gives up
// at deadline, which the whole request shares, redirects included.
//
// Any final status is a value (callers treat non-200 like an error). Errors:
// a bad or non-loopback URL, a failed connect/send/receive (including the
// deadline passing), a connection closed before the response head, a
// malformed or over-64-KiB head, a redirect without Location, to https or
// off loopback, and an 11th redirect. No proxy is ever used.
platform::Result<int> httpGetStatus(std::string_view url,
                                    platform::Clock::time_point deadline);

#endif

} // namespace launcher
