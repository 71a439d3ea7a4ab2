/*
 * Builds the commands that start the two companions and checks their paths against a length limit.
 * Both commands pass their environment through dedupeEnvironment(), so that a name is handed on
 * only once; the server's entries are added to the caller's first. Nothing here starts a process:
 * the results are plain values for the caller to check and spawn.
 */
#include "commands.hpp"

#include "paths.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_set>

namespace launcher {

namespace {

// The name of a NAME=VALUE entry as names compares it. Windows keeps
// per-drive entries such as "=C:=C:\\dir" whose name starts with '='; the
// name ends at the next '='.
std::string nameKey(std::string_view entry, platform::NameCase names) {
  // Searching from index 1 skips a leading '=', so "=C:=C:\\dir" gives the key "=C:". "Path=x"
  // gives "Path", or "PATH" when case is ignored. Without such a '=', eq is npos and the whole
  // entry counts as the name.
  const auto eq = entry.find('=', 1);
  std::string name(entry.substr(0, eq));
  if (names == platform::NameCase::Insensitive)
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
      // The parameter is unsigned char because toupper() is undefined for negative values, which a
      // plain char may hold for non-ASCII bytes.
      return static_cast<char>(std::toupper(c));
    });
  return name;
}

} // namespace

std::vector<std::string> dedupeEnvironment(std::vector<std::string> env,
                                           platform::NameCase names) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> kept;
  kept.reserve(env.size());
  // Walking backwards makes the first sighting of a name its last occurrence: A=1, B=2, A=3 is
  // kept as A=3, B=2 and then reversed to B=2, A=3.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (seen.insert(nameKey(*it, names)).second)
      kept.push_back(std::move(*it));
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

std::vector<std::string> serverEnvironment(const std::vector<std::string> &base,
                                           const std::string &runtimeDir,
                                           char sep, platform::NameCase names) {
  std::vector<std::string> env = base;
  // Appended after base, so that these values win over entries of the same name that the user's
  // environment already has.
  env.push_back("PYTHONPATH=" + joinPath(sep, runtimeDir, {"site-packages"}));
  env.push_back("PYTHONDONTWRITEBYTECODE=1");
  env.push_back("PYTHONUTF8=1");
  env.push_back("PYTHONNOUSERSITE=1");
  return dedupeEnvironment(std::move(env), names);
}

platform::Command databaseCommand(const std::string &program,
                                  const std::string &dbDir,
                                  std::uint16_t dbPort,
                                  const std::vector<std::string> &env) {
  return {.program = program,
          .args = {"--dbpath", dbDir, "--port", std::to_string(dbPort),
                   "--bind_ip", "127.0.0.1", "--wiredTigerCacheSizeGB", "0.25",
                   "--quiet", "--wiredTigerEngineConfigString",
                   "log=(file_max=10MB,prealloc=false)"},
          .workDir = {},
          .env = dedupeEnvironment(env, platform::kEnvironmentNameCase),
          .searchPath = false,
          .role = platform::Role::Companion};
}

platform::Command serverCommand(const std::string &interpreter,
                                const std::string &rootDir,
                                const std::string &runtimeDir,
                                std::uint16_t appPort, std::uint16_t dbPort,
                                const std::vector<std::string> &env, char sep) {
  return {.program = interpreter,
          .args = {joinPath(sep, rootDir, {"app", "run_portable.py"}), "--port",
                   std::to_string(appPort), "--mongo-port",
                   std::to_string(dbPort)},
          .workDir = joinPath(sep, rootDir, {"app"}),
          .env = serverEnvironment(env, runtimeDir, sep,
                                   platform::kEnvironmentNameCase),
          .searchPath = false,
          .role = platform::Role::Companion};
}

std::optional<LongSpawnPath>
longSpawnPath(const std::vector<platform::Command> &commands, std::size_t limit,
              const std::function<std::size_t(std::string_view)> &length) {
  for (const auto &command : commands)
    for (const std::string *path : {&command.workDir, &command.program}) {
      // The working folder is measured before the program of the same command. A path of exactly
      // limit passes: with a limit of 100, a length of 101 is the first to be reported.
      const std::size_t size = length(*path);
      if (size > limit)
        return LongSpawnPath{.path = *path, .length = size, .limit = limit};
    }
  return std::nullopt;
}

std::string longSpawnPathReason(const LongSpawnPath &found) {
  return "the path " + found.path + " is " + std::to_string(found.length) +
         " characters long, longer than the " + std::to_string(found.limit) +
         " that this system accepts for starting a program; move the "
         "portable folder to a shorter path (closer to the root of the "
         "drive)";
}

} // namespace launcher
