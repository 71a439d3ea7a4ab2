// http URLs on the loopback address: parsing, and resolving a redirect's
// Location against the URL it came from. Pure text functions: failures are
// values (Parsed<T>) rather than platform::Result, so that the fuzz build,
// which can't use <expected>, compiles this unit as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

} // namespace launcher
