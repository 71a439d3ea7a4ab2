// Pieces shared by the files of the POSIX platform layer.
//
// The layer is written against POSIX alone. What a system does its own way
// (finding the running program, keeping descriptors out of children, socket
// flags) sits behind the functions at the end of this header, which each
// system's folder beside this one implements (platform/linux/).
#pragma once

#include "platform.hpp"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace launcher::platform::posix {

// An error naming the call (and what it worked on) with the system's text
// for the error number.
Error systemError(std::string_view what, int err);
// The same for errno.
Error lastError(std::string_view what);

// Closes a descriptor; nothing for an invalid one.
void closeFd(std::intptr_t fd);

// SIGINT, SIGTERM and SIGHUP: the signals that stand for console events.
sigset_t consoleSignals();

// Drops the input pending on fd when it is a terminal (tcflush); anything
// else keeps its input and is no failure.
Result<void> discardTerminalInput(int fd);

// ---------------------------------------------------------------------------
// Per system

// A path of the running executable, symbolic links not yet resolved; empty
// when the system can't tell.
std::string executableLocation();

// Arranges that a child started with these actions and spawn flags keeps no
// descriptor above standard error, whether close-on-exec or not. Adds a file
// action or a flag, whichever the system offers; 0 or an error number.
int closeOtherDescriptors(posix_spawn_file_actions_t *actions, short *flags);

// A new TCP socket, closed on exec and non-blocking when asked. The error
// names the call that failed.
Result<Socket> openTcpSocket(bool nonBlocking);

// send() that never raises SIGPIPE: the result and errno of send().
ssize_t sendNoSignal(int fd, const char *data, std::size_t size);

} // namespace launcher::platform::posix
