// The console of the Win32 layer: standard output, the Enter prompt,
// QuickEdit and the title (console.cpp).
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

using namespace win32_tests;
using test::hostPath;
using test::runHost;
using test::underWine;
using win32::toUtf8;
using win32::toWide;

TEST(Win32Console, StdoutThatIsNoConsoleGetsTheBytesUnchanged) {
  test::TempDir scratch;
  const std::string path = scratch / "stdout.txt";
  auto file = createTruncate(path, 0644);
  ASSERT_TRUE(file);
  HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(file->native()));
  const std::string text = "line one\nzw\xc3\xb6lf \xe2\x82\xac\n";
  const auto outcome = writeStdout(text);
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.written, text.size());
  EXPECT_EQ(readFile(path).value_or(""), text);
}

TEST(Win32Console, NoStandardOutputWritesToNowhereAndSucceeds) {
  HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
  const auto outcome = writeStdout("lost\n");
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  EXPECT_FALSE(outcome.error) << outcome.error->text;
  EXPECT_EQ(outcome.written, 5u);
}

// ---------------------------------------------------------------------------
// The console: standard output, the Enter prompt, QuickEdit, notices

TEST(Win32Console, StandardOutputTakesTheConsoleWriteWhereOneWorks) {
  struct Case {
    const char *name;
    bool console, characterDevice, consoleWorks;
    const char *consoleGets, *fileGets;
  };
  const Case cases[] = {
      {"console", true, true, true, "text", ""},
      {"console refusing: its error stands", true, true, false, "", ""},
      // A console handle without read access: GetConsoleMode refuses it.
      {"write-only console handle", false, true, true, "text", ""},
      {"character device refusing console writes (NUL)", false, true, false, "",
       "text"},
      {"file or pipe", false, false, true, "", "text"},
  };
  for (const auto &c : cases) {
    std::string consoleGot, fileGot;
    const win32::StdoutCalls calls{
        .isConsole = [&] { return c.console; },
        .isCharacterDevice = [&] { return c.characterDevice; },
        .writeConsole =
            [&](std::string_view data) {
              if (!c.consoleWorks)
                return WriteOutcome{.written = 0,
                                    .error = Error{"WriteConsoleW"}};
              consoleGot += data;
              return WriteOutcome{.written = data.size(), .error = {}};
            },
        .writeFile =
            [&](std::string_view data) {
              fileGot += data;
              return WriteOutcome{.written = data.size(), .error = {}};
            }};
    const auto outcome = win32::writeStdoutThrough(calls, "text");
    EXPECT_EQ(consoleGot, c.consoleGets) << c.name;
    EXPECT_EQ(fileGot, c.fileGets) << c.name;
    const bool fails = c.console && !c.consoleWorks;
    EXPECT_EQ(outcome.error.has_value(), fails) << c.name;
  }
}

TEST(Win32Console, StdoutOnTheNullDeviceSucceeds) {
  HANDLE nul =
      ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, nul);
  const auto outcome = writeStdout("gone \xe2\x82\xac\n");
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  ::CloseHandle(nul);
  EXPECT_FALSE(outcome.error) << outcome.error->text;
  EXPECT_EQ(outcome.written, 9u);
}

TEST(Win32Console, AnAbortedReadIsAnInterruptNotTheEnd) {
  using Kind = InputByte::Kind;
  struct Case {
    const char *name;
    bool ok;
    DWORD read, error;
    InputByte expected;
  };
  const Case cases[] = {
      {"a byte", true, 1, ERROR_SUCCESS, {Kind::Byte, 'y'}},
      {"Ctrl+C since Windows 8",
       true,
       0,
       ERROR_OPERATION_ABORTED,
       {Kind::Interrupted, 0}},
      {"Ctrl+C as a failure",
       false,
       0,
       ERROR_OPERATION_ABORTED,
       {Kind::Interrupted, 0}},
      {"end of a file", true, 0, ERROR_SUCCESS, {Kind::End, 0}},
      {"pipe closed", false, 0, ERROR_BROKEN_PIPE, {Kind::End, 0}},
      {"invalid handle", false, 0, ERROR_INVALID_HANDLE, {Kind::End, 0}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(win32::stdinReadOutcome(c.ok, c.read, c.error, 'y'), c.expected)
        << c.name;
}

// A console input as the stand-ins see it; every call recorded.
struct FakeConsoleInput {
  explicit FakeConsoleInput(std::optional<unsigned long> consoleMode,
                            bool refuse = false)
      : mode(consoleMode), refuseSet(refuse) {}

  std::optional<unsigned long> mode; // nothing: not a console
  bool refuseSet = false;
  std::vector<unsigned long> set;
  int flushes = 0;

  win32::ConsoleInputCalls calls() {
    return {.getMode =
                [this](unsigned long &out) {
                  if (mode)
                    out = *mode;
                  return mode.has_value();
                },
            .setMode =
                [this](unsigned long value) {
                  set.push_back(value);
                  return !refuseSet;
                },
            .flush =
                [this] {
                  ++flushes;
                  return true;
                }};
  }
};

TEST(Win32Console, TypeAheadIsDroppedFromAConsoleOnly) {
  FakeConsoleInput console(0x1f7);
  win32::discardTypeAhead(console.calls());
  EXPECT_EQ(console.flushes, 1);
  FakeConsoleInput pipe(std::nullopt);
  win32::discardTypeAhead(pipe.calls());
  EXPECT_EQ(pipe.flushes, 0);
}

TEST(Win32Console, QuickEditIsTurnedOffAndPutBack) {
  constexpr unsigned long insert = ENABLE_INSERT_MODE;
  constexpr unsigned long line =
      ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT;
  static_assert(win32::kQuickEditMode == ENABLE_QUICK_EDIT_MODE);
  static_assert(win32::kExtendedFlags == ENABLE_EXTENDED_FLAGS);
  struct Case {
    const char *name;
    std::optional<unsigned long> mode;
    bool refuseSet;
    std::vector<unsigned long> setOff; // what turning it off sets
    bool putBack;
  };
  const Case cases[] = {
      {"the classic console's default",
       ENABLE_EXTENDED_FLAGS | ENABLE_QUICK_EDIT_MODE | insert | line,
       false,
       {ENABLE_EXTENDED_FLAGS | insert | line},
       true},
      {"QuickEdit on, insert off",
       ENABLE_EXTENDED_FLAGS | ENABLE_QUICK_EDIT_MODE | line,
       false,
       {ENABLE_EXTENDED_FLAGS | line},
       true},
      {"QuickEdit reported without the extended flag",
       ENABLE_QUICK_EDIT_MODE | line,
       false,
       {ENABLE_EXTENDED_FLAGS | line},
       true},
      {"QuickEdit already off",
       ENABLE_EXTENDED_FLAGS | insert | line,
       false,
       {},
       false},
      {"not a console", std::nullopt, false, {}, false},
      {"the console refuses",
       ENABLE_EXTENDED_FLAGS | ENABLE_QUICK_EDIT_MODE,
       true,
       {ENABLE_EXTENDED_FLAGS},
       false},
  };
  for (const auto &c : cases) {
    FakeConsoleInput console(c.mode, c.refuseSet);
    const auto original = win32::turnOffQuickEdit(console.calls());
    EXPECT_EQ(console.set, c.setOff) << c.name;
    ASSERT_EQ(original.has_value(), c.putBack) << c.name;
    if (!original)
      continue;
    EXPECT_EQ(*original, *c.mode) << c.name;
    console.set.clear();
    win32::putBackMode(console.calls(), *original);
    // Back on, with the flag that makes the console take QuickEdit's bit.
    EXPECT_EQ(console.set,
              std::vector<unsigned long>{*c.mode | ENABLE_EXTENDED_FLAGS})
        << c.name;
  }
}

TEST(Win32Console, RestoringWithoutSetUpOrTwiceChangesNothing) {
  // Standard input of the tests is no console of theirs to change; whatever
  // it is, restoring what was never changed must not touch it.
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD before = 0;
  const bool console = ::GetConsoleMode(in, &before) != 0;
  restoreConsole();
  setUpConsole();
  restoreConsole();
  restoreConsole();
  DWORD after = 0;
  EXPECT_EQ(::GetConsoleMode(in, &after) != 0, console);
  if (console) {
    EXPECT_EQ(after | ENABLE_EXTENDED_FLAGS, before | ENABLE_EXTENDED_FLAGS);
  }
}

// A console of this process's own: under Wine run from a pipe there is
// none, and a test that changes a console's state must not change the
// runner's. Events in it are ignored here.
bool ownConsole() {
  ::FreeConsole();
  if (!::AllocConsole())
    return false;
  ::SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);
  return true;
}

std::wstring consoleTitle() {
  std::wstring title(4096, L'\0');
  title.resize(
      ::GetConsoleTitleW(title.data(), static_cast<DWORD>(title.size())));
  return title;
}

TEST(Win32Console, TheTitleIsSetAndTheOneBeforePutBack) {
  if (!ownConsole())
    GTEST_SKIP() << "no console of its own";
  const std::wstring before = L"a title of the user's \u00e9";
  ASSERT_TRUE(::SetConsoleTitleW(before.c_str())) << ::GetLastError();
  setConsoleTitle("Torvanel PLM Portable \xe2\x80\x93 starting the database "
                  "(20 s of 90 s)");
  EXPECT_EQ(consoleTitle(), L"Torvanel PLM Portable \u2013 starting the "
                            L"database (20 s of 90 s)");
  setConsoleTitle("a later phase");
  EXPECT_EQ(consoleTitle(), L"a later phase");
  restoreConsole();
  EXPECT_EQ(consoleTitle(), before);
  restoreConsole();
  EXPECT_EQ(consoleTitle(), before);
  // A title set after a restore is put back to the one it replaced.
  ASSERT_TRUE(::SetConsoleTitleW(L"changed in between"));
  setConsoleTitle("running");
  EXPECT_EQ(consoleTitle(), L"running");
  restoreConsole();
  EXPECT_EQ(consoleTitle(), L"changed in between");
}

// The failure block can be selected and copied while its prompt waits: a
// failing child, its console set up as a run's (QuickEdit off), has
// QuickEdit back on by the time the prompt is shown; a console event then
// ends the prompt with the failure's status.
TEST(Win32Console, QuickEditIsBackWhileTheFailurePromptWaits) {
  if (!ownConsole())
    GTEST_SKIP() << "no console of its own";
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE input = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                               OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(input, INVALID_HANDLE_VALUE);
  DWORD mode = 0;
  ASSERT_TRUE(::GetConsoleMode(input, &mode)) << ::GetLastError();
  ASSERT_TRUE(::SetConsoleMode(input, mode | win32::kQuickEditMode |
                                          win32::kExtendedFlags));
  ASSERT_TRUE(::GetConsoleMode(input, &mode));
  if ((mode & win32::kQuickEditMode) == 0) {
    ::CloseHandle(input);
    GTEST_SKIP() << "this console keeps no QuickEdit mode";
  }
  test::TempDir scratch;
  const std::string outputPath = scratch / "output.txt";
  HANDLE output =
      ::CreateFileW(toWide(outputPath).c_str(), GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    &inheritable, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(output, INVALID_HANDLE_VALUE);
  test::ScopedEnv childMode(toUtf8(kChildVariable), "failure-prompt");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION info{};
  std::wstring line = L"\"" + selfPath() + L"\"";
  ASSERT_TRUE(::CreateProcessW(selfPath().c_str(), line.data(), nullptr,
                               nullptr, TRUE, 0, nullptr, nullptr, &startup,
                               &info));
  ::CloseHandle(output);
  ::CloseHandle(info.hThread);
  std::string shown;
  for (int i = 0; i < 300 && shown.find("Press Enter to close this window.") ==
                                 std::string::npos;
       ++i) {
    ::Sleep(100);
    shown = readFile(outputPath).value_or("");
  }
  DWORD waiting = 0;
  ::GetConsoleMode(input, &waiting);
  EXPECT_NE(shown.find("ERROR: a failure on purpose"), std::string::npos)
      << shown;
  ASSERT_NE(shown.find("Press Enter to close this window."), std::string::npos)
      << shown;
  const auto seen = valuesOf(parseReport(shown), "mode");
  ASSERT_FALSE(seen.empty()) << shown;
  EXPECT_EQ(std::stoul(seen.front()) & win32::kQuickEditMode, 0u)
      << "the run's set-up left QuickEdit on";
  EXPECT_NE(waiting & win32::kQuickEditMode, 0u)
      << "QuickEdit still off while the prompt waits";
  EXPECT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  EXPECT_EQ(::WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  ::GetExitCodeProcess(info.hProcess, &code);
  if (code == STILL_ACTIVE)
    ::TerminateProcess(info.hProcess, 9);
  ::CloseHandle(info.hProcess);
  EXPECT_EQ(code, 1u);
  ::CloseHandle(input);
}

} // namespace
} // namespace launcher::platform
