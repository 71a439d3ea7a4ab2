// Linux: the run's process tree, kept so that nothing a companion started
// outlives the launcher, however the launcher ends: what the run's cgroup
// (run_group.cpp), the keeper that ends the tree with the launcher
// (keeper.cpp) and the keeper as the companions' parent (kept_children.cpp)
// share.
#pragma once

#include "platform/posix/internals.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace launcher::platform::posix {

struct RunTree {
  std::string group;     // the run's cgroup folder; empty: none
  std::string within;    // its path in the hierarchy, as /proc/<pid>/cgroup
                         // names it
  int folder = -1;       // that folder, open
  int procs = -1;        // its cgroup.procs, open for writing
  int kill = -1;         // its cgroup.kill, open for writing
  int lifeline = -1;     // the write end the launcher holds
  pid_t keeper = -1;     // the keeper's id while it runs
  bool parents = false;  // the keeper is the companions' parent
  std::string markStart; // what every companion mark of the run starts
                         // with (see companionMarkStart)
};

// The run's tree, one for the launcher's life.
RunTree &runTree();

// Makes the run's cgroup below the launcher's own, with both control files
// open; nothing when the system or the launcher's rights don't allow it.
void makeRunGroup(RunTree &tree);

// "/proc/<pid>/<leaf>" into out (room for 64 bytes), without allocating;
// taskPath, "/proc/<pid>/task/<pid>/<leaf>" (room for 96).
void procPath(char *out, long pid, const char *leaf);
void taskPath(char *out, long pid, const char *leaf);

// The file at path read into buffer until its end or room bytes, without
// allocating: the bytes read, -1 when it can't be opened.
long readWhole(const char *path, char *buffer, std::size_t room);

// visit(pid) for every process in /proc but the caller, without allocating
// (async-signal-safe: the keeper's own buffer is static, as its stack is
// the launcher's, of unknown room).
template <typename Visit> void forEachOtherProcess(Visit visit) {
  static char listing[8192];
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0)
    return;
  const pid_t self = ::getpid();
  for (;;) {
    const long got = ::syscall(SYS_getdents64, proc, listing, sizeof listing);
    if (got <= 0)
      break;
    for (long at = 0; at < got;) {
      const auto *entry = reinterpret_cast<const dirent64 *>(listing + at);
      at += entry->d_reclen;
      long pid = 0;
      const char *name = entry->d_name;
      for (; *name >= '0' && *name <= '9'; ++name)
        pid = pid * 10 + (*name - '0');
      if (*name == '\0' && pid > 0 && pid != self)
        visit(pid);
    }
  }
  ::close(proc);
}

// The keeper's stack: it shares the launcher's memory (see startKeeper).
// A companion's start runs on it too, below the keeper's frame.
constexpr unsigned long kKeeperStackSize = 128 * 1024;
extern unsigned char keeperStack[kKeeperStackSize];

// Starts the keeper as the companions' parent (see kept_children.cpp);
// false when it can't be one here. Before any thread of the launcher's.
bool startParentKeeper(RunTree &tree);

// The parent keeper has ended (the launcher saw it): the companions ended
// with it, and what they started is the launcher's.
void parentKeeperGone();

} // namespace launcher::platform::posix
