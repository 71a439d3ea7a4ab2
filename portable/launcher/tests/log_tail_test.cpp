// The last lines of a log as the failure block shows them.
#include "log_tail.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(VisibleLine, TextStaysAndEverythingElseBecomesAnEscape) {
  struct Case {
    const char *name;
    std::string line;
    std::size_t width;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "mongod: exiting", 80, "mongod: exiting"},
      {"a tab is a space", "a\tb", 80, "a b"},
      {"terminal escape", "\x1b[31mred\x1b[0m", 80, "\\x1B[31mred\\x1B[0m"},
      {"a bell and DEL", std::string("a\x07z\x7f", 4), 80, "a\\x07z\\x7F"},
      {"valid UTF-8 stays", "caf\xc3\xa9 \xe2\x82\xac", 80,
       "caf\xc3\xa9 \xe2\x82\xac"},
      {"a stray continuation byte", "a\x80z", 80, "a\\x80z"},
      {"an overlong form", "\xc0\xaf", 80, "\\xC0\\xAF"},
      {"a surrogate", "\xed\xa0\x80", 80, "\\xED\\xA0\\x80"},
      {"a C1 control", "\xc2\x9b", 80, "\\xC2\\x9B"},
      {"a sequence cut at the end", "ok\xe2\x82", 80, "ok\\xE2\\x82"},
      {"cut at the width", "abcdef", 3, "abc..."},
      {"exactly the width", "abc", 3, "abc"},
      {"a character counts once", "\xc3\xa9\xc3\xa9\xc3\xa9", 2,
       "\xc3\xa9\xc3\xa9..."},
  };
  for (const auto &c : cases)
    EXPECT_EQ(visibleLine(c.line, c.width), c.shown) << c.name;
}

TEST(LastLines, TheLastNonEmptyLinesInOrder) {
  struct Case {
    const char *name;
    std::string tail;
    bool partial;
    std::size_t max;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"empty", "", false, 10, {}},
      {"blank lines only", "\n  \n\r\n", false, 10, {}},
      {"no final line break", "a\nb", false, 10, {"a", "b"}},
      {"CRLF", "a\r\nb\r\n", false, 10, {"a", "b"}},
      {"blank lines left out", "a\n\n\nb\n\n", false, 10, {"a", "b"}},
      {"only the last max", "1\n2\n3\n4\n", false, 2, {"3", "4"}},
      {"a cut first line is dropped", "ut line\nwhole\n", true, 10, {"whole"}},
      {"unless it is the only one",
       "one long line cut",
       true,
       10,
       {"one long line cut"}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(lastLines(c.tail, c.partial, c.max, 80), c.lines) << c.name;
}

} // namespace
} // namespace launcher
