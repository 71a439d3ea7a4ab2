#include "supervision.hpp"

#include "console.hpp"
#include "folders.hpp"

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

void stopOnSignal(SharedChild server, SharedChild database) {
  platform::watchConsoleEvents();
  platform::startTask([server, database] {
    platform::waitConsoleEvent();
    server->kill();
    database->kill();
    platform::exitNow(0);
  }).detach();
}

} // namespace launcher
