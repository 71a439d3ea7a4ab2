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

TEST(Win32Console, StdoutThatIsNoConsoleGetsTheBytesUnchanged) {
  test::TempDir scratch;
  const std::string path = scratch / "stdout.txt";
  auto file = createTruncate(path, 0644);
  ASSERT_TRUE(file);
  // The handle belongs to the whole process, so it is put back before the first expectation;
  // otherwise a failure report would land in the scratch file.
  HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(file->native()));
  // Holds two- and three-byte UTF-8 characters and bare line feeds, so a change of encoding or of
  // line ends would show in the file.
  const std::string text = "line one\nzw\xc3\xb6lf \xe2\x82\xac\n";
  const auto outcome = writeStdout(text);
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.written, text.size());
  EXPECT_EQ(readFile(path).value_or(""), text);
}

TEST(Win32Console, NoStandardOutputWritesToNowhereAndSucceeds) {
  // A Windows process started without a console can have a null standard handle.
  HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
  const auto outcome = writeStdout("lost\n");
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  EXPECT_FALSE(outcome.error) << outcome.error->text;
  // All five bytes count as written, so a caller that compares the count with the size sees no
  // short write.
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
  // Only a handle that is neither a console nor a character device skips the console write. A
  // refusal is final for a real console, but a character device then falls back to the file write,
  // which is what NUL needs, being a character device that takes no console output.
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
              // Returns before recording, so a refused write leaves consoleGot empty.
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
    // The refusing character device is no failure here, because its text reached writeFile.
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
  // Nine bytes: five for "gone ", three for the euro sign and one for the line feed. The count
  // below is of bytes, not characters.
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
  // An interrupt shows as ERROR_OPERATION_ABORTED whether the read succeeded with no bytes or
  // failed, so the error has to be looked at before zero bytes are taken for the end. The byte 'y'
  // is passed in every case, yet only a Byte outcome may carry it.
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
  // Every value passed to setMode in order, refused ones included. It never changes mode, so
  // getMode goes on reporting the original.
  std::vector<unsigned long> set;
  int flushes = 0;

  // The functions point back at this object, which must outlive the calls made through them.
  win32::ConsoleInputCalls calls() {
    return {.getMode =
                [this](unsigned long &out) {
                  // When this is no console, out is left untouched and only the result says so.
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
  // Having a mode at all is what makes the fake a console; without one getMode fails and the flush
  // must not happen.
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
  // The layer keeps constants of its own; should they ever differ from the Windows headers, this
  // stops the build.
  static_assert(win32::kQuickEditMode == ENABLE_QUICK_EDIT_MODE);
  static_assert(win32::kExtendedFlags == ENABLE_EXTENDED_FLAGS);
  struct Case {
    const char *name;
    std::optional<unsigned long> mode;
    bool refuseSet;
    // Empty means that setMode must not be called at all.
    std::vector<unsigned long> setOff; // what turning it off sets
    bool putBack;
  };
  // Turning it off clears the QuickEdit bit and sets the extended flag, without which the console
  // ignores that bit. The classic default 0xe7 becomes 0xa7. In the case without the flag, 0x47
  // becomes 0x87 and is later put back as 0xc7.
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
    // Has to be an ASSERT, as the value is dereferenced below. When QuickEdit was already off,
    // there is no console or the console refused, nothing comes back and there is nothing to
    // restore.
    ASSERT_EQ(original.has_value(), c.putBack) << c.name;
    if (!original)
      continue;
    // The original is the mode as read, without the extended flag added; putBackMode adds that
    // itself.
    EXPECT_EQ(*original, *c.mode) << c.name;
    // Drops the value recorded while turning it off, so that only the put-back is compared.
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
  // The first call comes before any set-up and the last repeats a restore already done; neither
  // may change the mode.
  restoreConsole();
  setUpConsole();
  restoreConsole();
  restoreConsole();
  DWORD after = 0;
  EXPECT_EQ(::GetConsoleMode(in, &after) != 0, console);
  if (console) {
    // The extended flag is left out of the comparison because putting a mode back sets it even
    // where it was missing before.
    EXPECT_EQ(after | ENABLE_EXTENDED_FLAGS, before | ENABLE_EXTENDED_FLAGS);
  }
}

// A child of this program in a console of its own: a pseudoconsole, which
// Wine serves without a display (conhost --headless). Its standard output
// and error go to a file, its input is the console's; what is written to
// typed() is typed into it. The console's screen output is read and
// dropped.
// A pseudoconsole's handle and PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE
// (winbase.h), which MinGW's headers offer only for newer targets.
using PseudoConsole = void *;
constexpr DWORD_PTR kPseudoConsoleAttribute = 0x00020016;

// Owns the pseudoconsole, the test's ends of its two pipes, the thread that reads the screen and
// the child's process handle. Construction can stop part way, so test started() before typing or
// waiting.
class ConsoleChild {
public:
  // The child is this same program, told by an environment variable which mode to run. On failure
  // the constructor returns early and process_ stays null.
  ConsoleChild(const std::string &mode, const std::string &outputPath) {
    using Create =
        HRESULT(WINAPI *)(COORD, HANDLE, HANDLE, DWORD, PseudoConsole *);
    // Looked up at run time because older systems lack the function. The step through void (*)()
    // avoids the compiler's warning about casting between unlike function types.
    const auto create =
        reinterpret_cast<Create>(reinterpret_cast<void (*)()>(::GetProcAddress(
            ::GetModuleHandleW(L"kernel32.dll"), "CreatePseudoConsole")));
    HANDLE inputRead = nullptr;
    HANDLE outputWrite = nullptr;
    if (create == nullptr || !::CreatePipe(&inputRead, &input_, nullptr, 0) ||
        !::CreatePipe(&screen_, &outputWrite, nullptr, 0))
      return;
    // The pseudoconsole holds its own duplicates of these two ends, so they can be closed at once.
    // Keeping outputWrite open would also stop the reading thread from ever seeing the pipe end.
    const HRESULT made = create({80, 25}, inputRead, outputWrite, 0, &console_);
    ::CloseHandle(inputRead);
    ::CloseHandle(outputWrite);
    if (FAILED(made))
      return;
    // The screen output has to be read even though nobody wants it: once the pipe is full the
    // console would block, and the child with it. The handle is captured by value, so the thread
    // never touches this object.
    drain_ = std::thread([screen = screen_] {
      char buffer[4096];
      DWORD read = 0;
      while (::ReadFile(screen, buffer, sizeof buffer, &read, nullptr) &&
             read > 0) {
      }
    });
    // Makes the output file's handle inheritable, which together with TRUE for handle inheritance
    // in CreateProcessW lets the child use it.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    // Shared for reading, since a test may poll the file while the child is still writing.
    HANDLE output =
        ::CreateFileW(toWide(outputPath).c_str(), GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      &inheritable, CREATE_ALWAYS, 0, nullptr);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    // The call above only asks for the size. This buffer holds the attribute list, so it has to
    // live until the process has been created.
    std::vector<char> list(size);
    auto *attributes =
        reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
    // For this attribute the console handle itself is passed as the value, not a pointer to it.
    if (output == INVALID_HANDLE_VALUE ||
        !::InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
        !::UpdateProcThreadAttribute(attributes, 0, kPseudoConsoleAttribute,
                                     console_, sizeof console_, nullptr,
                                     nullptr)) {
      if (output != INVALID_HANDLE_VALUE)
        ::CloseHandle(output);
      return;
    }
    // CreateProcessW is given no environment block, so the child gets a copy of this process's
    // environment; both variables must be set before that call.
    test::ScopedEnv childMode(toUtf8(kChildVariable), mode);
    test::ScopedEnv childOutput("LAUNCHER_WIN32_TEST_OUTPUT", outputPath);
    STARTUPINFOEXW startup{};
    // The size is that of the extended structure. Together with EXTENDED_STARTUPINFO_PRESENT it
    // makes Windows read the attribute list, and so attach the child to the pseudoconsole.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = output;
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION info{};
    // A string of its own, because CreateProcessW may write into the command line it is given.
    std::wstring line = L"\"" + selfPath() + L"\"";
    if (::CreateProcessW(selfPath().c_str(), line.data(), nullptr, nullptr,
                         TRUE, EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                         &startup.StartupInfo, &info)) {
      ::CloseHandle(info.hThread);
      process_ = info.hProcess;
    }
    ::DeleteProcThreadAttributeList(attributes);
    ::CloseHandle(output);
  }
  ConsoleChild(const ConsoleChild &) = delete;
  ConsoleChild &operator=(const ConsoleChild &) = delete;
  // The order matters. The child is ended first, then closing the console ends the screen pipe,
  // which lets the thread's read fail and the join return. Closing the console can wait for its
  // output to be read, so the thread must still run then, and screen_ is closed last because the
  // thread reads from it.
  ~ConsoleChild() {
    if (process_ != nullptr) {
      // A timeout of 0 only asks whether the child is still running.
      if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT)
        ::TerminateProcess(process_, 9);
      ::CloseHandle(process_);
    }
    if (console_ != nullptr) {
      using Close = void(WINAPI *)(PseudoConsole);
      const auto close =
          reinterpret_cast<Close>(reinterpret_cast<void (*)()>(::GetProcAddress(
              ::GetModuleHandleW(L"kernel32.dll"), "ClosePseudoConsole")));
      close(console_);
    }
    if (input_ != nullptr)
      ::CloseHandle(input_);
    // Not joinable when construction stopped before the thread was started.
    if (drain_.joinable())
      drain_.join();
    if (screen_ != nullptr)
      ::CloseHandle(screen_);
  }

  bool started() const { return process_ != nullptr; }

  // Goes in as keystrokes, so Enter is "\r" rather than a line feed.
  void type(const std::string &text) {
    DWORD written = 0;
    ::WriteFile(input_, text.data(), static_cast<DWORD>(text.size()), &written,
                nullptr);
  }

  // Its exit code once it has ended, at most a minute from now; nothing
  // when it goes on.
  std::optional<DWORD> awaitEnd() {
    // Needs a started child, as it waits on process_. The limit of 60000 ms keeps a hung child
    // from hanging the tests.
    if (::WaitForSingleObject(process_, 60000) != WAIT_OBJECT_0)
      return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return code;
  }

private:
  PseudoConsole console_ = nullptr;
  HANDLE input_ = nullptr;
  HANDLE screen_ = nullptr;
  std::thread drain_;
  HANDLE process_ = nullptr;
};

TEST(Win32Console, TheTitleIsSetAndTheOneBeforePutBack) {
  test::TempDir scratch;
  const std::string outputPath = scratch / "output.txt";
  ConsoleChild child("title", outputPath);
  if (!child.started())
    GTEST_SKIP() << "no pseudoconsole on this system";
  // A child that runs past the limit gives nothing, which does not equal 0 either, so this catches
  // a hang as well as a bad status.
  EXPECT_EQ(child.awaitEnd(), 0u);
  // The accented letter shows that the user's title survives the way through Windows' wide strings
  // and back to UTF-8.
  const std::string before = "a title of the user's \xc3\xa9";
  EXPECT_EQ(
      valuesOf(parseReport(readFile(outputPath).value_or("")), "title"),
      (std::vector<std::string>{
          before,
          "Torvanel PLM Portable \xe2\x80\x93 starting the database "
          "(20 s of 90 s)",
          "a later phase", before, before, "running", "changed in between"}));
}

// The failure block can be selected and copied while its prompt waits:
// the console's input mode, QuickEdit off for the run, is the user's again
// by the time the prompt shows. Enter then ends it with the failure's
// status.
// The values of a child's records of tag in text that holds console lines
// as well.
std::vector<std::string> recordsIn(const std::string &text,
                                   const std::string &tag) {
  std::vector<std::string> values;
  // A record is the tag, 0x1f, the value and 0x1e. Searching for the tag with its separator keeps
  // the same word in ordinary console text from matching.
  const std::string start = tag + '\x1f';
  for (auto at = text.find(start); at != std::string::npos;
       at = text.find(start, at + 1)) {
    const auto from = at + start.size();
    const auto end = text.find('\x1e', from);
    // A record without its end is still being written, as happens when the file is polled while
    // the child runs; it is left out until a later read.
    if (end == std::string::npos)
      break;
    values.push_back(text.substr(from, end - from));
  }
  return values;
}

TEST(Win32Console, QuickEditIsBackWhileTheFailurePromptWaits) {
  test::TempDir scratch;
  const std::string outputPath = scratch / "output.txt";
  ConsoleChild child("failure-prompt", outputPath);
  if (!child.started())
    GTEST_SKIP() << "no pseudoconsole on this system";
  // Polls for at most 300 times 100 ms, about 30 seconds, until the prompt's record is complete.
  // If it never comes the test goes on, and the checks below print what was shown.
  for (int i = 0;
       i < 300 &&
       recordsIn(readFile(outputPath).value_or(""), "prompt-mode").empty();
       ++i)
    ::Sleep(100);
  child.type("\r");
  EXPECT_EQ(child.awaitEnd(), 1u);
  const std::string shown = readFile(outputPath).value_or("");
  EXPECT_NE(shown.find("ERROR: a failure on purpose"), std::string::npos)
      << shown;
  const auto user = recordsIn(shown, "user-mode");
  const auto run = recordsIn(shown, "run-mode");
  const auto prompt = recordsIn(shown, "prompt-mode");
  // Exactly one record of each is required before front() is used on them.
  ASSERT_EQ(user.size(), 1u) << shown;
  ASSERT_EQ(run.size(), 1u) << shown;
  ASSERT_EQ(prompt.size(), 1u) << shown;
  // Must come before std::stoul, which throws on text that is not a number.
  ASSERT_NE(user.front(), "none") << "no console input";
  // If the user's mode had no QuickEdit to begin with, there is nothing to turn off or bring back,
  // so the checks below would prove nothing.
  if ((std::stoul(user.front()) & win32::kQuickEditMode) == 0)
    GTEST_SKIP() << "this console keeps no QuickEdit mode";
  EXPECT_EQ(std::stoul(run.front()) & win32::kQuickEditMode, 0u)
      << "the run's set-up left QuickEdit on";
  EXPECT_NE(std::stoul(prompt.front()) & win32::kQuickEditMode, 0u)
      << "QuickEdit still off while the prompt waits";
}

} // namespace
} // namespace launcher::platform
