// What the Win32 layer sets up first thing (loader.cpp): where libraries
// come from, and the error mode the companions inherit.
#include "platform.hpp"

#include <windows.h>

#include <gtest/gtest.h>

namespace launcher::platform {
namespace {

// No dialog for a critical error or a crash, and none for a DLL that a
// child can't find at load (SetErrorMode); a mode set before is kept.
TEST(Win32Loader, TheErrorModeShowsNoDialogs) {
  (void)::SetErrorMode(SEM_NOOPENFILEERRORBOX);
  restrictLibrarySearch();
  const UINT mode = ::GetErrorMode();
  EXPECT_EQ(mode & SEM_FAILCRITICALERRORS, UINT{SEM_FAILCRITICALERRORS})
      << mode;
  EXPECT_EQ(mode & SEM_NOGPFAULTERRORBOX, UINT{SEM_NOGPFAULTERRORBOX}) << mode;
  EXPECT_EQ(mode & SEM_NOOPENFILEERRORBOX, UINT{SEM_NOOPENFILEERRORBOX})
      << mode;
}

} // namespace
} // namespace launcher::platform
