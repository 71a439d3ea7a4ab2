// The companions of a run as rows: what each is called and says, where its
// output goes, where its ports start, how long it may take, how its
// readiness is asked, and how its command is built. The run brings them up
// in the table's order; the last row is the application server.
#pragma once

#include "folders.hpp"
#include "limits.hpp"
#include "platform.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace launcher {

// How a companion's readiness is asked.
enum class Probe {
  TCP,  // 127.0.0.1:port accepts a connection
  HTTP, // GET kInfoPath on 127.0.0.1:port answers 200
};

struct Companion {
  std::string name;         // as failures name it: "database"
  std::string progressLine; // "[1/3] Starting local database..."
  std::string logName;      // in the logs folder: "database.log"
  std::uint16_t firstPort = 0;
  std::chrono::milliseconds limit{0}; // to answer
  Probe probe = Probe::TCP;
  std::string waitingFor;    // "the database", while it is waited for
  std::string failedReason;  // it did not answer in time, or ended
  std::string stoppedReason; // it ended while the application ran
  // Its tree may go on holding its port after its first process ended (a
  // daemon): it is gone once that no longer holds the port.
  bool mayOutliveFirstProcess = false;
  // From its start on, console events stop the run instead of their default
  // effect.
  bool takesConsoleEvents = false;
  // Its command on port, given the ports of the rows before it.
  std::function<platform::Command(std::uint16_t port,
                                  const std::vector<std::uint16_t> &earlier)>
      command;
  // Called once it answers.
  std::function<void()> answered = {};
  // Called before it is started again on another port: what its failed try
  // left is set aside (the database's folder made empty again).
  std::function<platform::Result<void>()> freshStart = {};
};

// What the commands are built from.
struct CompanionPaths {
  ProgramPaths programs;
  std::string rootDir;
  std::string runtimeDir;
  std::string dbDir;
  std::vector<std::string> environment;
  char sep = '/';
};

// The database, then the application server.
std::vector<Companion> companionTable(const CompanionPaths &paths,
                                      const StartLimits &limits);

// Every row's command with port 0, for the checks made before anything
// starts.
std::vector<platform::Command> commandsOf(const std::vector<Companion> &table);

} // namespace launcher
