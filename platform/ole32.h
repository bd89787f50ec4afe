// COM task memory of the stand-in. Blocks are counted so that tests can check that everything
// handed out was given back.
#pragma once

#include "platform/windows_types.h"

extern "C" {

LPVOID CoTaskMemAlloc(SIZE_T bytes);
void CoTaskMemFree(LPVOID memory);
}
