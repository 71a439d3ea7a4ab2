// Who listens on a loopback port: the system's TCP tables with the owning
// process of each listener (iphlpapi, loaded from the system folder when
// first needed).
#include "platform/win32/internals.hpp"

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace launcher::platform::win32 {

namespace {

// Which listeners a connection to 127.0.0.1 reaches: one bound to that
// address beats one on all IPv4 addresses, which beats one on all IPv6
// addresses (dual-stack).
enum Rank { kLoopback, kAllIPv4, kAllIPv6, kUnreached };

using GetExtendedTcpTableProc = DWORD(WINAPI *)(PVOID, PDWORD, BOOL, ULONG,
                                                TCP_TABLE_CLASS, ULONG);

// iphlpapi.dll is no KnownDLL: imported at load time, the loader would take
// a file of that name from the launcher's own folder first. Loaded here, by
// name, from the system folder only.
Result<GetExtendedTcpTableProc> getExtendedTcpTable() {
  static const Result<GetExtendedTcpTableProc> proc =
      []() -> Result<GetExtendedTcpTableProc> {
    HMODULE module = ::LoadLibraryExW(L"iphlpapi.dll", nullptr,
                                      LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr)
      return std::unexpected(lastError("LoadLibraryExW", "iphlpapi.dll"));
    auto found =
        reinterpret_cast<GetExtendedTcpTableProc>(reinterpret_cast<void (*)()>(
            ::GetProcAddress(module, "GetExtendedTcpTable")));
    if (found == nullptr)
      return std::unexpected(
          lastError("GetProcAddress", "GetExtendedTcpTable"));
    return found;
  }();
  return proc;
}

// The listener table of one address family, as GetExtendedTcpTable fills it.
Result<std::vector<unsigned char>> listenerTable(ULONG family) {
  const auto proc = getExtendedTcpTable();
  if (!proc)
    return std::unexpected(proc.error());
  std::vector<unsigned char> table(16 * 1024);
  for (;;) {
    DWORD size = static_cast<DWORD>(table.size());
    const DWORD code = (*proc)(table.data(), &size, FALSE, family,
                               TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (code == NO_ERROR)
      return table;
    if (code != ERROR_INSUFFICIENT_BUFFER)
      return std::unexpected(systemError("GetExtendedTcpTable", code));
    table.resize(size + 4096);
  }
}

Rank rankOf(const in_addr &address) {
  if (address.s_addr == htonl(INADDR_LOOPBACK))
    return kLoopback;
  return address.s_addr == htonl(INADDR_ANY) ? kAllIPv4 : kUnreached;
}

Rank rankOf(const UCHAR (&address)[16]) {
  static const UCHAR mappedLoopback[16] = {0, 0, 0,    0,    0,   0, 0, 0,
                                           0, 0, 0xff, 0xff, 127, 0, 0, 1};
  static const UCHAR any[16] = {};
  if (std::memcmp(address, mappedLoopback, 16) == 0)
    return kLoopback;
  return std::memcmp(address, any, 16) == 0 ? kAllIPv6 : kUnreached;
}

// The owners of the listeners that a connection to 127.0.0.1:port reaches
// (empty when none does).
Result<std::vector<DWORD>> reachedOwners(std::uint16_t port) {
  std::array<std::vector<DWORD>, kUnreached> ranked;
  const auto ipv4 = listenerTable(AF_INET);
  if (!ipv4)
    return std::unexpected(ipv4.error());
  const auto *table4 =
      reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(ipv4->data());
  for (DWORD i = 0; i < table4->dwNumEntries; ++i) {
    const auto &row = table4->table[i];
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port)
      continue;
    in_addr address{};
    address.s_addr = row.dwLocalAddr;
    if (const Rank rank = rankOf(address); rank != kUnreached)
      ranked[rank].push_back(row.dwOwningPid);
  }
  // No IPv6 on the machine: nothing to add.
  if (const auto ipv6 = listenerTable(AF_INET6)) {
    const auto *table6 =
        reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID *>(ipv6->data());
    for (DWORD i = 0; i < table6->dwNumEntries; ++i) {
      const auto &row = table6->table[i];
      if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port)
        continue;
      if (const Rank rank = rankOf(row.ucLocalAddr); rank != kUnreached)
        ranked[rank].push_back(row.dwOwningPid);
    }
  }
  for (auto &owners : ranked)
    if (!owners.empty())
      return std::move(owners);
  return std::vector<DWORD>{};
}

// The user (SID) of a process's token, or nothing.
std::optional<std::vector<unsigned char>> tokenUser(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw))
    return std::nullopt;
  const Handle token(raw);
  DWORD size = 0;
  (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0)
    return std::nullopt;
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size,
                             &size))
    return std::nullopt;
  const auto *user = reinterpret_cast<const TOKEN_USER *>(buffer.data());
  const DWORD length = ::GetLengthSid(user->User.Sid);
  const auto *sid = static_cast<const unsigned char *>(user->User.Sid);
  return std::vector<unsigned char>(sid, sid + length);
}

} // namespace

Result<bool> everyOwner(const std::vector<unsigned long> &owners,
                        const std::function<bool(unsigned long)> &test) {
  // Id 0 is the idle process, never a listener's owner: the table does not
  // name owners (Wine's does not).
  if (std::find(owners.begin(), owners.end(), 0UL) != owners.end())
    return std::unexpected(
        Error{"GetExtendedTcpTable: the owner of a listener is not named"});
  return !owners.empty() && std::all_of(owners.begin(), owners.end(), test);
}

bool processIsUsers(unsigned long pid) {
  // Another user's process may refuse even this query (a process of an
  // elevated or service account): it is not the user's then.
  const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                     static_cast<DWORD>(pid)));
  if (!process.valid())
    return false;
  static const auto own = tokenUser(::GetCurrentProcess());
  const auto theirs = tokenUser(process.get());
  if (!own || !theirs || *own != *theirs)
    return false;
  // The same user in another session (fast user switching, a second
  // Remote Desktop session of the same account) is another desktop.
  DWORD ownSession = 0;
  DWORD theirSession = 0;
  return ::ProcessIdToSessionId(::GetCurrentProcessId(), &ownSession) &&
         ::ProcessIdToSessionId(static_cast<DWORD>(pid), &theirSession) &&
         ownSession == theirSession;
}

Result<bool> listenersOwnedBy(const std::function<bool(DWORD pid)> &owns,
                              std::uint16_t port) {
  const auto owners = reachedOwners(port);
  if (!owners)
    return std::unexpected(owners.error());
  return everyOwner(
      {owners->begin(), owners->end()},
      [&owns](unsigned long pid) { return owns(static_cast<DWORD>(pid)); });
}

} // namespace launcher::platform::win32

namespace launcher::platform {

Result<std::vector<bool>>
loopbackListened(const std::vector<std::uint16_t> &ports) {
  std::vector<bool> listened(ports.size(), false);
  const auto mark = [&](DWORD localPort) {
    const auto port = ntohs(static_cast<u_short>(localPort));
    for (std::size_t i = 0; i < ports.size(); ++i)
      if (ports[i] == port)
        listened[i] = true;
  };
  // Both tables, or none: a listener on all IPv6 addresses takes
  // 127.0.0.1's connections too.
  const auto ipv4 = win32::listenerTable(AF_INET);
  if (!ipv4)
    return std::unexpected(ipv4.error());
  const auto ipv6 = win32::listenerTable(AF_INET6);
  if (!ipv6)
    return std::unexpected(ipv6.error());
  const auto *table4 =
      reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(ipv4->data());
  for (DWORD i = 0; i < table4->dwNumEntries; ++i) {
    in_addr address{};
    address.s_addr = table4->table[i].dwLocalAddr;
    if (win32::rankOf(address) != win32::kUnreached)
      mark(table4->table[i].dwLocalPort);
  }
  const auto *table6 =
      reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID *>(ipv6->data());
  for (DWORD i = 0; i < table6->dwNumEntries; ++i)
    if (win32::rankOf(table6->table[i].ucLocalAddr) != win32::kUnreached)
      mark(table6->table[i].dwLocalPort);
  return listened;
}

Result<bool> userOwnsListener(std::uint16_t port) {
  const auto owners = win32::reachedOwners(port);
  if (!owners)
    return std::unexpected(owners.error());
  return win32::everyOwner({owners->begin(), owners->end()},
                           win32::processIsUsers);
}

} // namespace launcher::platform
