/*
 * Checks the commands the launcher builds for its companions: program, arguments, working folder
 * and environment, and the limit on the length of the paths in them. The path separator, the rule
 * for comparing names, the length limit and the way to count are mostly passed in as arguments, so
 * both systems' results are checked on either one. Expectations that rest on the platform's own
 * constants choose their value by build or at run time. One test starts the fake server for real,
 * to see which entries reach a child process.
 */
#include "commands.hpp"
#include "endpoints.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace launcher {
namespace {

namespace fs = std::filesystem;

using Env = std::vector<std::string>;

using platform::NameCase;

// An entry is kept only if no later entry has its name, and those kept stay in their order. A=1,
// B=2, A=3 therefore gives B=2, A=3: the later value doesn't move up to the place of the first.
TEST(Environment, LastOccurrenceWinsByEachPlatformsRule) {
  struct Case {
    const char *name;
    Env input;
    Env insensitive; // Windows
    Env sensitive;   // POSIX
  };
  // A name may begin with '=', as in "=C:=C:\a", whose name is "=C:". Cut at the first '=', the
  // drive entries would all have an empty name, and only the last would be left. An entry with no
  // '=' at all is a name as a whole, so FLAG and flag meet under the insensitive rule only.
  const Case cases[] = {
      {"no duplicates", {"A=1", "B=2"}, {"A=1", "B=2"}, {"A=1", "B=2"}},
      {"later value kept at its place",
       {"A=1", "B=2", "A=3"},
       {"B=2", "A=3"},
       {"B=2", "A=3"}},
      {"names differing in case",
       {"Path=x", "B=2", "PATH=y"},
       {"B=2", "PATH=y"},
       {"Path=x", "B=2", "PATH=y"}},
      {"proxy variables in both cases",
       {"no_proxy=a", "NO_PROXY=b", "no_proxy=c"},
       {"no_proxy=c"},
       {"NO_PROXY=b", "no_proxy=c"}},
      {"empty value", {"A=1", "A="}, {"A="}, {"A="}},
      {"per-drive entries keep their names",
       {"=C:=C:\\a", "=D:=D:\\b", "=C:=C:\\c"},
       {"=D:=D:\\b", "=C:=C:\\c"},
       {"=D:=D:\\b", "=C:=C:\\c"}},
      {"entry without a value", {"FLAG", "flag"}, {"flag"}, {"FLAG", "flag"}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(dedupeEnvironment(c.input, NameCase::Insensitive), c.insensitive)
        << c.name;
    EXPECT_EQ(dedupeEnvironment(c.input, NameCase::Sensitive), c.sensitive)
        << c.name;
  }
}

// What a companion started the launcher's way sees of an environment that
// holds "A=1" and "a=2": one variable on Windows, where names differ in
// case only as they are spelt, and two on POSIX. The fake server records
// the environment it got, entry by entry, and ends.
TEST(Environment, AChildSeesNamesDifferingInCaseAsItsSystemDoes) {
  test::TempDir root;
  // The command's working folder is app below the root, so it has to exist before the spawn.
  fs::create_directories(root.path() / "app");
  Env env = platform::environment();
  // Added after the inherited entries, so that these win over any of the same name that the test
  // itself was started with.
  env.push_back("FAKE_RECORD_DIR=" + test::utf8(root.path()));
  env.push_back("FAKE_SERVER_MODE=exit");
  env.push_back("A=1");
  env.push_back("a=2");
  // The temporary folder serves as both root and runtime. The ports are only passed on as
  // arguments here.
  const auto command = serverCommand(FAKE_PYTHON_EXE, test::utf8(root.path()),
                                     test::utf8(root.path()), 8766, 27517, env,
                                     platform::kPathSeparator);
  auto child = platform::spawn(command, nullptr);
  ASSERT_TRUE(child) << child.error().text;
  // The record is read only after the process has ended, so it can't be half written.
  EXPECT_EQ(child->wait(), 1) << "the fake server did not end as asked";

  Env seen;
  for (const auto &entry :
       test::lines(test::readText(root.path() / "server-env.txt")))
    if (entry.starts_with("A=") || entry.starts_with("a="))
      seen.push_back(entry);
#ifdef _WIN32
  EXPECT_EQ(seen, Env{"a=2"});
#else
  // The parentheses keep the macro from taking the comma inside the braces as one between its
  // arguments.
  EXPECT_EQ(seen, (Env{"A=1", "a=2"}));
#endif
}

TEST(Environment, ServerEntriesReplaceInheritedOnes) {
  const Env inherited = {"HOME=/home/u", "PYTHONPATH=/elsewhere",
                         "pythonpath=/lower", "PYTHONUTF8=0", "LANG=C"};
  // The server's four entries come last, in a fixed order, and push out inherited ones of the same
  // name: PYTHONUTF8=0 gives way to PYTHONUTF8=1. Under the insensitive rule pythonpath goes as
  // well.
  const Env env = serverEnvironment(inherited, "/d/runtime/linux-x64", '/',
                                    NameCase::Insensitive);
  const Env expected = {"HOME=/home/u",
                        "LANG=C",
                        "PYTHONPATH=/d/runtime/linux-x64/site-packages",
                        "PYTHONDONTWRITEBYTECODE=1",
                        "PYTHONUTF8=1",
                        "PYTHONNOUSERSITE=1"};
  EXPECT_EQ(env, expected);

  // A POSIX server keeps a variable whose name differs only in case: it is
  // another variable there.
  const Env posix = serverEnvironment(inherited, "/d/runtime/linux-x64", '/',
                                      NameCase::Sensitive);
  const Env posixExpected = {"HOME=/home/u",
                             "pythonpath=/lower",
                             "LANG=C",
                             "PYTHONPATH=/d/runtime/linux-x64/site-packages",
                             "PYTHONDONTWRITEBYTECODE=1",
                             "PYTHONUTF8=1",
                             "PYTHONNOUSERSITE=1"};
  EXPECT_EQ(posix, posixExpected);

  const Env windows =
      serverEnvironment({"Path=C:\\Windows"}, "E:\\P\\runtime\\windows-x64",
                        '\\', NameCase::Insensitive);
  // The one inherited entry is at index 0, so the first of the server's own is at 1.
  EXPECT_EQ(windows.at(1),
            "PYTHONPATH=E:\\P\\runtime\\windows-x64\\site-packages");
}

TEST(Commands, DatabaseArgumentsInOrder) {
  const auto command =
      databaseCommand("/d/runtime/linux-x64/mongodb/mongod",
                      "/d/session-data/db", 27518, {"A=1", "a=2"});
  EXPECT_EQ(command.program, "/d/runtime/linux-x64/mongodb/mongod");
  EXPECT_EQ(command.args,
            (Env{"--dbpath", "/d/session-data/db", "--port", "27518",
                 "--bind_ip", "127.0.0.1", "--wiredTigerCacheSizeGB", "0.25",
                 "--quiet", "--wiredTigerEngineConfigString",
                 "log=(file_max=10MB,prealloc=false)"}));
  EXPECT_EQ(command.workDir, "");
  // Merged by this platform's rule.
  const Env merged = platform::kEnvironmentNameCase == NameCase::Insensitive
                         ? Env{"a=2"}
                         : Env{"A=1", "a=2"};
  EXPECT_EQ(command.env, merged);
  EXPECT_FALSE(command.searchPath);
}

TEST(Commands, ServerCommandOnBothLayouts) {
  struct Case {
    char sep;
    const char *interpreter, *root, *runtime;
    const char *script, *workDir, *pythonPath;
  };
  // The script and the working folder come from the root, the module path from the runtime folder.
  // The space in "My Drive" stays as it is, with no quotes: each argument is an element of its
  // own.
  const Case cases[] = {
      {'/', "/d/runtime/linux-x64/python/bin/python3", "/d",
       "/d/runtime/linux-x64", "/d/app/run_portable.py", "/d/app",
       "PYTHONPATH=/d/runtime/linux-x64/site-packages"},
      {'\\', "E:\\My Drive\\runtime\\windows-x64\\python\\python.exe",
       "E:\\My Drive", "E:\\My Drive\\runtime\\windows-x64",
       "E:\\My Drive\\app\\run_portable.py", "E:\\My Drive\\app",
       "PYTHONPATH=E:\\My Drive\\runtime\\windows-x64\\site-packages"},
  };
  for (const auto &c : cases) {
    // The separator comes from the row and not from the platform, so both rows run on every
    // system.
    const auto command = serverCommand(c.interpreter, c.root, c.runtime, 8766,
                                       27517, {"X=1"}, c.sep);
    EXPECT_EQ(command.program, c.interpreter);
    EXPECT_EQ(command.args,
              (Env{c.script, "--port", "8766", "--mongo-port", "27517"}));
    EXPECT_EQ(command.workDir, c.workDir);
    EXPECT_EQ(command.env,
              (Env{"X=1", c.pythonPath, "PYTHONDONTWRITEBYTECODE=1",
                   "PYTHONUTF8=1", "PYTHONNOUSERSITE=1"}));
  }
}

TEST(Commands, BaseURLInDecimal) {
  EXPECT_EQ(baseURL(8765), "http://127.0.0.1:8765");
  // The highest port there is; held in a signed 16-bit number it would come out as -1.
  EXPECT_EQ(baseURL(65535), "http://127.0.0.1:65535");
}

TEST(LongSpawnPath, TheFirstPathOverTheLimitIsNamedWithItsLength) {
  const auto bytes = [](std::string_view path) { return path.size(); };
  const auto command = [](std::string program, std::string workDir) {
    return platform::Command{.program = std::move(program),
                             .args = {},
                             .workDir = std::move(workDir),
                             .env = {},
                             .searchPath = false,
                             .role = platform::Role::Companion};
  };
  // The limit below is 10: ten characters are still accepted, eleven are one too many.
  const std::string at(10, 'a');
  const std::string over(11, 'b');
  struct Case {
    const char *name;
    std::vector<platform::Command> commands;
    // Empty when no path is over the limit.
    std::optional<std::string> named;
  };
  // The commands are searched in order, and in each the working folder before the program. The
  // first path over the limit is named, not the longest: in the last two cases a path of 12
  // characters loses to one of 11.
  const Case cases[] = {
      {"all at the limit", {command(at, ""), command(at, at)}, std::nullopt},
      {"a long program", {command(over, ""), command(at, at)}, over},
      {"a long working folder", {command(at, ""), command(at, over)}, over},
      {"the first command first",
       {command(over, ""), command(over + "c", "")},
       over},
      {"a command's folder before its program",
       {command(over + "c", over)},
       over},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = longSpawnPath(c.commands, 10, bytes);
    // Once both are known to be set or empty alike, a result that is there means that c.named may
    // be dereferenced below.
    ASSERT_EQ(found.has_value(), c.named.has_value());
    if (!found)
      continue;
    EXPECT_EQ(found->path, *c.named);
    EXPECT_EQ(found->length, c.named->size());
    EXPECT_EQ(found->limit, 10u);
  }
  // The length is the system's count, not bytes: three two-byte letters are
  // three characters where characters are counted.
  const auto letters = [](std::string_view path) {
    // In UTF-8 the second and later bytes of a character have the form 10xxxxxx, so counting the
    // others gives one per character. Of the bytes C3 A4, C3 is counted and A4 is not.
    return static_cast<std::size_t>(std::ranges::count_if(path, [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
  };
  const std::string wide = "\u00e4\u00f6\u00fc";
  // Three characters are just within the limit of 3, while the same text is six bytes and over it.
  EXPECT_FALSE(longSpawnPath({command(wide, "")}, 3, letters));
  EXPECT_TRUE(longSpawnPath({command(wide, "")}, 3, bytes));
}

TEST(LongSpawnPath, TheReasonSaysWhereHowLongAndWhatToDo) {
  const std::string reason = longSpawnPathReason(
      {.path = "C:\\deep\\app", .length = 300, .limit = 258});
  // The whole text is compared, so a change of wording in longSpawnPathReason has to be made here
  // too.
  EXPECT_EQ(reason,
            "the path C:\\deep\\app is 300 characters long, longer than the "
            "258 that this system accepts for starting a program; move the "
            "portable folder to a shorter path (closer to the root of the "
            "drive)");
}

TEST(LongSpawnPath, ThePlatformCountsWhatItsProcessCreationCounts) {
  // Windows counts UTF-16 units, POSIX bytes: a two-byte letter is one unit
  // or two bytes.
  EXPECT_EQ(platform::spawnPathLength("\u00e4"),
            platform::kPathSeparator == '\\' ? 1u : 2u);
  EXPECT_GE(platform::kMaxSpawnPath, 253u);
}

} // namespace
} // namespace launcher
