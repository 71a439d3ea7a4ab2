// Odd and hostile inputs from the drive and the loopback network: folder
// names that a shell or a command line would trip over, and services on the
// application ports that answer badly, slowly or never.
#include "loopback.hpp"
#include "support/checks.hpp"
#include "support/runs.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace launcher::test {
namespace {

// One vector element per recorded line. The fake children write one argument per line, so
// comparing whole vectors checks the order of the arguments and also that none was split or
// joined.
std::vector<std::string> recordLines(const PortableDrive &drive,
                                     const char *name) {
  return lines(readText(drive.records() / name));
}

// Each start is made to fail with status 1, but only after both children were launched. The
// console, the log and the children's own records can then all be compared with the folder name.
TEST(OddDriveRoots, BannerAndCommandLinesCarryTheNameUnchanged) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  const char *const folders[] = {
      "Portable Drive with  two spaces",
      "Ünïcödé Ärger 日本語",
      "100% %PATH% done",
      "Salt & Pepper ; echo x",
      "-leading dash",
      "$HOME `id` $(id)",
#ifndef _WIN32
      // Names that Windows does not allow.
      " leading and trailing spaces ",
      "it's \"quoted\"",
      "back\\slash and *?[] | y",
#endif
  };
  for (const char *folder : folders) {
    SCOPED_TRACE(folder);
    // Asked again for each folder, because every start uses the application ports and the one
    // before must have let go of them.
    SKIP_UNLESS_APP_PORTS_QUIET();
    PortableDrive drive(folder);
    const auto result = runLauncher(drive.exe(), quickFailure(drive));
    EXPECT_EQ(result.status, 1);
    const auto console = lines(result.output);
    // Fatal, since console[4] is read below: with fewer than five lines the index would run past
    // the end.
    ASSERT_GE(console.size(), 5u) << result.output;
    EXPECT_EQ(console[2], "Drive folder: " + utf8(drive.root()));
    EXPECT_EQ(console[4],
              "[2/3] Loading demo data and starting Torvanel PLM...");
    EXPECT_EQ(readText(drive.logs() / "launcher.log"), result.output);

    // Each child got exactly its arguments, the folder name in one piece.
    const auto server = drive.serverArgs();
    // The script, then two options with a value each. The values at [2] and [4] are the chosen
    // ports, which may differ from run to run, so only the fixed parts are compared.
    ASSERT_EQ(server.size(), 5u);
    EXPECT_EQ(server[0], utf8(drive.root() / "app" / "run_portable.py"));
    EXPECT_EQ(server[1], "--port");
    EXPECT_EQ(server[3], "--mongo-port");
    EXPECT_EQ(lines(readText(drive.records() / "server-cwd.txt")),
              std::vector<std::string>{utf8(drive.root() / "app")});
    // The port is taken from server[4] instead of a fixed number. This proves that the database
    // listens on the very port the server was told to use, whichever one was free.
    const std::vector<std::string> database = {
        "--dbpath",
        utf8(drive.dbDir()),
        "--port",
        server[4],
        "--bind_ip",
        "127.0.0.1",
        "--wiredTigerCacheSizeGB",
        "0.25",
        "--quiet",
        "--wiredTigerEngineConfigString",
        "log=(file_max=10MB,prealloc=false)"};
    EXPECT_EQ(recordLines(drive, "db-args.txt"), database);
    // The lock file lies in the real database folder, so the path still worked as a path once the
    // child had received it.
    EXPECT_TRUE(fs::exists(drive.dbDir() / "fake-db.lock"));
    const auto db = drive.databasePid();
    ASSERT_TRUE(db);
    // The database must not outlive the failed start. A process left behind would also keep files
    // open on the drive folder.
    EXPECT_TRUE(awaitProcessGone(*db));
  }
}

#ifndef _WIN32
// Folder names that would drive the terminal (Windows allows no control
// character in a name) or make a line read as something else: every line
// that shows the path shows them as escapes, in the console and the log.
TEST(OddDriveRoots, ControlAndDirectionCharactersAreShownAsEscapes) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  struct Case {
    const char *name;
    std::string folder;
    std::string shown;
  };
  // Some literals are cut in two because a hex escape takes in every hex digit that follows.
  // Without the cut, "\x9b" before "2J" would read the 2 as part of the escape, and the same goes
  // for the e of "exe.txt" and the D of "Drive".
  const Case cases[] = {
      {"window title and bell", "Drive \x1b]0;owned\x07 x",
       "Drive \\x1B]0;owned\\x07 x"},
      {"clear screen", "Drive \x1b[2J\x1b[H x", "Drive \\x1B[2J\\x1B[H x"},
      {"C1 escape",
       "Drive \xc2\x9b"
       "2J x",
       "Drive \\xC2\\x9B2J x"},
      {"line break", "Drive\rfake line", "Drive\\x0Dfake line"},
      {"right-to-left override",
       "Drive \xe2\x80\xae"
       "exe.txt",
       "Drive \\u202Eexe.txt"},
      {"isolates and zero width",
       "Dr\xe2\x81\xa6iv\xe2\x80\x8b"
       "e\xe2\x81\xa9",
       "Dr\\u2066iv\\u200Be\\u2069"},
      {"byte order mark",
       "\xef\xbb\xbf"
       "Drive",
       "\\uFEFFDrive"},
      {"invalid UTF-8", "Drive \xff\xfe", "Drive \\xFF\\xFE"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SKIP_UNLESS_APP_PORTS_QUIET();
    PortableDrive drive(c.folder);
    // Only the last path component is escaped. The parent folder is expected unchanged, and the
    // root's own text can't be used here because it holds the raw bytes.
    const std::string shownRoot =
        utf8(drive.root().parent_path()) + "/" + c.shown;
    const auto result = runLauncher(drive.exe(), quickFailure(drive));
    EXPECT_EQ(result.status, 1);
    const auto console = lines(result.output);
    ASSERT_GE(console.size(), 3u) << result.output;
    EXPECT_EQ(console[2], "Drive folder: " + shownRoot);
    // The cause lines are collected through the second argument, and the returned rest is dropped.
    // The line about the server log is searched for among them, so other causes may stand before
    // or after it.
    std::vector<std::string> causes;
    (void)withoutCauseLines(console, &causes);
    EXPECT_NE(std::find(causes.begin(), causes.end(),
                        "Its log " + shownRoot + "/logs/server.log ends with:"),
              causes.end())
        << result.output;
    // Nothing but line breaks below the printable range, and no format
    // character, anywhere in what was printed.
    for (const char byte : result.output)
      EXPECT_TRUE(byte == '\n' || static_cast<unsigned char>(byte) >= 0x20)
          << result.output;
    for (const std::string format :
         {"\xe2\x80\xae", "\xe2\x80\x8b", "\xe2\x81\xa6", "\xef\xbb\xbf"})
      EXPECT_EQ(result.output.find(format), std::string::npos);
    // The log equals the console byte for byte, so the checks above on the printed bytes hold for
    // the log file too.
    EXPECT_EQ(readText(drive.logs() / "launcher.log"), result.output);
  }
}
#endif

// What the services on the application ports do, port by port from 8765.
struct ProbeCase {
  const char *name; // with the bound the instance check keeps to
  // A function and not a ready list, because a case may first have to start a server of its own to
  // redirect to. It hands that server over in helpers, and the handler at index i is later served
  // on port 8765 + i.
  std::function<std::vector<Handler>(
      std::vector<std::unique_ptr<TestServer>> &helpers)>
      services;
  std::uint16_t appPort;      // where the start then puts the application
  std::size_t minConnections; // on the first service: it was asked
};

Handler redirectTo(std::string location) {
  return always(respond(redirect(302, location)));
}

// Each case fills the first application ports with its services and then starts the launcher. The
// instance check must turn all of them down within its time limit, and the application must land
// on the first port after them.
TEST(ProbePorts, HostileServicesNeitherHoldNorFoolTheInstanceCheck) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  const std::string okHead = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  const ProbeCase cases[] = {
      {"404 Not Found (no wait)",
       [](auto &) {
         return std::vector<Handler>{always(respond(response(404, "Nope")))};
       },
       8766, 1},
      {"503 Service Unavailable (no wait)",
       [](auto &) {
         return std::vector<Handler>{
             always(respond(response(503, "Service Unavailable")))};
       },
       8766, 1},
      {"garbage bytes (no wait)",
       [](auto &) {
         // The length is given because the bytes contain NULs: built from the bare literal, the
         // string would end at the first one.
         return std::vector<Handler>{always(respond(
             std::string("\x16\x03\x01\x00\xff\x00garbage\r\n\r\n", 17)))};
       },
       8766, 1},
      {"a 200 head dribbled one byte a second (cut at 2 s)",
       [okHead](auto &) {
         // The head is 38 bytes long, so at one byte a second it would need over half a minute.
         // Only a limit on the whole answer ends this at 2 s, since a limit on each read would be
         // renewed by every byte.
         return std::vector<Handler>{
             always(dribble(okHead, 1, std::chrono::seconds(1)))};
       },
       8766, 1},
      {"redirects without end (the 11th refused, no wait)",
       [](auto &) { return std::vector<Handler>{redirectTo("/again")}; }, 8766,
       11},
      {"redirect to a silent service on another local port (cut at 2 s)",
       [](auto &helpers) {
         auto silentService = TestServer::start(always(silent()));
         std::string location = "http://127.0.0.1:0/";
         if (silentService) {
           location = (*silentService)->url("/api/portable/info");
           // Ownership moves to the caller. Otherwise the silent server would end with this
           // function, and the redirect would meet a closed port instead of a service that never
           // answers.
           helpers.push_back(std::move(*silentService));
         }
         return std::vector<Handler>{redirectTo(location)};
       },
       8766, 1},
      {"redirect to a closed local port (no wait)",
       [](auto &) {
         // 9 is the discard port: nothing listens there on a test machine.
         return std::vector<Handler>{redirectTo("http://127.0.0.1:9/")};
       },
       8766, 1},
      {"two ports redirecting to each other (11th refused, no wait)",
       [](auto &) {
         // The first request and ten followed redirects make 11 requests, alternating from 8765:
         // six there and five on 8766. Hence at least 6 connections are expected on the first
         // service.
         return std::vector<Handler>{
             redirectTo("http://127.0.0.1:8766/api/portable/info"),
             redirectTo("http://localhost:8765/api/portable/info")};
       },
       8767, 6},
      {"every one of the ten ports silent (10 x 2 s)",
       [](auto &) { return std::vector<Handler>(10, always(silent())); }, 8775,
       1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SKIP_UNLESS_APP_PORTS_QUIET();
    // Declared before services, so destroyed after them: a redirect target lives at least as long
    // as the service that points to it.
    std::vector<std::unique_ptr<TestServer>> helpers;
    std::vector<std::unique_ptr<TestServer>> services;
    const auto handlers = c.services(helpers);
    for (std::size_t i = 0; i < handlers.size(); ++i) {
      const auto port = static_cast<std::uint16_t>(kFirstAppPort + i);
      auto server = TestServer::start(handlers[i], port);
      // A port held by another program says nothing about the launcher, so this skips. The skip
      // leaves the whole test, and the cases after this one don't run either.
      if (!server)
        GTEST_SKIP() << "port " << port << " is busy on this machine ("
                     << c.name << ")";
      services.push_back(std::move(*server));
    }
    PortableDrive drive;
    const auto result = runLauncher(drive.exe(), quickFailure(drive));
    EXPECT_FALSE(result.timedOut);
    // Not taken for a running instance: the start went on.
    EXPECT_EQ(result.status, 1) << result.output;
    const auto console = lines(result.output);
    ASSERT_GE(console.size(), 4u) << result.output;
    EXPECT_EQ(console[3], "[1/3] Starting local database...");
    const auto server = drive.serverArgs();
    ASSERT_EQ(server.size(), 5u) << result.output;
    // The value after --port. With ten silent services on 8765 to 8774, for example, it has to be
    // 8775.
    EXPECT_EQ(server[2], std::to_string(c.appPort));
    // Shows that the first service was really asked. A launcher that merely found the port taken
    // and moved on would pass the other checks.
    EXPECT_GE(services.front()->connections(), c.minConnections);
    EXPECT_TRUE(drive.browserURLs().empty());
    std::printf("probe ports, %s: start went on to port %u\n", c.name,
                static_cast<unsigned>(c.appPort));
  }
}

// With every candidate of a companion's port taken, the start fails before
// anything starts, naming the range, instead of starting on a taken port.
TEST(ProbePorts, AllFortyPortsOfACompanionTakenFailBeforeAnythingStarts) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  struct Case {
    const char *companion;
    std::uint16_t first;
    const char *range;
  };
  // The range shown is inclusive: 40 ports from 27517 end at 27556, and 40 from 8765 end at 8804.
  for (const Case c : {Case{"database", kFirstDatabasePort, "27517\u201327556"},
                       Case{"server", kFirstAppPort, "8765\u20138804"}}) {
    SCOPED_TRACE(c.companion);
    std::vector<std::unique_ptr<TestServer>> holders;
    for (int i = 0; i < kPortsTried; ++i) {
      const auto port = static_cast<std::uint16_t>(c.first + i);
      auto server =
          TestServer::start(always(respond(response(404, "Not Found"))), port);
      if (!server)
        GTEST_SKIP() << "port " << port << " is busy on this machine";
      holders.push_back(std::move(*server));
    }
    PortableDrive drive;
    const auto result = runLauncher(drive.exe(), withEnv(drive.environment()));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 1);
    // The leading line break requires the error to begin a line of its own.
    EXPECT_TRUE(contains(result.output, std::string("\nERROR: no free port for "
                                                    "the ") +
                                            c.companion + " in " + c.range))
        << result.output;
    // An equality, so it works both ways: the hint is shown where the platform has one and is
    // absent where it has none.
    EXPECT_EQ(contains(result.output, "excludedportrange"),
              !platform::noFreePortHint().empty());
    EXPECT_FALSE(contains(result.output, "[1/3]")) << result.output;
    // In the server case the database ports are free, yet no database may have been started. Both
    // ports must therefore be settled before the first child is launched.
    EXPECT_FALSE(drive.databasePid());
    EXPECT_FALSE(drive.serverPid());
    EXPECT_FALSE(fs::exists(drive.logs() / "database.log"));
  }
}

} // namespace
} // namespace launcher::test
