// Child processes: command lines, environment blocks, starting with only the
// chosen handles inherited, waiting and stopping; and the launcher's own
// environment and end.
#include "platform/win32/common.hpp"

#include "cmdline.hpp"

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

} // namespace win32

using win32::asHandle;
using win32::Handle;
using win32::lastError;
using win32::nativePath;
using win32::systemMessage;
using win32::toUtf8;

std::vector<std::string> environment() {
  std::vector<std::string> env;
  wchar_t *block = ::GetEnvironmentStringsW();
  if (block == nullptr)
    return env;
  for (const wchar_t *entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    env.push_back(toUtf8(text));
    entry += text.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

// TerminateProcess rather than ExitProcess: ExitProcess sends every loaded
// library its detach notification, and the C runtime's runs the atexit list
// (our static destructors among them) while other threads may have been
// stopped holding the locks those need. TerminateProcess on the current
// process runs none of that and does not return; the status becomes the
// exit code. Nothing is lost: the launcher writes without buffering.
void exitNow(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));
}

// The process handle keeps the process object, and so its id, alive until
// it is closed: kill() and wait() can never reach another process. A
// companion's job holds it and every process it starts.
struct Child::State {
  Handle process;
  DWORD id = 0;
  Handle job;
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child() noexcept = default;
Child::Child(Child &&other) noexcept = default;
Child &Child::operator=(Child &&other) noexcept = default;
Child::~Child() = default;

bool Child::started() const { return state_ != nullptr; }

long Child::id() const { return state_ ? static_cast<long>(state_->id) : -1; }

void Child::kill() {
  if (!state_)
    return;
  // The whole job: the companion and whatever it started, also when the
  // companion itself has ended already.
  if (state_->job.valid())
    ::TerminateJobObject(state_->job.get(), 1);
  ::TerminateProcess(state_->process.get(), 1);
}

bool Child::awaitEnd(Clock::time_point deadline) {
  if (!state_)
    return true;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  const DWORD wait =
      left.count() <= 0
          ? 0
          : static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
  return ::WaitForSingleObject(state_->process.get(), wait) == WAIT_OBJECT_0;
}

bool Child::ended() {
  return !state_ ||
         ::WaitForSingleObject(state_->process.get(), 0) == WAIT_OBJECT_0;
}

Result<bool> Child::ownsListener(std::uint16_t port) const {
  if (!state_)
    return false;
  return win32::listenersOwnedBy(state_->id, state_->job.get(), port);
}

int Child::wait() {
  if (!state_)
    return -1;
  if (::WaitForSingleObject(state_->process.get(), INFINITE) != WAIT_OBJECT_0)
    return -1;
  DWORD code = 0;
  if (!::GetExitCodeProcess(state_->process.get(), &code))
    return -1;
  return static_cast<int>(code);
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
// through rundll32) is in none. Jobs nest since Windows 8: a launcher that
// runs inside a job of its starter's (a terminal, a build tool) can still
// put its companions in theirs. A job changes neither the console nor the
// process group of its members.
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
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(
          application->c_str(), line->data(), nullptr, nullptr, TRUE,
          CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
              (companion ? CREATE_SUSPENDED : 0),
          environment->data(), workDir.empty() ? nullptr : workDir.c_str(),
          &startup.StartupInfo, &info)) {
    const DWORD code = ::GetLastError();
    return std::unexpected(Error{program + ": " + systemMessage(code)});
  }
  Handle process(info.hProcess);
  const Handle thread(info.hThread);
  if (companion) {
    std::optional<Error> error;
    if (!::AssignProcessToJobObject(job.get(), process.get()))
      error = lastError("AssignProcessToJobObject");
    else if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1))
      error = lastError("ResumeThread");
    if (error) {
      ::TerminateProcess(process.get(), 1);
      return fail(*error);
    }
  }
  auto state = std::make_unique<Child::State>();
  state->process = std::move(process);
  state->id = info.dwProcessId;
  state->job = std::move(job);
  return Child{std::move(state)};
}

// Console control events arrive on a thread the system creates for them, so
// no task thread ever takes one.
Result<std::thread> startTask(std::function<void()> task) {
  try {
    return std::thread(std::move(task));
  } catch (const std::system_error &error) {
    return std::unexpected(Error{"CreateThread: " + error.code().message()});
  }
}

// Each companion gets its job at spawn().
void prepareCompanions() {}

// kill() ended them with the companion's job.
void endAdopted(Clock::time_point) {}

} // namespace launcher::platform
