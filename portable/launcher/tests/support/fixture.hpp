// Test fixtures: temporary folders, environment variables for a scope,
// portable drives with fake companions, and the launcher run as a black box.
#pragma once

#include "platform.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::test {

namespace fs = std::filesystem;

std::string utf8(const fs::path &path);
fs::path fromUtf8(const std::string &text);
void writeText(const fs::path &path, const std::string &text);
std::string readText(const fs::path &path);
// Lines of a text without their line breaks.
std::vector<std::string> lines(const std::string &text);

// A fresh folder below the system's temporary folder, removed at the end
// with everything in it: read-only entries, and links as links (under Wine,
// also the host's folder links that no Windows call removes).
class TempDir {
public:
  explicit TempDir(const std::string &name = "launcher-test");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const fs::path &path() const { return path_; }
  // The path of name inside the folder as UTF-8 text, the form the
  // launcher's own functions take (name may hold native separators).
  std::string operator/(std::string_view name) const;

private:
  fs::path path_;
};

// An environment variable of this process set to value (unset for nothing)
// for as long as this lives, then put back as it was. Names and values are
// UTF-8. On Windows both the system's copy of the environment (Win32 calls,
// children) and the C runtime's (getenv) change; the C runtime holds no
// empty values, so an empty value unsets the variable there.
class ScopedEnv {
public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
  std::string name_;
  std::optional<std::string> old_;
};

// Whether the process with this id has ended (a zombie counts as ended).
bool processGone(long pid);
#ifndef _WIN32
// The parent of the process with this id as /proc shows it; 0 when it
// can't be read.
long parentOf(long pid);
#endif
// Waits up to a few seconds for the process to end; whether it did.
bool awaitProcessGone(long pid);
// Ends the process with this id from outside, as a task manager would.
void killProcess(long pid);
// Waits for child on this thread while another kills it over and over,
// until the wait has returned and three times after: the status the wait
// gave.
int waitWhileKilled(platform::Child &child);
// The id written in a pid file, or nothing.
std::optional<long> readPid(const fs::path &file);

// Which build of the launcher a drive carries.
enum class LauncherBuild {
  Shipped,
  // Readiness limits of a few seconds (support/short_limits.cpp).
  ShortLimits,
};

// A portable folder laid out as it ships, with the launcher and the fake
// companions copied in.
class PortableDrive {
public:
  // folder: the name of the drive root inside the fixture's temporary folder.
  explicit PortableDrive(const std::string &folder = "Portable Drive",
                         LauncherBuild build = LauncherBuild::Shipped);
  // Kills companions that a failed test left running.
  ~PortableDrive();
  PortableDrive(const PortableDrive &) = delete;
  PortableDrive &operator=(const PortableDrive &) = delete;

  const fs::path &root() const { return root_; }
  fs::path exe() const;
  fs::path runtimeDir() const;
  fs::path databaseProgram() const;
  fs::path interpreter() const;
  fs::path logs() const { return root_ / "logs"; }
  fs::path sessionDir() const { return root_ / "session-data"; }
  fs::path dbDir() const { return sessionDir() / "db"; }
  // The user's temporary folder as the launcher sees it in a run.
  fs::path userTemp() const { return base_.path() / "tmp"; }
  // Where the fakes record what they saw.
  fs::path records() const { return base_.path() / "records"; }

  void removeDatabase();
  void removeInterpreter();
  void removeRuntime();

  // Environment for a run: the test's own plus the temporary folder, the
  // record folders, and a PATH whose browser stand-in records every URL.
  std::map<std::string, std::string> environment() const;
  // The pid files of the two companions, once they have started.
  std::optional<long> databasePid() const;
  std::optional<long> serverPid() const;
  // The server's record of its arguments, working folder and environment.
  std::vector<std::string> serverArgs() const;
  std::vector<std::string> serverEnv() const;
  // URLs handed to the browser so far.
  std::vector<std::string> browserURLs() const;
  // The same, once at least `count` have arrived (or a few seconds passed).
  std::vector<std::string> awaitBrowserURLs(std::size_t count) const;

private:
  TempDir base_;
  fs::path root_;
};

struct RunOptions {
  std::map<std::string, std::string> env; // added or replaced
  std::vector<std::string> args;          // command-line arguments
  std::chrono::seconds timeout{60};       // killed after this
  std::vector<std::string> wrapper;       // runs the launcher, e.g.
                                          // as another user
};

// The launcher as a running process, its console output going to a file.
class LauncherRun {
public:
  LauncherRun(const fs::path &exe, const RunOptions &options,
              const fs::path &outputFile);
  ~LauncherRun();
  LauncherRun(const LauncherRun &) = delete;
  LauncherRun &operator=(const LauncherRun &) = delete;

  long pid() const { return child_.id(); }
  // Waits for the end (killing the launcher at the timeout); exit status.
  int wait();
  std::string output() const;
  // Waits until the console shows a line starting with prefix; false when
  // the launcher ends first or the timeout passes.
  bool awaitLine(const std::string &prefix,
                 std::chrono::seconds timeout = std::chrono::seconds(30));
  bool timedOut() const { return timedOut_; }

private:
  platform::Child child_;
  fs::path outputFile_;
  std::chrono::seconds timeout_;
  std::optional<int> status_;
  bool timedOut_ = false;
};

struct RunResult {
  int status = -1;
  std::string output;
  bool timedOut = false;
};

// Options with this environment and the default time limit.
RunOptions withEnv(std::map<std::string, std::string> env);

// Runs the launcher to its end.
RunResult runLauncher(const fs::path &exe, const RunOptions &options = {});

} // namespace launcher::test
