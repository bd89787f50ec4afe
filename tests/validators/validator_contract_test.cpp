// The validator contract: the factory's choice and argument checks, the state every new validator
// starts in, the capability check that runs before any server call, the base's reset and cancel,
// and the step machines' refusal of foreign steps.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "runtime/exceptions.h"
#include "tests/support/expect_throws.h"
#include "tests/support/simulated_machine.h"
#include "tests/validators/validator_machine.h"
#include "validators/acceptable_validator.h"
#include "validators/empty_validator.h"
#include "validators/fido2_online_validator.h"
#include "validators/invokable_validator.h"
#include "validators/kb_questions_validator.h"
#include "validators/otp_validator.h"
#include "validators/pin_validator.h"
#include "validators/validator_factory.h"
#include "validators/yubico_validator.h"

namespace {

using qvtest::expectThrows;
using qvtest::validators::kFactorId;
using qvtest::validators::kPin;
using qvtest::validators::secure;
using qvtest::validators::ValidatorMachineTest;

// Each expectation is written out literally: the full message, the error code, the step number. An
// AbortLoginException message carries kFailPrefix before its reason, while the factory refuses a
// missing argument with InvalidArgument and no prefix. The concrete classes come from
// GetValidatorForCapability, and setters then move them into the state under test before Validate
// runs. ProbeValidator and EmptyValidator are constructed directly, so they can hold a capability
// the factory would refuse. Only the last test talks to the test identity server, and it has to
// install that machine before making a validator.
constexpr const char* kFailPrefix = "There was an error validating the credential: ";

std::shared_ptr<nc::User> anyUser()
{
    auto user = std::make_shared<nc::User>();
    user->name = "alice";
    return user;
}

TEST(ValidatorFactoryTest, RefusesMissingArgumentsInOrder)
{
    // Rows with two gaps settle the order of the checks: with id and type both empty, cap_id is
    // blamed, and "7" with an empty type blames cap_type. The token type is missed for oath, while
    // sms is made without one in MakesTheValidatorOfEachTypeAlreadyReset.
    const struct {
        const char* id;
        const char* type;
        const char* tokenType;
        const char* argument;
    } cases[] = {
        {"", "sms", "", "cap_id"},
        {"", "", "", "cap_id"},
        {"7", "", "", "cap_type"},
        {"7", "", "totp", "cap_type"},
        {"7", "oath", "", "cap_token_type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + "/" + c.type + "/" + c.tokenType);
        expectThrows<nc::InvalidArgument>(
            [&] { nc::GetValidatorForCapability(anyUser(), c.id, c.type, c.tokenType); },
            std::string("GetValidatorForCapability: Invalid or incorrect argument \"") +
                c.argument + "\" used",
            1024);
    }
}

TEST(ValidatorFactoryTest, RefusesTypesWithoutAValidator)
{
    // "totp" is a token type, not a method; types are matched exactly.
    for (const char* type : {"totp", "FIDO2", "SMS", "unknown"}) {
        SCOPED_TRACE(type);
        // Code 1425 is also what a step machine gives when it refuses a foreign step, so the
        // message is what tells the two refusals apart.
        expectThrows<nc::AbortLoginException>(
            [&] { nc::GetValidatorForCapability(anyUser(), "7", type, ""); },
            std::string(kFailPrefix) + "There is no validator for this capability", 1425);
    }
}

TEST(ValidatorFactoryTest, MakesTheValidatorOfEachTypeAlreadyReset)
{
    // type_index makes the expected class a value that can be stored in a row and compared.
    // Several types share one class, so a wrong mapping shows up only through this column together
    // with the stored type.
    const struct {
        const char* type;
        const char* tokenType;
        std::type_index made;
    } cases[] = {
        {"push_accept", "", typeid(nc::AcceptableValidator)},
        {"push_accept_symbol", "", typeid(nc::AcceptableValidator)},
        {"push_accept_biometric", "face", typeid(nc::AcceptableValidator)},
        {"push_accept_link", "sms_link", typeid(nc::AcceptableValidator)},
        {"call", "", typeid(nc::InvokableValidator)},
        {"sms", "", typeid(nc::InvokableValidator)},
        {"email", "", typeid(nc::InvokableValidator)},
        {"push", "", typeid(nc::InvokableValidator)},
        {"help_desk", "", typeid(nc::InvokableValidator)},
        {"oath", "totp", typeid(nc::OTPValidator)},
        {"yubikey", "", typeid(nc::YubicoValidator)},
        {"kbq", "", typeid(nc::KBQuestionsValidator)},
        {"pin", "", typeid(nc::PINValidator)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const auto validator = nc::GetValidatorForCapability(anyUser(), "7", c.type, c.tokenType);
        ASSERT_NE(validator, nullptr);
        // typeid applied to a reference to a polymorphic object yields the class really made;
        // applied to the handle it would yield the same type for every row.
        const auto& made = *validator;
        EXPECT_EQ(std::type_index(typeid(made)), c.made);
        EXPECT_EQ(validator->GetStep(), nc::Validator::Initial);
        EXPECT_EQ(validator->GetMessageCode(), 39);
        // The qualified name calls the base's GetErrorCode even where the made class has its own,
        // so one number fits all rows.
        EXPECT_EQ(validator->nc::Validator::GetErrorCode(), 1436);
        EXPECT_FALSE(validator->HasCancelled());
        EXPECT_EQ(validator->GetCapabilityId(), "7");
        EXPECT_EQ(validator->GetCapabilityType(), c.type);
        EXPECT_EQ(validator->GetTokenType(), c.tokenType);
    }
}

// The security key's validator takes the user alone: the capability strings stay empty and its
// Validate does not ask for them (here it looks for keys and finds none).
class SecurityKeyFactoryTest : public qvtest::SimulatedMachineTest {};

TEST_F(SecurityKeyFactoryTest, Fido2MakesTheLocalKeyValidatorFromTheUserAlone)
{
    // The id and type are filled in because the factory refuses empty ones. None of the three
    // strings may reach the validator, which the empty getters below confirm.
    const auto validator = nc::GetValidatorForCapability(anyUser(), "7", "fido2", "ignored");
    ASSERT_NE(validator, nullptr);
    const auto& made = *validator;
    EXPECT_EQ(std::type_index(typeid(made)), std::type_index(typeid(nc::FIDO2OnlineValidator)));
    EXPECT_EQ(validator->GetCapabilityId(), "");
    EXPECT_EQ(validator->GetCapabilityType(), "");
    EXPECT_EQ(validator->GetTokenType(), "");
    EXPECT_EQ(validator->GetStep(), nc::Validator::Initial);
    EXPECT_EQ(validator->GetMessageCode(), 39);
    EXPECT_EQ(validator->GetErrorCode(), 1436);
    EXPECT_FALSE(validator->HasCancelled());

    // Validate returns a result while GetStep tells where the machine stands; here one call gives
    // Waiting and moves the step from Initial to WaitingForDeviceConnection.
    EXPECT_EQ(validator->Validate(), nc::Validator::Waiting);
    EXPECT_EQ(validator->GetStep(), nc::Validator::WaitingForDeviceConnection);
}

TEST(ValidatorStepTest, StepsAndResultsHaveTheirNumbersAndNames)
{
    // The numbers run from 0 to 9 without a gap, so inserting a step in the middle of the enum
    // fails here for each step after it. The names matter too: the refusals expected in
    // EachMachineRefusesAStepThatIsNotItsOwn contain them.
    const struct {
        nc::Validator::Step step;
        int value;
        const char* name;
    } steps[] = {
        {nc::Validator::Initial, 0, "Initial"},
        {nc::Validator::WaitingForAccept, 1, "WaitingForAccept"},
        {nc::Validator::CheckAcceptFinished, 2, "CheckAcceptFinished"},
        {nc::Validator::Invoked, 3, "Invoked"},
        {nc::Validator::WaitingForDeviceSelection, 4, "WaitingForDeviceSelection"},
        {nc::Validator::PinRequired, 5, "PinRequired"},
        {nc::Validator::WaitingForAssert, 6, "WaitingForAssert"},
        {nc::Validator::WaitingForAuth, 7, "WaitingForAuth"},
        {nc::Validator::WaitingForDeviceConnection, 8, "WaitingForDeviceConnection"},
        {nc::Validator::WaitingForAnswers, 9, "WaitingForAnswers"},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(static_cast<int>(s.step), s.value) << s.name;
        EXPECT_STREQ(nc::Validator::StepName(s.step), s.name);
    }
    // Results and steps are separate enums with overlapping numbers: 0 is Done as a result but
    // Initial as a step, and 2 is Waiting or CheckAcceptFinished. A bare integer does not say
    // which is meant.
    EXPECT_EQ(nc::Validator::Done, 0);
    EXPECT_EQ(nc::Validator::WaitingWithSymbol, 1);
    EXPECT_EQ(nc::Validator::Waiting, 2);
    EXPECT_EQ(nc::Validator::Ready, 3);
    EXPECT_EQ(nc::Validator::InputRequired, 4);
}

// Reads what the base keeps, for the tests of Reset and the setters.
class ProbeValidator : public nc::Validator {
public:
    using nc::Validator::Validator;
    // The accessors return copies, so a value read earlier does not change with a later setter or
    // Reset.
    std::string password() const { return std::string(password_.view()); }
    std::string adPassword() const { return std::string(adPassword_.view()); }
    std::string otp() const { return std::string(otp_.view()); }
    std::vector<std::string> texts(const std::vector<nc::SecureBuffer>& buffers) const
    {
        std::vector<std::string> out;
        for (const auto& buffer : buffers) out.emplace_back(buffer.view());
        return out;
    }
    std::vector<std::string> answers() const { return texts(answers_); }
    std::vector<std::string> questions() const { return texts(questions_); }
    // Forwards to the base's _requireField without needing a validator object, so the check can be
    // tested on a buffer alone.
    static void require(const nc::SecureBuffer& field, int code) { _requireField(field, code); }
};

TEST(ValidatorBaseTest, ResetClearsTheAttemptButKeepsThePasswordAndTheCapability)
{
    ProbeValidator validator(anyUser(), "7", "oath", "totp");
    // Every value is first moved away from its starting state; otherwise the checks after Reset
    // would also pass for a Reset that did nothing.
    validator.SetPassword(secure("Winter2026!"));
    validator.SetADPassword(secure("Directory1"));
    validator.SetOTP(secure("123456"));
    validator.SetAnswers({secure("blue"), secure("rex")});
    validator.SetQuestions({secure("q1"), secure("q2")});
    validator.SetStep(nc::Validator::WaitingForAnswers);
    validator.Cancel();
    EXPECT_TRUE(validator.HasCancelled());

    validator.Reset();

    EXPECT_FALSE(validator.HasCancelled());
    EXPECT_EQ(validator.GetStep(), nc::Validator::Initial);
    EXPECT_TRUE(validator.answers().empty());
    EXPECT_TRUE(validator.questions().empty());
    // The two passwords are separate fields with different lifetimes: "Directory1" goes with the
    // attempt, while "Winter2026!" is still there two lines below.
    EXPECT_EQ(validator.adPassword(), "");
    EXPECT_EQ(validator.otp(), "");
    EXPECT_EQ(validator.password(), "Winter2026!");
    EXPECT_EQ(validator.GetCapabilityId(), "7");
    EXPECT_EQ(validator.GetCapabilityType(), "oath");
    EXPECT_EQ(validator.GetTokenType(), "totp");
}

TEST(ValidatorBaseTest, SettersReplaceWholeValuesAndListsShrink)
{
    ProbeValidator validator(anyUser());
    validator.SetAnswers({secure("a"), secure("b"), secure("c")});
    // Going from three answers to one shows that the list is replaced: leftovers "b" and "c" would
    // make the comparison fail.
    validator.SetAnswers({secure("x")});
    EXPECT_EQ(validator.answers(), std::vector<std::string>{"x"});
    validator.SetQuestions({secure("q1")});
    validator.SetQuestions({secure("q7"), secure("q8")});
    EXPECT_EQ(validator.questions(), (std::vector<std::string>{"q7", "q8"}));
    validator.SetOTP(secure("long-passcode"));
    // The second value is shorter on purpose. Writing two characters over the front of the old
    // thirteen would leave "12ng-passcode" instead of "12".
    validator.SetOTP(secure("12"));
    EXPECT_EQ(validator.otp(), "12");
    validator.SetCapability("9", "oath", "hotp");
    // Passes the validator's own getters back in and changes only the token type. The id "9" and
    // the type "oath" must survive even if the arguments refer to the fields being written.
    validator.SetCapability(validator.GetCapabilityId(), validator.GetCapabilityType(), "totp");
    EXPECT_EQ(validator.GetCapabilityId(), "9");
    EXPECT_EQ(validator.GetCapabilityType(), "oath");
    EXPECT_EQ(validator.GetTokenType(), "totp");
}

TEST(ValidatorBaseTest, RequiredFieldsAndTheCapabilityCheck)
{
    // The caller chooses the code and the text stays the same, so the code alone tells which field
    // was empty.
    for (const int code : {1428, 1431, 1432}) {
        expectThrows<nc::AbortLoginException>(
            [&] { ProbeValidator::require(nc::SecureBuffer(), code); },
            std::string(kFailPrefix) + "Field is empty", code);
    }
    EXPECT_NO_THROW(ProbeValidator::require(secure("x"), 1431));

    // An empty token type is complete for sms but not for oath; the id and the type are needed
    // either way.
    const struct {
        const char* id;
        const char* type;
        const char* tokenType;
        bool complete;
    } cases[] = {
        {"7", "sms", "", true},   {"7", "oath", "hotp", true}, {"", "sms", "", false},
        {"7", "", "", false},     {"7", "oath", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + "/" + c.type + "/" + c.tokenType);
        // Built directly because GetValidatorForCapability would refuse the incomplete rows with
        // InvalidArgument 1024, and Validate's own check would not be reached.
        ProbeValidator validator(anyUser(), c.id, c.type, c.tokenType);
        if (c.complete) {
            // ProbeValidator does not override Validate, so Done is the base's own answer once the
            // capability check has passed.
            EXPECT_EQ(validator.Validate(), nc::Validator::Done);
        } else {
            expectThrows<nc::AbortLoginException>(
                [&] { validator.Validate(); },
                std::string(kFailPrefix) + "Capability data is incomplete.", 1430);
        }
    }
}

TEST(ValidatorBaseTest, TheEmptyValidatorIsDoneWhateverItHolds)
{
    nc::EmptyValidator validator(anyUser());
    EXPECT_EQ(validator.GetStep(), nc::Validator::Initial);
    EXPECT_EQ(validator.Validate(), nc::Validator::Done);
    // The base's Validate refuses oath without a token type with code 1430. EmptyValidator still
    // answers Done below, and neither the empty OTP nor the foreign step changes that.
    validator.SetCapability("", "oath", "");
    validator.SetOTP(nc::SecureBuffer());
    validator.SetStep(nc::Validator::WaitingForAnswers);
    EXPECT_EQ(validator.Validate(), nc::Validator::Done);
    EXPECT_EQ(validator.GetMessageCode(), 39);
    EXPECT_EQ(validator.GetErrorCode(), 1436);
    EXPECT_EQ(validator.GetData().size(), 0u);
}

TEST(ValidatorBaseTest, CancelFromAnotherThreadIsSeen)
{
    nc::EmptyValidator validator(anyUser());
    std::thread canceller([&] { validator.Cancel(); });
    // The join puts the cancel before the read, so the result does not depend on how the threads
    // are scheduled.
    canceller.join();
    EXPECT_TRUE(validator.HasCancelled());
    validator.Reset();
    EXPECT_FALSE(validator.HasCancelled());
}

TEST(ValidatorStepTest, EachMachineRefusesAStepThatIsNotItsOwn)
{
    const struct {
        const char* type;
        nc::Validator::Step step;
        const char* message;
    } cases[] = {
        {"push_accept", nc::Validator::Invoked, "Step Invoked is invalid for AcceptableValidator."},
        {"push_accept", nc::Validator::WaitingForAnswers,
         "Step WaitingForAnswers is invalid for AcceptableValidator."},
        {"sms", nc::Validator::WaitingForAnswers,
         "Step WaitingForAnswers is invalid for InvokableValidator."},
        {"sms", nc::Validator::CheckAcceptFinished,
         "Step CheckAcceptFinished is invalid for InvokableValidator."},
        {"kbq", nc::Validator::WaitingForAccept,
         "Step WaitingForAccept is invalid for KBQuestionsValidator."},
        {"kbq", nc::Validator::Invoked, "Step Invoked is invalid for KBQuestionsValidator."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The capability is complete, as none of these types is oath, so the 1430 check has
        // nothing to refuse and the step is the only thing wrong.
        const auto validator = nc::GetValidatorForCapability(anyUser(), "7", c.type, "");
        // SetStep accepts a step the machine does not know; the refusal comes from the next
        // Validate.
        validator->SetStep(c.step);
        expectThrows<nc::AbortLoginException>([&] { validator->Validate(); },
                                              std::string(kFailPrefix) + c.message, 1425);
    }
}

// Against the identity server: an incomplete capability stops every validator before it sends
// anything.
class IncompleteCapabilityTest : public ValidatorMachineTest {};

TEST_F(IncompleteCapabilityTest, NoValidatorSendsARequest)
{
    install();
    // Without this, a client that was offline could send nothing for that reason alone, and the
    // zero count at the end would prove nothing.
    ASSERT_TRUE(nc::getEnvironment().authenticator->IsOnline());
    const std::vector<std::pair<const char*, const char*>> kinds = {
        {"pin", ""}, {"yubikey", ""}, {"sms", ""}, {"kbq", ""}, {"push_accept", ""},
        {"oath", "totp"},
    };
    // "keep" stands for the value the validator was made with. The rows lack the id, the type, and
    // the token type that oath needs. The last row turns even a pin or sms validator into oath, so
    // the check must follow the stored type and not the class.
    const struct {
        const char* id;
        const char* type;
        const char* tokenType;
    } incomplete[] = {{"", "keep", "keep"}, {"7", "", "keep"}, {"7", "oath", ""}};
    for (const auto& [type, tokenType] : kinds) {
        for (const auto& change : incomplete) {
            SCOPED_TRACE(std::string(type) + " <- " + change.id + "/" + change.type + "/" +
                         change.tokenType);
            // Made with a complete capability, since the factory would refuse a gap; SetCapability
            // opens the gap afterwards.
            const auto validator =
                nc::GetValidatorForCapability(makeAlice(), kFactorId, type, tokenType);
            // Password, OTP, questions and answers are all filled in, so an empty field cannot be
            // what stops Validate.
            validator->SetPassword(secure("Winter2026!"));
            validator->SetOTP(secure(kPin));
            validator->SetQuestions({secure("q1")});
            validator->SetAnswers({secure("blue")});
            // kbq starts at WaitingForAnswers with its answer in place, which shows that the check
            // also runs on a step after Initial.
            validator->SetStep(std::string(type) == "kbq" ? nc::Validator::WaitingForAnswers
                                                           : nc::Validator::Initial);
            // Copied into strings of their own, because SetCapability is about to replace the
            // values they came from.
            const std::string keptType = validator->GetCapabilityType();
            const std::string keptToken = validator->GetTokenType();
            validator->SetCapability(change.id,
                                     std::string(change.type) == "keep" ? keptType : change.type,
                                     std::string(change.tokenType) == "keep" ? keptToken
                                                                             : change.tokenType);
            expectThrows<nc::AbortLoginException>(
                [&] { validator->Validate(); },
                std::string(kFailPrefix) + "Capability data is incomplete.", 1430);
        }
    }
    // A single count after all 6 x 3 = 18 combinations: one request from any of them breaks it.
    EXPECT_EQ(apiRequests(), 0u);
}

}  // namespace
