#include "runtime/registry_key.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/text_conversion.h"

namespace nc {
namespace {

// Every reader opens the key for reading in the 64-bit view.
constexpr REGSAM kReadAccess = KEY_READ | KEY_WOW64_64KEY;

// String values are read into 1024 bytes: at most 511 characters and the terminating NUL.
constexpr std::size_t kStringUnits = 512;

// Sub-key names are read into 256 units with 255 as the size passed, which counts the
// terminator: a name of 255 characters does not fit and is skipped.
constexpr std::size_t kNameUnits = 256;
constexpr DWORD kNameSizePassed = 255;

// Closes a key handle when the reader leaves, by return or by exception.
class KeyHandle {
public:
    explicit KeyHandle(HKEY handle) noexcept : handle_(handle) {}
    ~KeyHandle() { RegCloseKey(handle_); }
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;

    HKEY get() const noexcept { return handle_; }

private:
    HKEY handle_;
};

std::int32_t codeOf(LSTATUS status) { return err::fromWin32Error(static_cast<unsigned>(status)); }

// The code of a value read that gave no usable value: the read's own failure, or invalid data
// (4109) when the read succeeded on a value of another type. Never 0: callers that return the
// code would report a read that gave them nothing as a success.
std::int32_t readFailureCode(LSTATUS status)
{
    return codeOf(status != ERROR_SUCCESS ? status : static_cast<LSTATUS>(ERROR_INVALID_DATA));
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

void checkArgument(const char* valueName)
{
    if (valueName == nullptr || *valueName == '\0')
        throw InvalidArgument("RegistryKey.checkArgument", "argument", err::GENERIC_ERROR);
}

std::string valueDetail(const char* valueName)
{
    return "RegQueryValueEx(): Value " + quoted(valueName);
}

// Reads the REG_SZ value `name` (null: the default value) of an open key. A failed read throws
// with the code of the read, a value of another type with 4109 (invalid data).
std::string readString(HKEY key, LPCWSTR name, const char* context, const std::string& detail)
{
    std::array<WCHAR, kStringUnits> buffer{};
    DWORD size = sizeof buffer;
    DWORD type = REG_NONE;
    const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type,
                                            reinterpret_cast<LPBYTE>(buffer.data()), &size);
    if (status != ERROR_SUCCESS || type != REG_SZ)
        throw Exception(readFailureCode(status), context, detail);

    // The text ends at its first NUL and never goes past the units read: a value stored without
    // its terminator may fill the whole buffer.
    const std::u16string_view read(buffer.data(), std::min<std::size_t>(size / sizeof(WCHAR),
                                                                        buffer.size()));
    const std::u16string_view text = read.substr(0, read.find(u'\0'));
    return wideToUtf8(text.data(), static_cast<std::int32_t>(text.size()));
}

}  // namespace

RegistryKey::RegistryKey(std::string keyPath) : keyPath_(std::move(keyPath)) {}

HKEY RegistryKey::open(REGSAM access) const
{
    if (keyPath_.empty()) throw InvalidArgument("RegistryKey", "key_path", err::GENERIC_ERROR);
    const std::u16string path = utf8ToWide(keyPath_);
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key);
    if (status == ERROR_SUCCESS) return key;
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND)
        throw NotFound("RegOpenKeyEx(): Key " + quoted(keyPath_) + " does not exist");
    throw Exception(codeOf(status), "RegistryKey", "RegOpenKeyEx(): Opening key " + quoted(keyPath_));
}

std::uint32_t RegistryKey::getDWORD(const char* valueName) const
{
    QV_TRACE(logging::XTRCE);
    checkArgument(valueName);
    const KeyHandle key(open(kReadAccess));
    const std::u16string name = utf8ToWide(std::string(valueName));

    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = REG_NONE;
    const LSTATUS status = RegQueryValueExW(key.get(), name.c_str(), nullptr, &type,
                                            reinterpret_cast<LPBYTE>(&value), &size);
    if (status != ERROR_SUCCESS || type != REG_DWORD)
        throw Exception(readFailureCode(status), "RegistryKey.getDWORD", valueDetail(valueName));
    return value;
}

std::string RegistryKey::getString(const char* valueName) const
{
    QV_TRACE(logging::XTRCE);
    checkArgument(valueName);
    const KeyHandle key(open(kReadAccess));
    const std::u16string name = utf8ToWide(std::string(valueName));
    return readString(key.get(), name.c_str(), "RegistryKey.getString", valueDetail(valueName));
}

std::string RegistryKey::getDefaultString() const
{
    QV_TRACE(logging::XTRCE);
    const KeyHandle key(open(kReadAccess));
    return readString(key.get(), nullptr, "RegistryKey.getDefaultString",
                      "RegQueryValueEx(): Default value");
}

std::vector<std::string> RegistryKey::getSubKeys() const
{
    QV_TRACE(logging::XTRCE);
    const KeyHandle key(open(kReadAccess));
    std::vector<std::string> names;

    DWORD count = 0;
    const LSTATUS status = RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &count, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) {
        logging::error("Could not read subkeys");
        throw Exception(codeOf(status), "RegistryKey.getSubKeys", "RegQueryInfoKey failed.");
    }
    if (count == 0) {
        logging::debug("There are no sub keys.");
        return names;
    }

    for (DWORD index = 0; index < count; ++index) {
        std::array<WCHAR, kNameUnits> name{};
        DWORD length = kNameSizePassed;
        FILETIME lastWrite{};
        // A name that does not fit, or a sub key deleted since the count was read, is skipped.
        if (RegEnumKeyExW(key.get(), index, name.data(), &length, nullptr, nullptr, nullptr,
                          &lastWrite) != ERROR_SUCCESS)
            continue;
        names.push_back(wideToUtf8(name.data(), static_cast<std::int32_t>(length)));
    }
    return names;
}

}  // namespace nc
