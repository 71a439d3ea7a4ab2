// Linux: the process table as /proc shows it, for the files of this folder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// The children of the process parent (zombies included), but those that
// skipped names (nothing of them is read). From the kernel's lists of each
// thread's children where it keeps them (CONFIG_PROC_CHILDREN, in most
// distributions' kernels), else from a scan of every process.
std::vector<Process>
childrenOf(pid_t parent, const std::function<bool(pid_t)> &skipped = nullptr);

// The process pid as /proc shows it now; nothing when it has ended.
std::optional<Process> processOf(pid_t pid);

// The whole content of a file below /proc, read to its end (the kernel
// gives a file of many lines, such as maps or mountinfo, a page at a time);
// nothing when it can't be read.
std::string readProcFile(const std::string &path);

// A file below /proc that the kernel makes whole at the first read (a
// process's stat, a thread's children): that read only, so that a scan of
// the process table costs one read per process.
std::string readProcRecord(const std::string &path);

// The lines of a text read from /proc, without their line breaks.
std::vector<std::string_view> linesOf(std::string_view text);

// The next field of a line after at, fields separated by blanks; at moves
// past it. Empty at the line's end.
std::string_view nextField(std::string_view line, std::size_t &at);

} // namespace launcher::platform::linux_proc
