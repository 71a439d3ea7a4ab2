#include "support/network_namespace.hpp"

#ifdef _WIN32

namespace launcher::test {

platform::Result<void> enterOwnNetwork() {
  return std::unexpected(platform::Error{"Windows has no network namespaces"});
}

} // namespace launcher::test

#else

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace launcher::test {
namespace {

platform::Error systemError(const std::string &call, int code) {
  return {call + ": " + std::strerror(code)};
}

// Closes a descriptor when the scope ends.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

platform::Result<void> writeProcFile(const char *path,
                                     const std::string &text) {
  const Fd file(::open(path, O_WRONLY | O_CLOEXEC));
  if (file.get() < 0)
    return std::unexpected(systemError(std::string("open ") + path, errno));
  if (::write(file.get(), text.data(), text.size()) !=
      static_cast<ssize_t>(text.size()))
    return std::unexpected(systemError(std::string("write ") + path, errno));
  return {};
}

// A user namespace in which this process keeps its own user and group id,
// with a network namespace that it owns.
platform::Result<void> enterUserAndNetwork() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return std::unexpected(
        systemError("unshare(CLONE_NEWUSER | CLONE_NEWNET)", errno));
  // Without a helper, a process may map only its own ids, and only once it
  // gave up setgroups(2).
  // (Kernels older than 3.19 have no such file and no such rule.)
  if (::access("/proc/self/setgroups", F_OK) == 0) {
    if (auto denied = writeProcFile("/proc/self/setgroups", "deny"); !denied)
      return denied;
  }
  if (auto mapped =
          writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " +
                                                  std::to_string(uid) + " 1\n");
      !mapped)
    return mapped;
  return writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " +
                                                 std::to_string(gid) + " 1\n");
}

platform::Result<void> bringLoopbackUp() {
  const Fd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (control.get() < 0)
    return std::unexpected(systemError("socket", errno));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0)
    return std::unexpected(systemError("ioctl(SIOCGIFFLAGS, lo)", errno));
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(control.get(), SIOCSIFFLAGS, &request) != 0)
    return std::unexpected(systemError("ioctl(SIOCSIFFLAGS, lo)", errno));
  return {};
}

// The capabilities that a new user namespace grants go again: the tests
// see files and processes as the user they run as.
platform::Result<void> dropCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capset, &header, none) != 0)
    return std::unexpected(systemError("capset", errno));
  return {};
}

} // namespace

platform::Result<void> enterOwnNetwork() {
  // A process with CAP_SYS_ADMIN (root) makes the network namespace alone
  // and stays root, so that it can still start programs as another user.
  bool viaUserNamespace = false;
  if (::unshare(CLONE_NEWNET) != 0) {
    if (errno != EPERM)
      return std::unexpected(systemError("unshare(CLONE_NEWNET)", errno));
    if (auto entered = enterUserAndNetwork(); !entered)
      return entered;
    viaUserNamespace = true;
  }
  if (auto up = bringLoopbackUp(); !up)
    return up;
  if (viaUserNamespace)
    return dropCapabilities();
  return {};
}

} // namespace launcher::test

#endif
