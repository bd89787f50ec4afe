// The full enumeration on a computer outside a domain: the users to show (LogonUI's array, the
// session's user in an unlock, the last user without an array), one password tile per user in
// the order of the qualified names, the summary and the default, the refresh thread started once
// per provider, and the previous list released on every rebuild.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/ole32.h"
#include "platform/sim/sessions.h"
#include "runtime/text_conversion.h"
#include "storage/preferences.h"
#include "tests/provider/enumeration_fixture.h"
#include "tiles/field_ids.h"

namespace {

using qvtest::LogLine;
using qvtest::enumeration::Count;
using qvtest::enumeration::EnumerationTest;

// A tile's text value of `field`, as LogonUI reads it.
std::string stringValue(const std::shared_ptr<kestrov::Credential>& tile, kestrov::FieldId field)
{
    LPWSTR text = nullptr;
    if (FAILED(tile->GetStringValue(kestrov::toIndex(field), &text)) || text == nullptr)
        return "<none>";
    std::u16string value(text);
    CoTaskMemFree(text);
    return nc::wideToUtf8(value);
}

std::size_t countOf(const std::vector<LogLine>& lines, const LogLine& line)
{
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST_F(EnumerationTest, LogonWithAUserArrayShowsOnePasswordTilePerUserInNameOrder)
{
    start(CPUS_LOGON, {"demo", "alice"});
    qvtest::StderrCapture capture;
    const Count answer = enumerate();
    EXPECT_EQ(answer.hr, S_OK);
    EXPECT_EQ(answer.count, 2u);
    EXPECT_EQ(answer.defaultTile, 0u);
    EXPECT_EQ(answer.autoLogon, FALSE);

    const auto list = tiles();
    ASSERT_EQ(list.size(), 2u);
    const std::vector<std::string> expectedUsers = {".\\alice", ".\\demo"};
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(expectedUsers[i]);
        EXPECT_TRUE(isPasswordTile(list[i]));
        EXPECT_EQ(userOf(list[i]), expectedUsers[i]);
        EXPECT_EQ(list[i]->_getTileImageId(), 108u);
        EXPECT_EQ(stringValue(list[i], kestrov::FieldId::Title), "Password");
        EXPECT_TRUE(has(lines(capture), "INFO",
                        "Adding Password credential for user '" + expectedUsers[i] +
                            "' (Id=" + list[i]->getId() + ")"));
    }
    EXPECT_TRUE(has(lines(capture), "INFO",
                    "Added 2 credentials, default: '" + list[0]->getId() + "' idx: 0"));
    EXPECT_TRUE(has(lines(capture), "DEBUG", "Loading users from array supplied by LogonUI"));
    EXPECT_EQ(countOf(lines(capture), {"DEBUG", "Launching background task: "
                                                "Provider::_monitor_refresh_events_thread"}),
              1u);

    // A rebuild makes new tiles, releases the old list and starts no second refresh thread.
    capture.clear();
    const Count again = enumerate();
    EXPECT_EQ(again.hr, S_OK);
    EXPECT_EQ(again.count, 2u);
    const auto rebuilt = tiles();
    ASSERT_EQ(rebuilt.size(), 2u);
    EXPECT_NE(rebuilt[0]->getId(), list[0]->getId());
    EXPECT_EQ(userOf(rebuilt[0]), ".\\alice");
    EXPECT_TRUE(has(lines(capture), "DEBUG", "Releasing previous credentials: 2"));
    EXPECT_EQ(countOf(lines(capture), {"DEBUG", "Launching background task: "
                                                "Provider::_monitor_refresh_events_thread"}),
              0u);
}

TEST_F(EnumerationTest, UnlockWithoutAUserArrayShowsTheUserOfTheSession)
{
    qvsim::Session session;
    session.domain = qvtest::enumeration::kComputer;
    session.userName = "demo";
    qvsim::setSession(session);
    start(CPUS_UNLOCK_WORKSTATION, {});
    qvtest::StderrCapture capture;
    const Count answer = enumerate();
    EXPECT_EQ(answer.hr, S_OK);
    ASSERT_EQ(answer.count, 1u);
    EXPECT_EQ(answer.defaultTile, 0u);
    const auto list = tiles();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(isPasswordTile(list[0]));
    EXPECT_EQ(userOf(list[0]), ".\\demo");
    EXPECT_EQ(list[0]->getUser()->sid, demoSid_);
    EXPECT_TRUE(has(lines(capture), "DEBUG", "Loading current user from WST Session."));
}

TEST_F(EnumerationTest, LogonWithoutAUserArrayShowsTheLastUserWhoSignedIn)
{
    start(CPUS_LOGON, {});
    nc::Preferences().SetLastAuthenticatedUserSid(demoSid_);
    qvtest::StderrCapture capture;
    const Count answer = enumerate();
    EXPECT_EQ(answer.hr, S_OK);
    ASSERT_EQ(answer.count, 1u);
    const auto list = tiles();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(isPasswordTile(list[0]));
    EXPECT_EQ(userOf(list[0]), ".\\demo");
    EXPECT_TRUE(has(lines(capture), "DEBUG", "Loading last user from storage or system"));
    EXPECT_TRUE(has(lines(capture), "DEBUG", "Loaded 1 user(s)"));
}

}  // namespace
