// Who listens on a loopback port: the system's TCP tables with the owning
// process of each listener (iphlpapi, loaded from the system folder when
// first needed).
#include "platform/win32/internals.hpp"

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <cstring>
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

} // namespace

Result<bool> listenersOwnedBy(const std::function<bool(DWORD pid)> &owns,
                              std::uint16_t port) {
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
  for (const auto &owners : ranked) {
    if (owners.empty())
      continue;
    // Id 0 is the idle process, never a listener's owner: the table does not
    // name owners (Wine's does not).
    if (std::find(owners.begin(), owners.end(), 0) != owners.end())
      return std::unexpected(
          Error{"GetExtendedTcpTable: the owner of a listener is not named"});
    for (const DWORD pid : owners)
      if (!owns(pid))
        return false;
    return true;
  }
  return false;
}

} // namespace launcher::platform::win32
