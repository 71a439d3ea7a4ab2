#include "supervision.hpp"

#include "console.hpp"
#include "folders.hpp"

#include <chrono>
#include <thread>

namespace launcher {

platform::File openChildLog(const std::string &logDir, std::string_view name) {
  if (logDir.empty())
    return {};
  auto file = platform::createTruncate(
      joinPath(platform::kPathSeparator, logDir, {name}), 0666);
  return file ? std::move(*file) : platform::File{};
}

SharedChild startOrFail(const platform::Command &command,
                        const platform::File &log,
                        const std::string &failurePrefix,
                        const SharedChild &started) {
  auto child = platform::spawn(command, &log);
  if (!child) {
    if (started)
      started->kill();
    fail(failurePrefix + child.error().text);
  }
  return std::make_shared<platform::Child>(std::move(*child));
}

std::thread watchServer(SharedChild server, std::shared_ptr<OneShot> done) {
  return platform::startTask([server, done] {
    (void)server->wait();
    done->raise();
  });
}

std::shared_ptr<const OneShot> stopOnSignal(SharedChild server,
                                            SharedChild database) {
  auto event = std::make_shared<OneShot>();
  platform::watchConsoleEvents();
  platform::startTask([server, database, event] {
    platform::waitConsoleEvent();
    // Before the kill: the main flow sees the server end and must know why.
    event->raise();
    server->kill();
    database->kill();
    platform::exitNow(0);
  }).detach();
  return event;
}

void leaveToConsoleEvent(const OneShot &event) {
  if (!event.raised())
    return;
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(1));
}

} // namespace launcher
