// Whatever the user types for a second factor stays out of the log file, even with the log at
// its most detailed level.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "tests/support/secret_scan.h"
#include "tests/validators/validator_machine.h"
#include "validators/validator_factory.h"

namespace {

using qvtest::validators::kFactorId;
using qvtest::validators::kPasscode;
using qvtest::validators::kPin;
using qvtest::validators::kYubikeyCode;
using qvtest::validators::secure;
using qvtest::validators::ValidatorMachineTest;

// Turns the log up to XTRCE, sends it to a file under the test's root, and runs several kinds of
// validator with right and wrong input. It then searches the file for the typed values. The log
// must be redirected after install and before the first run, and the file is read only after the
// earlier path and level are back.
class ValidatorSecretsTest : public ValidatorMachineTest {};

TEST_F(ValidatorSecretsTest, TypedSecretsNeverReachTheLogFile)
{
    install();
    const std::string logFile = root_.path() + "/validators.log";
    const int level = nc::logging::exchangeLevel(nc::logging::XTRCE);
    const std::string previous = nc::logging::setLogFilePath(logFile);

    const std::string password = "Winter2026!Pw";
    const auto run = [&](const std::string& type, const auto& prepare) {
        const auto validator = nc::GetValidatorForCapability(makeAlice(), kFactorId, type, "");
        validator->SetPassword(secure(password));
        prepare(*validator);
        // A machine may need several calls, so Validate is repeated until Done or an exception.
        // The limit of three ends a run that keeps waiting, as push_accept may with nobody to
        // accept.
        for (int call = 0; call < 3; ++call) {
            try {
                if (validator->Validate() == nc::Validator::Done) return;
            } catch (const nc::Exception&) {
                // A refusal is an expected end for the wrong values; what matters is what it
                // logged on the way.
                return;
            }
        }
    };
    // Right and wrong values, so that refusals are logged too.
    for (const std::string& pin : {std::string(kPin), std::string("97531")}) {
        run("pin", [&](nc::Validator& v) { v.SetOTP(secure(pin)); });
    }
    for (const std::string& code : {std::string(kYubikeyCode), std::string("vvvvvvcurikh")}) {
        run("yubikey", [&](nc::Validator& v) { v.SetOTP(secure(code)); });
    }
    for (const std::string& code : {std::string(kPasscode), std::string("864209")}) {
        run("sms", [&](nc::Validator& v) { v.SetOTP(secure(code)); });
    }
    for (const std::string& answer : {std::string("blue"), std::string("turquoise")}) {
        run("kbq", [&](nc::Validator& v) {
            v.SetQuestions({secure("q1"), secure("q2")});
            v.SetAnswers({secure(answer), secure("rex")});
        });
    }
    run("push_accept", [](nc::Validator&) {});

    // Restored before the checks, because a failing ASSERT leaves the test at once and would skip
    // it.
    nc::logging::setLogFilePath(previous);
    nc::logging::exchangeLevel(level);

    std::ifstream in(logFile);
    std::stringstream content;
    content << in.rdbuf();
    const std::string log = content.str();
    // An empty or missing log would contain no secret either, so the searches below count only
    // once a known trace line is found.
    ASSERT_NE(log.find("nc::PINValidator::Validate"), std::string::npos) << "nothing was logged";
    for (const std::string& secret : {password, std::string(kPin), std::string("97531"),
                                     std::string(kYubikeyCode), std::string("vvvvvvcurikh"),
                                     std::string(kPasscode), std::string("864209"),
                                     std::string("turquoise")}) {
        EXPECT_EQ(qvtest::findSecret(log, secret), std::string::npos) << secret << " is in the log";
    }
}

}  // namespace
