// What the layers share about task threads: startBackgroundTask() is
// written once (tasks.cpp) above each layer's lowerThreadPriority().
#pragma once

namespace launcher::platform {

// Lowers the calling thread to the lowest CPU and I/O priority the system
// gives a thread (Linux: the idle I/O class and nice 19; Windows:
// background processing mode, else the idle priority). Whether it could.
bool lowerThreadPriority();

} // namespace launcher::platform
