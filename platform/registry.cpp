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

// Taking the failure is left to takeFailure; an empty optional lets the call go on. Callers run
// this before any other check, so a test's chosen error wins even over bad parameters.
std::optional<LSTATUS> injectedFailure(const char* function)
{
    if (auto error = qvsim::takeFailure(function)) return static_cast<LSTATUS>(*error);
    return std::nullopt;
}

// The common course of the functions on an open key: an injected failure first, then the
// parameter check, then `body` under the hive's lock with the key behind the handle, which must
// hold the rights `needed`.
template <typename Body>
LSTATUS onKey(const char* function, bool validParameters, HKEY key, REGSAM needed, Body&& body)
{
    // The order of checks decides which error a caller sees: injected failure, parameters, unknown
    // handle, deleted key, missing rights. `validParameters` is computed by the caller beforehand,
    // and `body` may rely on it when it dereferences pointers.
    if (auto error = injectedFailure(function)) return *error;
    if (!validParameters) return ERROR_INVALID_PARAMETER;

    RegistryState& state = qvsim::detail::registry();
    std::lock_guard lock(state.mutex);
    // The shared pointer keeps the node alive even after the key is deleted from the hive, so an
    // old handle can still be answered with ERROR_KEY_DELETED.
    std::shared_ptr<RegistryNode> node = state.root;
    REGSAM access = kAllAccess;
    if (key != HKEY_LOCAL_MACHINE) {
        const auto it = state.handles.find(reinterpret_cast<ULONG_PTR>(key));
        if (it == state.handles.end()) return ERROR_INVALID_HANDLE;
        node = it->second.node;
        access = it->second.access;
    }
    if (node->deleted) return ERROR_KEY_DELETED;
    // All needed bits must be present: a handle opened with only KEY_ENUMERATE_SUB_KEYS (0x0008)
    // fails a call needing KEY_QUERY_VALUE (0x0001), as 0x0008 & 0x0001 is 0. With `needed` 0 any
    // open handle passes.
    if ((access & needed) != needed) return ERROR_ACCESS_DENIED;
    return static_cast<LSTATUS>(body(state, node));
}

void setIfWanted(LPDWORD out, std::size_t value)
{
    if (out != nullptr) *out = static_cast<DWORD>(value);
}

// Keys have no class: an empty text for a caller that asks for it.
DWORD writeEmptyClass(LPWSTR className, LPDWORD classLength)
{
    // Relies on the caller having refused a class buffer without a length. On entry the length is
    // the buffer's size and must leave room for the terminator; on success it becomes 0, the
    // length of the empty text.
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
    // Cleared before any check, so every failure, an injected one included, leaves a null handle.
    if (result != nullptr) *result = nullptr;
    const auto open = [&](RegistryState& state, const std::shared_ptr<RegistryNode>& parent) {
        const auto names =
            qvsim::detail::splitKeyPath(subKey != nullptr ? std::u16string_view(subKey) : u"");
        // A path that cannot be split is treated like a missing key.
        const std::shared_ptr<RegistryNode> target =
            names ? qvsim::detail::findKey(parent, *names) : nullptr;
        if (!target) return ERROR_FILE_NOT_FOUND;
        if (target->accessDenied) return ERROR_ACCESS_DENIED;
        // Each open gets a new number, even for a key already open, and must be closed separately.
        // The counter only grows here, so a closed handle's number is not given out again by later
        // opens.
        const ULONG_PTR handle = state.nextHandle;
        state.nextHandle += 4;
        // The desired rights are stored as asked; onKey compares them with what each later call
        // needs.
        state.handles.emplace(handle, qvsim::detail::OpenRegistryKey{target, desired});
        *result = reinterpret_cast<HKEY>(handle);
        return ERROR_SUCCESS;
    };
    // Needs no right on the parent: a key opened without KEY_ENUMERATE_SUB_KEYS can still be used
    // to open a key below it.
    return onKey("RegOpenKeyExW", result != nullptr && options == 0, key, 0, open);
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize)
{
    const auto query = [&](RegistryState&, const std::shared_ptr<RegistryNode>& node) {
        const qvsim::detail::RegistryValue* value =
            qvsim::detail::findValue(*node, valueName != nullptr ? valueName : u"");
        if (value == nullptr) return ERROR_FILE_NOT_FOUND;
        // Written before the size check, so the type is known even when the answer is
        // ERROR_MORE_DATA.
        if (type != nullptr) *type = value->type;
        // The parameter check ensures that `data` is null too in this case.
        if (dataSize == nullptr) return ERROR_SUCCESS;
        const DWORD size = static_cast<DWORD>(value->data.size());
        if (data != nullptr) {
            // For a value of 10 bytes, a buffer of 4 gives ERROR_MORE_DATA and sets `*dataSize` to
            // 10; a second call with 10 bytes then succeeds.
            if (*dataSize < size) {
                *dataSize = size;
                return ERROR_MORE_DATA;
            }
            // An empty value may have a null data pointer, which memcpy must not be given even for
            // zero bytes.
            if (size > 0) std::memcpy(data, value->data.data(), size);
        }
        *dataSize = size;
        return ERROR_SUCCESS;
    };
    const bool valid = reserved == nullptr && (data == nullptr || dataSize != nullptr);
    return onKey("RegQueryValueExW", valid, key, KEY_QUERY_VALUE, query);
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR className, LPDWORD classLength, LPDWORD reserved,
                         LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                         LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                         LPDWORD securityDescriptorSize, FILETIME* lastWriteTime)
{
    const auto query = [&](RegistryState&, const std::shared_ptr<RegistryNode>& node) {
        // Done first, so that a class buffer of size 0 fails the call before any other output is
        // written.
        if (const DWORD status = writeEmptyClass(className, classLength); status != ERROR_SUCCESS)
            return status;
        // These stay 0 for a key without sub keys or values. Name lengths leave out the
        // terminator: a longest sub key of 5 characters needs a buffer of 6 in RegEnumKeyExW.
        std::size_t longestSubKey = 0, longestValueName = 0, largestValue = 0;
        for (const auto& sub : node->subKeys)
            longestSubKey = std::max(longestSubKey, sub->name.size());
        for (const auto& value : node->values) {
            longestValueName = std::max(longestValueName, value.name.size());
            largestValue = std::max(largestValue, value.data.size());
        }
        setIfWanted(subKeys, node->subKeys.size());
        setIfWanted(maxSubKeyLength, longestSubKey);
        setIfWanted(maxClassLength, 0);
        setIfWanted(values, node->values.size());
        setIfWanted(maxValueNameLength, longestValueName);
        setIfWanted(maxValueLength, largestValue);
        setIfWanted(securityDescriptorSize, 0);
        if (lastWriteTime != nullptr) *lastWriteTime = node->lastWrite;
        return ERROR_SUCCESS;
    };
    const bool valid = reserved == nullptr && (className == nullptr || classLength != nullptr);
    return onKey("RegQueryInfoKeyW", valid, key, KEY_QUERY_VALUE, query);
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved,
                      LPWSTR className, LPDWORD classLength, FILETIME* lastWriteTime)
{
    const auto enumerate = [&](RegistryState&, const std::shared_ptr<RegistryNode>& node) {
        // Callers count up from 0 until this answer. Each call takes the lock anew, so the list
        // can change between two calls.
        if (index >= node->subKeys.size()) return ERROR_NO_MORE_ITEMS;
        const RegistryNode& sub = *node->subKeys[index];
        // The name "Cards" needs 5 + 1 = 6 characters. On success `*nameLength` becomes 5, so a
        // caller in a loop must set it back to the buffer's size before the next call.
        if (sub.name.size() + 1 > *nameLength) return ERROR_MORE_DATA;
        // Comes before the copy, so a failure here leaves the name buffer and its length
        // untouched.
        if (const DWORD status = writeEmptyClass(className, classLength); status != ERROR_SUCCESS)
            return status;
        sub.name.copy(name, sub.name.size());
        // The copy above writes no terminator of its own.
        name[sub.name.size()] = u'\0';
        *nameLength = static_cast<DWORD>(sub.name.size());
        if (lastWriteTime != nullptr) *lastWriteTime = sub.lastWrite;
        return ERROR_SUCCESS;
    };
    const bool valid = name != nullptr && nameLength != nullptr && reserved == nullptr &&
                       (className == nullptr || classLength != nullptr);
    return onKey("RegEnumKeyExW", valid, key, KEY_ENUMERATE_SUB_KEYS, enumerate);
}

// Does not go through onKey, which would answer ERROR_KEY_DELETED: the handle of a deleted key can
// still be closed.
LSTATUS RegCloseKey(HKEY key)
{
    if (auto error = injectedFailure("RegCloseKey")) return *error;
    if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
    RegistryState& state = qvsim::detail::registry();
    std::lock_guard lock(state.mutex);
    // The erase count tells whether the handle was open, so closing it a second time gives
    // ERROR_INVALID_HANDLE.
    return state.handles.erase(reinterpret_cast<ULONG_PTR>(key)) == 1 ? ERROR_SUCCESS
                                                                      : ERROR_INVALID_HANDLE;
}

}  // extern "C"
