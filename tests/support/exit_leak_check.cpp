/*
 * Runs a test body in a forked child and carries its answer back to the parent as text over a
 * pipe, and asks LeakSanitizer for leaks where the build has it. In other builds both leak
 * functions answer false.
 */
#include "tests/support/exit_leak_check.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_HAS_LEAK_CHECK 1
#endif
#endif
#if !defined(QV_HAS_LEAK_CHECK) && defined(__SANITIZE_ADDRESS__)
#define QV_HAS_LEAK_CHECK 1
#endif
#ifdef QV_HAS_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace qvtest {

bool leakCheckBuilt() noexcept
{
#ifdef QV_HAS_LEAK_CHECK
    return true;
#else
    return false;
#endif
}

bool leaksFound()
{
#ifdef QV_HAS_LEAK_CHECK
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

std::string inChildProcess(const std::function<std::string()>& body)
{
    int answer[2];
    if (::pipe(answer) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child < 0) return "no child";
    if (child == 0) {
        ::close(answer[0]);
        std::string text;
        // Nothing may leave this block by exception: it would unwind into the child's copy of the
        // test runner.
        try {
            text = body();
        } catch (const std::exception& e) {
            text = std::string("raised: ") + e.what();
        } catch (...) {
            text = "raised something that is no std::exception";
        }
        const bool written =
            text.empty() || ::write(answer[1], text.data(), text.size()) ==
                                static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(answer[1]);
    std::string text;
    char buffer[512];
    // read gives 0 only once every write end is closed, so the parent closes its own first.
    // Reading before waitpid keeps a child with a long answer from blocking on a full pipe.
    for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(answer[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return text + "child lost";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return text + "child ended with status " + std::to_string(status);
    return text;
}

}  // namespace qvtest
