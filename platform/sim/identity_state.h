// Internal state of the simulated machine's identity and of its kernel object handles, shared by
// the stand-in's identity, token and LSA functions.
#pragma once

#include <optional>
#include <string>

#include "platform/windows_types.h"

namespace qvsim::detail {

// Kinds of objects behind the handles of OpenProcessToken and LsaOpenPolicy.
enum class ObjectKind { Token, LsaPolicy };

struct KernelObject {
    ObjectKind kind;
    ACCESS_MASK access = 0;
    std::string userSid;  // a token's user
};

// Hands out a new handle for the object; handles are never reused, not even after a reset.
HANDLE openKernelObject(KernelObject object);
// The object behind an open handle of that kind, or nothing.
std::optional<KernelObject> findKernelObject(HANDLE handle, ObjectKind kind);
// False when the handle is not an open handle of that kind.
bool closeKernelObject(HANDLE handle, ObjectKind kind);

}  // namespace qvsim::detail
