// The main of every test program.
//
// With --qv_process_per_case it runs each case in a process of its own, forked from this one
// once GoogleTest has read its flags and registered its cases: a case starts from what a freshly
// started program holds (the module's settings, its log and its caches are built once per
// process, from the first case that asks), without paying for loading and starting a sanitized
// program of a hundred megabytes again. The case's process ends as a program does (static
// destructors, the leak check), and this process reports each case whose process failed, crashed
// or ran out of time.
//   --qv_case_timeout=SECONDS   the bound of one case (300)
// GoogleTest's sharding variables (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX) select every n-th of the
// cases the filter selects, as GoogleTest does, so that CTest can run a long program's cases in
// several processes side by side.
// Without the flag, the program runs its cases in one process, as GoogleTest's own main does.
#include <gtest/gtest.h>

#include <link.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kPerCaseFlag = "--qv_process_per_case";
constexpr std::string_view kTimeoutFlag = "--qv_case_timeout=";

struct RunnerOptions {
    bool perCase = false;
    int timeoutSeconds = 300;
};

// Takes this main's own flags out of argv, before GoogleTest reads the rest.
RunnerOptions takeRunnerOptions(int& argc, char** argv)
{
    RunnerOptions options;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == kPerCaseFlag) {
            options.perCase = true;
        } else if (argument.substr(0, kTimeoutFlag.size()) == kTimeoutFlag) {
            const std::string value(argument.substr(kTimeoutFlag.size()));
            char* end = nullptr;
            const long seconds = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || seconds <= 0 || seconds > 86400) {
                std::cerr << "test main: " << argument << " is not a number of seconds\n";
                std::exit(2);
            }
            options.timeoutSeconds = static_cast<int>(seconds);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    return options;
}

// GoogleTest's name patterns: '*' any run of characters, '?' any one.
bool matchesPattern(std::string_view pattern, std::string_view name)
{
    size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool matchesAny(std::string_view patterns, std::string_view name)
{
    while (true) {
        const size_t colon = patterns.find(':');
        if (matchesPattern(patterns.substr(0, colon), name)) return true;
        if (colon == std::string_view::npos) return false;
        patterns.remove_prefix(colon + 1);
    }
}

// GoogleTest's filter: positive patterns, then optionally '-' and negative ones.
bool filterSelects(std::string_view filter, std::string_view name)
{
    const size_t dash = filter.find('-');
    const std::string_view positive = filter.substr(0, dash);
    const bool included = positive.empty() ? true : matchesAny(positive, name);
    if (!included) return false;
    return dash == std::string_view::npos || !matchesAny(filter.substr(dash + 1), name);
}

// GoogleTest's sharding variables: this shard's index and the number of shards.
struct Shard {
    long index = 0;
    long total = 1;
};

std::optional<Shard> shardOfTheEnvironment()
{
    const char* total = std::getenv("GTEST_TOTAL_SHARDS");
    const char* index = std::getenv("GTEST_SHARD_INDEX");
    if (total == nullptr && index == nullptr) return Shard{};
    if (total == nullptr || index == nullptr) return std::nullopt;
    char* totalEnd = nullptr;
    char* indexEnd = nullptr;
    const Shard shard{std::strtol(index, &indexEnd, 10), std::strtol(total, &totalEnd, 10)};
    if (*total == '\0' || *totalEnd != '\0' || *index == '\0' || *indexEnd != '\0' ||
        shard.total < 1 || shard.index < 0 || shard.index >= shard.total)
        return std::nullopt;
    return shard;
}

// The full names of the cases the flags and the shard select, in the order GoogleTest would run
// them.
std::vector<std::string> selectedCases(const Shard& shard)
{
    const std::string filter = GTEST_FLAG_GET(filter);
    const bool alsoDisabled = GTEST_FLAG_GET(also_run_disabled_tests);
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    std::vector<std::string> names;
    long selectedByFilter = 0;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const testing::TestInfo& info = *suite.GetTestInfo(t);
            const std::string name = std::string(info.test_suite_name()) + "." + info.name();
            const bool disabled = std::string_view(info.test_suite_name()).find("DISABLED_") == 0
                                  || std::string_view(info.name()).find("DISABLED_") == 0;
            if (disabled && !alsoDisabled) continue;
            if (!filterSelects(filter, name)) continue;
            if (selectedByFilter++ % shard.total == shard.index) names.push_back(name);
        }
    }
    return names;
}

// How the case's process ended, or none when it ended well.
std::optional<std::string> waitForCase(pid_t child, int timeoutSeconds)
{
    // A pidfd bounds the wait; a kernel without one leaves the bound to CTest's.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    std::optional<std::string> timedOut;
    if (pidfd >= 0) {
        pollfd ready{pidfd, POLLIN, 0};
        int polled;
        do {
            polled = poll(&ready, 1, timeoutSeconds * 1000);
        } while (polled < 0 && errno == EINTR);
        close(pidfd);
        if (polled == 0) {
            kill(child, SIGKILL);
            timedOut = "ran out of its " + std::to_string(timeoutSeconds) + " s";
        }
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return "could not be waited for: " + std::string(std::strerror(errno));
    }
    if (timedOut) return timedOut;
    if (WIFSIGNALED(status)) {
        return "ended by signal " + std::to_string(WTERMSIG(status)) + " ("
               + strsignal(WTERMSIG(status)) + ")";
    }
    if (WEXITSTATUS(status) != 0) return "exited with " + std::to_string(WEXITSTATUS(status));
    return std::nullopt;
}

struct PerCaseOutcome {
    std::optional<std::string> caseToRun;  // set in a case's process: the case it runs
    int exitCode = 0;                      // in this process: what the program returns
};

// The leak check at the end of each case's process reads every writable segment of the program
// and its libraries, some 10 MB, most of it never touched before it (the sanitizers' records of
// their check sites, the zeroed data of their runtime): a page fault for every page, in every
// case. Read once here, before the cases fork, the pages are mapped already in the processes that
// inherit them. Not instrumented: the reads cross the sanitizer's poisoned zones between globals.
__attribute__((no_sanitize("address", "undefined"))) int mapWritableSegmentsOf(
    dl_phdr_info* info, std::size_t, void*)
{
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_W)) continue;
        const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        const std::uintptr_t end = start + segment.p_memsz;
        for (std::uintptr_t address = start & ~(page - 1); address < end; address += page)
            static_cast<void>(*reinterpret_cast<const volatile char*>(address));
    }
    return 0;
}

void mapWritableSegments() { dl_iterate_phdr(mapWritableSegmentsOf, nullptr); }

// Forks a process for each selected case in turn. Returns in each child with the case it runs,
// and in this process once every case has run.
PerCaseOutcome forkEachCase(int timeoutSeconds)
{
    const std::optional<Shard> shard = shardOfTheEnvironment();
    if (!shard) {
        std::cerr << "[ PROCESS  ] GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX do not name a shard\n";
        return {std::nullopt, 1};
    }
    const std::vector<std::string> cases = selectedCases(*shard);
    const pid_t runner = getpid();
    mapWritableSegments();
    std::vector<std::string> failed;
    for (const std::string& name : cases) {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);  // or the child would write this process's buffered output again
        const pid_t child = fork();
        if (child < 0) {
            std::cerr << "[ PROCESS  ] cannot start a process for " << name << ": "
                      << std::strerror(errno) << "\n";
            return {std::nullopt, 1};
        }
        if (child == 0) {
            // A runner killed by CTest's bound takes its running case with it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != runner) std::_Exit(1);
            // The case is selected already: GoogleTest's sharding would count it as the first.
            unsetenv("GTEST_TOTAL_SHARDS");
            unsetenv("GTEST_SHARD_INDEX");
            return {name, 0};
        }
        if (std::optional<std::string> failure = waitForCase(child, timeoutSeconds)) {
            std::cout << "[ PROCESS  ] " << name << " " << *failure << std::endl;
            failed.push_back(name + ": " + *failure);
        }
    }
    std::cout << "[ PROCESSES] " << cases.size() << (cases.size() == 1 ? " case" : " cases")
              << ", each in a process of its own; "
              << failed.size() << " failed" << (failed.empty() ? "." : ":") << "\n";
    for (const std::string& failure : failed) std::cout << "[  FAILED  ] " << failure << "\n";
    std::cout.flush();
    if (cases.empty()) {
        std::cout << "[ PROCESSES] no case matches the filter\n";
        return {std::nullopt, 1};
    }
    return {std::nullopt, failed.empty() ? 0 : 1};
}

// Runs the one case of a forked process; a filter that selects no case, or more than one, fails.
int runOneCase(const std::string& name)
{
    GTEST_FLAG_SET(filter, name);
    const int result = RUN_ALL_TESTS();
    const int ran = testing::UnitTest::GetInstance()->test_to_run_count();
    if (ran != 1) {
        std::cout << "[ PROCESS  ] " << name << " selected " << ran << " cases, not one\n";
        return 1;
    }
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    const RunnerOptions options = takeRunnerOptions(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    if (!options.perCase || GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    const PerCaseOutcome outcome = forkEachCase(options.timeoutSeconds);
    if (outcome.caseToRun) return runOneCase(*outcome.caseToRun);
    return outcome.exitCode;
}
