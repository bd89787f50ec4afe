// Runs one logging scenario in a fresh process, so that once-per-process state starts clean.
// The log goes to standard error; the operating-system thread ids go to standard output.
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "runtime/log.h"

using namespace nc::logging;

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    qvsim::setSystemTime(1709629623LL * 10000000);
    std::printf("main=%u\n", GetCurrentThreadId());

    if (std::strcmp(argv[1], "first-lines") == 0) {
        warn("one");
        std::thread([] {
            std::printf("worker=%u\n", GetCurrentThreadId());
            std::fflush(stdout);
            info("two");
        }).join();
        info("three");
        return 0;
    }
    if (std::strcmp(argv[1], "info-disabled") == 0) {
        exchangeLevel(WARN);
        warn("one");
        exchangeLevel(DEBUG);
        std::thread([] {
            std::printf("worker=%u\n", GetCurrentThreadId());
            std::fflush(stdout);
            info("two");
        }).join();
        return 0;
    }
    return 2;
}
