// The command lines of the two companion programs: the database server and
// the application server.
#pragma once

#include "platform.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// Keeps only the last occurrence of every name, at the place of that last
// occurrence. Names are compared as the platform whose rule `names` is
// compares them (platform::kEnvironmentNameCase for this one): on Windows
// "Path" and "PATH" are one variable, on POSIX "no_proxy" and "NO_PROXY"
// are two.
std::vector<std::string> dedupeEnvironment(std::vector<std::string> env,
                                           platform::NameCase names);

// base followed by the server's four entries, deduplicated by names' rule.
std::vector<std::string> serverEnvironment(const std::vector<std::string> &base,
                                           const std::string &runtimeDir,
                                           char sep, platform::NameCase names);

// The commands below merge their environment by this platform's rule.

platform::Command databaseCommand(const std::string &program,
                                  const std::string &dbDir,
                                  std::uint16_t dbPort,
                                  const std::vector<std::string> &env);

platform::Command serverCommand(const std::string &interpreter,
                                const std::string &rootDir,
                                const std::string &runtimeDir,
                                std::uint16_t appPort, std::uint16_t dbPort,
                                const std::vector<std::string> &env, char sep);

// A program path or working folder that process creation would refuse:
// longer than limit, counted as platform::spawnPathLength() counts.
struct LongSpawnPath {
  std::string path;
  std::size_t length = 0;
  std::size_t limit = 0;
};

// The first program path or working folder of commands that is longer than
// limit by length(), or nothing.
std::optional<LongSpawnPath>
longSpawnPath(const std::vector<platform::Command> &commands, std::size_t limit,
              const std::function<std::size_t(std::string_view)> &length);

// What the user is told about such a path: where it is, how long, the limit,
// and what to do.
std::string longSpawnPathReason(const LongSpawnPath &found);

} // namespace launcher
