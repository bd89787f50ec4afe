// Internal state of the simulated machine's identity and of its kernel object handles, shared by
// the stand-in's identity, token and LSA functions.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/windows_types.h"

namespace qvsim::detail {

class ProcessRecord;
class JobObject;

// Kinds of objects behind the handles the stand-in hands out: tokens (OpenProcessToken,
// LogonUserW, SaferComputeTokenFromLevel), LSA policies, processes and their first threads
// (CreateProcessAsUserW), jobs and SAFER levels.
enum class ObjectKind { Token, LsaPolicy, Process, Thread, Job, SaferLevel };

struct KernelObject {
    KernelObject(ObjectKind kind, ACCESS_MASK access = 0, std::string userSid = {})
        : kind(kind), access(access), userSid(std::move(userSid))
    {
    }

    ObjectKind kind;
    ACCESS_MASK access = 0;
    std::string userSid;        // a token's user
    DWORD saferLevel = 0;       // a SAFER level's id, or the level a token is restricted to
    std::string integritySid;   // a token's integrity label, once set
    std::shared_ptr<ProcessRecord> process;  // of a process or thread handle
    std::shared_ptr<JobObject> job;          // of a job handle; the last handle's close ends it
};

// Hands out a new handle for the object; handles are never reused, not even after a reset.
HANDLE openKernelObject(KernelObject object);
// The object behind an open handle of that kind, or nothing.
std::optional<KernelObject> findKernelObject(HANDLE handle, ObjectKind kind);
// False when the handle is not an open handle of that kind.
bool closeKernelObject(HANDLE handle, ObjectKind kind);
// Changes the object behind an open handle of that kind; false when there is none.
bool changeKernelObject(HANDLE handle, ObjectKind kind,
                        const std::function<void(KernelObject&)>& change);

}  // namespace qvsim::detail
