// Tests of the Win32 platform layer (Windows builds only; they run under
// Wine on development machines).
//
// The process tests start this very program again as the child: with
// LAUNCHER_WIN32_TEST_CHILD set in its environment it does what that names
// and ends before any test runs.

#include "platform.hpp"
#include "platform/win32/internals.hpp"
#include "support/fixture.hpp"
#include "support/wine.hpp"

// Order matters: winsock2.h before windows.h, winioctl.h after it.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>

#include <winioctl.h>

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

using test::hostPath;
using test::runHost;
using test::underWine;
using win32::toUtf8;
using win32::toWide;

// The switch between the two roles of this program: the tests set it for the process they start,
// and the initializer of kIsChild acts on it.
constexpr wchar_t kChildVariable[] = L"LAUNCHER_WIN32_TEST_CHILD";

// ---------------------------------------------------------------------------
// The child side

// The system's own command-line parser. shell32 is loaded only when needed,
// so that the test program links nothing beyond what the launcher does.
std::vector<std::wstring> parse(const wchar_t *line) {
  using Parse = wchar_t **(WINAPI *)(const wchar_t *, int *);
  // Looked up once and kept. The library is never released, so the pointer stays valid for all
  // later calls.
  static const Parse parseArgs = [] {
    HMODULE shell32 = ::LoadLibraryW(L"shell32.dll");
    return shell32 == nullptr
               ? nullptr
               : reinterpret_cast<Parse>(reinterpret_cast<void (*)()>(
                     ::GetProcAddress(shell32, "CommandLineToArgvW")));
  }();
  std::vector<std::wstring> parsed;
  int count = 0;
  // The system returns one block that holds the pointers and the strings they point to. The loop
  // below copies each string out before LocalFree releases them together.
  wchar_t **args = parseArgs != nullptr ? parseArgs(line, &count) : nullptr;
  // A failed load, lookup or parse gives an empty list, which the tests notice as a wrong number
  // of arguments.
  if (args == nullptr)
    return parsed;
  for (int i = 0; i < count; ++i)
    parsed.emplace_back(args[i]);
  ::LocalFree(args);
  return parsed;
}

// Writes straight to the handle with no buffer in between, so what was written is in place even
// when the process ends abruptly right after. It reports no failure; a record that did not get out
// is missed by the test that looks for it.
void writeAll(HANDLE handle, const std::string &text) {
  DWORD written = 0;
  ::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written,
              nullptr);
}

// Records are "tag\x1fvalue\x1e", so values may hold anything but those two.
std::string record(const std::string &tag, const std::string &value) {
  // The inverse of parseReport(). record("cwd", "x") gives the bytes c, w, d, 0x1f, x, 0x1e.
  return tag + '\x1f' + value + '\x1e';
}

// Reports what the child was given: its arguments as the system parses
// them, its environment, its folder, what standard input holds, and a line
// on each of standard output and standard error.
[[noreturn]] void reportAndExit() {
  // Whatever the parent passed as standard output; in the tests this is a file that the parent
  // reads back afterwards.
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  std::string report;
  const auto args = parse(::GetCommandLineW());
  // Starts at 1 because the first entry is the program's own name, which the tests do not list
  // among the arguments.
  for (std::size_t i = 1; i < args.size(); ++i)
    report += record("arg", toUtf8(args[i]));
  for (const auto &entry : environment())
    report += record("env", entry);
  wchar_t cwd[MAX_PATH + 1];
  // On success the length leaves out the closing NUL, so the view built from it holds the path and
  // nothing more.
  const DWORD length = ::GetCurrentDirectoryW(MAX_PATH + 1, cwd);
  report += record("cwd", toUtf8(std::wstring_view(cwd, length)));
  char c = 0;
  DWORD read = 0;
  // Success with no byte read means the end of input. This tells an input that is open but empty
  // ("end") from a missing or unusable handle ("error").
  const BOOL ok =
      ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &read, nullptr);
  report += record("stdin", ok ? (read == 0 ? "end" : "data") : "error");
  // The child's own view of its path, needed by the test that starts it under a differently
  // spelled name. An empty value stands for no answer.
  report += record("exe", executablePath().value_or(""));
  writeAll(out, report);
  // Written after the main report, so the two do not interleave when both handles lead to the same
  // file. The exit status 7 that follows tells the test that this function ran to its end.
  writeAll(::GetStdHandle(STD_ERROR_HANDLE), record("stderr", "yes"));
  ::ExitProcess(7);
}

// Leaves a record when it is destroyed, so the parent can see whether static destructors ran.
struct LoudDestructor {
  ~LoudDestructor() {
    writeAll(::GetStdHandle(STD_OUTPUT_HANDLE), record("destructor", "ran"));
  }
};

[[noreturn]] void exitNowWithHandlersPending() {
  // A static inside the function is built on this call, and its destructor is then due at a normal
  // exit, just like the handler registered next.
  static LoudDestructor loud;
  std::atexit([] {
    writeAll(::GetStdHandle(STD_OUTPUT_HANDLE), record("atexit", "ran"));
  });
  // Shows that the output works. Without this record, missing "atexit" and "destructor" records
  // would prove nothing.
  writeAll(::GetStdHandle(STD_OUTPUT_HANDLE), record("before", "exit"));
  // 42 reaches the parent as the exit status, so the test also sees that the process ended here
  // and not in some other way.
  exitNow(42);
}

// Declared early because the child-side functions below start children too; it is defined with the
// helpers of the tests.
Command childCommand(const std::string &mode);

// A companion's own child: reports its id, and both hold.
[[noreturn]] void startGrandchildAndHold() {
  // childCommand() replaces the mode "tree" by "hold", so the grandchild only sleeps and does not
  // start another process in turn.
  auto grandchild = spawn(childCommand("hold"), nullptr);
  // The id goes out before the sleep, as the test waits for it and then opens the grandchild by
  // it. Both processes end by themselves after a minute if nobody kills them.
  writeAll(::GetStdHandle(STD_OUTPUT_HANDLE),
           record("grandchild",
                  grandchild ? std::to_string(grandchild->id()) : "none"));
  ::Sleep(60000);
  ::ExitProcess(0);
}

// Starts a browser opener (a child that holds) and reports its id, and the
// limits of the job it runs in.
[[noreturn]] void startOpener() {
  // The held process outlives this one, which exits as soon as it has reported. The test ends it
  // by the id in the "opener" record.
  Command command = childCommand("hold");
  command.role = Role::Opener;
  auto opener = spawn(command, nullptr);
  // The limits of its job as this process sees them.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // A null job handle asks about the job that the calling process runs in. If the query fails, no
  // "limits" record is written, and the test takes its absence as "not told".
  if (::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation,
                                  &limits, sizeof limits, nullptr))
    writeAll(::GetStdHandle(STD_OUTPUT_HANDLE),
             record("limits",
                    std::to_string(limits.BasicLimitInformation.LimitFlags)));
  writeAll(::GetStdHandle(STD_OUTPUT_HANDLE),
           record("opener", opener ? std::to_string(opener->id()) : "none"));
  ::ExitProcess(0);
}

// Runs while the program's globals are initialized, so a child does its work and exits before the
// test runner starts. Globals in this file are initialized in the order they are written:
// kArguments and the others further down do not exist yet, and no child mode may use them.
const bool kIsChild = [] {
  wchar_t variable[32];
  // Returns the length without the NUL when the value fits, and the size needed when it does not.
  const DWORD length = ::GetEnvironmentVariableW(kChildVariable, variable, 32);
  // Zero means unset, which is the normal test run; 32 or more means that the buffer was not
  // filled. The longest mode, "console-failure-watched", has 23 characters.
  if (length == 0 || length >= 32)
    return false;
  const std::wstring_view name(variable, length);
  // The functions called here do not return, so the checks need no else and a matching mode never
  // reaches the next one.
  if (name == L"report")
    reportAndExit();
  if (name == L"exit-now")
    exitNowWithHandlersPending();
  // A process that just exists, for tests that kill it. The limit of a minute keeps it from
  // staying behind when a test fails before the kill.
  if (name == L"hold") {
    ::Sleep(60000);
    ::ExitProcess(0);
  }
  if (name == L"tree")
    startGrandchildAndHold();
  if (name == L"open")
    startOpener();
  if (name.starts_with(L"console")) {
    // Sets up its console handling as the mode names it, reports once it
    // is in place, then waits for one event: 3 when none comes.
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    // The three flags tell four modes apart: "console" is watched only, "console-early" early
    // only, "console-failure" failed only, and "console-failure-watched" both failed and watched.
    const bool early = name == L"console-early";
    const bool failed = name.starts_with(L"console-failure");
    const bool watched = name == L"console" || name.ends_with(L"-watched");
    if (early || failed)
      setUpConsole();
    DWORD mode = 0;
    // Succeeds only when standard input is a console. The mode is read after the set-up above, so
    // the parent can see whether QuickEdit had been turned off.
    if (::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode))
      writeAll(out, record("mode", std::to_string(mode)));
    if (watched)
      watchConsoleEvents();
    // From here on a console event is expected to end the process with status 1, whether or not
    // the watching was started before.
    if (failed)
      endConsoleEventsWith(1);
    // Has to come after all of the set-up: the parent sends the event as soon as it finds this
    // record, and an event sent earlier would meet the wrong handling.
    writeAll(out, record("ready", "yes"));
    // A watchdog on its own thread, because the main thread blocks below. Status 3 is used by no
    // expected outcome, so it means that no event arrived.
    std::thread([] {
      ::Sleep(30000);
      ::ExitProcess(3);
    }).detach();
    // Unwatched modes have nothing to wait for here: the event's own effect or the watchdog ends
    // the process.
    if (!watched)
      ::Sleep(INFINITE);
    // Returns once the watching has seen an event. The record and status 5 then show that the
    // event reached this waiting code and did not simply end the process.
    waitConsoleEvent();
    writeAll(out, record("event", "yes"));
    ::ExitProcess(5);
  }
  return true;
}();

// ---------------------------------------------------------------------------
// Helpers of the tests

std::wstring selfPath() {
  // Room for the longest path Windows can express, 32767 characters and the NUL, so that the call
  // does not cut the name short.
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(),
                                   static_cast<DWORD>(path.size())));
  return path;
}

// Asks the system directly, without the functions under test. For a link it answers about the link
// itself, so it stays true for a link whose target is gone.
bool existsW(const std::string &path) {
  return ::GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void writeFileW(const std::string &path, const std::string &text) {
  HANDLE file = ::CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A fatal failure leaves this helper alone; the calling test goes on and fails at whatever
  // needed the file.
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  writeAll(file, text);
  ::CloseHandle(file);
}

// A multimap, since tags such as "arg" and "env" occur many times in one report.
std::multimap<std::string, std::string> parseReport(const std::string &text) {
  std::multimap<std::string, std::string> fields;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto unit = text.find('\x1f', at);
    const auto end = text.find('\x1e', at);
    // Stops at the first record that is not whole. Some tests read the file while the child is
    // still writing, so "a", 0x1f, "1", 0x1e, "b", 0x1f, "2" yields a=1, and b appears in a later
    // read. A unit mark beyond the end mark means that the record had no value part.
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
  // Entries with equal keys keep the order in which they were added, so the values come back in
  // the order the child wrote them.
  auto [begin, end] = fields.equal_range(tag);
  for (auto it = begin; it != end; ++it)
    values.push_back(it->second);
  return values;
}

// This program as a child that does what mode names. A child's own child
// gets its mode in place of its parent's.
Command childCommand(const std::string &mode) {
  Command command;
  command.program = toUtf8(selfPath());
  // The "=" belongs to the match; without it, variables whose names merely begin with this one
  // would be dropped too.
  const std::string name = toUtf8(kChildVariable) + "=";
  // The list returned here lives until the loop ends and belongs to nobody else, so its strings
  // can be moved out instead of copied.
  for (auto &entry : environment())
    if (!entry.starts_with(name))
      command.env.push_back(std::move(entry));
  // Added after the old entry was left out, so that the block holds the variable once and the mode
  // is unambiguous.
  command.env.push_back(name + mode);
  return command;
}

// Waits for the child, at most a minute; a child that hangs is killed and
// the test fails instead of hanging.
int finish(Child &child) {
  // Opens a second handle by id, since the wait needs a time limit. If it can't be opened, the
  // plain wait() below still collects the status.
  HANDLE process =
      ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child.id()));
  if (process != nullptr) {
    if (::WaitForSingleObject(process, 60000) == WAIT_TIMEOUT) {
      // Records a failure without leaving the function, which a fatal assertion could not do here
      // because the function returns a value.
      ADD_FAILURE() << "the child did not end within a minute";
      // Ends the child so that the wait() below has an end to report.
      child.kill();
    }
    ::CloseHandle(process);
  }
  return child.wait();
}

struct ChildRun {
  // Stays -1 when the child was never started, a value that no test expects.
  int status = -1;
  std::multimap<std::string, std::string> report;
};

// Runs the child to its end with its output in a file, then turns that file into fields. A file
// needs no reader while the child runs, so a long report can't block the child as a full pipe
// would.
ChildRun runChild(const Command &command) {
  test::TempDir scratch;
  const std::string outputPath = scratch / "output.txt";
  ChildRun run;
  {
    // The inner block ends the use of the output file and of the child object before the report is
    // read back.
    auto output = createTruncate(outputPath, 0644);
    // These expectations are not fatal because the function returns a value; the explicit returns
    // hand back the run as far as it got.
    EXPECT_TRUE(output) << output.error().text;
    if (!output)
      return run;
    auto child = spawn(command, &*output);
    EXPECT_TRUE(child) << child.error().text;
    if (!child)
      return run;
    run.status = finish(*child);
  }
  auto text = readFile(outputPath);
  EXPECT_TRUE(text) << text.error().text;
  if (text)
    run.report = parseReport(*text);
  return run;
}

// ---------------------------------------------------------------------------
// Text conversion

TEST(Win32Text, Utf8AndUtf16ConvertBothWays) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  };
  // The last text symbol, U+1D11E, takes four bytes in UTF-8 and two units in UTF-16. The explicit
  // length of 3 is needed for the text with a NUL, which would otherwise end at "a". The literal
  // before "e" is split because "e" would be read as another hex digit of the escape.
  const Case cases[] = {
      {"", L""},
      {"plain ASCII", L"plain ASCII"},
      {"Gr\xc3\xbc\xc3\x9f"
       "e",
       L"Gr\u00fc\u00dfe"},                               // two-byte sequences
      {"\xe2\x82\xac 5", L"\u20ac 5"},                    // three bytes
      {"\xf0\x9d\x84\x9e", L"\xd834\xdd1e"},              // surrogate pair
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)}, // NUL kept
  };
  for (const auto &c : cases) {
    EXPECT_EQ(toWide(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(toUtf8(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(Win32Text, MalformedInputBecomesReplacementCharacters) {
  // The byte 0xff occurs nowhere in UTF-8. It becomes one U+FFFD and its neighbours survive. The
  // split literals keep "b" from joining the hex escape.
  EXPECT_EQ(toWide("a\xff"
                   "b"),
            L"a\ufffd"
            L"b");
  // A lone surrogate (possible in a Windows file name) has no UTF-8 form.
  EXPECT_EQ(toUtf8(std::wstring(L"x\xd800y")), "x\xef\xbf\xbd"
                                               "y");
}

TEST(Win32Text, SystemMessagesHaveNoLineBreakAtTheEnd) {
  for (const DWORD code :
       {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_ACCESS_DENIED},
        DWORD{WSAECONNREFUSED}}) {
    const std::string text = win32::systemMessage(code);
    // Fatal, because back() on an empty string is undefined.
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n') << code;
    EXPECT_NE(text.back(), '\r') << code;
    // "error N" is the fallback for codes without a text, so meeting it here would mean that the
    // lookup failed.
    EXPECT_NE(text, "error " + std::to_string(code)) << "no text for " << code;
  }
  // Bit 29 is set, which Windows keeps free for applications, so the system has no text and the
  // fallback shows the number in decimal: 0x2000ABCD is 536870912 + 43981 = 536914893.
  EXPECT_EQ(win32::systemMessage(0x2000ABCD), "error 536914893");
}

// ---------------------------------------------------------------------------
// Paths

// Write-protected and full media can't be made under Wine: the codes that
// Windows documents for them decide the kind.
TEST(Win32Errors, KindsOfTheCodesThatChooseTheFallbackWords) {
  EXPECT_EQ(win32::errorKindOf(ERROR_WRITE_PROTECT), ErrorKind::ReadOnly);
  // Windows has two codes for a full disk, and both must lead to the same kind.
  EXPECT_EQ(win32::errorKindOf(ERROR_DISK_FULL), ErrorKind::Full);
  EXPECT_EQ(win32::errorKindOf(ERROR_HANDLE_DISK_FULL), ErrorKind::Full);
  // Access denied is not taken for write-protected media, although both refuse a write.
  EXPECT_EQ(win32::errorKindOf(ERROR_ACCESS_DENIED), ErrorKind::Other);
  EXPECT_EQ(win32::errorKindOf(ERROR_PATH_NOT_FOUND), ErrorKind::Other);
}

TEST(Win32Paths, VerbatimPrefixesAreStrippedAndAdded) {
  struct Case {
    std::wstring verbatim;
    std::wstring plain;
  };
  // Pairs that convert both ways.
  const Case pairs[] = {
      {L"\\\\?\\C:\\Portable\\TorvanelPLM.exe",
       L"C:\\Portable\\TorvanelPLM.exe"},
      {L"\\\\?\\d:\\", L"d:\\"},
      {L"\\\\?\\UNC\\server\\share\\dir\\a.exe",
       L"\\\\server\\share\\dir\\a.exe"},
      {L"\\\\?\\UNC\\server\\share", L"\\\\server\\share"},
  };
  for (const auto &c : pairs) {
    EXPECT_EQ(win32::stripVerbatimPrefix(c.verbatim), c.plain);
    EXPECT_EQ(win32::verbatimPath(c.plain), c.verbatim);
  }
  // Apart from the pairs because it goes one way: "unc" is accepted in any case when stripping,
  // but adding the prefix writes capitals.
  EXPECT_EQ(win32::stripVerbatimPrefix(L"\\\\?\\unc\\host\\s\\x"),
            L"\\\\host\\s\\x");
  // Left alone: a volume GUID path has no drive-letter form; device paths,
  // plain paths and relative paths are not verbatim; nor is "UNC" anywhere
  // but right after the prefix and before a backslash.
  for (const std::wstring unchanged :
       {L"\\\\?\\Volume{12345678-1234-1234-1234-123456789abc}\\x",
        L"\\\\.\\pipe\\name", L"C:\\already\\plain", L"relative\\dir", L"",
        L"\\\\?\\UNC/server/share", L"\\\\?\\\\UNC\\server\\share",
        L"\\\\.\\UNC\\server\\share"}) {
    // Handing the path back as it was matters more than tidying it: with the prefix cut off, a
    // volume GUID path would name nothing.
    EXPECT_EQ(win32::stripVerbatimPrefix(unchanged), unchanged);
  }
  // Device paths in either separator, a device share, a bare "\\".
  for (const std::wstring unchanged :
       {L"\\\\?\\C:\\x", L"\\\\.\\pipe\\name", L"relative\\dir", L"C:drive",
        L"", L"//?/C:/x", L"//./pipe/name", L"\\\\.\\UNC\\server\\share\\x",
        L"\\\\"}) {
    // Windows does not resolve a verbatim path against the current folder, so a relative path or
    // "C:drive", which depends on that folder, would change its meaning with the prefix.
    EXPECT_EQ(win32::verbatimPath(unchanged), unchanged);
  }
}

TEST(Win32Paths, ExecutablePathIsTheStoredFullPath) {
  const std::string path = executablePath().value_or("");
  ASSERT_FALSE(path.empty());
  // rfind() with position 0 looks at the very start only, so this says that the path does not
  // begin with the verbatim prefix.
  EXPECT_NE(path.rfind("\\\\?\\", 0), 0u) << path;
  EXPECT_TRUE(existsW(path)) << path;
  // The two paths may differ in case, because the system's answer follows the way the program was
  // started while executablePath() gives the stored names. Hence equal length and, below, an
  // ordinal comparison that ignores case.
  EXPECT_EQ(toWide(path).size(), selfPath().size()) << path;
  EXPECT_EQ(::CompareStringOrdinal(toWide(path).c_str(), -1, selfPath().c_str(),
                                   -1, TRUE),
            CSTR_EQUAL)
      << path;
}

TEST(Win32Paths, ExecutablePathKeepsTheStoredCaseWhateverTheStartUsed) {
  // Started through an all-capitals path, the child must still report the
  // name as stored, not as typed.
  const std::wstring self = selfPath();
  std::wstring shouted = self;
  for (auto &c : shouted)
    c = static_cast<wchar_t>(std::towupper(c));
  // Guards the test itself: if the path had no small letters, the child would be started under its
  // stored name and the result would show nothing.
  ASSERT_NE(shouted, self);
  Command command = childCommand("report");
  // Only the program is replaced. The environment still makes the started copy a reporting child.
  command.program = toUtf8(shouted);
  const auto run = runChild(command);
  EXPECT_EQ(run.status, 7);
  EXPECT_EQ(valuesOf(run.report, "exe"),
            std::vector<std::string>{executablePath().value_or("")});
}

TEST(Win32Paths, TheStartDriveIsKeptWhereTheFinalPathNamesTheSameFolders) {
  struct Case {
    const char *name;
    // module is the path the program was started by, final the one the system resolves it to.
    const wchar_t *module, *final;
    // The path to go on with, or nothing where the final path is to be used.
    std::optional<std::wstring> kept;
  };
  // The rows agree on one rule: all that follows the drive letter must be the tail of the final
  // path, ignoring case, and the final path must lie on another drive or on none.
  // "\TorvanelPLM\TorvanelPLM.exe" ends "C:\Data\TorvanelPLM\TorvanelPLM.exe", so X: is kept.
  // "\Links\P\TorvanelPLM.exe" does not end "D:\Real\Q\TorvanelPLM.exe", so a symlink is resolved.
  // What is kept has the start's drive letter and the final path's case.
  const Case cases[] = {
      {"subst X: -> C:\\Data", L"X:\\TorvanelPLM\\TorvanelPLM.exe",
       L"C:\\Data\\TorvanelPLM\\TorvanelPLM.exe",
       L"X:\\TorvanelPLM\\TorvanelPLM.exe"},
      {"subst to a drive's root", L"X:\\P\\TorvanelPLM.exe",
       L"D:\\P\\TorvanelPLM.exe", L"X:\\P\\TorvanelPLM.exe"},
      {"mapped Z: -> \\\\server\\share", L"Z:\\Tools\\P\\TorvanelPLM.exe",
       L"\\\\server\\share\\Tools\\P\\TorvanelPLM.exe",
       L"Z:\\Tools\\P\\TorvanelPLM.exe"},
      {"mapped below the share's root", L"Z:\\P\\TorvanelPLM.exe",
       L"\\\\server\\share\\users\\u\\P\\TorvanelPLM.exe",
       L"Z:\\P\\TorvanelPLM.exe"},
      {"stored case of the final path", L"x:\\portable\\torvanelplm.EXE",
       L"C:\\Data\\Portable\\TorvanelPLM.exe",
       L"x:\\Portable\\TorvanelPLM.exe"},
      {"plain C:", L"C:\\P\\TorvanelPLM.exe", L"C:\\P\\TorvanelPLM.exe",
       std::nullopt},
      {"drive letters in other case", L"c:\\P\\TorvanelPLM.exe",
       L"C:\\P\\TorvanelPLM.exe", std::nullopt},
      {"symlinked folder on the same drive", L"C:\\Links\\P\\TorvanelPLM.exe",
       L"C:\\Real\\P\\TorvanelPLM.exe", std::nullopt},
      {"symlink to another drive", L"C:\\Links\\P\\TorvanelPLM.exe",
       L"D:\\Real\\Q\\TorvanelPLM.exe", std::nullopt},
      {"linked executable on another drive", L"C:\\Desktop\\TorvanelPLM.exe",
       L"D:\\TorvanelPLM.exe", std::nullopt},
      {"other file name", L"X:\\P\\Launcher.exe",
       L"C:\\Data\\P\\TorvanelPLM.exe", std::nullopt},
      {"module not on a drive", L"\\\\server\\share\\P\\TorvanelPLM.exe",
       L"\\\\other\\share\\P\\TorvanelPLM.exe", std::nullopt},
      {"volume without a letter", L"X:\\P\\TorvanelPLM.exe",
       L"\\\\?\\Volume{12345678-1234-1234-1234-123456789abc}\\P\\"
       L"TorvanelPLM.exe",
       L"X:\\P\\TorvanelPLM.exe"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(win32::pathOnStartDrive(c.module, c.final), c.kept)
        << toUtf8(c.module) << " / " << c.name;
}

TEST(Win32Paths, TempDirHasNoTrailingSeparatorAndIsMadeWhenMissing) {
  test::TempDir scratch;
  // The name holds a letter outside ASCII, so the value also has to pass through the wide calls
  // and back unharmed.
  const std::string dir = scratch / "t\xc3\xa9mp";
  ASSERT_TRUE(makeDirs(dir));
  {
    // TMP is the first variable Windows consults for the temporary folder, so the setting wins
    // over any TEMP of the machine. The value ends in a backslash, which the result must not.
    test::ScopedEnv tmp("TMP", dir + "\\");
    EXPECT_EQ(tempDir(), dir);
  }
  {
    // Missing with its parent: both are made.
    const std::string missing = scratch / "missing\\temp";
    test::ScopedEnv tmp("TMP", missing);
    EXPECT_EQ(tempDir(), missing);
    // The answer alone is not enough: the folder must exist by the time tempDir() returns it.
    EXPECT_TRUE(isDirectory(missing));
  }
  {
    // A file in the way: no temporary folder.
    ASSERT_TRUE(createTruncate(scratch / "file", 0644));
    // No folder can be made below a plain file, so the answer is nothing rather than a path that
    // could not be used.
    test::ScopedEnv tmp("TMP", scratch / "file\\temp");
    EXPECT_EQ(tempDir(), std::nullopt);
  }
}

// ---------------------------------------------------------------------------
// Files and folders

// Junctions and symbolic links for the tests of links. On Windows they
// are made as such (a symbolic link needs developer mode or the privilege).
// Wine 8 can make neither, but shows a host link to a folder as a directory
// reparse point, so under Wine the host's ln makes those. A host link to a
// file Wine shows as a plain file, and deleting it deletes its target: no
// Windows program can tell, so that case is left to Windows.
struct MountPointBuffer {
  // The block goes to the file system as raw bytes in the layout Windows defines for mount points,
  // so the order and the sizes of these fields are fixed.
  DWORD ReparseTag;
  // Counts the bytes that follow Reserved, not the whole block.
  WORD ReparseDataLength;
  WORD Reserved;
  // Offsets and lengths are in bytes, and the offsets count from the start of PathBuffer. The
  // lengths leave out the closing NULs.
  WORD SubstituteNameOffset;
  WORD SubstituteNameLength;
  WORD PrintNameOffset;
  WORD PrintNameLength;
  // Holds both names, each with its NUL. The substitute is four units longer than the target, so a
  // target of t characters needs 2t + 6 units, and up to 509 characters fit.
  WCHAR PathBuffer[1024];
};

bool makeJunction(const std::string &link, const std::string &target) {
  // A junction is an empty folder with a reparse point set on it, so the folder comes first. An
  // existing path makes this fail and nothing is touched.
  if (!::CreateDirectoryW(toWide(link).c_str(), nullptr))
    return false;
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder can't be opened at all;
  // FILE_FLAG_OPEN_REPARSE_POINT opens the folder itself and does not follow a link.
  HANDLE handle = ::CreateFileW(
      toWide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  const std::wstring substitute = L"\\??\\" + toWide(target);
  const std::wstring print = toWide(target);
  // Starts out as zeros, which supplies the NUL after each name without writing it.
  MountPointBuffer buffer{};
  buffer.ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
  const WORD substituteBytes = static_cast<WORD>(substitute.size() * 2);
  const WORD printBytes = static_cast<WORD>(print.size() * 2);
  buffer.SubstituteNameOffset = 0;
  buffer.SubstituteNameLength = substituteBytes;
  // The two bytes extra step over the NUL of the first name.
  buffer.PrintNameOffset = substituteBytes + 2;
  buffer.PrintNameLength = printBytes;
  std::copy(substitute.begin(), substitute.end(), buffer.PathBuffer);
  // Counted in units here, so the same NUL is one unit and not two bytes.
  std::copy(print.begin(), print.end(),
            buffer.PathBuffer + substitute.size() + 1);
  // Eight bytes for the four offsets and lengths, then both names with their NULs. For the target
  // C:\t the names take 16 and 8 bytes: the print name starts at byte 18 and the data length is 8
  // + 16 + 2 + 8 + 2 = 36.
  buffer.ReparseDataLength =
      static_cast<WORD>(8 + substituteBytes + 2 + printBytes + 2);
  DWORD returned = 0;
  // The size passed adds the eight bytes of tag, length and Reserved that ReparseDataLength leaves
  // out: 44 in the example above.
  const BOOL ok = ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, &buffer,
                                    8 + buffer.ReparseDataLength, nullptr, 0,
                                    &returned, nullptr);
  ::CloseHandle(handle);
  // Takes back the plain folder made above, which would otherwise stand where the test expects a
  // link or nothing.
  if (!ok)
    ::RemoveDirectoryW(toWide(link).c_str());
  return ok;
}

bool makeSymbolicLink(const std::string &link, const std::string &target,
                      bool directory) {
  // Windows keeps links to folders and links to files apart, so the caller has to say which kind
  // the target is.
  const DWORD flags = (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  return ::CreateSymbolicLinkW(toWide(link).c_str(), toWide(target).c_str(),
                               flags);
}

bool makeHostLink(const std::string &link, const std::string &target) {
  // A path may have no counterpart on the host. Then the result is false before anything is run.
  const auto hostLink = hostPath(link);
  const auto hostTarget = hostPath(target);
  return hostLink && hostTarget &&
         runHost("/bin/ln", {"-s", *hostTarget, *hostLink},
                 [&] { return existsW(link); });
}

bool isReparsePoint(const std::string &path) {
  const DWORD attributes = ::GetFileAttributesW(toWide(path).c_str());
  // A failed query returns a value with all bits set, which would look like a reparse point; it
  // has to be excluded first.
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

enum class LinkKind { junction, directorySymlink, fileSymlink };

// Makes the link as asked (under Wine, a host link to a folder). Whether a
// link (a reparse point) now stands at `link`.
bool makeLink(LinkKind kind, const std::string &link,
              const std::string &target) {
  // The kinds can't be told apart under Wine: both folder kinds become the same host link, and the
  // file kind is refused before anything is made.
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
  // Being made is not enough. If the path did not show as a reparse point, a removal test would
  // pass on an ordinary folder without having tried a link.
  return made && isReparsePoint(link);
}

TEST(Win32Background, BackgroundModeFirstAndTheIdlePriorityWhereRefused) {
  struct Case {
    const char *name;
    bool modeAccepted;
    bool idleAccepted;
    // The priorities requested, in order. The order matters, because the idle priority is meant to
    // be tried after a refusal and not in addition.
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
    // Stands in for the call that sets the priority: it notes each request and answers as the row
    // says, so every combination can be tried on any system.
    EXPECT_EQ(win32::enterBackgroundMode([&](int priority) {
                asked.push_back(priority);
                return priority == win32::kThreadModeBackgroundBegin
                           ? c.modeAccepted
                           : c.idleAccepted;
              }),
              c.lowered);
    // With the mode accepted the list has one entry, so the idle priority was not asked for; with
    // it refused there are two.
    EXPECT_EQ(asked, c.asked);
  }
  // The platform layer has its own constants for these values, and this ties them to the ones in
  // the Windows headers.
  EXPECT_EQ(win32::kThreadModeBackgroundBegin, THREAD_MODE_BACKGROUND_BEGIN);
  EXPECT_EQ(win32::kThreadPriorityIdle, THREAD_PRIORITY_IDLE);
}

TEST(Win32Background, TheTaskRunsBelowTheOtherThreads) {
  // Starts as the value that stands for a failed query, which is no real priority. If the task
  // never ran, the check below fails.
  int inTask = THREAD_PRIORITY_ERROR_RETURN;
  auto task = platform::startBackgroundTask(
      [&inTask] { inTask = ::GetThreadPriority(::GetCurrentThread()); });
  ASSERT_TRUE(task) << task.error().text;
  // The join comes before inTask is read: it makes the task's write visible here and keeps the
  // variable alive as long as the task uses it.
  task->join();
  // Background mode reads back as THREAD_PRIORITY_IDLE on Windows; where
  // the mode is refused, the idle priority was set.
  EXPECT_EQ(inTask, THREAD_PRIORITY_IDLE);
  // Lowering must affect the new thread alone; this thread carries on with the tests.
  EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()), THREAD_PRIORITY_NORMAL);
}

TEST(Win32Files, FreeSpaceAnswersForAFolderAndFailsForNothing) {
  test::TempDir scratch;
  const auto free = platform::freeSpace(scratch / "");
  ASSERT_TRUE(free) << free.error().text;
  // Compared with zero only, since the real figure changes from moment to moment.
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(platform::freeSpace(scratch / "missing"));
}

TEST(Win32Files, MakeDirsCreatesEveryMissingLevel) {
  test::TempDir scratch;
  // dir is given to makeDirs() as written, while check names the same folder in plain backslash
  // form, so the outcome is looked up independently of the spelling.
  struct Case {
    std::string dir;
    std::string check;
  };
  const Case cases[] = {
      {scratch / "a\\b\\c", scratch / "a\\b\\c"},
      {scratch / "trailing\\sep\\", scratch / "trailing\\sep"},
      {test::utf8(scratch.path()) + "/forward/slashes",
       scratch / "forward\\slashes"},
      {scratch / "\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0\\x",
       scratch / "\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0\\x"},
  };
  for (const auto &c : cases) {
    const auto made = makeDirs(c.dir);
    EXPECT_TRUE(made) << c.dir << ": " << made.error().text;
    EXPECT_TRUE(isDirectory(c.check)) << c.check;
    // A second call on the same folder, so that callers need not look first whether it is there.
    EXPECT_TRUE(makeDirs(c.dir)) << "an existing folder is success";
  }
}

TEST(Win32Files, MakeDirsFailsOnAFileInTheWayAndNamesTheCall) {
  test::TempDir scratch;
  writeFileW(scratch / "file", "x");
  // The two cases differ: in the first the last level itself is a file, in the second a level on
  // the way is.
  for (const auto &dir : {scratch / "file", scratch / "file\\below"}) {
    const auto made = makeDirs(dir);
    ASSERT_FALSE(made) << dir;
    // The error names the Win32 call that failed, which is what a user's log has to go by.
    EXPECT_NE(made.error().text.find("CreateDirectoryW"), std::string::npos)
        << made.error().text;
  }
}

TEST(Win32Files, PathsLongerThanMaxPathWork) {
  test::TempDir scratch;
  std::string dir = test::utf8(scratch.path());
  // Adds 26 characters a round and stops at the first length of 400 or more, well past the 260 of
  // MAX_PATH, while each single name stays short enough for the file system.
  while (dir.size() < 400)
    dir += "\\a-rather-long-folder-name";
  ASSERT_TRUE(makeDirs(dir));
  EXPECT_TRUE(isDirectory(dir));
  const std::string file = dir + "\\log.txt";
  {
    // The inner block ends the use of the file before it is read back and the tree removed.
    auto created = createTruncate(file, 0644);
    ASSERT_TRUE(created) << created.error().text;
    EXPECT_FALSE(writeFile(*created, "long").error);
  }
  EXPECT_EQ(readFile(file).value_or(""), "long");
  // Removing has to manage long paths as well, as the levels below only come into being while it
  // descends.
  const auto removed = removeTree(scratch / "a-rather-long-folder-name");
  EXPECT_TRUE(removed) << removed.error().text;
  EXPECT_FALSE(existsW(scratch / "a-rather-long-folder-name"));
}

TEST(Win32Files, CreateTruncateEmptiesAndIsNeverInherited) {
  test::TempDir scratch;
  const std::string path = scratch / "log.txt";
  // The file must exist with content first, or emptying it could not be told from creating it.
  writeFileW(path, "old content that must go");
  auto file = createTruncate(path, 0644);
  ASSERT_TRUE(file) << file.error().text;
  DWORD flags = 0;
  ASSERT_TRUE(
      ::GetHandleInformation(reinterpret_cast<HANDLE>(file->native()), &flags));
  // A handle marked inheritable would pass to any child started with inheritance on and keep the
  // file open there.
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  const auto outcome = writeFile(*file, "new\n");
  EXPECT_FALSE(outcome.error);
  // Four bytes for "new" and the line feed: no carriage return is added on the way.
  EXPECT_EQ(outcome.written, 4u);
  // Others may read and even delete the file while it is open.
  EXPECT_EQ(readFile(path).value_or(""), "new\n");
}

TEST(Win32Files, ASecondTruncationLeavesNoHoleForTheFirstWriter) {
  test::TempDir scratch;
  const std::string path = scratch / "launcher.log";
  auto first = createTruncate(path, 0644);
  ASSERT_TRUE(first) << first.error().text;
  // Moves this writer 20 bytes into the file. That is the position a writer with a fixed place of
  // its own would go back to after the file has been emptied.
  ASSERT_FALSE(writeFile(*first, "first run, line one\n").error);
  // A child writes through a duplicate, as spawn() hands it over.
  HANDLE copy = nullptr;
  // A duplicate refers to the same open file as the original, so it stands for the child that goes
  // on writing after its parent's file was emptied.
  ASSERT_TRUE(::DuplicateHandle(
      ::GetCurrentProcess(), reinterpret_cast<HANDLE>(first->native()),
      ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  const File child{reinterpret_cast<std::intptr_t>(copy)};

  // Opening again must succeed while the first writer and its duplicate are still open.
  auto second = createTruncate(path, 0644);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(readFile(path).value_or("?"), "");
  // The writers take turns so that each write has to land at the current end. The second run's 11
  // bytes end before the first writer's old position of 20, so writing there would leave a gap of
  // NULs.
  ASSERT_FALSE(writeFile(*second, "second run\n").error);
  ASSERT_FALSE(writeFile(*first, "first run, last line\n").error);
  ASSERT_FALSE(writeFile(child, "child\n").error);

  // Exact equality covers all three points: nothing lost, nothing overwritten and no NULs in
  // between.
  EXPECT_EQ(readFile(path).value_or(""),
            "second run\nfirst run, last line\nchild\n");
}

TEST(Win32Files, StdoutThatIsNoConsoleGetsTheBytesUnchanged) {
  test::TempDir scratch;
  const std::string path = scratch / "stdout.txt";
  auto file = createTruncate(path, 0644);
  ASSERT_TRUE(file);
  HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(file->native()));
  // Holds line feeds and letters of two and three bytes, the things a text mode or a code page
  // would alter.
  const std::string text = "line one\nzw\xc3\xb6lf \xe2\x82\xac\n";
  // The real handle is put back right after this call and before the checks, so that a failing
  // check does not leave the process with the file as its output.
  const auto outcome = writeStdout(text);
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.written, text.size());
  // The file has the very same bytes; conversion to UTF-16 is for consoles alone.
  EXPECT_EQ(readFile(path).value_or(""), text);
}

TEST(Win32Files, NoStandardOutputWritesToNowhereAndSucceeds) {
  HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
  // A null handle is what a program without a console may be started with.
  const auto outcome = writeStdout("lost\n");
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  EXPECT_FALSE(outcome.error) << outcome.error->text;
  // All five bytes count as written, so a caller that compares the count with the length does not
  // see a short write.
  EXPECT_EQ(outcome.written, 5u);
}

class RemoveTreeLinks : public ::testing::TestWithParam<LinkKind> {};

TEST_P(RemoveTreeLinks, RemovesTheLinkAndNeverWhatItPointsTo) {
  test::TempDir scratch;
  // The links point here, outside the tree. The nested folder shows whether a removal went through
  // the link and down.
  const std::string outside = scratch / "outside";
  ASSERT_TRUE(makeDirs(outside + "\\inner"));
  writeFileW(outside + "\\keep.txt", "keep");
  writeFileW(outside + "\\inner\\keep-too.txt", "keep");
  const std::string tree = scratch / "tree";
  ASSERT_TRUE(makeDirs(tree + "\\sub"));
  writeFileW(tree + "\\sub\\own.txt", "own");
  // A file link needs a file as its target; the other two kinds point at the folder.
  const bool file = GetParam() == LinkKind::fileSymlink;
  const std::string target = file ? outside + "\\keep.txt" : outside;
  // One link at the top of the tree, one deeper down.
  if (!makeLink(GetParam(), tree + "\\link", target) ||
      !makeLink(GetParam(), tree + "\\sub\\link", target))
    GTEST_SKIP() << "this system can't make such a link here";

  const auto removed = removeTree(tree);

  // Checked before the branch on Wine because these hold everywhere: whatever happens to the link,
  // its target must stay.
  EXPECT_TRUE(existsW(outside + "\\keep.txt"));
  EXPECT_TRUE(existsW(outside + "\\inner\\keep-too.txt"));
  // The tree's own file goes even where a link can't be removed, so one failure must not stop the
  // rest of the removal.
  EXPECT_FALSE(existsW(tree + "\\sub\\own.txt"));
  if (underWine()) {
    // Wine can't remove a host folder link through any Win32 call: the
    // link stays and the failure is reported, naming it.
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().text.find("RemoveDirectoryW"), std::string::npos)
        << removed.error().text;
    // The failed call alone would not help a user find what was left behind, so the text must name
    // the path too.
    EXPECT_NE(removed.error().text.find("link"), std::string::npos)
        << removed.error().text;
  } else {
    EXPECT_TRUE(removed) << removed.error().text;
    EXPECT_FALSE(existsW(tree));
  }
}

TEST_P(RemoveTreeLinks, ALinkGivenAsTheTreeIsRemovedAlone) {
  test::TempDir scratch;
  const std::string outside = scratch / "outside";
  ASSERT_TRUE(makeDirs(outside));
  writeFileW(outside + "\\keep.txt", "keep");
  const bool file = GetParam() == LinkKind::fileSymlink;
  // Here the link is the argument itself, so the removal may not begin by listing what is inside
  // it.
  const std::string link = scratch / "link";
  if (!makeLink(GetParam(), link, file ? outside + "\\keep.txt" : outside))
    GTEST_SKIP() << "this system can't make such a link here";

  const auto removed = removeTree(link);

  // The link is to go and its target to stay, even though listing the link's path would show the
  // target's files.
  EXPECT_TRUE(existsW(outside + "\\keep.txt"));
  if (underWine()) {
    EXPECT_FALSE(removed);
  } else {
    EXPECT_TRUE(removed) << removed.error().text;
    EXPECT_FALSE(existsW(link));
  }
}

INSTANTIATE_TEST_SUITE_P(Win32Files, RemoveTreeLinks,
                         ::testing::Values(LinkKind::junction,
                                           LinkKind::directorySymlink,
                                           LinkKind::fileSymlink),
                         [](const ::testing::TestParamInfo<LinkKind> &kind) {
                           // The names become part of the test names, where letters, digits and
                           // underscores are allowed.
                           switch (kind.param) {
                           case LinkKind::junction:
                             return "Junction";
                           case LinkKind::directorySymlink:
                             return "DirectorySymlink";
                           case LinkKind::fileSymlink:
                             return "FileSymlink";
                           }
                           return "Unknown";
                         });

// ---------------------------------------------------------------------------
// Command lines and environment blocks

// Arguments that a naive quoting gets wrong, each with what a correct
// quoting looks like.
const std::vector<std::pair<std::string, std::wstring>> kArguments = {
    {"plain", L"plain"},
    {"", L"\"\""},
    {"two words", L"\"two words\""},
    {"tab\there", L"\"tab\there\""},
    {"say \"hi\"", L"\"say \\\"hi\\\"\""},
    {"\"", L"\"\\\"\""},
    {"C:\\dir with space\\", L"\"C:\\dir with space\\\\\""},
    {"C:\\no\\space\\", L"C:\\no\\space\\"},
    {"a\\\\b", L"a\\\\b"},
    {"back\\\"quote", L"\"back\\\\\\\"quote\""},
    {"trail \\\\", L"\"trail \\\\\\\\\""},
    {"--dbpath=C:\\Torvanel Drive\\session-data\\db",
     L"\"--dbpath=C:\\Torvanel Drive\\session-data\\db\""},
    {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e",
     L"\"\u00e9t\u00e9 \u20ac \xd834\xdd1e\""},
    {"new\nline", L"\"new\nline\""},
    {"url.dll,FileProtocolHandler", L"url.dll,FileProtocolHandler"},
    {"http://127.0.0.1:8766/portable?a=1&b=2",
     L"http://127.0.0.1:8766/portable?a=1&b=2"},
};

TEST(Win32CommandLine, EachArgumentParsesBackUnchanged) {
  for (const auto &[arg, quoted] : kArguments) {
    EXPECT_EQ(win32::quoteArgument(toWide(arg)), quoted) << arg;
    // The program name in front is needed because the parser treats the first word by different
    // rules, without backslash escapes.
    const auto parsed =
        parse((L"prog.exe " + win32::quoteArgument(toWide(arg))).c_str());
    // A quoting mistake mostly shows in the count: an argument split at a space gives more than
    // two, and a quote left open would swallow its neighbours.
    ASSERT_EQ(parsed.size(), 2u) << arg;
    EXPECT_EQ(toUtf8(parsed[1]), arg);
  }
}

TEST(Win32CommandLine, AllArgumentsTogetherKeepTheirBoundaries) {
  std::vector<std::string> args;
  for (const auto &entry : kArguments)
    args.push_back(entry.first);
  const std::string program = "C:\\Program Files\\Torvanel\\python.exe";
  // One line with all of them, since an error at the end of one argument may only show in the
  // next. The empty argument also has to keep its place.
  const auto line = win32::commandLine(program, args);
  ASSERT_TRUE(line) << line.error().text;
  const auto parsed = parse(line->c_str());
  // One more than the arguments, for the program. Fatal, as the loop below indexes by this size.
  ASSERT_EQ(parsed.size(), args.size() + 1);
  EXPECT_EQ(toUtf8(parsed[0]), program);
  for (std::size_t i = 0; i < args.size(); ++i)
    EXPECT_EQ(toUtf8(parsed[i + 1]), args[i]) << i;
}

TEST(Win32CommandLine, TextACommandLineCannotCarryIsRefused) {
  // The first word has no way to escape a quote, so such a program name can't be expressed.
  EXPECT_FALSE(win32::commandLine("a\"b.exe", {}));
  EXPECT_FALSE(win32::commandLine("", {}));
  // The explicit length keeps the NUL in the argument. Windows would take it as the end of the
  // line and lose what follows.
  EXPECT_FALSE(win32::commandLine("prog.exe", {std::string("a\0b", 3)}));
}

std::vector<std::wstring> entriesOf(const std::wstring &block) {
  std::vector<std::wstring> entries;
  std::size_t at = 0;
  // An empty entry marks the end of a block, so reading stops at the second NUL in a row.
  while (at < block.size() && block[at] != L'\0') {
    const auto end = block.find(L'\0', at);
    entries.push_back(block.substr(at, end - at));
    at = end + 1;
  }
  return entries;
}

TEST(Win32Environment, BlockIsSortedWithoutCaseAndDoublyTerminated) {
  // The order wanted is that of the names in capitals. "_" comes after "Z" there, so "_x" follows
  // TORVANEL_HOME; in small letters it would come before it. Path goes before PATHEXT as the
  // shorter name. The entry "=C:=C:\work" has the name "=C:", as its first "=" belongs to the
  // name.
  const auto block = win32::environmentBlock(
      {"Path=C:\\Windows", "=C:=C:\\work", "b=2", "A=1", "TORVANEL_HOME=",
       "_x=u", "\xc3\x84rger=\xe2\x82\xac", "PATHEXT=.EXE", "a_b=3"});
  ASSERT_TRUE(block) << block.error().text;
  // Makes sure that the subtraction in the next line can't go below zero.
  ASSERT_GE(block->size(), 2u);
  EXPECT_EQ(block->substr(block->size() - 2), std::wstring(2, L'\0'));
  EXPECT_EQ(entriesOf(*block),
            (std::vector<std::wstring>{L"=C:=C:\\work", L"A=1", L"a_b=3",
                                       L"b=2", L"Path=C:\\Windows",
                                       L"PATHEXT=.EXE", L"TORVANEL_HOME=",
                                       L"_x=u", L"\u00c4rger=\u20ac"}));
  // The whole block: entries, then the closing NUL.
  std::size_t length = 0;
  for (const auto &entry : entriesOf(*block))
    length += entry.size() + 1;
  // Each entry counts with its own NUL, and one more closes the block. A larger size would mean
  // that something follows the end, which entriesOf() would not see.
  EXPECT_EQ(block->size(), length + 1);
}

TEST(Win32Environment, EqualNamesKeepTheirOrder) {
  // "path" and "PATH" are equal without case, so the sort must leave them in the order given.
  // Which of two equal names counts is then up to the caller's order.
  const auto block =
      win32::environmentBlock({"path=second", "B=x", "PATH=first"});
  ASSERT_TRUE(block);
  EXPECT_EQ(entriesOf(*block),
            (std::vector<std::wstring>{L"B=x", L"path=second", L"PATH=first"}));
}

TEST(Win32Environment, EmptyEnvironmentIsTwoNuls) {
  const auto block = win32::environmentBlock({});
  ASSERT_TRUE(block);
  // With no entry there is no NUL to end one, yet the block still needs two in a row.
  EXPECT_EQ(*block, std::wstring(2, L'\0'));
}

TEST(Win32Environment, EntriesThatWouldCutTheBlockShortAreRefused) {
  // An empty entry would read as the end of the block, and a NUL inside one would end it early.
  // The others have no "=" that could divide a name from a value: in "=novalue" the first one
  // belongs to the name.
  for (const std::string &bad :
       {std::string(), std::string("NOVALUE"), std::string("="),
        std::string("=novalue"), std::string("A=b\0c", 5)}) {
    // A good entry stands beside the bad one, so this also shows that the whole block is refused
    // and the bad entry is not quietly left out.
    EXPECT_FALSE(win32::environmentBlock({"OK=1", bad}))
        << "accepted \"" << bad << "\"";
  }
}

TEST(Win32Environment, OwnEnvironmentComesBackInUtf8) {
  // Set for the length of this test. The value has letters of two and three bytes, which a
  // conversion through a code page could lose.
  test::ScopedEnv variable("LAUNCHER_WIN32_TEST_VALUE",
                           "gr\xc3\xbc\xc3\x9f \xe2\x82\xac");
  const auto env = environment();
  EXPECT_NE(
      std::find(env.begin(), env.end(),
                "LAUNCHER_WIN32_TEST_VALUE=gr\xc3\xbc\xc3\x9f \xe2\x82\xac"),
      env.end());
}

// ---------------------------------------------------------------------------
// Processes

TEST(Win32Spawn, ChildGetsItsArgumentsEnvironmentFolderAndHandles) {
  test::TempDir scratch;
  // A space and a letter outside ASCII in the folder name, to try the wide path of the call.
  const std::string workDir = scratch / "w\xc3\xb6rk dir";
  ASSERT_TRUE(makeDirs(workDir));
  Command command = childCommand("report");
  // The same difficult arguments as in the quoting tests, this time through a real process start.
  for (const auto &entry : kArguments)
    command.args.push_back(entry.first);
  command.env.push_back("LAUNCHER_WIN32_TEST_VALUE=\xe2\x82\xac 5");
  command.workDir = workDir;

  const auto run = runChild(command);

  EXPECT_EQ(run.status, 7);
  // Compares the whole list, so number, order and content must all survive.
  EXPECT_EQ(valuesOf(run.report, "arg"), command.args);
  const auto env = valuesOf(run.report, "env");
  EXPECT_NE(std::find(env.begin(), env.end(),
                      "LAUNCHER_WIN32_TEST_VALUE=\xe2\x82\xac 5"),
            env.end());
  EXPECT_EQ(valuesOf(run.report, "cwd"), std::vector<std::string>{workDir});
  // The child is given an input that is open and empty: a read ends at once and neither fails nor
  // waits for someone to type.
  EXPECT_EQ(valuesOf(run.report, "stdin"), std::vector<std::string>{"end"});
  // The child writes this record to its standard error, and it is found in the output file because
  // both handles lead there.
  EXPECT_EQ(valuesOf(run.report, "stderr"), std::vector<std::string>{"yes"});
}

TEST(Win32Spawn, ChildEnvironmentIsExactlyTheCommandsOwn) {
  Command command = childCommand("report");
  // Replaces the whole environment. The mode has to be listed again, or the child would not know
  // that it is one.
  command.env = {toUtf8(kChildVariable) + "=report", "ONLY=this",
                 "SystemRoot=C:\\windows"};
  const auto run = runChild(command);
  EXPECT_EQ(run.status, 7);
  auto env = valuesOf(run.report, "env");
  // The system may add the per-drive folder entries ("=C:=..."); Wine adds
  // its own settings to every process.
  std::erase_if(env, [](const std::string &e) {
    return e.starts_with("=") ||
           (underWine() &&
            (e.starts_with("WINE") || e.starts_with("SystemDrive=")));
  });
  // Compared as a whole after the filter, so that a variable leaking in from this process would
  // show.
  EXPECT_EQ(env,
            (std::vector<std::string>{toUtf8(kChildVariable) + "=report",
                                      "ONLY=this", "SystemRoot=C:\\windows"}));
}

TEST(Win32Spawn, SearchPathFindsSystemProgramsByBareName) {
  Command command;
  command.program = "cmd";
  // /c runs the command and ends, with the status that "exit 3" sets. /d skips the commands that
  // the registry may name for each start, which could change the outcome.
  command.args = {"/d", "/c", "exit 3"};
  command.env = environment();
  // Without this flag the program is a path; with it a bare name is looked up among the system's
  // programs.
  command.searchPath = true;
  auto child = spawn(command, nullptr);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_EQ(finish(*child), 3);
}

TEST(Win32Spawn, SearchPathNeverTakesAProgramFromTheCurrentFolder) {
  // A copy of this program planted as cmd.exe in the current folder would
  // report (status 7) instead of running the system's command prompt.
  test::TempDir scratch;
  // The last argument makes the copy fail if the name is taken, so the planted file is surely this
  // program.
  ASSERT_TRUE(::CopyFileW(selfPath().c_str(),
                          toWide(scratch / "cmd.exe").c_str(), TRUE));
  wchar_t saved[MAX_PATH + 1];
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH + 1, saved), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(scratch.path().wstring().c_str()));
  // Carries the mode "report" on purpose: the system's command prompt ignores it, while the
  // planted copy would obey it and end with 7 instead of 3.
  Command command = childCommand("report");
  command.program = "cmd";
  command.args = {"/d", "/c", "exit 3"};
  command.searchPath = true;
  // The current folder matters during this call alone. It is put back before anything is checked,
  // so that a failure does not leave the later tests in a folder about to be removed.
  auto child = spawn(command, nullptr);
  ::SetCurrentDirectoryW(saved);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_EQ(finish(*child), 3);
}

TEST(Win32Spawn, ExitNowRunsNoDestructorsOrExitHandlers) {
  const auto run = runChild(childCommand("exit-now"));
  EXPECT_EQ(run.status, 42);
  // Shows that the child got as far as the exit and that its output arrived, which gives the two
  // empty lists below their meaning.
  EXPECT_EQ(valuesOf(run.report, "before"), std::vector<std::string>{"exit"});
  EXPECT_TRUE(valuesOf(run.report, "atexit").empty());
  EXPECT_TRUE(valuesOf(run.report, "destructor").empty());
}

// ---------------------------------------------------------------------------
// The console: standard output, the Enter prompt, QuickEdit, notices

TEST(Win32Console, StandardOutputTakesTheConsoleWriteWhereOneWorks) {
  struct Case {
    const char *name;
    bool console, characterDevice, consoleWorks;
    const char *consoleGets, *fileGets;
  };
  // A true console gets the console write and its error is final. Another character device is
  // tried as a console first and gets the plain write after a refusal, which serves both a
  // write-only console handle and NUL. Files and pipes never see the console call.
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
    // The calls are passed in as functions, so each kind of handle can be played without having
    // one.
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
    // A refusal is an error for a real console alone; for NUL it is just the sign to use the plain
    // write.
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
  // Counted in bytes of the UTF-8 text: five for "gone ", three for the euro sign and one for the
  // line feed.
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
  // The error code decides before success does. A read that succeeds with no byte is normally the
  // end, but with ERROR_OPERATION_ABORTED it was Ctrl+C. Any other failure counts as the end, so a
  // prompt does not wait on an input that can't answer. The 'y' is passed in each row, yet counts
  // only when a byte was read.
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
  // Every value asked for, including those that are refused.
  std::vector<unsigned long> set;
  int flushes = 0;

  // The functions keep a pointer to this object, so it must outlive them.
  win32::ConsoleInputCalls calls() {
    return {.getMode =
                [this](unsigned long &out) {
                  // Leaves out untouched when this is no console, as callers may use it only after
                  // a true result.
                  if (mode)
                    out = *mode;
                  return mode.has_value();
                },
            .setMode =
                [this](unsigned long value) {
                  // Noted before the answer, and mode itself never changes: getMode goes on
                  // returning the original however often a mode is set.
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
  // Having a mode at all makes this a console; the value plays no part in the checks.
  FakeConsoleInput console(0x1f7);
  win32::discardTypeAhead(console.calls());
  EXPECT_EQ(console.flushes, 1);
  // Input from a pipe or file was put there on purpose, so it must not be thrown away.
  FakeConsoleInput pipe(std::nullopt);
  win32::discardTypeAhead(pipe.calls());
  EXPECT_EQ(pipe.flushes, 0);
}

TEST(Win32Console, QuickEditIsTurnedOffAndPutBack) {
  constexpr unsigned long insert = ENABLE_INSERT_MODE;
  constexpr unsigned long line =
      ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT;
  // Ties the layer's own constants to the Windows headers while compiling, so a wrong value could
  // not even build.
  static_assert(win32::kQuickEditMode == ENABLE_QUICK_EDIT_MODE);
  static_assert(win32::kExtendedFlags == ENABLE_EXTENDED_FLAGS);
  struct Case {
    const char *name;
    std::optional<unsigned long> mode;
    bool refuseSet;
    std::vector<unsigned long> setOff; // what turning it off sets
    // Whether the original mode is returned for a later restore.
    bool putBack;
  };
  // Turning it off clears one bit and always sets ENABLE_EXTENDED_FLAGS, as the console ignores a
  // change to QuickEdit without it; all other bits stay. Where it is off already nothing is set,
  // so nothing has to be restored. A refusal is tried once and gives no mode to put back.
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
    // Fatal on a mismatch, because the lines below use the value.
    ASSERT_EQ(original.has_value(), c.putBack) << c.name;
    if (!original)
      continue;
    EXPECT_EQ(*original, *c.mode) << c.name;
    // Drops the call made for turning it off, so that the comparison below sees the restoring call
    // alone.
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
  // The read may fail, since standard input is often a pipe or a file here. Its success is
  // remembered and must be the same afterwards.
  const bool console = ::GetConsoleMode(in, &before) != 0;
  // No set-up has happened here, so there is no saved mode, and none may be invented.
  restoreConsole();
  setUpConsole();
  restoreConsole();
  // The second restore finds nothing left to put back.
  restoreConsole();
  DWORD after = 0;
  EXPECT_EQ(::GetConsoleMode(in, &after) != 0, console);
  if (console) {
    // The extended flag is added to both sides because restoring sets it; it may differ without
    // any real change.
    EXPECT_EQ(after | ENABLE_EXTENDED_FLAGS, before | ENABLE_EXTENDED_FLAGS);
  }
}

TEST(Win32Notice, GoesToMessageBoxWLoadedAtRunTime) {
  struct Shown {
    win32::MessageBoxProc proc = nullptr;
    // Copies, since the pointers handed to the function need not be valid after it returns.
    std::wstring text, caption;
    unsigned type = 0;
  } shown;
  // The last argument takes the place of the call itself, so no window opens and the test need not
  // be answered by a person.
  const auto result = win32::showMessageBox(
      "Torvanel PLM", "cannot find\nE:\\P\\runtime \xc3\xa9",
      [&shown](win32::MessageBoxProc proc, const wchar_t *text,
               const wchar_t *caption, unsigned type) {
        shown = {proc, text, caption, type};
        return IDOK;
      });
  ASSERT_TRUE(result) << result.error().text;
  // Looks the library up without loading it, so a result here proves that showMessageBox() did the
  // loading.
  HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  ASSERT_NE(user32, nullptr) << "user32 was never loaded";
  EXPECT_EQ(
      reinterpret_cast<void (*)()>(shown.proc),
      reinterpret_cast<void (*)()>(::GetProcAddress(user32, "MessageBoxW")));
  EXPECT_EQ(shown.text, L"cannot find\nE:\\P\\runtime \u00e9");
  EXPECT_EQ(shown.caption, L"Torvanel PLM");
  // The type packs several choices into one number; each mask picks out its own group, here the
  // icon and then the buttons.
  EXPECT_EQ(shown.type & MB_ICONMASK, unsigned{MB_ICONERROR});
  EXPECT_EQ(shown.type & MB_TYPEMASK, unsigned{MB_OK});

  const auto refused = win32::showMessageBox(
      "Torvanel PLM", "text",
      [](win32::MessageBoxProc, const wchar_t *, const wchar_t *, unsigned) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        // MessageBoxW returns zero for failure and leaves the reason in the last error, as set
        // just before. It must come back as an error that begins with the name of the call.
        return 0;
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text.rfind("MessageBoxW: ", 0), 0u)
      << refused.error().text;
}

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
  // 5 comes from the waiting code, 1 from the failure handling, and kDefaultEventStatus from the
  // system. 3 would be the child's watchdog.
  DWORD status; // the child's exit code after the event
  const char *what;
};

class ConsoleEvents : public ::testing::TestWithParam<ConsoleEventCase> {};

TEST_P(ConsoleEvents, EndTheChildAsItsStageSays) {
  const ConsoleEventCase &c = GetParam();
  // This name opens only for a process that has a console, whatever its standard handles were
  // redirected to.
  HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  const bool privateConsole = console == INVALID_HANDLE_VALUE;
  if (!privateConsole) {
    ::CloseHandle(console);
  } else {
    // The process may still count as attached to a console: detach first.
    ::FreeConsole();
    // A service or a bare session may not allow one. The handler set next is a function rather
    // than null, because the ignoring that a null handler turns on would be inherited by the
    // child.
    if (!::AllocConsole())
      GTEST_SKIP() << "no console to send the event in";
    ::SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);
  }
  test::TempDir scratch;
  const std::string outputPath = scratch / "output.txt";
  // This test starts the child with CreateProcessW itself, so its handles have to be marked as
  // inheritable here.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  // The sharing flags let the test read the file again and again while the child still writes to
  // it.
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
    // The mode is read again after the change, so originalMode holds what the console really took,
    // QuickEdit included if it has it. If a step fails, input stays the output file and the mode
    // checks at the end are left out.
    if (conin != INVALID_HANDLE_VALUE &&
        ::GetConsoleMode(conin, &originalMode) &&
        ::SetConsoleMode(conin, originalMode | win32::kQuickEditMode |
                                    win32::kExtendedFlags) &&
        ::GetConsoleMode(conin, &originalMode))
      input = conin;
    else if (conin != INVALID_HANDLE_VALUE)
      ::CloseHandle(conin);
  }
  // The child gets this process's environment, as the start below passes none of its own, so the
  // mode is set here for the time being.
  test::ScopedEnv mode(toUtf8(kChildVariable), c.mode);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION info{};
  // Needs a buffer of its own that can be changed, because CreateProcessW may write into the
  // command line.
  std::wstring line = L"\"" + selfPath() + L"\"";
  // With a shared console the child starts a new process group, which lets the event be aimed at
  // it alone.
  ASSERT_TRUE(::CreateProcessW(selfPath().c_str(), line.data(), nullptr,
                               nullptr, TRUE,
                               privateConsole ? 0 : CREATE_NEW_PROCESS_GROUP,
                               nullptr, nullptr, &startup, &info));
  ::CloseHandle(output);
  ::CloseHandle(info.hThread);
  std::multimap<std::string, std::string> report;
  // At most 300 rounds of 100 ms, about 30 seconds. Sending the event without waiting could catch
  // the child before its handling is in place.
  for (int i = 0; i < 300 && valuesOf(report, "ready").empty(); ++i) {
    ::Sleep(100);
    report = parseReport(readFile(outputPath).value_or(""));
  }
  // Not fatal, so that the child is still sent its event, waited for and released.
  EXPECT_FALSE(valuesOf(report, "ready").empty())
      << "the child never set up its handling";
  // Group 0 is every process of the console, this one included, which is why the private console
  // needed the ignoring handler. A new process group starts with Ctrl+C disabled, so the shared
  // console uses Ctrl+Break, addressed by the child's id as the id of its group.
  EXPECT_TRUE(privateConsole ? ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)
                             : ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT,
                                                          info.dwProcessId));
  ::WaitForSingleObject(info.hProcess, 60000);
  DWORD code = 0;
  ::GetExitCodeProcess(info.hProcess, &code);
  ::CloseHandle(info.hProcess);
  EXPECT_EQ(code, c.status) << c.what << " (3: no event within 30 seconds)";
  report = parseReport(readFile(outputPath).value_or(""));
  // The record appears when the waiting code was reached, and only the status 5 goes with that; in
  // the other stages the process must end before it.
  EXPECT_EQ(valuesOf(report, "event").size(), c.status == 5 ? 1u : 0u);
  if (input != output) {
    // Whether the console keeps QuickEdit at all: the child's set-up saw
    // it off. Then the ending put it back.
    const auto seen = valuesOf(report, "mode");
    // In the mode "console" the child reports its mode without having called setUpConsole(), so
    // QuickEdit may still be on there and the check of the restore does not apply.
    const bool turnedOff = !seen.empty() && (std::stoul(seen.front()) &
                                             win32::kQuickEditMode) == 0;
    DWORD after = 0;
    ::GetConsoleMode(input, &after);
    if (turnedOff) {
      // The child is gone by now, so a cleared bit would stay with the console for whoever uses it
      // next.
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
      // Test names may not hold dashes: "console-failure-watched" becomes "consolefailurewatched".
      std::erase(name, '-');
      return name;
    });

// ---------------------------------------------------------------------------
// Companions and jobs

TEST(Win32Jobs, TreesFollowParentsCreatedBeforeTheirChildrenOnly) {
  // The numbers are the process's id, its parent's id and the time it was created.
  const win32::ProcessEntry root{10, 1, 100};
  const std::vector<win32::ProcessEntry> entries{
      {12, 11, 120}, // grandchild, listed before its parent
      {11, 10, 110}, // child
      {13, 10, 90},  // older than root: an earlier holder of id 10 started it
      {14, 13, 130}, // and its child
      {15, 99, 150}, // another process's
      {16, 12, 115}, // older than 12: id 12's earlier holder's
      {17, 16, 140}, // below it
  };
  // Ids are reused, so a matching parent id is not enough: a child must be younger than its
  // parent. 11 (110 after 100) and then 12 (120 after 110) belong to the tree. 13 was created at
  // 90, before the root, and 16 at 115, before 12 at 120, so both fall out and take 14 and 17 with
  // them.
  auto tree = win32::treeOf(root, entries);
  // The order of the result is not promised, so it is sorted before the comparison.
  std::sort(tree.begin(), tree.end());
  EXPECT_EQ(tree, (std::vector<unsigned long>{11, 12}));
  EXPECT_TRUE(win32::treeOf(root, {}).empty());
}

struct JobCase {
  bool refused; // the system refuses the companion its own job
  // How the child is expected to be held together: by a job of its own, or by following the
  // process tree when the job was refused.
  Containment containment;
};

class CompanionJobs : public ::testing::TestWithParam<JobCase> {
protected:
  // Runs also when a fatal assertion left the test early, so a faked refusal never carries over to
  // the next case.
  void TearDown() override { win32::setJobAssignment({}); }
};

// A job that refuses a nested one is what a starter's job with UI limits
// does on Windows; Wine does not enforce UI limits, so the refusal comes
// through the seam.
TEST_P(CompanionJobs, KillEndsTheCompanionAndWhatItStartedOnly) {
  const JobCase &c = GetParam();
  if (c.refused)
    win32::setJobAssignment([](void *, void *) {
      ::SetLastError(ERROR_ACCESS_DENIED);
      // Plays a failed assignment as the system reports it: false, with the reason in the last
      // error.
      return false;
    });
  test::TempDir scratch;
  const std::string outputPath = scratch / "output.txt";
  auto output = createTruncate(outputPath, 0644);
  ASSERT_TRUE(output) << output.error().text;
  // Started by the same parent but outside the companion's tree. It shows that the kill goes by
  // the tree and does not sweep up all children of this process.
  auto bystander = spawn(childCommand("hold"), nullptr);
  ASSERT_TRUE(bystander) << bystander.error().text;
  Command command = childCommand("tree");
  command.role = Role::Companion;
  auto companion = spawn(command, &*output);
  ASSERT_TRUE(companion) << companion.error().text;
  // Checked before the kill, because both ways of ending a tree look the same afterwards.
  EXPECT_EQ(companion->containment(), c.containment);
  std::vector<std::string> ids;
  // The grandchild has to exist before the kill, or nothing would be proven about it. Waits about
  // 30 seconds at most.
  for (int i = 0; i < 300 && ids.empty(); ++i) {
    ::Sleep(100);
    ids =
        valuesOf(parseReport(readFile(outputPath).value_or("")), "grandchild");
  }
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_NE(ids.front(), "none");
  // Opened before the kill. The handle keeps standing for this very process even after it has
  // ended, while its id might be given to another.
  HANDLE grandchild = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE,
                                    std::stoul(ids.front()));
  ASSERT_NE(grandchild, nullptr);
  // Makes sure that the kill below is what ends the companion.
  EXPECT_FALSE(companion->ended());

  companion->kill();
  EXPECT_TRUE(companion->awaitEnd(Clock::now() + std::chrono::seconds(30)));
  // The grandchild sleeps for a minute, so an end within 30 seconds can't be its own doing. The
  // calls that follow clean up in case it did survive.
  EXPECT_EQ(::WaitForSingleObject(grandchild, 30000), WAIT_OBJECT_0)
      << "the companion's own child outlived it";
  ::TerminateProcess(grandchild, 1);
  ::CloseHandle(grandchild);
  EXPECT_FALSE(bystander->ended()) << "a process of another tree was ended";
  bystander->kill();
  // 1 is the status a killed child reports; a bystander that had run to its own end would give 0.
  EXPECT_EQ(bystander->wait(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Win32Jobs, CompanionJobs,
    ::testing::Values(JobCase{false, Containment::OwnJob},
                      JobCase{true, Containment::ProcessTree}),
    [](const auto &testCase) {
      // The name tells which half of the table failed, in place of a bare index.
      return std::string(testCase.param.refused ? "Refused" : "OwnJob");
    });

// Which flags take the opener out of the launcher's job, by that job's
// limits (Wine tells a process none of its job's limits).
TEST(Win32Jobs, TheOpenerAsksToBreakAwayOnlyWhereThatIsAllowedAndNeeded) {
  const struct {
    // Nothing means that no limits are known, whether because there is no job or because the
    // system does not tell.
    std::optional<unsigned long> limits;
    unsigned long flags;
  } cases[] = {
      {std::nullopt, 0},
      {JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, 0},
      {JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE,
       CREATE_BREAKAWAY_FROM_JOB},
      {JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK, 0},
  };
  // The flag is asked for only where the job permits it, since Windows refuses to start a process
  // that asks without permission. With silent breakaway the children leave the job by themselves
  // and the flag is not needed.
  for (const auto &c : cases)
    EXPECT_EQ(win32::openerCreationFlags(c.limits), c.flags)
        << (c.limits ? std::to_string(*c.limits) : "no job");
}

// The browser opener leaves the launcher's job where that job allows it,
// and stays in it (and starts all the same) where it does not.
TEST(Win32Jobs, TheOpenerBreaksAwayWhereTheLaunchersJobAllowsIt) {
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "breakaway allowed" : "breakaway not allowed");
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    ASSERT_NE(job, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Closing the job ends whatever is still in it, which is what a browser opener has to escape
    // from.
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
        (allowed ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0);
    ASSERT_TRUE(::SetInformationJobObject(
        job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
    test::TempDir scratch;
    const std::string outputPath = scratch / "output.txt";
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE output = ::CreateFileW(toWide(outputPath).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inheritable, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    // The started copy plays the launcher: it starts the opener, reports its id and exits.
    test::ScopedEnv mode(toUtf8(kChildVariable), "open");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = output;
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION info{};
    std::wstring line = L"\"" + selfPath() + L"\"";
    // Suspended, because a process passes its job on to the children it starts. It has to be in
    // the job before it runs its first instruction.
    ASSERT_TRUE(::CreateProcessW(selfPath().c_str(), line.data(), nullptr,
                                 nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                                 nullptr, &startup, &info));
    ::CloseHandle(output);
    // Only noted here and checked further down, so that the process is resumed and its handles are
    // closed even when the assignment failed.
    const bool assigned = ::AssignProcessToJobObject(job, info.hProcess) != 0;
    ::ResumeThread(info.hThread);
    ::CloseHandle(info.hThread);
    ::WaitForSingleObject(info.hProcess, 60000);
    ::CloseHandle(info.hProcess);
    ASSERT_TRUE(assigned);
    // The child has ended by now, so its report is complete and one read is enough.
    const auto ids =
        valuesOf(parseReport(readFile(outputPath).value_or("")), "opener");
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_NE(ids.front(), "none");
    const auto seen =
        valuesOf(parseReport(readFile(outputPath).value_or("")), "limits");
    HANDLE opener = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE,
                                  FALSE, std::stoul(ids.front()));
    ASSERT_NE(opener, nullptr);
    BOOL inJob = FALSE;
    // Asks about this job in particular, as the opener may well be in some other one.
    ASSERT_TRUE(::IsProcessInJob(opener, job, &inJob));
    ::TerminateProcess(opener, 1);
    ::CloseHandle(opener);
    ::CloseHandle(job);
    // The opener was ended and the handles closed before this point, so leaving early leaves
    // nothing running. A skip ends the whole test, including the round still to come.
    if (!allowed && !inJob)
      GTEST_SKIP() << "this system does not put a job's children in its job; "
                      "docs/windows-checklist.md, the launcher in a job";
    // Without knowing that breakaway is allowed, the launcher does not ask for it, so the opener's
    // staying in the job would say nothing about the code.
    if (allowed && (seen.empty() || (std::stoul(seen.front()) &
                                     JOB_OBJECT_LIMIT_BREAKAWAY_OK) == 0))
      GTEST_SKIP() << "this system does not tell a process its job's limits "
                      "(Wine answers none); docs/windows-checklist.md, the "
                      "launcher in a job";
    // Allowed means out of the job and not allowed means still in it. The opener itself started in
    // both rounds, as its id was reported.
    EXPECT_EQ(inJob != 0, !allowed);
  }
}

// ---------------------------------------------------------------------------
// Sockets

// The tests' own sockets need Winsock started.
class Win32Sockets : public ::testing::Test {
protected:
  // Runs once before the first test of the suite. Socket calls made before WSAStartup fail.
  static void SetUpTestSuite() {
    WSADATA data{};
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
};

TEST_F(Win32Sockets, SocketsAreNeverInherited) {
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listener, INVALID_SOCKET);
  // The port stays zero, so the system picks a free one; getsockname() then tells which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  ASSERT_EQ(
      ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address),
      0);
  // No accept is needed: the system completes connections to a listening socket by itself, up to
  // its backlog.
  ASSERT_EQ(::listen(listener, 1), 0);
  int length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
  const auto port = ntohs(address.sin_port);

  // The deadline is a point in time and not a duration, so it covers the whole attempt.
  auto connected =
      connectLoopback(port, Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(connected) << connected.error().text;
  DWORD flags = 0;
  // A socket is a kernel handle too, so the same query works as for files.
  ASSERT_TRUE(::GetHandleInformation(
      reinterpret_cast<HANDLE>(connected->native()), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  ::closesocket(listener);
}

TEST_F(Win32Sockets, APortHeldOnAnyAddressIsNotFree) {
  // A listener on all addresses also receives what is sent to loopback, so the port must count as
  // taken in both cases.
  for (const ULONG held : {ULONG{INADDR_LOOPBACK}, ULONG{INADDR_ANY}}) {
    SOCKET holder = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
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
    // Tried while the holder is still listening; the socket is closed only afterwards.
    EXPECT_FALSE(tryListen(port)) << "port " << port << " held on "
                                  << (held == INADDR_ANY ? "any" : "loopback");
    ::closesocket(holder);
    // The same port is free once the holder is gone, which shows that the refusal above was due to
    // it.
    EXPECT_TRUE(tryListen(port)) << "port " << port << " once released";
  }
}

TEST(Win32Lock, EachRefusalOfLockFileExSaysWhatItMeans) {
  struct Case {
    DWORD code;
    // Nothing means that the code is neither of the two known answers and has to be handled as an
    // error.
    std::optional<FileLock::State> meaning;
  };
  // Busy means that someone else has the lock, Unsupported that this file system offers none. The
  // two must not be mixed up: one is a second launcher, the other says nothing about a second
  // launcher.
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

TEST(Win32Listeners, EveryOwnerMustPassAndAnUnnamedOneIsNoAnswer) {
  // Plays the question whether a process belongs to the user: ids 100 and 7 do, all others do not.
  const auto users = [](unsigned long pid) { return pid == 100 || pid == 7; };
  struct Case {
    const char *name;
    std::vector<unsigned long> owners;
    std::optional<bool> answer; // nothing: an error
  };
  // An empty list is false, although every member of an empty list would pass. One foreign owner
  // makes the answer false. The id 0 is an error even beside a good owner, since {100, 0} can be
  // neither confirmed nor denied.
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
    // Tests whether an answer is expected at all, not whether it is true; a row that expects false
    // takes this branch too.
    if (c.answer) {
      ASSERT_TRUE(answer) << answer.error().text;
      EXPECT_EQ(*answer, *c.answer);
    } else {
      EXPECT_FALSE(answer);
    }
  }
}

TEST(Win32Listeners, TheLaunchersOwnProcessIsTheUsersAndAGoneOneIsNot) {
  // The simplest process that is certain to belong to the user and to be running.
  EXPECT_TRUE(win32::processIsUsers(::GetCurrentProcessId()));
  // Ids are multiples of four: this one is never a process.
  EXPECT_FALSE(win32::processIsUsers(0xFFFFFFF1UL));
}

} // namespace
} // namespace launcher::platform

namespace launcher::platform {
namespace {

// How a child's end is told (exception codes in hex, with their meaning),
// and which ends are crashes.
TEST(Win32ExitStatus, ExceptionsAreShownInHexAndCrashUnlessAnInterrupt) {
  using Kind = ExitStatus::Kind;
  struct Case {
    // Kind, code and a flag that keeps an exception from counting as a crash.
    ExitStatus status;
    const char *text;
    bool crashed;
  };
  // An exit status is shown in decimal and is never a crash here. Exceptions have eight hex
  // digits, followed by a meaning where one is known, so 0xE0434352 stands alone. The access
  // violation appears twice: the flag leaves its text alone but turns the verdict to false. Ctrl+C
  // is no crash even without the flag.
  const Case cases[] = {
      {{Kind::Exited, 1, false}, "exit status 1", false},
      {{Kind::Exception, 0xC0000135, false},
       "exception 0xC0000135 (a DLL it needs was not found)",
       true},
      {{Kind::Exception, 0xC000007B, false},
       "exception 0xC000007B (a program file or DLL is damaged or for another "
       "system)",
       true},
      {{Kind::Exception, 0xC0000005, false},
       "exception 0xC0000005 (an access violation)",
       true},
      {{Kind::Exception, 0xC0000005, true},
       "exception 0xC0000005 (an access violation)",
       false},
      {{Kind::Exception, 0xC000013A, false},
       "exception 0xC000013A (Ctrl+C)",
       false},
      {{Kind::Exception, 0xE0434352, false}, "exception 0xE0434352", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describeExit(c.status), c.text);
    // Text and verdict are checked apart, because the same text can go with either verdict.
    EXPECT_EQ(crashed(c.status), c.crashed);
  }
}

} // namespace
} // namespace launcher::platform
