// The key component: the text that begins the input of the master key's digest. It is built into
// the program and may be replaced by a setting that the module and the installer read alike:
// the REG_SZ value "KeyComponent" under HKEY_LOCAL_MACHINE "SOFTWARE\Quorvane\VelkoraForWindows"
// (64-bit view). Files keyed with the built-in text keep opening as long as the value is absent.
#pragma once

#include <string>
#include <string_view>

namespace nc {

inline constexpr const char* PRODUCT_REGISTRY_KEY = "SOFTWARE\\Quorvane\\VelkoraForWindows";
inline constexpr const char* KEY_COMPONENT_VALUE = "KeyComponent";

// The built-in key component, the same for every build that opens the same files.
inline constexpr std::string_view BUILT_IN_KEY_COMPONENT = "b5e0c8a3-6f19-4d72-9e3b-0a4c7d1f82e6";

// Whether `text` has the built-in component's form: 36 characters, groups of 8, 4, 4, 4 and 12
// lower-case hexadecimal digits joined by hyphens.
bool isKeyComponentForm(std::string_view text);

// The key component in force: the setting when it holds a text of the built-in's form; the
// built-in text when the key or the value is absent, or when the value is of another type or
// form (that refusal is logged at ERROR, without the value). A setting that exists but cannot be
// read raises nc::Exception with 4096 + the registry status.
std::string getMasterKeyComponent();

}  // namespace nc
