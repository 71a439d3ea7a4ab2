// The command that hands a URL to the default browser.
#include "browser.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(Browser, CommandHandsTheURLOnUnchanged) {
  const auto command = browserCommand("http://127.0.0.1:8766/portable");
  const auto layout = platform::nativeLayout();
  EXPECT_EQ(command.program, layout.browser.front());
  EXPECT_TRUE(command.searchPath);
  ASSERT_FALSE(command.args.empty());
  EXPECT_EQ(command.args.back(), "http://127.0.0.1:8766/portable");
  EXPECT_EQ(command.args.size(), layout.browser.size());
}

} // namespace
} // namespace launcher
