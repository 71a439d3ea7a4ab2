// Linux: the process table as /proc shows it, for the files of this folder.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace launcher::platform::linux_proc {

struct Process {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t session = 0;
  char state = '?'; // 'Z' for a zombie, as /proc/<pid>/stat shows it
};

// Every process visible in /proc (those that end while it is read may be
// missing).
std::vector<Process> processes();

// The children of the process parent (zombies included). From the kernel's
// lists of each thread's children where it keeps them
// (CONFIG_PROC_CHILDREN, in most distributions' kernels), else from a scan
// of every process.
std::vector<Process> childrenOf(pid_t parent);

// The whole content of a file below /proc; nothing when it can't be read.
std::string readProcFile(const std::string &path);

} // namespace launcher::platform::linux_proc
