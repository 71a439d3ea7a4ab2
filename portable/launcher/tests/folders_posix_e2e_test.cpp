// The drive and the session folders on POSIX: why a start leaves the
// drive for the private temporary folder, and a planted private temporary
// folder. (The console events, as signals, are in the endings matrix:
// endings_posix_e2e_test.cpp; links in the database folder in
// platform_posix_test.cpp.)
#include "support/runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <unistd.h>
#include <utility>

namespace launcher::test {
namespace {

RunOptions optionsFor(const PortableDrive &drive) {
  RunOptions options;
  options.env = drive.environment();
  options.timeout = std::chrono::seconds(60);
  return options;
}

// Runs the launcher in a mount namespace of its own, after `script` (sh,
// with the drive root as $1) has changed the drive's mounts there; the
// mounts end with the namespace.
void inMountNamespace(RunOptions &options, const PortableDrive &drive,
                      const std::string &script) {
  options.wrapper = {"/usr/bin/unshare"};
  if (::geteuid() != 0)
    options.wrapper.insert(options.wrapper.end(),
                           {"--user", "--map-root-user"});
  options.wrapper.insert(options.wrapper.end(),
                         {"--mount", "--propagation", "private", "/bin/sh",
                          "-c", script + " && shift && exec \"$@\"", "sh",
                          utf8(drive.root())});
}

// Why the drive's folders were not used, in the words the user reads, and
// the one line that names the folder used instead.
TEST(DriveFallback, EachReasonHasItsOwnWords) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  struct Case {
    const char *name;
    // Prepares the drive and the run; a reason to skip, or empty.
    std::function<std::string(PortableDrive &, RunOptions &, uid_t &)> setUp;
    // The lines after "Drive folder:"; "@TEMP@" stands for the private
    // temporary folder, "@ROOT@" for the drive root.
    std::vector<std::string> said;
    bool logsMoved;
  };
  const Case cases[] = {
      {"read-only drive",
       [](PortableDrive &drive, RunOptions &options, uid_t &) {
         inMountNamespace(options, drive,
                          "mount --bind \"$1\" \"$1\" && "
                          "mount -o remount,bind,ro \"$1\" \"$1\"");
         return std::string();
       },
       {"Drive is read-only; using a temporary folder for this session.",
        "Logs and session data of this run are kept in @TEMP@."},
       true},
      {"full drive",
       [](PortableDrive &drive, RunOptions &options, uid_t &) {
         std::string script = "true";
         for (const char *folder : {"logs", "session-data"}) {
           const std::string dir = "\"$1/" + std::string(folder) + "\"";
           script += " && mkdir -p " + dir +
                     " && mount -t tmpfs -o size=16k "
                     "tmpfs " +
                     dir + " && { head -c 1048576 /dev/zero > " +
                     dir.substr(0, dir.size() - 1) +
                     "/filler\" 2>/dev/null "
                     "|| true; }";
         }
         inMountNamespace(options, drive, script);
         return std::string();
       },
       {"Drive is full; using a temporary folder for this session.",
        "Logs and session data of this run are kept in @TEMP@."},
       true},
      {"session data of another user",
       [](PortableDrive &drive, RunOptions &, uid_t &) {
         if (::geteuid() != 0)
           return std::string("only root can give a folder to another user");
         fs::create_directories(drive.sessionDir());
         (void)::chown(drive.sessionDir().c_str(), 65534, 65534);
         return std::string();
       },
       {"The drive's session-data folder belongs to another user; using a "
        "temporary folder for this session.",
        "Session data of this run is kept in @TEMP@/TorvanelPLM-session; the "
        "logs stay in the drive's logs folder."},
       false},
      {"a drive the user may not write",
       [](PortableDrive &drive, RunOptions &options, uid_t &uid) {
         if (::geteuid() == 0) {
           // Root writes anywhere: run as nobody, for whom it is not.
           uid = 65534;
           options.wrapper = {"/usr/bin/setpriv", "--reuid=65534",
                              "--regid=65534", "--clear-groups"};
           fs::permissions(drive.userTemp(), fs::perms::all);
           fs::permissions(drive.records(), fs::perms::all);
         } else {
           fs::permissions(drive.root(),
                           fs::perms::owner_write | fs::perms::group_write |
                               fs::perms::others_write,
                           fs::perm_options::remove);
         }
         return std::string();
       },
       {"The drive's logs folder can't be written (mkdir @ROOT@/logs: "
        "Permission denied); using a temporary folder for this session.",
        "The drive's session-data folder can't be written (mkdir "
        "@ROOT@/session-data: Permission denied); using a temporary folder "
        "for this session.",
        "Logs and session data of this run are kept in @TEMP@."},
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    PortableDrive drive;
    auto options = optionsFor(drive);
    options.env["FAKE_SERVER_MODE"] = "exit";
    uid_t uid = ::geteuid() == 0 ? 0 : ::geteuid();
    if (const auto skip = c.setUp(drive, options, uid); !skip.empty()) {
      std::printf("%s: not checked, %s\n", c.name, skip.c_str());
      continue;
    }
    if (::geteuid() != 0 && !options.wrapper.empty() &&
        options.wrapper.front() == "/usr/bin/unshare")
      uid = 0; // root of its own user namespace
    const fs::path privateTemp =
        drive.userTemp() / ("torvanel-" + std::to_string(uid));
    std::vector<std::string> said;
    for (std::string line : c.said) {
      for (const auto &[mark, value] :
           {std::pair<std::string, std::string>{"@TEMP@", utf8(privateTemp)},
            {"@ROOT@", utf8(drive.root())}})
        if (const auto at = line.find(mark); at != std::string::npos)
          line.replace(at, mark.size(), value);
      said.push_back(line);
    }

    const auto result = runLauncher(drive.exe(), options);
    EXPECT_EQ(result.status, 1);
    const auto console = lines(result.output);
    ASSERT_GE(console.size(), 3 + said.size()) << result.output;
    EXPECT_EQ(console[2], "Drive folder: " + utf8(drive.root()));
    EXPECT_EQ(std::vector<std::string>(console.begin() + 3,
                                       console.begin() + 3 +
                                           static_cast<long>(said.size())),
              said);
    EXPECT_EQ(fs::status(privateTemp).permissions() & fs::perms::all,
              fs::perms::owner_all);
    const fs::path logs =
        c.logsMoved ? privateTemp / "TorvanelPLM-logs" : drive.logs();
    EXPECT_EQ(readText(logs / "launcher.log"), result.output);
    EXPECT_TRUE(fs::exists(privateTemp / "TorvanelPLM-session" / "db" /
                           "fake-db.lock"));
    EXPECT_FALSE(fs::exists(drive.dbDir()));
  }
}

// A temporary session folder that can't take a file is never announced: the
// start says why, in the system's words, and fails for that reason.
TEST(DriveFallback, ASessionFolderThatTheTemporaryFolderCantTakeIsNotUsed) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  auto options = optionsFor(drive);
  inMountNamespace(options, drive,
                   "mount --bind \"$1\" \"$1\" && "
                   "mount -o remount,bind,ro \"$1\" \"$1\"");
  // Root of its own user namespace, where the test is not root.
  const fs::path privateTemp = drive.userTemp() / "torvanel-0";
  fs::create_directories(privateTemp);
  fs::permissions(privateTemp, fs::perms::owner_all, fs::perm_options::replace);
  writeText(privateTemp / "TorvanelPLM-session", "not a folder");

  const auto result = runLauncher(drive.exe(), options);
  EXPECT_EQ(result.status, 1);
  const auto console = lines(result.output);
  ASSERT_GE(console.size(), 8u) << result.output;
  EXPECT_EQ(console[3],
            "Drive is read-only; using a temporary folder for the logs.");
  const std::string refused =
      "Drive is read-only; the temporary folder can't take this session's "
      "data either (";
  EXPECT_EQ(console[4].substr(0, refused.size()), refused) << console[4];
  EXPECT_NE(console[4].find(utf8(privateTemp / "TorvanelPLM-session")),
            std::string::npos)
      << console[4];
  EXPECT_EQ(console[5], "Logs of this run are kept in " +
                            utf8(privateTemp / "TorvanelPLM-logs") + ".");
  EXPECT_EQ(console[6], "");
  EXPECT_EQ(console[7], "ERROR: no folder can hold this session's data: "
                        "neither the drive nor the temporary folder can be "
                        "written");
  EXPECT_EQ(readText(privateTemp / "TorvanelPLM-session"), "not a folder");
  EXPECT_FALSE(drive.databasePid());
}

TEST(TemporaryFolder, APlantedLinkIsNeverUsed) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  writeText(drive.logs(), "");
  TempDir elsewhere;
  // Someone else made the private folder's name a link to their folder.
  fs::create_directory_symlink(elsewhere.path(),
                               drive.userTemp() /
                                   ("torvanel-" + std::to_string(::geteuid())));
  auto options = optionsFor(drive);
  options.env["FAKE_SERVER_MODE"] = "exit";
  const auto result = runLauncher(drive.exe(), options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(lines(result.output).front(), "Torvanel PLM Portable");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

} // namespace
} // namespace launcher::test
