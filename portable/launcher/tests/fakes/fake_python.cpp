// fake_python: stands in for the Python interpreter running the application
// server in the launcher's end-to-end tests and benchmarks. It ignores the
// script's content: it *is* the server. See README.md beside this file.
//
// Command line: <script> --port N --mongo-port M
// It serves, one connection at a time, on 127.0.0.1:N:
//   GET /api/portable/info  next status of FAKE_STATUSES, small JSON body
//   GET /shutdown           200, then exit 0
//   GET /portable           200, small HTML page
//   anything else           404
// Every answer carries Connection: close.
//
// Exit statuses: 0 after /shutdown, 1 FAKE_SERVER_MODE=exit or cannot listen
// (as an uncaught Python exception would), 2 bad arguments or knob, or a
// script named by its full path that does not exist (with Python's own
// message for it),
// 4 FAKE_CHECK_DB set and the database port refused the connection.
#include "fake_common.hpp"

#include <deque>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace {

constexpr const char *kProgram = "fake_python";
constexpr unsigned kReadTimeoutMs = 2000;
constexpr std::size_t kMaxHead = 64 * 1024;

struct Options {
  std::string script;
  std::uint16_t port = 0, mongoPort = 0;
};

Options parse(const std::vector<std::string> &args) {
  if (args.size() < 2 || args[1].rfind("--", 0) == 0)
    fake::fail(kProgram, 2,
               "usage: fake_python <script> --port N --mongo-port M");
  Options options;
  options.script = args[1];
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string &name = args[i];
    std::uint16_t *slot = nullptr;
    if (name == "--port")
      slot = &options.port;
    else if (name == "--mongo-port")
      slot = &options.mongoPort;
    else
      fake::fail(kProgram, 2, "unexpected argument: " + name);
    if (i + 1 >= args.size())
      fake::fail(kProgram, 2, "option " + name + " needs a value");
    auto value = fake::parsePort(args[++i]);
    if (!value)
      fake::fail(kProgram, 2, "bad value for " + name + ": " + args[i]);
    *slot = *value;
  }
  if (options.port == 0)
    fake::fail(kProgram, 2, "missing --port");
  if (options.mongoPort == 0)
    fake::fail(kProgram, 2, "missing --mongo-port");
  return options;
}

// FAKE_STATUSES: "503,503,200" and so on; default "200".
std::vector<int> parseStatuses() {
  std::vector<int> out;
  auto text = fake::env("FAKE_STATUSES");
  if (!text)
    return {200};
  std::string_view rest = *text;
  for (;;) {
    const std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ')
      item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ')
      item.remove_suffix(1);
    auto value = fake::parseNumber(item);
    if (!value || *value < 100 || *value > 599)
      fake::fail(kProgram, 2, "bad FAKE_STATUSES: " + *text);
    out.push_back(static_cast<int>(*value));
    if (comma == std::string_view::npos)
      break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

const char *reason(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 204:
    return "No Content";
  case 301:
    return "Moved Permanently";
  case 302:
    return "Found";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 408:
    return "Request Timeout";
  case 431:
    return "Request Header Fields Too Large";
  case 500:
    return "Internal Server Error";
  case 502:
    return "Bad Gateway";
  case 503:
    return "Service Unavailable";
  case 504:
    return "Gateway Timeout";
  default:
    return "Status";
  }
}

// Reads up to the end of the request head. False when the peer closed, went
// quiet for kReadTimeoutMs, or sent more than kMaxHead bytes without one.
bool readHead(fake::Socket s, std::string &head, bool &tooLarge) {
  tooLarge = false;
  char buffer[4096];
  for (;;) {
    if (head.find("\r\n\r\n") != std::string::npos ||
        head.find("\n\n") != std::string::npos)
      return true;
    if (head.size() > kMaxHead) {
      tooLarge = true;
      return false;
    }
    int n = fake::receiveSome(s, buffer, sizeof buffer);
    if (n <= 0)
      return false;
    head.append(buffer, static_cast<std::size_t>(n));
  }
}

struct Server {
  Options options;
  std::vector<int> statuses;
  std::size_t infoCount = 0;
  bool first200Recorded = false;

  void answer(fake::Socket s, int status, const char *type,
              const std::string &body) {
    if (status == 200 && !first200Recorded) {
      first200Recorded = true;
      fake::timesEvent("server-first-200");
    }
    std::string response =
        "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    response += "Content-Type: ";
    response += type;
    response += "\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";
    response += body;
    fake::sendAll(s, response);
  }

  std::string json(int status) const {
    return "{\"app\":\"fake_python\",\"status\":" + std::to_string(status) +
           ",\"ready\":" + (status == 200 ? "true" : "false") +
           ",\"port\":" + std::to_string(options.port) +
           ",\"mongoPort\":" + std::to_string(options.mongoPort) +
           ",\"pid\":" + std::to_string(fake::pid()) + "}";
  }

  // Serves one connection; true when it asked the server to shut down.
  bool serve(fake::Socket s) {
    fake::setReceiveTimeout(s, kReadTimeoutMs);
    std::string head;
    bool tooLarge = false;
    if (!readHead(s, head, tooLarge)) {
      if (tooLarge) {
        answer(s, 431, "text/plain", "request head too large\n");
        fake::gracefulClose(s);
      } else {
        fake::closeSocket(s); // closed, quiet or broken: nothing to answer
      }
      return false;
    }
    // Request line: METHOD SP TARGET SP VERSION
    const std::string line = head.substr(0, head.find_first_of("\r\n"));
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 =
        sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) {
      answer(s, 400, "text/plain", "bad request\n");
      fake::gracefulClose(s);
      return false;
    }
    const std::string method = line.substr(0, sp1);
    std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    path = path.substr(0, path.find_first_of("?#"));

    bool shutdown = false;
    if (method == "GET" && path == "/api/portable/info") {
      const int status =
          statuses[infoCount < statuses.size() ? infoCount
                                               : statuses.size() - 1];
      ++infoCount;
      answer(s, status, "application/json", json(status));
    } else if (method == "GET" && path == "/shutdown") {
      answer(s, 200, "application/json", "{\"shutdown\":true}");
      shutdown = true;
    } else if (method == "GET" && path == "/portable") {
      answer(s, 200, "text/html; charset=utf-8",
             "<!doctype html>\n<html><head><title>Fake portable app</title>"
             "</head><body><h1>Fake portable app</h1><p>Served by "
             "fake_python on port " +
                 std::to_string(options.port) + ".</p></body></html>\n");
    } else {
      answer(s, 404, "text/plain", "not found\n");
    }
    // A request that ended with its head is closed at once; one that sent
    // more (a body) is drained first, so the close can't become a reset.
    std::size_t end = head.find("\r\n\r\n");
    end = end == std::string::npos ? head.find("\n\n") + 2 : end + 4;
    if (head.size() > end)
      fake::gracefulClose(s);
    else
      fake::finishAndClose(s);
    return shutdown;
  }
};

// FAKE_SERVER_MODE=silent: accepts and holds connections, never answers.
// The oldest held connection is closed once too many are held.
[[noreturn]] void holdForever(fake::Socket listener) {
  std::deque<fake::Socket> held;
  for (;;) {
    fake::Socket s = fake::acceptOne(listener);
    if (s == fake::kNoSocket) {
      fake::sleepMs(10);
      continue;
    }
    held.push_back(s);
    if (held.size() > 64) {
      fake::closeSocket(held.front());
      held.pop_front();
    }
  }
}

// FAKE_SERVER_WORKER: a worker process that outlives the server, as
// servers that hand their work to worker processes have one. It writes
// worker.pid. On POSIX it is forked once the listener is open, waits for the
// server to end and then serves in its place on the same listener (a start
// that finds it finds a running instance). On Windows the server starts
// itself once more with FAKE_SERVER_WORKER=child, and that process only
// waits.
constexpr const char *kWorkerChild = "child";

[[noreturn]] void serveForever(fake::Socket listener, Server &server) {
  for (;;) {
    fake::Socket s = fake::acceptOne(listener);
    if (s == fake::kNoSocket) {
      fake::sleepMs(10);
      continue;
    }
    if (server.serve(s)) {
      fake::closeSocket(listener);
      fake::timesEvent("server-exit");
      int status = 0;
      if (auto text = fake::env("FAKE_SHUTDOWN_STATUS"))
        if (const auto code = fake::parseNumber(*text); code && *code < 256)
          status = static_cast<int>(*code);
      std::exit(status);
    }
  }
}

void startWorker(fake::Socket listener, Server &server) {
#ifdef _WIN32
  (void)listener;
  (void)server;
  wchar_t exe[32768];
  const DWORD length = GetModuleFileNameW(nullptr, exe, 32768);
  if (length == 0 || length >= 32768)
    fake::fail(kProgram, 1, "worker: GetModuleFileNameW failed");
  std::wstring line = L"\"" + std::wstring(exe, length) + L"\"";
  SetEnvironmentVariableW(L"FAKE_SERVER_WORKER",
                          fake::wide(kWorkerChild).c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(exe, line.data(), nullptr, nullptr, FALSE,
                                      0, nullptr, nullptr, &startup, &info);
  SetEnvironmentVariableW(L"FAKE_SERVER_WORKER", L"1");
  if (!started)
    fake::fail(kProgram, 1, "worker: CreateProcessW failed");
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
#else
  const pid_t parent = getpid();
  const pid_t worker = fork();
  if (worker < 0)
    fake::fail(kProgram, 1, "worker: fork failed");
  if (worker > 0)
    return;
  fake::writePidFile(kProgram, "worker.pid");
  while (getppid() == parent)
    fake::sleepMs(20);
  serveForever(listener, server);
#endif
}

// FAKE_SERVER_WORKER=bare (POSIX): a worker that keeps nothing of the
// server's, not even an environment: it writes worker.pid and runs sleep
// with an empty environment until it is ended.
void startBareWorker(fake::Socket listener) {
#ifdef _WIN32
  (void)listener;
  fake::fail(kProgram, 2, "FAKE_SERVER_WORKER=bare: POSIX only");
#else
  const pid_t worker = fork();
  if (worker < 0)
    fake::fail(kProgram, 1, "worker: fork failed");
  if (worker > 0)
    return;
  fake::closeSocket(listener);
  fake::writePidFile(kProgram, "worker.pid");
  char *const argv[] = {const_cast<char *>("sleep"), const_cast<char *>("300"),
                        nullptr};
  char *const envp[] = {nullptr};
  execve("/bin/sleep", argv, envp);
  _exit(127);
#endif
}

// FAKE_SERVER_JOBS=N (POSIX): a job runner beside the server (its child)
// runs N short jobs, one after the other, each in a process that a child of
// the runner starts and leaves behind (it ends a few milliseconds after its
// parent); then it writes jobs-done.pid and ends. The server serves
// meanwhile.
void runShortJobs(const std::string &count) {
#ifdef _WIN32
  (void)count;
  fake::fail(kProgram, 2, "FAKE_SERVER_JOBS: POSIX only");
#else
  const auto jobs = fake::parseNumber(count);
  if (!jobs)
    fake::fail(kProgram, 2, "bad FAKE_SERVER_JOBS: " + count);
  const pid_t runner = fork();
  if (runner < 0)
    fake::fail(kProgram, 1, "jobs: fork failed");
  if (runner > 0)
    return;
  for (std::uint64_t i = 0; i < *jobs; ++i) {
    const pid_t child = fork();
    if (child < 0)
      fake::fail(kProgram, 1, "jobs: fork failed");
    if (child == 0) {
      const pid_t job = fork();
      if (job == 0)
        fake::sleepMs(3);
      _exit(job < 0 ? 1 : 0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  fake::writePidFile(kProgram, "jobs-done.pid");
  _exit(0);
#endif
}

// FAKE_SERVER_MODE=handoff (POSIX): the server hands its listener to a
// daemon (a child that leads a session of its own forks it and ends) and
// keeps none itself; the daemon writes server-daemon.pid and serves. The
// server ends when the daemon ends (Shut Down).
[[noreturn]] void handOff(fake::Socket listener, Server &server) {
#ifdef _WIN32
  (void)listener;
  (void)server;
  fake::fail(kProgram, 2, "FAKE_SERVER_MODE=handoff: POSIX only");
#else
  int alive[2];
  if (pipe(alive) != 0)
    fake::fail(kProgram, 1, "handoff: pipe failed");
  const pid_t child = fork();
  if (child < 0)
    fake::fail(kProgram, 1, "handoff: fork failed");
  if (child == 0) {
    close(alive[0]);
    setsid();
    const pid_t daemon = fork();
    if (daemon != 0)
      _exit(daemon < 0 ? 1 : 0);
    fake::writePidFile(kProgram, "server-daemon.pid");
    serveForever(listener, server);
  }
  close(alive[1]);
  fake::closeSocket(listener);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  char byte = 0;
  ssize_t got;
  do {
    got = read(alive[0], &byte, 1);
  } while (got < 0 && errno == EINTR);
  fake::timesEvent("server-exit");
  std::exit(0);
#endif
}

} // namespace

int main(int argc, char **argv) {
  if (fake::env("FAKE_SERVER_WORKER") == kWorkerChild) {
    fake::writePidFile(kProgram, "worker.pid");
    fake::sleepForever();
  }
  fake::timesEvent("server-start");
  fake::startup();
  fake::say(stdout, "fake server stdout");
  fake::say(stderr, "fake server stderr");

  const std::vector<std::string> args = fake::arguments(argc, argv);
  if (auto dir = fake::env("FAKE_RECORD_DIR")) {
    std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1),
                                  args.end());
    fake::writeFile(fake::joinPath(*dir, "server-args.txt"), fake::lines(rest));
    fake::writeFile(fake::joinPath(*dir, "server-cwd.txt"),
                    fake::currentDir() + "\n");
    fake::writeFile(fake::joinPath(*dir, "server-env.txt"),
                    fake::lines(fake::environment()));
  }
  fake::writePidFile(kProgram, "server.pid");

  Server server;
  server.options = parse(args);
  server.statuses = parseStatuses();

  enum class Mode {
    Normal,
    Exit,
    Silent,
    NoListen,
    HandOff
  } mode = Mode::Normal;
  int exitStatus = 1;
  if (auto text = fake::env("FAKE_SERVER_MODE")) {
    if (*text == "exit")
      mode = Mode::Exit;
    else if (*text == "handoff")
      mode = Mode::HandOff;
    else if (const auto code = text->starts_with("exit=")
                                   ? fake::parseNumber(text->substr(5))
                                   : std::nullopt;
             code && *code > 0 && *code < 256) {
      mode = Mode::Exit;
      exitStatus = static_cast<int>(*code);
    } else if (*text == "silent")
      mode = Mode::Silent;
    else if (*text == "nolisten")
      mode = Mode::NoListen;
    else
      fake::fail(kProgram, 2, "unknown FAKE_SERVER_MODE: " + *text);
  }
  if (mode == Mode::Exit)
    fake::fail(kProgram, exitStatus,
               "failing on purpose with status " + std::to_string(exitStatus) +
                   " (FAKE_SERVER_MODE)");
  // A script named by its full path (as the launcher names it) must exist;
  // tests that start the fake directly pass a bare placeholder name.
  const std::string &script = server.options.script;
  const bool fullPath = script.starts_with('/') || script.starts_with('\\') ||
                        (script.size() > 2 && script[1] == ':');
  if (fullPath && !fake::fileExists(script))
    fake::fail(kProgram, 2,
               "can't open file '" + script +
                   "': [Errno 2] No such file or directory");

  if (fake::env("FAKE_CHECK_DB") &&
      !fake::canConnect("127.0.0.1", server.options.mongoPort))
    fake::fail(kProgram, 4,
               "database port " + std::to_string(server.options.mongoPort) +
                   " refused the connection (FAKE_CHECK_DB)");

  if (mode == Mode::NoListen)
    fake::sleepForever();

  std::string error;
  fake::Socket listener =
      fake::listenOn("127.0.0.1", server.options.port, error);
  if (listener == fake::kNoSocket)
    fake::fail(kProgram, 1, error);
  fake::timesEvent("server-listening");

  if (mode == Mode::Silent)
    holdForever(listener);
  if (auto jobs = fake::env("FAKE_SERVER_JOBS"))
    runShortJobs(*jobs);
  if (mode == Mode::HandOff)
    handOff(listener, server);
  if (const auto worker = fake::env("FAKE_SERVER_WORKER")) {
    if (*worker == "bare")
      startBareWorker(listener);
    else
      startWorker(listener, server);
  }
  serveForever(listener, server);
}
