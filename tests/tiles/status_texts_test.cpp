// The sentence each program error code turns into, and the lines the translation logs.
//
// Code 1390 depends on the installation flag, which a process reads once and keeps; its two
// tests therefore each need a process of their own (CTest runs each test of this program in its
// own process) and set the machine up before anything asks for the flag. No other test here
// reaches 1390.
#include "tiles/credential.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "runtime/message_table.h"
#include "runtime/messages.h"
#include "storage/preferences.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"

namespace {

using kestrov::Credential;
using qvtest::LogLine;

// Counts the reads of the message table while installed.
std::atomic<int> tableReads{0};
const nc::i18n::MessageTable& countingTable()
{
    ++tableReads;
    return nc::i18n::getMessageTable("en_US");
}

class StatusTexts : public qvtest::SimulatedMachineTest {
protected:
    void TearDown() override
    {
        nc::i18n::setMessageTableSource(nullptr);
        SimulatedMachineTest::TearDown();
    }

    // The WARN and ERROR lines written while `code` was translated, and the sentence.
    static std::pair<std::string, std::vector<LogLine>> translate(int code)
    {
        std::string text;
        std::vector<LogLine> lines = qvtest::logged([&] { text = Credential::translateStatus(code); });
        std::vector<LogLine> notable;
        for (LogLine& line : lines)
            if (line.level == "WARN" || line.level == "ERROR") notable.push_back(std::move(line));
        return {text, notable};
    }
};

TEST_F(StatusTexts, ZeroIsTheEmptyTextWithoutReadingAnyMessage)
{
    nc::i18n::setMessageTableSource(countingTable);
    const auto [text, lines] = translate(0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(tableReads.load(), 0);
    EXPECT_TRUE(lines.empty());
    // The counting source does see a real translation.
    EXPECT_EQ(Credential::translateStatus(1135), nc::i18n::getMessage(59));
    EXPECT_EQ(tableReads.load(), 2);
}

TEST_F(StatusTexts, EachListedCodeGivesItsMessageWithoutAWarning)
{
    const struct {
        int code;
        int messageId;
    } cases[] = {
        {1135, 59}, {1137, 60},  {1425, 60},  {1430, 60},  {1326, 69},  {1327, 69},  {1328, 69},
        {1337, 69}, {1375, 62},  {1377, 64},  {1382, 53},  {1383, 51},  {1384, 65},  {1385, 66},
        {1386, 61}, {1388, 61},  {1392, 150}, {1426, 68},  {1427, 74},  {1428, 72},  {1429, 75},
        {1431, 73}, {1432, 112}, {1433, 67},  {1434, 37},  {1435, 120}, {1436, 38},  {1437, 70},
        {1438, 49}, {1440, 171}, {1441, 71},  {1442, 76},  {1443, 170}, {1444, 172},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto [text, lines] = translate(c.code);
        EXPECT_EQ(text, nc::i18n::getMessage(c.messageId));
        EXPECT_FALSE(text.empty());
        EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    }
    // Spot checks of the wording itself.
    EXPECT_EQ(Credential::translateStatus(1327), "Server connection lost.");
    EXPECT_EQ(Credential::translateStatus(1434), "User authentication failed.");
    EXPECT_EQ(Credential::translateStatus(1426), "The login attempt timed out.");
}

TEST_F(StatusTexts, AServerThatRefusesTheProgramsCredentialsIsLoggedAsASetUpFault)
{
    const auto [text, lines] = translate(1338);
    EXPECT_EQ(text, nc::i18n::getMessage(84));
    EXPECT_EQ(lines, (std::vector<LogLine>{
                         {"ERROR", "Unable to validate API, please check computer clock, api id "
                                   "and api secret on the config"}}));
}

TEST_F(StatusTexts, AnyOtherCodeIsAFailedAuthenticationWithOneWarning)
{
    // 5422 is a Win32 ERROR_LOGON_FAILURE carried as 4096 + 1326, not the program code 1326.
    const int codes[] = {1439, 1046, 5422, 1024, 1136, 1139, 1329, 1336, 1376, 1378,
                         1381, 1387, 1389, 1391, 1445, 1, -1};
    for (const int code : codes) {
        SCOPED_TRACE(code);
        const auto [text, lines] = translate(code);
        EXPECT_EQ(text, "User authentication failed.");
        EXPECT_EQ(lines, (std::vector<LogLine>{
                             {"WARN", "unhandled error code in translateStatus: " +
                                          std::to_string(code)}}));
    }
}

// ---- 1390: each test in a process of its own --------------------------------------------------

TEST_F(StatusTexts, OfflineWithoutMethodsBeforeTheFirstServerConnectionCallsForTheAdministrator)
{
    nc::Preferences().set<int>("installed_without_idp", 0);  // only the row's existence counts
    const auto [text, lines] = translate(1390);
    EXPECT_EQ(text, nc::i18n::getMessage(47));
    EXPECT_EQ(text.rfind("Warning! You are attempting to log in without a connection to the "
                         "Trellium, ",
                         0),
              0u)
        << text;
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
}

TEST_F(StatusTexts, OfflineWithoutMethodsOnAConnectedInstallationSaysOffline)
{
    const auto [text, lines] = translate(1390);
    EXPECT_EQ(text, nc::i18n::getMessage(111));
    EXPECT_EQ(text.rfind("You are attempting to log in while offline", 0), 0u) << text;
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
}

}  // namespace
