// Console events of the Win32 layer (console_events.cpp).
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
// Console events

// Console events go to every process of a console or of one process group
// in it. With a console shared with the test runner the child gets a group
// of its own and Ctrl+Break; otherwise (Wine run from a pipe, which also
// knows only Ctrl+C to the whole console) the test makes a console of its
// own, shares it with the child (its input too, with QuickEdit on), and
// ignores the event itself.
const DWORD kDefaultEventStatus =
    underWine() ? 0 : static_cast<DWORD>(STATUS_CONTROL_C_EXIT);

struct ConsoleEventCase {
  const char *mode;
  DWORD status; // the child's exit code after the event
  const char *what;
};

class ConsoleEvents : public ::testing::TestWithParam<ConsoleEventCase> {};

TEST_P(ConsoleEvents, EndTheChildAsItsStageSays) {
  const ConsoleEventCase &c = GetParam();
  HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  const bool privateConsole = console == INVALID_HANDLE_VALUE;
  if (!privateConsole) {
    ::CloseHandle(console);
  } else {
    // The process may still count as attached to a console: detach first.
    ::FreeConsole();
    if (!::AllocConsole())
      GTEST_SKIP() << "no console to send the event in";
    ::SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);
  }
  test::TempDir scratch;
  const std::string outputPath = scratch / "output.txt";
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE output =
      ::CreateFileW(toWide(outputPath).c_str(), GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    &inheritable, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(output, INVALID_HANDLE_VALUE);
  // The child's input: the private console's, with QuickEdit on, so that
  // the child's set-up turns it off and an ending must put it back.
  HANDLE input = output;
  DWORD originalMode = 0;
  if (privateConsole) {
    HANDLE conin = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr);
    if (conin != INVALID_HANDLE_VALUE &&
        ::GetConsoleMode(conin, &originalMode) &&
        ::SetConsoleMode(conin, originalMode | win32::kQuickEditMode |
                                    win32::kExtendedFlags) &&
        ::GetConsoleMode(conin, &originalMode))
      input = conin;
    else if (conin != INVALID_HANDLE_VALUE)
      ::CloseHandle(conin);
  }
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(startSelf(c.mode, input, output,
                        privateConsole ? 0 : CREATE_NEW_PROCESS_GROUP, info));
  ::CloseHandle(output);
  ::CloseHandle(info.hThread);
  std::multimap<std::string, std::string> report;
  for (int i = 0; i < 300 && valuesOf(report, "ready").empty(); ++i) {
    ::Sleep(100);
    report = parseReport(readFile(outputPath).value_or(""));
  }
  EXPECT_FALSE(valuesOf(report, "ready").empty())
      << "the child never set up its handling";
  EXPECT_TRUE(privateConsole ? ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)
                             : ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT,
                                                          info.dwProcessId));
  ::WaitForSingleObject(info.hProcess, 60000);
  DWORD code = 0;
  ::GetExitCodeProcess(info.hProcess, &code);
  ::CloseHandle(info.hProcess);
  EXPECT_EQ(code, c.status) << c.what << " (3: no event within 30 seconds)";
  report = parseReport(readFile(outputPath).value_or(""));
  EXPECT_EQ(valuesOf(report, "event").size(), c.status == 5 ? 1u : 0u);
  if (input != output) {
    // Whether the console keeps QuickEdit at all: the child's set-up saw
    // it off. Then the ending put it back.
    const auto seen = valuesOf(report, "mode");
    const bool turnedOff = !seen.empty() && (std::stoul(seen.front()) &
                                             win32::kQuickEditMode) == 0;
    DWORD after = 0;
    ::GetConsoleMode(input, &after);
    if (turnedOff) {
      EXPECT_NE(after & win32::kQuickEditMode, 0u) << "not restored";
    }
    ::SetConsoleMode(input, originalMode);
    ::CloseHandle(input);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Win32Console, ConsoleEvents,
    ::testing::Values(
        ConsoleEventCase{"console", 5,
                         "watched: the event reaches the waiting task"},
        // Windows' default handler ends the process with
        // STATUS_CONTROL_C_EXIT, Wine's with 0.
        ConsoleEventCase{"console-early", kDefaultEventStatus,
                         "before the run's handling: the default effect, "
                         "the console restored"},
        ConsoleEventCase{"console-failure", 1,
                         "at a failure's prompt before the run's handling"},
        ConsoleEventCase{"console-failure-watched", 1,
                         "at a failure's prompt with the run's handling"}),
    [](const auto &testCase) {
      std::string name = testCase.param.mode;
      std::erase(name, '-');
      return name;
    });

// What the handler does with each event at each stage of a run; logoff
// says nothing of whose, so it is passed on as if the launcher had no
// handler.
TEST(Win32ConsoleEvents, EachEventAtEachStage) {
  using Action = win32::ConsoleEventAction;
  struct Case {
    DWORD type;
    bool watching;
    bool ending;
    Action action;
  };
  const Case cases[] = {
      {CTRL_LOGOFF_EVENT, false, false, Action::PassOn},
      {CTRL_LOGOFF_EVENT, true, false, Action::PassOn},
      {CTRL_LOGOFF_EVENT, true, true, Action::PassOn},
      {CTRL_C_EVENT, false, false, Action::Default},
      {CTRL_CLOSE_EVENT, false, false, Action::Default},
      {CTRL_C_EVENT, true, false, Action::Queue},
      {CTRL_BREAK_EVENT, true, false, Action::Queue},
      {CTRL_CLOSE_EVENT, true, false, Action::QueueAndHold},
      {CTRL_SHUTDOWN_EVENT, true, false, Action::QueueAndHold},
      {CTRL_C_EVENT, false, true, Action::EndWithStatus},
      {CTRL_CLOSE_EVENT, true, true, Action::EndWithStatus},
      {CTRL_SHUTDOWN_EVENT, false, true, Action::EndWithStatus},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "event " << c.type << ", watching "
                                    << c.watching << ", ending " << c.ending);
    EXPECT_EQ(win32::consoleEventAction(c.type, c.watching, c.ending),
              c.action);
  }
}

} // namespace
} // namespace launcher::platform
