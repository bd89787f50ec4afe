/*
 * Drives the simulated registry through the Windows Reg functions and compares statuses, sizes and
 * bytes. The tests build keys and values with the qvsim setters, which take UTF-8 paths below
 * HKEY_LOCAL_MACHINE, and read them back through handles with UTF-16 paths. The hive and its
 * handles are state shared by the whole process, so the fixture resets them before and after each
 * of its tests. Value data is measured in bytes with its terminator, whereas names are measured in
 * characters, and their terminator counts in the buffer size given but not in the length returned.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/sim/machine.h"
#include "platform/sim/registry.h"

namespace {

// The helpers are static, so a lambda in a test can call them without capturing the fixture. They
// check with EXPECT, which records a failure but lets the test run on.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { qvsim::reset(); }
    void TearDown() override { qvsim::reset(); }

    // Opens a key below HKEY_LOCAL_MACHINE; fails the test when it does not open.
    static HKEY open(const char16_t* path, REGSAM access = KEY_READ | KEY_WOW64_64KEY)
    {
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, access, &key), ERROR_SUCCESS);
        // The caller owns the handle and closes it with RegCloseKey.
        return key;
    }

    static LSTATUS openStatus(HKEY parent, const char16_t* path)
    {
        // Starts as a non-null dummy, so that the null expected after a failed open shows that the
        // call cleared it. A key that does open is closed at once, which leaves the count of open
        // handles as it was.
        HKEY key = reinterpret_cast<HKEY>(1);
        const LSTATUS status = RegOpenKeyExW(parent, path, 0, KEY_READ, &key);
        if (status == ERROR_SUCCESS) {
            RegCloseKey(key);
        } else {
            EXPECT_EQ(key, nullptr);
        }
        return status;
    }

    static std::vector<BYTE> valueBytes(HKEY key, const char16_t* name, DWORD* type)
    {
        // Reads in two steps: without a buffer the call gives only the type and the size in bytes,
        // and the second call fills a vector of that size.
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueExW(key, name, nullptr, type, nullptr, &size), ERROR_SUCCESS);
        std::vector<BYTE> data(size);
        EXPECT_EQ(RegQueryValueExW(key, name, nullptr, type, data.data(), &size), ERROR_SUCCESS);
        return data;
    }

    // The names RegEnumKeyExW gives, index by index, until it reports the end.
    static std::vector<std::u16string> subKeyNames(HKEY key)
    {
        std::vector<std::u16string> names;
        for (DWORD index = 0;; ++index) {
            WCHAR name[256];
            // Set again for each index, because the call replaces it with the length of the name.
            // Left at 4 after "beta", it would be too small for "Alpha", which needs 6. 256 holds
            // the longest key name, 255 characters, and its terminator.
            DWORD length = 256;
            const LSTATUS status =
                RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (status == ERROR_NO_MORE_ITEMS) return names;
            EXPECT_EQ(status, ERROR_SUCCESS);
            names.emplace_back(name, length);
        }
    }
};

// Adds no terminator. Callers put it in the literal and pass the length, since a view made from
// the literal alone would end at the first null character.
std::vector<BYTE> utf16Bytes(std::u16string_view text)
{
    std::vector<BYTE> bytes(text.size() * 2);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

TEST_F(RegistryTest, StringSizeCountsTheTerminatorAndAShortBufferGetsMoreData)
{
    qvsim::setRegistryString("SOFTWARE\\Quorvane", "Name", "abc");
    HKEY key = open(u"SOFTWARE\\Quorvane");

    DWORD type = REG_NONE;
    DWORD size = 0;
    ASSERT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    // Three characters and the terminator make 4 units of 2 bytes each.
    EXPECT_EQ(size, 8u);

    WCHAR buffer[4] = {u'x', u'x', u'x', u'x'};
    // One byte short. The call copies no part of the text, but still reports the type and the 8
    // bytes it needs, so a caller can retry with a larger buffer.
    size = 7;
    type = REG_NONE;
    EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, reinterpret_cast<LPBYTE>(buffer),
                               &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::u16string_view(buffer, 4), u"xxxx");  // left as it was

    size = 8;
    EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer),
                               &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(std::u16string_view(buffer, 4), std::u16string_view(u"abc\0", 4));

    EXPECT_EQ(RegQueryValueExW(key, u"Other", nullptr, &type, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    // The reserved argument must be null, and a data buffer needs a size pointer with it; a breach
    // of either gives ERROR_INVALID_PARAMETER.
    EXPECT_EQ(RegQueryValueExW(key, u"Name", reinterpret_cast<LPDWORD>(buffer), &type, nullptr,
                               &size),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, reinterpret_cast<LPBYTE>(buffer),
                               nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryTest, ValuesKeepTheLayoutOfTheirType)
{
    // Each name is also the value name read back, so it must match the one its setter uses.
    // "%SystemRoot%\x" stays unexpanded: 14 characters and a terminator give 15 units. A
    // multi-string ends each text with a null and the list with one more, so "a" and "bc" take 2 +
    // 3 + 1 = 6 units, and an empty list is the last null alone, 2 bytes. Numbers are stored low
    // byte first. In "utf8" the first character takes one unit and the second a surrogate pair,
    // which with the terminator makes 4.
    const struct {
        const char* name;
        std::function<void()> set;
        DWORD type;
        std::vector<BYTE> bytes;
    } cases[] = {
        {"expand", [] { qvsim::setRegistryExpandString("K", "expand", "%SystemRoot%\\x"); },
         REG_EXPAND_SZ, utf16Bytes(std::u16string_view(u"%SystemRoot%\\x\0", 15))},
        {"multi", [] { qvsim::setRegistryMultiString("K", "multi", {"a", "bc"}); }, REG_MULTI_SZ,
         utf16Bytes(std::u16string_view(u"a\0bc\0\0", 6))},
        {"empty multi", [] { qvsim::setRegistryMultiString("K", "empty multi", {}); },
         REG_MULTI_SZ, {0, 0}},
        {"dword", [] { qvsim::setRegistryDword("K", "dword", 0x01020304); }, REG_DWORD,
         {4, 3, 2, 1}},
        {"binary", [] { qvsim::setRegistryValue("K", "binary", REG_BINARY, {1, 0, 255}); },
         REG_BINARY, {1, 0, 255}},
        {"qword", [] { qvsim::setRegistryValue("K", "qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}); },
         REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"utf8", [] { qvsim::setRegistryString("K", "utf8", "\xC3\xA9\xF0\x9F\x94\x91"); }, REG_SZ,
         utf16Bytes(std::u16string_view(u"\u00E9\U0001F511\0", 4))},
        // A later set replaces type and data.
        {"replaced",
         [] {
             qvsim::setRegistryString("K", "replaced", "long text");
             // The different spelling reaches the same value, and the four bytes expected show
             // that nothing of the longer text remains.
             qvsim::setRegistryDword("K", "REPLACED", 7);
         },
         REG_DWORD, {7, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        HKEY key = open(u"K");
        DWORD type = REG_NONE;
        // Widens character by character, which is right only while the case names are plain ASCII.
        const std::u16string name(c.name, c.name + std::strlen(c.name));
        EXPECT_EQ(valueBytes(key, name.c_str(), &type), c.bytes);
        EXPECT_EQ(type, c.type);
        RegCloseKey(key);
    }
}

TEST_F(RegistryTest, DefaultValueHasANullOrEmptyName)
{
    // A key created without values has no default value at all, so the query reports it missing
    // and not empty.
    qvsim::createRegistryKey("K");
    HKEY key = open(u"K");
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);

    // The empty name in the setter stands for the default value, which the reads below reach by a
    // null name as well as by an empty one.
    qvsim::setRegistryString("K", "", "default");
    DWORD type = REG_NONE;
    const std::vector<BYTE> expected = utf16Bytes(std::u16string_view(u"default\0", 8));
    EXPECT_EQ(valueBytes(key, nullptr, &type), expected);
    EXPECT_EQ(valueBytes(key, u"", &type), expected);
    EXPECT_EQ(type, REG_SZ);
    RegCloseKey(key);
}

TEST_F(RegistryTest, PathsAndNamesCompareWithoutLetterCase)
{
    // The bytes C3 84 are the UTF-8 form of U+00C4, while the path opened below has its small
    // form, U+00E4. The comparison must therefore fold letters outside ASCII too.
    qvsim::setRegistryString("SOFTWARE\\Quorvane\\\xC3\x84rger", "MachineGuid", "g");
    qvsim::createRegistryKey("software\\QUORVANE");  // the same key: no second one

    HKEY key = open(u"software\\quorvane\\\u00E4RGER");
    DWORD type = REG_NONE;
    // "g" and its terminator are 2 units, 4 bytes.
    EXPECT_EQ(valueBytes(key, u"MACHINEguid", &type).size(), 4u);
    RegCloseKey(key);

    key = open(u"SOFTWARE");
    // The first spelling is kept; "Microsoft" holds the machine GUID and the operating-system
    // values every machine has.
    EXPECT_EQ(subKeyNames(key), (std::vector<std::u16string>{u"Microsoft", u"Quorvane"}));
    RegCloseKey(key);
}

TEST_F(RegistryTest, PathForms)
{
    qvsim::createRegistryKey("A\\B\\C");
    // An empty part in a path is not skipped: a leading, doubled or lone backslash gives
    // ERROR_FILE_NOT_FOUND. The single trailing backslash is the one exception, and a null or
    // empty path opens the parent itself.
    const struct {
        const char16_t* path;
        LSTATUS status;
    } cases[] = {
        {u"A\\B\\C", ERROR_SUCCESS},
        {u"A\\B\\C\\", ERROR_SUCCESS},  // one trailing backslash is allowed
        {nullptr, ERROR_SUCCESS},       // the root key itself
        {u"", ERROR_SUCCESS},
        {u"A\\X\\C", ERROR_FILE_NOT_FOUND},
        {u"A\\B\\C\\D", ERROR_FILE_NOT_FOUND},
        {u"\\A", ERROR_FILE_NOT_FOUND},
        {u"A\\\\B", ERROR_FILE_NOT_FOUND},
        {u"A\\B\\C\\\\", ERROR_FILE_NOT_FOUND},
        {u"\\", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path == nullptr ? std::string("null")
                                       : std::string(c.path, c.path + std::u16string_view(c.path).size()));
        EXPECT_EQ(openStatus(HKEY_LOCAL_MACHINE, c.path), c.status);
    }

    // Opening relative to an open key.
    HKEY a = open(u"a");
    EXPECT_EQ(openStatus(a, u"b\\c"), ERROR_SUCCESS);
    // Only direct children of the parent are looked up: "c" lies below "b", so it is not found
    // from "A".
    EXPECT_EQ(openStatus(a, u"c"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(a);
    // The closed handle is refused before the path matters, although "A\B" still exists.
    EXPECT_EQ(openStatus(a, u"b"), ERROR_INVALID_HANDLE);

    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, KEY_READ, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 8, KEY_READ, &key), ERROR_INVALID_PARAMETER);
    // The setter throws on a malformed path, where the Reg functions return a status.
    EXPECT_THROW(qvsim::createRegistryKey("A\\\\B"), std::invalid_argument);
}

TEST_F(RegistryTest, SubKeysEnumerateInCreationOrderUntilNoMoreItems)
{
    qvsim::createRegistryKey("K\\beta");
    qvsim::createRegistryKey("K\\Alpha");
    // Creates "gamma" on the way to "deeper". The enumeration of "K" lists "gamma" but not the key
    // below it.
    qvsim::createRegistryKey("K\\gamma\\deeper");
    qvsim::createRegistryKey("K\\delta");
    // A deleted key leaves no gap in the indexes, so the three remaining names sit at 0, 1 and 2.
    qvsim::deleteRegistryKey("K\\delta");
    HKEY key = open(u"K");
    EXPECT_EQ(subKeyNames(key), (std::vector<std::u16string>{u"beta", u"Alpha", u"gamma"}));

    // The size given counts the terminator: "Alpha" needs 6.
    WCHAR name[8] = {};
    DWORD length = 5;
    EXPECT_EQ(RegEnumKeyExW(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    EXPECT_EQ(length, 5u);
    length = 6;
    FILETIME written{};
    EXPECT_EQ(RegEnumKeyExW(key, 1, name, &length, nullptr, nullptr, nullptr, &written),
              ERROR_SUCCESS);
    // 6 went in as the buffer size with the terminator, and 5 comes back as the length without it.
    // The same variable must be set again before it is used for another call.
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(std::u16string_view(name, 6), std::u16string_view(u"Alpha\0", 6));
    // The record began as zeros, so a non-zero high half shows that a time was written.
    EXPECT_NE(written.dwHighDateTime, 0u);

    length = 8;
    EXPECT_EQ(RegEnumKeyExW(key, 3, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    // The largest index must also count as past the end; an addition that wrapped to 0 would give
    // the first key instead.
    EXPECT_EQ(RegEnumKeyExW(key, 0xFFFFFFFFu, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    RegCloseKey(key);
}

TEST_F(RegistryTest, QueryInfoGivesCountsAndLongestNames)
{
    qvsim::createRegistryKey("K\\short");
    qvsim::createRegistryKey(std::string("K\\") + std::string(255, 'n'));
    // Ten digits and the terminator are 11 units of 2 bytes.
    qvsim::setRegistryString("K", "a", "0123456789");  // 22 bytes
    qvsim::setRegistryDword("K", "longer name", 1);
    HKEY key = open(u"K");

    // maxClass starts at 9 and the class name at 'x', so the zero and the empty text expected
    // below must be written by the call.
    DWORD subKeys = 0, maxSubKey = 0, values = 0, maxValueName = 0, maxValue = 0, maxClass = 9;
    WCHAR className[4] = {u'x'};
    DWORD classLength = 4;
    FILETIME written{};
    ASSERT_EQ(RegQueryInfoKeyW(key, className, &classLength, nullptr, &subKeys, &maxSubKey,
                               &maxClass, &values, &maxValueName, &maxValue, nullptr, &written),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 2u);
    EXPECT_EQ(maxSubKey, 255u);
    EXPECT_EQ(values, 2u);
    // "longer name" has 11 characters, with the terminator left out, so a buffer for it needs 12.
    // The longest data on the next line is in bytes and includes the terminator.
    EXPECT_EQ(maxValueName, 11u);
    EXPECT_EQ(maxValue, 22u);
    EXPECT_EQ(maxClass, 0u);
    EXPECT_EQ(classLength, 0u);
    EXPECT_EQ(className[0], u'\0');
    EXPECT_NE(written.dwHighDateTime, 0u);

    // A 255-character name is the longest key name; it needs a buffer of 256.
    WCHAR name[256];
    DWORD length = 255;
    // Index 1 is the long name, because keys enumerate in creation order and "short" came first.
    EXPECT_EQ(RegEnumKeyExW(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    length = 256;
    EXPECT_EQ(RegEnumKeyExW(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(length, 255u);
    RegCloseKey(key);
}

TEST_F(RegistryTest, AccessIsCheckedPerKeyAndPerHandle)
{
    qvsim::createRegistryKey("Locked\\Inside");
    qvsim::setRegistryDword("Open", "v", 1);
    qvsim::createRegistryKey("Open\\Sub");
    qvsim::denyRegistryAccess("Locked");
    EXPECT_EQ(openStatus(HKEY_LOCAL_MACHINE, u"Locked"), ERROR_ACCESS_DENIED);
    // The denial covers the named key alone. A key below it still opens, since the keys passed on
    // the way are not checked.
    EXPECT_EQ(openStatus(HKEY_LOCAL_MACHINE, u"Locked\\Inside"), ERROR_SUCCESS);
    qvsim::denyRegistryAccess("Locked", false);
    EXPECT_EQ(openStatus(HKEY_LOCAL_MACHINE, u"Locked"), ERROR_SUCCESS);

    // A handle grants only the rights it was opened with.
    HKEY enumerateOnly = open(u"Open", KEY_ENUMERATE_SUB_KEYS);
    DWORD size = 0, count = 0;
    // KEY_ENUMERATE_SUB_KEYS gives no right to read values, and RegQueryInfoKeyW is refused as
    // well, even when asked only for the number of sub-keys.
    EXPECT_EQ(RegQueryValueExW(enumerateOnly, u"v", nullptr, nullptr, nullptr, &size),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegQueryInfoKeyW(enumerateOnly, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(subKeyNames(enumerateOnly), std::vector<std::u16string>{u"Sub"});
    HKEY queryOnly = open(u"Open", KEY_QUERY_VALUE);
    WCHAR name[8];
    DWORD length = 8;
    // The reverse case: KEY_QUERY_VALUE reads values but does not allow sub-keys to be enumerated.
    EXPECT_EQ(RegEnumKeyExW(queryOnly, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegQueryValueExW(queryOnly, u"v", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    RegCloseKey(enumerateOnly);
    RegCloseKey(queryOnly);
}

TEST_F(RegistryTest, HandlesAreCountedAndOutliveTheirKeys)
{
    qvsim::setRegistryDword("K\\Sub", "v", 1);
    EXPECT_EQ(qvsim::openRegistryHandles(), 0u);
    HKEY key = open(u"K");
    HKEY sub = open(u"K\\Sub");
    // Opening the same key twice gives two separate handles, and each needs its own RegCloseKey.
    HKEY again = open(u"K\\Sub");
    EXPECT_NE(sub, again);
    EXPECT_EQ(qvsim::openRegistryHandles(), 3u);

    // Takes "Sub" away together with "K". The three handles stay open and must still be closed,
    // but using them gives ERROR_KEY_DELETED. The second delete returns false because the key is
    // gone.
    EXPECT_TRUE(qvsim::deleteRegistryKey("K"));
    EXPECT_FALSE(qvsim::deleteRegistryKey("K"));
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(sub, u"v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(openStatus(key, u"Sub"), ERROR_KEY_DELETED);
    WCHAR name[8];
    DWORD length = 8;
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_KEY_DELETED);

    // A key created again under the same name is another key.
    qvsim::setRegistryDword("K\\Sub", "v", 2);
    // A handle belongs to the key it was opened on and not to the path, so it does not find the
    // new "Sub".
    EXPECT_EQ(RegQueryValueExW(again, u"v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);

    for (HKEY handle : {key, sub, again}) EXPECT_EQ(RegCloseKey(handle), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(sub), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);  // predefined: nothing to close
    EXPECT_EQ(qvsim::openRegistryHandles(), 0u);
    // Once closed, the handle gives ERROR_INVALID_HANDLE and no longer ERROR_KEY_DELETED.
    EXPECT_EQ(RegQueryValueExW(sub, u"v", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, ValuesCanBeDeleted)
{
    qvsim::setRegistryDword("K", "v", 1);
    // Deleting returns false when the value or its key does not exist, and the name is matched
    // without letter case, so "V" removes "v".
    EXPECT_FALSE(qvsim::deleteRegistryValue("K", "w"));
    EXPECT_FALSE(qvsim::deleteRegistryValue("Missing", "v"));
    EXPECT_TRUE(qvsim::deleteRegistryValue("K", "V"));
    HKEY key = open(u"K");
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

TEST_F(RegistryTest, InjectedFailuresComeBackFromTheNamedFunction)
{
    qvsim::setRegistryDword("K", "v", 1);
    qvsim::createRegistryKey("K\\Sub");
    HKEY key = open(u"K");
    DWORD size = 0, count = 0;
    WCHAR name[8];
    DWORD length = 8;
    // The calls capture the locals by reference, so they use the one handle opened above. Their
    // results land in shared variables that are not checked, as only the status counts here.
    const struct {
        const char* function;
        std::function<LSTATUS()> call;
    } cases[] = {
        {"RegOpenKeyExW", [] { return openStatus(HKEY_LOCAL_MACHINE, u"K"); }},
        {"RegQueryValueExW",
         [&] { return RegQueryValueExW(key, u"v", nullptr, nullptr, nullptr, &size); }},
        {"RegQueryInfoKeyW",
         [&] {
             return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr);
         }},
        {"RegEnumKeyExW",
         [&] { return RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        // An injected failure serves one call of the named function: the first call returns it and
        // the second succeeds.
        qvsim::injectFailure(c.function, ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(c.call(), static_cast<LSTATUS>(ERROR_NOT_ENOUGH_MEMORY));
        EXPECT_EQ(c.call(), ERROR_SUCCESS);
    }
    EXPECT_EQ(qvsim::openRegistryHandles(), 1u);  // the failed open left no handle

    qvsim::injectFailure("RegCloseKey", ERROR_INVALID_HANDLE);
    // A close that fails this way leaves the handle open, so the next close of the same handle
    // succeeds.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryTest, ResetReturnsTheHiveToANewMachinesContent)
{
    qvsim::setRegistryString("K", "v", "x");
    // Set for a key that was never created here. The reset must forget the denial too, or the
    // "Denied" key created after it would not open.
    qvsim::denyRegistryAccess("Denied");
    HKEY key = open(u"K");
    qvsim::reset();

    EXPECT_EQ(qvsim::openRegistryHandles(), 0u);
    // The reset drops open handles, so one kept from before is invalid even for RegCloseKey.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(openStatus(HKEY_LOCAL_MACHINE, u"K"), ERROR_FILE_NOT_FOUND);
    qvsim::createRegistryKey("Denied");
    EXPECT_EQ(openStatus(HKEY_LOCAL_MACHINE, u"Denied"), ERROR_SUCCESS);
    DWORD subKeys = 9;
    // The root key can be queried without being opened first.
    EXPECT_EQ(RegQueryInfoKeyW(HKEY_LOCAL_MACHINE, nullptr, nullptr, nullptr, &subKeys, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 3u);  // "Denied" and the SOFTWARE and SYSTEM keys of a new machine
    EXPECT_EQ(openStatus(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"),
              ERROR_SUCCESS);
    EXPECT_EQ(openStatus(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Cryptography"), ERROR_SUCCESS);
}

TEST(RegistryTypes, RootKeyHasTheWindowsValue)
{
    // The Windows constant is 0x80000002 as a signed 32-bit number. Widened to a 64-bit handle it
    // keeps its sign, which fills the upper half with ones.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(HKEY_LOCAL_MACHINE), 0xFFFFFFFF80000002ull);
    // 0x20000 is the standard read right, and 0x1, 0x8 and 0x10 are the rights to query values,
    // enumerate sub-keys and be notified of changes; together they make 0x20019.
    EXPECT_EQ(KEY_READ, 0x20019u);
}

}  // namespace
