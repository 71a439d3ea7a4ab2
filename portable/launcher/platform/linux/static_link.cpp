// Linked into the fully static launcher alone (CMakeLists.txt): three
// definitions that keep parts of glibc and libstdc++ that the launcher never
// uses out of its executable, whose pages are most of its resident memory,
// and one setting of glibc's allocator. A build against the shared runtimes
// keeps the runtimes' own.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <malloc.h>
#include <unistd.h>

struct __res_state;

// glibc's pthread_create gives each new thread its resolver state through
// this thread-local pointer, and the object that defines it carries the
// whole resolver along (res_init, the reading of resolv.conf, res_close:
// 41 KB). The launcher resolves no names: it speaks to 127.0.0.1 alone.
// With the pointer defined here, the resolver's per-thread cleanup (a weak
// reference in glibc) stays empty. Should a resolver call ever be added,
// the link fails on a second definition of __libc_resp instead of quietly
// taking one of them.
extern "C" {
extern __thread struct __res_state *__libc_resp;
__thread struct __res_state *__libc_resp = nullptr;
}

namespace {

// One malloc arena for every thread. glibc gives each thread that allocates
// while another holds the main arena an arena of its own: a 132 KiB mapping
// whose first pages (its header and the thread's few small blocks) stay
// resident for the rest of the run. The launcher's threads allocate a few
// strings each and never in a hot loop, so waiting on the one arena's lock
// costs nothing that shows. Set before main(), while there is one thread.
[[maybe_unused]] const bool oneArena = ::mallopt(M_ARENA_MAX, 1) == 1;

void writeError(const char *text) {
  // Nothing can be done about a failed write on the way to abort().
  if (::write(STDERR_FILENO, text, std::strlen(text)) < 0)
    return;
}

} // namespace

// glibc's own start-up code asserts (the launcher, built with NDEBUG, does
// not), and glibc's __assert_fail writes its message through the
// wide-character printf and its character-set conversions (37 KB). This one
// writes the same message with write() and aborts as that one does.
extern "C" [[noreturn]] void __assert_fail(const char *assertion,
                                           const char *file, unsigned int line,
                                           const char *function) noexcept {
  char number[16];
  char *digits = number + sizeof number;
  *--digits = '\0';
  do {
    *--digits = static_cast<char>('0' + line % 10);
    line /= 10;
  } while (line != 0 && digits != number);
  writeError(file);
  writeError(":");
  writeError(digits);
  writeError(": ");
  writeError(function);
  writeError(": Assertion `");
  writeError(assertion);
  writeError("' failed.\n");
  std::abort();
}

// libstdc++'s default terminate handler (declared in <exception>) names the
// type of the exception in flight, and carries its demangler for that (47
// KB). This one says the same without the type's name, then aborts as that
// one does.
void __gnu_cxx::__verbose_terminate_handler() {
  writeError("terminate called");
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception &error) {
      writeError(" after throwing an exception\n  what():  ");
      writeError(error.what());
    } catch (...) {
      writeError(" after throwing an exception");
    }
  } else {
    writeError(" without an active exception");
  }
  writeError("\n");
  std::abort();
}
