// The OATH passcode validator against the test identity server on loopback and the real data-store
// file of the test's machine root: passcodes checked by the server, seeds fetched once and cached,
// used codes and counters, the refusals of the seed request, storage failures that must not fail a
// logon, and the log at its most detailed level without a secret in it. The environment is built
// once per process, so every test runs in a process of its own.
#include "validators/otp_validator.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "directory/domain/domain.h"
#include "environment/environment.h"
#include "idp/authenticator.h"
#include "oath/oath.h"
#include "platform/sim/accounts.h"
#include "platform/sim/machine.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "storage/data_store.h"
#include "storage/master_key.h"
#include "storage/oath_table.h"
#include "storage/otp_usage_table.h"
#include "tests/loginflow/identity_server_machine.h"
#include "tests/storage/raw_connection.h"
#include "tests/support/raised.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"
#include "validators/validator_factory.h"

namespace {

using json = nlohmann::json;
using qvtest::LogLine;
using qvtestidp::Endpoint;

// Serves both as alice's password in the server's directory and as the default logon password of
// the validate helpers, so a test that names no password sends one the server accepts.
constexpr const char* kAlicePassword = "Winter-Pass-2025!";
// The method ids double as keys: the server's user record, the "factor_id" of a request and the
// cached seed are all looked up by them.
constexpr const char* kTotpId = "7";
constexpr const char* kHotpId = "9";
constexpr std::int64_t kPeriod = 30;
// The simulated system time counts in units of 100 ns.
constexpr std::int64_t kTicksPerSecond = 10000000;

nc::SecureBuffer secret(const std::string& text)
{
    return nc::SecureBuffer(text.data(), text.size());
}

// The passcode of `seed` at `counter`.
std::string passcode(const std::string& seed, std::int64_t counter, int digits = 6)
{
    nc::SecureBuffer code;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and would not
    // compile in a function that returns a string. A failed generation is reported and the helper
    // still returns whatever the buffer holds.
    EXPECT_EQ(nc::oath::GenerateOTP(seed, digits, static_cast<std::uint64_t>(counter), &code), 0);
    return std::string(code.view());
}

// The time step the machine's frozen clock stands in.
std::int64_t currentStep()
{
    // Both divisions drop the remainder: 650000000 ticks are 65 s, and 65 / 30 gives step 2. With
    // the clock frozen, a test may call this again after Validate and still get the step the code
    // was made for.
    return qvsim::systemTime() / kTicksPerSecond / kPeriod;
}

// Compares the exact type, so AbortLoginException and FailLoginException are told apart even where
// both carry the same code. The common beginning of the message is added here; callers pass what
// follows it. The checks are not fatal, so a mismatch is reported and the test goes on.
bool expectCaught(const qvtest::Caught& caught, const std::type_info& type, std::int32_t code,
                  const std::string& text)
{
    EXPECT_EQ(caught.type, std::type_index(type)) << caught.message;
    EXPECT_EQ(caught.code, code) << caught.message;
    EXPECT_EQ(caught.message, "There was an error validating the credential: " + text);
    // The result covers type and code but leaves the message out; the callers below do not use it.
    return caught.type == std::type_index(type) && caught.code == code;
}

// Fixture for one validator against one server. A test first starts the server and builds the
// environment, then makes a validator, runs it through validate or validateThrows, and afterwards
// looks at three places: the requests the server received, the data-store file, and the log lines
// of the last run.
class OTPValidatorTest : public qvtest::IdentityServerMachineTest {
protected:
    // alice with a password, a time-based method 7 (30 s, one minute either side) and a
    // counter-based method 9 whose counter stands at 40 (three counters looked ahead).
    static qvtestidp::UserConfig aliceOnServer()
    {
        qvtestidp::UserConfig alice;
        alice.password = kAlicePassword;
        // The values are positional: seed, kind, period, counter, tolerance, digits. A time-based
        // method leaves the counter at 0; the counter-based one below still carries a period.
        alice.oath[kTotpId] = {kSeed, "totp", kPeriod, 0, 1, 6};
        alice.oath[kHotpId] = {kSeed, "hotp", kPeriod, 40, 3, 6};
        return alice;
    }

    // Starts the server and builds the environment with `store_seeds` as given.
    void startWithSeeds(bool storeSeeds, qvtestidp::UserConfig alice = aliceOnServer())
    {
        // The server and its settings have to be in place before the environment is built, since
        // that happens once in the process and a later change of "store_seeds" could not be
        // followed by a second build.
        start(std::move(alice), {{"store_seeds", storeSeeds}});
        buildEnvironment();
    }

    // The local account ana of PC1, whose Windows password is not the one the server's directory
    // holds, with a time-based method 7 of `digits` digits on `seed`: starts the server for her
    // with `store_seeds` as given and leaves the environment to be built. Returns ana as the tile
    // hands her to a validator.
    std::shared_ptr<nc::User> startForLocalAna(const std::string& windowsPassword,
                                               const std::string& directoryPassword,
                                               const std::string& seed, std::int64_t digits,
                                               bool storeSeeds)
    {
        // The two passwords go to different judges: this one to the simulated Windows, the
        // directory one to the server's record below. A caller that passes different values gets a
        // logon that Windows accepts and the server refuses.
        qvsim::addLocalAccount({"ana", windowsPassword});
        qvtestidp::UserConfig ana;
        ana.password = directoryPassword;
        ana.oath[kTotpId] = {seed, "totp", kPeriod, 0, 1, digits};
        qvtestidp::ServerConfig config = serverConfig();
        config.users["ana"] = std::move(ana);
        // Unlike startWithSeeds, this stops before buildEnvironment, which lets the log test
        // redirect the log and raise its level first.
        startWith(std::move(config), {{"store_seeds", storeSeeds}});
        auto user = std::make_shared<nc::User>();
        user->name = "ana";
        // The "." is the Windows notation for the local account database, and it is what the logon
        // attempt is later expected to carry as its domain.
        user->domain = nc::domain::Domain(".", "PC1");
        return user;
    }

    // A validator for one of alice's methods, made as the tile makes it.
    std::shared_ptr<nc::Validator> validatorFor(const std::string& id, const std::string& tokenType)
    {
        return nc::GetValidatorForCapability(alice_, id, "oath", tokenType);
    }

    // Validate with `code` typed and the logon password `password`, the log kept in lines_.
    int validate(nc::Validator& validator, const std::string& code,
                 const std::string& password = kAlicePassword)
    {
        // Password and passcode are set anew for each run, so a test can reuse one validator for
        // several codes without resetting it.
        validator.SetPassword(secret(password));
        validator.SetOTP(secret(code));
        // Starts at -1, which no caller expects, so a run that assigns nothing cannot pass for a
        // success with 0.
        int result = -1;
        lines_ = qvtest::unindented(qvtest::logged([&] { result = validator.Validate(); }));
        return result;
    }
    // The same for a call expected to throw.
    qvtest::Caught validateThrows(nc::Validator& validator, const std::string& code,
                                  const std::string& password = kAlicePassword)
    {
        qvtest::Caught caught;
        validator.SetPassword(secret(password));
        validator.SetOTP(secret(code));
        // The exception is caught inside the logged call, not around it, so that the lines written
        // before the throw still end up in lines_.
        lines_ = qvtest::unindented(qvtest::logged(
            [&] { caught = qvtest::caught<nc::Exception>([&] { validator.Validate(); }); }));
        return caught;
    }

    // Looks at the latest run alone, so it has to be asked before the next validate or
    // validateThrows.
    bool logged(const std::string& level, const std::string& text) const
    {
        return hasLine(lines_, level, text);
    }

    // Opens a data store of its own for each question and so sees what was stored, not what the
    // validator holds in memory. The count is reduced to whether it is non-zero.
    static bool codeRecordedAsUsed(const std::string& username, const std::string& code)
    {
        nc::DataStore store;
        return nc::OTPUsageTable(store, username).GetOTPUsageCount(code.c_str());
    }
    void rawExec(const std::string& sql)
    {
        { nc::DataStore store; }  // the file with its schema
        // The raw connection is keyed with the same master key as the data store, and it is opened
        // after the store above has been closed. It lets a test put things into the file that the
        // table classes have no call for, such as a trigger.
        qvtest::RawConnection raw(appFile(".qvdata"), qvtest::keyedSetup(nc::getMasterKey()));
        // A fatal assertion leaves just this helper; the calling test would carry on without the
        // statement in effect.
        ASSERT_EQ(raw.exec(sql), 0) << sql;
    }

    // Replaced as a whole by each run, not appended to.
    std::vector<LogLine> lines_;
};

// ---- Seeds off: the server checks every passcode ------------------------------------------------

struct OnlineCase {
    const char* name;
    std::optional<qvtestserver::Answer> answer;  // the server's own answer when empty
    // True types the code of the current step, false one from far outside the accepted window.
    bool rightCode;
    std::int32_t result;  // -1: throws
    // A pointer because std::type_info cannot be copied. It is null in rows that return a result,
    // and is dereferenced just in the rows with a result of -1.
    const std::type_info* type;
    std::int32_t code;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of the raw bytes of the struct.
void PrintTo(const OnlineCase& c, std::ostream* os) { *os << c.name; }

class OathSeedsOffTest : public OTPValidatorTest,
                         public ::testing::WithParamInterface<OnlineCase> {};

// The checks after the call are the same for an accepted code, a refused one and a server error:
// one request went out with the typed code in it, and neither a seed request nor a cached seed
// followed.
TEST_P(OathSeedsOffTest, ThePasscodeGoesToTheServerAndNoSeedIsCached)
{
    const OnlineCase& c = GetParam();
    startWithSeeds(false);
    if (c.answer) server_->setEndpointAnswer(Endpoint::ValidateOath, *c.answer);
    // The wrong code lies 100 steps ahead, which is 3000 s and far beyond the method's tolerance,
    // yet it is well formed, so it is the server that refuses it.
    const std::string typed = passcode(kSeed, currentStep() + (c.rightCode ? 0 : 100));
    auto validator = validatorFor(kTotpId, "totp");

    if (c.result >= 0) {
        EXPECT_EQ(validate(*validator, typed), c.result);
    } else {
        expectCaught(validateThrows(*validator, typed), *c.type, c.code, c.text);
    }

    const auto sent = requestsTo(Endpoint::ValidateOath);
    // Fatal, because sent[0] is read next.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].request.method, "POST");
    const json body = bodyOf(sent[0]);
    EXPECT_EQ(body["type"], "oath");
    EXPECT_EQ(body["factor_id"], kTotpId);
    EXPECT_EQ(body["token"], typed);
    EXPECT_EQ(body["user_id"], "alice");
    EXPECT_TRUE(requestsTo(Endpoint::RetrieveSeed).empty());
    EXPECT_FALSE(cachedSeed(kTotpId).has_value());
}

// The refused code ends in FailLoginException and the server's error in AbortLoginException. The
// error row types the right code and answers with HTTP status 200, so what fails it is the
// "status" in the body.
INSTANTIATE_TEST_SUITE_P(
    Cases, OathSeedsOffTest,
    ::testing::Values(
        OnlineCase{"Valid", std::nullopt, true, 0, nullptr, 0, ""},
        OnlineCase{"Invalid", std::nullopt, false, -1, &typeid(nc::FailLoginException), 1438,
                   "OTP is invalid."},
        OnlineCase{"ServerError",
                   qvtestidp::jsonAnswer(200, R"({"status":"server_error","message":"boom"})"),
                   true, -1, &typeid(nc::AbortLoginException), 1386,
                   "Error trying to validate OTP remotely."}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing typed, or the capability incomplete: refused before any request, in both modes.
struct MissingInputCase {
    const char* name;
    bool storeSeeds;
    const char* tokenType;  // set on the validator after it was made
    const char* code;
    std::int32_t expected;
    const char* text;
};

void PrintTo(const MissingInputCase& c, std::ostream* os) { *os << c.name; }

class OathMissingInputTest : public OTPValidatorTest,
                         public ::testing::WithParamInterface<MissingInputCase> {};

// The refusal is the same with and without cached seeds, and it comes before any contact with the
// server, so the request count is still 0.
TEST_P(OathMissingInputTest, NothingIsSent)
{
    const MissingInputCase& c = GetParam();
    startWithSeeds(c.storeSeeds);
    auto validator = validatorFor(kTotpId, "totp");
    // The factory was given a complete capability; this replaces it. Rows about an empty code pass
    // "totp" again and change nothing here, while the row without a token type blanks it.
    validator->SetCapability(kTotpId, "oath", c.tokenType);

    expectCaught(validateThrows(*validator, c.code), typeid(nc::AbortLoginException), c.expected,
                 c.text);
    EXPECT_EQ(apiRequests(), 0u);
    EXPECT_FALSE(cachedSeed(kTotpId).has_value());
}

// Each row leaves out one thing: the empty codes come with a token type, and the missing token
// type comes with a code, so the expected error can be traced to a single cause.
INSTANTIATE_TEST_SUITE_P(
    Cases, OathMissingInputTest,
    ::testing::Values(
        MissingInputCase{"EmptyCodeSeedsOff", false, "totp", "", 1431, "Field is empty"},
        MissingInputCase{"EmptyCodeSeedsOn", true, "totp", "", 1431, "Field is empty"},
        MissingInputCase{"NoTokenType", true, "", "123456", 1430,
                         "Capability data is incomplete."}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Seeds on: a time-based method --------------------------------------------------------------

TEST_F(OTPValidatorTest, AFirstTotpPasscodeFetchesTheSeedThenEveryCheckIsLocalAndACodeCountsOnce)
{
    startWithSeeds(true);
    // Taken once, so that all codes below are placed relative to the same step.
    const std::int64_t step = currentStep();
    // A code used long ago, outside the acceptance window: the check purges it.
    {
        nc::DataStore store;
        // Ten steps back are 300 s, against a tolerance of one minute.
        nc::OTPUsageTable(store, "alice").SetOTPUsed("000000", step - 10);
    }
    auto validator = validatorFor(kTotpId, "totp");
    // A reset keeps the logon password set before it.
    validator->SetPassword(secret(kAlicePassword));
    validator->Reset();
    // The passcode is set after the reset but the password is not, so the password found in the
    // request body below must have survived it.
    validator->SetOTP(secret(passcode(kSeed, step)));
    lines_ = qvtest::unindented(qvtest::logged([&] { EXPECT_EQ(validator->Validate(), 0); }));

    const auto seedRequests = requestsTo(Endpoint::RetrieveSeed);
    ASSERT_EQ(seedRequests.size(), 1u);
    const json body = bodyOf(seedRequests[0]);
    EXPECT_EQ(body["password"], kAlicePassword);
    EXPECT_EQ(body["token"], passcode(kSeed, step));
    EXPECT_EQ(body["factor_id"], kTotpId);
    EXPECT_TRUE(logged("DEBUG", "Saving oath settings for id 7"));
    const auto cached = cachedSeed(kTotpId);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->seed, kSeed);
    EXPECT_EQ(cached->token_type, "totp");
    // This field has two meanings: for a time-based method it holds the period in seconds, for a
    // counter-based one the last counter used.
    EXPECT_EQ(cached->interval_counter, kPeriod);
    EXPECT_EQ(cached->offset, 1);
    EXPECT_EQ(cached->length, 6);
    // The passcode that fetched the seed is spent as well, although the server had already checked
    // it; the old entry beside it is gone after the same run.
    EXPECT_TRUE(codeRecordedAsUsed("alice", passcode(kSeed, step)));
    EXPECT_FALSE(codeRecordedAsUsed("alice", "000000"));

    // From now on the server hears nothing, even offline.
    const std::size_t requestsAfterSeed = apiRequests();
    probeFails();
    // The online state is remembered, so the failing probe takes effect only once that memory is
    // dropped.
    nc::getEnvironment().authenticator->InvalidateIsOnlineCache();

    // One step ahead is 30 s, inside the one-minute tolerance, and it is a different code from the
    // one already spent.
    EXPECT_EQ(validate(*validator, passcode(kSeed, step + 1)), 0);
    EXPECT_TRUE(codeRecordedAsUsed("alice", passcode(kSeed, step + 1)));

    // A repeated code aborts with 1435, whereas a code that does not match fails with 1438 below;
    // the code itself is still inside the window here.
    expectCaught(validateThrows(*validator, passcode(kSeed, step + 1)),
                 typeid(nc::AbortLoginException), 1435,
                 "Failed to validate OTP locally: OTP already used");

    // Five steps ahead are 150 s, past the tolerance of one minute.
    expectCaught(validateThrows(*validator, passcode(kSeed, step + 5)),
                 typeid(nc::FailLoginException), 1438,
                 "Failed to validate OTP locally: valid_otp=0");
    EXPECT_TRUE(logged(
        "WARN",
        "The OTP was successfully validated on the server side but validation failed locally, "
        "this is usually due to misconfiguration. Please check that the OTP settings of the "
        "enrollment realm and the API realm matches, also please check date-time configuration "
        "locally, on the server side and your mobile device."));

    EXPECT_EQ(apiRequests(), requestsAfterSeed);
}

TEST_F(OTPValidatorTest, AUsedCodeIsRefusedForEveryTotpMethodOfTheUser)
{
    qvtestidp::UserConfig alice = aliceOnServer();
    alice.oath["8"] = {kSeed, "totp", kPeriod, 0, 1, 6};  // a second app with the same seed
    startWithSeeds(true, alice);
    const std::string code = passcode(kSeed, currentStep());
    // Used codes are stored under the user's name, not under the method's id. The code spent on
    // method 7 is therefore refused for method 8, which starts without a cached seed of its own.
    EXPECT_EQ(validate(*validatorFor(kTotpId, "totp"), code), 0);

    expectCaught(validateThrows(*validatorFor("8", "totp"), code),
                 typeid(nc::AbortLoginException), 1435,
                 "Failed to validate OTP locally: OTP already used");
}

// ---- Seeds on: a counter-based method -----------------------------------------------------------

TEST_F(OTPValidatorTest, AHotpSeedIsKeptOneBelowTheServersCounterAndTheCounterFollowsEachMatch)
{
    startWithSeeds(true);
    auto validator = validatorFor(kHotpId, "hotp");

    // The server stands at 40 and looks three counters ahead, so it accepts 41 and moves there.
    // The local check then has to match the same code, which works only if the seed was cached
    // with a counter below 41; the match raises it to 41.
    EXPECT_EQ(validate(*validator, passcode(kSeed, 41)), 0);
    ASSERT_EQ(requestsTo(Endpoint::RetrieveSeed).size(), 1u);
    EXPECT_EQ(server_->oathCounter("alice", kHotpId), 41);
    ASSERT_TRUE(cachedSeed(kHotpId).has_value());
    EXPECT_EQ(cachedSeed(kHotpId)->interval_counter, 41);

    // A repeated counter-based code is refused as a mismatch, not as "already used": the cached
    // counter stands at 41 and 41 no longer lies ahead of it.
    expectCaught(validateThrows(*validator, passcode(kSeed, 41)), typeid(nc::FailLoginException),
                 1438, "Failed to validate OTP locally: valid_otp=0");

    // Two counters ahead, inside the look-ahead: accepted locally.
    EXPECT_EQ(validate(*validator, passcode(kSeed, 43)), 0);
    // The counter jumps to the one that matched, from 41 to 43, instead of advancing by one to 42.
    EXPECT_EQ(cachedSeed(kHotpId)->interval_counter, 43);
    EXPECT_EQ(requestsTo(Endpoint::RetrieveSeed).size(), 1u);
}

// ---- Seeds on: refusals of the seed request -----------------------------------------------------

struct SeedRefusalCase {
    const char* name;
    const char* password;           // the logon password typed
    bool rightCode;
    const char* directoryPassword;  // set before Validate when non-empty
    std::int32_t code;
    const std::type_info* type;
    const char* text;
    // 0 where the validator stops before sending, 1 where the server or Windows does the refusing.
    std::size_t seedRequests;
    LogLine line;  // an ERROR line expected, when its text is set
};

void PrintTo(const SeedRefusalCase& c, std::ostream* os) { *os << c.name; }

class OathSeedRefusalTest : public OTPValidatorTest,
                        public ::testing::WithParamInterface<SeedRefusalCase> {};

TEST_P(OathSeedRefusalTest, NothingIsStored)
{
    const SeedRefusalCase& c = GetParam();
    startWithSeeds(true);
    const std::int64_t step = currentStep();
    auto validator = validatorFor(kTotpId, "totp");
    // An empty entry means that the setter is not called at all, which is a different case from
    // setting an empty directory password.
    if (*c.directoryPassword != '\0') validator->SetADPassword(secret(c.directoryPassword));

    const qvtest::Caught caught =
        validateThrows(*validator, passcode(kSeed, step + (c.rightCode ? 0 : 100)), c.password);

    expectCaught(caught, *c.type, c.code, c.text);
    EXPECT_EQ(requestsTo(Endpoint::RetrieveSeed).size(), c.seedRequests);
    // The row in which Windows refuses the password names no log line, so nothing is checked for
    // it.
    if (!c.line.text.empty()) {
        EXPECT_TRUE(logged(c.line.level, c.line.text)) << c.line;
    }
    EXPECT_FALSE(cachedSeed(kTotpId).has_value());
}

// Three rows share the code 1438, so the exception type and the text are what separate a wrong
// passcode from a wrong password. In the row with the refused directory password the logon
// password is the one the server holds; that it is refused all the same shows that a directory
// password, once set, is the one sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, OathSeedRefusalTest,
    ::testing::Values(
        SeedRefusalCase{"NoLogonPassword", "", true, "", 1428, &typeid(nc::AbortLoginException),
                        "Unknown return code: 1428. ('There was an error validating the "
                        "credential: Field is empty')",
                        0, {"ERROR", "Failed to obtain OATH settings: There was an error "
                                     "validating the credential: Field is empty"}},
        SeedRefusalCase{"CodeRefused", kAlicePassword, false, "", 1438,
                        &typeid(nc::FailLoginException),
                        "Failed to validate OTP remotely: valid_otp=0.", 1,
                        {"ERROR", "Failed to obtain OATH settings: QV_AUTH_STATUS_INVALID_OTP: "
                                  "Failed to retrieve OATH settings"}},
        // The directory password the tile collected is wrong too: Windows is not asked.
        SeedRefusalCase{"DirectoryPasswordRefused", kAlicePassword, true, "Not-The-Password", 1438,
                        &typeid(nc::AbortLoginException), "User password is invalid.", 1,
                        {"ERROR", "Failed to obtain OATH settings: "
                                  "QV_AUTH_STATUS_INVALID_USER_PASS: Failed to retrieve OATH "
                                  "settings"}},
        // CORP\alice has no account Windows could accept the password of.
        SeedRefusalCase{"WindowsRefusesThePassword", "Not-The-Password", true, "", 1438,
                        &typeid(nc::AbortLoginException), "User password is invalid.", 1,
                        {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OTPValidatorTest, AnUnreachableServerAbortsWithItsConnectivityCode)
{
    startWithSeeds(true);
    probeFails();
    // Confirms the offline state before the run, so that the code 1327 below can be put down to
    // it. The probe behind this call is not among the requests counted at the end.
    ASSERT_FALSE(nc::getEnvironment().authenticator->IsOnline());
    auto validator = validatorFor(kTotpId, "totp");

    expectCaught(validateThrows(*validator, passcode(kSeed, currentStep())),
                 typeid(nc::AbortLoginException), 1327,
                 "Unknown return code: 1327. ('QV_HTTP_CANNOT_CONNECT: Failed to retrieve OATH "
                 "settings')");
    EXPECT_EQ(apiRequests(), 0u);
    EXPECT_FALSE(cachedSeed(kTotpId).has_value());
}

TEST_F(OTPValidatorTest, APasscodeAcceptedForAnAccountInAPasswordStateIsEnoughWithoutASeed)
{
    qvtestidp::UserConfig alice = aliceOnServer();
    // In this state the server accepts the passcode but hands out no seed. The validator takes the
    // acceptance as sufficient and returns 0, the same result as with a seed.
    alice.accountState = "password_expired";
    startWithSeeds(true, alice);
    auto validator = validatorFor(kTotpId, "totp");

    EXPECT_EQ(validate(*validator, passcode(kSeed, currentStep())), 0);

    EXPECT_TRUE(logged("DEBUG", "No oath settings are going to be saved. Check /oath response for "
                                "more information."));
    EXPECT_TRUE(logged("INFO", "OTP is valid but IDP didn't return OATH settings. Check /oath "
                               "response for more information."));
    EXPECT_FALSE(cachedSeed(kTotpId).has_value());
    nc::DataStore store;
    // Without a seed no local check takes place, and the passcode is not entered among the used
    // ones.
    EXPECT_FALSE(nc::OTPUsageTable(store, "alice")
                     .GetOTPUsageCount(passcode(kSeed, currentStep()).c_str()));
}

// A local account whose Windows password is not ASCII and differs from the one the identity
// server's directory holds: Windows accepts it, so the validator asks for the directory password
// and sends that one next.
TEST_F(OTPValidatorTest, AWindowsPasswordTheServerRefusesMakesTheValidatorAskForTheDirectoryOne)
{
    const std::string windowsPassword = "P\xC3\xA4ssw\xC3\xB6rd\xE2\x82\xAC";  // Pässwörd€
    const auto user = startForLocalAna(windowsPassword, "Directory-Pass-9", kSeed, 6, true);
    buildEnvironment();
    auto validator = nc::GetValidatorForCapability(user, kTotpId, "oath", "totp");
    const std::string code = passcode(kSeed, currentStep());
    // Empties the record so that the single attempt counted below is the one made by Validate.
    qvsim::clearLogonAttempts();

    // The result 4 asks for the directory password; it is neither a success nor an exception, and
    // the validator stays usable for a second call.
    EXPECT_EQ(validate(*validator, code, windowsPassword), 4);

    EXPECT_FALSE(cachedSeed(kTotpId).has_value());
    const auto attempts = qvsim::logonAttempts();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].function, "LogonUserW");
    EXPECT_EQ(attempts[0].userName, "ana");
    EXPECT_EQ(attempts[0].domain, ".");
    // This success is what decides the outcome. The same refusal by the server with a password
    // Windows rejects as well ends in an AbortLoginException, as in the WindowsRefusesThePassword
    // row above.
    EXPECT_TRUE(attempts[0].succeeded);
    ASSERT_EQ(requestsTo(Endpoint::RetrieveSeed).size(), 1u);
    EXPECT_EQ(bodyOf(requestsTo(Endpoint::RetrieveSeed)[0])["password"], windowsPassword);

    // Only the directory password is added. The passcode of the first call still stands and is
    // sent again, since the refused attempt neither spent nor cleared it.
    validator->SetADPassword(secret("Directory-Pass-9"));
    lines_ = qvtest::unindented(qvtest::logged([&] { EXPECT_EQ(validator->Validate(), 0); }));

    const auto seedRequests = requestsTo(Endpoint::RetrieveSeed);
    ASSERT_EQ(seedRequests.size(), 2u);
    EXPECT_EQ(bodyOf(seedRequests[1])["password"], "Directory-Pass-9");
    EXPECT_TRUE(cachedSeed(kTotpId).has_value());
    EXPECT_TRUE(codeRecordedAsUsed("ana", code));
}

// ---- Seeds on: records that cannot be used, writes that fail ------------------------------------

TEST_F(OTPValidatorTest, ACachedTotpSeedWithoutAPeriodIsRefusedWithoutPurgingUsedCodes)
{
    startWithSeeds(true);
    {
        nc::DataStore store;
        // Planting the record under the method's id spares the seed request. The 0 stands where
        // the period belongs, and no time step can be computed from it.
        nc::OATHTable(store, kTotpId).SetOATHSettings({kSeed, 0, 1, 6, kTotpId, "totp"});
        // Recorded at step 0, far older than any window around the current step, so a purge would
        // have removed it. That it is still there afterwards shows the refusal came first.
        nc::OTPUsageTable(store, "alice").SetOTPUsed("000000", 0);
    }
    auto validator = validatorFor(kTotpId, "totp");

    expectCaught(validateThrows(*validator, passcode(kSeed, currentStep())),
                 typeid(nc::AbortLoginException), 1425,
                 "Failed to validate OTP locally: ret=1046.");
    EXPECT_TRUE(codeRecordedAsUsed("alice", "000000"));
    EXPECT_EQ(apiRequests(), 0u);
}

struct FailedWriteCase {
    const char* name;
    const char* id;
    const char* tokenType;
    // A negative value stands for the current step, which is not known when the rows are built.
    std::int64_t counter;  // of the typed code; the current step for "totp"
    const char* trigger;
    const char* failureLine;  // the ERROR line after the exception's, up to its code
};

void PrintTo(const FailedWriteCase& c, std::ostream* os) { *os << c.name; }

class OathFailedWriteTest : public OTPValidatorTest,
                        public ::testing::WithParamInterface<FailedWriteCase> {};

// The code is right and the seed is already cached; the one thing that goes wrong is the write
// after the match. The run must still return 0, with the failure visible in the log and the stored
// state unchanged.
TEST_P(OathFailedWriteTest, TheFailureIsLoggedAndTheLogonStillSucceeds)
{
    const FailedWriteCase& c = GetParam();
    startWithSeeds(true);
    {
        nc::DataStore store;
        // The second value follows the kind of method: the period of 30 s for "totp", the last
        // used counter 40 for "hotp".
        nc::OATHTable(store, c.id).SetOATHSettings(
            {kSeed, std::string(c.tokenType) == "totp" ? kPeriod : 40, 1, 6, c.id, c.tokenType});
    }
    // Installed after the seed has been written, so that the trigger meets the validator's write
    // and not the test's own preparation.
    rawExec(c.trigger);
    const std::int64_t counter = c.counter < 0 ? currentStep() : c.counter;
    auto validator = validatorFor(c.id, c.tokenType);

    EXPECT_EQ(validate(*validator, passcode(kSeed, counter)), 0);

    // Collects the ERROR lines in their order, because the two expected ones are told apart by
    // position: the data store's exception first, the validator's own line second.
    const std::vector<std::string> errors = [&] {
        std::vector<std::string> texts;
        for (const auto& line : lines_)
            if (line.level == "ERROR") texts.push_back(line.text);
        return texts;
    }();
    ASSERT_EQ(errors.size(), 2u);
    const std::string code = "1243";  // 1224 + SQLITE_CONSTRAINT, the trigger's abort
    // Compares the beginning alone; the rest is the database's own wording.
    EXPECT_EQ(errors[0].rfind("Exception caught: (" + code + ") DataStoreTableException: ", 0),
              0u)
        << errors[0];
    EXPECT_EQ(errors[1], c.failureLine + code);
    EXPECT_EQ(apiRequests(), 0u);
    if (std::string(c.tokenType) == "hotp") {
        // The counter is still the planted 40 although the code for 41 was accepted, so the
        // refused update left nothing behind.
        EXPECT_EQ(cachedSeed(c.id)->interval_counter, 40);
    } else {
        EXPECT_FALSE(codeRecordedAsUsed("alice", passcode(kSeed, counter)));
    }
}

// Each trigger blocks one kind of write: inserting a used code for the time-based method, updating
// the counter for the counter-based one. Code 41 is the next after the planted 40 and therefore
// matches.
INSTANTIATE_TEST_SUITE_P(
    Cases, OathFailedWriteTest,
    ::testing::Values(
        FailedWriteCase{"UsedCode", kTotpId, "totp", -1,
                        "CREATE TRIGGER refuse_usage BEFORE INSERT ON otp_usage "
                        "BEGIN SELECT RAISE(ABORT, 'no more rows'); END;",
                        "Failed to stored used otp for id '7' ret: "},
        FailedWriteCase{"HotpCounter", kHotpId, "hotp", 41,
                        "CREATE TRIGGER refuse_counter BEFORE UPDATE ON oath "
                        "BEGIN SELECT RAISE(ABORT, 'counter frozen'); END;",
                        "Failed to increment counter for id '9' ret: "}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Secrets never reach the log ----------------------------------------------------------------

class OathSecretsInLogTest : public OTPValidatorTest, public ::testing::WithParamInterface<bool> {};

// Eight-digit passcodes, so that none can turn up by chance among the numbers of a log line.
TEST_P(OathSecretsInLogTest, NoPasswordPasscodeOrSeedIsWrittenAtTheMostDetailedLevel)
{
    const bool storeSeeds = GetParam();
    const std::string seed = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
    // The literal is split because "d" is a hexadecimal digit: written in one piece, the escape
    // would run on as \xB1d instead of ending after B1.
    const std::string windowsPassword = "Wi\xC3\xB1" "dows-Secret-4711";
    const std::string directoryPassword = "Directory-Secret-0815";
    const auto user = startForLocalAna(windowsPassword, directoryPassword, seed, 8, storeSeeds);
    const qvtest::TempDir logs;
    const std::string previousPath = nc::logging::setLogFilePath(logs.file("login.log"));
    // Both calls hand back the previous setting, which is put back before the log is read.
    const int previousLevel = nc::logging::exchangeLevel(nc::logging::XTRCE);
    // Built after the log was redirected and raised, so the lines written while building are
    // searched too.
    buildEnvironment();
    std::vector<std::string> secrets = {windowsPassword, directoryPassword, seed};

    auto validator = nc::GetValidatorForCapability(user, kTotpId, "oath", "totp");
    const std::int64_t step = currentStep();
    // With seeds cached, the four codes lead through different paths: the first fetch with its
    // question for the directory password, a local match, a repeated code, and a code 40 steps or
    // 20 minutes ahead that does not match.
    for (std::int64_t counter : {step, step + 1, step + 1, step + 40}) {
        const std::string code = passcode(seed, counter, 8);
        secrets.push_back(code);
        validator->SetPassword(secret(windowsPassword));
        validator->SetOTP(secret(code));
        // Refusals are part of the plan and are dropped here, since this test judges the log and
        // not the results.
        try {
            if (validator->Validate() == nc::Validator::InputRequired) {
                validator->SetADPassword(secret(directoryPassword));
                validator->Validate();
            }
        } catch (const nc::Exception&) {
        }
    }
    // Destroyed while the log is still redirected, so that anything written on the way out is
    // searched as well.
    validator.reset();

    nc::logging::exchangeLevel(previousLevel);
    nc::logging::setLogFilePath(previousPath);
    std::string log;
    // Reads every file in the directory, not just login.log, so output that went to another file
    // there is covered.
    for (const auto& entry : std::filesystem::directory_iterator(logs.path()))
        log += qvtest::readFile(entry.path().string());
    // The validator's traces and the request bodies, with their secrets redacted, are there.
    ASSERT_NE(log.find("OTPValidator::Validate"), std::string::npos);
    // Fatal, like the check before it: an empty or sparse log would pass the search for secrets
    // without proving anything.
    ASSERT_NE(log.find("[redacted]"), std::string::npos);
    // Shows that a request carrying secrets did go out in this mode, so there was something to
    // redact.
    EXPECT_EQ(requestsTo(storeSeeds ? Endpoint::RetrieveSeed : Endpoint::ValidateOath).empty(),
              false);
    for (const std::string& value : secrets)
        EXPECT_EQ(log.find(value), std::string::npos) << "a secret was logged: " << value;
}

// Both modes are needed because they send different requests: with seeds the password and the
// passcode go to the seed endpoint, without them the passcode goes to the validation endpoint.
INSTANTIATE_TEST_SUITE_P(Modes, OathSecretsInLogTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SeedsOn" : "SeedsOff"; });

}  // namespace
