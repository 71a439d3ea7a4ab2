// How a child ended, told for a user.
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
    // STATUS_STACK_BUFFER_OVERRUN, which __fastfail() raises since
    // Windows 8: abort() and the runtimes' fatal errors end with it too.
    return "a fail-fast exit: abort(), a fatal runtime error or a stack "
           "buffer overrun";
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

ExitStatus::Kind win32::exitKindOf(std::uint32_t code) {
  // An NTSTATUS of severity warning or error (the high bit set) is an
  // exception, except the negative exit statuses that exit(-1) and
  // ExitProcess(-1) give (0xFFFFFFFF): no NTSTATUS lies above 0xFFFF0000.
  if ((code & 0x80000000u) == 0 || code >= kNegativeExitCodes)
    return ExitStatus::Kind::Exited;
  return ExitStatus::Kind::Exception;
}

std::string describeExit(const ExitStatus &status) {
  switch (status.kind) {
  case ExitStatus::Kind::Exited:
    // A negative status as the program gave it.
    if (status.code >= win32::kNegativeExitCodes)
      return "exit status " +
             std::to_string(static_cast<std::int32_t>(status.code));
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

} // namespace launcher::platform
