/*
 * Checks the four readers of nc::RegistryKey (numbers, strings, the default value, sub keys) and
 * its open method against a simulated registry. Tests fill the hive or inject a failing system
 * call, then compare the result, or the exception's type, text and code. A Windows error appears
 * as 4096 plus its number, so access denied (5) becomes 4101. A RegistryKey holds only the path:
 * each reader opens and closes its own handle, which the fixture checks after every test, and only
 * open leaves a handle to the caller.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/registry.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/registry_key.h"
#include "tests/support/expect_throws.h"
#include "tests/support/stderr_capture.h"

namespace {

using namespace nc::logging;
using qvtest::expectThrows;

constexpr const char* kCryptography = "SOFTWARE\\Microsoft\\Cryptography";

// Gives each test a reset registry and the DEBUG level. Tests may change the level freely, as the
// tracing test does, because TearDown puts back the one saved here.
class RegistryKeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        savedLevel_ = exchangeLevel(DEBUG);
        threadLogState().firstLine = false;
    }
    void TearDown() override
    {
        // Every reader closes the key it opened, whether it returned or threw.
        EXPECT_EQ(qvsim::openRegistryHandles(), 0u);
        exchangeLevel(savedLevel_);
        qvsim::reset();
    }

    // The texts of the log lines written while `body` ran.
    template <typename F>
    static std::vector<std::string> logged(F body)
    {
        qvtest::StderrCapture capture;
        body();
        return qvtest::logLineTexts(capture.text());
    }

private:
    int savedLevel_ = DEBUG;
};

TEST_F(RegistryKeyTest, ReadsNumbersAndStrings)
{
    qvsim::setRegistryString(kCryptography, "MachineGuid", "3f2a7c1e-95b4-4d0e-8a61-2c9d7e4b5f10");
    // Characters of two, three and four UTF-8 bytes. The last one lies beyond U+FFFF and is stored
    // as two UTF-16 units, so the conversion must join the pair.
    qvsim::setRegistryString(kCryptography, "Owner", "J\xC3\xBCrgen \xE2\x82\xAC\xF0\x9F\x94\x91");
    qvsim::setRegistryString(kCryptography, "Empty", "");
    // The top bit is set and the four bytes differ, so a sign or byte order mistake would show.
    qvsim::setRegistryDword(kCryptography, "Version", 0xFEDCBA98u);
    qvsim::setRegistryString(kCryptography, "", "the default");

    const nc::RegistryKey key(kCryptography);
    EXPECT_EQ(key.getString("MachineGuid"), "3f2a7c1e-95b4-4d0e-8a61-2c9d7e4b5f10");
    // Value names are matched without regard to case, and so are key paths, as the last check of
    // this test shows.
    EXPECT_EQ(key.getString("machineguid"), "3f2a7c1e-95b4-4d0e-8a61-2c9d7e4b5f10");
    EXPECT_EQ(key.getString("Owner"), "J\xC3\xBCrgen \xE2\x82\xAC\xF0\x9F\x94\x91");
    EXPECT_EQ(key.getString("Empty"), "");
    EXPECT_EQ(key.getDWORD("Version"), 0xFEDCBA98u);
    EXPECT_EQ(key.getDefaultString(), "the default");
    EXPECT_EQ(nc::RegistryKey("software\\MICROSOFT\\cryptography").getString("MachineGuid"),
              "3f2a7c1e-95b4-4d0e-8a61-2c9d7e4b5f10");
}

TEST_F(RegistryKeyTest, StringsFitIn511Characters)
{
    // The key does not exist yet. Constructing the reader opens nothing, so values set later are
    // seen by each read.
    const nc::RegistryKey key("K");
    qvsim::setRegistryString("K", "511", std::string(511, 'a'));
    EXPECT_EQ(key.getString("511"), std::string(511, 'a'));
    qvsim::setRegistryString("K", "", std::string(511, 'd'));
    EXPECT_EQ(key.getDefaultString(), std::string(511, 'd'));

    // 511 characters of three UTF-8 bytes each are still 511 UTF-16 units.
    std::string euros;
    for (int i = 0; i < 511; ++i) euros += "\xE2\x82\xAC";
    qvsim::setRegistryString("K", "euros", euros);
    // The result is 1533 bytes long, so the limit applies to the units read and not to the UTF-8
    // text returned.
    EXPECT_EQ(key.getString("euros"), euros);

    // 512 is the first length that fails: with its terminator it needs 513 units, one more than
    // the buffer holds. The read then reports ERROR_MORE_DATA, 234, which gives 4096 + 234 = 4330;
    // the text is never cut short.
    for (const std::size_t length : {512u, 2000u}) {
        SCOPED_TRACE(length);
        qvsim::setRegistryString("K", "long", std::string(length, 'b'));
        expectThrows<nc::Exception>([&] { key.getString("long"); },
                                    "RegistryKey.getString: RegQueryValueEx(): Value \"long\"",
                                    4330);
        qvsim::setRegistryString("K", "", std::string(length, 'b'));
        expectThrows<nc::Exception>([&] { key.getDefaultString(); },
                                    "RegistryKey.getDefaultString: RegQueryValueEx(): Default value",
                                    4330);
    }
}

TEST_F(RegistryKeyTest, StringEndsAtItsFirstNulAndNeverPassesTheUnitsRead)
{
    // Lays the units out low byte first, as the registry stores them, and adds no terminator, so
    // each case controls exactly which bytes are stored.
    const auto bytesOf = [](std::u16string_view units) {
        std::vector<std::uint8_t> bytes(units.size() * 2);
        for (std::size_t i = 0; i < units.size(); ++i) {
            bytes[2 * i] = static_cast<std::uint8_t>(units[i] & 0xFF);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
        }
        return bytes;
    };
    const nc::RegistryKey key("K");
    // The explicit length of 6 keeps the inner nul; built from the pointer alone, the view would
    // end after "ab".
    qvsim::setRegistryValue("K", "inner nul", 1, bytesOf(std::u16string_view(u"ab\0cd\0", 6)));
    EXPECT_EQ(key.getString("inner nul"), "ab");

    // Stored without a terminator: 512 units fill the buffer exactly and are read whole.
    qvsim::setRegistryValue("K", "unterminated", 1, bytesOf(std::u16string(512, u'z')));
    EXPECT_EQ(key.getString("unterminated"), std::string(512, 'z'));

    // An odd byte count: the half unit at the end is not part of the text.
    std::vector<std::uint8_t> odd = bytesOf(u"xy");
    // "xy" takes four bytes; with three left, 3 / 2 = 1 whole unit remains, the "x".
    odd.pop_back();
    qvsim::setRegistryValue("K", "odd", 1, odd);
    EXPECT_EQ(key.getString("odd"), "x");
}

TEST_F(RegistryKeyTest, ValueOfAnotherTypeOrMissingValue)
{
    qvsim::setRegistryString("K", "sz", "7");  // 4 bytes: fits a DWORD
    // Five units with the terminator, so 10 bytes, against the 4 that a DWORD takes.
    qvsim::setRegistryString("K", "long sz", "1234");
    qvsim::setRegistryExpandString("K", "expand", "%TEMP%");
    qvsim::setRegistryMultiString("K", "multi", {"a", "b"});
    qvsim::setRegistryDword("K", "dword", 1);
    // Type 3 is REG_BINARY. Its four bytes fit a DWORD, so only the check of the type can refuse
    // it.
    qvsim::setRegistryValue("K", "binary", 3, {1, 2, 3, 4});
    qvsim::setRegistryValue("K", "qword", 11, {1, 2, 3, 4, 5, 6, 7, 8});
    const nc::RegistryKey key("K");

    // Makes a call to be run later from the table. The name is captured by value because this
    // lambda's parameter is gone by the time the inner one runs.
    const auto getDWORD = [&](const char* name) { return [&key, name] { key.getDWORD(name); }; };
    const auto getString = [&](const char* name) { return [&key, name] { key.getString(name); }; };
    const struct {
        std::function<void()> call;
        const char* message;
        std::int32_t code;
    } cases[] = {
        // The read succeeds and only the type differs: invalid data, 4096 + 13, never 0, which
        // a caller that returns the code would report as success.
        {getDWORD("sz"), "RegistryKey.getDWORD: RegQueryValueEx(): Value \"sz\"", 4109},
        {getDWORD("binary"), "RegistryKey.getDWORD: RegQueryValueEx(): Value \"binary\"", 4109},
        {getString("expand"), "RegistryKey.getString: RegQueryValueEx(): Value \"expand\"", 4109},
        {getString("multi"), "RegistryKey.getString: RegQueryValueEx(): Value \"multi\"", 4109},
        {getString("dword"), "RegistryKey.getString: RegQueryValueEx(): Value \"dword\"", 4109},
        // A value too large for the buffer fails the read itself, whatever its type.
        {getDWORD("long sz"), "RegistryKey.getDWORD: RegQueryValueEx(): Value \"long sz\"", 4330},
        {getDWORD("qword"), "RegistryKey.getDWORD: RegQueryValueEx(): Value \"qword\"", 4330},
        // A missing value is no NotFound: that is kept for a missing key.
        {getDWORD("none"), "RegistryKey.getDWORD: RegQueryValueEx(): Value \"none\"", 4098},
        {getString("none"), "RegistryKey.getString: RegQueryValueEx(): Value \"none\"", 4098},
        {[&key] { key.getDefaultString(); },
         "RegistryKey.getDefaultString: RegQueryValueEx(): Default value", 4098},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        expectThrows<nc::Exception>(c.call, c.message, c.code);
        // Checked for each row, so that a handle left open is reported with the row that caused it
        // and not just at the end of the test.
        EXPECT_EQ(qvsim::openRegistryHandles(), 0u);
    }

    // Set only now, because the last row of the table needs the default value to be missing. A
    // number there is refused by type, 4096 + 13.
    qvsim::setRegistryDword("K", "", 5);
    expectThrows<nc::Exception>([&key] { key.getDefaultString(); },
                                "RegistryKey.getDefaultString: RegQueryValueEx(): Default value",
                                4109);
}

// Each reader as a call, for checks that hold for all four.
std::vector<std::pair<const char*, std::function<void(const nc::RegistryKey&)>>> readers()
{
    // The value "v" need not exist: in the tests that use this list the call fails before any
    // value is read.
    return {
        {"getDWORD", [](const nc::RegistryKey& k) { k.getDWORD("v"); }},
        {"getString", [](const nc::RegistryKey& k) { k.getString("v"); }},
        {"getDefaultString", [](const nc::RegistryKey& k) { k.getDefaultString(); }},
        {"getSubKeys", [](const nc::RegistryKey& k) { k.getSubKeys(); }},
    };
}

TEST_F(RegistryKeyTest, KeyThatCannotBeOpened)
{
    qvsim::createRegistryKey("SOFTWARE\\Quorvane");
    qvsim::denyRegistryAccess("SOFTWARE\\Quorvane\\Locked");
    for (const auto& row : readers()) {
        const auto& name = row.first;  // a reference, not a binding: clang 14 cannot capture those
        const auto& read = row.second;
        SCOPED_TRACE(name);
        // NotFound carries 1024, the same code as InvalidArgument, so callers must tell the two
        // apart by type. Any other open error, like the denied key below, is a plain Exception
        // with the Windows code added to 4096.
        expectThrows<nc::NotFound>(
            [&] { read(nc::RegistryKey("SOFTWARE\\Quorvane\\Missing")); },
            "RegOpenKeyEx(): Key \"SOFTWARE\\Quorvane\\Missing\" does not exist: Item not found",
            1024);
        expectThrows<nc::Exception>(
            [&] { read(nc::RegistryKey("SOFTWARE\\Quorvane\\Locked")); },
            "RegistryKey: RegOpenKeyEx(): Opening key \"SOFTWARE\\Quorvane\\Locked\"", 4101);

        // ERROR_PATH_NOT_FOUND means a missing key too.
        qvsim::injectFailure("RegOpenKeyExW", 3);
        expectThrows<nc::NotFound>(
            [&] { read(nc::RegistryKey("SOFTWARE\\Quorvane")); },
            "RegOpenKeyEx(): Key \"SOFTWARE\\Quorvane\" does not exist: Item not found", 1024);
    }
}

TEST_F(RegistryKeyTest, ArgumentsAreCheckedBeforeAnyRegistryCall)
{
    // Were the key opened, the injected failure would surface instead.
    qvsim::injectFailure("RegOpenKeyExW", 5, -1);
    for (const auto& row : readers()) {
        const auto& name = row.first;  // a reference, not a binding: clang 14 cannot capture those
        const auto& read = row.second;
        SCOPED_TRACE(name);
        expectThrows<nc::InvalidArgument>(
            [&] { read(nc::RegistryKey("")); },
            "RegistryKey: Invalid or incorrect argument \"key_path\" used", 1024);
    }
    const nc::RegistryKey key("K");
    const char* const argumentError = "RegistryKey.checkArgument: Invalid or incorrect argument "
                                      "\"argument\" used";
    expectThrows<nc::InvalidArgument>([&] { key.getDWORD(nullptr); }, argumentError, 1024);
    // An empty name would mean the default value to the registry; here it is refused, so that
    // value is reached through getDefaultString alone.
    expectThrows<nc::InvalidArgument>([&] { key.getDWORD(""); }, argumentError, 1024);
    expectThrows<nc::InvalidArgument>([&] { key.getString(nullptr); }, argumentError, 1024);
    expectThrows<nc::InvalidArgument>([&] { key.getString(""); }, argumentError, 1024);
    // The failure is still there to be taken, which shows that the earlier checks passed with it
    // in place.
    EXPECT_EQ(qvsim::takeFailure("RegOpenKeyExW"), 5u);
}

TEST_F(RegistryKeyTest, SubKeysInEnumerationOrder)
{
    // One character longer than the longest name the list returns. Such a sub key is skipped and
    // the entries after it are still listed, so a result may hold fewer names than the key has.
    const std::string longest(255, 'L');
    const std::string fits(254, 'F');
    qvsim::createRegistryKey("Providers\\{60b78e88-ead8-445c-9cfd-0b87f74ea6cd}");
    qvsim::createRegistryKey("Providers\\" + longest);
    // Creates both levels, but only "Zeta" is expected: the list covers direct children.
    qvsim::createRegistryKey("Providers\\Zeta\\Below");
    qvsim::createRegistryKey("Providers\\" + fits);
    // The literal is split because a hex escape takes in every hex digit that follows, and the
    // "be" of the next part would be read as such.
    qvsim::createRegistryKey("Providers\\\xC3\x9C" "bersicht");
    qvsim::setRegistryDword("Providers", "NotAKey", 1);

    // The names come in the order the simulator enumerates them, here that of creation, and are
    // not sorted: "Zeta" stands before the name made of F's.
    EXPECT_EQ(nc::RegistryKey("Providers").getSubKeys(),
              (std::vector<std::string>{"{60b78e88-ead8-445c-9cfd-0b87f74ea6cd}", "Zeta", fits,
                                        "\xC3\x9C" "bersicht"}));
}

TEST_F(RegistryKeyTest, SubKeyListLogLines)
{
    qvsim::createRegistryKey("Empty");
    qvsim::createRegistryKey("Full\\A");
    qvsim::createRegistryKey("Full\\B");
    qvsim::createRegistryKey("Full\\C");

    std::vector<std::string> names;
    EXPECT_EQ(logged([&] { names = nc::RegistryKey("Empty").getSubKeys(); }),
              std::vector<std::string>{"There are no sub keys."});
    EXPECT_TRUE(names.empty());

    // An entry that cannot be read is left out without a word.
    qvsim::injectFailure("RegEnumKeyExW", 259);
    EXPECT_TRUE(logged([&] { names = nc::RegistryKey("Full").getSubKeys(); }).empty());
    EXPECT_EQ(names, (std::vector<std::string>{"B", "C"}));

    qvsim::injectFailure("RegQueryInfoKeyW", 5);
    // Failing to query the key as a whole is not passed over like a single entry: it is logged in
    // two lines and still reaches the caller as an exception.
    EXPECT_EQ(logged([] {
                  expectThrows<nc::Exception>([] { nc::RegistryKey("Full").getSubKeys(); },
                                              "RegistryKey.getSubKeys: RegQueryInfoKey failed.",
                                              4101);
              }),
              (std::vector<std::string>{
                  "Could not read subkeys",
                  "Exception: RegistryKey.getSubKeys: RegQueryInfoKey failed., error: 4101"}));
}

TEST_F(RegistryKeyTest, ReadersAreTracedAtXtrce)
{
    // The clock is held at 0, so the traced duration is exactly "0 us".
    qvsim::setSteadyClock(0);
    qvsim::setRegistryDword("K", "v", 1);
    qvsim::setRegistryString("K", "", "d");
    const nc::RegistryKey key("K");
    // "v" is a number, so getString throws on it, which gives the one row with the exception mark
    // at the exit. The exception is caught inside the call, so logged can still return its lines.
    const struct {
        const char* traced;
        std::function<void()> call;
        const char* exitMark;
    } cases[] = {
        {"nc::RegistryKey::getDWORD", [&] { key.getDWORD("v"); }, ""},
        {"nc::RegistryKey::getString", [&] { EXPECT_THROW(key.getString("v"), nc::Exception); },
         "   (An exception was thrown)"},
        {"nc::RegistryKey::getDefaultString", [&] { key.getDefaultString(); }, ""},
        {"nc::RegistryKey::getSubKeys", [&] { key.getSubKeys(); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.traced);
        exchangeLevel(TRACE);
        // At TRACE the readers must leave no trace of themselves; their other log lines may
        // appear.
        for (const std::string& line : logged(c.call))
            EXPECT_EQ(line.find(c.traced), std::string::npos) << line;

        exchangeLevel(XTRCE);
        const std::vector<std::string> lines = logged(c.call);
        // An empty line, the entry and the exit make three. More may stand between them, such as
        // getSubKeys reporting that "K" has no sub keys, so the exit is looked for at the back.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], "");
        EXPECT_EQ(lines[1], std::string("> ") + c.traced + "()");
        EXPECT_EQ(lines.back(), std::string("< ") + c.traced + " : 0 us" + c.exitMark);
    }
}

TEST_F(RegistryKeyTest, OpenGivesAHandleForTheCaller)
{
    qvsim::setRegistryDword("K", "v", 3);
    // The temporary RegistryKey is gone after this statement, but the handle stays open: it
    // belongs to the caller.
    const HKEY handle = nc::RegistryKey("K").open(KEY_QUERY_VALUE);
    EXPECT_EQ(qvsim::openRegistryHandles(), 1u);
    DWORD value = 0, size = sizeof value;
    // Reading through the raw call shows that the handle is live and has the right asked for.
    EXPECT_EQ(RegQueryValueExW(handle, u"v", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value),
                               &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 3u);
    // Without this close the handle count checked in TearDown would be 1.
    EXPECT_EQ(RegCloseKey(handle), ERROR_SUCCESS);
}

}  // namespace
