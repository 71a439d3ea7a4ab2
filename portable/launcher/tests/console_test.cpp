#include "console.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

#include <cstdarg>

namespace launcher {
namespace {

// A sink that records what it is handed and takes at most `accept` bytes,
// or fails outright.
struct Recorder {
  std::string received;
  std::size_t accept = SIZE_MAX;
  bool broken = false;

  Sink sink() {
    return [this](std::string_view data) {
      platform::WriteOutcome outcome;
      if (broken) {
        outcome.error = platform::Error{"broken"};
        return outcome;
      }
      const auto n = std::min(accept, data.size());
      received.append(data.substr(0, n));
      outcome.written = n;
      if (n < data.size())
        outcome.error = platform::Error{"short"};
      return outcome;
    };
  }
};

TEST(Output, TeeStopsAtTheFirstFailingMember) {
  struct Case {
    const char *name;
    bool firstBroken;
    std::size_t firstAccepts;
    bool secondBroken;
    const char *firstGets, *secondGets;
    bool fails;
  };
  const Case cases[] = {
      {"both take it", false, SIZE_MAX, false, "line\n", "line\n", false},
      {"first fails", true, SIZE_MAX, false, "", "", true},
      {"first short", false, 2, false, "li", "", true},
      {"second fails", false, SIZE_MAX, true, "line\n", "", true},
  };
  for (const auto &c : cases) {
    Recorder first{
        .received = {}, .accept = c.firstAccepts, .broken = c.firstBroken};
    Recorder second{
        .received = {}, .accept = SIZE_MAX, .broken = c.secondBroken};
    const Output tee({first.sink(), second.sink()});
    const auto outcome = tee.write("line\n");
    EXPECT_EQ(first.received, c.firstGets) << c.name;
    EXPECT_EQ(second.received, c.secondGets) << c.name;
    EXPECT_EQ(outcome.error.has_value(), c.fails) << c.name;
  }
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  std::string text = formatText(fmt, args);
  va_end(args);
  return text;
}

TEST(Output, ValuesArePrintedLiterally) {
  EXPECT_EQ(format("ERROR: %s", "100%d %s done"), "ERROR: 100%d %s done");
  EXPECT_EQ(format("Ready: %s/portable", "http://127.0.0.1:8766"),
            "Ready: http://127.0.0.1:8766/portable");
  EXPECT_EQ(format("port %d", 27518), "port 27518");
  EXPECT_EQ(format("%s", ""), "");
  const std::string longText(10000, 'x');
  EXPECT_EQ(format("[%s]", longText.c_str()), "[" + longText + "]");
}

TEST(Output, SayGoesThroughOutInOneWrite) {
  Recorder recorder;
  std::vector<std::string> writes;
  setOut(Output({[&writes](std::string_view data) {
    writes.emplace_back(data);
    return platform::WriteOutcome{.written = data.size(), .error = {}};
  }}));
  say("Torvanel PLM Portable\n=====================\nDrive folder: %s",
      "/media/usb/P%sD");
  setOut(Output({stdoutSink()}));
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], "Torvanel PLM Portable\n=====================\n"
                       "Drive folder: /media/usb/P%sD\n");
}

TEST(LauncherLogFile, TeesLinesAndTruncatesEarlierRuns) {
  test::TempDir temp;
  const auto log = temp.path() / "launcher.log";
  test::writeText(log, "a much longer line from an earlier run\n");
  {
    const LauncherLog opened = openLauncherLog(test::utf8(temp.path()));
    ASSERT_TRUE(opened.isOpen());
    say("first %d", 1);
    say("second");
  }
  EXPECT_EQ(test::readText(log), "first 1\nsecond\n");
  // Closing the log hands out back to standard output alone.
  say("after close");
  EXPECT_EQ(test::readText(log), "first 1\nsecond\n");
}

TEST(LauncherLogFile, UnopenableLogLeavesStandardOutput) {
  test::TempDir temp;
  test::writeText(temp.path() / "file", "");
  const LauncherLog opened = openLauncherLog(test::utf8(temp.path() / "file"));
  EXPECT_FALSE(opened.isOpen());
  EXPECT_FALSE(openLauncherLog("").isOpen());
}

TEST(EnterPrompt, StopsAtLineBreakEndOrVisibleCharacter) {
  struct Case {
    const char *name;
    std::string input;
    std::size_t consumed;
  };
  const Case cases[] = {
      {"enter", "\nrest", 1},
      {"blanks then enter", " \t\r\nrest", 4},
      {"end of input", "", 0},
      {"blanks then end", "  ", 2},
      {"visible character", "abc\n", 1},
      {"blanks then visible", "  y\n", 3},
  };
  for (const auto &c : cases) {
    std::size_t at = 0;
    awaitEnter([&]() -> std::optional<char> {
      if (at >= c.input.size())
        return std::nullopt;
      return c.input[at++];
    });
    EXPECT_EQ(at, c.consumed) << c.name;
  }
}

} // namespace
} // namespace launcher
