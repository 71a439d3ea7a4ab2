// Small checks that many tests share: text containment, waiting for a
// condition or for a file that another process writes, and the names in a
// folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::test {

bool contains(std::string_view text, std::string_view part);

// Whether lines hold line, or a line that starts with prefix.
bool hasLine(const std::vector<std::string> &lines, const std::string &line);
bool hasLineStarting(const std::vector<std::string> &lines,
                     const std::string &prefix);

// Whether done() came true within limit, asked every 20 ms (and once more
// when the limit has passed).
bool awaitCondition(const std::function<bool()> &done,
                    std::chrono::milliseconds limit);

// The first id that pid() gives within ten seconds.
std::optional<long> awaitPid(const std::function<std::optional<long>()> &pid);

// Whether something listens on the loopback port within five seconds.
bool awaitListening(std::uint16_t port);

// Whether path exists, waiting up to ten seconds for it to appear.
bool awaitFile(const std::filesystem::path &path);

// The names of the entries of dir, sorted.
std::vector<std::string> namesIn(const std::filesystem::path &dir);

// Ends the processes whose ids it holds from outside, when a test left
// them running.
struct Reaper {
  std::vector<long> pids;
  ~Reaper();
};

// console without the lines that a failure block shows between its
// "ERROR: " line and the line that says where the logs are: what happened
// and the end of a companion's log. Those lines go to *causes when given.
std::vector<std::string>
withoutCauseLines(std::vector<std::string> console,
                  std::vector<std::string> *causes = nullptr);

// The earlier runs' folders ("run-...") in a logs folder, oldest first.
std::vector<std::string> runFolders(const std::filesystem::path &logs);

} // namespace launcher::test
