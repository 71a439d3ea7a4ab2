// How a run ends, as a value: the phases hand it on, and finish() alone
// turns it into output and an exit status.
#pragma once

#include "failure.hpp"
#include "platform.hpp"

#include <cstdint>
#include <string>

namespace launcher {

struct Ending {
  enum class Kind {
    Translocated,   // the drive checks: status 1, nothing said anywhere
    Notice,         // the drive checks: status 1, a notice for the user
    AlreadyRunning, // an instance answers on port: the browser, status 0
    Failed,         // failure: its block and the Enter prompt, status 1
    ConsoleEvent,   // an interrupt or termination event: status 0, no line
    ServerEnded,    // the application ended: "stopped.", status 0 (a crash
                    // is a failure)
  };
  Kind kind = Kind::Failed;
  std::string notice;              // Notice
  std::uint16_t port = 0;          // AlreadyRunning
  Failure failure;                 // Failed
  platform::ExitStatus serverExit; // ServerEnded
  std::string serverLog;           // ServerEnded: the server's log file
  bool serverLogWritten = true;    // ServerEnded: it could be opened
};

inline Ending endingOf(Ending::Kind kind) {
  Ending ending;
  ending.kind = kind;
  return ending;
}

inline Ending translocated() { return endingOf(Ending::Kind::Translocated); }

inline Ending noticeEnding(std::string notice) {
  Ending ending = endingOf(Ending::Kind::Notice);
  ending.notice = std::move(notice);
  return ending;
}

inline Ending alreadyRunning(std::uint16_t port) {
  Ending ending = endingOf(Ending::Kind::AlreadyRunning);
  ending.port = port;
  return ending;
}

inline Ending failed(Failure failure) {
  Ending ending = endingOf(Ending::Kind::Failed);
  ending.failure = std::move(failure);
  return ending;
}

inline Ending consoleEventEnding() {
  return endingOf(Ending::Kind::ConsoleEvent);
}

inline Ending serverEnded(platform::ExitStatus exit, std::string logFile,
                          bool logWritten = true) {
  Ending ending = endingOf(Ending::Kind::ServerEnded);
  ending.serverExit = exit;
  ending.serverLog = std::move(logFile);
  ending.serverLogWritten = logWritten;
  return ending;
}

} // namespace launcher
