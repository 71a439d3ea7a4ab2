// The companions of a run: started into one set that owns them, each
// watched on a task of its own, stopped together, and one wait for the
// first thing that ends the run.
#pragma once

#include "platform.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

// A child shared by the main flow and the tasks that stop or watch it. Not
// started until spawn() succeeds; killing it is then always harmless.
using SharedChild = std::shared_ptr<platform::Child>;

// Whether the companion's own process tree holds the listener that a
// connection to 127.0.0.1:port reaches. When the system can't tell, yes:
// the answer is then taken as it comes.
bool heldByOwnTree(const platform::Child &child, std::uint16_t port);

// One started companion, as the set knows it.
struct MemberInfo {
  std::string name;       // as failures name it: "database", "server"
  std::string logFile;    // where its output goes, for the failure block
  bool logWritten = true; // false: its output could not be kept there
  std::uint16_t port = 0;
  // Its tree may go on holding port after its first process has ended (a
  // server that goes on as a daemon): it is gone only once that ended too.
  bool mayOutliveFirstProcess = false;
};

// What ended the run, as the set saw it.
struct RunEvent {
  bool consoleEvent = false;
  std::vector<std::size_t> gone; // members gone, by id
};

// Owns every companion of a run. Going out of scope stops them all and
// their watchers. Thread-safe: the console-event task stops the set while
// the main flow waits on it.
class CompanionSet {
public:
  using Id = std::size_t;

  CompanionSet();
  CompanionSet(const CompanionSet &) = delete;
  CompanionSet &operator=(const CompanionSet &) = delete;
  ~CompanionSet();

  // Why start() failed: the command could not be started, or the task that
  // watches it (the command is stopped then).
  struct StartError {
    bool task = false;
    platform::Error error;
  };
  // Starts command with its output on log and watches its end. A companion
  // started once the set has been stopped is stopped at once.
  std::expected<Id, StartError> start(const platform::Command &command,
                                      const platform::File &log,
                                      MemberInfo info);
  // Stops member id, waits for its end and leaves it out of every later
  // event: a try that did not answer.
  void retire(Id id);

  const platform::Child &child(Id id) const;
  const MemberInfo &info(Id id) const;
  // Whether member id's own process has ended (not its daemon's).
  bool ended(Id id) const;
  // How member id ended, once ended() (Unknown before).
  platform::ExitStatus exitStatus(Id id) const;
  // Member id is gone: its process ended, and, when it may outlive it, its
  // tree no longer holds its port.
  bool gone(Id id) const;

  // From now on interrupt and termination events (platform::
  // watchConsoleEvents) are events of this set: the first one is recorded
  // and kills every member at once, the last started first; the stop of
  // what they started is the main flow's (stopAll). Once only; later calls
  // do nothing. When the task can't be started the events keep their
  // default effect.
  platform::Result<void> takeConsoleEvents();
  bool consoleEvent() const;
  // Waits until a console event is recorded or deadline passes; whether one
  // was. At once false when the events were never taken over.
  bool awaitConsoleEvent(platform::Clock::time_point deadline) const;

  // What has ended the run so far, without waiting: a console event, the
  // members gone (except), or nothing.
  std::optional<RunEvent> pending(std::optional<Id> except = {}) const;
  // Blocks until the first thing that ends the run: a console event or a
  // member gone, also a member whose daemon ended (woken by the adopted
  // process's end where the system tells it, else looked at again every
  // kDaemonRecheck).
  RunEvent awaitEvent() const;

  // From now on the run is up: the end of a member whose end is its being
  // gone (not retired, not one that may outlive its first process) ends the
  // run, and the watcher that sees it kills every member at once, the last
  // started first, before anything else wakes. stopAll() still does the
  // whole stop.
  void killAllOnEnd();

  // Forced termination of every member, the last started first, and of what
  // they started; returns once they have ended and their watchers have seen
  // it (within kCompanionEndLimit).
  // Harmless when called again, or from two threads at once: once a stop
  // has seen everything end, a later one returns at once unless a member
  // was started since.
  void stopAll();
  // The same stop for an ending that tells nothing of how the members
  // ended, after which the launcher exits: it returns once they and what
  // they started have ended, without waiting for their watchers to reap
  // them (whoever adopts what is left unreaped does that).
  void stopAllBeforeExit();

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace launcher
