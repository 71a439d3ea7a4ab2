// How a child ended, told for a user, and the reading from a tail of a log.
#include "platform/win32/internals.hpp"

#include <cstdio>

namespace launcher::platform {

namespace {

// The exception codes a crashed program most often ends with
// (ntstatus.h), in words a user can act on.
const char *meaningOf(std::uint32_t code) {
  switch (code) {
  case 0xC0000135:
    return "a DLL it needs was not found";
  case 0xC0000139:
    return "a DLL it needs lacks a function it uses";
  case 0xC000007B:
    return "a program file or DLL is damaged or for another system";
  case 0xC0000142:
    return "a DLL it needs failed to start";
  case 0xC0000005:
    return "an access violation";
  case 0xC00000FD:
    return "a stack overflow";
  case 0xC0000409:
    return "a stack buffer overrun";
  case 0xC0000374:
    return "a damaged heap";
  case 0xC000001D:
    return "an illegal instruction";
  case 0xC0000094:
    return "an integer division by zero";
  case 0xC0000017:
    return "not enough memory";
  case 0xC000013A:
    return "Ctrl+C";
  default:
    return nullptr;
  }
}

constexpr std::uint32_t kControlCExit = 0xC000013A;

} // namespace

std::string describeExit(const ExitStatus &status) {
  switch (status.kind) {
  case ExitStatus::Kind::Exited:
    return "exit status " + std::to_string(status.code);
  case ExitStatus::Kind::Exception: {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X",
                  static_cast<unsigned>(status.code));
    std::string text = std::string("exception ") + hex;
    if (const char *meaning = meaningOf(status.code))
      text += std::string(" (") + meaning + ")";
    return text;
  }
  case ExitStatus::Kind::Signal:
  case ExitStatus::Kind::Unknown:
    break;
  }
  return "an unknown status";
}

bool crashed(const ExitStatus &status) {
  return status.kind == ExitStatus::Kind::Exception && !status.killed &&
         status.code != kControlCExit;
}

Result<std::string> readTail(const std::string &path, std::size_t maxBytes) {
  const std::wstring native = win32::nativePath(path);
  win32::Handle file(
      ::CreateFileW(native.c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid())
    return std::unexpected(win32::lastError("CreateFileW", path));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size))
    return std::unexpected(win32::lastError("GetFileSizeEx", path));
  const auto total = static_cast<std::uint64_t>(size.QuadPart);
  const std::uint64_t from = total > maxBytes ? total - maxBytes : 0;
  LARGE_INTEGER offset{};
  offset.QuadPart = static_cast<LONGLONG>(from);
  if (!::SetFilePointerEx(file.get(), offset, nullptr, FILE_BEGIN))
    return std::unexpected(win32::lastError("SetFilePointerEx", path));
  std::string text(static_cast<std::size_t>(total - from), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    DWORD read = 0;
    if (!::ReadFile(file.get(), text.data() + got,
                    static_cast<DWORD>(text.size() - got), &read, nullptr))
      return std::unexpected(win32::lastError("ReadFile", path));
    if (read == 0)
      break;
    got += read;
  }
  text.resize(got);
  return text;
}

} // namespace launcher::platform
