// Internal state of the simulated registry hive, shared by the registry functions and their test
// controls.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace qvsim::detail {

struct RegistryValue {
    std::u16string name;  // empty: the key's default value
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct RegistryNode {
    std::u16string name;
    std::vector<std::shared_ptr<RegistryNode>> subKeys;  // in the order they were created
    std::vector<RegistryValue> values;
    FILETIME lastWrite{};
    bool accessDenied = false;
    bool deleted = false;  // removed from the hive; open handles may still hold it
};

struct OpenRegistryKey {
    std::shared_ptr<RegistryNode> node;
    REGSAM access = 0;
};

struct RegistryState {
    std::mutex mutex;  // guards everything below, the nodes included
    std::shared_ptr<RegistryNode> root;  // HKEY_LOCAL_MACHINE
    std::map<ULONG_PTR, OpenRegistryKey> handles;
    ULONG_PTR nextHandle = 0x100;  // handles are never reused, not even after a reset

    RegistryState();
    void reset();  // the caller holds the mutex
};

RegistryState& registry();

// The names of a backslash-separated path; one trailing backslash is allowed. Empty when the path
// is empty; nothing when it holds an empty name.
std::optional<std::vector<std::u16string>> splitKeyPath(std::u16string_view path);

// The key `names` below `from`, or null. The caller holds the mutex.
std::shared_ptr<RegistryNode> findKey(const std::shared_ptr<RegistryNode>& from,
                                      const std::vector<std::u16string>& names);

// The direct sub key or the value of that name (compared as Windows does), or null. The caller
// holds the mutex.
std::shared_ptr<RegistryNode> findSubKey(const RegistryNode& key, std::u16string_view name);
RegistryValue* findValue(RegistryNode& key, std::u16string_view name);

}  // namespace qvsim::detail
