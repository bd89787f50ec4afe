// ExpandEnvironmentStringsW of the stand-in: the simulated machine's variables, then the
// process's environment.
#include "platform/environment_strings.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/kernel32.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/processes_state.h"
#include "platform/sim/text_case.h"
#include "platform/text.h"

extern char** environ;

namespace {

// A variable of the process's environment, its name compared without regard to letter case.
std::optional<std::u16string> processVariable(std::u16string_view name)
{
    // The list ends with a null entry. Each entry is "name=value", split at its first '=', so a
    // value may itself contain that character.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::u16string variable = qvplatform::toWide(*entry);
        const std::size_t equals = variable.find(u'=');
        if (equals == std::u16string::npos) continue;
        if (qvsim::detail::sameTextIgnoringCase(std::u16string_view(variable).substr(0, equals),
                                                name))
            return variable.substr(equals + 1);
    }
    return std::nullopt;
}

// Copies the text from left to right and replaces names as it meets them. Inserted values go
// straight to `out` and aren't scanned again, so a percent sign inside a value expands nothing.
std::u16string expand(std::u16string_view source)
{
    std::u16string out;
    std::size_t at = 0;
    while (at < source.size()) {
        const std::size_t open = source.find(u'%', at);
        const std::size_t close =
            open == std::u16string_view::npos ? open : source.find(u'%', open + 1);
        // Without a complete pair of percent signs nothing more can be a name, so the rest is
        // copied as it is.
        if (close == std::u16string_view::npos) {
            out.append(source.substr(at));
            break;
        }
        out.append(source.substr(at, open - at));
        const std::u16string_view name = source.substr(open + 1, close - open - 1);
        std::optional<std::u16string> value;
        // "%%" encloses an empty name, which isn't looked up and is handled like an unknown one.
        if (!name.empty()) {
            value = qvsim::detail::machineVariable(name);
            if (!value) value = processVariable(name);
        }
        if (value) {
            out += *value;
            at = close + 1;
        } else {
            // Unknown: the text stays, and its closing percent sign may open the next name.
            out.append(source.substr(open, close - open));
            // With "no" unknown, "%no%TEMP%" first yields "%no" and continues at the second
            // percent sign, which then opens TEMP. As `close` lies beyond `open`, each round moves
            // forward.
            at = close;
        }
    }
    return out;
}

}  // namespace

extern "C" {

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size)
{
    if (qvsim::detail::failedByTest("ExpandEnvironmentStringsW")) return 0;
    if (source == nullptr || (destination == nullptr && size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string expanded = expand(source);
    const auto needed = static_cast<DWORD>(expanded.size() + 1);
    // `needed` is at least 1, so a size of 0 never reaches the write and a null destination is
    // fine with it.
    if (size >= needed) {
        expanded.copy(destination, expanded.size());
        destination[expanded.size()] = u'\0';
    }
    return needed;
}

}  // extern "C"
