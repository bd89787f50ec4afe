// What needs no machine: the text an answer leaves in the resolution's log line, and when two
// users are one key of the resolver.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "loginflow/flow/login_flow_resolver.h"
#include "loginflow/flow/thread_response.h"
#include "user_records/user/user.h"

namespace {

using namespace nc::LoginFlow;

// One row of the answer table. The function pointer holds a lambda without captures, so a row can
// be a plain literal, and the text is compared in full.
struct AnswerCase {
    const char* name;
    ThreadResponse (*answer)();  // made in the test: an nc::Exception logs when it is made
    const char* text;
};

// Found by googletest through the argument's namespace; a failing row is then shown by its name
// and not as the raw bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// Without a status the text follows from action and type alone; a given status decides the text of
// kAskForSecondFactor answers.
ThreadResponse action(LoginFlowAction value, LoginFlowReason type,
                      std::optional<ThreadStatus> status = std::nullopt)
{
    ThreadResponse answer;
    answer.result = value;
    answer.type = type;
    answer.status = status;
    return answer;
}

// The code and message are filler: no expected text contains them. Only the status counts here,
// kError giving "error" and anything else tried giving "none".
ThreadResponse error(std::optional<ThreadStatus> status)
{
    ThreadResponse answer;
    answer.result = nc::Exception(1135, "none left");
    answer.type = kCapabilities;
    answer.status = status;
    return answer;
}

// The elements are default-made because only their number reaches the text: list(2) gives "2" and
// an empty list gives "0", not "none".
ThreadResponse list(std::size_t size)
{
    ThreadResponse answer;
    answer.result = std::vector<nc::Capability>(size);
    answer.type = kCapabilities;
    return answer;
}

class AnswerTextTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTextTest, NamesTheAnswer)
{
    EXPECT_EQ(answerText(GetParam().answer()), GetParam().text);
}

// The rows fix a precedence. kFastChecks without a status gives "no-bypass", yet with kError it
// gives "error", so the status is looked at before the type. kUnavailable reads "unavailable" on
// an action but "none" on an exception. The value 7 has no text of its own and must end as
// "unknown". The last lambda turns each name into a test name, so names must be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTextTest,
    ::testing::Values(
        AnswerCase{"TwoMethods", [] { return list(2); }, "2"}, AnswerCase{"NoMethods", [] { return list(0); }, "0"},
        AnswerCase{"ErrorWithErrorStatus", [] { return error(kError); }, "error"},
        AnswerCase{"ErrorWithoutStatus", [] { return error(std::nullopt); }, "none"},
        AnswerCase{"ErrorWithOtherStatus", [] { return error(kUnavailable); }, "none"},
        AnswerCase{"Reject", [] { return action(kReject, kAdaptive); }, "block"},
        AnswerCase{"PasswordOnly", [] { return action(kPasswordOnly, kUserBypass); }, "bypass"},
        AnswerCase{"Redirect", [] { return action(kRedirect, kAdaptive); }, "redirect"},
        AnswerCase{"FastChecksFoundNothing", [] { return action(kAskForSecondFactor, kFastChecks); }, "no-bypass"},
        AnswerCase{"AskWithoutStatus", [] { return action(kAskForSecondFactor, kAdaptive); }, "2fa_required"},
        AnswerCase{"AskFromOuPolicy", [] { return action(kAskForSecondFactor, kOuPolicy); }, "2fa_required"},
        AnswerCase{"Disabled", [] { return action(kAskForSecondFactor, kAdaptive, kDisabled); }, "disabled"},
        AnswerCase{"Unavailable", [] { return action(kAskForSecondFactor, kAdaptive, kUnavailable); }, "unavailable"},
        AnswerCase{"StatusWinsOverFastChecks", [] { return action(kAskForSecondFactor, kFastChecks, kError); }, "error"},
        AnswerCase{"UnknownStatus", [] { return action(kAskForSecondFactor, kGroupPolicy, static_cast<ThreadStatus>(7)); }, "unknown"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Keys of the resolver -------------------------------------------------------------------

std::shared_ptr<nc::User> user(const std::string& sid, const std::string& name,
                               const std::string& flat, const std::string& dns)
{
    // Each call makes a new object, so two users built from equal fields are equal by content and
    // not by pointer.
    auto made = std::make_shared<nc::User>();
    made->sid = sid;
    made->name = name;
    made->domain = nc::domain::Domain(flat, dns);
    return made;
}

struct KeyCase {
    const char* name;
    std::shared_ptr<nc::User> other;
    bool same;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// Shared by all rows but OtherSid, which differs in the last number only (1202 for 1201).
const char* const kSid = "S-1-5-21-1-2-3-1201";

class ResolverKeyTest : public ::testing::TestWithParam<KeyCase> {};

// Equality is asked in both directions, since a key comparison that depends on the order of its
// arguments would break a hash table.
TEST_P(ResolverKeyTest, EqualKeysHashAlike)
{
    const auto alice = user(kSid, "alice", "CORP", "corp.example.com");
    const KeyCase& c = GetParam();
    EXPECT_EQ(LoginFlowResolver::_sameUser(alice, c.other), c.same);
    EXPECT_EQ(LoginFlowResolver::_sameUser(c.other, alice), c.same);
    // Equal keys must share a hash or a lookup would miss them. Different keys may collide, so
    // nothing is expected of their hashes.
    if (c.same) {
        EXPECT_EQ(LoginFlowResolver::_hashUser(alice), LoginFlowResolver::_hashUser(c.other));
    }
}

// Each row changes one thing against CORP\alice. Letter case is ignored in both domain names but
// counts in the user name: "corp" is the same key, "Alice" is not.
INSTANTIATE_TEST_SUITE_P(
    Keys, ResolverKeyTest,
    ::testing::Values(
        KeyCase{"SameFields", user(kSid, "alice", "CORP", "corp.example.com"), true},
        KeyCase{"DomainNamesInOtherCase", user(kSid, "alice", "corp", "CORP.Example.COM"), true},
        KeyCase{"NameInOtherCase", user(kSid, "Alice", "CORP", "corp.example.com"), false},
        KeyCase{"OtherSid", user("S-1-5-21-1-2-3-1202", "alice", "CORP", "corp.example.com"),
                false},
        KeyCase{"OtherFlatName", user(kSid, "alice", "EMEA", "corp.example.com"), false},
        KeyCase{"OtherDnsName", user(kSid, "alice", "CORP", "emea.example.com"), false}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST takes no parameter, so it runs outside the Keys/ instantiation.
TEST(ResolverKeyTest, OneObjectIsOneKey)
{
    const auto alice = user(kSid, "alice", "CORP", "corp.example.com");
    EXPECT_TRUE(LoginFlowResolver::_sameUser(alice, alice));
}

}  // namespace
