// What the platform tests make of the system beyond what platform.hpp
// offers: a handle that any child would inherit, and symbolic links.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace launcher::test {

// A pipe whose write end every child would inherit unless spawn() keeps it
// out: a descriptor without close-on-exec (POSIX), an inheritable handle
// (Windows). Nothing is ever written to it: its read end sees the end once
// no process holds the write end any more.
class InheritablePipe {
public:
  InheritablePipe();
  ~InheritablePipe();
  InheritablePipe(const InheritablePipe &) = delete;
  InheritablePipe &operator=(const InheritablePipe &) = delete;

  bool valid() const;
  // Closes the test's own write end.
  void closeWriteEnd();
  // Whether the read end sees the end within limit: nobody holds the write
  // end.
  bool writersGone(std::chrono::milliseconds limit) const;

private:
  std::intptr_t read_ = -1;
  std::intptr_t write_ = -1;
};

// Makes a symbolic link at link to target (a folder when directory), as a
// user of this system could. False where no test can make one: Windows
// without developer mode or the privilege, and Wine, whose links are the
// host's.
bool makeSymbolicLink(const std::filesystem::path &link,
                      const std::filesystem::path &target, bool directory);

} // namespace launcher::test
