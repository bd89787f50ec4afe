// A small program for the process tests: starts the fake browser host given as its first
// argument through CreateProcessAsUserW, prints the new process's id on standard output and ends
// normally. With "job" as its second argument it first puts the process into a kill-on-close job
// that it leaves open (so only the end of this program closes it) and waits until the fake has
// written its report (named by the third argument), so that the fake's child exists too.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "platform/text.h"

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    const bool inJob = argc >= 4 && std::strcmp(argv[2], "job") == 0;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return 3;
    std::u16string line = u"\"" + qvplatform::toWide(argv[1]) + u"\" --fake-child";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE,
                              NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &started))
        return 4;
    if (inJob) {
        HANDLE job = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (job == nullptr ||
            !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                     sizeof limits) ||
            !AssignProcessToJobObject(job, started.hProcess))
            return 5;
        // The report appears once the fake's child was started.
        for (int i = 0; i < 1000 && ::access(argv[3], F_OK) != 0; ++i) ::usleep(10'000);
    }
    std::printf("%u\n", static_cast<unsigned>(started.dwProcessId));
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    CloseHandle(token);
    return 0;
}
