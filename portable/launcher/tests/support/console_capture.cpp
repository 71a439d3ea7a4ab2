/*
 * Swaps the process-wide output sink and standard input for as long as an object lives. Said's end
 * installs the standard output sink, not the one that was active before, so nested Said objects
 * don't restore each other. InputAtEnd does put back what it saved.
 */
#include "support/console_capture.hpp"

#include "console.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace launcher::test {

Said::Said(std::function<void(std::string_view)> onWrite)
    : text_(std::make_shared<std::string>()) {
  // The sink holds its own share of the string and doesn't refer to this object.
  setOut(Output{{[text = text_, onWrite](std::string_view data) {
    if (onWrite)
      onWrite(data);
    text->append(data);
    return platform::WriteOutcome{.written = data.size(),
                                  .error = std::nullopt};
  }}});
}

Said::~Said() { setOut(Output{{stdoutSink()}}); }

#ifdef _WIN32
InputAtEnd::InputAtEnd()
    : saved_(
          reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_INPUT_HANDLE))) {
  ::SetStdHandle(STD_INPUT_HANDLE,
                 ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr));
}

InputAtEnd::~InputAtEnd() {
  ::CloseHandle(::GetStdHandle(STD_INPUT_HANDLE));
  ::SetStdHandle(STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(saved_));
}
#else
// dup keeps the original input open while descriptor 0 is replaced. The copy that dup2 makes is
// not close-on-exec, so children inherit the null device too.
InputAtEnd::InputAtEnd() : saved_(::dup(0)) {
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::dup2(null, 0);
  ::close(null);
}

InputAtEnd::~InputAtEnd() {
  ::dup2(static_cast<int>(saved_), 0);
  ::close(static_cast<int>(saved_));
}
#endif

} // namespace launcher::test
