// The command lines of the two companion programs: the database server and
// the application server, and the application's endpoints.
#pragma once

#include "platform.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

inline constexpr std::string_view kInfoPath = "/api/portable/info";
inline constexpr std::string_view kPagePath = "/portable";

// Keeps only the last occurrence of every name (names compared without
// regard to letter case), at the place of that last occurrence.
std::vector<std::string> dedupeEnvironment(std::vector<std::string> env);

// base followed by the server's four entries, deduplicated.
std::vector<std::string> serverEnvironment(const std::vector<std::string> &base,
                                           const std::string &runtimeDir,
                                           char sep);

platform::Command databaseCommand(const std::string &program,
                                  const std::string &dbDir,
                                  std::uint16_t dbPort,
                                  const std::vector<std::string> &env);

platform::Command serverCommand(const std::string &interpreter,
                                const std::string &rootDir,
                                const std::string &runtimeDir,
                                std::uint16_t appPort, std::uint16_t dbPort,
                                const std::vector<std::string> &env, char sep);

// "http://127.0.0.1:<port>"
std::string baseURL(std::uint16_t port);

} // namespace launcher
