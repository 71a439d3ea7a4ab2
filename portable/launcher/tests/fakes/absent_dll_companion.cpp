// A companion that can't start: it imports a function from
// torvanel_absent.dll, which is built into a folder of its own and never
// lies beside it, so the loader ends the process before main with
// STATUS_DLL_NOT_FOUND (0xC0000135). Windows only.
#include "absent_dll.hpp"

int main() { return torvanel_absent_function(); }
