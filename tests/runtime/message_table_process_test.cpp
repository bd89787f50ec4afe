// The process-wide message table (the first caller's language decides) and where getMessage
// takes its table from. The first test must be the process's first use of the table.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/message_table.h"
#include "runtime/messages.h"
#include "tests/support/stderr_capture.h"

namespace {

using nc::i18n::getMessage;
using nc::i18n::MessageTable;
using qvtest::LogLine;

// The registered source and the level are process-wide, so both are put back after each test. The
// process table itself cannot be reset here, which is why the order of the tests matters.
class ProcessMessageTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLevel_ = nc::logging::exchangeLevel(nc::logging::DEBUG);
        // Without this, the thread's first log line would bring its separator lines into the
        // captured output.
        nc::logging::threadLogState().firstLine = false;
    }
    void TearDown() override
    {
        nc::i18n::setMessageTableSource(nullptr);
        nc::logging::exchangeLevel(savedLevel_);
    }

private:
    int savedLevel_ = 0;
};

TEST_F(ProcessMessageTable, FirstCallerDecidesTheLanguage)
{
    qvtest::StderrCapture capture;
    // The capture has to exist before this call, because the refusals are logged only while the
    // table is being built: "en-US" is refused, then its short form "en", and English is used in
    // the end.
    const MessageTable& first = nc::i18n::getMessageTable("en-US");
    EXPECT_EQ(first, nc::i18n::loadLanguageTable("en_US"));
    const std::string refused = "' language code. Not suported, error: 1024";
    EXPECT_EQ(qvtest::logLines(capture.text()),
              (std::vector<LogLine>{
                  {"DEBUG", "Exception: Invalid language code: Invalid 'en-US" + refused},
                  {"DEBUG", "Exception: Invalid language code: Invalid 'en" + refused}}));

    capture.clear();
    // Comparing addresses shows that a later language is ignored, and the empty log shows that
    // "de_DE" was not even tried.
    EXPECT_EQ(&nc::i18n::getMessageTable("de_DE"), &first);
    EXPECT_EQ(&nc::i18n::getMessageTable(""), &first);
    EXPECT_EQ(capture.text(), "");
}

TEST_F(ProcessMessageTable, WithoutARegisteredSourceTheProcessTableIsUsed)
{
    qvtest::StderrCapture capture;
    EXPECT_EQ(getMessage(68), "The login attempt timed out.");
    EXPECT_EQ(getMessage(48, "D"), "Log on to: D");
    EXPECT_EQ(getMessage(122, "3", "phone"), "Tap '3' character on your phone");
    EXPECT_EQ(capture.text(), "");
    // The ids in the table run from 0 to 374, so these two lie just outside either end.
    for (const int id : {375, -1}) {
        try {
            getMessage(id);
            ADD_FAILURE() << "nothing thrown for id " << id;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid map<K, T> key");
        }
    }
}

// Shares id 68 with the process table, lacks 48 and adds 1000, so each lookup tells which table
// answered.
const MessageTable& customTable()
{
    static const MessageTable table{{68, "Timed out after %s %s"}, {1000, "Only here"}};
    return table;
}

TEST_F(ProcessMessageTable, ARegisteredSourceIsUsedUntilItIsRemoved)
{
    nc::i18n::setMessageTableSource(&customTable);
    EXPECT_EQ(getMessage(68, "5", "minutes"), "Timed out after 5 minutes");
    EXPECT_EQ(getMessage(1000), "Only here");
    // A registered table replaces the process table entirely: id 48 exists only in the latter and
    // is not looked up there.
    EXPECT_THROW(getMessage(48, "D"), std::out_of_range);

    nc::i18n::setMessageTableSource(nullptr);
    EXPECT_EQ(getMessage(68), "The login attempt timed out.");
    // After removal, id 1000 is unknown again while id 68 has its English text back.
    EXPECT_THROW(getMessage(1000), std::out_of_range);
}

}  // namespace
