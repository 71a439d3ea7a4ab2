// The launcher's console as a test sees it: every line said, and standard
// input at its end so that a failure's Enter prompt returns at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace launcher::test {

// Every line said (launcher::out()) while it lives; then standard output
// again. onWrite, when given, sees each write before it is kept.
class Said {
public:
  explicit Said(std::function<void(std::string_view)> onWrite = {});
  ~Said();
  Said(const Said &) = delete;
  Said &operator=(const Said &) = delete;
  const std::string &text() const { return *text_; }

private:
  std::shared_ptr<std::string> text_;
};

// Standard input reads from the null device while it lives.
class InputAtEnd {
public:
  InputAtEnd();
  ~InputAtEnd();
  InputAtEnd(const InputAtEnd &) = delete;
  InputAtEnd &operator=(const InputAtEnd &) = delete;

private:
  std::intptr_t saved_;
};

} // namespace launcher::test
