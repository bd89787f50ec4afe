/*
 * Chooses between the built-in key component and the registry setting. Absence gives the built-in
 * text quietly; a value of the wrong type, length or form gives it after a logged error. Other
 * registry failures throw instead of falling back, because the built-in text could then stand in
 * for a different component that is set, and the master key would differ. Each status is therefore
 * sorted before the general failure check.
 */
#include "storage/key_component.h"

#include <array>

#include "platform/registry.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/system_error.h"
#include "runtime/text_conversion.h"

namespace nc {
namespace {

constexpr const char* kUnreadable = "Unable to read the key component setting";

// Room for the component and a little more: a longer value is of the wrong form anyway.
constexpr std::size_t kValueUnits = 64;

// Closes the key on every way out, exceptions included. Copying is deleted because two owners
// would close the same key twice.
class KeyHandle {
public:
    KeyHandle() = default;
    ~KeyHandle()
    {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

[[noreturn]] void throwUnreadable(LSTATUS status)
{
    throw Exception(err::fromWin32Error(static_cast<unsigned>(status)), kUnreadable,
                    err::systemMessage(status));
}

std::string refused()
{
    logging::error("The setting ", KEY_COMPONENT_VALUE, " under ", PRODUCT_REGISTRY_KEY,
                   " is not a key component; the built-in key component applies.");
    return std::string(BUILT_IN_KEY_COMPONENT);
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool isKeyComponentForm(std::string_view text)
{
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Groups of 8, 4, 4 and 4 digits, each followed by a hyphen, put the hyphens at 8, 13, 18
        // and 23.
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !isLowerHex(text[i])) return false;
    }
    return true;
}

std::string getMasterKeyComponent()
{
    KeyHandle key;
    const std::u16string path = utf8ToWide(std::string(PRODUCT_REGISTRY_KEY));
    // The 64-bit view is named explicitly so that a 32-bit process reads the same setting as a
    // 64-bit one.
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0,
                                   KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.out());
    if (status == ERROR_FILE_NOT_FOUND) return std::string(BUILT_IN_KEY_COMPONENT);
    if (status != ERROR_SUCCESS) throwUnreadable(status);

    const std::u16string name = utf8ToWide(std::string(KEY_COMPONENT_VALUE));
    std::array<WCHAR, kValueUnits> buffer{};
    // Counted in bytes both ways: the buffer's size going in, the value's size coming out.
    DWORD size = sizeof buffer;
    DWORD type = REG_NONE;
    status = RegQueryValueExW(key.get(), name.c_str(), nullptr, &type,
                              reinterpret_cast<LPBYTE>(buffer.data()), &size);
    if (status == ERROR_FILE_NOT_FOUND) return std::string(BUILT_IN_KEY_COMPONENT);
    // Tested before the general failure: a value too long for the buffer cannot have 36
    // characters, so it is refused, not reported as unreadable.
    if (status == ERROR_MORE_DATA) return refused();
    if (status != ERROR_SUCCESS) throwUnreadable(status);
    if (type != REG_SZ) return refused();

    // The text ends at its first NUL, or with the bytes read when it was stored without one.
    std::u16string_view text(buffer.data(), size / sizeof(WCHAR));
    // A well-formed value stored with its NUL comes as 74 bytes, 37 units, and is cut to 36.
    // Without a NUL, find gives npos and substr keeps the whole view.
    text = text.substr(0, text.find(u'\0'));
    const std::string component = wideToUtf8(text.data(), static_cast<std::int32_t>(text.size()));
    return isKeyComponentForm(component) ? component : refused();
}

}  // namespace nc
