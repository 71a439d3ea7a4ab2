// fake_common.hpp: the small portability shim shared by the launcher's test
// companions (fake_mongod, fake_python).
//
// These are test programs, not product code: they use #ifdef _WIN32 freely so
// that the same sources build with g++ on Linux and with mingw-w64 for
// Windows. On Windows every text that crosses the system boundary (arguments,
// environment, folder names, file paths) is converted to UTF-8, so the files
// the fakes write look the same on both systems.
#pragma once

#ifdef _WIN32
// Order matters: Winsock before windows.h, windows.h before shellapi.h.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>

#include <shellapi.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
extern char **environ;
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake {

// ---------------------------------------------------------------------------
// Text conversion (Windows only)

#ifdef _WIN32
inline std::string utf8(const wchar_t *text, int length = -1) {
  if (!text || length == 0)
    return {};
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr,
                                  nullptr);
  if (bytes <= 0)
    return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr,
                      nullptr);
  if (length < 0 && !out.empty() && out.back() == '\0')
    out.pop_back();
  return out;
}

inline std::wstring wide(std::string_view text) {
  if (text.empty())
    return {};
  int chars = MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                  static_cast<int>(text.size()), nullptr, 0);
  if (chars <= 0)
    return {};
  std::wstring out(static_cast<std::size_t>(chars), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      out.data(), chars);
  return out;
}
#endif

// ---------------------------------------------------------------------------
// Process basics

// Call first: ignores SIGPIPE on POSIX; starts Winsock on Windows. The
// error mode (no dialog for a crash or a missing DLL) is the one the
// program inherits, as for a real companion: the launcher sets it.
inline void startup() {
#ifdef _WIN32
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
#else
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

inline unsigned long pid() {
#ifdef _WIN32
  return static_cast<unsigned long>(GetCurrentProcessId());
#else
  return static_cast<unsigned long>(getpid());
#endif
}

inline void sleepMs(std::uint64_t ms) {
#ifdef _WIN32
  while (ms > 0) {
    DWORD step = ms > 0x7fffffffu ? 0x7fffffffu : static_cast<DWORD>(ms);
    Sleep(step);
    ms -= step;
  }
#else
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
#endif
}

[[noreturn]] inline void sleepForever() {
  for (;;)
    sleepMs(3600 * 1000);
}

// Monotonic time in nanoseconds, comparable across processes on one machine:
// CLOCK_MONOTONIC on POSIX, QueryPerformanceCounter on Windows (converted as
// counter / frequency * 1e9 without overflow).
inline std::int64_t monotonicNs() {
#ifdef _WIN32
  LARGE_INTEGER frequency, counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  const std::int64_t f = frequency.QuadPart, c = counter.QuadPart;
  return (c / f) * 1000000000LL + (c % f) * 1000000000LL / f;
#else
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
#endif
}

// The program's arguments in UTF-8, argv[0] included.
inline std::vector<std::string> arguments(int argc, char **argv) {
  std::vector<std::string> out;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  if (LPWSTR *list = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i)
      out.push_back(utf8(list[i]));
    LocalFree(list);
    return out;
  }
#endif
  for (int i = 0; i < argc; ++i)
    out.emplace_back(argv[i]);
  return out;
}

// The value of an environment variable; nothing when it is unset or empty.
inline std::optional<std::string> env(const char *name) {
#ifdef _WIN32
  const wchar_t *value = _wgetenv(wide(name).c_str());
  if (!value || !*value)
    return std::nullopt;
  return utf8(value);
#else
  const char *value = std::getenv(name);
  if (!value || !*value)
    return std::nullopt;
  return std::string(value);
#endif
}

// Every environment entry ("NAME=value"), in the order the process holds them.
inline std::vector<std::string> environment() {
  std::vector<std::string> out;
#ifdef _WIN32
  if (LPWCH block = GetEnvironmentStringsW()) {
    for (const wchar_t *p = block; *p; p += wcslen(p) + 1)
      out.push_back(utf8(p));
    FreeEnvironmentStringsW(block);
  }
#else
  for (char **p = environ; p && *p; ++p)
    out.emplace_back(*p);
#endif
  return out;
}

inline std::string currentDir() {
#ifdef _WIN32
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  std::wstring buffer(size, L'\0');
  DWORD length = GetCurrentDirectoryW(size, buffer.data());
  buffer.resize(length);
  return utf8(buffer.c_str(), static_cast<int>(buffer.size()));
#else
  std::vector<char> buffer(4096);
  while (!getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE)
      return {};
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
#endif
}

// ---------------------------------------------------------------------------
// Console and files

// One line to stdout or stderr, flushed at once (the launcher sends both to
// a log file, where nothing else would flush them before the kill).
inline void say(std::FILE *stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// Message on stderr, then exit with that status.
[[noreturn]] inline void fail(const char *program, int status,
                              std::string_view message) {
  std::string line = std::string(program) + ": " + std::string(message);
  say(stderr, line);
  std::exit(status);
}

inline std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/' && out.back() != '\\') {
#ifdef _WIN32
    out += '\\';
#else
    out += '/';
#endif
  }
  out += name;
  return out;
}

// Whether path names an existing file or folder.
inline bool fileExists(const std::string &path) {
#ifdef _WIN32
  return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  return ::access(path.c_str(), F_OK) == 0;
#endif
}

// Writes text with one write: appended to the file (so lines from several
// processes never interleave) or over an emptied one. Creates the file when
// missing.
inline bool writeWhole(const std::string &path, std::string_view text,
                       bool append) {
#ifdef _WIN32
  HANDLE file =
      append
          ? CreateFileW(wide(path).c_str(), FILE_APPEND_DATA,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
          : CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr,
                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  DWORD written = 0;
  BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()),
                      &written, nullptr);
  CloseHandle(file);
  return ok && written == text.size();
#else
  const int mode = append ? O_APPEND : O_TRUNC;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0644);
  if (fd < 0)
    return false;
  ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
  return written == static_cast<ssize_t>(text.size());
#endif
}

inline bool appendFile(const std::string &path, std::string_view text) {
  return writeWhole(path, text, true);
}

// Creates or truncates a file and writes text into it, under its own name.
inline bool writeFileInPlace(const std::string &path, std::string_view text) {
  return writeWhole(path, text, false);
}

// Writes a whole file: first under a temporary name, then renamed over the
// final one, so a reader never sees it half written.
inline bool writeFile(const std::string &path, std::string_view text) {
  const std::string temp = path + ".tmp-" + std::to_string(pid());
#ifdef _WIN32
  if (!writeFileInPlace(temp, text) ||
      !MoveFileExW(wide(temp).c_str(), wide(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileW(wide(temp).c_str());
    return false;
  }
#else
  if (!writeFileInPlace(temp, text) ||
      ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
#endif
  return true;
}

// Lines, each ended by '\n' (also on Windows).
inline std::string lines(const std::vector<std::string> &items) {
  std::string out;
  for (const auto &item : items) {
    out += item;
    out += '\n';
  }
  return out;
}

// Appends "<event> <monotonic-ns>\n" to $FAKE_TIMES_FILE when it is set.
// The time is taken before anything else.
inline void timesEvent(const char *event) {
  const std::int64_t now = monotonicNs();
  if (auto file = env("FAKE_TIMES_FILE"))
    appendFile(*file, std::string(event) + " " + std::to_string(now) + "\n");
}

// Writes "<pid>\n" to $FAKE_PID_DIR/<name> when FAKE_PID_DIR is set.
inline void writePidFile(const char *program, const char *name) {
  if (auto dir = env("FAKE_PID_DIR")) {
    const std::string path = joinPath(*dir, name);
    if (!writeFile(path, std::to_string(pid()) + "\n"))
      say(stderr, std::string(program) + ": cannot write " + path);
  }
}

// A TCP port: a decimal number 1..65535 and nothing else.
inline std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5)
    return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A non-negative decimal number (for delays and statuses).
inline std::optional<std::uint64_t> parseNumber(std::string_view text) {
  if (text.empty() || text.size() > 18)
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// ---------------------------------------------------------------------------
// Sockets (IPv4 TCP only)

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
#endif

inline int socketErrorCode() {
#ifdef _WIN32
  return WSAGetLastError();
#else
  return errno;
#endif
}

inline std::string socketErrorText(int code) {
#ifdef _WIN32
  return "Winsock error " + std::to_string(code);
#else
  return std::string(std::strerror(code)) + " (errno " + std::to_string(code) +
         ")";
#endif
}

inline void closeSocket(Socket s) {
  if (s == kNoSocket)
    return;
#ifdef _WIN32
  closesocket(s);
#else
  ::close(s);
#endif
}

inline bool parseIPv4(const std::string &ip, in_addr &out) {
  return inet_pton(AF_INET, ip.c_str(), &out) == 1;
}

// A listening socket on ip:port, or kNoSocket with the reason in `error`.
// SO_REUSEADDR only on POSIX (on Windows it would allow stealing the port).
inline Socket listenOn(const std::string &ip, std::uint16_t port,
                       std::string &error) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (!parseIPv4(ip, address.sin_addr)) {
    error = "not an IPv4 address: " + ip;
    return kNoSocket;
  }
  Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) {
    error = "socket: " + socketErrorText(socketErrorCode());
    return kNoSocket;
  }
#ifndef _WIN32
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
  if (::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    error = "bind " + ip + ":" + std::to_string(port) + ": " +
            socketErrorText(socketErrorCode());
    closeSocket(s);
    return kNoSocket;
  }
  if (::listen(s, SOMAXCONN) != 0) {
    error = "listen: " + socketErrorText(socketErrorCode());
    closeSocket(s);
    return kNoSocket;
  }
  return s;
}

// The next connection, or kNoSocket after a (rare) failure: callers retry.
inline Socket acceptOne(Socket listener) {
  for (;;) {
    Socket s = ::accept(listener, nullptr, nullptr);
#ifndef _WIN32
    if (s == kNoSocket && errno == EINTR)
      continue;
#endif
    return s;
  }
}

// Connects once to ip:port; true when the connection was accepted.
inline bool canConnect(const std::string &ip, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (!parseIPv4(ip, address.sin_addr))
    return false;
  Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket)
    return false;
  bool ok =
      ::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  closeSocket(s);
  return ok;
}

inline void setReceiveTimeout(Socket s, unsigned ms) {
#ifdef _WIN32
  DWORD value = ms;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&value),
             sizeof value);
#else
  struct timeval value;
  value.tv_sec = static_cast<time_t>(ms / 1000);
  value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
#endif
}

// Bytes received (> 0), 0 at the end of the stream, < 0 on error or timeout.
inline int receiveSome(Socket s, char *buffer, int size) {
  for (;;) {
#ifdef _WIN32
    int n = ::recv(s, buffer, size, 0);
#else
    int n = static_cast<int>(::recv(s, buffer, static_cast<size_t>(size), 0));
    if (n < 0 && errno == EINTR)
      continue;
#endif
    return n;
  }
}

inline bool sendAll(Socket s, std::string_view data) {
  while (!data.empty()) {
#ifdef _WIN32
    int n = ::send(s, data.data(), static_cast<int>(data.size()), 0);
#else
    ssize_t n = ::send(s, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
#endif
    if (n <= 0)
      return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Ends our sending side, then closes: for a peer that sent nothing unread.
inline void finishAndClose(Socket s) {
#ifdef _WIN32
  ::shutdown(s, SD_SEND);
#else
  ::shutdown(s, SHUT_WR);
#endif
  closeSocket(s);
}

// Closes after the peer has had everything: ends our sending side, reads
// whatever the peer still sends (up to a second) and only then closes, so
// unread request bytes never turn the close into a reset that could lose the
// answer.
inline void gracefulClose(Socket s) {
#ifdef _WIN32
  ::shutdown(s, SD_SEND);
#else
  ::shutdown(s, SHUT_WR);
#endif
  setReceiveTimeout(s, 1000);
  char buffer[4096];
  const std::int64_t deadline = monotonicNs() + 1000000000LL;
  while (receiveSome(s, buffer, sizeof buffer) > 0 &&
         monotonicNs() < deadline) {
  }
  closeSocket(s);
}

} // namespace fake
