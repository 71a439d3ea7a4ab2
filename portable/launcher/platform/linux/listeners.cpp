// Linux: who listens on a loopback port. The kernel's socket diagnostics
// (sock_diag, of the launcher's own network namespace) give each listener's
// socket inode and the user that owns it; a process's descriptors
// (/proc/<pid>/fd/N -> "socket:[inode]") tell which process holds it.
#include "platform/linux/procfs.hpp"
#include "platform/posix/internals.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace launcher::platform::posix {

namespace {

// Which listeners a connection to 127.0.0.1 reaches: one bound to that
// address beats one on all IPv4 addresses, which beats one on all IPv6
// addresses (dual-stack); as the kernel ranks them.
enum Rank { kLoopback, kAllIPv4, kAllIPv6, kUnreached };

// Socket inode -> the id of the user that owns the socket.
using Ranked = std::array<std::map<unsigned long, uid_t>, kUnreached>;

Rank rankOf(int family, const std::uint32_t (&address)[4]) {
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (family == AF_INET)
    return address[0] == loopback ? kLoopback
           : address[0] == 0      ? kAllIPv4
                                  : kUnreached;
  if (address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff) &&
      address[3] == loopback)
    return kLoopback; // ::ffff:127.0.0.1
  if (address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0)
    return kAllIPv6;
  return kUnreached;
}

// The netlink message at `at` of a received batch with `left` bytes from
// there on, or null where the batch ends: NLMSG_OK's checks, without the
// macros' C casts and their mix of signed and unsigned lengths.
const nlmsghdr *messageAt(const char *at, std::size_t left) {
  if (left < sizeof(nlmsghdr))
    return nullptr;
  const auto *header = reinterpret_cast<const nlmsghdr *>(at);
  if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > left)
    return nullptr;
  return header;
}

// The payload of a netlink message (NLMSG_DATA).
template <typename T> const T *payloadOf(const nlmsghdr *header) {
  return reinterpret_cast<const T *>(reinterpret_cast<const char *>(header) +
                                     NLMSG_ALIGN(sizeof(nlmsghdr)));
}

// Every TCP listener of one address family, as the kernel's socket
// diagnostics list them to visit(listener) (the listening table only:
// /proc/net/tcp walks every connection of the machine and takes
// milliseconds), asked on diag, a NETLINK_SOCK_DIAG socket.
template <typename Visit>
Result<void> dumpListeners(int diag, int family, Visit visit) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1U << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag, &message, sizeof message, 0,
               reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel) < 0)
    return std::unexpected(lastError("sendto NETLINK_SOCK_DIAG"));
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(diag, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return std::unexpected(lastError("recv NETLINK_SOCK_DIAG"));
    const char *at = buffer;
    auto left = static_cast<std::size_t>(got);
    while (const nlmsghdr *header = messageAt(at, left)) {
      // NLMSG_NEXT: on by the aligned length (the last message of a batch
      // may lack its padding).
      const std::size_t step =
          std::min<std::size_t>(NLMSG_ALIGN(header->nlmsg_len), left);
      at += step;
      left -= step;
      if (header->nlmsg_type == NLMSG_DONE)
        return {};
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto *error = payloadOf<nlmsgerr>(header);
        return std::unexpected(systemError("NETLINK_SOCK_DIAG", -error->error));
      }
      visit(*payloadOf<inet_diag_msg>(header));
    }
  }
}

Result<Fd> diagSocket() {
  Fd diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (!diag.valid())
    return std::unexpected(lastError("socket NETLINK_SOCK_DIAG"));
  return diag;
}

// The inodes of the TCP listeners of one address family on port, by rank.
Result<void> readListeners(int family, std::uint16_t port, Ranked &ranked) {
  const auto diag = diagSocket();
  if (!diag)
    return std::unexpected(diag.error());
  return dumpListeners(diag->get(), family, [&](const inet_diag_msg &listener) {
    if (ntohs(listener.id.idiag_sport) != port)
      return;
    const Rank rank = rankOf(family, listener.id.idiag_src);
    if (rank != kUnreached)
      ranked[rank].emplace(listener.idiag_inode, listener.idiag_uid);
  });
}

// The socket inodes that pid holds open.
void addSockets(pid_t pid, std::set<unsigned long> &sockets) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  const Folder fds{::opendir(dir.c_str())};
  if (fds == nullptr)
    return;
  while (const dirent *entry = ::readdir(fds.get())) {
    char target[64];
    const std::string link = dir + "/" + entry->d_name;
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0)
      continue;
    const std::string_view text(target, static_cast<std::size_t>(length));
    if (text.starts_with("socket:[") && text.ends_with("]"))
      sockets.insert(std::strtoul(target + 8, nullptr, 10));
  }
}

// The listeners that a connection to 127.0.0.1:port reaches (empty when
// none does).
Result<std::map<unsigned long, uid_t>> reachedListeners(std::uint16_t port) {
  Ranked ranked;
  if (auto listed = readListeners(AF_INET, port, ranked); !listed)
    return std::unexpected(listed.error());
  // Fails where the system has no IPv6: nothing to add then.
  (void)readListeners(AF_INET6, port, ranked);
  for (auto &rank : ranked)
    if (!rank.empty())
      return std::move(rank);
  return {};
}

} // namespace

Result<bool> listenersOfUser(std::uint16_t port) {
  const auto reached = reachedListeners(port);
  if (!reached)
    return std::unexpected(reached.error());
  // The socket's owner is the user (file system id) of the process that
  // made it, as the kernel's own socket table (/proc/net/tcp) shows it.
  const uid_t self = ::geteuid();
  return !reached->empty() && std::all_of(reached->begin(), reached->end(),
                                          [self](const auto &entry) {
                                            return entry.second == self;
                                          });
}

Result<bool> listenersOwnedBy(pid_t owner, const std::string &mark,
                              std::uint16_t port) {
  const auto reached = reachedListeners(port);
  if (!reached)
    return std::unexpected(reached.error());
  if (reached->empty())
    return false;

  const auto held = [&reached](const std::set<unsigned long> &sockets) {
    return std::all_of(reached->begin(), reached->end(),
                       [&sockets](const auto &entry) {
                         return sockets.contains(entry.first);
                       });
  };
  // Mostly the server itself holds the listener: the process table, which
  // costs a read per process, only when it does not.
  std::set<unsigned long> sockets;
  addSockets(owner, sockets);
  if (held(sockets))
    return true;
  // owner's descendants, by their parents. A process that owner's tree
  // started and that was handed to the launcher (its parent ended: a
  // daemon) carries owner's mark: it and its descendants count as well.
  std::vector<pid_t> tree{owner};
  if (!mark.empty())
    for (const pid_t adopted : adoptedFrom(mark))
      tree.push_back(adopted);
  const auto table = linux_proc::processes();
  for (std::size_t next = 0; next < tree.size(); ++next)
    for (const auto &process : table)
      if (process.parent == tree[next] &&
          std::find(tree.begin(), tree.end(), process.pid) == tree.end())
        tree.push_back(process.pid);
  for (std::size_t next = 1; next < tree.size(); ++next)
    addSockets(tree[next], sockets);
  return held(sockets);
}

} // namespace launcher::platform::posix

namespace launcher::platform {

Result<bool> userOwnsListener(std::uint16_t port) {
  return posix::listenersOfUser(port);
}

Result<std::vector<bool>>
loopbackListened(const std::vector<std::uint16_t> &ports) {
  const auto diag = posix::diagSocket();
  if (!diag)
    return std::unexpected(diag.error());
  std::vector<bool> listened(ports.size(), false);
  for (const int family : {AF_INET, AF_INET6}) {
    // Both tables, or none: a listener on all IPv6 addresses takes
    // 127.0.0.1's connections too.
    auto dumped = posix::dumpListeners(
        diag->get(), family, [&](const inet_diag_msg &listener) {
          if (posix::rankOf(family, listener.id.idiag_src) == posix::kUnreached)
            return;
          const std::uint16_t port = ntohs(listener.id.idiag_sport);
          for (std::size_t i = 0; i < ports.size(); ++i)
            if (ports[i] == port)
              listened[i] = true;
        });
    if (!dumped)
      return std::unexpected(dumped.error());
  }
  return listened;
}

} // namespace launcher::platform
