// Linux: the run's cgroup, the part of the run's process tree that the
// kernel holds together.
//
// Where the launcher may make a cgroup (v2) below its own (its own is the
// user's to write: a delegated subtree of a systemd user session, a
// container's, root's), every companion joins one of the run's own before
// its exec (cgroup.procs, from the child), and whatever it starts stays
// there: a daemon's setsid and double fork change
// its session and its parent, never its cgroup. cgroup.kill ends them all at
// once (kernels from 5.14). The keeper (keeper.cpp) ends it when the
// launcher ends.
#include "platform/linux/procfs.hpp"
#include "platform/linux/run_tree.hpp"
#include "platform/posix/internals.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace launcher::platform::posix {

namespace {

// statfs's f_type of the unified hierarchy (CGROUP2_SUPER_MAGIC).
constexpr decltype(statfs::f_type) kCgroup2Magic = 0x63677270;

// The path in the unified hierarchy of the cgroup that a
// /proc/<pid>/cgroup text names ("/user.slice/…/app.slice/x.scope"), or
// empty.
std::string unifiedPath(const std::string &text) {
  std::string path;
  for (const std::string_view line : linux_proc::linesOf(text))
    if (line.starts_with("0::"))
      path = line.substr(3);
  return path;
}

// Where the unified hierarchy is mounted joined with the launcher's place
// in it ("/sys/fs/cgroup" and "/user.slice/…/app.slice/x.scope"); that
// place alone in within. Empty when the system has none.
std::string ownGroupFolder(std::string &within) {
  const std::string path =
      unifiedPath(linux_proc::readProcFile("/proc/self/cgroup"));
  if (path.empty() || path.front() != '/')
    return {};
  within = path;
  // Where systems mount it, alone or beside the first version's
  // hierarchies, when the launcher's folder is there: a statfs, not a
  // reading of every mount. (On a mount of a part of the hierarchy the
  // folder found would be another one below it: the run's cgroup would be
  // made there, and still hold the run alone.)
  for (const std::string point : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    struct statfs info {};
    if (::statfs(point.c_str(), &info) != 0 || info.f_type != kCgroup2Magic)
      continue;
    const std::string folder = path == "/" ? point : point + path;
    if (::access((folder + "/cgroup.procs").c_str(), F_OK) == 0)
      return folder;
  }
  // mountinfo: "id parent major:minor root mountpoint options ... - type
  // source superoptions". Only a mount of the hierarchy's root serves.
  const std::string mounts = linux_proc::readProcFile("/proc/self/mountinfo");
  for (const std::string_view line : linux_proc::linesOf(mounts)) {
    if (line.find(" - cgroup2 ") == std::string_view::npos)
      continue;
    std::size_t at = 0;
    for (int skipped = 0; skipped < 3; ++skipped)
      (void)linux_proc::nextField(line, at);
    const std::string_view root = linux_proc::nextField(line, at);
    const std::string point(linux_proc::nextField(line, at));
    // Names with blanks are written as octal escapes: such a mount is left
    // alone rather than misread.
    if (root == "/" && !point.empty() && point.find('\\') == std::string::npos)
      return (path == "/" ? point : point + path);
  }
  return {};
}

} // namespace

// Makes the run's cgroup below the launcher's own, with both control files
// open; nothing when the system or the launcher's rights don't allow it.
void makeRunGroup(RunTree &tree) {
  std::string within;
  const std::string own = ownGroupFolder(within);
  if (own.empty() || ::access((own + "/cgroup.procs").c_str(), W_OK) != 0)
    return;
  const std::string salt = randomHex(6);
  if (salt.empty())
    return;
  const std::string name =
      "/torvanel-plm-" + std::to_string(::getpid()) + "-" + salt;
  const std::string group = own + name;
  if (::mkdir(group.c_str(), 0755) != 0)
    return;
  const int procs =
      ::open((group + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  const int kill =
      ::open((group + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
  const int folder = ::open(group.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procs < 0 || kill < 0 || folder < 0) {
    closeFd(procs);
    closeFd(kill);
    closeFd(folder);
    (void)::rmdir(group.c_str());
    return;
  }
  tree.group = group;
  tree.within = (within == "/" ? "" : within) + name;
  tree.procs = procs;
  tree.kill = kill;
  tree.folder = folder;
}

int runTreeFolder() { return runTree().folder; }

bool outsideRunGroup(pid_t pid) {
  const std::string &within = runTree().within;
  if (within.empty())
    return false;
  const std::string path = unifiedPath(
      linux_proc::readProcFile("/proc/" + std::to_string(pid) + "/cgroup"));
  // Below it too: a cgroup that a companion made inside the run's.
  return !path.empty() && path != within &&
         !(path.starts_with(within) && path[within.size()] == '/');
}

int joinRunTree() {
  const int procs = runTree().procs;
  if (procs < 0)
    return 0;
  // "0" moves the writer itself (cgroup-v2.rst, cgroup.procs).
  return ::write(procs, "0", 1) == 1 ? 0 : errno;
}

void endRunTree() {
  const int kill = runTree().kill;
  if (kill >= 0)
    (void)!::write(kill, "1", 1);
}

} // namespace launcher::platform::posix
