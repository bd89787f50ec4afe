// Job objects of the stand-in for the Windows kernel library: a job is the set of the process
// groups of the processes assigned to it (each process the stand-in starts leads a group of its
// own, so whatever it starts belongs to the job too). Closing the last handle of a job with
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE kills every group of the job.
#pragma once

#include "platform/windows_types.h"

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

enum JOBOBJECTINFOCLASS {
    JobObjectBasicLimitInformation = 2,
    JobObjectExtendedLimitInformation = 9,
};

struct JOBOBJECT_BASIC_LIMIT_INFORMATION {
    LARGE_INTEGER PerProcessUserTimeLimit;
    LARGE_INTEGER PerJobUserTimeLimit;
    DWORD LimitFlags;
    SIZE_T MinimumWorkingSetSize;
    SIZE_T MaximumWorkingSetSize;
    DWORD ActiveProcessLimit;
    ULONG_PTR Affinity;
    DWORD PriorityClass;
    DWORD SchedulingClass;
};
static_assert(sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION) == 64);
static_assert(offsetof(JOBOBJECT_BASIC_LIMIT_INFORMATION, LimitFlags) == 16);

struct IO_COUNTERS {
    ULONGLONG ReadOperationCount;
    ULONGLONG WriteOperationCount;
    ULONGLONG OtherOperationCount;
    ULONGLONG ReadTransferCount;
    ULONGLONG WriteTransferCount;
    ULONGLONG OtherTransferCount;
};
static_assert(sizeof(IO_COUNTERS) == 48);

struct JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
    JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
    IO_COUNTERS IoInfo;
    SIZE_T ProcessMemoryLimit;
    SIZE_T JobMemoryLimit;
    SIZE_T PeakProcessMemoryUsed;
    SIZE_T PeakJobMemoryUsed;
};
static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);
static_assert(offsetof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION, IoInfo) == 64);
static_assert(offsetof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION, ProcessMemoryLimit) == 112);

constexpr DWORD JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x00002000;

extern "C" {

// An unnamed job without limits; a name or security attributes fail with
// ERROR_INVALID_PARAMETER (the stand-in keeps no named objects). Closed with CloseHandle.
HANDLE CreateJobObjectW(LPSECURITY_ATTRIBUTES jobAttributes, LPCWSTR name);

// Sets the job's limits from JobObjectExtendedLimitInformation; only the limit flag
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE has an effect. Another length than the record's fails with
// ERROR_BAD_LENGTH, another class with ERROR_INVALID_PARAMETER.
BOOL SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS informationClass,
                             LPVOID information, DWORD length);

// Adds the process's group to the job; a process that has ended already joins it all the same.
// A process belongs to one job at most: a second assignment fails with ERROR_ACCESS_DENIED.
BOOL AssignProcessToJobObject(HANDLE job, HANDLE process);
}
