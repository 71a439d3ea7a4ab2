/*
 * Turns a Failure into the lines shown below its reason: first what became of the companion, then
 * whether another program answered on its port, then what its log says. It reads no file itself;
 * the caller passes the log's last lines in.
 */
#include "failure.hpp"

#include "visible_text.hpp"

namespace launcher {

namespace {

// Uses seconds only when nothing is lost by it: 90000 ms gives "90 s", while 1500 ms would be cut
// to 1 s and so stays "1500 ms".
std::string seconds(std::chrono::milliseconds duration) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  if (whole < duration)
    return std::to_string(duration.count()) + " ms";
  return std::to_string(whole.count()) + " s";
}

} // namespace

std::vector<std::string> causeLines(const Failure &failure,
                                    const std::vector<std::string> &logLines) {
  using Cause = Failure::Cause;
  std::vector<std::string> lines;
  const std::string who = "The " + failure.companion;
  const std::string port = std::to_string(failure.port);
  // None and NotStarted add no line here, so the reason stands without a cause line.
  switch (failure.cause) {
  case Cause::None:
  case Cause::NotStarted:
    break;
  case Cause::Ended:
    lines.push_back(who + " ended during start-up with " +
                    platform::describeExit(failure.exit) + ".");
    break;
  case Cause::TimedOut:
    if (failure.lastHttpStatus)
      lines.push_back(who + " did not answer ready on port " + port +
                      " within " + seconds(failure.limit) +
                      "; its last answer was HTTP " +
                      std::to_string(*failure.lastHttpStatus) + ".");
    else
      lines.push_back(who + " did not answer on port " + port + " within " +
                      seconds(failure.limit) + ".");
    break;
  case Cause::LostPorts:
    // Fewer tries than allowed means the search for ports ran out first: try 2 of 5 adds "no other
    // port was free", try 5 of 5 just ends the sentence.
    lines.push_back("Another program took port " + port + " before the " +
                    failure.companion + " could open it (try " +
                    std::to_string(failure.tries) + " of " +
                    std::to_string(failure.maxTries) + ")" +
                    (failure.tries < failure.maxTries
                         ? ", and no other port was free."
                         : "."));
    break;
  case Cause::EndedWhileRunning:
    lines.push_back(who + " ended while Torvanel PLM was running, with " +
                    platform::describeExit(failure.exit) + ".");
    break;
  }
  // LostPorts is left out because its own line already names another program on that port.
  if (failure.foreignListener && failure.cause != Cause::LostPorts)
    lines.push_back("Another program answered on port " + port +
                    " in its place.");
  // These two causes end here even if a log file is set, as the companion never ran to write to
  // it.
  if (failure.logFile.empty() || failure.cause == Cause::None ||
      failure.cause == Cause::NotStarted)
    return lines;
  const std::string logFile = visibleText(failure.logFile);
  // Must come before logLines is looked at: the caller may have read lines from a file this run
  // could not open, and those belong to something else.
  if (!failure.logWritten) {
    lines.push_back("Its log " + logFile + " could not be written.");
    return lines;
  }
  if (logLines.empty()) {
    lines.push_back("Its log " + logFile + " is empty.");
    return lines;
  }
  lines.push_back("Its log " + logFile + " ends with:");
  for (const auto &line : logLines)
    lines.push_back("    " + line);
  return lines;
}

} // namespace launcher
