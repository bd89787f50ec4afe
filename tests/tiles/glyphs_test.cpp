// Pictogram prefixes: their exact characters, how the Windows version empties them, and the
// prefix each localized message gets.
#include "tiles/glyphs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/sim/system_info.h"
#include "tests/support/simulated_machine.h"
#include "tiles/ui_manager.h"

namespace {

using kestrov::UIManager;
namespace glyphs = kestrov::glyphs;

// The code units of a text, for messages that show exactly what differs.
std::string units(const std::u16string& text)
{
    std::string out;
    for (const char16_t unit : text) {
        // One unit needs at most six bytes: a separating blank, four hex digits and the
        // terminator.
        char buffer[8];
        // The blank goes before every unit but the first, so the light bulb text reads "D83D DCA1
        // 0020" and an empty text stays empty.
        std::snprintf(buffer, sizeof buffer, "%s%04X", out.empty() ? "" : " ",
                      static_cast<unsigned>(unit));
        out += buffer;
    }
    return out;
}

class Glyphs : public qvtest::SimulatedMachineTest {
protected:
    static void runOn(std::uint32_t major, std::uint32_t minor)
    {
        qvsim::OsVersionRecord record;
        record.majorVersion = major;
        record.minorVersion = minor;
        qvsim::setOsVersionRecord(record);
    }
};

// The expected characters are spelled out here rather than taken from the glyph functions, so a
// changed character or a lost blank shows up as a failure.
const struct GlyphCase {
    const char* name;
    // Held as a function, not as a text, so that the glyph is asked for again after each change of
    // version.
    std::u16string (*glyph)();
    // Characters above U+FFFF are written as surrogate pairs: D83D DCA1 is U+1F4A1. In this table
    // those carry a trailing blank, while the single-unit ones stand alone.
    std::u16string text;
    // True where the character is still expected on 6.1, which in this table is the retry arrow
    // alone.
    bool onWindows7;
} glyphCases[] = {
    {"warning", glyphs::warning, u"\u26A0", false},
    {"hourglass", glyphs::hourglass, u"\u231B", false},
    {"crossMark", glyphs::crossMark, u"\u274C", false},
    {"retryArrow", glyphs::retryArrow, u"\u21BA", true},
    {"lightBulb", glyphs::lightBulb, u"\xD83D\xDCA1\x0020", false},
    {"clock", glyphs::clock, u"\xD83D\xDD51\x0020", false},
    {"email", glyphs::email, u"\xD83D\xDCE7\x0020", false},
    {"eye", glyphs::eye, u"\xD83D\xDC41\x0020", false},
    {"link", glyphs::link, u"\xD83D\xDD17\x0020", false},
    {"mobilePhone", glyphs::mobilePhone, u"\xD83D\xDCF1\x0020", false},
    {"wavingHand", glyphs::wavingHand, u"\xD83D\xDC4B\x0020", false},
};

TEST_F(Glyphs, EachGlyphIsItsCharacterAloneOrWithOneBlankFromWindows8On)
{
    const struct {
        std::uint32_t major, minor;
        bool drawable;
    } versions[] = {{10, 0, true}, {6, 2, true}, {6, 1, false}};
    for (const auto& version : versions) {
        runOn(version.major, version.minor);
        for (const GlyphCase& c : glyphCases) {
            SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(version.major) + "." +
                         std::to_string(version.minor));
            // The condition groups as (drawable or onWindows7). On 6.1 the warning sign is
            // therefore expected to be empty, while the retry arrow remains 21BA.
            const std::u16string expected = version.drawable || c.onWindows7 ? c.text : u"";
            EXPECT_EQ(units(c.glyph()), units(expected));
        }
    }
}

// Both sides are produced under the same simulated version, so this checks which glyph a message
// gets. The characters themselves are pinned by the test above.
TEST_F(Glyphs, EachMessageGetsThePrefixOfItsKind)
{
    const struct {
        int messageId;
        std::u16string (*glyph)();  // null: no prefix
    } cases[] = {
        {57, glyphs::mobilePhone}, {122, glyphs::mobilePhone}, {123, glyphs::mobilePhone},
        {133, glyphs::lightBulb},  {134, glyphs::lightBulb},   {135, glyphs::lightBulb},
        {136, glyphs::crossMark},  {139, glyphs::crossMark},   {140, glyphs::warning},
        {153, glyphs::warning},    {154, glyphs::warning},     {141, glyphs::eye},
        {142, glyphs::eye},        {147, glyphs::hourglass},
        // Neighbours of the listed ids and other messages have none.
        {0, nullptr},   {56, nullptr},  {58, nullptr},  {97, nullptr},  {121, nullptr},
        {124, nullptr}, {132, nullptr}, {137, nullptr}, {138, nullptr}, {144, nullptr},
        {146, nullptr}, {148, nullptr}, {152, nullptr}, {155, nullptr}, {-1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.messageId);
        // A null entry expects the empty text, so a prefix on an unlisted neighbour such as 58
        // fails.
        const std::u16string expected = c.glyph != nullptr ? c.glyph() : u"";
        EXPECT_EQ(units(UIManager::_getGlyphForMessage(c.messageId)), units(expected));
    }
}

// Message 143 carries two glyphs. The cross mark has no blank of its own, so the one after it
// stays on Windows 7 and the text starts with a blank. The eye and the light bulb bring their own
// blank, which disappears with them, and the hourglass touches the first word.
TEST_F(Glyphs, MessagesWithTheirPrefixOnWindows10AndWindows7)
{
    const struct {
        int messageId;
        std::u16string windows10, windows7;
    } cases[] = {
        {143, u"\u274C\u0020\xD83D\xDC41\u0020Couldn't recognize you.", u" Couldn't recognize you."},
        {147, u"\u231BWaiting for your biometric device to be ready...",
         u"Waiting for your biometric device to be ready..."},
        {97, u"Password", u"Password"},
        {133, u"\xD83D\xDCA1 Scan your fingerprint to continue", u"Scan your fingerprint to continue"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.messageId);
        // The version is set right before each reading. The same message is read under both
        // versions in one process, so its prefix must not be kept from the first reading.
        runOn(10, 0);
        EXPECT_EQ(units(UIManager::GetMessageWithGlyph(c.messageId)), units(c.windows10));
        runOn(6, 1);
        EXPECT_EQ(units(UIManager::GetMessageWithGlyph(c.messageId)), units(c.windows7));
    }
}

}  // namespace
