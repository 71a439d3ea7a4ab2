// Notices of the Win32 layer (notice.cpp).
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

// The callback takes the place of the real call, so no dialog opens and nobody has to close one.
// The first call records its arguments and reports OK; the second plays a failure.
TEST(Win32Notice, GoesToMessageBoxWLoadedAtRunTime) {
  struct Shown {
    win32::MessageBoxProc proc = nullptr;
    std::wstring text, caption;
    unsigned type = 0;
  } shown;
  const auto result = win32::showMessageBox(
      "Torvanel PLM", "cannot find\nE:\\P\\runtime \xc3\xa9",
      [&shown](win32::MessageBoxProc proc, const wchar_t *text,
               const wchar_t *caption, unsigned type) {
        shown = {proc, text, caption, type};
        return IDOK;
      });
  ASSERT_TRUE(result) << result.error().text;
  // This finds a module that the process already has and never loads one, so the check cannot
  // bring about what it tests.
  HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  ASSERT_NE(user32, nullptr) << "user32 was never loaded";
  // The two pointers have different function types, so both are cast to a common one before they
  // are compared.
  EXPECT_EQ(
      reinterpret_cast<void (*)()>(shown.proc),
      reinterpret_cast<void (*)()>(::GetProcAddress(user32, "MessageBoxW")));
  EXPECT_EQ(shown.text, L"cannot find\nE:\\P\\runtime \u00e9");
  EXPECT_EQ(shown.caption, L"Torvanel PLM");
  // The type packs several fields into one number. MB_OK is zero, so only masking out its field
  // can show that it was chosen.
  EXPECT_EQ(shown.type & MB_ICONMASK, unsigned{MB_ICONERROR});
  EXPECT_EQ(shown.type & MB_TYPEMASK, unsigned{MB_OK});

  const auto refused = win32::showMessageBox(
      "Torvanel PLM", "text",
      [](win32::MessageBoxProc, const wchar_t *, const wchar_t *, unsigned) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        // MessageBoxW signals failure by returning zero and leaves the reason in the last error,
        // so the callback sets both.
        return 0;
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text.rfind("MessageBoxW: ", 0), 0u)
      << refused.error().text;
}

} // namespace
} // namespace launcher::platform
