// Child processes: command lines, environment blocks, starting with only the
// chosen handles inherited, waiting and stopping.
#include "platform/deadline.hpp"
#include "platform/win32/internals.hpp"

#include "cmdline.hpp"

#include <tlhelp32.h>

#include <algorithm>
#include <optional>
#include <system_error>

namespace launcher::platform {

namespace win32 {

std::wstring quoteArgument(std::wstring_view arg) {
  return quoteWindowsArgument(arg);
}

Result<std::wstring> commandLine(const std::string &program,
                                 const std::vector<std::string> &args) {
  // The program name is parsed by simpler rules than the arguments: quotes
  // only group, and backslashes are always literal. A quote can't be part of
  // a file name anyway.
  if (program.empty() || program.find_first_of("\"", 0) != program.npos ||
      program.find('\0') != program.npos)
    return std::unexpected(
        Error{"invalid program name for a command line: \"" + program + "\""});
  std::wstring line = L"\"" + toWide(program) + L"\"";
  for (const auto &arg : args) {
    if (arg.find('\0') != arg.npos)
      return std::unexpected(Error{program + ": an argument holds a NUL"});
    line += L' ';
    line += quoteArgument(toWide(arg));
  }
  return line;
}

Result<std::wstring> environmentBlock(const std::vector<std::string> &env) {
  struct Variable {
    std::wstring text;
    std::size_t nameLength;
  };
  std::vector<Variable> entries;
  entries.reserve(env.size());
  for (const auto &entry : env) {
    // Names may start with '=' (the hidden per-drive folders "=C:=C:\x").
    const auto equals = entry.find('=', 1);
    if (entry.empty() || equals == entry.npos)
      return std::unexpected(
          Error{"environment entry without a name: \"" + entry + "\""});
    if (entry.find('\0') != entry.npos)
      return std::unexpected(Error{"environment entry holds a NUL: \"" +
                                   entry.substr(0, equals) + "\""});
    std::wstring text = toWide(entry);
    const std::size_t nameLength = toWide(entry.substr(0, equals)).size();
    entries.push_back({std::move(text), nameLength});
  }
  // Windows keeps the block sorted by name, ordinally and without regard to
  // case; the order of equal names is kept.
  std::stable_sort(
      entries.begin(), entries.end(), [](const Variable &a, const Variable &b) {
        return ::CompareStringOrdinal(
                   a.text.data(), static_cast<int>(a.nameLength), b.text.data(),
                   static_cast<int>(b.nameLength), TRUE) == CSTR_LESS_THAN;
      });
  std::wstring block;
  for (const auto &entry : entries) {
    block += entry.text;
    block += L'\0';
  }
  if (entries.empty())
    block += L'\0';
  block += L'\0';
  return block;
}

std::vector<unsigned long> treeOf(const ProcessEntry &root,
                                  const std::vector<ProcessEntry> &entries) {
  std::vector<ProcessEntry> family{root};
  for (bool grown = true; grown;) {
    grown = false;
    for (const auto &entry : entries) {
      const auto known = [&](const ProcessEntry &member) {
        return member.id == entry.id;
      };
      if (std::any_of(family.begin(), family.end(), known))
        continue;
      const auto parent = std::find_if(
          family.begin(), family.end(), [&](const ProcessEntry &member) {
            return member.id == entry.parent && member.created < entry.created;
          });
      if (parent == family.end())
        continue;
      family.push_back(entry);
      grown = true;
    }
  }
  std::vector<unsigned long> ids;
  for (auto it = family.begin() + 1; it != family.end(); ++it)
    ids.push_back(it->id);
  return ids;
}

unsigned long openerCreationFlags(std::optional<unsigned long> jobLimits) {
  if (!jobLimits || (*jobLimits & JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK) != 0 ||
      (*jobLimits & JOB_OBJECT_LIMIT_BREAKAWAY_OK) == 0)
    return 0;
  return CREATE_BREAKAWAY_FROM_JOB;
}

namespace {

JobAssignment &jobAssignment() {
  static JobAssignment assign;
  return assign;
}

} // namespace

void setJobAssignment(JobAssignment assign) {
  jobAssignment() = std::move(assign);
}

} // namespace win32

using win32::asHandle;
using win32::Handle;
using win32::lastError;
using win32::nativePath;
using win32::systemMessage;
using win32::toUtf8;

namespace {

unsigned long long creationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user))
    return 0;
  return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) |
         created.dwLowDateTime;
}

// A process of the tree, held open so that its id stays its own.
struct TreeMember {
  win32::ProcessEntry entry;
  Handle process;
};

// Adds to members the processes that root (id rootId) has started, directly
// or through others, as far as they still run or are members already: each
// process of a snapshot of the system whose parent id is root's or a
// member's is opened, and taken when it was created after that parent
// (treeOf). A process whose parent ended before the launcher opened it can
// no longer be told from another process's child, and is left alone.
// Whether any was added.
bool growTree(HANDLE root, DWORD rootId, std::vector<TreeMember> &members) {
  const win32::ProcessEntry rootEntry{rootId, 0, creationTime(root)};
  const Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid())
    return false;
  std::vector<PROCESSENTRY32W> listed;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry))
    listed.push_back(entry);
  const auto isMember = [&](DWORD id) {
    return id == rootId ||
           std::any_of(members.begin(), members.end(),
                       [id](const TreeMember &m) { return m.entry.id == id; });
  };
  bool grown = false;
  for (bool again = true; again;) {
    again = false;
    for (const auto &process : listed) {
      if (isMember(process.th32ProcessID) ||
          !isMember(process.th32ParentProcessID))
        continue;
      Handle opened(::OpenProcess(
          PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE,
          FALSE, process.th32ProcessID));
      if (!opened.valid())
        continue;
      const win32::ProcessEntry candidate{process.th32ProcessID,
                                          process.th32ParentProcessID,
                                          creationTime(opened.get())};
      std::vector<win32::ProcessEntry> entries{candidate};
      for (const auto &member : members)
        entries.push_back(member.entry);
      const auto tree = win32::treeOf(rootEntry, entries);
      if (std::find(tree.begin(), tree.end(), candidate.id) == tree.end())
        continue;
      members.push_back({candidate, std::move(opened)});
      grown = again = true;
    }
  }
  return grown;
}

// Ends root and its process tree. The tree is read again after each round
// of ending until no new member turns up, so that a process started while
// its parent was being ended is not missed.
void endTree(HANDLE root, DWORD rootId) {
  ::TerminateProcess(root, 1);
  std::vector<TreeMember> members;
  for (int round = 0; round < 16 && growTree(root, rootId, members); ++round)
    for (auto &member : members)
      ::TerminateProcess(member.process.get(), 1);
}

} // namespace

void Child::kill() {
  if (!state_)
    return;
  // The whole job: the companion and whatever it started, also when the
  // companion itself has ended already.
  if (::WaitForSingleObject(state_->process.get(), 0) != WAIT_OBJECT_0)
    state_->killed = true;
  if (state_->job.valid())
    ::TerminateJobObject(state_->job.get(), 1);
  if (state_->tree)
    endTree(state_->process.get(), state_->processId);
  else
    ::TerminateProcess(state_->process.get(), 1);
}

Containment Child::containment() const {
  if (!state_)
    return Containment::Unspecified;
  if (state_->job.valid())
    return Containment::OwnJob;
  return state_->tree ? Containment::ProcessTree : Containment::Unspecified;
}

bool Child::awaitEnd(Clock::time_point deadline) {
  if (!state_)
    return true;
  const auto wait =
      static_cast<DWORD>(millisecondsUntil(deadline, INFINITE - 1));
  return ::WaitForSingleObject(state_->process.get(), wait) == WAIT_OBJECT_0;
}

void Child::awaitExit() {
  if (state_)
    (void)::WaitForSingleObject(state_->process.get(), INFINITE);
}

bool Child::ended() {
  return !state_ ||
         ::WaitForSingleObject(state_->process.get(), 0) == WAIT_OBJECT_0;
}

Result<bool> Child::ownsListener(std::uint16_t port) const {
  if (!state_)
    return false;
  const DWORD owner = state_->processId;
  if (state_->tree) {
    std::vector<TreeMember> members;
    growTree(state_->process.get(), owner, members);
    return win32::listenersOwnedBy(
        [&](DWORD pid) {
          return pid == owner ||
                 std::any_of(members.begin(), members.end(),
                             [&](const auto &m) { return m.entry.id == pid; });
        },
        port);
  }
  const HANDLE job = state_->job.get();
  return win32::listenersOwnedBy(
      [owner, job](DWORD pid) {
        if (pid == owner)
          return true;
        if (job == nullptr)
          return false;
        const Handle process(
            ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        BOOL member = FALSE;
        return process.valid() &&
               ::IsProcessInJob(process.get(), job, &member) && member;
      },
      port);
}

int Child::wait() {
  if (!state_)
    return -1;
  if (::WaitForSingleObject(state_->process.get(), INFINITE) != WAIT_OBJECT_0)
    return -1;
  DWORD code = 0;
  if (!::GetExitCodeProcess(state_->process.get(), &code))
    return -1;
  const std::lock_guard guard(state_->lock);
  state_->status = {.kind = win32::exitKindOf(code),
                    .code = code,
                    .killed = state_->killed.load()};
  return static_cast<int>(code);
}

ExitStatus Child::exitStatus() const {
  if (!state_)
    return {};
  const std::lock_guard guard(state_->lock);
  return state_->status;
}

namespace {

// An attribute list naming the only handles a child may inherit.
class HandleList {
public:
  explicit HandleList(std::vector<HANDLE> handles)
      : handles_(std::move(handles)) {}
  HandleList(const HandleList &) = delete;
  HandleList &operator=(const HandleList &) = delete;
  ~HandleList() {
    if (initialized_)
      ::DeleteProcThreadAttributeList(list());
  }

  Result<LPPROC_THREAD_ATTRIBUTE_LIST> build() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0)
      return std::unexpected(lastError("InitializeProcThreadAttributeList"));
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size))
      return std::unexpected(lastError("InitializeProcThreadAttributeList"));
    initialized_ = true;
    if (!::UpdateProcThreadAttribute(
            list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
            handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      return std::unexpected(lastError("UpdateProcThreadAttribute"));
    return list();
  }

private:
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  bool initialized_ = false;
};

// A job that ends its processes when its last handle closes: the
// launcher holds the only one, so the companion in it ends when the
// launcher's process ends, however it ends (TerminateProcess from Task
// Manager's Details tab or taskkill /F, a crash). Documented behaviour:
// JOBOBJECT_EXTENDED_LIMIT_INFORMATION with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE
// ("causes all processes associated with the job to terminate when the last
// handle to the job is closed"); processes a member starts are members too
// unless they break away, which this job does not allow. The launcher itself
// is in no job of its own making, so what it starts otherwise (the browser
// through rundll32) is in none of the launcher's. Jobs nest since Windows 8:
// a launcher that runs inside a job of its starter's (a terminal, a build
// tool) can still put its companions in theirs, except where UI limits
// are involved (AssignProcessToJobObject: for a process already in a job,
// the job "cannot have UI limits set"; a starter's job with UI limits, as
// some terminals and task runners use, makes the assignment fail with
// access denied). Such a companion runs in no job of its own and is stopped
// with its process tree. A job changes neither the console nor
// the process group of its members.
Result<Handle> companionJob() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid())
    return std::unexpected(lastError("CreateJobObjectW"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation,
                                 &limits, sizeof limits))
    return std::unexpected(lastError("SetInformationJobObject"));
  return job;
}

// CREATE_BREAKAWAY_FROM_JOB where the launcher's own job allows it.
DWORD openerBreakaway() {
  BOOL inJob = FALSE;
  if (!::IsProcessInJob(::GetCurrentProcess(), nullptr, &inJob) || !inJob)
    return win32::openerCreationFlags(std::nullopt);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (!::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation,
                                   &limits, sizeof limits, nullptr))
    return win32::openerCreationFlags(std::nullopt);
  return win32::openerCreationFlags(limits.BasicLimitInformation.LimitFlags);
}

Result<Handle> openNullDevice() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                              OPEN_EXISTING, 0, nullptr));
  if (!device.valid())
    return std::unexpected(lastError("CreateFileW", "NUL"));
  return device;
}

} // namespace

// CreateProcessW fails when the child's current folder is longer than
// MAX_PATH: SetCurrentDirectory's documentation says so, and that a
// backslash is added to the folder, so with the terminator the folder itself
// may have MAX_PATH - 2 (258) characters. The program path fails sooner:
// although spawn() hands a long one over in its \\?\ form, process creation
// refuses one of 254 characters or more ("File not found"; measured under
// Wine, and Windows without the long-path opt-in has MAX_PATH for it too).
// The lower bound holds for both.
const std::size_t kMaxSpawnPath = 253;

std::size_t spawnPathLength(std::string_view path) {
  return win32::toWide(path).size();
}

Result<Child> spawn(const Command &command, const File *output) {
  const std::string &program = command.program;
  auto fail = [&](const Error &error) {
    return std::unexpected(Error{program + ": " + error.text});
  };

  auto line = win32::commandLine(program, command.args);
  if (!line)
    return std::unexpected(line.error());
  auto environment = win32::environmentBlock(command.env);
  if (!environment)
    return fail(environment.error());

  // The child's standard handles are inheritable for this call only: the
  // null device opened here and a duplicate of output, both closed on
  // return. The attribute list keeps every other inheritable handle of the
  // launcher (a concurrent spawn's, say) out of the child.
  auto null = openNullDevice();
  if (!null)
    return fail(null.error());
  Handle outputCopy;
  HANDLE childOutput = null->get();
  if (output != nullptr && output->valid()) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), asHandle(output->native()),
                           ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS))
      return fail(lastError("DuplicateHandle"));
    outputCopy = Handle(copy);
    childOutput = copy;
  }
  std::vector<HANDLE> inherited{null->get()};
  if (childOutput != null->get())
    inherited.push_back(childOutput);
  HandleList handles(std::move(inherited));
  auto attributes = handles.build();
  if (!attributes)
    return fail(attributes.error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null->get();
  startup.StartupInfo.hStdOutput = childOutput;
  startup.StartupInfo.hStdError = childOutput;
  startup.lpAttributeList = *attributes;

  auto application = command.searchPath
                         ? win32::findProgram(program)
                         : Result<std::wstring>(nativePath(program));
  if (!application)
    return fail(application.error());
  const std::wstring workDir =
      command.workDir.empty() ? std::wstring() : nativePath(command.workDir);
  // The child shares the launcher's console and process group (no
  // CREATE_NEW_CONSOLE, no CREATE_NEW_PROCESS_GROUP), so it gets Ctrl+C
  // itself; and since the launcher never ignores Ctrl+C through
  // SetConsoleCtrlHandler(nullptr, TRUE), the child starts with the default
  // handling.
  //
  // A companion starts suspended and runs only once it is in its job, so
  // that nothing it starts can escape the job.
  const bool companion = command.role == Role::Companion;
  Handle job;
  if (companion) {
    auto made = companionJob();
    if (!made)
      return fail(made.error());
    job = std::move(*made);
  }
  //
  // The browser opener leaves a job of the launcher's starter where that
  // job allows it, so that the browser does not end with the starter.
  const DWORD breakaway = command.role == Role::Opener ? openerBreakaway() : 0;
  PROCESS_INFORMATION info{};
  const auto create = [&](DWORD extra) {
    return ::CreateProcessW(
        application->c_str(), line->data(), nullptr, nullptr, TRUE,
        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
            (companion ? CREATE_SUSPENDED : 0) | extra,
        environment->data(), workDir.empty() ? nullptr : workDir.c_str(),
        &startup.StartupInfo, &info);
  };
  // A job further out that refuses the breakaway refuses the start: the
  // opener then starts where the launcher is.
  bool created = create(breakaway);
  if (!created && breakaway != 0 && ::GetLastError() == ERROR_ACCESS_DENIED)
    created = create(0);
  if (!created) {
    const DWORD code = ::GetLastError();
    return std::unexpected(Error{program + ": " + systemMessage(code)});
  }
  Handle process(info.hProcess);
  const Handle thread(info.hThread);
  bool tree = false;
  if (companion) {
    const auto &assign = win32::jobAssignment();
    const bool assigned =
        assign ? assign(job.get(), process.get())
               : ::AssignProcessToJobObject(job.get(), process.get()) != 0;
    if (!assigned) {
      // The job the launcher runs in refuses a nested one: the companion
      // runs without a job of its own.
      job.reset();
      tree = true;
    }
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      const Error error = lastError("ResumeThread");
      ::TerminateProcess(process.get(), 1);
      return fail(error);
    }
  }
  auto state = std::make_unique<Child::State>();
  state->process = std::move(process);
  state->processId = info.dwProcessId;
  state->job = std::move(job);
  state->tree = tree;
  return Child{std::move(state)};
}

// Console control events arrive on a thread the system creates for them, so
// no task thread ever takes one.

} // namespace launcher::platform
