// Listeners' owners in the Win32 layer (listeners.cpp).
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

TEST(Win32Listeners, EveryOwnerMustPassAndAnUnnamedOneIsNoAnswer) {
  // Made-up process ids keep the table independent of running processes. This predicate also
  // rejects 0, so the error expected for {0} has to come from everyOwner itself; a plain rejection
  // would give false, as {55} does.
  const auto users = [](unsigned long pid) { return pid == 100 || pid == 7; };
  struct Case {
    const char *name;
    std::vector<unsigned long> owners;
    std::optional<bool> answer; // nothing: an error
  };
  // An empty list must give false, although "every owner passes" holds trivially for it. In {100,
  // 0} the passing 100 does not outweigh the unnamed 0: the result is an error.
  const Case cases[] = {
      {"no listener", {}, false},
      {"the user's", {100}, true},
      {"the user's on both address families", {100, 7}, true},
      {"one of another user beside the user's", {100, 55}, false},
      {"another user's", {55}, false},
      {"an owner the table does not name", {0}, std::nullopt},
      {"unnamed beside the user's", {100, 0}, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = win32::everyOwner(c.owners, users);
    // This tests whether an answer is expected, not its value: {55} expects false and still takes
    // this branch.
    if (c.answer) {
      ASSERT_TRUE(answer) << answer.error().text;
      EXPECT_EQ(*answer, *c.answer);
    } else {
      EXPECT_FALSE(answer);
    }
  }
}

TEST(Win32Listeners, TheLaunchersOwnProcessIsTheUsersAndAGoneOneIsNot) {
  EXPECT_TRUE(win32::processIsUsers(::GetCurrentProcessId()));
  // Ids are multiples of four: this one is never a process.
  EXPECT_FALSE(win32::processIsUsers(0xFFFFFFF1UL));
}

} // namespace
} // namespace launcher::platform
