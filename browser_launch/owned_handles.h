// Owners of what the browser launch gets from the system and gives back on every path: kernel
// handles (CloseHandle), SAFER levels (SaferCloseLevel) and LocalAlloc blocks (LocalFree).
#pragma once

#include <memory>

#include "platform/advapi32.h"
#include "platform/kernel32.h"

namespace kestrov::browser_launch {

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept
    {
        if (handle != nullptr) CloseHandle(handle);
    }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

struct SaferLevelCloser {
    void operator()(SAFER_LEVEL_HANDLE level) const noexcept
    {
        if (level != nullptr) SaferCloseLevel(level);
    }
};
using OwnedSaferLevel = std::unique_ptr<SAFER_LEVEL_HANDLE__, SaferLevelCloser>;

struct LocalFreer {
    void operator()(HLOCAL memory) const noexcept
    {
        if (memory != nullptr) LocalFree(memory);
    }
};
using OwnedLocal = std::unique_ptr<void, LocalFreer>;

}  // namespace kestrov::browser_launch
