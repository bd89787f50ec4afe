// What a user holds beyond its identity: the passwords of the current attempt, the last-user
// mark, its one-line dump, and the login-flow status with its expiry on the simulated uptime.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "runtime/text_conversion.h"
#include "tests/directory/machine_test.h"
#include "user_records/user/lightweight_user.h"
#include "user_records/user/user.h"

namespace {

using nc::LoginFlow::LoginFlowStatus;
using nc::domain::Domain;
using qvtest::LogLine;

using UserStateTest = qvtest::MachineTest;

nc::SecureWString secure(const std::u16string& text) { return {text.data(), text.size()}; }
std::u16string plain(const nc::SecureWString& text) { return std::u16string(text.view()); }

LoginFlowStatus askForSecondFactor(std::uint64_t minutes)
{
    return LoginFlowStatus(nc::LoginFlow::kAskForSecondFactor,
                           {nc::Capability("f1", "+34 600 000 001", "sms", "", 0),
                            nc::Capability("f2", "authenticator", "oath", "totp", 0)},
                           "", nc::LoginFlow::kCapabilities, minutes, false);
}

// ---- Passwords ----------------------------------------------------------------------------------

TEST_F(UserStateTest, PasswordsComeBackAsTheyWereSet)
{
    nc::User user;
    EXPECT_TRUE(user.GetPassword().empty());
    EXPECT_TRUE(user.GetNewPassword().empty());

    for (const std::u16string password : {u"Pässwörd-1", u"second 🔑 try", u"x", u""}) {
        SCOPED_TRACE(nc::wideToUtf8(password));
        user.SetPassword(secure(password));
        EXPECT_EQ(plain(user.GetPassword()), password);
    }

    user.SetPassword(secure(u"Pässwörd-1"));
    user.SetNewPassword(secure(u"Nëw-Pässwörd-2"));
    EXPECT_EQ(plain(user.GetNewPassword()), u"Nëw-Pässwörd-2");
    // The two are kept apart: the tile reads the new one while the old one still logs on.
    EXPECT_EQ(plain(user.GetPassword()), u"Pässwörd-1");
    user.SetNewPassword({});
    EXPECT_TRUE(user.GetNewPassword().empty());
    EXPECT_EQ(plain(user.GetPassword()), u"Pässwörd-1");
}

// Tiles of one user share the object: a password a tile put there serves that tile alone, one
// handed in for the user (no holder) serves every tile, and a tile forgets only its own and the
// handed-in ones.
TEST_F(UserStateTest, APasswordOfATileServesThatTileAlone)
{
    nc::User user;
    user.SetPassword(secure(u"Typed-on-A"), "tile-A");
    EXPECT_EQ(plain(user.GetPasswordFor("tile-A")), u"Typed-on-A");
    EXPECT_TRUE(user.GetPasswordFor("tile-B").empty());
    EXPECT_TRUE(user.GetPasswordFor("").empty()) << "no holder is no tile's key";
    EXPECT_EQ(plain(user.GetPassword()), u"Typed-on-A");

    user.SetPassword(secure(u"Handed-in"));
    for (const char* tile : {"tile-A", "tile-B"})
        EXPECT_EQ(plain(user.GetPasswordFor(tile)), u"Handed-in") << tile;

    user.SetNewPassword(secure(u"New-of-B"), "tile-B");
    EXPECT_TRUE(user.GetNewPasswordFor("tile-A").empty());
    EXPECT_EQ(plain(user.GetNewPasswordFor("tile-B")), u"New-of-B");

    // A forgets the handed-in password and keeps B's new one.
    user.ForgetPasswordsOf("tile-A");
    EXPECT_TRUE(user.GetPassword().empty());
    EXPECT_EQ(plain(user.GetNewPassword()), u"New-of-B");
    // B's old one stays when A forgets; B's own go when B does.
    user.SetPassword(secure(u"Typed-on-B"), "tile-B");
    user.ForgetPasswordsOf("tile-A");
    EXPECT_EQ(plain(user.GetPasswordFor("tile-B")), u"Typed-on-B");
    user.ForgetPasswordsOf("tile-B");
    EXPECT_TRUE(user.GetPassword().empty());
    EXPECT_TRUE(user.GetNewPassword().empty());
    // What is set after that has the holder it is set with, none included.
    user.SetPassword(secure(u"Handed-in-again"));
    EXPECT_EQ(plain(user.GetPasswordFor("tile-B")), u"Handed-in-again");
}

TEST_F(UserStateTest, NoPasswordReachesTheLogEvenAtTheMostDetailedLevel)
{
    nc::logging::exchangeLevel(nc::logging::XTRCE);
    const auto lines = logged([] {
        qvtest::setMembership(qvtest::Membership::kDomain);
        for (const char* typed : {"CORP\\jdoe", "jdoe@corp.example.com", "jdoe"}) {
            nc::LightweightUser user(typed);
            user.SetPassword(secure(u"Pässwörd-1"));
            user.SetNewPassword(secure(u"Nëw-Pässwörd-2"));
            user.setLastUser(true);
            user.Dump(nc::logging::XTRCE);
            (void)user.GetPassword();
            (void)user.GetNewPassword();
        }
    });
    ASSERT_FALSE(lines.empty());  // the dumps at least
    for (const LogLine& line : lines) {
        EXPECT_EQ(line.text.find("Pässwörd-1"), std::string::npos) << line;
        EXPECT_EQ(line.text.find("Nëw-Pässwörd-2"), std::string::npos) << line;
    }
}

// ---- Last user and dump -------------------------------------------------------------------------

TEST_F(UserStateTest, DumpWritesOneLineWithBothFlagsAsWords)
{
    qvsim::setComputerName("QV-WKS01");
    struct Case {
        const char* what;
        Domain domain;
        bool lastUser;
        const char* line;
    };
    const Case cases[] = {
        {"domain account, last user", Domain("F", "D"), true,
         "User: {sid: 'S', name: 'N', upn: 'U', domain: {flat name: 'F', dns name: 'D', "
         "is local: false}, is last user: true}"},
        {"local account", Domain(".", "QV-WKS01"), false,
         "User: {sid: 'S', name: 'N', upn: 'U', domain: {flat name: '.', dns name: 'QV-WKS01', "
         "is local: true}, is last user: false}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nc::User user;
        user.sid = "S";
        user.name = "N";
        user.upn = "U";
        user.domain = c.domain;
        user.setLastUser(c.lastUser);
        EXPECT_EQ(user.isLastUser(), c.lastUser);
        const auto lines = logged([&] { user.Dump(nc::logging::DEBUG); });
        EXPECT_EQ(lines, (std::vector<LogLine>{{"DEBUG", c.line}}));
        // Above the current level nothing is written.
        EXPECT_TRUE(logged([&] { user.Dump(nc::logging::TRACE); }).empty());
    }
}

// ---- Login-flow status --------------------------------------------------------------------------

TEST_F(UserStateTest, AStatusIsValidUntilTheSecondItExpires)
{
    nc::User user;
    EXPECT_FALSE(user.getLoginFlowStatus().has_value());
    EXPECT_FALSE(user.isLoginFlowStatusValid());

    qvsim::setUptime(1000 * 1000);
    user.setLoginFlowStatus(askForSecondFactor(10));  // expires at 1600 s

    const struct {
        std::uint64_t uptimeMs;
        bool valid;
    } moments[] = {
        {1000 * 1000, true}, {1599 * 1000 + 999, true}, {1600 * 1000, false},
        {1601 * 1000, false}, {1599 * 1000, true},  // the clock is the machine's: it may be set back
    };
    for (const auto& m : moments) {
        SCOPED_TRACE(m.uptimeMs);
        qvsim::setUptime(m.uptimeMs);
        EXPECT_EQ(user.isLoginFlowStatusValid(), m.valid);
        // An expired status stays stored until it is replaced or reset.
        EXPECT_TRUE(user.getLoginFlowStatus().has_value());
    }
}

TEST_F(UserStateTest, StatusIsReadAsAWholeCopyAndDroppedByReset)
{
    qvsim::setUptime(1000 * 1000);
    nc::User user;
    user.setLoginFlowStatus(askForSecondFactor(10));

    auto copy = user.getLoginFlowStatus();
    ASSERT_TRUE(copy.has_value());
    ASSERT_EQ(copy->capabilities.size(), 2u);
    EXPECT_EQ(copy->capabilities[0].name, "+34 600 000 001");
    EXPECT_EQ(copy->capabilities[1].type, "oath");
    EXPECT_EQ(copy->expires, 1600u);
    // The copy is the caller's: changing it leaves the user's status as it was.
    copy->capabilities.clear();
    EXPECT_EQ(user.getLoginFlowStatus()->capabilities.size(), 2u);

    // A new resolution replaces the status whole.
    user.setLoginFlowStatus(LoginFlowStatus(nc::LoginFlow::kPasswordOnly, {}, "",
                                            nc::LoginFlow::kGracePeriod, 5, false));
    EXPECT_EQ(nc::LoginFlow::toString(*user.getLoginFlowStatus()), "password-only(grace_period)");
    EXPECT_TRUE(user.getLoginFlowStatus()->capabilities.empty());

    user.resetLoginFlowStatus();
    EXPECT_FALSE(user.getLoginFlowStatus().has_value());
    EXPECT_FALSE(user.isLoginFlowStatusValid());
    user.resetLoginFlowStatus();  // nothing to drop
    EXPECT_FALSE(user.getLoginFlowStatus().has_value());
}

}  // namespace
