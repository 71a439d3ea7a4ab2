/*
 * Implements the inheritable pipe and the symbolic links twice, once with the Windows API and once
 * with POSIX calls and std::filesystem. A pipe end that is closed or was never made is stored as
 * -1, which the destructor, closeWriteEnd and valid all go by. A test closes its own write end
 * before it asks writersGone, since that end counts as a writer too.
 */
#include "support/system_objects.hpp"

#include "support/checks.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace launcher::test {

namespace fs = std::filesystem;

#ifdef _WIN32

namespace {

HANDLE asHandle(std::intptr_t native) {
  return reinterpret_cast<HANDLE>(native);
}

// Wine's ntdll exports wine_get_version, which the one of Windows lacks.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr &&
         ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace

InheritablePipe::InheritablePipe() {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (::CreatePipe(&read, &write, &inheritable, 0)) {
    read_ = reinterpret_cast<std::intptr_t>(read);
    write_ = reinterpret_cast<std::intptr_t>(write);
  }
}

InheritablePipe::~InheritablePipe() {
  closeWriteEnd();
  if (read_ != -1)
    ::CloseHandle(asHandle(read_));
}

void InheritablePipe::closeWriteEnd() {
  if (write_ != -1)
    ::CloseHandle(asHandle(write_));
  write_ = -1;
}

// Peeking takes no data and doesn't block. It fails with ERROR_BROKEN_PIPE once the last write
// handle is closed; a failure for another reason doesn't count as the end.
bool InheritablePipe::writersGone(std::chrono::milliseconds limit) const {
  return awaitCondition(
      [this] {
        DWORD available = 0;
        return !::PeekNamedPipe(asHandle(read_), nullptr, 0, nullptr,
                                &available, nullptr) &&
               ::GetLastError() == ERROR_BROKEN_PIPE;
      },
      limit);
}

bool makeSymbolicLink(const fs::path &link, const fs::path &target,
                      bool directory) {
  if (underWine())
    return false;
  const DWORD flags = (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags))
    return false;
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

#else

// Plain pipe() leaves close-on-exec unset, so both ends would survive an exec in a child.
InheritablePipe::InheritablePipe() {
  int ends[2];
  if (::pipe(ends) == 0) {
    read_ = ends[0];
    write_ = ends[1];
  }
}

InheritablePipe::~InheritablePipe() {
  closeWriteEnd();
  if (read_ != -1)
    ::close(static_cast<int>(read_));
}

void InheritablePipe::closeWriteEnd() {
  if (write_ != -1)
    ::close(static_cast<int>(write_));
  write_ = -1;
}

bool InheritablePipe::writersGone(std::chrono::milliseconds limit) const {
  return awaitCondition(
      [this] {
        // POLLHUP is reported once no write end is open. The timeout of 0 makes this a mere look,
        // and poll ignores a descriptor of -1, so a pipe that was never made gives false.
        pollfd entry{static_cast<int>(read_), POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP) != 0;
      },
      limit);
}

bool makeSymbolicLink(const fs::path &link, const fs::path &target,
                      bool directory) {
  std::error_code error;
  if (directory)
    fs::create_directory_symlink(target, link, error);
  else
    fs::create_symlink(target, link, error);
  return !error;
}

#endif

// Also false after closeWriteEnd, so ask right after construction.
bool InheritablePipe::valid() const { return read_ != -1 && write_ != -1; }

} // namespace launcher::test
