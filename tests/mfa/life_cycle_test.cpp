// The multi-factor tile's construction, selection, deselection and background load, on a real
// provider, against the test identity server, driven as LogonUI drives a tile.
#include <gtest/gtest.h>

#include <string>

#include "platform/ole32.h"
#include "tests/mfa/mfa_fixture.h"

namespace qvtest::mfa {
namespace {

using MfaConstruction = MfaTileTest;

TEST_F(MfaConstruction, NamesTheUserAndAnswersItsSid)
{
    installWithProvider();
    StderrCapture capture;
    qvlogonui::TileDriver& withUser = makeTile(alice());
    const std::string id = tile(0).getId();
    EXPECT_TRUE(has(lines(capture), "DEBUG",
                    "Creating MFA credential with Id: '" + id + "' for 'CORP\\alice'"));
    EXPECT_EQ(tile(0)._getTileImageId(), 100u);

    LPWSTR sid = nullptr;
    ASSERT_EQ(tile(0).GetUserSid(&sid), S_OK);
    ASSERT_NE(sid, nullptr);
    EXPECT_EQ(std::u16string(sid), u"S-1-5-21-1004336348-1177238915-682003330-1201");
    CoTaskMemFree(sid);

    capture.clear();
    makeTile(nullptr);
    EXPECT_TRUE(has(lines(capture), "DEBUG",
                    "Creating MFA credential with Id: '" + tile(1).getId() + "' for 'OtherUser'"));
    sid = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(tile(1).GetUserSid(&sid), S_FALSE);
    EXPECT_EQ(sid, nullptr);
    (void)withUser;
}

}  // namespace
}  // namespace qvtest::mfa
