// Every built-in port, time limit and pause of a start, side by side.
#pragma once

#include <chrono>
#include <cstdint>

namespace launcher {

using namespace std::chrono_literals;

// Ports: the first one tried for each companion, and how many from there.
inline constexpr std::uint16_t kFirstDatabasePort = 27517;
inline constexpr std::uint16_t kFirstAppPort = 8765;
inline constexpr int kPortsTried = 40;
// Ports asked for a running instance: kFirstAppPort and the nine after it.
inline constexpr int kInstancePorts = 10;

// Readiness waits: how long a companion may take to answer, and the pause
// between two attempts.
inline constexpr std::chrono::milliseconds kDatabaseStartLimit = 90s;
inline constexpr std::chrono::milliseconds kServerStartLimit = 180s;
inline constexpr std::chrono::milliseconds kDatabasePause = 300ms;
inline constexpr std::chrono::milliseconds kServerPause = 400ms;
// A wait without an answer tells how long it has waited (in the console
// window's title) after this long, and again after every further stretch as
// long.
inline constexpr std::chrono::milliseconds kStillWaitingEvery = 1s;
// How often a companion may be started on another port when another
// program took the one it was given, in all.
inline constexpr int kCompanionTries = 3;

// A start that finds its session folder locked by another start waits for
// that one to answer or to end: at most that start's own readiness limits
// and this margin, asking every pause.
inline constexpr std::chrono::milliseconds kOtherStartMargin = 30s;
inline constexpr std::chrono::milliseconds kOtherStartPause = 300ms;

// Bounds of a single attempt. A TCP connection attempt to the database; a
// readiness request (a loopback server that answers at all answers in
// milliseconds; the bound only keeps one that accepts and never answers
// from holding the wait past its deadline); a request of the
// running-instance check (a silent service on a probe port delays a start
// by this much at most).
inline constexpr std::chrono::milliseconds kConnectLimit = 1000ms;
inline constexpr std::chrono::milliseconds kReadinessRequestLimit = 3000ms;
inline constexpr std::chrono::milliseconds kInstanceRequestLimit = 2000ms;

// How long a stop waits for the companions, and what they started, to end:
// a forced termination takes effect at once unless a process is stuck in
// the system (a hung network drive); the stop then goes on without it.
inline constexpr std::chrono::milliseconds kCompanionEndLimit = 2000ms;

// A terminal's Ctrl+C or hang-up goes to the launcher's whole group, its
// companions included: a companion that ended by a signal (or an exception)
// that the launcher did not send may be the first sign of a console event
// that the launcher's event task has yet to record. Its end waits this long
// for that record before it is taken for a failure.
inline constexpr std::chrono::milliseconds kConsoleEventGrace = 250ms;

// How often a run looks again at a companion that went on as a daemon
// where the system does not say when the daemon ends (Windows).
inline constexpr std::chrono::milliseconds kDaemonRecheck = 1000ms;

// Free space on the session's drive below which a start removes the
// database folders that earlier runs left before it starts the database,
// rather than beside it: a new database preallocates its journal and first
// files (some hundred MiB), and must not wait for the old one's space.
inline constexpr std::uint64_t kRoomForDatabase = std::uint64_t{1} << 30;

// The readiness limits a launcher build runs with. The shipped launcher
// links start_limits.cpp (the constants above); a test build of the
// launcher links shorter ones, so that a wait running out can be seen in
// seconds.
struct StartLimits {
  std::chrono::milliseconds database;
  std::chrono::milliseconds server;
};
StartLimits startLimits();

} // namespace launcher
