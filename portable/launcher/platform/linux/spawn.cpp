// Linux (glibc): closing every descriptor from a number up, as a file action
// of posix_spawn and in a forked child; the signals a child must put back to
// default; a child that shares the launcher's memory until its exec, in the
// run's cgroup from its start where it has one.
#include "platform/linux/procfs.hpp"
#include "platform/posix/internals.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>
#include <unistd.h>

namespace launcher::platform::posix {

int closeOtherDescriptors(posix_spawn_file_actions_t *actions,
                          short * /*flags*/) {
  return ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}

// closefrom is async-signal-safe: close_range, or a walk of /proc/self/fd
// without allocating where the kernel lacks that.
void closeDescriptorsFrom(int first) { ::closefrom(first); }

SignalBits signalsNotDefault() {
  // "SigIgn:\t0000000000001000": sixteen hex digits each, one line read
  // instead of a call for every signal in the child, while the launcher
  // waits for it.
  const std::string status = linux_proc::readProcFile("/proc/self/status");
  SignalBits handled = 0;
  int found = 0;
  for (const std::string_view line : linux_proc::linesOf(status)) {
    if (!line.starts_with("SigIgn:") && !line.starts_with("SigCgt:"))
      continue;
    std::string_view digits = line.substr(line.find(':') + 1);
    while (!digits.empty() && (digits.front() == '\t' || digits.front() == ' '))
      digits.remove_prefix(1);
    SignalBits bits = 0;
    const auto parsed =
        std::from_chars(digits.data(), digits.data() + digits.size(), bits, 16);
    if (digits.empty() || parsed.ec != std::errc{} ||
        parsed.ptr != digits.data() + digits.size())
      return kEverySignal;
    handled |= bits;
    ++found;
  }
  return found == 2 ? handled : kEverySignal;
}

pid_t startSharingMemory(int (*child)(void *), void *argument) {
  // The child runs on this thread's stack, below this frame, and never
  // returns into it: child() ends in exec or _exit. (ThreadSanitizer,
  // which cannot follow a child that shares its memory, makes vfork a
  // fork.)
  const pid_t pid = ::vfork();
  if (pid == 0)
    ::_exit(child(argument));
  return pid;
}

namespace {

// clone3's arguments up to the cgroup (the kernel's struct clone_args,
// CLONE_ARGS_SIZE_VER2).
struct CloneArgs {
  std::uint64_t flags;
  std::uint64_t pidfd;
  std::uint64_t childTid;
  std::uint64_t parentTid;
  std::uint64_t exitSignal;
  std::uint64_t stack;
  std::uint64_t stackSize;
  std::uint64_t tls;
  std::uint64_t setTid;
  std::uint64_t setTidSize;
  std::uint64_t cgroup;
};
static_assert(sizeof(CloneArgs) == 88);

constexpr std::uint64_t kCloneVm = 0x100;
constexpr std::uint64_t kCloneVfork = 0x4000;
constexpr std::uint64_t kCloneIntoCgroup = 0x200000000ULL;

// The child's stack. Starts are one at a time (spawn() holds the children's
// lock until the child has exec'd or ended, which the caller waits for), so
// one will do; untouched pages cost nothing.
alignas(64) unsigned char childStack[64 * 1024];

} // namespace

} // namespace launcher::platform::posix

// clone3 with the child on a stack of its own: the child returns from the
// call on that stack, so it must call child(argument) and _exit from there,
// never return into a C++ frame. The parent gets the id, or -errno.
extern "C" long launcher_clone3_run(void *args, std::size_t size,
                                    int (*child)(void *), void *argument);

#if defined(__x86_64__)
// syscall keeps every register but rax, rcx and r11: the child finds child
// and argument in r8 and r9, and its stack pointer at the stack's top.
asm(R"(
  .text
  .globl launcher_clone3_run
  .hidden launcher_clone3_run
  .type launcher_clone3_run, @function
launcher_clone3_run:
  .cfi_startproc
  movq %rdx, %r8
  movq %rcx, %r9
  movl $435, %eax
  syscall
  testq %rax, %rax
  jz 1f
  ret
1:
  .cfi_undefined rip
  xorl %ebp, %ebp
  andq $-16, %rsp
  movq %r9, %rdi
  callq *%r8
  movl %eax, %edi
  movl $60, %eax
  syscall
  hlt
  .cfi_endproc
  .size launcher_clone3_run, .-launcher_clone3_run
)");
constexpr bool kHasClone3Run = true;
#else
extern "C" long launcher_clone3_run(void *, std::size_t, int (*)(void *),
                                    void *) {
  return -ENOSYS;
}
constexpr bool kHasClone3Run = false;
#endif

namespace launcher::platform::posix {

pid_t startSharingMemoryIn(int group, int (*child)(void *), void *argument) {
  // The sanitizers can't follow a process that shares their memory and
  // runs on a stack they don't know: sanitized builds take vfork and the
  // move.
  if (!kHasClone3Run || kSanitized || group < 0) {
    errno = ENOSYS;
    return -1;
  }
  // As vfork, and in the cgroup from the start.
  CloneArgs args{};
  args.flags = kCloneVm | kCloneVfork | kCloneIntoCgroup;
  args.exitSignal = SIGCHLD;
  args.stack = reinterpret_cast<std::uintptr_t>(childStack);
  args.stackSize = sizeof childStack;
  args.cgroup = static_cast<std::uint64_t>(group);
  const long pid = launcher_clone3_run(&args, sizeof args, child, argument);
  if (pid < 0) {
    errno = static_cast<int>(-pid);
    return -1;
  }
  return static_cast<pid_t>(pid);
}

} // namespace launcher::platform::posix
