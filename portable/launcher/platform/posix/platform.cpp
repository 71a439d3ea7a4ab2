// POSIX implementation of the platform layer (Linux; the stand-in for the
// Windows facilities on development machines).
#include "platform.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

extern char **environ;

namespace launcher::platform {

const char kPathSeparator = '/';

namespace {

Error systemError(std::string_view what, int err) {
  return Error{std::string(what) + ": " + std::strerror(err)};
}

Error lastError(std::string_view what) { return systemError(what, errno); }

// A write to a closed pipe or socket must come back as an error, never end
// the launcher. Children get default signal handling back at spawn.
const bool kIgnoreSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// A standard handle that the launcher was started without would be the
// number of the next file it opens: with standard output closed, every line
// went into the launcher log twice, as output and as the log. Each closed
// one is put on the null device (open takes the lowest free number, which
// is that handle's, as the lower ones are open by then).
const bool kStandardHandlesOpen = [] {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF)
      (void)::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  return true;
}();

sigset_t consoleSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void closeFd(std::intptr_t fd) {
  if (fd >= 0)
    ::close(static_cast<int>(fd));
}

} // namespace

// ---------------------------------------------------------------------------
// Paths

RuntimeLayout nativeLayout() {
  utsname name{};
  if (::uname(&name) != 0)
    return posixLayout("x86_64");
  return posixLayout(name.machine);
}

std::string executablePath() {
  char *resolved = ::realpath("/proc/self/exe", nullptr);
  if (resolved == nullptr)
    return {};
  std::string path(resolved);
  std::free(resolved);
  return path;
}

std::optional<std::string> tempDir() {
  // /tmp is shared by every user: a fixed name there could be planted by
  // another user as a link. Use a folder of the user's own, private to it.
  const char *base = std::getenv("TMPDIR");
  std::string dir = (base != nullptr && base[0] == '/') ? base : "/tmp";
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  dir += "/torvanel-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::nullopt;
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0)
    return std::nullopt;
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::nullopt;
  return dir;
}

// ---------------------------------------------------------------------------
// Files

File &File::operator=(File &&other) noexcept {
  if (this != &other) {
    closeFd(native_);
    native_ = other.release();
  }
  return *this;
}

File::~File() { closeFd(native_); }

bool exists(const std::string &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool isDirectory(const std::string &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Result<void> makeDirs(const std::string &dir) {
  if (dir.empty())
    return std::unexpected(Error{"mkdir: empty path"});
  if (isDirectory(dir))
    return {};
  for (std::size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/')
      continue;
    const std::string prefix = dir.substr(0, at);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
      return std::unexpected(lastError("mkdir " + prefix));
  }
  if (!isDirectory(dir))
    return std::unexpected(Error{"mkdir " + dir + ": not a directory"});
  return {};
}

Result<File> createTruncate(const std::string &path, unsigned mode) {
  // Never through a link (O_NOFOLLOW): one planted where a file of the run
  // goes would have someone else's file emptied and overwritten.
  // Appending: when a second start empties a log that a running launcher
  // still writes, the running one goes on at the new end instead of leaving
  // a hole of zero bytes before its next line.
  const int fd =
      ::open(path.c_str(),
             O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
             static_cast<mode_t>(mode));
  if (fd < 0)
    return std::unexpected(lastError("open " + path));
  return File{fd};
}

namespace {
WriteOutcome writeFd(int fd, std::string_view data) {
  WriteOutcome outcome;
  while (outcome.written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + outcome.written,
                              data.size() - outcome.written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      outcome.error = lastError("write");
      break;
    }
    if (n == 0) {
      outcome.error = Error{"write: no progress"};
      break;
    }
    outcome.written += static_cast<std::size_t>(n);
  }
  return outcome;
}
} // namespace

WriteOutcome writeFile(const File &file, std::string_view data) {
  return writeFd(static_cast<int>(file.native()), data);
}

WriteOutcome writeStdout(std::string_view data) {
  return writeFd(STDOUT_FILENO, data);
}

std::optional<char> readStdinByte() {
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1)
      return c;
    if (n < 0 && errno == EINTR)
      continue;
    return std::nullopt;
  }
}

Result<void> removeFile(const std::string &path) {
  if (::unlink(path.c_str()) != 0)
    return std::unexpected(lastError("unlink " + path));
  return {};
}

namespace {

// Empties the folder open as dirFd, never following a link.
Result<void> emptyFolder(int dirFd) {
  DIR *dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    return std::unexpected(lastError("fdopendir"));
  }
  std::optional<Error> firstError;
  while (dirent *entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) !=
        0) {
      firstError = firstError.value_or(lastError("stat " + std::string(name)));
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      const int child =
          ::openat(::dirfd(dir), entry->d_name,
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        firstError =
            firstError.value_or(lastError("open " + std::string(name)));
        continue;
      }
      if (auto emptied = emptyFolder(child); !emptied)
        firstError = firstError.value_or(emptied.error());
      if (::unlinkat(::dirfd(dir), entry->d_name, AT_REMOVEDIR) != 0)
        firstError =
            firstError.value_or(lastError("rmdir " + std::string(name)));
    } else if (::unlinkat(::dirfd(dir), entry->d_name, 0) != 0) {
      firstError =
          firstError.value_or(lastError("unlink " + std::string(name)));
    }
  }
  ::closedir(dir);
  if (firstError)
    return std::unexpected(*firstError);
  return {};
}

} // namespace

Result<void> removeTree(const std::string &path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT)
      return {};
    return std::unexpected(lastError("stat " + path));
  }
  if (!S_ISDIR(info.st_mode))
    return removeFile(path);
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(lastError("open " + path));
  auto emptied = emptyFolder(fd);
  if (::rmdir(path.c_str()) != 0)
    return std::unexpected(emptied ? lastError("rmdir " + path)
                                   : emptied.error());
  return {};
}

Result<std::string> readFile(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(lastError("open " + path));
  File file{fd};
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::unexpected(lastError("read " + path));
    if (n == 0)
      return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// ---------------------------------------------------------------------------
// Environment and process end

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    env.emplace_back(*entry);
  return env;
}

void exitNow(int status) { ::_exit(status); }

// ---------------------------------------------------------------------------
// Processes

// The id is signalled only while the process is known not to have been
// reaped: wait() first waits without reaping, and reaps under the lock that
// kill() takes, so the id can never belong to another process by then.
struct Child::State {
  pid_t pid = -1;
  std::mutex lock;
  bool reaped = false;
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child() noexcept = default;
Child::Child(Child &&other) noexcept = default;
Child &Child::operator=(Child &&other) noexcept = default;
Child::~Child() = default;

bool Child::started() const { return state_ != nullptr; }

long Child::id() const { return state_ ? state_->pid : -1; }

void Child::kill() {
  if (!state_)
    return;
  std::lock_guard guard(state_->lock);
  if (!state_->reaped)
    ::kill(state_->pid, SIGKILL);
}

int Child::wait() {
  if (!state_)
    return -1;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info,
                  WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR)
      break;
  }
  std::lock_guard guard(state_->lock);
  if (state_->reaped)
    return -1;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(state_->pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  state_->reaped = true;
  if (got < 0)
    return -1;
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

namespace {

class SpawnActions {
public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_)
      ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions &) = delete;
  SpawnActions &operator=(const SpawnActions &) = delete;
  posix_spawn_file_actions_t *get() { return &actions_; }
  bool ok() const { return ok_; }

private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_)
      ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes &) = delete;
  SpawnAttributes &operator=(const SpawnAttributes &) = delete;
  posix_spawnattr_t *get() { return &attr_; }
  bool ok() const { return ok_; }

private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

} // namespace

Result<Child> spawn(const Command &command, const File *output) {
  const std::string &program = command.program;
  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok())
    return std::unexpected(Error{program + ": posix_spawn setup failed"});

  int err = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO,
                                               "/dev/null", O_RDONLY, 0);
  if (err == 0 && output != nullptr && output->valid()) {
    const int fd = static_cast<int>(output->native());
    err = ::posix_spawn_file_actions_adddup2(actions.get(), fd, STDOUT_FILENO);
    if (err == 0)
      err =
          ::posix_spawn_file_actions_adddup2(actions.get(), fd, STDERR_FILENO);
  } else if (err == 0) {
    err = ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO,
                                             "/dev/null", O_WRONLY, 0);
    if (err == 0)
      err = ::posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO,
                                               STDERR_FILENO);
  }
  // Descriptors the launcher itself inherited without close-on-exec stay
  // out of the child too.
  if (err == 0)
    err = ::posix_spawn_file_actions_addclosefrom_np(actions.get(),
                                                     STDERR_FILENO + 1);
  if (err == 0 && !command.workDir.empty())
    err = ::posix_spawn_file_actions_addchdir_np(actions.get(),
                                                 command.workDir.c_str());
  if (err != 0)
    return std::unexpected(systemError(program + ": posix_spawn actions", err));

  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  err = ::posix_spawnattr_setsigmask(attributes.get(), &none);
  if (err == 0)
    err = ::posix_spawnattr_setsigdefault(attributes.get(), &all);
  if (err == 0)
    err = ::posix_spawnattr_setflags(
        attributes.get(),
        static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  if (err != 0)
    return std::unexpected(
        systemError(program + ": posix_spawn attributes", err));

  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const auto &arg : command.args)
    argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char *> envp;
  for (const auto &entry : command.env)
    envp.push_back(const_cast<char *>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  err = command.searchPath
            ? ::posix_spawnp(&pid, program.c_str(), actions.get(),
                             attributes.get(), argv.data(), envp.data())
            : ::posix_spawn(&pid, program.c_str(), actions.get(),
                            attributes.get(), argv.data(), envp.data());
  if (err != 0)
    return std::unexpected(systemError(program, err));
  auto state = std::make_unique<Child::State>();
  state->pid = pid;
  return Child{std::move(state)};
}

std::thread startTask(std::function<void()> task) {
  // The new thread inherits the mask: console signals stay blocked there, so
  // they can only reach the launcher's own handling (or the main thread's
  // default action before that is installed).
  const sigset_t blocked = consoleSignals();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  std::thread thread(std::move(task));
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

// ---------------------------------------------------------------------------
// Console events: SIGINT is the interrupt; SIGTERM and SIGHUP (terminal
// closed, logout, shutdown) the termination. They are taken synchronously
// with sigwait, never in an asynchronous handler.

void watchConsoleEvents() {
  const sigset_t set = consoleSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitConsoleEvent() {
  const sigset_t set = consoleSignals();
  int received = 0;
  while (::sigwait(&set, &received) != 0) {
  }
}

// ---------------------------------------------------------------------------
// Loopback TCP

Socket &Socket::operator=(Socket &&other) noexcept {
  if (this != &other) {
    closeFd(native_);
    native_ = other.native_;
    other.native_ = kInvalid;
  }
  return *this;
}

Socket::~Socket() { closeFd(native_); }

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int millisecondsUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0)
    return 0;
  return static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits for events on fd until deadline: 1 ready, 0 timed out, -1 error.
int pollUntil(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int n = ::poll(&entry, 1, millisecondsUntil(deadline));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return n;
    return 1;
  }
}

} // namespace

Result<void> tryListen(std::uint16_t port) {
  Socket socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!socket.valid())
    return std::unexpected(lastError("socket"));
  const int fd = static_cast<int>(socket.native());
  // A port left in TIME_WAIT by an earlier run counts as free: the
  // companions bind it the same way.
  const int yes = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0)
    return std::unexpected(lastError("setsockopt SO_REUSEADDR"));
  const sockaddr_in address = loopback(port);
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&address),
             sizeof address) != 0)
    return std::unexpected(lastError("bind"));
  if (::listen(fd, 1) != 0)
    return std::unexpected(lastError("listen"));
  return {};
}

Result<Socket> connectLoopback(std::uint16_t port, Clock::time_point deadline) {
  Socket socket{
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (!socket.valid())
    return std::unexpected(lastError("socket"));
  const int fd = static_cast<int>(socket.native());
  const sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address),
                sizeof address) == 0)
    return socket;
  if (errno != EINPROGRESS && errno != EINTR)
    return std::unexpected(lastError("connect"));
  const int ready = pollUntil(fd, POLLOUT, deadline);
  if (ready < 0)
    return std::unexpected(lastError("poll"));
  if (ready == 0)
    return std::unexpected(Error{"connect: timed out"});
  int err = 0;
  socklen_t length = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0)
    return std::unexpected(lastError("getsockopt SO_ERROR"));
  if (err != 0)
    return std::unexpected(systemError("connect", err));
  return socket;
}

Result<void> sendAll(const Socket &socket, std::string_view data,
                     Clock::time_point deadline) {
  const int fd = static_cast<int>(socket.native());
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n =
        ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected(lastError("send"));
    const int ready = pollUntil(fd, POLLOUT, deadline);
    if (ready < 0)
      return std::unexpected(lastError("poll"));
    if (ready == 0)
      return std::unexpected(Error{"send: timed out"});
  }
  return {};
}

Result<std::size_t> receive(const Socket &socket, char *buffer,
                            std::size_t size, Clock::time_point deadline) {
  const int fd = static_cast<int>(socket.native());
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected(lastError("recv"));
    const int ready = pollUntil(fd, POLLIN, deadline);
    if (ready < 0)
      return std::unexpected(lastError("poll"));
    if (ready == 0)
      return std::unexpected(Error{"receive: timed out"});
  }
}

} // namespace launcher::platform
