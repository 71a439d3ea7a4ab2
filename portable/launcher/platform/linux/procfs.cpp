// Linux: reading the process table from /proc.
#include "platform/linux/procfs.hpp"
#include "platform/posix/internals.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace launcher::platform::linux_proc {

namespace {

// The content of a file below /proc: to its end, or only what its first
// read gives.
std::string readProc(const std::string &path, bool firstReadOnly) {
  std::string text;
  const posix::Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  // A file that can't be opened gives the same empty text as an empty one; parseStat refuses that
  // text, so callers building a Process need no error path of their own.
  if (!file.valid())
    return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    // An error after some reads ends the text where it stands: what was read so far is returned,
    // not dropped.
    if (got <= 0)
      break;
    text.append(buffer, static_cast<std::size_t>(got));
    // A read that fills the buffer may have cut the record, so only one shorter than 4096 bytes
    // ends it early.
    if (firstReadOnly && static_cast<std::size_t>(got) < sizeof buffer)
      break;
  }
  return text;
}

} // namespace

std::string readProcFile(const std::string &path) {
  return readProc(path, false);
}

std::string readProcRecord(const std::string &path) {
  return readProc(path, true);
}

namespace {

// "pid (name) state ppid pgrp session ...": the name may hold anything,
// parentheses and blanks included, so the fields are read after its last ')'.
bool parseStat(const std::string &stat, Process &process) {
  const auto close = stat.rfind(')');
  // In "7 (a) b) S 1 7 7" the last ')' is at 7, the state at 9 and the numbers start at 10. The
  // size check keeps the state inside the text and rest at worst on its terminator, where strtol
  // gives 0.
  if (close == std::string::npos || close + 2 >= stat.size())
    return false;
  process.state = stat[close + 2];
  const char *rest = stat.c_str() + close + 3;
  char *end = nullptr;
  process.parent = static_cast<pid_t>(std::strtol(rest, &end, 10));
  // Parsed only to move end past the process group, on to the session.
  const long group = std::strtol(end, &end, 10);
  (void)group;
  process.session = static_cast<pid_t>(std::strtol(end, &end, 10));
  return true;
}

} // namespace

std::vector<Process> processes() {
  std::vector<Process> found;
  const posix::Folder proc{::opendir("/proc")};
  if (proc == nullptr)
    return found;
  while (const dirent *entry = ::readdir(proc.get())) {
    char *end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Names such as "self" parse to 0, and one with digits and then letters stops before its end:
    // neither is a process.
    if (pid <= 0 || *end != '\0')
      continue;
    Process process;
    process.pid = static_cast<pid_t>(pid);
    // A process that ended since readdir gives an empty record and is left out.
    if (parseStat(
            readProcRecord("/proc/" + std::string(entry->d_name) + "/stat"),
            process))
      found.push_back(process);
  }
  return found;
}

std::optional<Process> processOf(pid_t pid) {
  Process process;
  // parseStat fills in the state, parent and session, but not the pid.
  process.pid = pid;
  if (!parseStat(readProcRecord("/proc/" + std::to_string(pid) + "/stat"),
                 process))
    return std::nullopt;
  return process;
}

std::vector<Process> childrenOf(pid_t parent,
                                const std::function<bool(pid_t)> &skipped) {
  const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
  // Whether the kernel keeps the lists is asked once: it can't change.
  static const bool listsKept =
      ::access(("/proc/self/task/" + std::to_string(::getpid()) + "/children")
                   .c_str(),
               R_OK) == 0;
  if (!listsKept) {
    std::vector<Process> children;
    for (const auto &process : processes())
      if (process.parent == parent && !(skipped && skipped(process.pid)))
        children.push_back(process);
    return children;
  }
  std::vector<Process> children;
  const posix::Folder threads{::opendir(tasks.c_str())};
  if (threads == nullptr)
    return children;
  // The kernel lists a child under the thread that made it, so each thread's list is read.
  while (const dirent *thread = ::readdir(threads.get())) {
    if (thread->d_name[0] == '.')
      continue;
    const std::string list =
        readProcRecord(tasks + "/" + thread->d_name + "/children");
    const char *at = list.c_str();
    for (;;) {
      char *end = nullptr;
      const long pid = std::strtol(at, &end, 10);
      // For "12 34 " strtol gives 12, then 34, then finds no digits and leaves end at at: the list
      // is done.
      if (end == at)
        break;
      at = end;
      // Asked before the child's stat is opened, so a skipped pid costs no read.
      if (skipped && skipped(static_cast<pid_t>(pid)))
        continue;
      Process process;
      process.pid = static_cast<pid_t>(pid);
      // The child may have ended since the list was read and its pid gone to another process: the
      // parent is checked again.
      if (parseStat(readProcRecord("/proc/" + std::to_string(pid) + "/stat"),
                    process) &&
          process.parent == parent)
        children.push_back(process);
    }
  }
  return children;
}

// The lines are views into text, which must outlive them. "a\n\nb" gives "a", "" and "b"; a final
// line break adds no empty line.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    lines.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

std::string_view nextField(std::string_view line, std::size_t &at) {
  // From at 0, "36  25" gives "36" and leaves at on 2; the next call skips both blanks and gives
  // "25".
  while (at < line.size() && line[at] == ' ')
    ++at;
  const std::size_t begin = at;
  while (at < line.size() && line[at] != ' ')
    ++at;
  return line.substr(begin, at - begin);
}

} // namespace launcher::platform::linux_proc
