// Rules of the configuration reader that depend on how the computer is joined. The join type is
// computed once per process, so every test sets the machine up before its first read (CTest runs
// each test in a process of its own).
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/sim/domain.h"
#include "platform/sim/machine.h"
#include "tests/storage/configuration_test_support.h"
#include "tests/support/stderr_capture.h"

namespace {

using qvtest::json;
using qvtest::minimalDocument;
using qvtest::readDocument;
using qvtest::readingError;

// Every test here works on process-wide state: the simulated machine and the log level. SetUp and
// TearDown both reset the machine, and the log level that SetUp replaces is put back at the end.
class ConfigurationOnMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        // exchangeLevel hands back the level it replaces; level_ keeps it for TearDown.
        level_ = nc::logging::exchangeLevel(nc::logging::DEBUG);
        nc::logging::threadLogState().firstLine = false;
    }
    void TearDown() override
    {
        nc::logging::exchangeLevel(level_);
        qvsim::reset();
    }
    // Must run before the first read of the test. No joinDomain call is made, so the computer
    // belongs to Azure AD and to no domain of its own.
    static void azureOnly()
    {
        qvsim::setWorkgroup("WORKGROUP");
        qvsim::joinAzureAD();
    }
    // Puts one member under mfa_policies of an otherwise plain document. The value goes in as
    // given, so a test can also pass something that is no policy, such as the number 5.
    static json withPolicy(const char* member, json policy)
    {
        json document = minimalDocument();
        document["mfa_policies"][member] = std::move(policy);
        return document;
    }

private:
    int level_ = 0;
};

TEST_F(ConfigurationOnMachine, OrganisationalUnitsAreRefusedOnAzureOnlyComputers)
{
    azureOnly();
    const char* message = "JSON Validation: The setting 'user_organizational_units' it's not "
                          "supported for AzureAD's computers.";
    // The number 5 is not an object, yet the message is about the computer: the join is checked
    // before the shape of the value. The second document is well formed and names its domain, and
    // gets the same answer.
    EXPECT_EQ(readingError(withPolicy("user_organizational_units", 5)), message);
    EXPECT_EQ(readingError(withPolicy("user_organizational_units",
                                      {{"policy", "bypass_mfa"},
                                       {"organizational_units", {"OU=Sales,DC=corp"}}})),
              message);
}

TEST_F(ConfigurationOnMachine, BareGroupNamesAreRefusedOnAzureOnlyComputers)
{
    azureOnly();
    EXPECT_EQ(readingError(withPolicy("user_groups", {{"policy", "bypass_mfa"}, {"groups", {"G"}}})),
              "JSON Validation: user_groups unsupported group");

    // The same holds for the group list of an old document.
    json legacy = minimalDocument();
    legacy["conf_version"] = 8;
    // With conf_version 12 this key is ignored, whatever its value. Version 8 makes the reader use
    // it, and the empty texts around G do not change the result.
    legacy["group_bypass"] = {"", "G", ""};
    EXPECT_EQ(readingError(legacy), "JSON Validation: user_groups unsupported group");
}

TEST_F(ConfigurationOnMachine, AzureAdGroupsAreRefusedEverywhere)
{
    qvsim::joinDomain("CORP", "corp.example.com");
    // The capture has to start before the read, which is when the warning is written.
    qvtest::StderrCapture capture;
    // One refused group is enough to refuse the whole list, although CORP\ok stands beside it.
    EXPECT_EQ(readingError(withPolicy("user_groups",
                                      {{"policy", "bypass_mfa"}, {"groups", {"azuread\\x", "CORP\\ok"}}})),
              "JSON Validation: user_groups unsupported group");
    const auto lines = qvtest::logLines(capture.text());
    const qvtest::LogLine warning{"WARN", "AzureAD groups are not supported for group bypass: azuread\\x"};
    // The error does not name the group, only the warning does. Searching all the lines lets other
    // log output appear around it.
    EXPECT_NE(std::find(lines.begin(), lines.end(), warning), lines.end()) << capture.text();
}

TEST_F(ConfigurationOnMachine, OrganisationalUnitsTakeTheDomainOfAJoinedComputer)
{
    qvsim::joinDomain("CORP", "corp.example.com");
    const nc::Configuration c = readDocument(withPolicy(
        "user_organizational_units", {{"policy", "request_mfa"}, {"organizational_units", {"OU=Sales"}}}));
    ASSERT_TRUE(c.mfa_policies && c.mfa_policies->user_organizational_units);
    // The unit has no DC part and is accepted because the computer has a domain. The entry keeps
    // the text of the document; nothing is appended to it.
    EXPECT_EQ(c.mfa_policies->user_organizational_units->entries,
              std::vector<std::string>{"OU=Sales"});
    EXPECT_EQ(c.mfa_policies->user_organizational_units->policy, nc::kMfaPolicyRequest);
}

TEST_F(ConfigurationOnMachine, OrganisationalUnitsWithoutDomainAreRefusedOnWorkgroupComputers)
{
    qvsim::setWorkgroup("WORKGROUP");
    EXPECT_EQ(readingError(withPolicy("user_organizational_units",
                                      {{"policy", "bypass_mfa"}, {"organizational_units", {"OU=Sales"}}})),
              "JSON Validation: user_organizational_units invalid format: Unable to parse User "
              "Organizational Unit from configuration");
    // Same computer, same process: DC parts in the unit itself make up for the missing domain.
    const nc::Configuration c = readDocument(withPolicy(
        "user_organizational_units",
        {{"policy", "bypass_mfa"}, {"organizational_units", {"OU=Sales,DC=corp,DC=example"}}}));
    EXPECT_TRUE(c.mfa_policies && c.mfa_policies->user_organizational_units);
}

}  // namespace
