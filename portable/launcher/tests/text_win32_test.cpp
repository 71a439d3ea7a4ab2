// Text conversion and system error texts of the Win32 layer (text.cpp,
// errors.cpp).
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

// ---------------------------------------------------------------------------
// Text conversion

TEST(Win32Text, Utf8AndUtf16ConvertBothWays) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  };
  const Case cases[] = {
      {"", L""},
      {"plain ASCII", L"plain ASCII"},
      {"Gr\xc3\xbc\xc3\x9f"
       "e",
       L"Gr\u00fc\u00dfe"},                               // two-byte sequences
      {"\xe2\x82\xac 5", L"\u20ac 5"},                    // three bytes
      {"\xf0\x9d\x84\x9e", L"\xd834\xdd1e"},              // surrogate pair
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)}, // NUL kept
  };
  for (const auto &c : cases) {
    EXPECT_EQ(toWide(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(toUtf8(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(Win32Text, MalformedInputBecomesReplacementCharacters) {
  EXPECT_EQ(toWide("a\xff"
                   "b"),
            L"a\ufffd"
            L"b");
  // A lone surrogate (possible in a Windows file name) has no UTF-8 form.
  EXPECT_EQ(toUtf8(std::wstring(L"x\xd800y")), "x\xef\xbf\xbd"
                                               "y");
}

TEST(Win32Text, SystemMessagesHaveNoLineBreakAtTheEnd) {
  for (const DWORD code :
       {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_ACCESS_DENIED},
        DWORD{WSAECONNREFUSED}}) {
    const std::string text = win32::systemMessage(code);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n') << code;
    EXPECT_NE(text.back(), '\r') << code;
    EXPECT_NE(text, "error " + std::to_string(code)) << "no text for " << code;
  }
  EXPECT_EQ(win32::systemMessage(0x2000ABCD), "error 536914893");
}

// Write-protected and full media can't be made under Wine: the codes that
// Windows documents for them decide the kind.
TEST(Win32Errors, KindsOfTheCodesThatChooseTheFallbackWords) {
  EXPECT_EQ(win32::errorKindOf(ERROR_WRITE_PROTECT), ErrorKind::ReadOnly);
  EXPECT_EQ(win32::errorKindOf(ERROR_DISK_FULL), ErrorKind::Full);
  EXPECT_EQ(win32::errorKindOf(ERROR_HANDLE_DISK_FULL), ErrorKind::Full);
  EXPECT_EQ(win32::errorKindOf(ERROR_ACCESS_DENIED), ErrorKind::Other);
  EXPECT_EQ(win32::errorKindOf(ERROR_PATH_NOT_FOUND), ErrorKind::Other);
}

} // namespace
} // namespace launcher::platform
