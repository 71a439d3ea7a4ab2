// The launcher's HTTP/1.1 status probe: GET on the loopback address, status
// of the final response, redirects followed, the body never read. Built on
// the URL parser (url.hpp), the response-head parser (http_head.hpp) and the
// platform layer's sockets.
#pragma once

#include "platform.hpp"
#include "url.hpp"

#include <string>
#include <string_view>

namespace launcher {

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

} // namespace launcher
