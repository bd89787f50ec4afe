// COM task memory of the stand-in. Every block is recorded until it is freed, so that tests can
// list what is still live; freeing a block twice, or a pointer CoTaskMemAlloc never handed out,
// frees nothing and is recorded as a fault instead (platform/sim/memory.h).
#pragma once

#include "platform/windows_types.h"

extern "C" {

// A block of `bytes` bytes (a block of at least one byte for 0); null when the allocation fails.
LPVOID CoTaskMemAlloc(SIZE_T bytes);
// Frees a block of CoTaskMemAlloc; null is accepted and does nothing.
void CoTaskMemFree(LPVOID memory);
}
