// fake_mongod: stands in for the database server in the launcher's end-to-end
// tests and benchmarks. See README.md beside this file for the knobs.
//
// It takes mongod's command line, needs --dbpath, --port and --bind_ip,
// writes <dbpath>/fake-db.lock, then (by FAKE_DB_MODE) listens on
// bind_ip:port and accepts-and-closes connections until it is killed.
//
// Exit statuses: 2 bad arguments or knob, 3 FAKE_DB_MODE=exit,
// 48 cannot listen (as mongod does), 100 dbpath unusable (as mongod does).
// Otherwise it never exits by itself.
#include "fake_common.hpp"

#ifdef _WIN32
#include <io.h>
#endif

#include <string>
#include <vector>

namespace {

constexpr const char *kProgram = "fake_mongod";

struct Options {
  std::optional<std::string> dbpath, port, bindIp;
};

Options parse(const std::vector<std::string> &args) {
  Options options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    if (name.rfind("--", 0) == 0) {
      if (auto equals = name.find('='); equals != std::string::npos) {
        value = name.substr(equals + 1);
        name.resize(equals);
      }
    }
    std::optional<std::string> *slot = nullptr;
    if (name == "--dbpath")
      slot = &options.dbpath;
    else if (name == "--port")
      slot = &options.port;
    else if (name == "--bind_ip")
      slot = &options.bindIp;
    else
      continue; // every other option (and its value) is accepted as is
    if (!value) {
      if (i + 1 >= args.size())
        fake::fail(kProgram, 2, "option " + name + " needs a value");
      value = args[++i];
    }
    *slot = *value;
  }
  return options;
}

enum class Mode { Listen, Never, Exit, Daemon };

// FAKE_DB_MODE=daemon, as mongod --fork: the process forks, the child leads
// a session of its own and forks the daemon, which writes db-daemon.pid and
// listens; the first process exits 0 once the daemon listens (48 when it
// could not). Returns in the daemon only, with the descriptor to report
// that it listens on.
int daemonize() {
#ifdef _WIN32
  fake::fail(kProgram, 2, "FAKE_DB_MODE=daemon: POSIX only");
#else
  int ready[2];
  if (pipe(ready) != 0)
    fake::fail(kProgram, 2, "daemon: pipe failed");
  const pid_t first = fork();
  if (first < 0)
    fake::fail(kProgram, 2, "daemon: fork failed");
  if (first > 0) {
    close(ready[1]);
    char byte = 0;
    while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    std::exit(byte == 'L' ? 0 : 48);
  }
  close(ready[0]);
  setsid();
  const pid_t daemon = fork();
  if (daemon != 0)
    _exit(daemon < 0 ? 2 : 0);
  fake::writePidFile(kProgram, "db-daemon.pid");
  return ready[1];
#endif
}

// FAKE_DB_WRITE_MB: the disk work of a real database's start (journal and
// first files preallocated): mb MiB written to <dbpath>/fake-db.data one
// MiB at a time, each flushed to the disk.
void writeDatabaseFiles(const std::string &dbpath, std::uint64_t mb) {
  const std::string path = fake::joinPath(dbpath, "fake-db.data");
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr)
    fake::fail(kProgram, 100, "cannot write " + path);
  const std::string chunk(1 << 20, 'd');
  for (std::uint64_t i = 0; i < mb; ++i) {
    if (std::fwrite(chunk.data(), 1, chunk.size(), file) != chunk.size() ||
        std::fflush(file) != 0)
      fake::fail(kProgram, 100, "cannot write " + path);
#ifdef _WIN32
    (void)_commit(_fileno(file));
#else
    (void)fsync(fileno(file));
#endif
  }
  std::fclose(file);
}

} // namespace

int main(int argc, char **argv) {
  fake::timesEvent("db-start");
  fake::startup();
  fake::say(stderr, "fake mongod stderr check");

  const std::vector<std::string> args = fake::arguments(argc, argv);
  if (auto dir = fake::env("FAKE_RECORD_DIR")) {
    std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1),
                                  args.end());
    fake::writeFile(fake::joinPath(*dir, "db-args.txt"), fake::lines(rest));
#ifdef _WIN32
    // The error mode it was started with, in decimal.
    fake::writeFile(fake::joinPath(*dir, "db-error-mode.txt"),
                    std::to_string(GetErrorMode()) + "\n");
#endif
  }

  const Options options = parse(args);
  if (!options.dbpath)
    fake::fail(kProgram, 2, "missing --dbpath");
  if (!options.port)
    fake::fail(kProgram, 2, "missing --port");
  if (!options.bindIp)
    fake::fail(kProgram, 2, "missing --bind_ip");
  const auto port = fake::parsePort(*options.port);
  if (!port)
    fake::fail(kProgram, 2, "bad --port: " + *options.port);
  in_addr unused;
  if (!fake::parseIPv4(*options.bindIp, unused))
    fake::fail(kProgram, 2,
               "bad --bind_ip (one IPv4 address): " + *options.bindIp);

  Mode mode = Mode::Listen;
  std::uint64_t delayMs = 0;
  if (auto text = fake::env("FAKE_DB_MODE")) {
    if (*text == "never")
      mode = Mode::Never;
    else if (*text == "exit")
      mode = Mode::Exit;
    else if (*text == "daemon")
      mode = Mode::Daemon;
    else if (text->rfind("delay=", 0) == 0) {
      auto ms = fake::parseNumber(std::string_view(*text).substr(6));
      if (!ms)
        fake::fail(kProgram, 2, "bad FAKE_DB_MODE delay: " + *text);
      delayMs = *ms;
    } else
      fake::fail(kProgram, 2, "unknown FAKE_DB_MODE: " + *text);
  }

  const std::string lock = fake::joinPath(*options.dbpath, "fake-db.lock");
  // In place: a kill at any moment leaves no other name in the database
  // folder (the launcher's tests list it).
  if (!fake::writeFileInPlace(lock, std::to_string(fake::pid()) + "\n"))
    fake::fail(kProgram, 100,
               "cannot write " + lock + " (does --dbpath exist?)");
  fake::writePidFile(kProgram, "db.pid");

  if (mode == Mode::Exit)
    return 3;
  if (mode == Mode::Never)
    fake::sleepForever();
  if (delayMs > 0)
    fake::sleepMs(delayMs);
  if (auto text = fake::env("FAKE_DB_WRITE_MB")) {
    const auto mb = fake::parseNumber(*text);
    if (!mb)
      fake::fail(kProgram, 2, "bad FAKE_DB_WRITE_MB: " + *text);
    writeDatabaseFiles(*options.dbpath, *mb);
  }
  const int daemonReady = mode == Mode::Daemon ? daemonize() : -1;
  if (auto text = fake::env("FAKE_DB_DAEMON_DELAY"); text && daemonReady >= 0) {
    const auto ms = fake::parseNumber(*text);
    if (!ms)
      fake::fail(kProgram, 2, "bad FAKE_DB_DAEMON_DELAY: " + *text);
    fake::sleepMs(*ms);
  }

  std::string error;
  fake::Socket listener = fake::listenOn(*options.bindIp, *port, error);
  if (listener == fake::kNoSocket)
    fake::fail(kProgram, 48, error);
  fake::timesEvent("db-listening");
  fake::say(stdout, "fake mongod listening on " + std::to_string(*port));
#ifdef _WIN32
  (void)daemonReady; // daemonize() refuses on Windows
#else
  if (daemonReady >= 0) {
    (void)!write(daemonReady, "L", 1);
    close(daemonReady);
  }
#endif

  for (;;) {
    fake::Socket connection = fake::acceptOne(listener);
    if (connection == fake::kNoSocket) {
      fake::sleepMs(10); // out of descriptors or the like: try again
      continue;
    }
    fake::closeSocket(connection);
  }
}
