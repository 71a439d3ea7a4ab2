// The application server's endpoints on the loopback interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace launcher {

// Answers 200 once the application is ready, and identifies a running
// instance.
inline constexpr std::string_view kInfoPath = "/api/portable/info";
// The page the browser opens.
inline constexpr std::string_view kPagePath = "/portable";

// "http://127.0.0.1:<port>"
inline std::string baseURL(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

} // namespace launcher
