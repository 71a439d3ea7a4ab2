// Environment blocks and the environment of the Win32 layer
// (processes.cpp, environment.cpp).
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

// Splits at each NUL and stops at the first empty entry, which is the block's closing NUL.
// Anything behind that goes unseen here. Each entry must end with a NUL, since the next one is
// looked for just past it.
std::vector<std::wstring> entriesOf(const std::wstring &block) {
  std::vector<std::wstring> entries;
  std::size_t at = 0;
  while (at < block.size() && block[at] != L'\0') {
    const auto end = block.find(L'\0', at);
    entries.push_back(block.substr(at, end - at));
    at = end + 1;
  }
  return entries;
}

// The expected order fixes how case is folded: `_` (0x5F) sorts after `T` but before `t`, so `_x`
// comes last of the ASCII names only if letters compare as upper case.
TEST(Win32Environment, BlockIsSortedWithoutCaseAndDoublyTerminated) {
  const auto block = win32::environmentBlock(
      {"Path=C:\\Windows", "=C:=C:\\work", "b=2", "A=1", "TORVANEL_HOME=",
       "_x=u", "\xc3\x84rger=\xe2\x82\xac", "PATHEXT=.EXE", "a_b=3"});
  ASSERT_TRUE(block) << block.error().text;
  ASSERT_GE(block->size(), 2u);
  EXPECT_EQ(block->substr(block->size() - 2), std::wstring(2, L'\0'));
  EXPECT_EQ(entriesOf(*block),
            (std::vector<std::wstring>{L"=C:=C:\\work", L"A=1", L"a_b=3",
                                       L"b=2", L"Path=C:\\Windows",
                                       L"PATHEXT=.EXE", L"TORVANEL_HOME=",
                                       L"_x=u", L"\u00c4rger=\u20ac"}));
  // The whole block: entries, then the closing NUL.
  std::size_t length = 0;
  // Counts each entry with its NUL, so a stray byte after the closing NUL, which entriesOf can't
  // see, would still show in the size.
  for (const auto &entry : entriesOf(*block))
    length += entry.size() + 1;
  EXPECT_EQ(block->size(), length + 1);
}

// Ordering the tie by code unit would put `PATH` first, as `P` is below `p`.
TEST(Win32Environment, EqualNamesKeepTheirOrder) {
  const auto block =
      win32::environmentBlock({"path=second", "B=x", "PATH=first"});
  ASSERT_TRUE(block);
  EXPECT_EQ(entriesOf(*block),
            (std::vector<std::wstring>{L"B=x", L"path=second", L"PATH=first"}));
}

TEST(Win32Environment, EmptyEnvironmentIsTwoNuls) {
  const auto block = win32::environmentBlock({});
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, std::wstring(2, L'\0'));
}

TEST(Win32Environment, EntriesThatWouldCutTheBlockShortAreRefused) {
  // The length 5 keeps the embedded NUL; without it the string would end at `A=b`, a valid entry.
  // A leading `=` needs a second one after it, as in `=C:=C:\work` above.
  for (const std::string &bad :
       {std::string(), std::string("NOVALUE"), std::string("="),
        std::string("=novalue"), std::string("A=b\0c", 5)}) {
    EXPECT_FALSE(win32::environmentBlock({"OK=1", bad}))
        << "accepted \"" << bad << "\"";
  }
}

// The bytes must match exactly, so text in an ANSI code page would not be found.
TEST(Win32Environment, OwnEnvironmentComesBackInUtf8) {
  test::ScopedEnv variable("LAUNCHER_WIN32_TEST_VALUE",
                           "gr\xc3\xbc\xc3\x9f \xe2\x82\xac");
  const auto env = environment();
  EXPECT_NE(
      std::find(env.begin(), env.end(),
                "LAUNCHER_WIN32_TEST_VALUE=gr\xc3\xbc\xc3\x9f \xe2\x82\xac"),
      env.end());
}

} // namespace
} // namespace launcher::platform
