// Preferences' named accessors and the in-memory staging of preferences, on real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "platform/sim/machine.h"
#include "platform/sim/registry.h"
#include "runtime/exceptions.h"
#include "storage/memory_prefs.h"
#include "storage/preferences.h"
#include "tests/support/raised.h"
#include "tests/support/simulated_machine.h"

namespace {

using nc::MemoryPrefs;
using nc::Preferences;

constexpr const char* kDontAsk = "dont_ask_again_suggest_first_login";

using PreferencesAccessors = qvtest::SimulatedMachineTest;

// A Preferences built without an owner refuses both accessors with code 1024, and the final
// existence check shows that the refused write stored nothing. With an owner the same accessors
// work, and only the missing value is an error.
TEST_F(PreferencesAccessors, AuthenticationMethodNeedsAnOwner)
{
    Preferences machine;
    const std::vector<std::function<void()>> calls = {
        [&] { machine.GetLastUsedAuthenticationMethod(); },
        [&] { machine.SetLastUsedAuthenticationMethod(nc::kSmartcard); }};
    for (const auto& call : calls) {
        const auto e = qvtest::raised<nc::InvalidArgument>(call);
        EXPECT_EQ(e.getCode(), 1024);
        // The read is held to the same text as the write, so changing the message of either
        // accessor shows up here.
        EXPECT_STREQ(e.what(),
                     "Preferences::SetLastUsedAuthenticationMethod: Invalid or incorrect argument "
                     "\"owner\" used");
    }
    EXPECT_FALSE(machine.exists("last_used_authentication_method"));

    Preferences user("u");
    // With an owner but nothing stored, the read raises 1135 rather than returning a default
    // method.
    EXPECT_EQ(qvtest::raised<nc::KeyValueDBException>([&] { user.GetLastUsedAuthenticationMethod(); })
                  .getCode(),
              1135);
    user.SetLastUsedAuthenticationMethod(nc::kBiometricFingerprint);
    // The value was stored for "u" and is read back for "U", so the letter case of an owner does
    // not count. The fingerprint method is stored as 3.
    EXPECT_EQ(Preferences("U").GetLastUsedAuthenticationMethod(), 3);
}

TEST_F(PreferencesAccessors, LastAuthenticatedUserSidIsMachineWide)
{
    Preferences machine;
    EXPECT_EQ(qvtest::raised<nc::KeyValueDBException>([&] { machine.GetLastAuthenticatedUserSid(); })
                  .getCode(),
              1135);
    machine.SetLastAuthenticatedUserSid("S-1-5-21-1-2-3-1001");
    EXPECT_EQ(Preferences().GetLastAuthenticatedUserSid(), "S-1-5-21-1-2-3-1001");
    // A value stored without an owner does not show through an owner's view.
    EXPECT_FALSE(Preferences("u").exists("last_used_authenticated_user_sid"));
}

TEST(LastUsedAuthenticationMethod, Names)
{
    const struct {
        int method;
        const char* name;
    } cases[] = {{0, "Password"}, {1, "Smartcard"}, {2, "Biometric Facial"},
                 {3, "Biometric Fingerprint"}, {4, ""}, {-1, ""}};
    for (const auto& c : cases) {
        std::ostringstream os;
        // The cast lets the values 4 and -1, which have no name, reach the operator; both must
        // print as empty text.
        os << static_cast<nc::LastUsedAuthenticationMethod>(c.method);
        EXPECT_EQ(os.str(), c.name) << c.method;
    }
}

class StagedPreferences : public qvtest::SimulatedMachineTest {
protected:
    bool fileExists() { return std::filesystem::exists(appFile(".qvpref")); }
    MemoryPrefs prefs_;
};

TEST_F(StagedPreferences, FlushWritesTheLastStagedValue)
{
    prefs_.set("u", kDontAsk, false);
    prefs_.set("u", kDontAsk, true);
    prefs_.set("u", "another", false);
    // Setting only stages the values in memory; the file first appears with the flush.
    EXPECT_FALSE(fileExists());
    prefs_.flush("u");
    Preferences stored("u");
    // The second value staged for the key replaced the first, and a staged bool is read back as an
    // integer: true as 1, false as 0.
    EXPECT_EQ(stored.get<int>(kDontAsk), 1);
    EXPECT_EQ(stored.get<int>("another"), 0);

    // The values stay staged after the flush.
    Preferences("u").remove(kDontAsk);
    prefs_.flush("u");
    EXPECT_EQ(Preferences("u").get<int>(kDontAsk), 1);
}

TEST_F(StagedPreferences, NothingStagedOpensNoFile)
{
    // With no master key any open would raise.
    qvsim::deleteRegistryValue("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
    prefs_.flush("nobody");
    prefs_.set("u", kDontAsk, true);
    prefs_.removeUser("u");
    prefs_.removeUser("never staged");
    prefs_.flush("u");
    // The flush for "u" comes after its staged value was dropped, so it has nothing to write and
    // must not open the file either.
    EXPECT_FALSE(fileExists());
}

TEST_F(StagedPreferences, UserKeysDifferByCaseInMemoryButShareTheOwnerInTheFile)
{
    prefs_.set("u", kDontAsk, true);
    prefs_.set("U", kDontAsk, false);
    prefs_.flush("u");
    EXPECT_EQ(Preferences("U").get<int>(kDontAsk), 1);
    prefs_.flush("U");
    EXPECT_EQ(Preferences("u").get<int>(kDontAsk), 0);

    // Dropping "U" must leave the value of "u" staged: the next flush turns the stored 0 back into
    // 1.
    prefs_.removeUser("U");
    prefs_.flush("u");  // "u" is still staged
    EXPECT_EQ(Preferences("U").get<int>(kDontAsk), 1);
}

TEST_F(StagedPreferences, FailedFlushKeepsTheValuesStaged)
{
    prefs_.set("u", kDontAsk, true);
    const std::string guid = "11111111-2222-3333-4444-555555555555";
    Preferences("u");  // the file exists, keyed for this machine
    qvsim::setRegistryString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", guid);
    // The new GUID no longer yields the key the file was made with, so the open fails with 1250,
    // which is 1224 plus SQLite's result 26 (not a database).
    EXPECT_EQ(qvtest::raised<nc::PreferencesException>([&] { prefs_.flush("u"); }).getCode(), 1250);

    qvsim::reset();
    // The reset comes first and the root is set again after it, so that the last flush finds the
    // test's own file under the original machine identity.
    qvsim::setMachineRoot(root_.path());
    prefs_.flush("u");
    EXPECT_EQ(Preferences("u").get<int>(kDontAsk), 1);
}

}  // namespace
