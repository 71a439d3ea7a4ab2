// The run lock of the Win32 layer (lock.cpp).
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

// Feeds Windows error codes straight to win32::lockRefusal, with no real lock taken, and checks
// which lock state each one becomes. A lock violation means Busy; the two codes for a call that
// isn't supported both mean Unsupported.
TEST(Win32Lock, EachRefusalOfLockFileExSaysWhatItMeans) {
  struct Case {
    DWORD code;
    // Empty for a code that is neither state: access denied or a bad handle must not pass for a
    // lock held elsewhere.
    std::optional<FileLock::State> meaning;
  };
  const Case cases[] = {
      {ERROR_LOCK_VIOLATION, FileLock::State::Busy},
      {ERROR_NOT_SUPPORTED, FileLock::State::Unsupported},
      {ERROR_INVALID_FUNCTION, FileLock::State::Unsupported},
      {ERROR_ACCESS_DENIED, std::nullopt},
      {ERROR_INVALID_HANDLE, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(win32::lockRefusal(c.code), c.meaning);
  }
}

} // namespace
} // namespace launcher::platform
