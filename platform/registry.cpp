// Registry functions over the simulated HKEY_LOCAL_MACHINE hive (platform/sim/registry.cpp).
#include "platform/registry.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/sim/machine.h"
#include "platform/sim/registry_state.h"

namespace {

using qvsim::detail::RegistryNode;
using qvsim::detail::RegistryState;

// The predefined root key is open with every right.
constexpr REGSAM kAllAccess = ~REGSAM{0};

std::optional<LSTATUS> injectedFailure(const char* function)
{
    if (auto error = qvsim::takeFailure(function)) return static_cast<LSTATUS>(*error);
    return std::nullopt;
}

struct ResolvedKey {
    LSTATUS status = ERROR_SUCCESS;
    std::shared_ptr<RegistryNode> node;
};

// The key behind an open handle that holds the rights `needed`. The caller holds the mutex.
ResolvedKey resolve(RegistryState& state, HKEY key, REGSAM needed)
{
    std::shared_ptr<RegistryNode> node = state.root;
    REGSAM access = kAllAccess;
    if (key != HKEY_LOCAL_MACHINE) {
        const auto it = state.handles.find(reinterpret_cast<ULONG_PTR>(key));
        if (it == state.handles.end()) return {ERROR_INVALID_HANDLE, nullptr};
        node = it->second.node;
        access = it->second.access;
    }
    if (node->deleted) return {ERROR_KEY_DELETED, nullptr};
    if ((access & needed) != needed) return {ERROR_ACCESS_DENIED, nullptr};
    return {ERROR_SUCCESS, std::move(node)};
}

void setIfWanted(LPDWORD out, std::size_t value)
{
    if (out != nullptr) *out = static_cast<DWORD>(value);
}

// Keys have no class: an empty text for a caller that asks for it.
LSTATUS writeEmptyClass(LPWSTR className, LPDWORD classLength)
{
    if (className != nullptr) {
        if (*classLength == 0) return ERROR_MORE_DATA;
        className[0] = u'\0';
    }
    setIfWanted(classLength, 0);
    return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result)
{
    if (result != nullptr) *result = nullptr;
    if (auto error = injectedFailure("RegOpenKeyExW")) return *error;
    if (result == nullptr || options != 0) return ERROR_INVALID_PARAMETER;
    const auto names =
        qvsim::detail::splitKeyPath(subKey != nullptr ? std::u16string_view(subKey) : u"");

    RegistryState& state = qvsim::detail::registry();
    std::lock_guard lock(state.mutex);
    const ResolvedKey parent = resolve(state, key, 0);
    if (parent.status != ERROR_SUCCESS) return parent.status;
    const std::shared_ptr<RegistryNode> target =
        names ? qvsim::detail::findKey(parent.node, *names) : nullptr;
    if (!target) return ERROR_FILE_NOT_FOUND;
    if (target->accessDenied) return ERROR_ACCESS_DENIED;
    const ULONG_PTR handle = state.nextHandle;
    state.nextHandle += 4;
    state.handles.emplace(handle, qvsim::detail::OpenRegistryKey{target, desired});
    *result = reinterpret_cast<HKEY>(handle);
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize)
{
    if (auto error = injectedFailure("RegQueryValueExW")) return *error;
    if (reserved != nullptr || (data != nullptr && dataSize == nullptr))
        return ERROR_INVALID_PARAMETER;

    RegistryState& state = qvsim::detail::registry();
    std::lock_guard lock(state.mutex);
    const ResolvedKey resolved = resolve(state, key, KEY_QUERY_VALUE);
    if (resolved.status != ERROR_SUCCESS) return resolved.status;
    const qvsim::detail::RegistryValue* value =
        qvsim::detail::findValue(*resolved.node, valueName != nullptr ? valueName : u"");
    if (value == nullptr) return ERROR_FILE_NOT_FOUND;

    if (type != nullptr) *type = value->type;
    if (dataSize == nullptr) return ERROR_SUCCESS;
    const DWORD size = static_cast<DWORD>(value->data.size());
    if (data != nullptr) {
        if (*dataSize < size) {
            *dataSize = size;
            return ERROR_MORE_DATA;
        }
        if (size > 0) std::memcpy(data, value->data.data(), size);
    }
    *dataSize = size;
    return ERROR_SUCCESS;
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR className, LPDWORD classLength, LPDWORD reserved,
                         LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                         LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                         LPDWORD securityDescriptorSize, FILETIME* lastWriteTime)
{
    if (auto error = injectedFailure("RegQueryInfoKeyW")) return *error;
    if (reserved != nullptr || (className != nullptr && classLength == nullptr))
        return ERROR_INVALID_PARAMETER;

    RegistryState& state = qvsim::detail::registry();
    std::lock_guard lock(state.mutex);
    const ResolvedKey resolved = resolve(state, key, KEY_QUERY_VALUE);
    if (resolved.status != ERROR_SUCCESS) return resolved.status;
    const RegistryNode& node = *resolved.node;
    if (const LSTATUS status = writeEmptyClass(className, classLength); status != ERROR_SUCCESS)
        return status;

    std::size_t longestSubKey = 0, longestValueName = 0, largestValue = 0;
    for (const auto& sub : node.subKeys) longestSubKey = std::max(longestSubKey, sub->name.size());
    for (const auto& value : node.values) {
        longestValueName = std::max(longestValueName, value.name.size());
        largestValue = std::max(largestValue, value.data.size());
    }
    setIfWanted(subKeys, node.subKeys.size());
    setIfWanted(maxSubKeyLength, longestSubKey);
    setIfWanted(maxClassLength, 0);
    setIfWanted(values, node.values.size());
    setIfWanted(maxValueNameLength, longestValueName);
    setIfWanted(maxValueLength, largestValue);
    setIfWanted(securityDescriptorSize, 0);
    if (lastWriteTime != nullptr) *lastWriteTime = node.lastWrite;
    return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved,
                      LPWSTR className, LPDWORD classLength, FILETIME* lastWriteTime)
{
    if (auto error = injectedFailure("RegEnumKeyExW")) return *error;
    if (name == nullptr || nameLength == nullptr || reserved != nullptr ||
        (className != nullptr && classLength == nullptr))
        return ERROR_INVALID_PARAMETER;

    RegistryState& state = qvsim::detail::registry();
    std::lock_guard lock(state.mutex);
    const ResolvedKey resolved = resolve(state, key, KEY_ENUMERATE_SUB_KEYS);
    if (resolved.status != ERROR_SUCCESS) return resolved.status;
    if (index >= resolved.node->subKeys.size()) return ERROR_NO_MORE_ITEMS;
    const RegistryNode& sub = *resolved.node->subKeys[index];
    if (sub.name.size() + 1 > *nameLength) return ERROR_MORE_DATA;
    if (const LSTATUS status = writeEmptyClass(className, classLength); status != ERROR_SUCCESS)
        return status;

    sub.name.copy(name, sub.name.size());
    name[sub.name.size()] = u'\0';
    *nameLength = static_cast<DWORD>(sub.name.size());
    if (lastWriteTime != nullptr) *lastWriteTime = sub.lastWrite;
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key)
{
    if (auto error = injectedFailure("RegCloseKey")) return *error;
    if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
    RegistryState& state = qvsim::detail::registry();
    std::lock_guard lock(state.mutex);
    return state.handles.erase(reinterpret_cast<ULONG_PTR>(key)) == 1 ? ERROR_SUCCESS
                                                                      : ERROR_INVALID_HANDLE;
}

}  // extern "C"
