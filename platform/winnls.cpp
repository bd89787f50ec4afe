// GetLocaleInfoEx over the simulated machine's system default locale.
#include "platform/winnls.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "platform/sim/system_info_state.h"

extern "C" int GetLocaleInfoEx(LPCWSTR localeName, LCTYPE type, LPWSTR data, int size)
{
    // An injected error comes before the argument checks, so it is reported even for a call that
    // is itself invalid.
    if (auto error = qvsim::takeFailure("GetLocaleInfoEx")) {
        SetLastError(*error);
        return 0;
    }
    if (size < 0 || (size > 0 && data == nullptr) || localeName == nullptr ||
        std::u16string_view(localeName) != LOCALE_NAME_SYSTEM_DEFAULT) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (type != LOCALE_SNAME) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    const std::u16string name = qvsim::detail::systemLocaleName();
    // The terminator counts: "en-US" has 5 characters, so 6 are needed, written and returned.
    const auto needed = static_cast<int>(name.size() + 1);
    // A size query passes with a null `data`, which the check above refuses only when `size` is
    // above 0.
    if (size == 0) return needed;
    if (size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy_n(name.c_str(), needed, data);
    return needed;
}
