/*
 * Reads the sub keys of one registry key and turns each name that parses as a GUID in braces into
 * a CLSID paired with the text of the sub key's default value. registeredProviders keeps the
 * parent key open through its whole loop, because both the enumeration and providerName's opening
 * of a sub key go through that handle. A parent key that cannot be opened gives no list at all,
 * while one without usable sub keys gives an empty list.
 */
#include "tools/logonui/registered_providers.h"

#include <cctype>
#include <charconv>

#include "platform/registry.h"
#include "platform/text.h"

namespace qvlogonui {
namespace {

constexpr const char16_t* kCredentialProvidersKey =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers";

// A registry key open for reading, closed when the object goes.
class OpenKey {
public:
    OpenKey(HKEY parent, const char16_t* path)
    {
        // KEY_WOW64_64KEY selects the 64-bit view of the registry, even for a 32-bit process.
        if (RegOpenKeyExW(parent, path, 0, KEY_READ | KEY_WOW64_64KEY, &key_) != ERROR_SUCCESS)
            key_ = nullptr;
    }
    ~OpenKey()
    {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    // A copy would close the same handle a second time.
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;

    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// Reads exactly `digits` hex digits from `at`; a text that ends too soon or holds another
// character fails.
template <class Number>
bool hexField(const std::string& text, std::size_t at, std::size_t digits, Number& value)
{
    if (at + digits > text.size()) return false;
    for (std::size_t i = at; i < at + digits; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    const auto result = std::from_chars(text.data() + at, text.data() + at + digits, value, 16);
    return result.ec == std::errc() && result.ptr == text.data() + at + digits;
}

// The default value of a provider's key.
std::string providerName(HKEY providers, const std::u16string& keyName)
{
    const OpenKey key(providers, keyName.c_str());
    if (key.get() == nullptr) return {};
    DWORD type = 0;
    DWORD size = 0;
    // The first query only measures, in bytes. A missing or non-string default value gives an
    // empty name, and the provider is still listed.
    if (RegQueryValueExW(key.get(), nullptr, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    std::u16string text(size / sizeof(char16_t), u'\0');
    if (RegQueryValueExW(key.get(), nullptr, nullptr, &type,
                         reinterpret_cast<LPBYTE>(text.data()), &size) != ERROR_SUCCESS)
        return {};
    // The stored size counts a terminator if the value has one: "AB" with its NUL is 6 bytes, so 3
    // characters, and the loop leaves 2.
    text.resize(size / sizeof(char16_t));
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return qvplatform::toUtf8(text);
}

}  // namespace

std::optional<GUID> parseGuid(const std::string& text)
{
    // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
    if (text.size() != 38 || text.front() != '{' || text.back() != '}' || text[9] != '-' ||
        text[14] != '-' || text[19] != '-' || text[24] != '-')
        return std::nullopt;
    GUID guid{};
    if (!hexField(text, 1, 8, guid.Data1) || !hexField(text, 10, 4, guid.Data2) ||
        !hexField(text, 15, 4, guid.Data3))
        return std::nullopt;
    // The dash at 24 parts the second byte from the third, hence the step from 22 to 25.
    const std::size_t byteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (std::size_t i = 0; i < 8; ++i)
        if (!hexField(text, byteAt[i], 2, guid.Data4[i])) return std::nullopt;
    return guid;
}

std::optional<std::vector<RegisteredProvider>> registeredProviders()
{
    const OpenKey providers(HKEY_LOCAL_MACHINE, kCredentialProvidersKey);
    if (providers.get() == nullptr) return std::nullopt;
    std::vector<RegisteredProvider> found;
    for (DWORD index = 0;; ++index) {
        char16_t name[256] = {};
        // Reset for each key: the call takes the capacity here and replaces it with the name's
        // length without terminator.
        DWORD length = 256;
        const LSTATUS status = RegEnumKeyExW(providers.get(), index, name, &length, nullptr,
                                             nullptr, nullptr, nullptr);
        if (status == ERROR_MORE_DATA) continue;  // too long for a CLSID
        if (status != ERROR_SUCCESS) break;
        const std::u16string keyName(name, length);
        const auto clsid = parseGuid(qvplatform::toUtf8(keyName));
        if (!clsid) continue;
        found.push_back({*clsid, providerName(providers.get(), keyName)});
    }
    return found;
}

}  // namespace qvlogonui
