#include "support/fixture.hpp"

#include "commands.hpp"
#include "support/checks.hpp"
#include "support/wine.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include "platform/win32/internals.hpp"

#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace launcher::test {

std::string utf8(const fs::path &path) {
  const auto text = path.u8string();
  // u8string holds char8_t in C++20, which doesn't convert to std::string, so the bytes are copied
  // one by one.
  return std::string(text.begin(), text.end());
}

fs::path fromUtf8(const std::string &text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

void writeText(const fs::path &path, const std::string &text) {
  // Binary mode keeps line breaks as given; text mode on Windows would turn each one into two
  // characters.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
}

std::string readText(const fs::path &path) {
  // A file that can't be opened reads as empty text. readPid, processGone and the record readers
  // rely on this instead of checking for the file first.
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  // "a\r\n\nb" gives "a", "" and "b": empty lines inside the text are kept, while a line break at
  // the very end adds no empty line after it.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    result.push_back(line);
    start = end + 1;
  }
  return result;
}

namespace {
std::atomic<int> counter{0};
}

TempDir::TempDir(const std::string &name) {
  const auto stamp =
      std::chrono::steady_clock::now().time_since_epoch().count();
#ifdef _WIN32
  const long pid = static_cast<long>(GetCurrentProcessId());
#else
  const long pid = static_cast<long>(::getpid());
#endif
  // The process id separates test programs that run in parallel, and the counter separates folders
  // made within one tick of the clock.
  path_ = fs::temp_directory_path() /
          (name + "-" + std::to_string(pid) + "-" + std::to_string(stamp) +
           "-" + std::to_string(counter++));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
#ifdef _WIN32
  // The launcher's own removal: it clears read-only attributes and removes
  // junctions and links as themselves, where the standard library's would
  // go into them. Wine can't remove a host's folder link through any Win32
  // call: the host removes what is left.
  if (!platform::removeTree(utf8(path_)) && underWine()) {
    if (const auto host = hostPath(utf8(path_)))
      runHost("/bin/rm", {"-r", *host}, [this] {
        std::error_code ignored;
        return !fs::exists(fs::symlink_status(path_, ignored));
      });
  }
#else
  std::error_code ignored;
  // Folders made read-only by a test must be writable again to go.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // The iterator enters a folder only on the next increment, so the permissions added here are
    // in place in time. Links are passed over because fs::permissions would follow them and change
    // a folder outside this one.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
                      ignored);
  }
  // The iteration gives only the entries below path_, so the folder itself needs its own step.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
#endif
}

std::string TempDir::operator/(std::string_view name) const {
  return utf8(path_ / fromUtf8(std::string(name)));
}

namespace {

std::optional<std::string> variable(const std::string &name) {
#ifdef _WIN32
  const std::wstring wide = platform::win32::toWide(name);
  // Without a buffer the call returns the size including the closing null, and the second call
  // returns the length without it. For "abc" that is 4, then 3, so the resize drops the null.
  const DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  // Unset and empty are told apart here, so that ScopedEnv can put either one back.
  if (size == 0)
    return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND
               ? std::nullopt
               : std::optional<std::string>("");
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(wide.c_str(), value.data(), size));
  return platform::win32::toUtf8(value);
#else
  const char *value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
#endif
}

void setVariable(const std::string &name,
                 const std::optional<std::string> &value) {
#ifdef _WIN32
  const std::wstring wide = platform::win32::toWide(name);
  // The C runtime's call goes first: given empty text it also removes the variable from the
  // system's copy, and the Win32 call after it can then set an empty value there.
  const std::wstring text = platform::win32::toWide(value.value_or(""));
  (void)::_wputenv_s(wide.c_str(), text.c_str());
  ::SetEnvironmentVariableW(wide.c_str(), value ? text.c_str() : nullptr);
#else
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
#endif
}

} // namespace

// name_ is declared before old_, so it is ready when variable reads it, and the old value is read
// before the new one is set.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(variable(name_)) {
  setVariable(name_, value);
}

ScopedEnv::~ScopedEnv() { setVariable(name_, old_); }

bool processGone(long pid) {
  if (pid <= 0)
    return true;
#ifdef _WIN32
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                               static_cast<DWORD>(pid));
  if (process == nullptr)
    return true;
  DWORD code = 0;
  const bool ended = GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
  CloseHandle(process);
  return ended;
#else
  // An ended process keeps its /proc entry until its parent waits for it, so the state letter has
  // to be checked as well as the file.
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty())
    return true;
  // The name in parentheses may itself hold ")", so the last one counts. In "42 (a b) Z 1" it is
  // at index 7 and the state at index 9.
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ||
         stat[close + 2] == 'Z' || stat[close + 2] == 'X';
#endif
}

#ifndef _WIN32
long parentOf(long pid) {
  // "pid (name) state ppid ...": the name may hold anything.
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  // The parent's id begins four characters after the parenthesis, past a space, the state letter
  // and another space.
  if (close == std::string::npos || close + 4 >= stat.size())
    return 0;
  return std::strtol(stat.c_str() + close + 4, nullptr, 10);
}
#endif

bool awaitProcessGone(long pid) {
  return awaitCondition([pid] { return processGone(pid); },
                        std::chrono::seconds(5));
}

int waitWhileKilled(platform::Child &child) {
  std::atomic<bool> waited{false};
  std::thread killer([&] {
    while (!waited) {
      child.kill();
      std::this_thread::yield();
    }
    // child.wait() has returned by now, so these calls reach a Child whose process has already
    // been collected.
    for (int i = 0; i < 3; ++i)
      child.kill();
  });
  const int status = child.wait();
  waited = true;
  // The killer uses child and waited by reference, so it must end before this function returns.
  killer.join();
  return status;
}

void killProcess(long pid) {
#ifdef _WIN32
  HANDLE process =
      OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process != nullptr) {
    TerminateProcess(process, 1);
    CloseHandle(process);
  }
#else
  ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

std::optional<long> readPid(const fs::path &file) {
  const std::string text = readText(file);
  if (text.empty())
    return std::nullopt;
  // stol throws on text that holds no number. Such a file counts as no id yet, so a caller that
  // polls asks again; a line break after the number does no harm.
  try {
    return std::stol(text);
  } catch (...) {
    return std::nullopt;
  }
}

PortableDrive::PortableDrive(const std::string &folder, LauncherBuild build)
    : base_("launcher-drive"), root_(base_.path() / fromUtf8(folder)) {
  fs::create_directories(root_);
  fs::create_directories(userTemp());
  fs::create_directories(records());
  fs::create_directories(base_.path() / "bin");
  // Under the shipped name whichever the build.
  fs::copy_file(fromUtf8(build == LauncherBuild::ShortLimits
                             ? SHORT_LIMITS_LAUNCHER_EXE
                             : LAUNCHER_EXE),
                exe());
  fs::create_directories(databaseProgram().parent_path());
  fs::create_directories(interpreter().parent_path());
  fs::create_directories(runtimeDir() / "site-packages");
  fs::copy_file(fromUtf8(FAKE_MONGOD_EXE), databaseProgram());
  fs::copy_file(fromUtf8(FAKE_PYTHON_EXE), interpreter());
  fs::create_directories(root_ / "app");
  writeText(root_ / "app" / "run_portable.py", "# served by the fake\n");
#ifndef _WIN32
  // The browser stand-in: records the URL it is handed.
  const fs::path opener = base_.path() / "bin" / "xdg-open";
  // The quotes let the records path and the URL hold spaces, and the %s format keeps percent signs
  // in a URL from being read as directives. Appending gives one line for each URL.
  writeText(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" +
                        utf8(records() / "browser.txt") + "\"\n");
  // The script can be started through PATH only with an execute bit; these permissions replace the
  // old ones and come to 0750.
  fs::permissions(opener, fs::perms::owner_all | fs::perms::group_read |
                              fs::perms::group_exec);
#endif
}

namespace {
// Whether the live process pid is still one of this drive's companions and
// not an unrelated process that got its id since.
bool runsFrom(long pid, const fs::path &root) {
#ifdef _WIN32
  (void)pid;
  (void)root;
  return true;
#else
  // /proc separates the arguments with null bytes, which the string keeps, so the search covers
  // all of them and not just the program's path.
  const std::string commandLine =
      readText("/proc/" + std::to_string(pid) + "/cmdline");
  return commandLine.find(utf8(root)) != std::string::npos;
#endif
}
} // namespace

PortableDrive::~PortableDrive() {
  for (const auto pid : {databasePid(), serverPid()}) {
    if (pid && !processGone(*pid) && runsFrom(*pid, root_)) {
      killProcess(*pid);
      // The member base_ removes the folder right after this body, and Windows doesn't delete the
      // program file of a process that still runs.
      awaitProcessGone(*pid);
    }
  }
}

fs::path PortableDrive::exe() const {
  return root_ / fs::path(LAUNCHER_EXE).filename();
}

fs::path PortableDrive::runtimeDir() const {
  fs::path dir = root_;
  for (const auto &part : platform::nativeLayout().runtimeDir)
    dir /= part;
  return dir;
}

fs::path PortableDrive::databaseProgram() const {
  fs::path path = runtimeDir();
  for (const auto &part : platform::nativeLayout().database)
    path /= part;
  return path;
}

fs::path PortableDrive::interpreter() const {
  fs::path path = runtimeDir();
  for (const auto &part : platform::nativeLayout().interpreter)
    path /= part;
  return path;
}

void PortableDrive::removeDatabase() { fs::remove(databaseProgram()); }
void PortableDrive::removeInterpreter() { fs::remove(interpreter()); }
void PortableDrive::removeRuntime() { fs::remove_all(root_ / "runtime"); }

std::map<std::string, std::string> PortableDrive::environment() const {
  std::map<std::string, std::string> env;
  // POSIX programs look at TMPDIR and Windows at TMP and TEMP, so all three name the same folder.
  env["TMPDIR"] = utf8(userTemp());
  env["TMP"] = utf8(userTemp());
  env["TEMP"] = utf8(userTemp());
  env["FAKE_PID_DIR"] = utf8(records());
  env["FAKE_RECORD_DIR"] = utf8(records());
#ifndef _WIN32
  const char *path = std::getenv("PATH");
  env["PATH"] =
      utf8(base_.path() / "bin") + ":" + (path ? path : "/usr/bin:/bin");
#endif
  return env;
}

std::optional<long> PortableDrive::databasePid() const {
  return readPid(records() / "db.pid");
}

std::optional<long> PortableDrive::serverPid() const {
  return readPid(records() / "server.pid");
}

std::vector<std::string> PortableDrive::serverArgs() const {
  return lines(readText(records() / "server-args.txt"));
}

std::vector<std::string> PortableDrive::serverEnv() const {
  return lines(readText(records() / "server-env.txt"));
}

std::vector<std::string> PortableDrive::browserURLs() const {
  return lines(readText(records() / "browser.txt"));
}

std::vector<std::string>
PortableDrive::awaitBrowserURLs(std::size_t count) const {
  (void)awaitCondition([this, count] { return browserURLs().size() >= count; },
                       std::chrono::seconds(5));
  // Read again after the wait, so the list may be shorter than count after a timeout, or longer.
  return browserURLs();
}

namespace {

std::vector<std::string>
mergedEnvironment(const std::map<std::string, std::string> &extra) {
  // A name in both lists, such as PATH, is there twice after the loop, and dedupeEnvironment
  // settles it by the platform's rule for upper and lower case in names.
  std::vector<std::string> env = platform::environment();
  for (const auto &[name, value] : extra)
    env.push_back(name + "=" + value);
  return dedupeEnvironment(std::move(env), platform::kEnvironmentNameCase);
}

} // namespace

// Both failures throw before child_ holds a process. The destructor doesn't run for an object
// whose constructor threw, so nothing may be left for it to stop.
LauncherRun::LauncherRun(const fs::path &exe, const RunOptions &options,
                         const fs::path &outputFile)
    : outputFile_(outputFile), timeout_(options.timeout) {
  auto output = platform::createTruncate(utf8(outputFile), 0644);
  if (!output)
    throw std::runtime_error(output.error().text);
  // The wrapper, when there is one, runs the launcher with the run's
  // arguments.
  std::vector<std::string> line = options.wrapper;
  // With the wrapper {"env", "-i"} the program is env and its arguments are -i, the launcher's
  // path and the run's arguments. Without a wrapper the launcher is the first entry and so the
  // program itself.
  line.push_back(utf8(exe));
  line.insert(line.end(), options.args.begin(), options.args.end());
  platform::Command command{.program = line.front(),
                            .args = {line.begin() + 1, line.end()},
                            .workDir = {},
                            .env = mergedEnvironment(options.env),
                            .searchPath = false};
  auto child = platform::spawn(command, &*output);
  if (!child)
    throw std::runtime_error(child.error().text);
  child_ = std::move(*child);
}

LauncherRun::~LauncherRun() {
  // A saved status means that the process has already been collected; otherwise it is killed and
  // waited for, so that no zombie stays behind.
  if (!status_) {
    child_.kill();
    (void)child_.wait();
  }
}

int LauncherRun::wait() {
  // The child can be collected only once, so later calls return the saved status.
  if (status_)
    return *status_;
  std::atomic<bool> done{false};
  // The watchdog calls kill while this thread is inside child_.wait(), the overlap that
  // waitWhileKilled provokes on purpose. Its 20 ms steps limit how long a finished run waits for
  // the join.
  std::thread watchdog([this, &done] {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (!done.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop ends for either reason, so done is asked again before the run counts as timed out.
    if (!done.load()) {
      timedOut_ = true;
      child_.kill();
    }
  });
  status_ = child_.wait();
  done.store(true);
  // The join comes before done goes out of scope, and it makes timedOut_ readable on this thread
  // without a lock.
  watchdog.join();
  return *status_;
}

std::string LauncherRun::output() const { return readText(outputFile_); }

bool LauncherRun::awaitLine(const std::string &prefix,
                            std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto &line : lines(output()))
      if (line.rfind(prefix, 0) == 0)
        return true;
    // Nobody may have waited for the launcher yet, so this relies on processGone counting a zombie
    // as ended.
    if (processGone(pid()))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The launcher may have written its last lines between the reading above and its end, so the
  // output is searched once more.
  for (const auto &line : lines(output()))
    if (line.rfind(prefix, 0) == 0)
      return true;
  return false;
}

RunOptions withEnv(std::map<std::string, std::string> env) {
  RunOptions options;
  options.env = std::move(env);
  return options;
}

RunResult runLauncher(const fs::path &exe, const RunOptions &options) {
  TempDir temp("launcher-output");
  // run is declared after temp and so is destroyed first: the process is gone before the folder
  // with its output file is removed.
  LauncherRun run(exe, options, temp.path() / "console.txt");
  RunResult result;
  result.status = run.wait();
  result.output = run.output();
  result.timedOut = run.timedOut();
  return result;
}

} // namespace launcher::test
