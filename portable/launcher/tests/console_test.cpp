/*
 * Exercises the launcher's console text: output fanned out to several sinks, lines held until the
 * log file can be written, the Enter prompt, and the wording of titles and notices. Recorder plays
 * a sink and ScriptedInput plays standard input, so failures, short writes and interrupts can be
 * staged without a real console. say() writes to a shared out that setOut replaces and
 * keepLauncherLog redirects, so a test that changes it hands standard output back before it ends.
 * The log tests read the file between calls, because the order of keep, say and start or append
 * decides what it holds.
 */
#include "console.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

#include <cstdarg>
#include <functional>

namespace launcher {
namespace {

// A sink that records what it is handed and takes at most `accept` bytes,
// or fails outright.
struct Recorder {
  std::string received;
  // SIZE_MAX means no limit, since the smaller of it and the data's size is then the data's size.
  std::size_t accept = SIZE_MAX;
  bool broken = false;

  // The sink points back at this recorder, so the recorder must stay in place and outlive the
  // Output built from it.
  Sink sink() {
    return [this](std::string_view data) {
      platform::WriteOutcome outcome;
      // Checked before anything is recorded, so a broken recorder stays empty whatever accept
      // says.
      if (broken) {
        outcome.error = platform::Error{"broken"};
        return outcome;
      }
      // With accept 2, "line\n" gives n = 2: "li" is kept, written is 2, and as 2 < 5 the error is
      // "short".
      const auto n = std::min(accept, data.size());
      received.append(data.substr(0, n));
      outcome.written = n;
      if (n < data.size())
        outcome.error = platform::Error{"short"};
      return outcome;
    };
  }
};

TEST(Output, EveryMemberGetsEveryLineWhateverTheOthersDid) {
  struct Case {
    const char *name;
    bool firstBroken;
    std::size_t firstAccepts;
    bool secondBroken;
    const char *firstGets, *secondGets;
    bool fails;
  };
  // In "first short" the second member still gets all five bytes: what one member left over must
  // not shorten the data for the next.
  const Case cases[] = {
      {"both take it", false, SIZE_MAX, false, "line\n", "line\n", false},
      {"first fails", true, SIZE_MAX, false, "", "line\n", true},
      {"first short", false, 2, false, "li", "line\n", true},
      {"second fails", false, SIZE_MAX, true, "line\n", "", true},
      {"both fail", true, SIZE_MAX, true, "", "", true},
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

TEST(Output, TheFirstFailureIsReported) {
  Recorder shortFirst{.received = {}, .accept = 2, .broken = false};
  Recorder broken{.received = {}, .accept = SIZE_MAX, .broken = true};
  const auto outcome =
      Output({shortFirst.sink(), broken.sink()}).write("line\n");
  ASSERT_TRUE(outcome.error);
  // Both members fail, and the order of the members decides: "short" wins over "broken", and the
  // count of 2 comes from that same member.
  EXPECT_EQ(outcome.error->text, "short");
  EXPECT_EQ(outcome.written, 2u);

  // A member that takes less without a word is a failure all the same.
  const auto quiet =
      Output({[](std::string_view) {
        // One byte of five with no error set: Output has to compare the count with the size itself
        // and supply the error text.
        return platform::WriteOutcome{.written = 1, .error = std::nullopt};
      }}).write("line\n");
  ASSERT_TRUE(quiet.error);
  EXPECT_EQ(quiet.error->text, "short write");
}

// The attribute lets the compiler check the arguments against fmt. It needs this separate
// declaration because GCC rejects an attribute placed after the parameters of a definition.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  // The text is kept in a variable so that va_end runs before the return.
  std::string text = formatText(fmt, args);
  va_end(args);
  return text;
}

TEST(Output, ValuesArePrintedLiterally) {
  // Only fmt is interpreted; percent signs that arrive through an argument come out as they are.
  EXPECT_EQ(format("ERROR: %s", "100%d %s done"), "ERROR: 100%d %s done");
  EXPECT_EQ(format("Ready: %s/portable", "http://127.0.0.1:8766"),
            "Ready: http://127.0.0.1:8766/portable");
  EXPECT_EQ(format("port %d", 27518), "port 27518");
  EXPECT_EQ(format("%s", ""), "");
  // With its brackets the result has 10002 characters, which shows that long text is not cut.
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
  // The sink above refers to writes, so out is replaced before the assertions: a failing ASSERT_EQ
  // returns at once and would leave out with a dangling reference.
  setOut(Output({stdoutSink()}));
  ASSERT_EQ(writes.size(), 1u);
  // The final line break is not in the format string; say() adds it within the same write.
  EXPECT_EQ(writes[0], "Torvanel PLM Portable\n=====================\n"
                       "Drive folder: /media/usb/P%sD\n");
}

// Lines are kept until the start knows whether it holds the run lock:
// then the log is emptied (start) or appended to (append).
TEST(LauncherLogFile, KeptLinesLandOnceTheStartKnowsItsPlace) {
  test::TempDir temp;
  const auto log = temp.path() / "launcher.log";
  // At 39 bytes it is longer than the 15 that replace it, so a file overwritten without being
  // emptied would show its tail.
  const std::string earlier = "a much longer line from an earlier run\n";
  {
    test::writeText(log, earlier);
    LauncherLog kept = keepLauncherLog(test::utf8(temp.path()));
    ASSERT_TRUE(kept.isOpen());
    say("first %d", 1);
    // Opening the log and saying a line leave the old content alone; only start() empties it.
    EXPECT_EQ(test::readText(log), earlier);
    kept.start();
    say("second");
  }
  EXPECT_EQ(test::readText(log), "first 1\nsecond\n");
  // Closing the log hands out back to standard output alone.
  say("after close");
  EXPECT_EQ(test::readText(log), "first 1\nsecond\n");
  {
    LauncherLog kept = keepLauncherLog(test::utf8(temp.path()));
    say("third");
    // The separator goes in ahead of "third", although that line was said first.
    kept.append("--- separator ---");
    say("fourth");
  }
  EXPECT_EQ(test::readText(log),
            "first 1\nsecond\n--- separator ---\nthird\nfourth\n");
  // With no file there, keepLauncherLog has to create one, and the separator is still written.
  std::filesystem::remove(log);
  {
    LauncherLog kept = keepLauncherLog(test::utf8(temp.path()));
    say("alone");
    kept.append("--- separator ---");
  }
  EXPECT_EQ(test::readText(log), "--- separator ---\nalone\n");
}

TEST(LauncherLogFile, UnopenableLogLeavesStandardOutput) {
  test::TempDir temp;
  // A plain file stands where the folder should be, so no log can be opened below it.
  test::writeText(temp.path() / "file", "");
  LauncherLog kept = keepLauncherLog(test::utf8(temp.path() / "file"));
  say("kept, then dropped");
  kept.start();
  EXPECT_FALSE(kept.isOpen());
  EXPECT_FALSE(keepLauncherLog("").isOpen());
}

TEST(LauncherLogFile, AnotherStartLine) {
  EXPECT_EQ(anotherStartLine({.year = 2026,
                              .month = 12,
                              .day = 7,
                              .hour = 9,
                              .minute = 5,
                              .second = 3}),
            "--- Another start, 2026-12-07 09:05:03 UTC ---");
}

// A scripted standard input: '\x03' stands for a read that a console
// interrupt cut short.
struct ScriptedInput {
  std::string script;
  // Counts interrupts as well as bytes, and stays put once the script has ended.
  std::size_t at = 0;

  platform::InputByte operator()() {
    using Kind = platform::InputByte::Kind;
    if (at >= script.size())
      return {.kind = Kind::End, .value = 0};
    const char c = script[at++];
    if (c == '\x03')
      return {.kind = Kind::Interrupted, .value = 0};
    return {.kind = Kind::Byte, .value = c};
  }
};

TEST(EnterPrompt, ReadsThroughTheLineBreakOrToTheEnd) {
  struct Case {
    const char *name;
    std::string input;
    std::size_t consumed;
  };
  // The count covers everything up to and including the line break: "xtouch FILE\n" is 12, and
  // "rest" stays unread. The literal with two interrupts is split because "\x03c" would be read as
  // the single character 0x3c.
  const Case cases[] = {
      {"enter", "\nrest", 1},
      {"blanks then enter", " \t\r\nrest", 4},
      {"end of input", "", 0},
      {"blanks then end", "  ", 2},
      // The rest of a typed line is never left for the shell to run.
      {"visible character", "abc\nrest", 4},
      {"blanks then visible", "  y\nrest", 4},
      {"a command typed at the prompt", "xtouch FILE\nrest", 12},
      {"a line without its break", "abc", 3},
      // An interrupted read is no answer: the prompt reads on.
      {"interrupt, then enter", "\x03\nrest", 2},
      {"interrupts within a line",
       "ab\x03\x03"
       "c\nrest",
       6},
      {"interrupt, then the end", "\x03", 1},
  };
  for (const auto &c : cases) {
    ScriptedInput input{.script = c.input, .at = 0};
    // Passed by reference so that the prompt advances this very input; a copy would leave at at 0.
    awaitEnter(std::ref(input));
    EXPECT_EQ(input.at, c.consumed) << c.name;
  }
}

TEST(ConsoleTitle, SaysWhatIsWaitedForAndWhereTheApplicationRuns) {
  using std::chrono::seconds;
  EXPECT_EQ(
      waitingTitle("the database", seconds(20), seconds(90)),
      "Torvanel PLM Portable \u2013 starting the database (20 s of 90 s)");
  EXPECT_EQ(
      waitingTitle("Torvanel PLM", seconds(0), seconds(180)),
      "Torvanel PLM Portable \u2013 starting Torvanel PLM (0 s of 180 s)");
  EXPECT_EQ(runningTitle("http://127.0.0.1:8766/portable"),
            "Torvanel PLM \u2013 running at http://127.0.0.1:8766/portable");
}

TEST(DriveNotice, NamesTheRuntimeFolderAndThePlatformsLauncher) {
  // The launcher's name comes from the layout passed in, so both platforms' wording is checked on
  // either one.
  EXPECT_EQ(missingRuntimeNotice("E:\\Copy\\runtime\\windows-x64",
                                 platform::windowsLayout().launcher),
            "Torvanel PLM cannot find its runtime folder next to the app:\n"
            "E:\\Copy\\runtime\\windows-x64\n\n"
            "Keep 'TorvanelPLM.exe' inside the TorvanelPLM_Portable folder "
            "together with the app and runtime folders.");
  EXPECT_EQ(missingRuntimeNotice("/home/u/Desktop/runtime/linux-x64",
                                 platform::posixLayout("x86_64").launcher),
            "Torvanel PLM cannot find its runtime folder next to the app:\n"
            "/home/u/Desktop/runtime/linux-x64\n\n"
            "Keep 'TorvanelPLM' inside the TorvanelPLM_Portable folder "
            "together with the app and runtime folders.");
}

} // namespace
} // namespace launcher
