/*
 * Starts a child with posix_spawn, waits for it and returns its status and output. Both output
 * streams go to files in a temporary folder and are read after the child has ended, so a child
 * that writes a lot cannot block on a full pipe. The argument and environment texts stay in local
 * vectors until the spawn call returns, because the child is given pointers into them.
 */
#include "tests/tools/program_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace qvtest {
namespace {

std::string fileText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Each variable named in changes is left out of the copy first and added again only if it has a
// value, so no name appears twice.
std::vector<std::string> childEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes)
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (!changes.contains(text.substr(0, text.find('=')))) entries.push_back(text);
    }
    for (const auto& [name, value] : changes)
        if (value) entries.push_back(name + "=" + *value);
    return entries;
}

// The pointers lead into texts, which must stay alive and unchanged while they are used. The null
// at the end is the terminator posix_spawn needs.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::map<std::string, std::optional<std::string>>& environment)
{
    TempDir captures;
    const std::string outPath = captures.file("out");
    const std::string errPath = captures.file("err");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC;
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), kFlags, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), kFlags, 0600);

    std::vector<std::string> argumentTexts{program};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environmentTexts = childEnvironment(environment);
    std::vector<char*> argv = pointers(argumentTexts);
    std::vector<char*> envp = pointers(environmentTexts);

    pid_t child = -1;
    const int spawned =
        posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number and does not report it through errno.
    if (spawned != 0)
        throw std::runtime_error("cannot start " + program + ": " +
                                 std::generic_category().message(spawned));

    int wait = 0;
    // A signal can interrupt the wait, which is then simply repeated.
    while (waitpid(child, &wait, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    ProgramRun run;
    // A child ended by signal 9 gives 128 + 9 = 137.
    run.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
    run.out = fileText(outPath);
    run.err = fileText(errPath);
    return run;
}

}  // namespace qvtest
