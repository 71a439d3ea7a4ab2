/*
 * Polls for conditions and searches or trims lists of lines for the tests. The await functions go
 * through awaitCondition, which blocks the calling thread between questions, and they report a
 * timeout through their result. withoutCauseLines and runFolders work on copies, so the caller's
 * lists and folders stay as they are.
 */
#include "support/checks.hpp"

#include "platform.hpp"
#include "support/fixture.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace launcher::test {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool awaitCondition(const std::function<bool()> &done,
                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The thread may have slept through the moment the condition came true, so the limit alone
    // doesn't decide the result.
    if (std::chrono::steady_clock::now() >= deadline)
      return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::optional<long> awaitPid(const std::function<std::optional<long>()> &pid) {
  // found holds the latest answer of pid(), so it is still empty after a timeout.
  std::optional<long> found;
  (void)awaitCondition([&] { return (found = pid()).has_value(); },
                       std::chrono::seconds(10));
  return found;
}

bool awaitListening(std::uint16_t port) {
  return awaitCondition(
      [port] {
        return static_cast<bool>(platform::connectLoopback(
            port, platform::Clock::now() + std::chrono::seconds(1)));
      },
      std::chrono::seconds(5));
}

bool awaitFile(const std::filesystem::path &path) {
  return awaitCondition([&path] { return std::filesystem::exists(path); },
                        std::chrono::seconds(10));
}

std::vector<std::string> namesIn(const std::filesystem::path &dir) {
  std::vector<std::string> names;
  // The iterator throws when dir doesn't exist, which is why runFolders checks for the folder
  // first.
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    names.push_back(utf8(entry.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

Reaper::~Reaper() {
  // processGone counts ids of zero or below as gone, so none of them reaches kill(), where they
  // would mean a process group.
  for (const long pid : pids)
    if (!processGone(pid))
      killProcess(pid);
}

bool hasLine(const std::vector<std::string> &lines, const std::string &line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool hasLineStarting(const std::vector<std::string> &lines,
                     const std::string &prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
    return l.starts_with(prefix);
  });
}

std::vector<std::string> withoutCauseLines(std::vector<std::string> console,
                                           std::vector<std::string> *causes) {
  // The size stands for "not found"; with several error lines the last one counts.
  std::size_t error = console.size();
  for (std::size_t i = 0; i < console.size(); ++i)
    if (console[i].starts_with("ERROR: "))
      error = i;
  if (error == console.size())
    return console;
  const auto isHint = [](const std::string &line) {
    return (line.starts_with("See ") && line.ends_with(" for details.")) ||
           line == "No log of this run could be written.";
  };
  std::size_t hint = error + 1;
  while (hint < console.size() && !isHint(console[hint]))
    ++hint;
  if (hint == console.size())
    return console;
  const auto first = console.begin() + static_cast<std::ptrdiff_t>(error + 1);
  const auto last = console.begin() + static_cast<std::ptrdiff_t>(hint);
  if (causes != nullptr)
    causes->assign(first, last);
  console.erase(first, last);
  return console;
}

std::vector<std::string> runFolders(const std::filesystem::path &logs) {
  std::vector<std::string> names;
  if (!std::filesystem::is_directory(logs))
    return names;
  for (auto &name : namesIn(logs))
    if (name.starts_with("run-"))
      names.push_back(std::move(name));
  return names;
}

} // namespace launcher::test
