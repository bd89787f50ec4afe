// A tile's fields as create<T> builds them and as a reset in place (initializeUI(true)) rebuilds
// them: the kind of each field object, the layout, the Title, and what LogonUI receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/tiles/template_screens.h"
#include "tests/tiles/test_tile.h"
#include "tests/tiles/tile_test.h"
#include "tiles/field_descriptors.h"

namespace {

using kestrov::CredentialField;
using qvtest::TestTile;
using qvtest::TileSinkSession;

using CredentialSetupTest = qvtest::TileTest;

// The kind of field object a tile holds for a field.
std::string kindOf(const CredentialField& field)
{
    // A dynamic_cast also succeeds for a class derived from the one asked for, so the special
    // kinds are tried first and plain text last: if one of them derives from CredentialFieldText,
    // asking for text earlier would hide its real kind.
    if (dynamic_cast<const kestrov::CredentialFieldPassword*>(&field)) return "password";
    if (dynamic_cast<const kestrov::CredentialFieldAppendableTextField*>(&field))
        return "appendable";
    if (dynamic_cast<const kestrov::CredentialFieldCombobox*>(&field)) return "list";
    if (dynamic_cast<const kestrov::CredentialFieldCheckbox*>(&field)) return "checkbox";
    if (dynamic_cast<const kestrov::CredentialFieldText*>(&field)) return "text";
    return "?";
}

// Ids without an entry are expected to be plain text: 14 gives "list", 32 gives "text". A field
// that is given another class in the tile needs its entry changed here, or the check of new tiles
// fails for its id.
std::string expectedKind(DWORD id)
{
    static const std::map<DWORD, std::string> special = {
        {4, "appendable"}, {41, "appendable"}, {14, "list"},     {16, "list"},
        {38, "checkbox"},  {11, "password"},   {12, "password"}, {17, "password"},
        {18, "password"},  {19, "password"},   {21, "password"}, {23, "password"},
        {25, "password"},  {26, "password"},
    };
    const auto it = special.find(id);
    return it == special.end() ? "text" : it->second;
}

const qvtest::TemplateScreens& screensOf(const std::string& name)
{
    for (const qvtest::TemplateScreens& screens : qvtest::templateScreens())
        if (name == screens.name) return screens;
    throw std::invalid_argument(name);
}

// The field objects come with the tile; a failed initialize lays none of them out.
TEST_F(CredentialSetupTest, FailedInitializeLeavesATileNotLaidOut)
{
    bool destroyed = false;
    {
        auto [tile, hr] = kestrov::Credential::create<TestTile>(kestrov::SidMode::None, CPUS_LOGON,
                                                                kestrov::ui_templates::kStatus,
                                                                nullptr, E_ACCESSDENIED);
        EXPECT_EQ(hr, E_ACCESSDENIED);
        // create returns the tile along with the failure code, so a caller has to look at hr and
        // cannot take a non-null tile as success.
        ASSERT_NE(tile, nullptr);
        ASSERT_EQ(tile->fields.size(), kestrov::FIELD_COUNT);
        for (DWORD id = 0; id < kestrov::FIELD_COUNT; ++id) {
            SCOPED_TRACE(id);
            EXPECT_EQ(tile->field(id).state, CPFS_HIDDEN);
            EXPECT_EQ(tile->field(id).GetSize(), 0u) << "not even the Title stored";
        }
        // Leaving the block drops this reference to the tile, and destroyed turns true if it was
        // the last one. A reference still held somewhere by the failed set-up would leave it
        // false.
        tile->onDestroy = [&] { destroyed = true; };
    }
    EXPECT_TRUE(destroyed);
}

TEST_F(CredentialSetupTest, NewTileHasItsFieldsLaidOutAndItsTitleStored)
{
    // Windows 7 comes second because nothing in the loop switches the version back; each turn
    // builds its own tile after the switch.
    for (const bool windows7 : {false, true}) {
        SCOPED_TRACE(windows7 ? "6.1" : "10.0");
        if (windows7) setWindows7();
        const auto tile = qvtest::makeTestTile();
        ASSERT_EQ(tile->fields.size(), kestrov::FIELD_COUNT);
        const qvtest::Screen expected = qvtest::expectedScreen(screensOf("kStatus"), CPUS_LOGON);
        for (DWORD id = 0; id < kestrov::FIELD_COUNT; ++id) {
            SCOPED_TRACE(id);
            const CredentialField& field = tile->field(id);
            EXPECT_EQ(field.id, id);
            EXPECT_EQ(field.type, kestrov::FIELD_DESCRIPTORS[id].cpft);
            // The passcode field is a password field also where LogonUI is told it is an edit
            // field (Windows 7).
            EXPECT_EQ(kindOf(field), expectedKind(id));
            EXPECT_EQ(field.state, expected[id].state);
            EXPECT_EQ(field.interactiveState, expected[id].interactiveState);
        }
        EXPECT_EQ(stringValue(*tile, 3), "Password");
        EXPECT_EQ(tile->field(3).state, CPFS_DISPLAY_IN_DESELECTED_TILE);
    }
}

TEST_F(CredentialSetupTest, TitleFollowsTheTilesMessage)
{
    auto [tile, hr] = kestrov::Credential::create<TestTile>();
    ASSERT_EQ(hr, S_OK);
    // initializeUI stores the Title from this id, so it has to be set before the call. 108 gives
    // "Try again..." where a tile with its first message shows "Password".
    tile->titleMessageId = 108;
    ASSERT_EQ(tile->initializeUI(false), S_OK);
    EXPECT_EQ(stringValue(*tile, 3), "Try again...");
}

TEST_F(CredentialSetupTest, NothingReachesLogonUIWhileATileIsMade)
{
    // The sink exists before the tile's fields do; the first Advise is LogonUI's only contact.
    const auto tile = qvtest::makeTestTile();
    TileSinkSession session(*tile);
    ASSERT_EQ(tile->Advise(&session.sink()), S_OK);
    EXPECT_EQ(session.calls(), std::vector<std::string>{"OnCreatingWindow()"});
    EXPECT_EQ(tile->UnAdvise(), S_OK);
}

TEST_F(CredentialSetupTest, ResetInPlaceEmptiesTheScreenInOneBatch)
{
    const auto tile = qvtest::makeTestTile();
    TileSinkSession session(*tile);
    ASSERT_EQ(tile->Advise(&session.sink()), S_OK);

    // Text, password, warning, list and checkbox fields get something to clear before the reset,
    // so that an empty field afterwards is the work of initializeUI(true).
    ASSERT_EQ(tile->_showFieldText(8, u"alice", u""), S_OK);
    ASSERT_EQ(tile->SetStringValueInternal(12, u"s3cret", true), S_OK);
    ASSERT_EQ(tile->_showFieldText(32, u"Checking", u""), S_OK);
    ASSERT_EQ(tile->_showFieldText(40, u"Reset link", u""), S_OK);
    tile->_addAlertMessage(121, u"");
    ASSERT_EQ(tile->SetStringValueInternal(41, u"Offline", true), S_OK);
    for (const char16_t* item : {u"sms", u"call", u"push"})
        ASSERT_EQ(tile->_appendFieldComboBoxItem(14, item), S_OK);
    for (const char16_t* item : {u"phone", u"tablet"})
        ASSERT_EQ(tile->_appendFieldComboBoxItem(16, item), S_OK);
    ASSERT_EQ(tile->SetCheckboxValueInternal(38, TRUE, u"Don't ask again."), S_OK);
    // Moves field 12 away from its first state, so that CPFS_HIDDEN and CPFIS_NONE at the end show
    // a reset and not a field left untouched.
    ASSERT_EQ(tile->setFieldState(12, CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_FOCUSED, false), S_OK);
    // These copies keep the old field objects alive across the reset. Without them a replaced
    // object could be freed and a new one allocated at the same address, and the comparison of
    // pointers below would not notice the exchange.
    const std::vector<std::shared_ptr<CredentialField>> oldFields = tile->fields;
    // Read before the reset, because the reset is expected to send no string for field 3 and its
    // text on screen must stay as it was.
    const qvlogonui::FieldView titleBefore = session.shown(3);
    // Drops the calls made while the fields were filled, so that calls() later holds those of
    // initializeUI(true) alone.
    session.forget();

    ASSERT_EQ(tile->initializeUI(true), S_OK);

    // The batch: the deletions in a bracket of their own, then every other change by field, the
    // Submit button last.
    std::vector<std::string> expected = {"BeginFieldUpdates()",
                                         "DeleteFieldComboBoxItem(14, item 2)",
                                         "DeleteFieldComboBoxItem(14, item 1)",
                                         "DeleteFieldComboBoxItem(14, item 0)",
                                         "DeleteFieldComboBoxItem(16, item 1)",
                                         "DeleteFieldComboBoxItem(16, item 0)",
                                         "EndFieldUpdates()",
                                         "BeginFieldUpdates()"};
    const qvtest::Screen screen = qvtest::expectedScreen(screensOf("kStatus"), CPUS_LOGON);
    // Appends the pair of calls for one field, state first, to expected. The list is compared in
    // order, so this helper must be called in the order in which the tile is to send.
    const auto stateCalls = [&](DWORD id) {
        expected.push_back("SetFieldState(" + std::to_string(id) + ", " +
                           qvlogonui::fieldStateText(screen[id].state) + ")");
        expected.push_back("SetFieldInteractiveState(" + std::to_string(id) + ", " +
                           qvlogonui::interactiveStateText(screen[id].interactiveState) + ")");
    };
    for (DWORD id = 0; id < kestrov::FIELD_COUNT; ++id) {
        if (id == 27) continue;
        const CREDENTIAL_PROVIDER_FIELD_TYPE type = kestrov::FIELD_DESCRIPTORS[id].cpft;
        const bool text = type == CPFT_LARGE_TEXT || type == CPFT_SMALL_TEXT ||
                          type == CPFT_COMMAND_LINK || type == CPFT_EDIT_TEXT ||
                          type == CPFT_PASSWORD_TEXT;
        // The string goes before the two state calls: field 12 gives SetFieldString(12, ""), then
        // SetFieldState, then SetFieldInteractiveState, while list 14 gives the state calls alone.
        // Field 3 gets no string, although its value is stored again.
        if (text && id != 3) expected.push_back("SetFieldString(" + std::to_string(id) + ", \"\")");
        stateCalls(id);
    }
    stateCalls(27);
    expected.push_back("SetFieldSubmitButton(27, next to field 32)");
    expected.push_back("EndFieldUpdates()");
    EXPECT_EQ(session.calls(), expected);

    // LogonUI shows the emptied fields, the warnings too, and still the Title.
    for (const DWORD id : {4u, 8u, 12u, 32u, 40u, 41u}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(session.shown(id).text, std::optional<std::string>(""));
    }
    EXPECT_TRUE(session.shown(14).items.empty());
    EXPECT_TRUE(session.shown(16).items.empty());
    EXPECT_EQ(session.shown(3).text, titleBefore.text);

    // The tile's fields are the same objects, which another thread may still be reading, each
    // back to its first state: empty, the Title stored again.
    for (DWORD id = 0; id < kestrov::FIELD_COUNT; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(tile->fields[id], oldFields[id]);
        // Three kinds of field are left out: the Title keeps a text, a list throws when asked for
        // a single value, and passwords are read through GetSecureValue, as done below for field
        // 12.
        if (id != 3 && kestrov::FIELD_DESCRIPTORS[id].cpft != CPFT_PASSWORD_TEXT &&
            kindOf(tile->field(id)) != "list") {
            EXPECT_EQ(tile->field(id).GetValue(), u"");
        }
    }
    EXPECT_EQ(tile->field(12).GetSecureValue().length(), 0u);
    EXPECT_EQ(tile->field(14).GetSize(), 0u);
    EXPECT_EQ(tile->field(12).state, CPFS_HIDDEN);
    EXPECT_EQ(tile->field(12).interactiveState, CPFIS_NONE);
    const auto* box = dynamic_cast<const kestrov::CredentialFieldCheckbox*>(&tile->field(38));
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->isChecked.load());
    EXPECT_EQ(box->GetValue(), u"");
    EXPECT_EQ(stringValue(*tile, 3), "Password");
    EXPECT_EQ(tile->UnAdvise(), S_OK);
}

}  // namespace
