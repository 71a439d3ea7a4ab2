// The one place where a run's ending becomes output and an exit status.
#pragma once

#include "ending.hpp"
#include "run.hpp"

namespace launcher {

// Turns ending into what the user sees (the failure block and the Enter
// prompt, "Torvanel PLM stopped.", the already-running line, a notice, or
// nothing), stops every companion, forgets this run's instance record,
// gives up the run lock and returns the exit status. A console event that
// the run took over decides the ending whatever the flow saw after it:
// the companions' ends are its doing.
int finish(const Ending &ending, Run &run);

} // namespace launcher
