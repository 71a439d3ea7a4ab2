// A loopback network of its own for a test process.
//
// The launcher always asks the same loopback ports (from 8765 and 27517), so
// a test that starts it, or binds those ports, meets every other such test
// and every service of the machine on them. In a network namespace of its
// own it meets neither.
#pragma once

#include "platform.hpp"

namespace launcher::test {

// Moves the calling process into a new network namespace whose only
// interface, lo, is up (127.0.0.1 and ::1), and whose other processes are
// the ones it starts. Uses a user namespace too when the process may not
// make a network namespace by itself; the user and group ids stay the same
// and the process keeps no capability beyond what it had. Call it while the
// process has a single thread: a user namespace demands it.
platform::Result<void> enterOwnNetwork();

} // namespace launcher::test
