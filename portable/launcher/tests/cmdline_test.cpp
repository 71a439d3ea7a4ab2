/*
 * Checks the quoting of Windows command-line arguments in two ways: against the exact text
 * expected, and by joining many quoted arguments into one line and parsing it back.
 */
#include "cmdline.hpp"
#include "support/windows_args.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(WindowsQuoting, ExactFormOfEachKindOfArgument) {
  struct Case {
    std::string_view arg, quoted;
  };
  const Case cases[] = {
      {"--port", "--port"},
      {"", "\"\""},
      {"C:\\My Drive\\app", "\"C:\\My Drive\\app\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"log=(file_max=10MB,prealloc=false)",
       "log=(file_max=10MB,prealloc=false)"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(quoteWindowsArgument(c.arg), c.quoted) << c.arg;
}

TEST(WindowsQuoting, QuotedArgumentsParseBackUnchanged) {
  // The empty argument comes first on purpose for the join below: it is quoted to two quote
  // characters, so the line is no longer empty and the next argument gets its space.
  const std::vector<std::string> args = {
      "",         " ",        "\t",        "plain",       "two words",
      "\"",       "\"\"",     "\\",        "\\\\",        "a\\",
      "a b\\",    "a b\\\\",  "\\\"",      "\\\\\"",      "end\"",
      "\"start",  "mid\"dle", "C:\\P F\\", "%PATH%",      "&|<>^",
      "Zürich ✓", "--dbpath", "-",         "a\"b c\\\"d", "\\\\server\\share\\",
  };
  std::string line;
  for (const auto &arg : args) {
    if (!line.empty())
      line += ' ';
    line += quoteWindowsArgument(std::string_view(arg));
  }
  EXPECT_EQ(test::parseWindowsArguments(std::string_view(line)), args) << line;
}

} // namespace
} // namespace launcher
