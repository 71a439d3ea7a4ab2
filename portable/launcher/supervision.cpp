#include "supervision.hpp"

#include "console.hpp"
#include "folders.hpp"
#include "limits.hpp"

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

platform::Result<SharedChild>
Companions::start(const platform::Command &command, const platform::File &log) {
  auto child = platform::spawn(command, &log);
  if (!child)
    return std::unexpected(child.error());
  auto shared = std::make_shared<platform::Child>(std::move(*child));
  const std::lock_guard lock(mutex_);
  children_.push_back(shared);
  if (stopped_)
    stopEvery();
  return shared;
}

void Companions::stopAll() {
  const std::lock_guard lock(mutex_);
  stopped_ = true;
  stopEvery();
}

void Companions::stopEvery() {
  for (auto child = children_.rbegin(); child != children_.rend(); ++child)
    (*child)->kill();
  // What a companion started comes to the launcher (Linux) once the
  // companion has ended.
  const auto deadline = platform::Clock::now() + kCompanionEndLimit;
  for (const auto &child : children_)
    (void)child->awaitEnd(deadline);
  platform::endAdopted(deadline);
}

SharedChild startOrFail(Companions &companions,
                        const platform::Command &command,
                        const platform::File &log,
                        const std::string &failurePrefix) {
  auto child = companions.start(command, log);
  if (!child) {
    companions.stopAll();
    fail(failurePrefix + child.error().text);
  }
  if ((*child)->containment() == platform::Containment::ProcessTree)
    say("%s runs in no job of its own (the job this launcher runs in refuses "
        "one); it is stopped together with the processes it started.",
        command.program.c_str());
  return *child;
}

void failToStartTask(const platform::Error &error) {
  fail("could not start a task: " + error.text);
}

platform::Result<std::thread> watchServer(SharedChild server,
                                          std::shared_ptr<OneShot> done) {
  return platform::startTask([server, done] {
    (void)server->wait();
    done->raise();
  });
}

platform::Result<std::shared_ptr<const OneShot>>
stopOnSignal(std::shared_ptr<Companions> companions) {
  auto event = std::make_shared<OneShot>();
  // The task first: until the events are taken over they keep their default
  // effect, also when the task can't be started.
  auto task = platform::startTask([companions, event] {
    platform::waitConsoleEvent();
    // Before the stop: the main flow sees the server end and must know why.
    event->raise();
    companions->stopAll();
    platform::exitNow(0);
  });
  if (!task)
    return std::unexpected(task.error());
  task->detach();
  platform::watchConsoleEvents();
  return event;
}

bool answeredByServer(const platform::Child &server, std::uint16_t port) {
  return server.ownsListener(port).value_or(true);
}

void leaveToConsoleEvent(const OneShot &event) {
  if (!event.raised())
    return;
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(1));
}

} // namespace launcher
