// torvanel_absent.dll: a library that absent_dll_companion imports and
// never finds.
#define TORVANEL_ABSENT_DLL_BUILD
#include "absent_dll.hpp"

extern "C" int torvanel_absent_function() { return 0; }
