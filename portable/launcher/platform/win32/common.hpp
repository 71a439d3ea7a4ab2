// What the files of the Win32 platform layer share: owned kernel handles,
// error texts, and the forms of a path handed to the system. Internal to the
// layer; the text transformations that tests check are in internals.hpp.
//
// The layer never links (or pulls in a library that uses) user32, gdi32 or
// shell32: a console program that loads user32 or gdi32 no longer receives
// logoff and shutdown events. The one exception is a notice that ends the
// run (notice.cpp), which loads user32 at run time.
#pragma once

#include "platform.hpp"
#include "platform/win32/internals.hpp"

// Order matters: winsock2.h before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launcher::platform::win32 {

// ---------------------------------------------------------------------------
// Errors (errors.cpp)

// "what: message" for a Win32 or Winsock error code.
Error systemError(std::string_view what, DWORD code);

// The last error of call, as "call subject: message". The code is taken
// before anything else runs, as building the text could change it.
Error lastError(std::string_view call, std::string_view subject = {});

// The path as the user knows it, for messages.
std::string shown(const std::wstring &path);

// The last error of call on path, as "call path: message".
Error lastErrorW(std::string_view call, const std::wstring &path);

// ---------------------------------------------------------------------------
// Handles

// An owned kernel handle.
class Handle {
public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle &&other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle &operator=(Handle &&other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const {
    return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
  }
  void reset() {
    if (valid())
      ::CloseHandle(handle_);
    handle_ = nullptr;
  }

private:
  HANDLE handle_ = nullptr;
};

inline HANDLE asHandle(std::intptr_t native) {
  return reinterpret_cast<HANDLE>(native);
}

// ---------------------------------------------------------------------------
// Paths (native_paths.cpp)

// Drops the separators at the end of path, but never into its root (as
// parsePathRoot in paths.hpp reads it).
void dropTrailingSeparators(std::wstring &path);

// GetFullPathNameW of path.
Result<std::wstring> fullPath(const std::wstring &path);

// The form of path to hand to the system. Paths too long for the classic
// limits (MAX_PATH, and 248 for a new folder) go in verbatim form, which
// works whether or not long paths are enabled on the machine.
std::wstring nativePath(const std::string &path);

DWORD attributesOf(const std::wstring &path);
bool isDirectoryW(const std::wstring &path);

// Whether a system error code says that a file or a folder on its path is
// missing.
bool isMissing(DWORD code);

// ---------------------------------------------------------------------------
// Files (files.cpp)

// Writes all of data to handle unless the system refuses.
WriteOutcome writeHandle(HANDLE handle, std::string_view data);

// ---------------------------------------------------------------------------
// Listeners (listeners.cpp)

// Whether 127.0.0.1:port reaches only listeners of processes for which
// owns answers yes.
Result<bool> listenersOwnedBy(const std::function<bool(DWORD pid)> &owns,
                              std::uint16_t port);

// ---------------------------------------------------------------------------
// Program search (program_search.cpp)

// The file to start for a program given by name (see program_search.cpp).
Result<std::wstring> findProgram(const std::string &name);

// One entry of a folder listing.
struct Entry {
  std::wstring name;
  DWORD attributes;
};

// The entries of dir (in a form the system takes), "." and ".." left out;
// none for a folder that does not exist.
Result<std::vector<Entry>> entriesOf(const std::wstring &dir);

} // namespace launcher::platform::win32
