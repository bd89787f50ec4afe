// The tile's display routines: what they store in the tile's fields and what reaches LogonUI, in
// which batch and order; layouts, focus, selection lists, texts, messages and screens.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/fake_sinks.h"
#include "tests/tiles/template_screens.h"
#include "tests/tiles/test_tile.h"
#include "tests/tiles/tile_test.h"
#include "tiles/glyphs.h"

namespace {

using qvtest::capturedLines;
using qvtest::contains;
using qvtest::TestTile;
using qvtest::TileSinkSession;

using CredentialDisplayTest = qvtest::TileTest;

using Calls = std::vector<std::string>;

// The stored state pair of every field.
std::vector<std::pair<CREDENTIAL_PROVIDER_FIELD_STATE, CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE>>
storedStates(const TestTile& tile)
{
    // The tests below index this vector by field ID, so it must keep the order of tile.fields and
    // hold an entry for hidden fields too.
    std::vector<
        std::pair<CREDENTIAL_PROVIDER_FIELD_STATE, CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE>>
        states;
    for (const auto& field : tile.fields)
        states.emplace_back(field->state, field->interactiveState);
    return states;
}

// A tile made, advised to a LogonUI sink and forgotten what the Advise sent; un-advised at the end.
class AdvisedTile {
public:
    // The defaults give a logon tile that starts on the status layout; a test that needs field 12
    // shown and focused from the start passes kPassword instead.
    explicit AdvisedTile(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus = CPUS_LOGON,
                         const kestrov::UITemplate& layout = kestrov::ui_templates::kStatus)
        : tile(qvtest::makeTestTile(kestrov::SidMode::None, cpus, layout)), session(*tile)
    {
        // EXPECT_EQ because gtest's ASSERT macros return from the enclosing function, which a
        // constructor does not allow.
        EXPECT_EQ(tile->Advise(&session.sink()), S_OK);
        session.forget();
    }
    // The body runs before the members are destroyed, so the tile lets go of the sink while the
    // session that supplies it still exists.
    ~AdvisedTile() { tile->UnAdvise(); }

    // Must stay declared before session: members are initialized in declaration order, and
    // session's initializer dereferences this pointer.
    std::shared_ptr<TestTile> tile;
    TileSinkSession session;
};

// ---- Field state --------------------------------------------------------------------------------

// A field's state pair sent to LogonUI: each half is stored before LogonUI hears of it, and the
// interactive state only once LogonUI took the state, so a refused state leaves the focus where
// it was. The routine writes its one TRACE line whatever LogonUI answers.
TEST_F(CredentialDisplayTest, StatePairIsStoredAsFarAsLogonUITookIt)
{
    // Each row starts from a field 12 that is shown and focused. CPFIS_FOCUSED in the second row
    // is therefore the old value, never overwritten, while CPFIS_NONE in the third row is the new
    // value, stored although the sink then refused it.
    const struct {
        const char* refused;  // the sink's method that answers E_FAIL for field 12, or none
        HRESULT result;
        CREDENTIAL_PROVIDER_FIELD_STATE state;
        CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactiveState;
        Calls calls;
    } cases[] = {
        {nullptr,
         S_OK,
         CPFS_HIDDEN,
         CPFIS_NONE,
         {"SetFieldState(12, CPFS_HIDDEN)", "SetFieldInteractiveState(12, CPFIS_NONE)"}},
        {"SetFieldState",
         E_FAIL,
         CPFS_HIDDEN,
         CPFIS_FOCUSED,
         {"SetFieldState(12, CPFS_HIDDEN) -> E_FAIL (0x80004005)"}},
        {"SetFieldInteractiveState",
         E_FAIL,
         CPFS_HIDDEN,
         CPFIS_NONE,
         {"SetFieldState(12, CPFS_HIDDEN)",
          "SetFieldInteractiveState(12, CPFIS_NONE) -> E_FAIL (0x80004005)"}},
    };
    // The line checked at the end of each case is written at TRACE level, so that level has to be
    // on before the call.
    nc::logging::exchangeLevel(nc::logging::TRACE);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused != nullptr ? c.refused : "nothing refused");
        // A new tile and sink for each case, since both the stored states and the refusal would
        // otherwise carry over into the next one.
        AdvisedTile advised(CPUS_LOGON, kestrov::ui_templates::kPassword);
        TestTile& tile = *advised.tile;
        // Both halves must differ from the hidden, unfocused pair set below; if they already
        // matched it, the table could not tell a stored half from an untouched one.
        ASSERT_EQ(tile.field(12).state, CPFS_DISPLAY_IN_SELECTED_TILE);
        ASSERT_EQ(tile.field(12).interactiveState, CPFIS_FOCUSED);
        if (c.refused != nullptr) advised.session.sink().refuse(c.refused, E_FAIL, 12);

        qvtest::StderrCapture capture;
        EXPECT_EQ(tile.setFieldState(12, CPFS_HIDDEN, CPFIS_NONE, true), c.result);
        EXPECT_EQ(advised.session.calls(), c.calls);
        CREDENTIAL_PROVIDER_FIELD_STATE state{};
        CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactiveState{};
        // Reads the pair back through the COM method that LogonUI itself calls, not from the field
        // object.
        ASSERT_EQ(tile.GetFieldState(12, &state, &interactiveState), S_OK);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(interactiveState, c.interactiveState);
        std::vector<std::string> traced;
        // rfind with position 0 matches only at the start of the text. The prefix stops at
        // "setField", so a trace from another method whose name begins that way would be collected
        // as well and break the one-line comparison below.
        for (const auto& line : capturedLines(capture))
            if (line.text.rfind("kestrov::Credential::setField", 0) == 0)
                traced.push_back(line.level + " " + line.text);
        // cpfs=0 and cpfis=0 are the numeric values of CPFS_HIDDEN and CPFIS_NONE, the arguments
        // of the call. The line is the same in every case because it reports what was asked for,
        // not what LogonUI accepted.
        EXPECT_EQ(traced, std::vector<std::string>{
                              "TRACE kestrov::Credential::setFieldState(dwFieldID=12 cpfs=0 cpfis=0)"});
    }
}

// ---- Layouts ------------------------------------------------------------------------------------

TEST_F(CredentialDisplayTest, TemplateWithoutNotifyOnlyStores)
{
    AdvisedTile advised;
    TestTile& tile = *advised.tile;
    ASSERT_EQ(tile._applyTemplate(kestrov::ui_templates::kPassword, false), S_OK);
    EXPECT_TRUE(advised.session.calls().empty());
    EXPECT_EQ(tile.field(12).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(tile.field(12).interactiveState, CPFIS_FOCUSED);
    // The starting layout shows field 32, so finding it hidden proves that applying a template
    // also switches off fields the new layout does not show.
    EXPECT_EQ(tile.field(32).state, CPFS_HIDDEN);
}

// Applies a layout between the start and end of a UI transaction and checks the tail of what is
// then sent: the submit button's place, the end of the batch, and only after that the focus.
TEST_F(CredentialDisplayTest, TemplateInATransactionPlacesSubmitLastAndTheFocusAfterIt)
{
    AdvisedTile advised;
    TestTile& tile = *advised.tile;
    tile.uiManager._startTransactionalMode();
    ASSERT_EQ(tile._applyTemplate(kestrov::ui_templates::kPassword, true), S_OK);
    // The sink hears nothing while the transaction is open; the calls are held back and delivered
    // by _endTransactionalMode.
    EXPECT_TRUE(advised.session.calls().empty()) << "sent before the transaction ended";
    tile.uiManager._endTransactionalMode();

    const Calls calls = advised.session.calls();
    // Guards the subtractions below: size() is unsigned, so size() - 3 on a shorter list would
    // wrap round to a huge index.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[calls.size() - 3], "SetFieldSubmitButton(27, next to field 12)");
    EXPECT_EQ(calls[calls.size() - 2], "EndFieldUpdates()");
    EXPECT_EQ(calls.back(), "SetFieldInteractiveState(12, CPFIS_FOCUSED)");
    // The focus was found as the last call; counting it over the whole list shows that it was not
    // sent inside the batch as well.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& call) {
                                return call.find("FOCUSED") != std::string::npos;
                            }),
              1);
}

// Fields are laid out in ascending ID order, so a refusal at field 12 splits them: lower IDs
// already have the new layout, higher ones must still have the old one.
TEST_F(CredentialDisplayTest, RefusedFieldStopsTheTemplateAndLeavesTheFieldsAfterIt)
{
    AdvisedTile advised;
    TestTile& tile = *advised.tile;
    // kStatus shows the status line (32); kPassword would hide it.
    const auto before = storedStates(tile);
    // Field 12 has an entry in kPassword: the entry and the fall-back to hidden are refused.
    advised.session.sink().refuse("SetFieldState", E_FAIL, 12);

    qvtest::StderrCapture capture;
    EXPECT_EQ(tile._applyTemplate(kestrov::ui_templates::kPassword, true), E_FAIL);
    // -2147467259 is E_FAIL, 0x80004005, printed as a signed 32-bit decimal.
    EXPECT_TRUE(
        contains(capturedLines(capture), {"ERROR", "Failed to apply template rval=-2147467259"}));

    const auto after = storedStates(tile);
    EXPECT_EQ(after[2].first, CPFS_DISPLAY_IN_BOTH);  // before the refused field: applied
    // Starts just after the refused field. The range includes the status line, 32, which would
    // have turned hidden had the template gone on.
    for (DWORD id = 13; id < kestrov::FIELD_COUNT; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(after[id], before[id]);
    }
    // The refusal applies to the method and the field, not to a single call, so it meets the
    // layout's own state and then the fall-back to hidden. That the fall-back is the last call
    // shows that no later field was sent.
    const Calls calls = advised.session.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2],
              "SetFieldState(12, CPFS_DISPLAY_IN_SELECTED_TILE) -> E_FAIL (0x80004005)");
    EXPECT_EQ(calls.back(), "SetFieldState(12, CPFS_HIDDEN) -> E_FAIL (0x80004005)");
}

// ---- Focus --------------------------------------------------------------------------------------

TEST_F(CredentialDisplayTest, FocusGoesToOneFieldAndItsStateIsNotStored)
{
    AdvisedTile advised(CPUS_LOGON, kestrov::ui_templates::kPassword);
    TestTile& tile = *advised.tile;
    // Marks a second field as focused by writing to it directly, so that the routine has an old
    // focus to clear besides setting the new one.
    tile.field(8).interactiveState = CPFIS_FOCUSED;
    // The chained assignment changes field 12 to CPFS_DISPLAY_IN_BOTH and remembers it. That value
    // differs from the CPFS_DISPLAY_IN_SELECTED_TILE sent below, which lets the last check tell a
    // sent state from a stored one.
    const CREDENTIAL_PROVIDER_FIELD_STATE stored12 = tile.field(12).state = CPFS_DISPLAY_IN_BOTH;

    ASSERT_EQ(tile._setFieldFocus(12), S_OK);
    Calls expected;
    // The focus is first taken from all fields in ID order, field 12 included, before field 12
    // receives it.
    for (DWORD id = 0; id < kestrov::FIELD_COUNT; ++id)
        expected.push_back("SetFieldInteractiveState(" + std::to_string(id) + ", CPFIS_NONE)");
    expected.push_back("SetFieldInteractiveState(12, CPFIS_FOCUSED)");
    // After the focus, field 12 is hidden and shown again on LogonUI's side only; the stored state
    // takes no part in this.
    expected.push_back("SetFieldState(12, CPFS_HIDDEN)");
    expected.push_back("SetFieldState(12, CPFS_DISPLAY_IN_SELECTED_TILE)");
    EXPECT_EQ(advised.session.calls(), expected);
    for (DWORD id = 0; id < kestrov::FIELD_COUNT; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(tile.field(id).interactiveState, id == 12 ? CPFIS_FOCUSED : CPFIS_NONE);
    }
    EXPECT_EQ(tile.field(12).state, stored12);

    advised.session.forget();
    const auto before = storedStates(tile);
    // 42 is still a field of the tile, 43 is not. The ID is rejected before anything is stored or
    // sent, as the two checks that follow confirm.
    EXPECT_EQ(tile._setFieldFocus(43), E_INVALIDARG);
    EXPECT_EQ(storedStates(tile), before);
    EXPECT_TRUE(advised.session.calls().empty());
}

// ---- Selection lists ----------------------------------------------------------------------------

// LogonUI's sink for the selection-list tests: records the list calls and refuses the n-th
// deletion (0: none).
class ListSink final : public qvtest::QuietTileEvents {
public:
    int refusedDeletion = 0;
    // Can be changed between calls, so one sink can accept a first item and refuse the next.
    HRESULT appendResult = S_OK;
    Calls calls;

    HRESULT DeleteFieldComboBoxItem(ICredentialProviderCredential*, DWORD field,
                                    DWORD item) override
    {
        // Recorded before the answer is decided, so a refused deletion still appears in calls.
        calls.push_back("Delete(" + std::to_string(field) + ", " + std::to_string(item) + ")");
        // The counter is raised before the comparison, so the first deletion is number 1 and a
        // refusedDeletion of 0 never matches.
        return ++deletions_ == refusedDeletion ? E_FAIL : S_OK;
    }
    HRESULT AppendFieldComboBoxItem(ICredentialProviderCredential*, DWORD field,
                                    LPCWSTR item) override
    {
        calls.push_back("Append(" + std::to_string(field) + ", \"" + nc::wideToUtf8(item) + "\")");
        return appendResult;
    }
    HRESULT SetFieldComboBoxSelectedItem(ICredentialProviderCredential*, DWORD field,
                                         DWORD item) override
    {
        calls.push_back("Select(" + std::to_string(field) + ", " + std::to_string(item) + ")");
        return S_OK;
    }

private:
    // Counts over the sink's whole life and is not reset, so each test case needs a sink of its
    // own.
    int deletions_ = 0;
};

// Deleting from the end keeps the indexes of the remaining items valid: three items go as 2, 1, 0.
// The tile's own list is emptied only if every deletion was accepted, so with the second one
// refused the calls stop at index 1 and all 3 stored items stay.
TEST_F(CredentialDisplayTest, ClearingAListDeletesFromTheLastItem)
{
    const struct {
        const char* name;
        std::vector<std::u16string> items;
        int refusedDeletion;
        HRESULT result;
        Calls calls;
        // Size of the tile's stored list afterwards, not of the list LogonUI holds.
        std::size_t itemsLeft;
        const char* line;
    } cases[] = {
        {"three items",
         {u"a", u"b", u"c"},
         0,
         S_OK,
         {"Delete(14, 2)", "Delete(14, 1)", "Delete(14, 0)"},
         0,
         nullptr},
        {"second deletion refused",
         {u"a", u"b", u"c"},
         2,
         E_FAIL,
         {"Delete(14, 2)", "Delete(14, 1)"},
         3,
         "Error rval=-2147467259when deleting fields from Combobox fieldID:14"},
        {"empty list", {}, 0, S_OK, {}, 0, nullptr},
    };
    nc::logging::exchangeLevel(nc::logging::TRACE);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tile = qvtest::makeTestTile();
        ListSink sink;
        // The items go straight into the field, before a sink is attached, so no Append calls mix
        // with the deletions in sink.calls.
        for (const std::u16string& item : c.items) tile->field(14).SetValue(item);
        ASSERT_EQ(tile->Advise(&sink), S_OK);
        sink.refusedDeletion = c.refusedDeletion;

        qvtest::StderrCapture capture;
        EXPECT_EQ(tile->_clearComboBox(14), c.result);
        EXPECT_EQ(sink.calls, c.calls);
        EXPECT_EQ(tile->field(14).GetSize(), c.itemsLeft);
        const auto lines = capturedLines(capture);
        // Written before the outcome is known and also for the empty list, where it reports 0
        // elements.
        EXPECT_TRUE(contains(lines, {"TRACE", "Deleting " + std::to_string(c.items.size()) +
                                                  " elements from field=14"}));
        if (c.line != nullptr) {
            EXPECT_TRUE(contains(lines, {"ERROR", c.line}));
        }
        // The sink is declared after the tile and is destroyed first, so the tile has to give it
        // up here.
        EXPECT_EQ(tile->UnAdvise(), S_OK);
    }
    const auto tile = qvtest::makeTestTile();
    EXPECT_EQ(tile->_clearComboBox(43), E_INVALIDARG);
}

// On Windows 7 the routine appends an empty item, selects it, selects the wanted item and deletes
// the empty one again; elsewhere it sends the selection alone.
TEST_F(CredentialDisplayTest, SelectingAnItemTakesADetourOnWindows7)
{
    // Inside a UI batch, whose list deletions go first, the detour's deletion still follows
    // its append.
    const struct {
        bool windows7;
        bool batched;
    } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.windows7 ? "6.1" : "10.0") + (c.batched ? ", batched" : ""));
        // Nothing in the loop switches back from Windows 7, so the cases that need it must stay at
        // the end of the table.
        if (c.windows7) setWindows7();
        const auto tile = qvtest::makeTestTile();
        for (const char16_t* item : {u"phone", u"tablet", u"watch"}) tile->field(16).SetValue(item);
        ListSink sink;
        ASSERT_EQ(tile->Advise(&sink), S_OK);

        if (c.batched) tile->uiManager._startTransactionalMode();
        // 3 is the number of items in the list and 1 the item to select. The count is also the
        // index the temporary item gets when appended behind items 0 to 2, hence Select(16, 3) and
        // Delete(16, 3).
        EXPECT_EQ(tile->_selectComboBoxItem(16, 3, 1), S_OK);
        if (c.batched) tile->uiManager._endTransactionalMode();
        const Calls expected =
            c.windows7
                ? Calls{"Append(16, \"\")", "Select(16, 3)", "Select(16, 1)", "Delete(16, 3)"}
                : Calls{"Select(16, 1)"};
        // ListSink does not record the start and end of a batch, so the same calls are expected
        // with and without one.
        EXPECT_EQ(sink.calls, expected);
        // The temporary item exists for LogonUI only and is not added to the stored list.
        EXPECT_EQ(tile->field(16).GetSize(), 3u);
        EXPECT_EQ(tile->UnAdvise(), S_OK);
    }
}

// LogonUI is asked first and the tile's list follows its answer, which keeps the two lists alike:
// after one accepted and one refused item, only "sms" is stored.
TEST_F(CredentialDisplayTest, AppendedItemIsStoredOnlyWhenLogonUITookIt)
{
    const auto tile = qvtest::makeTestTile();
    ListSink sink;
    ASSERT_EQ(tile->Advise(&sink), S_OK);
    EXPECT_EQ(tile->_appendFieldComboBoxItem(14, u"sms"), S_OK);
    sink.appendResult = E_FAIL;
    EXPECT_EQ(tile->_appendFieldComboBoxItem(14, u"call"), E_FAIL);
    // The element access used below belongs to the combo box class. The cast to a reference throws
    // std::bad_cast if field 14 is of another kind, which fails the test.
    const auto& list = dynamic_cast<const kestrov::CredentialFieldCombobox&>(tile->field(14));
    ASSERT_EQ(list.GetSize(), 1u);
    EXPECT_EQ(list.GetElementAt(0), u"sms");
    EXPECT_EQ(tile->_appendFieldComboBoxItem(43, u"x"), E_INVALIDARG);
    EXPECT_EQ(tile->UnAdvise(), S_OK);
}

// ---- Texts and screens --------------------------------------------------------------------------

TEST_F(CredentialDisplayTest, AlertsCollectInTheWarningFieldOfTheScenario)
{
    // The expected texts below spell the warning sign out as U+26A0, so the test first makes sure
    // that the glyph in use is that one.
    const std::u16string warning = kestrov::glyphs::warning();
    ASSERT_EQ(warning, u"\u26A0");
    const struct {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus;
        DWORD field;
    } cases[] = {{CPUS_LOGON, 4}, {CPUS_CREDUI, 41}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cpus);
        AdvisedTile advised(c.cpus);
        TestTile& tile = *advised.tile;

        // The same alert is added twice on purpose: the field must show it once.
        tile._addAlertMessage(121, warning);
        tile._addAlertMessage(121, warning);
        EXPECT_EQ(tile.field(c.field).GetValue(), u"\u26A0No online server available");
        EXPECT_EQ(advised.session.shown(c.field).text,
                  std::optional<std::string>(nc::wideToUtf8(u"\u26A0No online server available")));
        EXPECT_EQ(advised.session.shown(c.field).state, CPFS_DISPLAY_IN_SELECTED_TILE);

        // A different alert goes in front of the earlier one, with a blank line between them.
        tile._addAlertMessage(108, u"");
        EXPECT_EQ(tile.field(c.field).GetValue(),
                  u"Try again...\n\n\u26A0No online server available");
        EXPECT_EQ(advised.session.shown(c.field).text,
                  std::optional<std::string>(
                      nc::wideToUtf8(u"Try again...\n\n\u26A0No online server available")));
        // The warning field of the other scenario must stay empty: 41 for a logon tile, 4 for a
        // CredUI tile.
        const DWORD other = c.field == 4 ? 41 : 4;
        EXPECT_EQ(tile.field(other).GetValue(), u"");
    }
}

// Cleaning has to drop the collected messages as well as hide the field; otherwise the next
// message would be joined to the old ones.
TEST_F(CredentialDisplayTest, CleanAndHideEmptiesAWarningField)
{
    AdvisedTile advised;
    TestTile& tile = *advised.tile;
    ASSERT_EQ(tile._showFieldText(41, u"one", u""), S_OK);
    ASSERT_EQ(tile._showFieldText(41, u"two", u""), S_OK);

    ASSERT_EQ(tile._cleanAndHideMessage(41), S_OK);
    EXPECT_EQ(tile.field(41).GetValue(), u"");
    EXPECT_EQ(tile.field(41).state, CPFS_HIDDEN);
    // The expected value is an optional that holds an empty string, not an empty optional: LogonUI
    // must have been sent the empty text.
    EXPECT_EQ(advised.session.shown(41).text, std::optional<std::string>(""));
    EXPECT_EQ(advised.session.shown(41).state, CPFS_HIDDEN);
    // The next message stands alone.
    ASSERT_EQ(tile._showFieldText(41, u"three", u""), S_OK);
    EXPECT_EQ(tile.field(41).GetValue(), u"three");

    EXPECT_EQ(tile._cleanAndHideMessage(43), E_INVALIDARG);
}

TEST_F(CredentialDisplayTest, ErrorScreenShowsTheMessageAndTheRetryLink)
{
    AdvisedTile advised(CPUS_LOGON, kestrov::ui_templates::kPassword);
    TestTile& tile = *advised.tile;
    ASSERT_EQ(tile._applyTemplate(kestrov::ui_templates::kPassword, true), S_OK);
    advised.session.forget();

    ASSERT_EQ(tile._showErrorScreenView(u"Denied", true), S_OK);
    // The error screen is the status layout with one addition, so the expected states come from
    // the first template screen, and only field 42, the retry link, is overridden in the loop.
    const qvtest::Screen status =
        qvtest::expectedScreen(qvtest::templateScreens().front(), CPUS_LOGON);
    for (DWORD id = 0; id < kestrov::FIELD_COUNT; ++id) {
        SCOPED_TRACE(id);
        const qvtest::FieldScreenState expected =
            id == 42 ? qvtest::FieldScreenState{CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE}
                     : status[id];
        EXPECT_EQ(tile.field(id).state, expected.state);
        EXPECT_EQ(tile.field(id).interactiveState, expected.interactiveState);
        EXPECT_EQ(advised.session.shown(id).state, expected.state);
    }
    // The caller passes just "Denied"; the routine puts the warning sign in front.
    EXPECT_EQ(tile.field(32).GetValue(), u"\u26A0Denied");
    EXPECT_EQ(advised.session.shown(32).text,
              std::optional<std::string>(nc::wideToUtf8(u"\u26A0Denied")));
    EXPECT_EQ(tile.field(42).GetValue(), u"\u21BATry again...");
    EXPECT_EQ(advised.session.shown(42).text,
              std::optional<std::string>(nc::wideToUtf8(u"\u21BATry again...")));
}

TEST_F(CredentialDisplayTest, SmartCardLoadingMessageComesAndGoesInOneBatchEach)
{
    // Windows 7 comes second because the loop does not switch back from it.
    for (const bool windows7 : {false, true}) {
        SCOPED_TRACE(windows7 ? "6.1" : "10.0");
        if (windows7) setWindows7();
        AdvisedTile advised;
        TestTile& tile = *advised.tile;
        // On Windows 7 the message is expected without the hourglass glyph, as the plain text
        // alone.
        const std::u16string text =
            (windows7 ? u"" : u"\u231B") + std::u16string(u"Checking smart card status...");

        ASSERT_EQ(tile.showSmartcardLoadingMessage(), S_OK);
        const std::string shown = "\"" + nc::wideToUtf8(text) + "\"";
        const Calls shownBatch = {"SetFieldString(10, " + shown + ")",
                                  "SetFieldState(10, CPFS_DISPLAY_IN_SELECTED_TILE)",
                                  "SetFieldInteractiveState(10, CPFIS_NONE)"};
        // Outside Windows 7 each change is preceded by an empty Begin/End pair, then Begin opens
        // the batch with the three field calls and the End added below closes it. Windows 7 gets
        // the three calls bare, since field update batches came to LogonUI's event interface with
        // Windows 8.
        const Calls brackets = {"BeginFieldUpdates()", "EndFieldUpdates()", "BeginFieldUpdates()"};
        Calls expected;
        if (!windows7) expected = brackets;
        expected.insert(expected.end(), shownBatch.begin(), shownBatch.end());
        if (!windows7) expected.push_back("EndFieldUpdates()");
        EXPECT_EQ(advised.session.calls(), expected);
        EXPECT_EQ(tile.field(10).GetValue(), text);

        advised.session.forget();
        ASSERT_EQ(tile.hideSmartcardLoadingMessage(), S_OK);
        expected.clear();
        if (!windows7) expected = brackets;
        // The text is emptied before the field is hidden, so LogonUI does not keep the old message
        // in a hidden field.
        for (const char* call : {"SetFieldString(10, \"\")", "SetFieldState(10, CPFS_HIDDEN)",
                                 "SetFieldInteractiveState(10, CPFIS_NONE)"})
            expected.push_back(call);
        if (!windows7) expected.push_back("EndFieldUpdates()");
        EXPECT_EQ(advised.session.calls(), expected);
        EXPECT_EQ(tile.field(10).GetValue(), u"");
        EXPECT_EQ(tile.field(10).state, CPFS_HIDDEN);
    }
}

// The toggle reports success but neither sends anything nor changes the state of field 35.
TEST_F(CredentialDisplayTest, BetaWarningStaysHidden)
{
    AdvisedTile advised;
    EXPECT_EQ(advised.tile->_toggleBetaWarning(), S_OK);
    EXPECT_TRUE(advised.session.calls().empty());
    EXPECT_EQ(advised.tile->field(35).state, CPFS_HIDDEN);
}

TEST_F(CredentialDisplayTest, UseCountIsTheComReferenceCount)
{
    const auto tile = qvtest::makeTestTile();
    // The pointer from makeTestTile accounts for a single COM reference, however the tile is
    // shared through it.
    EXPECT_EQ(tile->useCount(), 1);
    tile->AddRef();
    EXPECT_EQ(tile->useCount(), 2);
    // Gives back the reference taken above; without it the tile would outlive its pointer.
    tile->Release();
    EXPECT_EQ(tile->useCount(), 1);
}

}  // namespace
