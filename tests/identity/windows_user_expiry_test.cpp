// The password expiry a kestrov::User reads while it is built: the directory's date for a domain
// user when the feature is on, and 0 without a directory question for a local account, an
// Azure-only computer or the feature off. A real slapd, the real preferences and data store
// files; the process environment is built once per process, so CTest runs every test in its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "environment/environment.h"
#include "identity/windows_user/windows_user.h"
#include "platform/sim/directory.h"
#include "platform/sim/machine.h"
#include "platform/sim/registry.h"
#include "runtime/module_thread.h"
#include "storage/preferences.h"
#include "tests/directory/machine_test.h"
#include "tests/storage/configuration_test_support.h"
#include "tests/support/corp_machine.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_directory.h"
#include "tools/qvconf/qvconf.h"

namespace {

using json = nlohmann::json;
namespace corp = qvtest::corp;

constexpr std::int64_t kTicksPerSecond = 10000000;
// Ticks of 100 ns between 1601, where Windows file times start, and 1970, where the Unix seconds
// of kNow start.
constexpr std::int64_t kEpochDifference = 116444736000000000LL;
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kNow = 1765000000;

// One machine per test instance. An alertDays of 0 turns the expiry feature off.
struct Setting {
    int alertDays;
    qvtest::Membership membership;
};

class WindowsUserExpiryTest : public qvtest::SimulatedMachineTest,
                              public ::testing::WithParamInterface<Setting> {
protected:
    void SetUp() override
    {
        // The order matters: the simulated machine comes first, then the accounts, the membership,
        // the clock, the directory and the configuration, and the environment that depends on them
        // is built last.
        SimulatedMachineTest::SetUp();
        demoSid_ = corp::setUp(false);
        // Set after corp::setUp, so that the membership of the parameter is the one that holds.
        qvtest::setMembership(GetParam().membership);
        // The simulated clock takes ticks since 1970, without the epoch shift that the directory's
        // attribute needs. For jdoe, 1765000000 + 604800 gives 1765604800 seconds, stored in the
        // directory as 134100784000000000.
        qvsim::setSystemTime(kNow * kTicksPerSecond);
        directory_.emplace();
        directory_->serve();
        // jdoe's password expires in seven days.
        directory_->add(std::string("dn: ") + qvtest::TestDirectory::kUserDn +
                        "\nchangetype: modify\nreplace: msDS-UserPasswordExpiryTimeComputed\n"
                        "msDS-UserPasswordExpiryTimeComputed: " +
                        std::to_string((kNow + 7 * kDay) * kTicksPerSecond + kEpochDifference) +
                        "\n\n");
        json document = qvtest::minimalDocument();
        document["apis"][0]["host"] = "https://127.0.0.1:1/r";
        document["password_expiration_alert"] = GetParam().alertDays;
        document["ldap_timeout"] = 30;
        qvconf::writeConfiguration(document.dump(), std::nullopt);
        qvtest::StderrCapture quiet;
        // The environment is built once per process, so it is built here, after the configuration
        // is written; a later change to the file could not be relied on to reach it.
        nc::getEnvironment();
    }
    void TearDown() override
    {
        // A refresh thread may still hold a connection, so the threads must end before the
        // connections are counted and before the directory and the machine go away.
        EXPECT_TRUE(qvtest::eventually([] { return nc::moduleReferenceCounter().load() == 0; }))
            << "a refresh thread is still running";
        EXPECT_EQ(qvsim::liveLdapConnections(), 0u);
        directory_.reset();
        SimulatedMachineTest::TearDown();
    }

    std::string demoSid_;
    // Optional, so that SetUp can start the server once the machine is ready and TearDown can stop
    // it before the machine is torn down.
    std::optional<qvtest::TestDirectory> directory_;
};

using FeatureOnDomainJoined = WindowsUserExpiryTest;

TEST_P(FeatureOnDomainJoined, ADomainUserGetsTheDirectorysDateAndALocalAccountNone)
{
    const kestrov::User jdoe(corp::kJdoeSid);
    EXPECT_EQ(jdoe.passwordExpiryDate(), kNow + 7 * kDay);
    // The connection made for jdoe is the baseline: the count must still be 1 after demo is built.
    EXPECT_EQ(qvsim::ldapConnections().size(), 1u);

    const kestrov::User demo(demoSid_);
    // Stops here if demo is not local, as the 0 below would then say nothing about local accounts.
    ASSERT_TRUE(demo.domain.isLocal());
    EXPECT_EQ(demo.passwordExpiryDate(), 0);
    EXPECT_EQ(qvsim::ldapConnections().size(), 1u) << "the directory is not asked for demo";
}

TEST_P(FeatureOnDomainJoined, APreferencesFileThatCannotBeOpenedGivesNoDateAndTheUserIsBuilt)
{
    // The stored date is one day ahead and the directory's is seven, so the 0 expected below shows
    // that neither was used. The temporary Preferences is gone before the machine's GUID changes.
    nc::Preferences("jdoe").set<long long>("user_password_expiry_time_computed", kNow + kDay);
    // The preferences file is keyed for the machine it was made on.
    qvsim::setRegistryString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                             "11111111-2222-3333-4444-555555555555");
    std::unique_ptr<kestrov::User> jdoe;
    qvtest::StderrCapture log;
    jdoe = std::make_unique<kestrov::User>(corp::kJdoeSid);
    EXPECT_EQ(jdoe->name, "jdoe");
    EXPECT_EQ(jdoe->passwordExpiryDate(), 0);
    bool found = false;
    // rfind from position 0 is a prefix test: the level, the message and the code 1250 are fixed,
    // while the text after them may vary.
    for (const auto& line : qvtest::unindented(qvtest::logLines(log.text())))
        if (line.level == "ERROR" &&
            line.text.rfind("Exception caught when trying to get password expiry date: (1250) ",
                            0) == 0)
            found = true;
    EXPECT_TRUE(found) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Expiry, FeatureOnDomainJoined,
                         ::testing::Values(Setting{14, qvtest::Membership::kDomain}),
                         [](const auto&) { return std::string("Domain"); });

// Without the feature, and on a computer joined to Azure AD only, no date is read at all.
using NoDateRead = WindowsUserExpiryTest;

TEST_P(NoDateRead, NoUserGetsADateAndTheDirectoryIsNotAsked)
{
    std::unique_ptr<kestrov::User> user;
    // The Azure-only machine has no domain account to resolve, so bob is built there with his UPN,
    // domain and SID all given.
    if (GetParam().membership == qvtest::Membership::kAzureOnly)
        user = std::make_unique<kestrov::User>(corp::kBobUpn, "AzureAD", corp::kBobSid);
    else
        user = std::make_unique<kestrov::User>(corp::kJdoeSid);
    // A filled name shows that the user was resolved, so the 0 is not just the state of an empty
    // user.
    EXPECT_FALSE(user->name.empty());
    EXPECT_EQ(user->passwordExpiryDate(), 0);
    EXPECT_TRUE(qvsim::ldapConnections().empty());
}

// Each setting lacks just one condition for a date: the first has the domain but no alert days,
// the second has the alert days but no domain.
INSTANTIATE_TEST_SUITE_P(Expiry, NoDateRead,
                         ::testing::Values(Setting{0, qvtest::Membership::kDomain},
                                           Setting{14, qvtest::Membership::kAzureOnly}),
                         [](const auto& info) {
                             // Only one setting has 0 alert days, so this test alone gives the two
                             // instances the distinct names GoogleTest requires.
                             return info.param.alertDays == 0 ? std::string("FeatureOff")
                                                              : std::string("AzureOnly");
                         });

}  // namespace
