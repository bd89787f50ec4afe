// The English message table, the formatting of its entries and the language fallback.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "runtime/message_table.h"
#include "tests/support/expect_throws.h"
#include "tests/support/stderr_capture.h"

namespace {

using nc::i18n::formatMessage;
using nc::i18n::MessageTable;
using qvtest::LogLine;

// Loaded on the first call and shared by the tests after that; callers get a reference to the
// static table and must not expect a fresh copy.
const MessageTable& english()
{
    static const MessageTable table = nc::i18n::loadLanguageTable("en_US");
    return table;
}

// The expected texts below are written differently from the table's source: line feeds as real
// line breaks in raw literals, the en dash as its UTF-8 bytes.
const std::string EN_DASH = "\xE2\x80\x93";

TEST(MessageTexts, IdsRunFromZeroTo374WithoutGap)
{
    std::vector<std::int32_t> ids;
    for (const auto& [id, text] : english()) ids.push_back(id);
    // Given distinct ids in ascending order, 375 of them starting at 0 and ending at 374 leave no
    // room for a gap. A new message therefore changes both this count and the last id.
    ASSERT_EQ(ids.size(), 375u);
    EXPECT_EQ(ids.front(), 0);
    EXPECT_EQ(ids.back(), 374);
}

TEST(MessageTexts, TrickyTextsByteForByte)
{
    struct Case {
        std::int32_t id;
        std::string text;
    };
    const Case cases[] = {
        {0, "days"},
        {374, "Processing authentication. Please wait for system response"},
        {46, R"(You are attempting to log in without first connecting to the Trellium.
Contact your administrator for assistance.)"},
        {157, R"(Click on "Sign in" button to log in.
But if you'll ever work offline from the network, log in once with second factors to establish them.)"},
        {204, R"("allow_self_signed" is enabled. This will cause security vulnerabilities after distributing to users. Disable this flag in config.json when testing is complete.)"},
        {252, R"(Send passcode to "%s" again or click "OK" to retype the passcode.)"},
        {228, R"(Velkora for Mac encountered an error, but you can continue with your login.
Notify your administrator about this error, and to check the system log or the login.log file for details.)"},
        {325, "Type method as 1 or 1" + EN_DASH + "2."},
        {326, "Type method as 1 or 1" + EN_DASH + "2. Or press Enter to use Default value."},
        {367, "Do you want to log in with second factors? Yes(y) / No(n) / No and don't ask again(na) "
              "[n]: "},
        {371, "This is an ALPHA version - not for Production - only testing. Please contact "
              "Quorvane Support for the production version."},
    };
    // The expected side is a std::string, so the characters are compared and not the addresses.
    for (const Case& c : cases) EXPECT_EQ(english().at(c.id), c.text) << "id " << c.id;
}

TEST(MessageTexts, SharedTextsKeepTheirOwnIds)
{
    // These ids share one wording but stay separate entries, so each must be found under its own
    // number.
    for (const std::int32_t id : {105, 210, 266, 290, 302})
        EXPECT_STREQ(english().at(id), "Enter passcode") << "id " << id;
}

// getMessage fills at most two placeholders and cuts at 255 bytes: every text must fit both.
TEST(MessageTexts, EveryTextHasAtMostTwoStringPlaceholdersAndFitsTheLimit)
{
    for (const auto& [id, text] : english()) {
        const std::string t = text;
        int placeholders = 0;
        // The search resumes two characters on, past the pair just checked. Any percent sign that
        // does not begin "%s" fails, including an escaped "%%".
        for (std::size_t at = t.find('%'); at != std::string::npos; at = t.find('%', at + 2)) {
            EXPECT_EQ(t.substr(at, 2), "%s") << "id " << id;
            ++placeholders;
        }
        EXPECT_LE(placeholders, 2) << "id " << id;
        // This measures the unformatted text, where each placeholder counts as two bytes; a long
        // argument can still push the result to the limit.
        EXPECT_LT(t.size(), 255u) << "id " << id;
    }
}

TEST(MessageTexts, EveryLogonResultHasItsText)
{
    // An id without an entry would make formatting throw out_of_range instead of giving the user a
    // text.
    for (const nc::err::LogonResultText& row : nc::err::LOGON_RESULT_TEXTS)
        EXPECT_EQ(english().count(row.messageId), 1u) << "code " << row.code;
}

TEST(FormatMessage, FillsPlaceholdersInOrder)
{
    struct Case {
        const char* name;
        std::string result;
        std::string expected;
    };
    // All results are computed while this array is built, so an exception from one call ends the
    // test before any row is compared. The rows show that a missing or null argument becomes empty
    // text, and that percent signs inside an argument are copied as they are.
    const Case cases[] = {
        {"no placeholder", formatMessage(english(), 68), "The login attempt timed out."},
        {"one argument", formatMessage(english(), 48, "D"), "Log on to: D"},
        {"two arguments", formatMessage(english(), 122, "3", "phone"),
         "Tap '3' character on your phone"},
        {"argument inside quotes", formatMessage(english(), 252, "+1 555"),
         R"(Send passcode to "+1 555" again or click "OK" to retype the passcode.)"},
        {"surplus arguments are ignored", formatMessage(english(), 68, "x", "y"),
         "The login attempt timed out."},
        {"arguments are not formats", formatMessage(english(), 48, "%s%n%d%%"),
         "Log on to: %s%n%d%%"},
        {"missing second argument", formatMessage(english(), 122, "3"),
         "Tap '3' character on your "},
        {"missing both arguments", formatMessage(english(), 122), "Tap '' character on your "},
        {"null arguments", formatMessage(english(), 122, nullptr, nullptr),
         "Tap '' character on your "},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
}

TEST(FormatMessage, PercentSignsOfTheText)
{
    // Only "%%" and "%s" have a meaning: the first becomes one percent sign. In "%d%" both the
    // unknown conversion and the trailing percent sign stay as written, and the argument goes
    // unused.
    const MessageTable table{{1, "100%% of %s"}, {2, "%d%"}, {3, "%s"}};
    EXPECT_EQ(formatMessage(table, 1, "disk"), "100% of disk");
    EXPECT_EQ(formatMessage(table, 2, "x"), "%d%");
    EXPECT_EQ(formatMessage(table, 3, ""), "");
}

TEST(FormatMessage, UnknownIdIsOutOfRange)
{
    // 375 is the first id past the end and -1 the last before the start; the other two are the
    // limits of the type.
    for (const std::int32_t id : {375, -1, INT32_MIN, INT32_MAX}) {
        try {
            formatMessage(english(), id, "a", "b");
            ADD_FAILURE() << "nothing thrown for id " << id;
        } catch (const std::out_of_range& e) {
            // The handler would also accept a derived class, so the exact type is checked
            // separately.
            EXPECT_EQ(typeid(e), typeid(std::out_of_range));
            EXPECT_STREQ(e.what(), "invalid map<K, T> key");
        }
    }
    // Id 0 exists in the English table but not in an empty one, so nothing falls back to the
    // built-in texts.
    EXPECT_THROW(formatMessage(MessageTable{}, 0), std::out_of_range);
}

std::string repeat(const std::string& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(FormatMessage, CutAfter255Bytes)
{
    const std::string prefix = "Log on to: ";  // id 48
    struct Case {
        const char* name;
        std::string argument;
    };
    // The prefix is 11 bytes long, so an argument of 244 bytes gives exactly 255 and one of 245
    // loses its last byte.
    const Case cases[] = {
        {"300-byte argument", std::string(300, 'a')},
        {"exactly 255 bytes", std::string(255 - prefix.size(), 'b')},
        {"one byte over", std::string(256 - prefix.size(), 'c')},
        // 11 + 1 + 2 * 121 = 254: the 255th byte is the first half of an "é".
        {"inside a UTF-8 sequence", "x" + repeat("\xC3\xA9", 150)},
    };
    for (const Case& c : cases) {
        const std::string full = prefix + c.argument;
        // For a text of at most 255 bytes substr returns all of it, so one expectation serves the
        // cut and the uncut rows.
        EXPECT_EQ(formatMessage(english(), 48, c.argument.c_str()), full.substr(0, 255)) << c.name;
    }
    // The cut counts bytes, not characters, so the result can end in the middle of a UTF-8
    // sequence.
    EXPECT_EQ(formatMessage(english(), 48, cases[3].argument.c_str()).back(), '\xC3');

    // The first argument fills the text; the second no longer appears.
    const std::string first(300, 'p');
    // "Tap '" takes 5 bytes, which leaves room for 250 of the 300 letters and nothing after them.
    EXPECT_EQ(formatMessage(english(), 122, first.c_str(), "phone"),
              ("Tap '" + first).substr(0, 255));
}

// Refusals are logged at DEBUG, so the level is raised to that for each test and restored
// afterwards.
class LanguageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLevel_ = nc::logging::exchangeLevel(nc::logging::DEBUG);
        // Keeps the thread's separator lines out of the captured log, which is compared as a
        // whole.
        nc::logging::threadLogState().firstLine = false;
    }
    void TearDown() override { nc::logging::exchangeLevel(savedLevel_); }

    // Builds the log line expected for one refused name. The wording, with its spelling, has to
    // match the exception text exactly.
    static LogLine refused(const std::string& name)
    {
        return {"DEBUG", "Exception: Invalid language code: Invalid '" + name +
                             "' language code. Not suported, error: 1024"};
    }

private:
    int savedLevel_ = 0;
};

TEST_F(LanguageTest, EveryNameEndsInEnglishAfterItsRefusedForms)
{
    struct Case {
        std::string language;
        std::vector<std::string> refused;
    };
    // The rows fit one rule: a refused name is cut to five characters if longer, then to two, and
    // each form is tried in turn. "de_DE.UTF-8" gives "de_DE", then "de"; "en_USA" is refused once
    // and then accepted as "en_US"; "x" has no shorter form.
    const Case cases[] = {
        {"en_US", {}},
        {"en-US", {"en-US", "en"}},
        {"de_DE", {"de_DE", "de"}},
        {"x", {"x"}},
        {"", {""}},
        {"abc", {"abc", "ab"}},
        {"en_USA", {"en_USA"}},
        {"en_US.UTF-8", {"en_US.UTF-8"}},
        {"de_DE.UTF-8", {"de_DE.UTF-8", "de_DE", "de"}},
    };
    for (const Case& c : cases) {
        // A new capture for each row keeps the refusals of one language out of the next
        // comparison.
        qvtest::StderrCapture capture;
        const MessageTable table = nc::i18n::buildMessageTable(c.language);
        EXPECT_EQ(table, english()) << c.language;
        std::vector<LogLine> expected;
        for (const std::string& name : c.refused) expected.push_back(refused(name));
        // Comparing the whole list checks the order of the attempts as well, and that no log line
        // was added.
        EXPECT_EQ(qvtest::logLines(capture.text()), expected) << c.language;
    }
}

// Unlike buildMessageTable, this loader does not end in English: when the last form is refused
// too, its exception reaches the caller.
TEST_F(LanguageTest, FallbackRaisesTheLastRefusal)
{
    const qvtest::StderrCapture capture;
    // The message names "en", the last form tried, and not the "en-US" that was passed in.
    qvtest::expectThrows<nc::Exception>(
        [] { nc::i18n::loadLanguageWithFallback("en-US"); },
        "Invalid language code: Invalid 'en' language code. Not suported", 1024);
    // Names are matched with their case, so "en_us" is not taken for "en_US".
    qvtest::expectThrows<nc::Exception>(
        [] { nc::i18n::loadLanguageTable("en_us"); },
        "Invalid language code: Invalid 'en_us' language code. Not suported", 1024);
    // The first five characters are "en_US", so the shortened name succeeds and nothing is thrown.
    EXPECT_EQ(nc::i18n::loadLanguageWithFallback("en_US_POSIX"), english());
}

}  // namespace
