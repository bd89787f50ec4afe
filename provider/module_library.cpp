// The module library is the frame's archive linked whole (provider/CMakeLists.txt): its exports
// are declared in module.h and defined in module.cpp, and the version script module.map keeps
// everything else local.
#include "provider/module.h"
