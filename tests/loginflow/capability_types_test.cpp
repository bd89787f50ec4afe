// The routines on a second-factor method's type, and the draw of security questions, which needs
// only the machine's system clock.
#include "loginflow/capability_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "loginflow/login_capabilities.h"
#include "platform/sim/machine.h"
#include "tests/support/simulated_machine.h"

namespace {

using nc::Capability;

// The id is derived from the type, so "sms" gives "id-sms" and two methods of one type share an
// id. That is enough for the tables below, which compare only text made from the type, the name
// and the token type; tests that need distinct ids build their methods with list().
Capability method(const std::string& type, const std::string& name,
                  const std::string& tokenType = "")
{
    Capability capability;
    capability.id = "id-" + type;
    capability.type = type;
    capability.name = name;
    capability.token_type = tokenType;
    return capability;
}

// A phone number keeps its last four digits and shows one "#" for each earlier one: ten digits
// give six signs and "4567". With one to four digits the whole number becomes a single "#", which
// hides its length too. An address keeps the first byte before the at sign and stars the rest, so
// "alice" becomes "a" and four stars; a lone byte there is starred itself. For push_accept_link
// the token type decides which of the two rules applies, and without one the name stays as it is.
TEST(CapabilityMaskedNameTest, PhoneNumbersAndAddressesHideTheirPrivatePart)
{
    struct Case {
        Capability capability;
        std::string masked;
    };
    const std::vector<Case> cases = {
        {method("sms", "5551234567"), "######4567"},
        {method("call", "5551234567"), "######4567"},
        {method("call", "1234"), "#"},
        {method("sms", "123"), "#"},
        {method("call", "12345"), "#2345"},
        {method("email", "alice@x.com"), "a****@x.com"},
        {method("email", "al@x.com"), "a*@x.com"},
        {method("email", "a@x"), "*@x"},
        {method("email", "@x"), "@x"},
        {method("email", "no-address"), "no-address"},
        {method("email", "a@b@c"), "*@b@c"},  // the first at sign counts
        {method("push_accept_link", "5551234567", "sms_link"), "######4567"},
        {method("push_accept_link", "alice@x.com", "email_link"), "a****@x.com"},
        {method("push_accept_link", "Alice's phone", ""), "Alice's phone"},
        {method("sms", ""), ""},
        {method("email", ""), ""},
        {method("oath", "Authenticator app", "totp"), "Authenticator app"},
        {method("push", "5551234567"), "5551234567"},
        {method("SMS", "5551234567"), "5551234567"},  // case counts
        // Bytes, not characters: the two-byte "é" is masked one byte at a time.
        {method("email", "j\xC3\xA9r\xC3\xB4me@x.com"), "j*******@x.com"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nc::GetCapabilityMaskedName(c.capability), c.masked)
            << c.capability.type << "/" << c.capability.token_type << " '" << c.capability.name
            << "'";
}

// The method type alone selects the name: "oath" gives OATH for both token types, and an empty
// type stays NONE even with the token type "sms_link". The comparison is exact, so "Sms" is NONE.
TEST(CapabilityFactorNameTest, EachMethodTypeHasItsFactorNameAndAnythingElseIsNone)
{
    const std::vector<std::pair<Capability, std::string>> cases = {
        {method("call", ""), "PHONE"},
        {method("sms", ""), "SMS"},
        {method("email", ""), "EMAIL"},
        {method("oath", "", "totp"), "OATH"},
        {method("oath", "", "hotp"), "OATH"},
        {method("push", ""), "PUSHNOTIFICATION"},
        {method("push_accept", ""), "PUSHACCEPT"},
        {method("push_accept_symbol", ""), "SYMBOL2ACCEPT"},
        {method("push_accept_biometric", "", "face"), "BIOMETRIC2ACCEPT"},
        {method("push_accept_link", "", "sms_link"), "LINK2ACCEPT"},
        {method("push_accept_link", "", "email_link"), "LINK2ACCEPT"},
        {method("help_desk", ""), "HELP"},
        {method("kbq", ""), "KBA"},
        {method("yubikey", ""), "YUBIKEY"},
        {method("pin", ""), "PIN"},
        {method("fido2", ""), "FIDO2"},
        // Token types are not method types.
        {method("totp", ""), "NONE"},
        {method("hotp", ""), "NONE"},
        {method("sms_link", ""), "NONE"},
        {method("", ""), "NONE"},
        {method("", "", "sms_link"), "NONE"},
        {method("Sms", ""), "NONE"},
        {method("u2f", ""), "NONE"},
    };
    for (const auto& [capability, name] : cases)
        EXPECT_EQ(nc::GetCapabilityFactorName(capability), name)
            << "'" << capability.type << "'/" << capability.token_type;
}

// The four answers are checked separately because they overlap. Each type that has a passcode sent
// also accepts one, while "oath", "yubikey" and "pin" accept one without a send. "push" belongs to
// the passcode group, not to push accept, and "kbq" is in none of them.
TEST(CapabilityPredicatesTest, EachTypeIsAskedForWhatItNeedsExactly)
{
    struct Case {
        std::string type;
        bool pushAccept;
        bool fido2;
        bool sendPasscode;
        bool passcode;
    };
    // The row "push_accept " with its trailing blank would be answered true by a test on the
    // prefix, so it holds the predicate to a comparison of the whole string.
    const std::vector<Case> cases = {
        {"call", false, false, true, true},
        {"sms", false, false, true, true},
        {"email", false, false, true, true},
        {"oath", false, false, false, true},
        {"push", false, false, true, true},
        {"push_accept", true, false, false, false},
        {"push_accept_symbol", true, false, false, false},
        {"push_accept_biometric", true, false, false, false},
        {"push_accept_link", true, false, false, false},
        {"help_desk", false, false, true, true},
        {"kbq", false, false, false, false},
        {"yubikey", false, false, false, true},
        {"pin", false, false, false, true},
        {"fido2", false, true, false, false},
        // Not the fourteen, or not exactly.
        {"", false, false, false, false},
        {"SMS", false, false, false, false},
        {"Fido2", false, false, false, false},
        {"push_accept ", false, false, false, false},
        {"totp", false, false, false, false},
        {"sms_link", false, false, false, false},
    };
    for (const Case& c : cases) {
        // The quotes in the message make an empty type or a trailing blank visible when a row
        // fails.
        EXPECT_EQ(nc::IsPushAcceptCapability(c.type), c.pushAccept) << "'" << c.type << "'";
        EXPECT_EQ(nc::IsFido2Capability(c.type), c.fido2) << "'" << c.type << "'";
        EXPECT_EQ(nc::IsSendPasscodeCapability(c.type), c.sendPasscode) << "'" << c.type << "'";
        EXPECT_EQ(nc::IsPasscodeCapability(c.type), c.passcode) << "'" << c.type << "'";
    }
}

// ---- Security questions -------------------------------------------------------------------------

// 2025-01-05 07:03:09 UTC in 100-ns units since 1970; its low 32 bits are 187217024.
constexpr std::int64_t kSystemTime = 17360605890000000LL;

// Pins the clock for the draw and reduces method lists to their ids, so that an expected result is
// a short list of strings in order.
class KBQuestionLimitTest : public qvtest::SimulatedMachineTest {
protected:
    void SetUp() override
    {
        SimulatedMachineTest::SetUp();
        // The draw takes its seed from the system time, so the exact ids expected below hold only
        // while the clock stands at this value.
        qvsim::setSystemTime(kSystemTime);
    }

    // Each pair is a type and an id. The type decides whether a method counts as a question; the
    // id is what the tests compare afterwards.
    static std::vector<Capability> list(const std::vector<std::pair<std::string, std::string>>& methods)
    {
        std::vector<Capability> result;
        for (const auto& [type, id] : methods) {
            Capability capability;
            capability.type = type;
            capability.id = id;
            capability.name = "name of " + id;
            result.push_back(capability);
        }
        return result;
    }

    static std::vector<std::string> ids(const std::vector<Capability>& capabilities)
    {
        std::vector<std::string> result;
        for (const Capability& capability : capabilities) result.push_back(capability.id);
        return result;
    }

    // The list is taken by value because limitKBQuestions changes its argument in place. The
    // caller's list stays whole and can be drawn from again with another seed.
    static std::vector<std::string> limited(std::vector<Capability> capabilities)
    {
        nc::LoginCapabilities::limitKBQuestions(capabilities);
        return ids(capabilities);
    }
};

TEST_F(KBQuestionLimitTest, TheSeedIsTheLowWordOfTheSystemTime)
{
    // The cast keeps the value modulo 2^32: 17360605890000000 is 4042081 * 4294967296 + 187217024.
    EXPECT_EQ(static_cast<std::uint32_t>(kSystemTime), 187217024u);
}

TEST_F(KBQuestionLimitTest, TwoQuestionsDrawnFromTheSystemTimeStayInListOrder)
{
    // Three of the five questions are removed and "s1", which stood between q1 and q2, moves to
    // the front only because q1 is gone.
    EXPECT_EQ(limited(list({{"kbq", "q1"}, {"sms", "s1"}, {"kbq", "q2"}, {"kbq", "q3"},
                            {"kbq", "q4"}, {"kbq", "q5"}})),
              (std::vector<std::string>{"s1", "q3", "q4"}));
    // The same seed picks the first and third of three questions but the third and fourth of five,
    // so the result depends on the number of questions as well as on the clock.
    EXPECT_EQ(limited(list({{"kbq", "q1"}, {"kbq", "q2"}, {"kbq", "q3"}})),
              (std::vector<std::string>{"q1", "q3"}));
}

TEST_F(KBQuestionLimitTest, TheDrawFollowsTheClock)
{
    // Over a run of seeds every question is chosen at some time, two at a time, and the other
    // methods are never touched.
    const auto methods = list({{"sms", "s1"}, {"kbq", "q1"}, {"push", "p1"}, {"kbq", "q2"},
                               {"kbq", "q3"}, {"kbq", "q4"}});
    std::set<std::string> seen;
    // Each step adds one 100-ns unit and so one to the seed, from 187217024 to 187217087, without
    // wrapping the low word.
    for (int step = 0; step < 64; ++step) {
        qvsim::setSystemTime(kSystemTime + step);
        const std::vector<std::string> kept = limited(methods);
        // Six methods less two of the four questions leave four. The assertion stops the test here
        // on another size, before kept[0] is read.
        ASSERT_EQ(kept.size(), 4u);
        EXPECT_EQ(kept[0], "s1");
        // "p1" is searched for because its index varies: it is 2 when q1 is kept and 1 when q1 is
        // dropped.
        EXPECT_NE(std::find(kept.begin(), kept.end(), "p1"), kept.end());
        std::vector<std::string> questions;
        for (const std::string& id : kept)
            if (id[0] == 'q') questions.push_back(id);
        ASSERT_EQ(questions.size(), 2u);
        // Comparing the ids as text matches the list's order because they are numbered q1 to q4 in
        // that order. The strict comparison also rules out one question drawn twice.
        EXPECT_LT(questions[0], questions[1]) << "questions keep the list's order";
        seen.insert(questions.begin(), questions.end());
    }
    // Equality with the full set fails if some question is never drawn in the 64 steps.
    EXPECT_EQ(seen, (std::set<std::string>{"q1", "q2", "q3", "q4"}));
}

// The last list has q2 before q1, so sorting the questions would show up as a change even though
// none is removed.
TEST_F(KBQuestionLimitTest, TwoQuestionsOrFewerLeaveTheListAsItIs)
{
    const std::vector<std::vector<std::pair<std::string, std::string>>> lists = {
        {},
        {{"sms", "s1"}, {"push", "p1"}},
        {{"kbq", "q1"}},
        {{"sms", "s1"}, {"kbq", "q1"}},
        {{"kbq", "q2"}, {"sms", "s1"}, {"kbq", "q1"}},
    };
    for (const auto& methods : lists) {
        const auto capabilities = list(methods);
        EXPECT_EQ(limited(capabilities), ids(capabilities));
    }
}

}  // namespace
