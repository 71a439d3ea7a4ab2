// Linux (glibc): closing every descriptor from a number up, as a file action
// of posix_spawn and in a forked child; a child that shares the launcher's
// memory until its exec.
#include "platform/posix/internals.hpp"

#include <cerrno>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

namespace launcher::platform::posix {

int closeOtherDescriptors(posix_spawn_file_actions_t *actions,
                          short * /*flags*/) {
  return ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}

// closefrom is async-signal-safe: close_range, or a walk of /proc/self/fd
// without allocating where the kernel lacks that.
void closeDescriptorsFrom(int first) { ::closefrom(first); }

namespace {

// The child's stack until its exec: what glibc's posix_spawn gives its
// child (it starts children the same way), with room for the few calls the
// child makes.
constexpr std::size_t kChildStack = 64 * 1024;

// An anonymous mapping, unmapped when it goes.
class Mapping {
public:
  explicit Mapping(std::size_t size)
      : size_(size),
        at_(::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {}
  Mapping(const Mapping &) = delete;
  Mapping &operator=(const Mapping &) = delete;
  ~Mapping() {
    if (valid())
      ::munmap(at_, size_);
  }
  bool valid() const { return at_ != MAP_FAILED; }
  // The stack's start: it grows down from the mapping's end.
  void *top() const { return static_cast<char *>(at_) + size_; }

private:
  std::size_t size_;
  void *at_;
};

} // namespace

pid_t startSharingMemory(int (*child)(void *), void *argument) {
  const Mapping stack(kChildStack);
  if (!stack.valid())
    return -1; // errno from mmap
  // CLONE_VFORK: this thread resumes once the child has exec'd or exited,
  // so the stack is free again when it is unmapped.
  return ::clone(child, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD,
                 argument);
}

} // namespace launcher::platform::posix
