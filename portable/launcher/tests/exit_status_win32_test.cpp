// How a child's end is told in the Win32 layer (exit_status.cpp).
#include "platform.hpp"
#include "platform/win32/internals.hpp"
#include "support/fixture.hpp"
#include "support/win32_layer.hpp"
#include "support/wine.hpp"

// Order matters: winsock2.h before windows.h.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace launcher::platform {
namespace {

// How a child's end is told (exception codes in hex, with their meaning),
// and which ends are crashes.
TEST(Win32ExitStatus, ExceptionsAreShownInHexAndCrashUnlessAnInterrupt) {
  using Kind = ExitStatus::Kind;
  struct Case {
    ExitStatus status;
    const char *text;
    bool crashed;
  };
  const Case cases[] = {
      {{Kind::Exited, 1, false}, "exit status 1", false},
      {{Kind::Exception, 0xC0000135, false},
       "exception 0xC0000135 (a DLL it needs was not found)",
       true},
      {{Kind::Exception, 0xC000007B, false},
       "exception 0xC000007B (a program file or DLL is damaged or for another "
       "system)",
       true},
      {{Kind::Exception, 0xC0000005, false},
       "exception 0xC0000005 (an access violation)",
       true},
      {{Kind::Exception, 0xC0000005, true},
       "exception 0xC0000005 (an access violation)",
       false},
      {{Kind::Exception, 0xC000013A, false},
       "exception 0xC000013A (Ctrl+C)",
       false},
      {{Kind::Exception, 0xE0434352, false}, "exception 0xE0434352", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describeExit(c.status), c.text);
    EXPECT_EQ(crashed(c.status), c.crashed);
  }
}

// An exit code with the high bit set is an exception, unless it is a
// negative exit status.
TEST(Win32ExitStatus,
     NegativeStatusesAreExitsAndTheRestOfTheHighCodesExceptions) {
  using Kind = ExitStatus::Kind;
  struct Case {
    std::uint32_t code;
    Kind kind;
    const char *text;
  };
  const Case cases[] = {
      {0, Kind::Exited, "exit status 0"},
      {3, Kind::Exited, "exit status 3"},
      {0x7FFFFFFF, Kind::Exited, "exit status 2147483647"},
      {0xFFFFFFFF, Kind::Exited, "exit status -1"},
      {0xFFFFFFFE, Kind::Exited, "exit status -2"},
      {0xFFFF0000, Kind::Exited, "exit status -65536"},
      {0xFFFEFFFF, Kind::Exception, "exception 0xFFFEFFFF"},
      {0x80000003, Kind::Exception, "exception 0x80000003"},
      {0xC0000135, Kind::Exception,
       "exception 0xC0000135 (a DLL it needs was not found)"},
      {0xC0000409, Kind::Exception,
       "exception 0xC0000409 (a fail-fast exit: abort(), a fatal runtime "
       "error or a stack buffer overrun)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(win32::exitKindOf(c.code), c.kind);
    const ExitStatus status{.kind = c.kind, .code = c.code, .killed = false};
    EXPECT_EQ(describeExit(status), c.text);
    EXPECT_EQ(crashed(status), c.kind == Kind::Exception);
  }
}

// A child that exits with -1 (exit(-1), sys.exit(-1)) exited: no crash.
TEST(Win32ExitStatus, AChildThatExitsWithMinusOneExited) {
  const ChildRun run = runChild(childCommand("exit-negative"));
  EXPECT_EQ(run.exit.kind, ExitStatus::Kind::Exited);
  EXPECT_EQ(run.exit.code, 0xFFFFFFFFu);
  EXPECT_EQ(describeExit(run.exit), "exit status -1");
  EXPECT_FALSE(crashed(run.exit));
}

} // namespace
} // namespace launcher::platform
