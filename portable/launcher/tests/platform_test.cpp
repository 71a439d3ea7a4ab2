// What platform.hpp promises, checked alike on every platform: the Linux
// suite and the Windows suite (under Wine) both build and run this file.
// Where the platforms differ by design, one #if says why. What only one
// layer does is checked in that layer's own file (platform_posix_test.cpp,
// the *_win32_test.cpp files).
#include "platform.hpp"
#include "support/checks.hpp"
#include "support/fixture.hpp"
#include "support/system_objects.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace launcher::test {
namespace {

using namespace std::chrono_literals;
using platform::Child;
using platform::Clock;
using platform::Role;

#if defined(_WIN32)
// Child::kill() ends a process (and a companion's job) with exit code 1,
// which wait() gives back; a failed call is named by its Win32 function.
constexpr int kKilledStatus = 1;
constexpr std::string_view kOpenCall = "CreateFileW";
#else
// Child::kill() sends SIGKILL, and wait() gives a signal's end as a shell
// does, 128 + the signal; a failed call is named by its POSIX function.
constexpr int kKilledStatus = 128 + SIGKILL;
// The link tests build the expected start of an error text from this name, as in "open <path>: ",
// so it has to match the word that the platform layer puts before the path.
constexpr std::string_view kOpenCall = "open";
#endif

// The child of these tests: the test companion fake_python (tests/fakes).
// It writes a line on each of standard output and standard error as it
// starts; then it runs until it is killed, or, started without arguments,
// ends with status 2.
enum class Fake { Runs, Ends };
// Differs from both values of kKilledStatus, 1 and 128 + 9 = 137, so a wait that gives 2 tells an
// end of the child's own from a kill.
constexpr int kEndsStatus = 2;

// Builds the start command that the spawn, child and lock tests share. It takes this process's
// environment, leaves the working folder empty and turns the path search off, so a test that wants
// a start to fail overwrites program, searchPath or workDir in the returned copy.
platform::Command fake(Fake what, Role role) {
  platform::Command command{.program = FAKE_PYTHON_EXE,
                            .args = {},
                            .workDir = {},
                            .env = platform::environment(),
                            .searchPath = false,
                            .role = role};
  // Fake::Ends needs no branch of its own: the empty argument list set above is what makes the
  // fake stop with kEndsStatus. The extra variable is added to this command's environment only,
  // not to that of the test process.
  if (what == Fake::Runs) {
    command.args = {"app.py", "--port", "1", "--mongo-port", "2"};
    command.env.push_back("FAKE_SERVER_MODE=nolisten");
  }
  return command;
}

// Every role starts its child in a way of its own on some platform.
const Role kRoles[] = {Role::Plain, Role::Companion, Role::Opener};

const char *roleName(Role role) {
  switch (role) {
  case Role::Plain:
    return "plain";
  case Role::Companion:
    return "companion";
  case Role::Opener:
    return "opener";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler that checks enum switches can report a role that was added without a name here.
  return "?";
}

// Kills and reaps a child however the test ends, so that no fake is left
// running.
class KillAtEnd {
public:
  // Keeps a reference and owns nothing: the Child has to be declared before the guard, so that it
  // is destroyed after it. The tests create the guard right after the check that the start
  // succeeded, because *child does not exist otherwise.
  explicit KillAtEnd(Child &child) : child_(child) {}
  ~KillAtEnd() {
    // The kill comes first because the wait blocks until the process has ended, and a running fake
    // does not end by itself. Tests that have already killed and reaped the child run this a
    // second time, which relies on a late kill doing nothing and on a repeated wait returning.
    child_.kill();
    (void)child_.wait();
  }
  // A copy would kill and wait for the same child once more when it is destroyed.
  KillAtEnd(const KillAtEnd &) = delete;
  KillAtEnd &operator=(const KillAtEnd &) = delete;

private:
  Child &child_;
};

// ---------------------------------------------------------------------------
// Starting a child

TEST(PlatformSpawn, TheChildGetsTheGivenOutputAndNoOtherHandle) {
  for (const Role role : kRoles) {
    SCOPED_TRACE(roleName(role));
    TempDir temp;
    const fs::path log = temp.path() / "output.txt";
    auto output = platform::createTruncate(utf8(log), 0600);
    ASSERT_TRUE(output) << output.error().text;
    // A handle that the child could inherit but is not given. It has to be open before the spawn,
    // or there would be nothing to leak.
    InheritablePipe other;
    ASSERT_TRUE(other.valid());

    auto child = platform::spawn(fake(Fake::Runs, role), &*output);
    ASSERT_TRUE(child) << child.error().text;
    const KillAtEnd ends(*child);
    // This process's own write end has to go first. While it is open the pipe still has a writer,
    // and writersGone would fail even if the child had inherited nothing.
    other.closeWriteEnd();

    EXPECT_TRUE(other.writersGone(5s))
        << "the child holds a handle it was not given";
    // The child writes on its own schedule, so the file is read again until both lines are there
    // or ten seconds have passed. Finding both in one file shows that standard output and standard
    // error go to the same given handle.
    EXPECT_TRUE(awaitCondition(
        [&] {
          const std::string text = readText(log);
          return contains(text, "fake server stdout") &&
                 contains(text, "fake server stderr");
        },
        10s))
        << readText(log);
    child->kill();
    EXPECT_EQ(child->wait(), kKilledStatus);
  }
}

TEST(PlatformSpawn, AFailedStartNamesTheProgramAndTheSystemsReason) {
  TempDir temp;
  struct Case {
    const char *name;
    std::string program;
    bool searchPath;
    std::string workDir;
  };
  const Case cases[] = {
      {"no such program", utf8(temp.path() / "missing.exe"), false, ""},
      {"no such program on the search path", "launcher-no-such-program", true,
       ""},
      {"no such working folder", FAKE_PYTHON_EXE, false,
       utf8(temp.path() / "missing")},
  };
  for (const auto &c : cases) {
    for (const Role role : kRoles) {
      SCOPED_TRACE(std::string(c.name) + ", " + roleName(role));
      // Starts from a command that would work and replaces just the three fields of the case, so
      // the failure comes from the missing program or folder. Fake::Ends also means that a start
      // which wrongly succeeds leaves a child that stops by itself.
      auto command = fake(Fake::Ends, role);
      command.program = c.program;
      command.searchPath = c.searchPath;
      command.workDir = c.workDir;
      const auto child = platform::spawn(command, nullptr);
      ASSERT_FALSE(child);
      const std::string &text = child.error().text;
      // The text opens with the program as it was given, even when the working folder is what is
      // missing. For the search path case it begins "launcher-no-such-program: ".
      EXPECT_EQ(text.rfind(c.program + ": ", 0), 0u) << text;
      // The 2 is the length of ": ", so at least one character of a reason has to follow the
      // program's name.
      EXPECT_GT(text.size(), c.program.size() + 2) << text;
      // System messages on Windows usually end in a line break, which has to be cut off before the
      // text becomes part of a longer message.
      EXPECT_NE(text.back(), '\n');
      EXPECT_NE(text.back(), '\r');
      EXPECT_EQ(text.find(": error "), std::string::npos)
          << "an error number instead of the system's text: " << text;
    }
  }
}

// ---------------------------------------------------------------------------
// A started child

TEST(PlatformChild, MovesCarryTheProcess) {
  // A Child without a process answers at once: it counts as ended, the kill does nothing and the
  // wait gives -1. An object that has been moved from has to behave the same way.
  Child none;
  EXPECT_FALSE(none.started());
  EXPECT_EQ(none.id(), -1);
  none.kill();
  EXPECT_TRUE(none.ended());
  EXPECT_TRUE(none.awaitEnd(Clock::now()));
  EXPECT_EQ(none.wait(), -1);

  auto child = platform::spawn(fake(Fake::Runs, Role::Plain), nullptr);
  ASSERT_TRUE(child) << child.error().text;
  // The guard stays bound to *child, which is emptied by the move below. From then on it acts on a
  // Child without a process, so the test itself has to kill and reap through the object that holds
  // the process last.
  const KillAtEnd ends(*child);
  const long id = child->id();
  EXPECT_GT(id, 0);
  Child moved(std::move(*child));
  EXPECT_FALSE(child->started());
  EXPECT_EQ(child->id(), -1);
  EXPECT_TRUE(moved.started());
  EXPECT_EQ(moved.id(), id);
  // Covers move assignment into an empty Child, besides the move construction above. The id has to
  // stay the same through both moves.
  Child assigned;
  assigned = std::move(moved);
  EXPECT_FALSE(moved.started());
  EXPECT_EQ(assigned.id(), id);
  EXPECT_FALSE(assigned.ended());
  // The process now belongs to assigned, and the status shows that the moves kept a working handle
  // to it and not merely its number.
  assigned.kill();
  EXPECT_EQ(assigned.wait(), kKilledStatus);
}

TEST(PlatformChild, EndedAndAwaitEndNeitherBlockNorReap) {
  for (const Role role : kRoles) {
    SCOPED_TRACE(roleName(role));
    auto child = platform::spawn(fake(Fake::Runs, role), nullptr);
    ASSERT_TRUE(child) << child.error().text;
    const KillAtEnd ends(*child);
    // Asked while the fake is certainly running, since it was started in the mode that ends only
    // when killed. An ended() that blocked would hang here.
    EXPECT_FALSE(child->ended());
    // Running: the wait gives up at its deadline.
    EXPECT_FALSE(child->awaitEnd(Clock::now() + 50ms));
    child->kill();
    // The deadline is only an upper limit: the call returns as soon as the end is seen. It is
    // needed because a kill does not mean that the process has already gone when kill() returns.
    EXPECT_TRUE(child->awaitEnd(Clock::now() + 10s));
    EXPECT_TRUE(child->ended());
    // Not reaped by either: the status is still there.
    EXPECT_EQ(child->wait(), kKilledStatus);
    // Asked again after the reaping, when the system no longer has a process to look at: the
    // answer has to come from what the Child remembers. A deadline of now shows that no waiting is
    // involved.
    EXPECT_TRUE(child->ended());
    EXPECT_TRUE(child->awaitEnd(Clock::now()));
  }
}

TEST(PlatformChild, EveryWaitGivesTheStatus) {
  struct Case {
    const char *name;
    Fake fake;
    bool kill;
    int status;
  };
  const Case cases[] = {
      {"ended by itself", Fake::Ends, false, kEndsStatus},
      {"killed", Fake::Runs, true, kKilledStatus},
  };
  for (const auto &c : cases) {
    for (const Role role : kRoles) {
      SCOPED_TRACE(std::string(c.name) + ", " + roleName(role));
      auto child = platform::spawn(fake(c.fake, role), nullptr);
      ASSERT_TRUE(child) << child.error().text;
      const KillAtEnd ends(*child);
      if (c.kill)
        child->kill();
      // The first wait reaps the child, and the later ones have to repeat the stored status. On
      // POSIX a second waitpid for the same id would fail, or could meet a new child that was
      // given that number.
      EXPECT_EQ(child->wait(), c.status);
      EXPECT_EQ(child->wait(), c.status) << "the second wait";
      child->kill(); // ended already: harmless
      EXPECT_EQ(child->wait(), c.status) << "a wait after a late kill";
      EXPECT_TRUE(child->ended());
      EXPECT_TRUE(child->awaitEnd(Clock::now()));
    }
  }
}

TEST(PlatformChild, KillAndWaitMayMeetOnTwoThreads) {
  struct Case {
    const char *name;
    Fake fake;
    std::vector<int> statuses; // the ones that may come back
  };
  const Case cases[] = {
      {"ended by kill", Fake::Runs, {kKilledStatus}},
      // Ends by itself, often before the first kill: kill goes on being
      // called after the reaping.
      {"ending by itself", Fake::Ends, {kEndsStatus, kKilledStatus}},
  };
  for (const auto &c : cases) {
    for (const Role role : kRoles) {
      // Which thread gets there first changes from run to run, so the pair is repeated to meet
      // different orders. With two cases and three roles, ten rounds make 60 children.
      for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(std::string(c.name) + ", " + roleName(role) + ", round " +
                     std::to_string(round));
        auto child = platform::spawn(fake(c.fake, role), nullptr);
        ASSERT_TRUE(child) << child.error().text;
        EXPECT_GT(child->id(), 0);
        // For a child that ends by itself both 2 and the killed status are right, depending on
        // whether a kill arrives before its exit. The check below therefore looks the result up in
        // a list.
        const int status = test::waitWhileKilled(*child);
        EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), status),
                  c.statuses.end())
            << "status " << status;
        // Whichever status won the race has to stay: the kills that came after the end must not
        // change it.
        EXPECT_EQ(child->wait(), status) << "the second wait";
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The run lock

TEST(PlatformLock, OneHolderAtATimeAndNoChildInheritsIt) {
  TempDir temp;
  const std::string path = utf8(temp.path() / "run.lock");
  auto first = platform::tryLockFile(path);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_EQ(first->state, platform::FileLock::State::Held)
      << "a free lock was refused";
  EXPECT_TRUE(platform::exists(path));
  {
    // A lock held elsewhere is not an error: the call succeeds and tells it through the state. The
    // inner block closes this second handle before the children are started.
    auto second = platform::tryLockFile(path);
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(second->state, platform::FileLock::State::Busy)
        << "a second handle of the file took it too";
  }

  // Children started while it is held hold nothing of it once the holder
  // has closed it.
  std::vector<Child> children;
  // The fakes run until killed, so they are still alive when the lock is tried again. Had one
  // inherited the handle, the file would stay locked through it.
  for (const Role role : kRoles) {
    auto child = platform::spawn(fake(Fake::Runs, role), nullptr);
    ASSERT_TRUE(child) << roleName(role) << ": " << child.error().text;
    children.push_back(std::move(*child));
  }
  // Assigning an empty File closes the holder's handle, which gives the lock up. The lock file
  // itself stays on disk.
  first->file = platform::File{};
  auto third = platform::tryLockFile(path);
  // The result in third is judged only after this loop, because a failed ASSERT leaves the test at
  // once and would skip the killing of the children.
  for (auto &child : children) {
    child.kill();
    EXPECT_EQ(child.wait(), kKilledStatus);
  }
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_EQ(third->state, platform::FileLock::State::Held)
      << "the lock outlived its holder's handle";
}

TEST(PlatformLock, AFileThatCannotBeMadeIsAFailure) {
  TempDir temp;
  // The folder of the lock file does not exist. This has to come back as a failed result and not
  // as State::Busy, or a caller would take a bad path for another holder.
  const auto locked =
      platform::tryLockFile(utf8(temp.path() / "missing" / "run.lock"));
  EXPECT_FALSE(locked);
}

// ---------------------------------------------------------------------------
// Links

TEST(PlatformLinks, FilesOfTheRunAreNeverOpenedThroughALink) {
  TempDir temp;
  const fs::path notes = temp.path() / "notes.txt";
  writeText(notes, "someone's notes\n");
  const fs::path missing = temp.path() / "missing.txt";
  struct Target {
    const char *name;
    fs::path path;
  };
  // The two targets catch different mistakes: following the link to notes could empty or extend
  // it, while following the dangling one could create missing.txt.
  const Target targets[] = {{"to-file", notes}, {"dangling", missing}};
  // Each call's error, or nothing when it opened the file.
  struct Call {
    const char *name;
    std::function<std::optional<platform::Error>(const std::string &)> open;
  };
  const Call calls[] = {
      {"createTruncate",
       [](const std::string &path) -> std::optional<platform::Error> {
         auto file = platform::createTruncate(path, 0600);
         if (file)
           return std::nullopt;
         return file.error();
       }},
      {"tryLockFile",
       [](const std::string &path) -> std::optional<platform::Error> {
         auto lock = platform::tryLockFile(path);
         if (lock)
           return std::nullopt;
         return lock.error();
       }},
      {"openAppend",
       [](const std::string &path) -> std::optional<platform::Error> {
         auto file = platform::openAppend(path, 0600);
         if (file)
           return std::nullopt;
         return file.error();
       }},
      {"readSmallFile",
       [](const std::string &path) -> std::optional<platform::Error> {
         // The notes are 16 bytes long, well within the limit of 64, so a refusal here comes from
         // the link and not from the size.
         auto text = platform::readSmallFile(path, 64);
         if (text)
           return std::nullopt;
         return text.error();
       }},
  };
  for (const auto &target : targets) {
    for (const auto &call : calls) {
      SCOPED_TRACE(std::string(target.name) + ", " + call.name);
      // A link of its own for each pair, such as "to-file-openAppend", so that one call can't
      // affect what the next one finds.
      const fs::path link =
          temp.path() / (std::string(target.name) + "-" + call.name);
      if (!makeSymbolicLink(link, target.path, false))
        GTEST_SKIP() << "this system can't make a file link here";
      const auto error = call.open(utf8(link));
      ASSERT_TRUE(error) << "opened through the link";
      // The error names the link as it was passed in, not the target. With rfind and position 0
      // the text has to begin with the prefix.
      EXPECT_EQ(error->text.rfind(
                    std::string(kOpenCall) + " " + utf8(link) + ": ", 0),
                0u)
          << error->text;
      // The link is still there after the refusal: the call neither removed it nor put a file in
      // its place.
      EXPECT_TRUE(platform::isLink(utf8(link)));
    }
  }
  // Checked once after all the calls: none emptied the notes, appended to them or created the
  // missing target.
  EXPECT_EQ(readText(notes), "someone's notes\n");
  EXPECT_FALSE(fs::exists(missing));

  // The same call on the file itself empties it.
  auto file = platform::createTruncate(utf8(notes), 0600);
  ASSERT_TRUE(file) << file.error().text;
  // Shows that createTruncate does empty a file it opens, so the unchanged notes above are due to
  // the refusal.
  EXPECT_EQ(readText(notes), "");
}

// An entry is there whatever it is, a link that leads nowhere included; a
// name with nothing behind it is not.
TEST(PlatformLinks, AnEntryIsThereWhateverItIs) {
  TempDir temp;
  const fs::path file = temp.path() / "server.log";
  writeText(file, "x");
  const fs::path folder = temp.path() / "run-1";
  fs::create_directories(folder);
  EXPECT_TRUE(platform::entryExists(utf8(file)));
  EXPECT_TRUE(platform::entryExists(utf8(folder)));
  EXPECT_FALSE(platform::entryExists(utf8(temp.path() / "database.log")));
  // A path that goes on below a regular file. POSIX reports this as ENOTDIR and not as ENOENT, and
  // both have to count as nothing there.
  EXPECT_FALSE(platform::entryExists(utf8(file / "below-a-file")));
  const fs::path toFile = temp.path() / "to-file";
  const fs::path dangling = temp.path() / "dangling";
  if (!makeSymbolicLink(toFile, file, false) ||
      !makeSymbolicLink(dangling, temp.path() / "missing", false))
    GTEST_SKIP() << "this system can't make a file link here";
  EXPECT_TRUE(platform::entryExists(utf8(toFile)));
  // A check that follows links would say no here, since the target is missing. The entry itself
  // still occupies the name.
  EXPECT_TRUE(platform::entryExists(utf8(dangling)));
}

// ---------------------------------------------------------------------------
// Moves

TEST(PlatformMove, AFolderMovesWithEverythingInItInOneStep) {
  TempDir temp;
  const fs::path from = temp.path() / "db";
  fs::create_directories(from / "sub");
  writeText(from / "sub" / "data.txt", "data");
  const fs::path to = temp.path() / "db.old";
  const auto moved = platform::moveEntry(utf8(from), utf8(to));
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(readText(to / "sub" / "data.txt"), "data");
}

TEST(PlatformMove, NothingMovesWhereTheTargetExists) {
  struct Case {
    const char *name;
    std::function<void(const fs::path &)> make;
  };
  // The empty folder is the case that a plain POSIX rename() gets wrong for this purpose: it
  // replaces an empty target folder without an error. The move has to refuse that as well.
  const Case cases[] = {
      {"a file", [](const fs::path &to) { writeText(to, "in the way"); }},
      {"an empty folder", [](const fs::path &to) { fs::create_directory(to); }},
      {"a folder with a file",
       [](const fs::path &to) {
         fs::create_directory(to);
         writeText(to / "kept.txt", "kept");
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path from = temp.path() / "db";
    fs::create_directory(from);
    writeText(from / "data.txt", "data");
    const fs::path to = temp.path() / "db.old";
    c.make(to);
    // Taken after the obstacle is made, so that the comparison below also notices a leftover
    // temporary name or a source that has vanished.
    const auto before = namesIn(temp.path());
    EXPECT_FALSE(platform::moveEntry(utf8(from), utf8(to)));
    EXPECT_EQ(readText(from / "data.txt"), "data");
    EXPECT_EQ(namesIn(temp.path()), before);
    // A folder in the way must not have received the source's file, and a file in the way must
    // keep its text.
    if (fs::is_directory(to)) {
      EXPECT_FALSE(fs::exists(to / "data.txt"));
    } else {
      EXPECT_EQ(readText(to), "in the way");
    }
  }
}

TEST(PlatformMove, ALinkMovesAsItself) {
  TempDir temp;
  const fs::path outside = temp.path() / "outside";
  fs::create_directory(outside);
  writeText(outside / "keep.txt", "keep");
  const fs::path link = temp.path() / "db";
  if (!makeSymbolicLink(link, outside, true))
    GTEST_SKIP() << "this system can't make a folder link here";
  const fs::path to = temp.path() / "db.old";
  const auto moved = platform::moveEntry(utf8(link), utf8(to));
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_TRUE(platform::isLink(utf8(to)));
  EXPECT_FALSE(platform::exists(utf8(link)));
  // The folder behind the link keeps its name and its content, which shows that the link was
  // renamed and its target was not moved.
  EXPECT_EQ(namesIn(outside), std::vector<std::string>{"keep.txt"});
}

// ---------------------------------------------------------------------------
// Tree removal

TEST(PlatformRemoveTree, ClearsReadOnlyAndToleratesAMissingPath) {
  TempDir temp;
  const fs::path tree = temp.path() / "tree";
  fs::create_directories(tree / "sub" / "deeper");
  writeText(tree / "top.txt", "t");
  writeText(tree / "sub" / "deeper" / "locked.txt", "l");
  // Read-only as the user can make them: a read-only file (Windows: its
  // attribute) in a read-only folder (POSIX: without the owner's write
  // permission; Windows: its attribute).
  const auto readOnly = fs::perms::owner_read | fs::perms::owner_exec;
  fs::permissions(tree / "sub" / "deeper" / "locked.txt", readOnly);
  // Without write permission on sub, POSIX refuses to remove deeper from it for an ordinary user.
  // The removal therefore has to restore the permission on the way. Root is not held back by it.
  fs::permissions(tree / "sub", readOnly);
  const auto removed = platform::removeTree(utf8(tree));
  EXPECT_TRUE(removed) << removed.error().text;
  EXPECT_FALSE(fs::exists(tree));
  // The same path again, now gone: the wanted state is already reached, so a caller can repeat a
  // removal without checking first.
  EXPECT_TRUE(platform::removeTree(utf8(tree))) << "a missing path is success";
  writeText(temp.path() / "single.txt", "s");
  EXPECT_TRUE(platform::removeTree(utf8(temp.path() / "single.txt")));
  EXPECT_FALSE(fs::exists(temp.path() / "single.txt"));
}

TEST(PlatformRemoveTree, NeverReachesThroughALink) {
  TempDir temp;
  const fs::path outside = temp.path() / "outside";
  fs::create_directories(outside / "deep");
  writeText(outside / "precious.txt", "keep me");
  writeText(outside / "deep" / "more.txt", "and me");

  // A link inside the folder, to a folder and to a file.
  const fs::path db = temp.path() / "session" / "db";
  fs::create_directories(db / "sub");
  if (!makeSymbolicLink(db / "sub" / "link", outside, true) ||
      !makeSymbolicLink(db / "file-link", outside / "precious.txt", false))
    GTEST_SKIP() << "this system can't make links here";
  ASSERT_TRUE(platform::removeTree(utf8(db)));
  EXPECT_FALSE(fs::exists(db));

  // The folder itself a link.
  ASSERT_TRUE(makeSymbolicLink(db, outside, true));
  ASSERT_TRUE(platform::removeTree(utf8(db)));
  // symlink_status looks at the link itself, where a plain exists(db) would follow it and judge
  // the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(db)));

  // Read after both removals, so it covers the links inside the tree as well as the tree that was
  // a link.
  EXPECT_EQ(readText(outside / "precious.txt"), "keep me");
  EXPECT_EQ(readText(outside / "deep" / "more.txt"), "and me");
}

// ---------------------------------------------------------------------------
// Reading files: the end of a log, a small record

TEST(PlatformRead, TheTailIsTheEndAndASmallFileIsWholeOrRefused) {
  test::TempDir temp;
  test::writeText(temp.path() / "log", "first line\nsecond line\nlast\n");
  const std::string log = temp / "log";
  const auto tail = platform::readTail(log, 12);
  ASSERT_TRUE(tail) << tail.error().text;
  // The file has 28 bytes. The last 12 are the 5 of "last\n" and the 7 of "d line\n" before them,
  // so the tail starts in the middle of a line and is not trimmed to a whole one.
  EXPECT_EQ(*tail, "d line\nlast\n");
  const auto whole = platform::readTail(log, 4096);
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(*whole, "first line\nsecond line\nlast\n");
  EXPECT_FALSE(platform::readTail(temp / "missing", 12));

  struct Case {
    const char *name;
    std::string path;
    std::size_t limit;
    bool read;
  };
  fs::create_directory(temp.path() / "folder");
  // With 28 bytes in the log, a limit of 64 lets it through and 8 does not. Unlike readTail,
  // readSmallFile gives no part of a file that is too long.
  const Case cases[] = {
      {"within the limit", log, 64, true},
      {"beyond the limit", log, 8, false},
      {"a folder", temp / "folder", 64, false},
      {"nothing there", temp / "missing", 64, false},
  };
  for (const auto &c : cases) {
    const auto text = platform::readSmallFile(c.path, c.limit);
    EXPECT_EQ(text.has_value(), c.read) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Loopback sockets

TEST(PlatformSockets, ConnectSendAndReceiveWithinTheirDeadlines) {
  auto server =
      test::TestServer::start(test::always(test::respond("an answer")));
  ASSERT_TRUE(server) << server.error().text;
  auto socket =
      platform::connectLoopback((*server)->port(), Clock::now() + 10s);
  ASSERT_TRUE(socket) << socket.error().text;
  ASSERT_TRUE(
      platform::sendAll(*socket, "GET / HTTP/1.1\r\n\r\n", Clock::now() + 10s));
  std::string received;
  char buffer[64];
  // A stream may deliver the answer in several pieces, so the loop collects them until the peer
  // closes. The deadline is computed anew on each turn and thus limits a single receive, not the
  // whole loop.
  for (;;) {
    const auto got =
        platform::receive(*socket, buffer, sizeof buffer, Clock::now() + 10s);
    ASSERT_TRUE(got) << got.error().text;
    if (*got == 0)
      break; // the peer closed
    // Only the first *got bytes are valid, and the buffer has no terminating zero, so the length
    // has to be passed.
    received.append(buffer, *got);
  }
  EXPECT_EQ(received, "an answer");

  // A peer that says nothing: the receive gives up at its deadline.
  auto quiet = test::TestServer::start(test::always(test::silent()));
  ASSERT_TRUE(quiet) << quiet.error().text;
  auto held = platform::connectLoopback((*quiet)->port(), Clock::now() + 10s);
  ASSERT_TRUE(held) << held.error().text;
  ASSERT_TRUE(
      platform::sendAll(*held, "GET / HTTP/1.1\r\n\r\n", Clock::now() + 10s));
  const auto begin = Clock::now();
  // A deadline that passes is a failed result, distinct from the 0 that means the peer has closed.
  EXPECT_FALSE(
      platform::receive(*held, buffer, sizeof buffer, Clock::now() + 300ms));
  // Five seconds against a deadline of 300 ms leaves room for a slow machine, yet still catches a
  // receive that ignores its deadline.
  EXPECT_LT(Clock::now() - begin, 5s) << "the deadline did not hold";

  // Nothing listening: the connection is refused, not waited for.
  auto refusing = test::RefusingPort::bind();
  ASSERT_TRUE(refusing) << refusing.error().text;
  EXPECT_FALSE(platform::connectLoopback(refusing->port(), Clock::now() + 10s));
}

} // namespace
} // namespace launcher::test
