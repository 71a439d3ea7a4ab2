// What the tests of the Win32 platform layer share: the child side of this
// program started again, the reports it writes, and links.
#include "support/win32_layer.hpp"

#include "console.hpp"
#include "finish.hpp"
#include "platform/win32/internals.hpp"
#include "support/fixture.hpp"
#include "support/wine.hpp"

#include <windows.h>

#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

namespace launcher::platform::win32_tests {

using test::hostPath;
using test::runHost;
using test::underWine;
using win32::toUtf8;
using win32::toWide;

// The system's own command-line parser. shell32 is loaded only when needed,
// so that the test program links nothing beyond what the launcher does.
std::vector<std::wstring> parseCommandLine(const wchar_t *line) {
  using Parse = wchar_t **(WINAPI *)(const wchar_t *, int *);
  // Looked up on the first call and kept for later ones. When shell32 or the function is missing
  // the pointer stays null, and the result is an empty list.
  static const Parse parseArgs = [] {
    HMODULE shell32 = ::LoadLibraryW(L"shell32.dll");
    return shell32 == nullptr
               ? nullptr
               : reinterpret_cast<Parse>(reinterpret_cast<void (*)()>(
                     ::GetProcAddress(shell32, "CommandLineToArgvW")));
  }();
  std::vector<std::wstring> parsed;
  int count = 0;
  wchar_t **args = parseArgs != nullptr ? parseArgs(line, &count) : nullptr;
  if (args == nullptr)
    return parsed;
  for (int i = 0; i < count; ++i)
    parsed.emplace_back(args[i]);
  ::LocalFree(args);
  return parsed;
}

// Goes straight to the handle with no buffer in between, so a record is out even when the process
// ends right after through ExitProcess.
void writeAll(HANDLE handle, const std::string &text) {
  DWORD written = 0;
  ::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written,
              nullptr);
}

namespace {

// Records are "tag\x1fvalue\x1e", so values may hold anything but those two.
std::string record(const std::string &tag, const std::string &value) {
  return tag + '\x1f' + value + '\x1e';
}

// Reports what the child was given: its arguments as the system parses
// them, its environment, its folder, what standard input holds, and a line
// on each of standard output and standard error.
[[noreturn]] void reportAndExit() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  std::string report;
  const auto args = parseCommandLine(::GetCommandLineW());
  for (std::size_t i = 1; i < args.size(); ++i)
    report += record("arg", toUtf8(args[i]));
  for (const auto &entry : environment())
    report += record("env", entry);
  wchar_t cwd[MAX_PATH + 1];
  const DWORD length = ::GetCurrentDirectoryW(MAX_PATH + 1, cwd);
  report += record("cwd", toUtf8(std::wstring_view(cwd, length)));
  char c = 0;
  DWORD read = 0;
  // A read that succeeds without a byte means that the input is at its end; a failed call gives
  // "error". An open pipe with nothing in it would block here.
  const BOOL ok =
      ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &read, nullptr);
  report += record("stdin", ok ? (read == 0 ? "end" : "data") : "error");
  report += record("exe", executablePath().value_or(""));
  writeAll(out, report);
  writeAll(::GetStdHandle(STD_ERROR_HANDLE), record("stderr", "yes"));
  ::ExitProcess(7);
}

struct LoudDestructor {
  ~LoudDestructor() {
    writeAll(::GetStdHandle(STD_OUTPUT_HANDLE), record("destructor", "ran"));
  }
};

// Leaves a static object and an atexit handler to run, then calls exitNow. A report with "before"
// but neither "destructor" nor "atexit" shows that the process ended without running them.
[[noreturn]] void exitNowWithHandlersPending() {
  static LoudDestructor loud;
  std::atexit([] {
    writeAll(::GetStdHandle(STD_OUTPUT_HANDLE), record("atexit", "ran"));
  });
  writeAll(::GetStdHandle(STD_OUTPUT_HANDLE), record("before", "exit"));
  exitNow(42);
}

// A companion's own child: reports its id, and both hold.
[[noreturn]] void startGrandchildAndHold() {
  // childCommand replaces this child's own mode, so the grandchild just holds and doesn't start a
  // further one.
  auto grandchild = spawn(childCommand("hold"), nullptr);
  writeAll(::GetStdHandle(STD_OUTPUT_HANDLE),
           record("grandchild",
                  grandchild ? std::to_string(grandchild->id()) : "none"));
  ::Sleep(60000);
  ::ExitProcess(0);
}

// Starts a browser opener (a child that holds) and reports its id, and the
// limits of the job it runs in.
[[noreturn]] void startOpener() {
  Command command = childCommand("hold");
  command.role = Role::Opener;
  auto opener = spawn(command, nullptr);
  // The limits of its job as this process sees them.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation,
                                  &limits, sizeof limits, nullptr))
    writeAll(::GetStdHandle(STD_OUTPUT_HANDLE),
             record("limits",
                    std::to_string(limits.BasicLimitInformation.LimitFlags)));
  // This process ends at once while the opener holds for up to a minute, so the reported id can
  // tell whether the opener outlives it.
  writeAll(::GetStdHandle(STD_OUTPUT_HANDLE),
           record("opener", opener ? std::to_string(opener->id()) : "none"));
  ::ExitProcess(0);
}

// The console input of a child in a console of its own (standard input is
// then left unset by its parent), QuickEdit on as a user's console has it.
HANDLE consoleInputWithQuickEdit() {
  HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ::SetStdHandle(STD_INPUT_HANDLE, in);
  DWORD mode = 0;
  // Windows takes a change of QuickEdit only together with the extended flag; the bits already set
  // are kept.
  if (::GetConsoleMode(in, &mode))
    ::SetConsoleMode(in, mode | win32::kQuickEditMode | win32::kExtendedFlags);
  return in;
}

std::string modeOf(HANDLE in) {
  DWORD mode = 0;
  return ::GetConsoleMode(in, &mode) ? std::to_string(mode) : "none";
}

// Fails as a run does, its console set up as a run's: the failure block,
// then the Enter prompt. Reports the console's input mode as the user had
// it, after the set-up, and once the prompt is shown (its standard output
// is the file that LAUNCHER_WIN32_TEST_OUTPUT names).
[[noreturn]] void failAtThePrompt() {
  HANDLE in = consoleInputWithQuickEdit();
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  writeAll(out, record("user-mode", modeOf(in)));
  setUpConsole();
  writeAll(out, record("run-mode", modeOf(in)));
  // Started before finish, which waits at the prompt while this thread looks at the console. It
  // polls up to 300 times, 100 ms apart, so about 30 seconds, and reports nothing without the
  // variable. It is detached because exitNow doesn't come back to join it.
  std::thread([in, out] {
    const char *outputPath = std::getenv("LAUNCHER_WIN32_TEST_OUTPUT");
    for (int i = 0; outputPath != nullptr && i < 300; ++i) {
      if (readFile(outputPath)
              .value_or("")
              .find("Press Enter to close this window.") != std::string::npos) {
        writeAll(out, record("prompt-mode", modeOf(in)));
        return;
      }
      ::Sleep(100);
    }
  }).detach();
  launcher::Run run;
  exitNow(finish(failed(failureOf("a failure on purpose")), run));
}

// Sets the console's title through the layer and reports what the console
// shows after each step.
[[noreturn]] void setAndRestoreTheTitle() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  const auto title = [] {
    std::wstring text(4096, L'\0');
    text.resize(
        ::GetConsoleTitleW(text.data(), static_cast<DWORD>(text.size())));
    return toUtf8(text);
  };
  if (!::SetConsoleTitleW(L"a title of the user's \u00e9"))
    ::ExitProcess(3);
  writeAll(out, record("title", title()));
  setConsoleTitle("Torvanel PLM Portable \xe2\x80\x93 starting the database "
                  "(20 s of 90 s)");
  writeAll(out, record("title", title()));
  setConsoleTitle("a later phase");
  writeAll(out, record("title", title()));
  restoreConsole();
  writeAll(out, record("title", title()));
  restoreConsole();
  writeAll(out, record("title", title()));
  ::SetConsoleTitleW(L"changed in between");
  // The title was just changed without the layer, so the last restore shows which title it goes
  // back to: the first one or this later one.
  setConsoleTitle("running");
  writeAll(out, record("title", title()));
  restoreConsole();
  writeAll(out, record("title", title()));
  ::ExitProcess(0);
}

// The initialiser runs before main, which is why a child acts before gtest starts. Each known mode
// ends the process in here; an unset variable gives false and an unknown mode true, and the
// program then goes on to main.
const bool kIsChild = [] {
  wchar_t variable[32];
  const DWORD length = ::GetEnvironmentVariableW(kChildVariable, variable, 32);
  // Zero means unset or empty. For a value that doesn't fit, the call returns the size it needs,
  // so 32 or more means that the buffer holds nothing usable.
  if (length == 0 || length >= 32)
    return false;
  const std::wstring_view name(variable, length);
  if (name == L"report")
    reportAndExit();
  if (name == L"exit-now")
    exitNowWithHandlersPending();
  if (name == L"hold") {
    ::Sleep(60000);
    ::ExitProcess(0);
  }
  if (name == L"tree")
    startGrandchildAndHold();
  if (name == L"open")
    startOpener();
  if (name == L"exit-negative")
    ::ExitProcess(static_cast<UINT>(-1));
  if (name == L"failure-prompt")
    failAtThePrompt();
  if (name == L"title")
    setAndRestoreTheTitle();
  if (name.starts_with(L"console")) {
    // Sets up its console handling as the mode names it, reports once it
    // is in place, then waits for one event: 3 when none comes.
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    // So "console" only watches, "console-early" only sets up, "console-failure" sets up and calls
    // endConsoleEventsWith, and "console-failure-watched" does all three.
    const bool early = name == L"console-early";
    const bool failed = name.starts_with(L"console-failure");
    const bool watched = name == L"console" || name.ends_with(L"-watched");
    if (early || failed)
      setUpConsole();
    DWORD mode = 0;
    if (::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode))
      writeAll(out, record("mode", std::to_string(mode)));
    if (watched)
      watchConsoleEvents();
    if (failed)
      endConsoleEventsWith(1);
    writeAll(out, record("ready", "yes"));
    std::thread([] {
      ::Sleep(30000);
      ::ExitProcess(3);
    }).detach();
    if (!watched)
      ::Sleep(INFINITE);
    // Status 5 with an "event" record means that this wait returned, 3 that the 30 seconds ran
    // out.
    waitConsoleEvent();
    writeAll(out, record("event", "yes"));
    ::ExitProcess(5);
  }
  return true;
}();

// ---------------------------------------------------------------------------

} // namespace

std::wstring selfPath() {
  std::wstring path(32768, L'\0');
  // The call returns the length without the terminator, so the resize leaves just the path.
  path.resize(::GetModuleFileNameW(nullptr, path.data(),
                                   static_cast<DWORD>(path.size())));
  return path;
}

bool startSelf(const std::string &mode, HANDLE input, HANDLE output,
               DWORD flags, PROCESS_INFORMATION &info) {
  // No environment is passed to CreateProcessW, so the child gets a copy of this process's own:
  // the variable must be set when the call is made.
  const test::ScopedEnv child(toUtf8(kChildVariable), mode);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = output;
  // The quotes keep a path with blanks together as one argument. CreateProcessW may write to the
  // command line, so it gets a string that can be changed. On success the caller has to close both
  // handles in info.
  std::wstring line = L"\"" + selfPath() + L"\"";
  return ::CreateProcessW(selfPath().c_str(), line.data(), nullptr, nullptr,
                          TRUE, flags, nullptr, nullptr, &startup, &info) != 0;
}

bool existsW(const std::string &path) {
  return ::GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void writeFileW(const std::string &path, const std::string &text) {
  HANDLE file = ::CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  writeAll(file, text);
  ::CloseHandle(file);
}

std::multimap<std::string, std::string> parseReport(const std::string &text) {
  std::multimap<std::string, std::string> fields;
  std::size_t at = 0;
  // With "arg\x1fx\x1e" the separators stand at 3 and 5: the tag is the 3 characters from 0, the
  // value the 1 character from 4, and the next record starts at 6.
  while (at < text.size()) {
    const auto unit = text.find('\x1f', at);
    const auto end = text.find('\x1e', at);
    // A cut or malformed record ends the parsing; the records before it are kept.
    if (unit == text.npos || end == text.npos || unit > end)
      break;
    fields.emplace(text.substr(at, unit - at),
                   text.substr(unit + 1, end - unit - 1));
    at = end + 1;
  }
  return fields;
}

std::vector<std::string>
valuesOf(const std::multimap<std::string, std::string> &fields,
         const std::string &tag) {
  std::vector<std::string> values;
  // Equal tags keep the order in which they were added, so the values come as the child wrote
  // them. An unknown tag gives an empty list.
  auto [begin, end] = fields.equal_range(tag);
  for (auto it = begin; it != end; ++it)
    values.push_back(it->second);
  return values;
}

Command childCommand(const std::string &mode) {
  Command command;
  command.program = toUtf8(selfPath());
  const std::string name = toUtf8(kChildVariable) + "=";
  for (auto &entry : environment())
    if (!entry.starts_with(name))
      command.env.push_back(std::move(entry));
  command.env.push_back(name + mode);
  return command;
}

int finish(Child &child) {
  // A handle opened by id allows a wait with a limit. The status still comes from wait, which is
  // called after a normal end, a kill and a failed open alike.
  HANDLE process =
      ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child.id()));
  if (process != nullptr) {
    if (::WaitForSingleObject(process, 60000) == WAIT_TIMEOUT) {
      ADD_FAILURE() << "the child did not end within a minute";
      child.kill();
    }
    ::CloseHandle(process);
  }
  return child.wait();
}

ChildRun runChild(const Command &command) {
  test::TempDir scratch;
  const std::string outputPath = scratch / "output.txt";
  ChildRun run;
  {
    // The block ends the output and child objects before the file is read back. On a failure in it
    // the defaults of ChildRun are returned: status -1 and an empty report.
    auto output = createTruncate(outputPath, 0644);
    EXPECT_TRUE(output) << output.error().text;
    if (!output)
      return run;
    auto child = spawn(command, &*output);
    EXPECT_TRUE(child) << child.error().text;
    if (!child)
      return run;
    run.status = finish(*child);
    run.exit = child->exitStatus();
  }
  auto text = readFile(outputPath);
  EXPECT_TRUE(text) << text.error().text;
  if (text)
    run.report = parseReport(*text);
  return run;
}

namespace {

// The layout Windows expects for a junction's reparse data. Name offsets and lengths are in bytes,
// counted from the start of PathBuffer, while PathBuffer itself is indexed in two-byte characters.
struct MountPointBuffer {
  DWORD ReparseTag;
  WORD ReparseDataLength;
  WORD Reserved;
  WORD SubstituteNameOffset;
  WORD SubstituteNameLength;
  WORD PrintNameOffset;
  WORD PrintNameLength;
  WCHAR PathBuffer[1024];
};

bool makeJunction(const std::string &link, const std::string &target) {
  if (!::CreateDirectoryW(toWide(link).c_str(), nullptr))
    return false;
  // Backup semantics are needed to open a folder at all; the reparse flag opens the folder itself,
  // not what it may point to.
  HANDLE handle = ::CreateFileW(
      toWide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  // The substitute name is the one the system follows, so it needs this prefix and an absolute
  // path; the print name is for display.
  const std::wstring substitute = L"\\??\\" + toWide(target);
  const std::wstring print = toWide(target);
  MountPointBuffer buffer{};
  buffer.ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
  const WORD substituteBytes = static_cast<WORD>(substitute.size() * 2);
  const WORD printBytes = static_cast<WORD>(print.size() * 2);
  buffer.SubstituteNameOffset = 0;
  buffer.SubstituteNameLength = substituteBytes;
  // The 2 bytes here, and the 1 character in the second copy below, leave room for the zero after
  // the first name, which the zeroed buffer already holds.
  buffer.PrintNameOffset = substituteBytes + 2;
  buffer.PrintNameLength = printBytes;
  std::copy(substitute.begin(), substitute.end(), buffer.PathBuffer);
  std::copy(print.begin(), print.end(),
            buffer.PathBuffer + substitute.size() + 1);
  // The 8 is the four offset and length fields. For the target C:\t the names take 16 and 8 bytes,
  // so the print name starts at 18, this length is 8 + 16 + 2 + 8 + 2 = 36, and the call below
  // passes 44, adding the 8 bytes of tag, length and reserved field.
  buffer.ReparseDataLength =
      static_cast<WORD>(8 + substituteBytes + 2 + printBytes + 2);
  DWORD returned = 0;
  const BOOL ok = ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, &buffer,
                                    8 + buffer.ReparseDataLength, nullptr, 0,
                                    &returned, nullptr);
  ::CloseHandle(handle);
  // Takes the plain folder away again, so that a failed try doesn't leave it at link.
  if (!ok)
    ::RemoveDirectoryW(toWide(link).c_str());
  return ok;
}

bool makeSymbolicLink(const std::string &link, const std::string &target,
                      bool directory) {
  const DWORD flags = (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  return ::CreateSymbolicLinkW(toWide(link).c_str(), toWide(target).c_str(),
                               flags);
}

bool makeHostLink(const std::string &link, const std::string &target) {
  const auto hostLink = hostPath(link);
  const auto hostTarget = hostPath(target);
  return hostLink && hostTarget &&
         runHost("/bin/ln", {"-s", *hostTarget, *hostLink},
                 [&] { return existsW(link); });
}

} // namespace

bool isReparsePoint(const std::string &path) {
  const DWORD attributes = ::GetFileAttributesW(toWide(path).c_str());
  // The failure value has all bits set, so without the first test a missing path would pass for a
  // reparse point.
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool makeLink(LinkKind kind, const std::string &link,
              const std::string &target) {
  // Under Wine a junction and a directory symlink are made the same way; a file symlink gives
  // false before anything is made.
  if (underWine())
    return kind != LinkKind::fileSymlink && makeHostLink(link, target) &&
           isReparsePoint(link);
  bool made = false;
  switch (kind) {
  case LinkKind::junction:
    made = makeJunction(link, target);
    break;
  case LinkKind::directorySymlink:
    made = makeSymbolicLink(link, target, true);
    break;
  case LinkKind::fileSymlink:
    made = makeSymbolicLink(link, target, false);
    break;
  }
  return made && isReparsePoint(link);
}

} // namespace launcher::platform::win32_tests
