// Job objects of the stand-in, over the records of platform/sim/process_table.h.
#include "platform/jobs.h"

#include <cstring>
#include <memory>

#include "platform/kernel32.h"
#include "platform/sim/identity_state.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/process_table.h"

namespace {

using qvsim::detail::fail;
using qvsim::detail::JobObject;
using qvsim::detail::KernelObject;
using qvsim::detail::ObjectKind;

constexpr ACCESS_MASK JOB_OBJECT_ALL_ACCESS_RIGHTS = 0x1F003F;

}  // namespace

extern "C" {

// The JobObject is held by shared_ptr, so AssignProcessToJobObject can pass the same record on to
// a process instead of a copy.
HANDLE CreateJobObjectW(LPSECURITY_ATTRIBUTES, LPCWSTR name)
{
    if (qvsim::detail::failedByTest("CreateJobObjectW")) return nullptr;
    if (name != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    KernelObject job{ObjectKind::Job, JOB_OBJECT_ALL_ACCESS_RIGHTS};
    job.job = std::make_shared<JobObject>();
    // Clears the thread's earlier error, because Windows callers may test for ERROR_ALREADY_EXISTS
    // after a successful create and would be misled by a stale value.
    SetLastError(ERROR_SUCCESS);
    return qvsim::detail::openKernelObject(std::move(job));
}

BOOL SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS informationClass,
                             LPVOID information, DWORD length)
{
    if (qvsim::detail::failedByTest("SetInformationJobObject")) return FALSE;
    const auto object = qvsim::detail::findKernelObject(job, ObjectKind::Job);
    if (!object) return fail(ERROR_INVALID_HANDLE);
    if (information == nullptr) return fail(ERROR_INVALID_PARAMETER);
    // The class fixes the one length accepted: 64 bytes for the basic record, 144 for the extended
    // one. A basic class with length 144 therefore fails.
    DWORD expected = 0;
    switch (informationClass) {
    case JobObjectBasicLimitInformation:
        expected = sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION);
        break;
    case JobObjectExtendedLimitInformation:
        expected = sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION);
        break;
    default: return fail(ERROR_INVALID_PARAMETER);
    }
    if (length != expected) return fail(ERROR_BAD_LENGTH);
    // Both records begin with the basic limits.
    JOBOBJECT_BASIC_LIMIT_INFORMATION basic;
    // Copies just the first 64 bytes, so the I/O counters and memory limits of the extended form
    // stay unread. A byte copy also demands no alignment of the caller's pointer.
    std::memcpy(&basic, information, sizeof basic);
    object->job->setLimitFlags(basic.LimitFlags);
    return TRUE;
}

BOOL AssignProcessToJobObject(HANDLE job, HANDLE process)
{
    if (qvsim::detail::failedByTest("AssignProcessToJobObject")) return FALSE;
    const auto jobObject = qvsim::detail::findKernelObject(job, ObjectKind::Job);
    const auto processObject = qvsim::detail::findKernelObject(process, ObjectKind::Process);
    if (!jobObject || !processObject) return fail(ERROR_INVALID_HANDLE);
    // Joining comes before add, because joinJob can refuse; in the other order a refused process
    // would already be listed in this job.
    if (!processObject->process->joinJob(reinterpret_cast<std::uintptr_t>(job), jobObject->job))
        return fail(ERROR_ACCESS_DENIED);
    jobObject->job->add(processObject->process);
    return TRUE;
}

}  // extern "C"
