// The second-factor lists of the multi-factor tile: how they are filled and preselected, what a
// choice in them changes, LogonUI's list calls, the re-layout when the validator asks for more
// input, and the record of a method's use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/sessions.h"
#include "platform/sim/webauthn.h"
#include "runtime/messages.h"
#include "storage/capabilities_table.h"
#include "storage/data_store.h"
#include "tests/mfa/layout_screens.h"

namespace qvtest::mfa {
namespace {

using nc::LoginFlow::kAskForSecondFactor;

// Both phones have the type "sms", so they share one row of the methods list and become two rows
// of the devices list. Their numbers are shown masked down to the last four digits: "+15551234567"
// appears as "########4567".
const nc::Capability kFirstPhone = capability("s1", "+15551234567", "sms");
const nc::Capability kSecondPhone = capability("s2", "+15559876543", "sms");
const nc::Capability kPhoneApp = capability("o1", "Phone app", "oath", "totp");
const nc::Capability kKey = capability("f1", "Key", "fido2");

class MfaSelection : public MfaLayoutTest {
protected:
    // Stores `used` as alice's method used last, as a successful logon records it.
    static void storeLastUsed(const nc::Capability& used)
    {
        // Call this before the tile is loaded, since the load is where the stored use decides the
        // preselection. The capability is stored first and then marked as used.
        nc::DataStore store;
        nc::CapabilitiesTable table(store, "alice");
        table.SetCapability(used);
        table.SetCapabilityUsed(used, "CORP");
    }

    // The pair is the row in the methods list, then the row in the devices list. With both phones
    // and the app offered, (0, 1) is the second phone and (1, 0) the app.
    std::pair<int, int> selection() { return tile()._selection(); }

    // alice's tile in a Remote Desktop session, with the security key chosen after the phone.
    void chooseTheKeyInARemoteSession()
    {
        // The session is made remote before the provider and the tile exist, so everything they do
        // already happens in a remote session.
        qvsim::Session session;
        session.remote = true;
        qvsim::setSession(session);
        installWithProvider();
        makeTile(aliceWith(kAskForSecondFactor, {kFirstPhone, kKey}));
        selectAndLoad();
        ASSERT_EQ(driver().setComboBoxSelectedValue(toIndex(FieldId::SecondFactorMethods), 1),
                  S_OK);
    }
};

const std::string kFidoUnavailable =
    kWarning +
    "FIDO2 authenticators are not available at this moment.\nPlease proceed with a different "
    "second-factor.";

// Three capabilities give two methods, because rows are made by type: the two phones fold into
// "Passcode from SMS/text". With nothing stored for alice, row 0 is taken in both lists.
TEST_F(MfaSelection, FirstMethodIsPreselectedWithoutAStoredOne)
{
    installWithProvider();
    makeTile(aliceWith(kAskForSecondFactor, {kFirstPhone, kSecondPhone, kPhoneApp}));
    StderrCapture capture;
    selectAndLoad();

    EXPECT_EQ(view(FieldId::SecondFactorMethods).items,
              (std::vector<std::string>{"Passcode from SMS/text", "Timed passcode from app"}));
    EXPECT_EQ(view(FieldId::SecondFactorMethods).selectedItem, 0u);
    EXPECT_EQ(view(FieldId::SecondFactorDevices).items,
              (std::vector<std::string>{"########4567", "########6543"}));
    EXPECT_EQ(view(FieldId::SecondFactorDevices).selectedItem, 0u);
    EXPECT_EQ(text(FieldId::SecondFactorDeviceMessage), "Receive passcode from SMS/text at:");
    EXPECT_EQ(view(FieldId::Submit).submitAdjacentTo, toIndex(FieldId::SecondFactorDevices));
    EXPECT_TRUE(has(lines(capture), "DEBUG",
                    "No last-used 2FA stored yet for user 'alice', selecting the first available"));
    EXPECT_EQ(selection(), std::make_pair(0, 0));
}

// The stored use moves only the device row here, as both phones belong to method row 0. The list
// calls must then report the same choice that LogonUI was shown.
TEST_F(MfaSelection, TheMethodUsedLastIsPreselectedAndListCallsAnswerForIt)
{
    installWithProvider();
    storeLastUsed(kSecondPhone);
    makeTile(aliceWith(kAskForSecondFactor, {kFirstPhone, kSecondPhone, kPhoneApp}));
    StderrCapture capture;
    selectAndLoad();

    EXPECT_EQ(selection(), std::make_pair(0, 1));
    EXPECT_EQ(view(FieldId::SecondFactorDevices).selectedItem, 1u);
    EXPECT_TRUE(has(lines(capture), "INFO", "Auto-selected 2FA (last used): sms '########6543'"));

    const qvlogonui::ComboBoxCount count =
        driver().comboBoxCount(toIndex(FieldId::SecondFactorDevices));
    EXPECT_EQ(count.result, S_OK);
    EXPECT_EQ(count.count, 2u);
    EXPECT_EQ(count.selected, 1u);

    const qvlogonui::ComboBoxItem second =
        driver().comboBoxItem(toIndex(FieldId::SecondFactorDevices), 1);
    EXPECT_EQ(second.result, S_OK);
    EXPECT_EQ(second.text, "########6543");
    // A row past the end is no error: row 5 of a list of two answers S_OK without a text. The same
    // goes for asking the Status field, while a field index equal to FIELD_COUNT is refused with
    // E_INVALIDARG.
    const qvlogonui::ComboBoxItem beyond =
        driver().comboBoxItem(toIndex(FieldId::SecondFactorDevices), 5);
    EXPECT_EQ(beyond.result, S_OK);
    EXPECT_FALSE(beyond.text.has_value());
    EXPECT_EQ(driver().comboBoxItem(toIndex(FieldId::Status), 0).result, S_OK);
    EXPECT_EQ(driver().comboBoxItem(kestrov::FIELD_COUNT, 0).result, E_INVALIDARG);
    EXPECT_EQ(driver().comboBoxCount(kestrov::FIELD_COUNT).result, E_INVALIDARG);
    LPWSTR unused = nullptr;
    // The tile is called directly because the driver's helper takes no output pointer, so a null
    // one cannot be passed through it.
    EXPECT_EQ(tile().GetComboBoxValueAt(toIndex(FieldId::SecondFactorDevices), 0, nullptr),
              E_INVALIDARG);
    (void)unused;

    // A text handed out by GetComboBoxValueAt is COM task memory that the caller has to free.
    // Blocks still live after the driver finishes would mean that a text was allocated and lost.
    const qvlogonui::TileDriverReport report = driver().finish();
    EXPECT_TRUE(report.liveBlocks.empty()) << report.coTaskMemReport;
    EXPECT_TRUE(report.coTaskMemFaults.empty());
}

TEST_F(MfaSelection, ChoosingAMethodRelaysTheDevicesInOneBatch)
{
    installWithProvider();
    storeLastUsed(kSecondPhone);
    makeTile(aliceWith(kAskForSecondFactor, {kFirstPhone, kSecondPhone, kPhoneApp}));
    selectAndLoad();

    // The log already holds the calls of the load, so its length is noted and only later records
    // are looked at.
    std::size_t before = driver().log().records().size();
    ASSERT_EQ(driver().setComboBoxSelectedValue(toIndex(FieldId::SecondFactorMethods), 1), S_OK);
    const auto afterOath = driver().log().records();
    std::vector<qvlogonui::CallRecord> calls(afterOath.begin() + before, afterOath.end());
    // The log records both directions. Only calls from the tile to LogonUI can belong to a batch,
    // so the others are dropped before the brackets are counted.
    calls.erase(std::remove_if(calls.begin(), calls.end(),
                               [](const auto& c) {
                                   return c.direction != qvlogonui::CallDirection::ToHost;
                               }),
                calls.end());
    // The focus follows the batch.
    const auto batchEnd = std::find_if(calls.rbegin(), calls.rend(), [](const auto& c) {
                              return c.method == "EndFieldUpdates";
                          }).base();
    // The reverse search finds the last EndFieldUpdates, and base() points just past it, so the
    // range includes that call and leaves out the focus call after it. Without any
    // EndFieldUpdates, base() is the beginning, the range is empty and the count of one batch
    // fails.
    const auto [batches, inside] = brackets({calls.begin(), batchEnd});
    EXPECT_EQ(batches, 1);
    EXPECT_TRUE(inside);
    EXPECT_EQ(view(FieldId::SecondFactorDevices).items, (std::vector<std::string>{"Phone app"}));
    EXPECT_TRUE(shown(FieldId::Otp));
    EXPECT_EQ(view(FieldId::Submit).submitAdjacentTo, toIndex(FieldId::Otp));
    EXPECT_EQ(text(FieldId::SecondFactorDeviceMessage), "Enter timed passcode from app:");
    EXPECT_EQ(focused(), toIndex(FieldId::Otp));
    EXPECT_EQ(selection(), std::make_pair(1, 0));

    // Back to the phones: the one used last is chosen again.
    ASSERT_EQ(driver().setComboBoxSelectedValue(toIndex(FieldId::SecondFactorMethods), 0), S_OK);
    // The device row comes from the stored use again, not from row 0 and not from the app's row 0
    // chosen in between.
    EXPECT_EQ(selection(), std::make_pair(0, 1));
    EXPECT_EQ(view(FieldId::SecondFactorDevices).selectedItem, 1u);
    EXPECT_FALSE(shown(FieldId::Otp));

    // The row already chosen: LogonUI hears nothing.
    before = driver().log().records().size();
    ASSERT_EQ(driver().setComboBoxSelectedValue(toIndex(FieldId::SecondFactorMethods), 0), S_OK);
    std::size_t toHost = 0;
    const auto records = driver().log().records();
    for (std::size_t i = before; i < records.size(); ++i)
        if (records[i].direction == qvlogonui::CallDirection::ToHost) ++toHost;
    EXPECT_EQ(toHost, 0u);

    // A device: the choice, then the focus rule.
    ASSERT_EQ(driver().setComboBoxSelectedValue(toIndex(FieldId::SecondFactorDevices), 0), S_OK);
    // An explicit choice of a device wins over the stored use, which would have given (0, 1). With
    // no passcode field shown, the focus goes to Submit.
    EXPECT_EQ(selection(), std::make_pair(0, 0));
    EXPECT_EQ(focused(), toIndex(FieldId::Submit));
}

// A security key has no device to pick, so the devices list is hidden and Submit needs another
// neighbour, the methods list. The message is emptied as well as hidden, so the phone's prompt
// from the first layout does not stay behind.
TEST_F(MfaSelection, AFidoMethodPutsSubmitBesideTheMethods)
{
    installWithProvider();
    makeTile(aliceWith(kAskForSecondFactor, {kFirstPhone, kKey}));
    selectAndLoad();
    ASSERT_EQ(driver().setComboBoxSelectedValue(toIndex(FieldId::SecondFactorMethods), 1), S_OK);
    EXPECT_FALSE(shown(FieldId::SecondFactorDevices));
    EXPECT_EQ(view(FieldId::Submit).submitAdjacentTo, toIndex(FieldId::SecondFactorMethods));
    EXPECT_FALSE(shown(FieldId::SecondFactorDeviceMessage));
    EXPECT_EQ(text(FieldId::SecondFactorDeviceMessage), "");
    EXPECT_TRUE(shown(FieldId::Submit)) << "outside a remote session FIDO2 stays offered";
}

TEST_F(MfaSelection, InARemoteSessionFidoIsRefusedUntilAnotherMethodIsChosen)
{
    // A system without the WebAuthn service, before the process first asks for it.
    qvsim::setLibraryPresent("webauthn", false);
    chooseTheKeyInARemoteSession();
    EXPECT_EQ(text(FieldId::Status), kFidoUnavailable);
    EXPECT_TRUE(shown(FieldId::Status));
    EXPECT_FALSE(shown(FieldId::Submit));

    // The refusal belongs to the chosen method, not to the tile: going back to the phone removes
    // the warning and brings Submit back without a new load.
    ASSERT_EQ(driver().setComboBoxSelectedValue(toIndex(FieldId::SecondFactorMethods), 0), S_OK);
    EXPECT_FALSE(shown(FieldId::Status));
    EXPECT_TRUE(shown(FieldId::Submit));
}

// In a Remote Desktop session the keys are reached through the WebAuthn service: its API version
// decides whether FIDO2 can be chosen.
struct ServiceRow {
    const char* name;
    std::uint32_t apiVersion;
    // True means that Submit is shown and the warning is not; the test expects exactly one of the
    // two in each row.
    bool offered;
    // GoogleTest finds this friend by the argument's type and prints the row's name in failures,
    // instead of the bytes of the struct.
    friend void PrintTo(const ServiceRow& row, std::ostream* os) { *os << row.name; }
};

class MfaRemoteFidoSelection : public MfaSelection, public ::testing::WithParamInterface<ServiceRow> {};

TEST_P(MfaRemoteFidoSelection, TheServicesVersionDecidesWhetherFidoCanBeChosen)
{
    const ServiceRow& row = GetParam();
    // The version is set before the tile is made and the key chosen, because the choice is where
    // availability shows on the screen.
    qvsim::setWebAuthnApiVersion(row.apiVersion);
    chooseTheKeyInARemoteSession();
    EXPECT_EQ(shown(FieldId::Submit), row.offered);
    EXPECT_EQ(shown(FieldId::Status), !row.offered);
    if (!row.offered) EXPECT_EQ(text(FieldId::Status), kFidoUnavailable);
}

// Versions 1 and 4 offer the key and 0 does not, so the boundary lies between 0 and 1.
INSTANTIATE_TEST_SUITE_P(Versions, MfaRemoteFidoSelection,
                         ::testing::Values(ServiceRow{"Version4", 4, true},
                                           ServiceRow{"Version1", 1, true},
                                           ServiceRow{"Version0", 0, false}),
                         [](const ::testing::TestParamInfo<ServiceRow>& info) {
                             // The name becomes part of the test's name, so it may hold only
                             // letters, digits and underscores and must be unique among the rows.
                             return std::string(info.param.name);
                         });

// On Windows 7 the devices list is not filled by the load. It stays empty until LogonUI reports a
// choice of another method: reporting row 0, already chosen, changes nothing, while row 1 fills in
// "Phone app".
TEST_F(MfaSelection, OnWindows7TheDevicesFollowLogonUIsReport)
{
    setWindows7();
    installWithProvider();
    makeTile(aliceWith(kAskForSecondFactor, {kFirstPhone, kPhoneApp}));
    selectAndLoad();

    const auto calls = sinkCalls(loadCalls());
    // The two methods take rows 0 and 1, so the temporary item lands in row 2. It is selected, row
    // 0 is selected again, and row 2 is deleted.
    const std::vector<std::string> temporary = {
        "AppendFieldComboBoxItem(14, \"\")", "SetFieldComboBoxSelectedItem(14, item 2)",
        "SetFieldComboBoxSelectedItem(14, item 0)", "DeleteFieldComboBoxItem(14, item 2)"};
    // Each call is looked up on its own, so this loop proves that the calls were made but not
    // their order.
    for (const std::string& call : temporary)
        EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
    // The temporary item goes after it served: the lists hold what the tile chose, and nothing
    // else.
    const std::vector<std::string> methods = {"Passcode from SMS/text", "Timed passcode from app"};
    EXPECT_EQ(view(FieldId::SecondFactorMethods).items, methods);
    EXPECT_EQ(view(FieldId::SecondFactorMethods).selectedItem, 0u);
    EXPECT_TRUE(view(FieldId::SecondFactorDevices).items.empty());

    ASSERT_EQ(driver().setComboBoxSelectedValue(toIndex(FieldId::SecondFactorMethods), 0), S_OK);
    EXPECT_TRUE(view(FieldId::SecondFactorDevices).items.empty()) << "row 0 is the table's own";
    ASSERT_EQ(driver().setComboBoxSelectedValue(toIndex(FieldId::SecondFactorMethods), 1), S_OK);
    EXPECT_EQ(view(FieldId::SecondFactorMethods).items, methods);
    EXPECT_EQ(view(FieldId::SecondFactorDevices).items, std::vector<std::string>{"Phone app"});
    EXPECT_EQ(view(FieldId::SecondFactorDevices).selectedItem, 0u);
    EXPECT_EQ(text(FieldId::SelectSecondFactor), "Choose an Authentication Method:");
    // No field may hold the warning sign U+26A0 on Windows 7. Fields that have no text are passed
    // over, since there is nothing to dereference.
    for (const auto& field : driver().screen().fields())
        if (field.text) {
            EXPECT_EQ(field.text->find("\u26A0"), std::string::npos) << *field.text;
        }
}

// ---- Re-layout for more input and the record of a use -------------------------------------------

TEST_F(MfaSelection, ReconfigureFollowsTheSelectedType)
{
    installWithProvider();
    makeTile(aliceWith(kAskForSecondFactor, {kFirstPhone, kPhoneApp, kKey,
                                             capability("q1", "First pet?", "kbq")}));
    selectAndLoad();

    ASSERT_EQ(tile()._reconfigureAction(), S_OK);
    EXPECT_EQ(text(FieldId::Status), "We sent a passcode to ########4567");
    EXPECT_TRUE(shown(FieldId::Status));
    EXPECT_TRUE(shown(FieldId::Otp));

    ASSERT_EQ(driver().setComboBoxSelectedValue(toIndex(FieldId::SecondFactorMethods), 1), S_OK);
    ASSERT_EQ(tile()._reconfigureAction(), S_OK);
    // For the timed passcode, more input means the Active Directory password, whereas the phone
    // and the key both ask through the Otp field.
    EXPECT_TRUE(shown(FieldId::AdPassword));
    EXPECT_EQ(text(FieldId::Status), "Please enter your Active Directory password.");

    ASSERT_EQ(driver().setComboBoxSelectedValue(toIndex(FieldId::SecondFactorMethods), 2), S_OK);
    ASSERT_EQ(tile()._reconfigureAction(), S_OK);
    EXPECT_TRUE(shown(FieldId::Otp));
    EXPECT_EQ(text(FieldId::SecondFactorDeviceMessage), "Enter your security PIN:");
    EXPECT_TRUE(shown(FieldId::SecondFactorDeviceMessage));

    ASSERT_EQ(driver().setComboBoxSelectedValue(toIndex(FieldId::SecondFactorMethods), 3), S_OK);
    // The direct call does not go through the driver, so it leaves no record itself. An unchanged
    // length means that the tile called nothing on LogonUI either.
    const std::size_t before = driver().log().records().size();
    ASSERT_EQ(tile()._reconfigureAction(), S_OK);
    EXPECT_EQ(driver().log().records().size(), before) << "security questions change nothing";
}

TEST_F(MfaSelection, ReconfigureInTheDialogAddsTheDialogsWordsAndTheDivider)
{
    installWithProvider();
    // In the dialog the message goes to CredUIStatus, with an instruction that names the dialog's
    // button. The divider is plain text, a row of 47 underscores.
    makeTile(aliceWith(kAskForSecondFactor, {kFirstPhone}), CPUS_CREDUI);
    selectAndLoad();
    ASSERT_EQ(tile()._reconfigureAction(), S_OK);
    EXPECT_EQ(text(FieldId::CredUIStatus),
              "We sent a passcode to ########4567. Enter that passcode below and click 'Yes.'");
    EXPECT_EQ(text(FieldId::Separator), std::string(47, '_'));
    EXPECT_TRUE(shown(FieldId::Separator));
}

TEST_F(MfaSelection, AUseIsRecordedForTheSelectedMethod)
{
    installWithProvider();
    storeLastUsed(kSecondPhone);
    makeTile(aliceWith(kAskForSecondFactor, {kFirstPhone, kSecondPhone}));
    selectAndLoad();
    // The count is read before the update because storing the last use may already have raised it;
    // the test relies on the difference, not on a fixed number. The -1 stands for a phone that was
    // not found.
    const std::int64_t before = [] {
        nc::DataStore store;
        for (const nc::Capability& c : nc::CapabilitiesTable(store, "alice").GetCapabilitiesList("sms"))
            if (c.id == "s2") return c.used_times;
        return std::int64_t{-1};
    }();
    ASSERT_EQ(tile()._updateCapabilityTime(), S_OK);
    nc::DataStore store;
    bool found = false;
    for (const nc::Capability& c : nc::CapabilitiesTable(store, "alice").GetCapabilitiesList("sms")) {
        if (c.id != "s2") continue;
        found = true;
        EXPECT_EQ(c.used_times, before + 1);
        EXPECT_GT(c.last_time_used, 0);
        EXPECT_EQ(c.last_domain_used, "CORP");
    }
    // Without this check a missing "s2" would pass unnoticed, as the loop would skip every entry
    // and compare nothing.
    EXPECT_TRUE(found);
}

// A type the tile does not know stops the load with an exception, which is logged and turned into
// a screen with a warning and Retry, so the user is not left with a half-filled list.
TEST_F(MfaSelection, AnUnknownMethodEndsTheLoadOnTheErrorScreen)
{
    installWithProvider();
    makeTile(aliceWith(kAskForSecondFactor, {capability("x1", "x", "xyz")}));
    StderrCapture capture;
    selectAndLoad();
    EXPECT_TRUE(has(lines(capture), "ERROR", "Exception caught: (1024) Error with xyz: Item not found"));
    EXPECT_TRUE(shown(FieldId::Retry));
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the text begins with the warning prefix. The rest of the message is left open.
    EXPECT_EQ(text(FieldId::Status).rfind(kWarning, 0), 0u);
}

}  // namespace
}  // namespace qvtest::mfa
