// Processes of the Win32 layer: command lines, what a child is given, the
// search for a program, exitNow(), and the jobs and trees that hold companions
// (processes.cpp, program_search.cpp).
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
// Command lines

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
    // The program name in front puts the argument at index 1. Windows parses the first word of a
    // command line by simpler rules, without backslash escapes, so the argument can't be tested
    // there.
    const auto parsed = parseCommandLine(
        (L"prog.exe " + win32::quoteArgument(toWide(arg))).c_str());
    ASSERT_EQ(parsed.size(), 2u) << arg;
    EXPECT_EQ(toUtf8(parsed[1]), arg);
  }
}

// An argument quoted wrongly can swallow its neighbour or vanish, as an unquoted empty one would.
// Joining them all shows this as a wrong count or a shifted value, which the test of single
// arguments can't.
TEST(Win32CommandLine, AllArgumentsTogetherKeepTheirBoundaries) {
  std::vector<std::string> args;
  for (const auto &entry : kArguments)
    args.push_back(entry.first);
  const std::string program = "C:\\Program Files\\Torvanel\\python.exe";
  const auto line = win32::commandLine(program, args);
  ASSERT_TRUE(line) << line.error().text;
  const auto parsed = parseCommandLine(line->c_str());
  ASSERT_EQ(parsed.size(), args.size() + 1);
  EXPECT_EQ(toUtf8(parsed[0]), program);
  for (std::size_t i = 0; i < args.size(); ++i)
    EXPECT_EQ(toUtf8(parsed[i + 1]), args[i]) << i;
}

// The program's name comes first on the line, where a quote inside it can't be escaped. A NUL
// would end the line early and cut off the rest.
TEST(Win32CommandLine, TextACommandLineCannotCarryIsRefused) {
  EXPECT_FALSE(win32::commandLine("a\"b.exe", {}));
  EXPECT_FALSE(win32::commandLine("", {}));
  // The length of 3 is needed: built from the literal alone, the string would stop at the NUL and
  // hold just "a", which is a valid argument.
  EXPECT_FALSE(win32::commandLine("prog.exe", {std::string("a\0b", 3)}));
}

// ---------------------------------------------------------------------------
// Processes

TEST(Win32Spawn, ChildGetsItsArgumentsEnvironmentFolderAndHandles) {
  test::TempDir scratch;
  const std::string workDir = scratch / "w\xc3\xb6rk dir";
  ASSERT_TRUE(makeDirs(workDir));
  Command command = childCommand("report");
  for (const auto &entry : kArguments)
    command.args.push_back(entry.first);
  command.env.push_back("LAUNCHER_WIN32_TEST_VALUE=\xe2\x82\xac 5");
  command.workDir = workDir;

  const auto run = runChild(command);

  EXPECT_EQ(run.status, 7);
  // Compares the whole list in order, so a lost, added, split or moved argument fails here.
  EXPECT_EQ(valuesOf(run.report, "arg"), command.args);
  const auto env = valuesOf(run.report, "env");
  EXPECT_NE(std::find(env.begin(), env.end(),
                      "LAUNCHER_WIN32_TEST_VALUE=\xe2\x82\xac 5"),
            env.end());
  EXPECT_EQ(valuesOf(run.report, "cwd"), std::vector<std::string>{workDir});
  EXPECT_EQ(valuesOf(run.report, "stdin"), std::vector<std::string>{"end"});
  EXPECT_EQ(valuesOf(run.report, "stderr"), std::vector<std::string>{"yes"});
}

TEST(Win32Spawn, ChildEnvironmentIsExactlyTheCommandsOwn) {
  Command command = childCommand("report");
  // This replaces the whole environment that childCommand() prepared, so the variable that asks
  // the child for a report has to be listed again.
  command.env = {toUtf8(kChildVariable) + "=report", "ONLY=this",
                 "SystemRoot=C:\\windows"};
  const auto run = runChild(command);
  EXPECT_EQ(run.status, 7);
  auto env = valuesOf(run.report, "env");
  // The system may add the per-drive folder entries ("=C:=..."); Wine adds
  // its own settings to every process.
  std::erase_if(env, [](const std::string &e) {
    // Wine's additions are dropped under Wine only. On Windows a stray SystemDrive or WINE entry
    // stays in the list and fails the comparison below.
    return e.starts_with("=") ||
           (underWine() &&
            (e.starts_with("WINE") || e.starts_with("SystemDrive=")));
  });
  EXPECT_EQ(env,
            (std::vector<std::string>{toUtf8(kChildVariable) + "=report",
                                      "ONLY=this", "SystemRoot=C:\\windows"}));
}

TEST(Win32Spawn, SearchPathFindsSystemProgramsByBareName) {
  Command command;
  command.program = "cmd";
  // /d keeps cmd from running AutoRun commands set in the registry, which could change the
  // outcome. The 3 then shows that cmd itself ran and that its exit status came back.
  command.args = {"/d", "/c", "exit 3"};
  command.env = environment();
  command.searchPath = true;
  auto child = spawn(command, nullptr);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_EQ(finish(*child), 3);
}

TEST(Win32Spawn, SearchPathNeverTakesAProgramFromTheCurrentFolder) {
  // A copy of this program planted as cmd.exe in the current folder would
  // report (status 7) instead of running the system's command prompt.
  test::TempDir scratch;
  ASSERT_TRUE(::CopyFileW(selfPath().c_str(),
                          toWide(scratch / "cmd.exe").c_str(), TRUE));
  wchar_t saved[MAX_PATH + 1];
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH + 1, saved), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(scratch.path().wstring().c_str()));
  // Starting from childCommand() keeps the environment that makes a copy of this program report.
  // That is how a planted cmd.exe would give itself away with status 7 instead of 3.
  Command command = childCommand("report");
  command.program = "cmd";
  command.args = {"/d", "/c", "exit 3"};
  command.searchPath = true;
  // The current folder belongs to the whole process, so it is changed just around this call. It is
  // put back before the ASSERT, which would otherwise leave the test with later ones still running
  // in the scratch folder, and Windows doesn't remove a folder that is some process's current one.
  auto child = spawn(command, nullptr);
  ::SetCurrentDirectoryW(saved);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_EQ(finish(*child), 3);
}

TEST(Win32Spawn, ExitNowRunsNoDestructorsOrExitHandlers) {
  const auto run = runChild(childCommand("exit-now"));
  EXPECT_EQ(run.status, 42);
  // This line proves that the child got as far as the exit and that its output arrived. Without
  // it, the two empty lists below would also pass for a child that never ran.
  EXPECT_EQ(valuesOf(run.report, "before"), std::vector<std::string>{"exit"});
  EXPECT_TRUE(valuesOf(run.report, "atexit").empty());
  EXPECT_TRUE(valuesOf(run.report, "destructor").empty());
}

// ---------------------------------------------------------------------------
// Companions and jobs

TEST(Win32Jobs, TreesFollowParentsCreatedBeforeTheirChildrenOnly) {
  // The numbers are the process's id, its parent's id and its creation time. A child counts only
  // if it is not older than the parent it names: 11 (110) follows 10 (100), and 12 (120) follows
  // 11. 16 (115) is younger than the root but older than 12, so each link must be compared with
  // the direct parent, not with the root. 14 and 17 drop out with their parents.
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
  auto tree = win32::treeOf(root, entries);
  // The order in which treeOf() lists the processes is not part of what is tested. The root itself
  // is not in the result.
  std::sort(tree.begin(), tree.end());
  EXPECT_EQ(tree, (std::vector<unsigned long>{11, 12}));
  EXPECT_TRUE(win32::treeOf(root, {}).empty());
}

struct JobCase {
  bool refused; // the system refuses the companion its own job
  Containment containment;
};

class CompanionJobs : public ::testing::TestWithParam<JobCase> {
protected:
  // The replaced job assignment is shared by the whole process. Clearing it here also covers a
  // test body that a failed ASSERT left early; otherwise later tests would have their jobs refused
  // too.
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
      // The replacement fails as the system call does, with the error code set before false is
      // returned.
      return false;
    });
  test::TempDir scratch;
  const std::string outputPath = scratch / "output.txt";
  auto output = createTruncate(outputPath, 0644);
  ASSERT_TRUE(output) << output.error().text;
  // Started by the same parent as the companion but outside its tree, so a kill() that reaches too
  // far would end it.
  auto bystander = spawn(childCommand("hold"), nullptr);
  ASSERT_TRUE(bystander) << bystander.error().text;
  Command command = childCommand("tree");
  command.role = Role::Companion;
  auto companion = spawn(command, &*output);
  ASSERT_TRUE(companion) << companion.error().text;
  // Shows which way of holding the companion is in use. Without this check both cases could pass
  // through the same one.
  EXPECT_EQ(companion->containment(), c.containment);
  std::vector<std::string> ids;
  // The grandchild's id appears in the file some time after the start, so it is polled for up to
  // 30 seconds (300 times 100 ms). A file that can't be read yet counts as empty.
  for (int i = 0; i < 300 && ids.empty(); ++i) {
    ::Sleep(100);
    ids =
        valuesOf(parseReport(readFile(outputPath).value_or("")), "grandchild");
  }
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_NE(ids.front(), "none");
  // Opened before the kill, because an open handle keeps the id from being given to another
  // process and can still be waited on after the process has ended.
  HANDLE grandchild = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE,
                                    std::stoul(ids.front()));
  ASSERT_NE(grandchild, nullptr);
  // Rules out a companion that had ended by itself, which would make the checks after kill() pass
  // for nothing.
  EXPECT_FALSE(companion->ended());

  companion->kill();
  EXPECT_TRUE(companion->awaitEnd(Clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(::WaitForSingleObject(grandchild, 30000), WAIT_OBJECT_0)
      << "the companion's own child outlived it";
  ::TerminateProcess(grandchild, 1);
  ::CloseHandle(grandchild);
  EXPECT_FALSE(bystander->ended()) << "a process of another tree was ended";
  bystander->kill();
  EXPECT_EQ(bystander->wait(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Win32Jobs, CompanionJobs,
    ::testing::Values(JobCase{false, Containment::OwnJob},
                      JobCase{true, Containment::ProcessTree}),
    [](const auto &testCase) {
      return std::string(testCase.param.refused ? "Refused" : "OwnJob");
    });

// Which flags take the opener out of the launcher's job, by that job's
// limits (Wine tells a process none of its job's limits).
TEST(Win32Jobs, TheOpenerAsksToBreakAwayOnlyWhereThatIsAllowedAndNeeded) {
  // A job without BREAKAWAY_OK makes process creation fail if the breakaway flag is passed, so the
  // flag must stay off there. With SILENT_BREAKAWAY_OK children leave the job without asking, so
  // it isn't needed.
  const struct {
    std::optional<unsigned long> limits;
    unsigned long flags;
  } cases[] = {
      {std::nullopt, 0},
      {JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, 0},
      {JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE,
       CREATE_BREAKAWAY_FROM_JOB},
      {JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK, 0},
  };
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
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
        (allowed ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0);
    ASSERT_TRUE(::SetInformationJobObject(
        job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
    test::TempDir scratch;
    const std::string outputPath = scratch / "output.txt";
    // The child writes its report through this handle, which it can inherit only if the handle is
    // created as inheritable.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE output = ::CreateFileW(toWide(outputPath).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inheritable, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    PROCESS_INFORMATION info{};
    // Started suspended so that it is in the job before it runs any code. Otherwise it could start
    // the opener while still outside, and the opener would never have been in the job.
    ASSERT_TRUE(startSelf("open", output, output, CREATE_SUSPENDED, info));
    ::CloseHandle(output);
    // Kept for later: the child is resumed and waited for before the result is asserted, so a
    // failure here doesn't leave a suspended process behind.
    const bool assigned = ::AssignProcessToJobObject(job, info.hProcess) != 0;
    ::ResumeThread(info.hThread);
    ::CloseHandle(info.hThread);
    ::WaitForSingleObject(info.hProcess, 60000);
    ::CloseHandle(info.hProcess);
    ASSERT_TRUE(assigned);
    // No polling is needed, unlike in the companion test, since the child has been waited for by
    // now.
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
    // Asked while both handles are open. The opener is then ended explicitly, because one that
    // broke away would not be ended by closing the job.
    ASSERT_TRUE(::IsProcessInJob(opener, job, &inJob));
    ::TerminateProcess(opener, 1);
    ::CloseHandle(opener);
    ::CloseHandle(job);
    // A skip leaves the whole test, not just this pass of the loop. As the case without breakaway
    // runs first, a system that fails this check never gets to the other one.
    if (!allowed && !inJob)
      GTEST_SKIP() << "this system does not put a job's children in its job; "
                      "docs/windows-checklist.md, the launcher in a job";
    // The launcher decides by the limits it can read. If the child saw none, or saw them without
    // BREAKAWAY_OK, it had no ground to ask for the breakaway and the result would say nothing.
    if (allowed && (seen.empty() || (std::stoul(seen.front()) &
                                     JOB_OBJECT_LIMIT_BREAKAWAY_OK) == 0))
      GTEST_SKIP() << "this system does not tell a process its job's limits "
                      "(Wine answers none); docs/windows-checklist.md, the "
                      "launcher in a job";
    EXPECT_EQ(inJob != 0, !allowed);
  }
}

} // namespace
} // namespace launcher::platform
