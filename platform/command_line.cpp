// CommandLineToArgvW of the stand-in and the splitting behind it.
#include "platform/command_line.h"

#include <unistd.h>

#include <climits>
#include <cstring>

#include "platform/kernel32.h"
#include "platform/shell32.h"
#include "platform/sim/machine_state.h"
#include "platform/text.h"

namespace qvplatform {
namespace {

bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The program token: up to the closing quote when it starts with one, else up to the first
// blank. Backslashes are path separators there, never escapes.
std::size_t readProgram(std::u16string_view line, std::u16string& program)
{
    std::size_t at = 0;
    if (line[0] == u'"') {
        const std::size_t close = line.find(u'"', 1);
        const std::size_t end = close == std::u16string_view::npos ? line.size() : close;
        program.assign(line.substr(1, end - 1));
        return close == std::u16string_view::npos ? line.size() : close + 1;
    }
    while (at < line.size() && !isBlank(line[at])) ++at;
    program.assign(line.substr(0, at));
    return at;
}

// One argument after the program, from `at` (not a blank); returns where it ended.
std::size_t readArgument(std::u16string_view line, std::size_t at, std::u16string& argument)
{
    bool quoted = false;
    while (at < line.size()) {
        const char16_t c = line[at];
        if (c == u'\\') {
            std::size_t backslashes = 0;
            while (at < line.size() && line[at] == u'\\') ++backslashes, ++at;
            if (at < line.size() && line[at] == u'"') {
                // 2n backslashes before a quote: n of them, and the quote is a delimiter;
                // 2n+1: n of them and a literal quote.
                argument.append(backslashes / 2, u'\\');
                if (backslashes % 2 == 1) {
                    argument += u'"';
                    ++at;
                }
            } else {
                argument.append(backslashes, u'\\');
            }
        } else if (c == u'"') {
            if (quoted && at + 1 < line.size() && line[at + 1] == u'"') {
                argument += u'"';  // "" inside a quoted part
                at += 2;
            } else {
                quoted = !quoted;
                ++at;
            }
        } else if (isBlank(c) && !quoted) {
            break;
        } else {
            argument += c;
            ++at;
        }
    }
    return at;
}

}  // namespace

std::vector<std::u16string> splitCommandLine(std::u16string_view line)
{
    std::vector<std::u16string> arguments;
    std::size_t at = 0;
    while (at < line.size() && isBlank(line[at])) ++at;
    if (at == line.size()) return arguments;
    line.remove_prefix(at);
    arguments.emplace_back();
    at = readProgram(line, arguments.back());
    for (;;) {
        while (at < line.size() && isBlank(line[at])) ++at;
        if (at == line.size()) return arguments;
        arguments.emplace_back();
        at = readArgument(line, at, arguments.back());
    }
}

}  // namespace qvplatform

namespace {

// The path of the running program, which an empty command line stands for.
std::u16string runningProgram()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return qvplatform::toWide(std::string(path, length > 0 ? static_cast<std::size_t>(length) : 0));
}

}  // namespace

extern "C" {

LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* numArgs)
{
    if (qvsim::detail::failedByTest("CommandLineToArgvW")) return nullptr;
    if (numArgs == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::u16string> arguments;
    if (commandLine == nullptr || *commandLine == u'\0')
        arguments.push_back(runningProgram());
    else
        arguments = qvplatform::splitCommandLine(commandLine);

    // One block: the array of pointers (null-terminated), then the texts.
    std::size_t bytes = (arguments.size() + 1) * sizeof(LPWSTR);
    for (const auto& argument : arguments) bytes += (argument.size() + 1) * sizeof(WCHAR);
    auto* block = static_cast<std::uint8_t*>(LocalAlloc(LMEM_FIXED, bytes));
    if (block == nullptr) return nullptr;
    auto* pointers = reinterpret_cast<LPWSTR*>(block);
    auto* text = reinterpret_cast<WCHAR*>(block + (arguments.size() + 1) * sizeof(LPWSTR));
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        pointers[i] = text;
        std::memcpy(text, arguments[i].data(), arguments[i].size() * sizeof(WCHAR));
        text[arguments[i].size()] = u'\0';
        text += arguments[i].size() + 1;
    }
    pointers[arguments.size()] = nullptr;
    *numArgs = static_cast<int>(arguments.size());
    return pointers;
}

}  // extern "C"
