// Linux: who listens on a loopback port. The kernel's socket tables
// (/proc/net/tcp, /proc/net/tcp6, of the launcher's own network namespace)
// give each listener's socket inode; a process's descriptors
// (/proc/<pid>/fd/N -> "socket:[inode]") tell whose it is.
#include "platform/linux/procfs.hpp"
#include "platform/posix/internals.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <optional>
#include <set>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace launcher::platform::posix {

namespace {

// Which listeners a connection to 127.0.0.1 reaches: one bound to that
// address beats one on all IPv4 addresses, which beats one on all IPv6
// addresses (dual-stack); as the kernel ranks them.
enum Rank { kLoopback, kAllIPv4, kAllIPv6, kUnreached };

constexpr const char *kListen = "0A";

// "0100007F" (IPv4) or four such words (IPv6): each word the 32 bits of the
// address in memory order, printed as a number of this machine.
std::optional<std::vector<std::uint32_t>> addressWords(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32)
    return std::nullopt;
  std::vector<std::uint32_t> words;
  for (std::size_t at = 0; at < hex.size(); at += 8) {
    const std::string word(hex.substr(at, 8));
    char *end = nullptr;
    const unsigned long value = std::strtoul(word.c_str(), &end, 16);
    if (*end != '\0')
      return std::nullopt;
    words.push_back(static_cast<std::uint32_t>(value));
  }
  return words;
}

Rank rankOf(const std::vector<std::uint32_t> &words) {
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (words.size() == 1)
    return words[0] == loopback ? kLoopback
           : words[0] == 0      ? kAllIPv4
                                : kUnreached;
  if (words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff) &&
      words[3] == loopback)
    return kLoopback; // ::ffff:127.0.0.1
  if (words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0)
    return kAllIPv6;
  return kUnreached;
}

// The blank-separated fields of a line.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos)
      break;
    const std::size_t end = std::min(line.find(' ', start), line.size());
    fields.push_back(line.substr(start, end - start));
    at = end;
  }
  return fields;
}

// The inodes of the listeners on port by rank, from one socket table: lines
// "sl local remote st queues timer retransmits uid timeout inode ...".
void readListeners(std::string_view table, std::uint16_t port,
                   std::array<std::set<unsigned long>, kUnreached> &ranked) {
  bool heading = true;
  while (!table.empty()) {
    const std::size_t end = std::min(table.find('\n'), table.size());
    const std::string_view line = table.substr(0, end);
    table.remove_prefix(std::min(end + 1, table.size()));
    if (std::exchange(heading, false))
      continue;
    const auto fields = fieldsOf(line);
    if (fields.size() < 10 || fields[3] != kListen)
      continue;
    const std::string_view local = fields[1];
    const auto colon = local.find(':');
    if (colon == std::string_view::npos ||
        std::strtoul(std::string(local.substr(colon + 1)).c_str(), nullptr,
                     16) != port)
      continue;
    const auto words = addressWords(local.substr(0, colon));
    if (!words)
      continue;
    const Rank rank = rankOf(*words);
    if (rank != kUnreached)
      ranked[rank].insert(
          std::strtoul(std::string(fields[9]).c_str(), nullptr, 10));
  }
}

// The socket inodes that pid holds open.
void addSockets(pid_t pid, std::set<unsigned long> &sockets) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *fds = ::opendir(dir.c_str());
  if (fds == nullptr)
    return;
  while (const dirent *entry = ::readdir(fds)) {
    char target[64];
    const std::string link = dir + "/" + entry->d_name;
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0)
      continue;
    const std::string_view text(target, static_cast<std::size_t>(length));
    if (text.starts_with("socket:[") && text.ends_with("]"))
      sockets.insert(std::strtoul(target + 8, nullptr, 10));
  }
  ::closedir(fds);
}

} // namespace

Result<bool> listenersOwnedBy(pid_t owner, std::uint16_t port) {
  std::array<std::set<unsigned long>, kUnreached> ranked;
  const std::string ipv4 = linux_proc::readProcFile("/proc/net/tcp");
  if (ipv4.empty())
    return std::unexpected(Error{"read /proc/net/tcp: nothing to read"});
  readListeners(ipv4, port, ranked);
  // Absent without IPv6.
  readListeners(linux_proc::readProcFile("/proc/net/tcp6"), port, ranked);
  const std::set<unsigned long> *reached = nullptr;
  for (const auto &rank : ranked) {
    if (!rank.empty()) {
      reached = &rank;
      break;
    }
  }
  if (reached == nullptr)
    return false;

  // owner and its descendants, by their parents.
  const auto table = linux_proc::processes();
  std::vector<pid_t> tree{owner};
  for (std::size_t next = 0; next < tree.size(); ++next)
    for (const auto &process : table)
      if (process.parent == tree[next] && process.pid != owner)
        tree.push_back(process.pid);
  std::set<unsigned long> sockets;
  for (const pid_t pid : tree)
    addSockets(pid, sockets);
  for (const unsigned long inode : *reached)
    if (!sockets.contains(inode))
      return false;
  return true;
}

} // namespace launcher::platform::posix
