// The last lines of a log as the failure block shows them.
#include "log_tail.hpp"
#include "visible_text.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

// Checks in three tables how raw log bytes become lines fit to show. visibleText turns control
// bytes, broken UTF-8 and invisible format characters into printed escapes, visibleLine also
// shortens a line to a width, and lastLines picks the lines from the end of a log. Each row's name
// is printed when its check fails.
TEST(VisibleText, TextStaysAndEverythingElseBecomesAnEscape) {
  struct Case {
    const char *name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "mongod: exiting", "mongod: exiting"},
      {"a tab is a space", "a\tb", "a b"},
      {"terminal escape", "\x1b[31mred\x1b[0m", "\\x1B[31mred\\x1B[0m"},
      {"a window title", "\x1b]0;owned\x07", "\\x1B]0;owned\\x07"},
      {"a bell and DEL", std::string("a\x07z\x7f", 4), "a\\x07z\\x7F"},
      {"a NUL", std::string("a\0z", 3), "a\\x00z"},
      {"line breaks", "a\r\nb", "a\\x0D\\x0Ab"},
      {"valid UTF-8 stays", "caf\xc3\xa9 \xe2\x82\xac",
       "caf\xc3\xa9 \xe2\x82\xac"},
      {"a stray continuation byte", "a\x80z", "a\\x80z"},
      {"an overlong form", "\xc0\xaf", "\\xC0\\xAF"},
      {"a surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"a C1 control", "\xc2\x9b", "\\xC2\\x9B"},
      {"a sequence cut at the end", "ok\xe2\x82", "ok\\xE2\\x82"},
      // Format and direction characters, at both ends of every range.
      {"zero width space",
       "a\xe2\x80\x8b"
       "b",
       "a\\u200Bb"},
      {"right-to-left mark", "\xe2\x80\x8f", "\\u200F"},
      {"line separator", "\xe2\x80\xa8", "\\u2028"},
      {"paragraph separator", "\xe2\x80\xa9", "\\u2029"},
      {"left-to-right embedding", "\xe2\x80\xaa", "\\u202A"},
      {"right-to-left override", "exe.\xe2\x80\xaetxt", "exe.\\u202Etxt"},
      {"left-to-right isolate", "\xe2\x81\xa6", "\\u2066"},
      {"pop directional isolate", "\xe2\x81\xa9", "\\u2069"},
      {"byte order mark", "\xef\xbb\xbfx", "\\uFEFFx"},
      // Their neighbours are ordinary characters.
      {"en dash stays", "\xe2\x80\x93", "\xe2\x80\x93"},
      {"narrow no-break space stays", "\xe2\x80\xaf", "\xe2\x80\xaf"},
      {"word joiner stays", "\xe2\x81\xa0", "\xe2\x81\xa0"},
      {"fullwidth stays", "\xef\xbc\xa1", "\xef\xbc\xa1"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(visibleText(c.text), c.shown) << c.name;
}

TEST(VisibleLine, ALongLineKeepsItsStartAndItsEnd) {
  struct Case {
    const char *name;
    std::string line;
    std::size_t width;
    std::string shown;
  };
  // Long enough that the cut falls among the d's: 41 of the 200 remain.
  const std::string path = "/home/user/" + std::string(200, 'd') +
                           "/TorvanelPLM_Portable/app/run_portable.py";
  // The width counts characters kept, a quarter from the start and the rest from the end; the dots
  // come on top. Width 8 keeps 2 and 6 of nine letters, width 2 keeps 0 and 2, and the long path
  // keeps 40 and 120.
  const Case cases[] = {
      {"exactly the width", "abcdefgh", 8, "abcdefgh"},
      {"one more", "abcdefghi", 8, "ab...defghi"},
      {"a character counts once", "\xc3\xa9\xc3\xa9\xc3\xa9", 2,
       "...\xc3\xa9\xc3\xa9"},
      {"an escape counts once", "\x1b\x1b\x1b\x1b\x1b", 4,
       "\\x1B...\\x1B\\x1B\\x1B"},
      {"the error words of a long path",
       "/usr/bin/python3: can't open file '" + path +
           "': [Errno 2] No such file or directory",
       kLogTailWidth,
       "/usr/bin/python3: can't open file '/home..." + std::string(41, 'd') +
           "/TorvanelPLM_Portable/app/run_portable.py': [Errno 2] No such "
           "file or directory"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(visibleLine(c.line, c.width), c.shown) << c.name;
}

TEST(LastLines, TheLastNonEmptyLinesInOrder) {
  struct Case {
    const char *name;
    std::string tail;
    // True when the tail may begin in the middle of a line.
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
  // The width of 80 is more than any line here has, so nothing is shortened.
  for (const auto &c : cases)
    EXPECT_EQ(lastLines(c.tail, c.partial, c.max, 80), c.lines) << c.name;
}

} // namespace
} // namespace launcher
