#include "companion_set.hpp"

#include "limits.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace launcher {

bool heldByOwnTree(const platform::Child &child, std::uint16_t port) {
  return child.ownsListener(port).value_or(true);
}

namespace {

struct Member {
  SharedChild child;
  MemberInfo info;
  bool ended = false;   // its process has ended and was reaped
  bool retired = false; // a try that did not answer: no event any more
  std::thread watcher;
};

} // namespace

struct CompanionSet::State {
  // Guards everything below but stopMutex, stopped and stopDone (which
  // stopMutex guards); changed is notified with every change of generation.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::uint64_t generation = 0;
  std::vector<std::unique_ptr<Member>> members;
  bool consoleEvent = false;
  bool consoleTaken = false;
  bool killOnEnd = false; // killAllOnEnd() was called

  // Starts and stops exclude each other, so that a start that races with a
  // stop is stopped too. Never held while waiting for mutex's changes.
  std::mutex stopMutex;
  bool stopped = false;
  // The last stop saw every member, and every process they left, end, and
  // joined every watcher; nothing was started since.
  bool stopDone = false;

  void bump() {
    {
      const std::lock_guard lock(mutex);
      ++generation;
    }
    changed.notify_all();
  }

  Member &member(Id id) const {
    const std::lock_guard lock(mutex);
    return *members.at(id);
  }

  std::vector<SharedChild> children() const {
    const std::lock_guard lock(mutex);
    std::vector<SharedChild> all;
    for (const auto &m : members)
      all.push_back(m->child);
    return all;
  }

  // Every member's process killed (but spared's), the last started first.
  // From any thread.
  void killEvery(const platform::Child *spared = nullptr) const {
    const auto all = children();
    for (auto child = all.rbegin(); child != all.rend(); ++child)
      if (child->get() != spared)
        (*child)->kill();
  }

  // Whether the end of m's process ends the run (killAllOnEnd).
  bool endsRun(const Member &m) const {
    const std::lock_guard lock(mutex);
    return killOnEnd && !m.retired && !m.info.mayOutliveFirstProcess;
  }

  // With stopMutex held. reaped: the watchers are waited for and joined.
  void stopEvery(bool reaped = true) {
    stopped = true;
    killEvery();
    const auto all = children();
    // What a companion started comes to the launcher (Linux) once the
    // companion has ended.
    const auto deadline = platform::Clock::now() + kCompanionEndLimit;
    bool allEnded = true;
    for (const auto &child : all)
      allEnded &= child->awaitEnd(deadline);
    platform::endAdopted(deadline);
    // Before the deadline it returned because nothing was left to end.
    allEnded &= platform::Clock::now() < deadline;
    if (!reaped) {
      // The watchers are left to the destructor, which lets them go.
      stopDone = allEnded;
      return;
    }
    // Their watchers have reaped them: their statuses are known, and the
    // watchers are joined (a run may end from here without returning).
    joinWatchers(members, deadline);
    const std::lock_guard lock(mutex);
    stopDone = allEnded &&
               std::none_of(members.begin(), members.end(), [](const auto &m) {
                 return m->watcher.joinable();
               });
  }

  // Waits until the watchers of `of` have seen their members end (or
  // deadline), then joins those; one still running (a companion stuck in
  // the system) is left to the destructor. With stopMutex held, or from the
  // main flow: a watcher is joined by one thread only.
  template <class Members>
  void joinWatchers(const Members &of, platform::Clock::time_point deadline) {
    std::vector<std::thread> done;
    {
      std::unique_lock lock(mutex);
      changed.wait_until(lock, deadline, [&of] {
        for (const auto &m : of)
          if (!m->ended && m->watcher.joinable())
            return false;
        return true;
      });
      for (const auto &m : of)
        if (m->ended && m->watcher.joinable())
          done.push_back(std::move(m->watcher));
    }
    for (auto &watcher : done)
      watcher.join();
  }

  void stopAll(bool reaped) {
    const std::lock_guard stop(stopMutex);
    if (!stopDone)
      stopEvery(reaped);
  }
};

CompanionSet::CompanionSet() : state_(std::make_shared<State>()) {}

CompanionSet::~CompanionSet() {
  stopAll(); // joins the watchers of every companion that ended
  // A watcher whose companion did not end in time (stuck in the system), or
  // that stopAllBeforeExit() did not wait for, is left to finish on its
  // own: it holds what it uses.
  const std::lock_guard lock(state_->mutex);
  for (auto &m : state_->members)
    if (m->watcher.joinable())
      m->watcher.detach();
}

std::expected<CompanionSet::Id, CompanionSet::StartError>
CompanionSet::start(const platform::Command &command, const platform::File &log,
                    MemberInfo info) {
  const std::lock_guard stop(state_->stopMutex);
  auto spawned = platform::spawn(command, &log);
  if (!spawned)
    return std::unexpected(StartError{.task = false, .error = spawned.error()});
  auto child = std::make_shared<platform::Child>(std::move(*spawned));
  auto member = std::make_unique<Member>();
  member->child = child;
  member->info = std::move(info);
  Member &added = *member;
  Id id = 0;
  {
    const std::lock_guard lock(state_->mutex);
    id = state_->members.size();
    state_->members.push_back(std::move(member));
  }
  state_->stopDone = false;
  auto watcher = platform::startTask([state = state_, &added, child] {
    // The others go first, as soon as the end shows: nothing waits for its
    // reaping or for the main flow to wake. (A killAllOnEnd() that comes
    // between the two is seen by the main flow, which stops them all.)
    child->awaitExit();
    if (state->endsRun(added))
      state->killEvery(child.get());
    (void)child->wait();
    {
      const std::lock_guard lock(state->mutex);
      added.ended = true;
      ++state->generation;
    }
    state->changed.notify_all();
  });
  if (!watcher) {
    // Unwatched, its end could not be told: it does not run at all.
    state_->stopEvery();
    return std::unexpected(StartError{.task = true, .error = watcher.error()});
  }
  {
    const std::lock_guard lock(state_->mutex);
    added.watcher = std::move(*watcher);
  }
  if (state_->stopped)
    state_->stopEvery();
  return id;
}

void CompanionSet::retire(Id id) {
  Member &m = state_->member(id);
  {
    // Before the kill: its end is then none that ends the run.
    const std::lock_guard lock(state_->mutex);
    m.retired = true;
  }
  m.child->kill();
  // Its watcher reaps it: its status is known once that has seen the end.
  Member *const one[] = {&m};
  state_->joinWatchers(one, platform::Clock::now() + kCompanionEndLimit);
}

const platform::Child &CompanionSet::child(Id id) const {
  return *state_->member(id).child;
}

const MemberInfo &CompanionSet::info(Id id) const {
  return state_->member(id).info;
}

bool CompanionSet::ended(Id id) const {
  const Member &m = state_->member(id);
  const std::lock_guard lock(state_->mutex);
  return m.ended;
}

platform::ExitStatus CompanionSet::exitStatus(Id id) const {
  if (!ended(id))
    return {};
  return state_->member(id).child->exitStatus();
}

bool CompanionSet::gone(Id id) const {
  const Member &m = state_->member(id);
  {
    const std::lock_guard lock(state_->mutex);
    if (!m.ended || m.retired)
      return false;
    if (!m.info.mayOutliveFirstProcess)
      return true;
  }
  return !heldByOwnTree(*m.child, m.info.port);
}

platform::Result<void> CompanionSet::takeConsoleEvents() {
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->consoleTaken)
      return {};
  }
  // The task first: until the events are taken over they keep their default
  // effect, also when the task can't be started.
  auto task = platform::startTask([state = state_] {
    while (platform::waitConsoleEvent() == platform::ConsoleWake::AdoptedEnded)
      state->bump(); // maybe a member's daemon: looked at again
    {
      const std::lock_guard lock(state->mutex);
      state->consoleEvent = true;
      ++state->generation;
    }
    // The companions first, killed before anything else wakes; the main
    // flow, which learns of the event before it can see them gone, wakes
    // while they end and makes the rest of the stop (stopAll).
    state->killEvery();
    state->changed.notify_all();
  });
  if (!task)
    return std::unexpected(task.error());
  task->detach();
  {
    const std::lock_guard lock(state_->mutex);
    state_->consoleTaken = true;
  }
  platform::watchConsoleEvents();
  return {};
}

bool CompanionSet::consoleEvent() const {
  const std::lock_guard lock(state_->mutex);
  return state_->consoleEvent;
}

bool CompanionSet::awaitConsoleEvent(
    platform::Clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  if (!state_->consoleTaken)
    return false;
  return state_->changed.wait_until(lock, deadline,
                                    [&] { return state_->consoleEvent; });
}

std::optional<RunEvent> CompanionSet::pending(std::optional<Id> except) const {
  if (consoleEvent())
    return RunEvent{.consoleEvent = true, .gone = {}};
  std::size_t count = 0;
  {
    const std::lock_guard lock(state_->mutex);
    count = state_->members.size();
  }
  RunEvent event;
  for (Id id = 0; id < count; ++id)
    if (id != except && gone(id))
      event.gone.push_back(id);
  if (event.gone.empty())
    return std::nullopt;
  return event;
}

RunEvent CompanionSet::awaitEvent() const {
  for (;;) {
    std::uint64_t seen = 0;
    bool daemonRuns = false;
    {
      const std::lock_guard lock(state_->mutex);
      seen = state_->generation;
      for (const auto &m : state_->members)
        daemonRuns |= m->ended && !m->retired && m->info.mayOutliveFirstProcess;
    }
    if (auto event = pending())
      return *event;
    std::unique_lock lock(state_->mutex);
    const auto changed = [this, seen] { return state_->generation != seen; };
    if (daemonRuns)
      state_->changed.wait_for(lock, kDaemonRecheck, changed);
    else
      state_->changed.wait(lock, changed);
  }
}

void CompanionSet::killAllOnEnd() {
  const std::lock_guard lock(state_->mutex);
  state_->killOnEnd = true;
}

void CompanionSet::stopAll() { state_->stopAll(true); }

void CompanionSet::stopAllBeforeExit() { state_->stopAll(false); }

} // namespace launcher
