// Linux: a thread's own CPU and I/O priority.
#include "platform/tasks.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace launcher::platform {

namespace {

// From linux/ioprio.h, which the C library does not wrap: the idle class
// gets disk time only when no other process wants the disk (with a
// scheduler that keeps classes apart: BFQ, mq-deadline; "none" does not).
// "who" 0 with IOPRIO_WHO_PROCESS is the calling thread (ioprio_set(2)).
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

// The weakest nice value; unprivileged threads may always lower themselves.
constexpr int kLowestNice = 19;

} // namespace

bool lowerThreadPriority() {
  const bool io = ::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0,
                            kIoprioClassIdle << kIoprioClassShift) == 0;
  // On Linux the nice value belongs to each thread: PRIO_PROCESS with a
  // thread id changes that thread alone (setpriority(2), NOTES).
  const bool cpu = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()),
                                 kLowestNice) == 0;
  return io && cpu;
}

} // namespace launcher::platform
