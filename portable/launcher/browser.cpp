#include "browser.hpp"

#include <memory>

namespace launcher {

platform::Command browserCommand(const std::string &url) {
  const auto browser = platform::nativeLayout().browser;
  platform::Command command{.program = browser.front(),
                            .args = {browser.begin() + 1, browser.end()},
                            .workDir = {},
                            .env = platform::environment(),
                            .searchPath = true,
                            .role = platform::Role::Opener};
  command.args.push_back(url);
  return command;
}

void openBrowser(const std::string &url) {
  auto child = platform::spawn(browserCommand(url), nullptr);
  if (!child)
    return;
  // Reaped on its own task so that no finished process lingers; the
  // launcher never waits for the browser. Without a task it is left to the
  // system, which reaps it when the launcher ends.
  auto browser = std::make_shared<platform::Child>(std::move(*child));
  if (auto reaper = platform::startTask([browser] { (void)browser->wait(); }))
    reaper->detach();
}

} // namespace launcher
