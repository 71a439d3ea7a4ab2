// Background tasks of the Win32 layer (background.cpp).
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

TEST(Win32Background, BackgroundModeFirstAndTheIdlePriorityWhereRefused) {
  struct Case {
    const char *name;
    bool modeAccepted;
    bool idleAccepted;
    // The priorities requested, in order. The idle priority must not be asked for once the mode
    // was accepted.
    std::vector<int> asked;
    bool lowered;
  };
  const Case cases[] = {
      {"background mode",
       true,
       true,
       {win32::kThreadModeBackgroundBegin},
       true},
      {"mode refused (Wine, before Vista)",
       false,
       true,
       {win32::kThreadModeBackgroundBegin, win32::kThreadPriorityIdle},
       true},
      {"both refused",
       false,
       false,
       {win32::kThreadModeBackgroundBegin, win32::kThreadPriorityIdle},
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> asked;
    // The callback's answer decides what is asked next: when the mode is refused, the idle
    // priority follows, and its answer becomes the result.
    EXPECT_EQ(win32::enterBackgroundMode([&](int priority) {
                asked.push_back(priority);
                return priority == win32::kThreadModeBackgroundBegin
                           ? c.modeAccepted
                           : c.idleAccepted;
              }),
              c.lowered);
    EXPECT_EQ(asked, c.asked);
  }
  // The layer's own constants must equal those of the Windows headers, since the rows above
  // compare only the former.
  EXPECT_EQ(win32::kThreadModeBackgroundBegin, THREAD_MODE_BACKGROUND_BEGIN);
  EXPECT_EQ(win32::kThreadPriorityIdle, THREAD_PRIORITY_IDLE);
}

TEST(Win32Background, TheTaskRunsBelowTheOtherThreads) {
  // GetThreadPriority returns this value on failure, so a task that never ran, or a failed query,
  // can't pass for a lowered one.
  int inTask = THREAD_PRIORITY_ERROR_RETURN;
  auto task = platform::startBackgroundTask(
      [&inTask] { inTask = ::GetThreadPriority(::GetCurrentThread()); });
  ASSERT_TRUE(task) << task.error().text;
  // The join orders the task's write to the plain int before the read below.
  task->join();
  // Background mode reads back as THREAD_PRIORITY_IDLE on Windows; where
  // the mode is refused, the idle priority was set.
  EXPECT_EQ(inTask, THREAD_PRIORITY_IDLE);
  // The thread that started the task must keep its own priority.
  EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()), THREAD_PRIORITY_NORMAL);
}

} // namespace
} // namespace launcher::platform
