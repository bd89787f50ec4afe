// nc::RegistryKey: reads the values and sub-key names of one key under HKEY_LOCAL_MACHINE, in the
// 64-bit view, read access only. Every reader opens the key, reads and closes it again before it
// returns or throws, so no handle stays open between calls; the object holds nothing but the
// path and may be shared between threads. Texts come back as UTF-8.
//
// A key that does not exist raises nc::NotFound; a key that cannot be opened or a value that
// cannot be read raises nc::Exception with 4096 + the Win32 status, and a value of another type
// than the reader's with 4096 + ERROR_INVALID_DATA (4109). No failure carries code 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace nc {

class RegistryKey {
public:
    // `keyPath` is below HKEY_LOCAL_MACHINE, with backslashes: "SOFTWARE\\Microsoft\\Cryptography".
    explicit RegistryKey(std::string keyPath);

    // A REG_DWORD value.
    std::uint32_t getDWORD(const char* valueName) const;
    // A REG_SZ value of at most 511 characters.
    std::string getString(const char* valueName) const;
    // The key's default (unnamed) value, a REG_SZ of at most 511 characters.
    std::string getDefaultString() const;
    // The names of the direct sub keys in the order the registry enumerates them. A name of 255
    // characters (the longest a key name can be) does not fit the name buffer and is left out.
    std::vector<std::string> getSubKeys() const;

    // Opens the key; the caller closes the handle with RegCloseKey.
    HKEY open(REGSAM access) const;

private:
    std::string keyPath_;
};

}  // namespace nc
