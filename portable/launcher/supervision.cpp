#include "supervision.hpp"

#include "limits.hpp"
#include "paths.hpp"

#include <chrono>
#include <thread>

namespace launcher {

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

platform::Result<std::thread> watchEnd(SharedChild child,
                                       std::shared_ptr<OneShot> ended,
                                       std::shared_ptr<EndCount> ends) {
  return platform::startTask([child, ended, ends] {
    (void)child->wait();
    ended->raise();
    if (ends)
      ends->add();
  });
}

platform::Result<std::shared_ptr<const OneShot>>
stopOnSignal(std::shared_ptr<Companions> companions,
             std::function<void()> end) {
  auto event = std::make_shared<OneShot>();
  // The task first: until the events are taken over they keep their default
  // effect, also when the task can't be started.
  auto task = platform::startTask([companions, event, end = std::move(end)] {
    platform::waitConsoleEvent();
    // Before the stop: the main flow sees the server end and must know why.
    event->raise();
    companions->stopAll();
    end();
  });
  if (!task)
    return std::unexpected(task.error());
  task->detach();
  platform::watchConsoleEvents();
  return event;
}

bool answeredByOwnTree(const platform::Child &child, std::uint16_t port) {
  return child.ownsListener(port).value_or(true);
}

void leaveToConsoleEvent(const OneShot &event) {
  if (!event.raised())
    return;
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(1));
}

} // namespace launcher
