// Sockets of the Win32 layer (sockets.cpp).
#include "platform.hpp"
#include "platform/win32/internals.hpp"
#include "support/fixture.hpp"
#include "support/win32_layer.hpp"
#include "support/wine.hpp"

// Order matters: winsock2.h before windows.h.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace launcher::platform {
namespace {

// ---------------------------------------------------------------------------
// Sockets

// The tests' own sockets need Winsock started.
class Win32Sockets : public ::testing::Test {
protected:
  // Runs once before the first test of the suite. A test that opens sockets must therefore use
  // TEST_F with this fixture, or its socket calls fail as not initialised.
  static void SetUpTestSuite() {
    WSADATA data{};
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
};

// A socket of the test's own, closed however the test ends.
Socket ownSocket() {
  // The handle goes straight into its owner, so a failed assertion that leaves the test early
  // still closes it. A failed call is wrapped too, which is why callers compare the raw value with
  // INVALID_SOCKET.
  return Socket(
      static_cast<std::intptr_t>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
}

// Lends the handle without giving up ownership: the result is valid only as long as the Socket
// holds it, and must not be closed by the caller.
SOCKET raw(const Socket &socket) {
  return static_cast<SOCKET>(socket.native());
}

TEST_F(Win32Sockets, SocketsAreNeverInherited) {
  const Socket owned = ownSocket();
  const SOCKET listener = raw(owned);
  ASSERT_NE(listener, INVALID_SOCKET);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one, and getsockname below tells
  // which.
  ASSERT_EQ(
      ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address),
      0);
  // The test never calls accept. A backlog of one is enough for the connection to complete in the
  // queue.
  ASSERT_EQ(::listen(listener, 1), 0);
  int length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
  const auto port = ntohs(address.sin_port);

  auto connected =
      connectLoopback(port, Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(connected) << connected.error().text;
  DWORD flags = 0;
  // A Winsock socket is also a kernel handle, so its inherit flag can be read this way. Without
  // that flag a child process doesn't receive the socket.
  ASSERT_TRUE(::GetHandleInformation(
      reinterpret_cast<HANDLE>(connected->native()), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

TEST_F(Win32Sockets, APortHeldOnAnyAddressIsNotFree) {
  // Both ways of holding a port are tried, since a holder bound to one address might not block a
  // bind to another.
  for (const ULONG held : {ULONG{INADDR_LOOPBACK}, ULONG{INADDR_ANY}}) {
    Socket owned = ownSocket();
    const SOCKET holder = raw(owned);
    ASSERT_NE(holder, INVALID_SOCKET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(held);
    ASSERT_EQ(
        ::bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address),
        0);
    ASSERT_EQ(::listen(holder, 1), 0);
    int length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr *>(&address), &length);
    const auto port = ntohs(address.sin_port);
    EXPECT_FALSE(tryListen(port)) << "port " << port << " held on "
                                  << (held == INADDR_ANY ? "any" : "loopback");
    // Replacing the owner's content closes the listener and frees the port. From here on the raw
    // holder value is stale.
    owned = Socket{};
    // The counterpart to the check above: it shows that the refusal came from the holder and not
    // from something else about this port.
    EXPECT_TRUE(tryListen(port)) << "port " << port << " once released";
  }
}

} // namespace
} // namespace launcher::platform
