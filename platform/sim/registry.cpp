// The simulated HKEY_LOCAL_MACHINE hive: its state, path handling and test controls.
#include "platform/sim/registry.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/kernel32.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/registry_state.h"
#include "platform/sim/system_info.h"
#include "platform/sim/utf8.h"

namespace qvsim::detail {
namespace {

// Windows compares registry names by their upper-case forms; the hive knows the ASCII and
// Latin-1 letters.
char16_t upperCase(char16_t c)
{
    // The Latin-1 small letters 0xE0 to 0xFE lie 0x20 above their capitals, so 0xE9 (é) becomes
    // 0xC9 (É). 0xF7 is the division sign, not a letter, and would otherwise match the
    // multiplication sign 0xD7. 0xFF (ÿ) stays as it is, since its capital lies outside Latin-1.
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7))
        return static_cast<char16_t>(c - 0x20);
    return c;
}

bool sameName(std::u16string_view a, std::u16string_view b)
{
    // Passing both end iterators makes names of different length unequal instead of reading past
    // the shorter one.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char16_t x, char16_t y) { return upperCase(x) == upperCase(y); });
}

// RegistryState::reset takes no lock itself, so the hook holds the mutex around it.
const ResetHook resetRegistry([] {
    RegistryState& state = registry();
    std::lock_guard lock(state.mutex);
    state.reset();
});

}  // namespace

// This runs while the static in registry() is still being constructed, so nothing that reset()
// calls may go through registry(), which would re-enter that initialization. That is why createKey
// takes the state as an argument.
RegistryState::RegistryState() { reset(); }

RegistryState& registry()
{
    static RegistryState state;
    return state;
}

// Splits a path at its backslashes. An empty path gives an empty list, which stands for the
// starting key itself, while nullopt means malformed. One trailing backslash is tolerated: "A\B\"
// gives A and B. An empty name anywhere else is refused, as in "\A", "A\\B" or a lone "\".
std::optional<std::vector<std::u16string>> splitKeyPath(std::u16string_view path)
{
    std::vector<std::u16string> names;
    if (path.empty()) return names;
    if (path.size() > 1 && path.back() == u'\\') path.remove_suffix(1);
    for (;;) {
        const std::size_t end = path.find(u'\\');
        const std::u16string_view name = path.substr(0, end);
        if (name.empty()) return std::nullopt;
        names.emplace_back(name);
        if (end == std::u16string_view::npos) return names;
        path.remove_prefix(end + 1);
    }
}

std::shared_ptr<RegistryNode> findSubKey(const RegistryNode& key, std::u16string_view name)
{
    for (const auto& sub : key.subKeys)
        if (sameName(sub->name, name)) return sub;
    return nullptr;
}

// Walks down one name at a time and gives null at the first missing one. An empty list returns
// `from` itself.
std::shared_ptr<RegistryNode> findKey(const std::shared_ptr<RegistryNode>& from,
                                      const std::vector<std::u16string>& names)
{
    std::shared_ptr<RegistryNode> key = from;
    for (const auto& name : names) {
        key = findSubKey(*key, name);
        if (!key) return nullptr;
    }
    return key;
}

// The pointer refers into the key's vector, so it is valid only until a value is added or removed,
// and only while the caller keeps holding the mutex.
RegistryValue* findValue(RegistryNode& key, std::u16string_view name)
{
    for (auto& value : key.values)
        if (sameName(value.name, name)) return &value;
    return nullptr;
}

}  // namespace qvsim::detail

namespace qvsim {
namespace {

using detail::RegistryNode;
using detail::RegistryState;
using detail::registry;

std::u16string toUtf16(const std::string& text)
{
    std::u16string out;
    detail::utf8ToUtf16(text, out, false);
    return out;
}

// Callers run this before they take the mutex or change anything, so a malformed path throws with
// the hive untouched.
std::vector<std::u16string> pathNames(const std::string& path)
{
    auto names = detail::splitKeyPath(toUtf16(path));
    if (!names) throw std::invalid_argument("malformed registry path \"" + path + "\"");
    return std::move(*names);
}

FILETIME currentTime()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return now;
}

// The key at `names`, created with every missing key above it. The caller holds the mutex.
std::shared_ptr<RegistryNode> createKey(RegistryState& state,
                                        const std::vector<std::u16string>& names)
{
    std::shared_ptr<RegistryNode> key = state.root;
    for (const auto& name : names) {
        std::shared_ptr<RegistryNode> sub = detail::findSubKey(*key, name);
        // A key that exists already keeps its spelling and its time, as only a missing one is
        // filled in. Adding a key counts as a write to its direct parent, which therefore gets the
        // same time.
        if (!sub) {
            sub = std::make_shared<RegistryNode>();
            sub->name = name;
            sub->lastWrite = currentTime();
            key->subKeys.push_back(sub);
            key->lastWrite = sub->lastWrite;
        }
        key = std::move(sub);
    }
    return key;
}

// Nodes are shared, so someone who still holds one can outlive its removal from the tree; the flag
// tells them. The keys below stay linked to the removed one, hence the recursion.
void markDeleted(RegistryNode& key)
{
    key.deleted = true;
    for (const auto& sub : key.subKeys) markDeleted(*sub);
}

void storeValue(const std::string& path, const std::string& name, DWORD type,
                std::vector<BYTE> data)
{
    const std::vector<std::u16string> names = pathNames(path);
    std::u16string valueName = toUtf16(name);
    RegistryState& state = registry();
    std::lock_guard lock(state.mutex);
    const std::shared_ptr<RegistryNode> key = createKey(state, names);
    // An existing value is overwritten in place, so it keeps its position and the spelling of its
    // name, even when the new call uses other letter case.
    if (detail::RegistryValue* value = detail::findValue(*key, valueName)) {
        value->type = type;
        value->data = std::move(data);
    } else {
        key->values.push_back({std::move(valueName), type, std::move(data)});
    }
    key->lastWrite = currentTime();
}

// UTF-16 units as the bytes Windows stores (little-endian, like the machines it runs on).
std::vector<BYTE> unitBytes(const std::u16string& units)
{
    std::vector<BYTE> bytes(units.size() * sizeof(char16_t));
    std::memcpy(bytes.data(), units.data(), bytes.size());
    return bytes;
}

std::vector<BYTE> dwordBytes(std::uint32_t value)
{
    std::vector<BYTE> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

}  // namespace

}  // namespace qvsim

namespace qvsim::detail {

// The caller holds the mutex, except for the constructor, where no other thread can see the state
// yet.
void RegistryState::reset()
{
    root = std::make_shared<RegistryNode>();
    handles.clear();
    // What every machine has from its installation on: the machine GUID.
    const std::shared_ptr<RegistryNode> cryptography =
        createKey(*this, {u"SOFTWARE", u"Microsoft", u"Cryptography"});
    // Values can be appended without looking for a duplicate because the tree was created empty
    // just above. The terminating null is part of the stored data.
    cryptography->values.push_back(
        {u"MachineGuid", REG_SZ, unitBytes(toUtf16(DEFAULT_MACHINE_GUID) + u'\0')});
    // What a new machine holds about its installation (platform/sim/system_info.h).
    const std::shared_ptr<RegistryNode> version =
        createKey(*this, pathNames(WINDOWS_VERSION_KEY));
    version->values.push_back(
        {u"ProductName", REG_SZ, unitBytes(toUtf16(DEFAULT_PRODUCT_NAME) + u'\0')});
    const OsVersionRecord record;
    version->values.push_back(
        {u"CurrentMajorVersionNumber", REG_DWORD, dwordBytes(record.majorVersion)});
    version->values.push_back(
        {u"CurrentMinorVersionNumber", REG_DWORD, dwordBytes(record.minorVersion)});
    // Unlike the two version numbers, the build number is stored as decimal text.
    version->values.push_back({u"CurrentBuildNumber", REG_SZ,
                               unitBytes(toUtf16(std::to_string(record.buildNumber)) + u'\0')});
    // Windows shows the last user's name on its logon screen until a policy says otherwise.
    createKey(*this, pathNames(SYSTEM_POLICIES_KEY))
        ->values.push_back({u"DontDisplayLastUserName", REG_DWORD, dwordBytes(0)});
    createKey(*this, pathNames(ENVIRONMENT_KEY))
        ->values.push_back({u"PROCESSOR_ARCHITECTURE", REG_SZ,
                            unitBytes(toUtf16(DEFAULT_PROCESSOR_ARCHITECTURE) + u'\0')});
}

}  // namespace qvsim::detail

namespace qvsim {

void createRegistryKey(const std::string& path)
{
    const std::vector<std::u16string> names = pathNames(path);
    RegistryState& state = registry();
    std::lock_guard lock(state.mutex);
    createKey(state, names);
}

bool deleteRegistryKey(const std::string& path)
{
    std::vector<std::u16string> names = pathNames(path);
    // An empty path means the root, which has no parent to be removed from.
    if (names.empty()) throw std::invalid_argument("HKEY_LOCAL_MACHINE cannot be deleted");
    const std::u16string name = std::move(names.back());
    names.pop_back();
    RegistryState& state = registry();
    std::lock_guard lock(state.mutex);
    // The parent is looked up separately because the removal changes its list and its time.
    const std::shared_ptr<RegistryNode> parent = detail::findKey(state.root, names);
    const std::shared_ptr<RegistryNode> key = parent ? detail::findSubKey(*parent, name) : nullptr;
    if (!key) return false;
    // This compares pointers, not names, so exactly the node found is removed. The local `key`
    // keeps that node alive for markDeleted afterwards.
    std::erase(parent->subKeys, key);
    parent->lastWrite = currentTime();
    markDeleted(*key);
    return true;
}

void setRegistryString(const std::string& path, const std::string& name, const std::string& value)
{
    storeValue(path, name, REG_SZ, unitBytes(toUtf16(value) + u'\0'));
}

void setRegistryExpandString(const std::string& path, const std::string& name,
                             const std::string& value)
{
    storeValue(path, name, REG_EXPAND_SZ, unitBytes(toUtf16(value) + u'\0'));
}

void setRegistryMultiString(const std::string& path, const std::string& name,
                            const std::vector<std::string>& values)
{
    std::u16string units;
    // Each text brings its own null and one more ends the list: "a" and "bc" become a, 0, b, c, 0,
    // 0, which is 6 units or 12 bytes. An empty list is a single null.
    for (const auto& value : values) units += toUtf16(value) + u'\0';
    units += u'\0';
    storeValue(path, name, REG_MULTI_SZ, unitBytes(units));
}

void setRegistryDword(const std::string& path, const std::string& name, std::uint32_t value)
{
    storeValue(path, name, REG_DWORD, dwordBytes(value));
}

void setRegistryValue(const std::string& path, const std::string& name, std::uint32_t type,
                      std::vector<std::uint8_t> data)
{
    // The bytes are stored as given: no terminator is added and the data is not checked against
    // the type, so tests can build malformed values.
    storeValue(path, name, type, std::move(data));
}

bool deleteRegistryValue(const std::string& path, const std::string& name)
{
    const std::vector<std::u16string> names = pathNames(path);
    const std::u16string valueName = toUtf16(name);
    RegistryState& state = registry();
    std::lock_guard lock(state.mutex);
    const std::shared_ptr<RegistryNode> key = detail::findKey(state.root, names);
    if (!key) return false;
    const detail::RegistryValue* value = detail::findValue(*key, valueName);
    if (value == nullptr) return false;
    // The values lie contiguously, so the pointer difference is the index: for a pointer to the
    // third value it is 2.
    key->values.erase(key->values.begin() + (value - key->values.data()));
    key->lastWrite = currentTime();
    return true;
}

void denyRegistryAccess(const std::string& path, bool denied)
{
    const std::vector<std::u16string> names = pathNames(path);
    RegistryState& state = registry();
    std::lock_guard lock(state.mutex);
    // A missing key is created even when `denied` is false. The flag is set on this key alone, not
    // on the keys below it, and the key's last write time is not touched if it existed.
    createKey(state, names)->accessDenied = denied;
}

std::size_t openRegistryHandles()
{
    RegistryState& state = registry();
    std::lock_guard lock(state.mutex);
    return state.handles.size();
}

}  // namespace qvsim
