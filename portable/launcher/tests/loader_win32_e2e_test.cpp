// A library planted beside the launcher under the name of a system library
// that is no KnownDLL (iphlpapi.dll, which the launcher uses to find the
// owners of listeners) is never loaded: not at start, not when the library
// is first needed. A companion that can't load a library it needs ends at
// once, with no dialog to wait on: the companions inherit the launcher's
// error mode.
#include "support/runs.hpp"
#include "support/wine.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace launcher::test {
namespace {

// Wine takes its own copy of a system library whatever lies beside a
// program, unless told (for that program) to look for a file first, as
// Windows does for a library that is no KnownDLL. While this lives, Wine
// is told so; nothing on Windows.
class NativeFirst {
public:
  NativeFirst(const std::wstring &program, const wchar_t *library)
      : library_(library) {
    if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"),
                         "wine_get_version") == nullptr)
      return;
    const std::wstring path =
        L"Software\\Wine\\AppDefaults\\" + program + L"\\DllOverrides";
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                          KEY_SET_VALUE, nullptr, &key_,
                          nullptr) != ERROR_SUCCESS) {
      key_ = nullptr;
      return;
    }
    static const wchar_t kOrder[] = L"native,builtin";
    ::RegSetValueExW(key_, library_, 0, REG_SZ,
                     reinterpret_cast<const BYTE *>(kOrder), sizeof kOrder);
  }
  ~NativeFirst() {
    if (key_ == nullptr)
      return;
    ::RegDeleteValueW(key_, library_);
    ::RegCloseKey(key_);
  }
  NativeFirst(const NativeFirst &) = delete;
  NativeFirst &operator=(const NativeFirst &) = delete;

private:
  const wchar_t *library_;
  HKEY key_ = nullptr;
};

TEST(PlantedLibrary, AnIphlpapiBesideTheLauncherIsNeverLoaded) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  // The stand-in does leave its mark when it is loaded (under another
  // name: this process has the system's iphlpapi loaded already).
  TempDir control;
  const fs::path loadable = control.path() / "planted.dll";
  fs::copy_file(fromUtf8(PLANTED_IPHLPAPI_DLL), loadable);
  HMODULE module = ::LoadLibraryW(loadable.wstring().c_str());
  ASSERT_NE(module, nullptr);
  ::FreeLibrary(module);
  ASSERT_TRUE(fs::exists(control.path() / "planted.dll.loaded"));

  PortableDrive drive;
  fs::copy_file(fromUtf8(PLANTED_IPHLPAPI_DLL), drive.root() / "iphlpapi.dll");
  const NativeFirst nativeFirst(drive.exe().filename().wstring(), L"iphlpapi");
  TempDir out;
  LauncherRun run(drive.exe(), withEnv(drive.environment()),
                  out.path() / "run.txt");
  // Ready: the readiness wait has asked who owns the server's listener.
  ASSERT_TRUE(run.awaitLine("To stop,")) << run.output();
  ASSERT_TRUE(requestShutdown(readyPort(run.output())));
  EXPECT_EQ(run.wait(), 0) << run.output();
  EXPECT_FALSE(fs::exists(drive.root() / "iphlpapi.dll.loaded"));
}

// The companions have the error mode that keeps Windows from showing a
// dialog for a missing DLL or a crash from the launcher, never setting it
// themselves: "a child process inherits the error mode of its parent
// process" (SetErrorMode). Wine 8 gives a child none of its parent's, and
// shows no such dialog either; there the launcher's own mode is checked by
// unit.Win32Loader.TheErrorModeShowsNoDialogs, and the end of a companion
// missing a DLL below.
TEST(ErrorMode, TheCompanionsInheritNoDialogsOnFailure) {
  if (underWine())
    GTEST_SKIP() << "Wine passes no error mode on to a child";
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  TempDir out;
  LauncherRun run(drive.exe(), withEnv(drive.environment()),
                  out.path() / "run.txt");
  ASSERT_TRUE(run.awaitLine("To stop,")) << run.output();
  ASSERT_TRUE(requestShutdown(readyPort(run.output())));
  EXPECT_EQ(run.wait(), 0) << run.output();
  const std::string recorded = readText(drive.records() / "db-error-mode.txt");
  ASSERT_FALSE(recorded.empty());
  const unsigned long mode = std::stoul(recorded);
  EXPECT_EQ(mode & SEM_FAILCRITICALERRORS, unsigned{SEM_FAILCRITICALERRORS})
      << mode;
  EXPECT_EQ(mode & SEM_NOGPFAULTERRORBOX, unsigned{SEM_NOGPFAULTERRORBOX})
      << mode;
}

TEST(ErrorMode, ACompanionMissingADllEndsAtOnceAndTheBlockSaysSo) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  fs::remove(drive.databaseProgram());
  fs::copy_file(fromUtf8(ABSENT_DLL_COMPANION_EXE), drive.databaseProgram());
  const RunResult run = runLauncher(drive.exe(), withEnv(drive.environment()));
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 1) << run.output;
  const auto shown = lines(run.output);
  EXPECT_NE(std::find(shown.begin(), shown.end(),
                      "The database ended during start-up with exception "
                      "0xC0000135 (a DLL it needs was not found)."),
            shown.end())
      << run.output;
}

} // namespace
} // namespace launcher::test
