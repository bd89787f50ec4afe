// The fifteen UI templates applied by a tile with notification, on the logon screen and in the
// credential dialog: the stored states, what LogonUI shows and where the Submit button stands
// must be the screens of template_screens.h, whatever the tile showed before.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/tiles/template_screens.h"
#include "tests/tiles/test_tile.h"
#include "tests/tiles/tile_test.h"

namespace {

using kestrov::FieldId;
using kestrov::UITemplate;
using kestrov::UITemplateCondition;
using qvtest::TestTile;
using qvtest::TileSinkSession;

using CredentialTemplatesTest = qvtest::TileTest;

const CREDENTIAL_PROVIDER_USAGE_SCENARIO kScenarios[] = {CPUS_LOGON, CPUS_CREDUI};

// Every field shown in both tiles with the focus, stored and on screen, so that a template must
// set each one.
void cluttered(TestTile& tile)
{
    // A failed ASSERT leaves this helper but not the test that called it. The last argument, true,
    // also sends the change, so a caller that wants LogonUI to show the clutter must call Advise
    // first.
    for (DWORD id = 0; id < kestrov::FIELD_COUNT; ++id)
        ASSERT_EQ(tile.setFieldState(id, CPFS_DISPLAY_IN_BOTH, CPFIS_FOCUSED, true), S_OK);
}

// The screen as the tile stores it and as LogonUI shows it.
qvtest::Screen storedScreen(const TestTile& tile)
{
    qvtest::Screen screen{};
    for (DWORD id = 0; id < kestrov::FIELD_COUNT; ++id)
        screen[id] = {tile.field(id).state, tile.field(id).interactiveState};
    return screen;
}

// Read from what the sink was told, not from the tile. Comparing this and storedScreen with the
// same expected screen catches a state that is stored but not sent, or sent but not stored.
qvtest::Screen logonUIScreen(const TileSinkSession& session)
{
    qvtest::Screen screen{};
    for (DWORD id = 0; id < kestrov::FIELD_COUNT; ++id)
        screen[id] = {session.shown(id).state, session.shown(id).interactive};
    return screen;
}

void expectScreen(const qvtest::Screen& actual, const qvtest::Screen& expected)
{
    for (DWORD id = 0; id < kestrov::FIELD_COUNT; ++id)
        EXPECT_EQ(qvtest::describeField(id, actual[id]), qvtest::describeField(id, expected[id]));
}

TEST_F(CredentialTemplatesTest, EachTemplateGivesItsScreenInBothScenarios)
{
    // An empty or shortened list would let the loop below pass with templates left unchecked.
    ASSERT_EQ(qvtest::templateScreens().size(), 15u);
    for (const qvtest::TemplateScreens& screens : qvtest::templateScreens()) {
        SCOPED_TRACE(screens.name);
        // A field may have one entry per template: the walk for a field ends at its first entry
        // even when that entry's condition fails, so a second one would have no effect. For an id
        // already seen, insert returns false in second.
        std::set<FieldId> listed;
        for (const kestrov::UITemplateEntry& entry : screens.uiTemplate->entries)
            EXPECT_TRUE(listed.insert(entry.fieldId).second)
                << "two entries for field " << toIndex(entry.fieldId);
        for (const CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus : kScenarios) {
            SCOPED_TRACE(qvlogonui::scenarioText(cpus));
            const auto tile = qvtest::makeTestTile(kestrov::SidMode::None, cpus);
            TileSinkSession session(*tile);
            // The tile is advised before it is cluttered, so the clutter reaches the sink too and
            // the template has to undo it on both sides.
            ASSERT_EQ(tile->Advise(&session.sink()), S_OK);
            cluttered(*tile);
            session.forget();

            ASSERT_EQ(tile->_applyTemplate(*screens.uiTemplate, true), S_OK);
            const qvtest::Screen expected = qvtest::expectedScreen(screens, cpus);
            {
                SCOPED_TRACE("stored");
                expectScreen(storedScreen(*tile), expected);
            }
            {
                SCOPED_TRACE("on screen");
                expectScreen(logonUIScreen(session), expected);
            }
            EXPECT_EQ(session.shown(27).submitAdjacentTo,
                      std::optional<DWORD>(screens.submitBeside));
            // The button is placed after the states of the fields. Nothing follows it here,
            // whereas the reset in place sends EndFieldUpdates after it.
            EXPECT_EQ(session.calls().back(), "SetFieldSubmitButton(27, next to field " +
                                                  std::to_string(screens.submitBeside) + ")");

            // Applied again, the same screen.
            ASSERT_EQ(tile->_applyTemplate(*screens.uiTemplate, true), S_OK);
            expectScreen(storedScreen(*tile), expected);
            EXPECT_EQ(tile->UnAdvise(), S_OK);
        }
    }
}

TEST_F(CredentialTemplatesTest, StatusScreensDifferInTheDialog)
{
    // Fields that a case does not list are not checked. For kStatus, field 2 is hidden under
    // CPUS_CREDUI and shown in both tiles under CPUS_LOGON, while kStatusCredUI hides field 32 in
    // either scenario.
    const struct {
        const UITemplate* layout;
        CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus;
        std::vector<std::pair<DWORD, CREDENTIAL_PROVIDER_FIELD_STATE>> states;
    } cases[] = {
        {&kestrov::ui_templates::kStatus,
         CPUS_CREDUI,
         {{2, CPFS_HIDDEN},
          {3, CPFS_DISPLAY_IN_DESELECTED_TILE},
          {32, CPFS_DISPLAY_IN_SELECTED_TILE}}},
        {&kestrov::ui_templates::kStatus, CPUS_LOGON, {{2, CPFS_DISPLAY_IN_BOTH}}},
        {&kestrov::ui_templates::kStatusCredUI,
         CPUS_CREDUI,
         {{2, CPFS_DISPLAY_IN_BOTH}, {32, CPFS_HIDDEN}}},
        {&kestrov::ui_templates::kStatusCredUI, CPUS_LOGON, {{32, CPFS_HIDDEN}}},
        {&kestrov::ui_templates::kFingerprint,
         CPUS_CREDUI,
         {{0, CPFS_DISPLAY_IN_SELECTED_TILE}, {1, CPFS_HIDDEN}}},
        {&kestrov::ui_templates::kPassword,
         CPUS_LOGON,
         {{4, CPFS_HIDDEN},
          {5, CPFS_HIDDEN},
          {6, CPFS_HIDDEN},
          {30, CPFS_HIDDEN},
          {31, CPFS_HIDDEN}}},
        {&kestrov::ui_templates::kLogin,
         CPUS_LOGON,
         {{5, CPFS_HIDDEN}, {6, CPFS_HIDDEN}, {30, CPFS_HIDDEN}, {31, CPFS_HIDDEN}}},
    };
    for (const auto& c : cases) {
        const auto tile = qvtest::makeTestTile(kestrov::SidMode::None, c.cpus);
        cluttered(*tile);
        ASSERT_EQ(tile->_applyTemplate(*c.layout, true), S_OK);
        for (const auto& [id, state] : c.states) {
            SCOPED_TRACE(std::to_string(id) + " in " + qvlogonui::scenarioText(c.cpus));
            EXPECT_EQ(tile->field(id).state, state);
        }
    }

    // The dialog's header leaves only the separator and the status line, Submit beside 7.
    const auto tile = qvtest::makeTestTile(kestrov::SidMode::None, CPUS_CREDUI);
    TileSinkSession session(*tile);
    ASSERT_EQ(tile->Advise(&session.sink()), S_OK);
    cluttered(*tile);
    ASSERT_EQ(tile->_applyTemplate(kestrov::ui_templates::kCredUIHeader, true), S_OK);
    for (DWORD id = 0; id < kestrov::FIELD_COUNT; ++id) {
        SCOPED_TRACE(id);
        // Ids 0 and 1 are the two that stay. Field 7 is hidden with the rest, although the button
        // is placed beside it: the place of the button does not depend on its neighbour being
        // shown.
        EXPECT_EQ(tile->field(id).state, id <= 1 ? CPFS_DISPLAY_IN_SELECTED_TILE : CPFS_HIDDEN);
    }
    EXPECT_EQ(session.shown(27).submitAdjacentTo, std::optional<DWORD>(7));
    EXPECT_EQ(tile->UnAdvise(), S_OK);
}

// In the dialog the first entry for field 32 does not count and the walk stops there, so the field
// stays hidden and the second entry's CPFS_DISPLAY_IN_BOTH is not used. On the logon screen the
// first entry counts and gives CPFS_DISPLAY_IN_SELECTED_TILE. Two entries with opposite conditions
// therefore cannot serve as alternatives for one field.
TEST_F(CredentialTemplatesTest, AnEntryThatDoesNotCountEndsTheWalkForItsField)
{
    // The first entry for field 32 counts outside the dialog, the second only in it.
    const UITemplate layout{
        32,
        {{FieldId::Status, CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE,
          UITemplateCondition::NotInCredUI},
         {FieldId::Status, CPFS_DISPLAY_IN_BOTH, CPFIS_FOCUSED, UITemplateCondition::OnlyInCredUI},
         {FieldId::Title, CPFS_DISPLAY_IN_DESELECTED_TILE, CPFIS_NONE,
          UITemplateCondition::Always}}};
    const struct {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus;
        CREDENTIAL_PROVIDER_FIELD_STATE status;
    } cases[] = {{CPUS_CREDUI, CPFS_HIDDEN}, {CPUS_LOGON, CPFS_DISPLAY_IN_SELECTED_TILE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(qvlogonui::scenarioText(c.cpus));
        const auto tile = qvtest::makeTestTile(kestrov::SidMode::None, c.cpus, layout);
        cluttered(*tile);
        ASSERT_EQ(tile->_applyTemplate(layout, true), S_OK);
        EXPECT_EQ(tile->field(32).state, c.status);
        // The focus left by cluttered is gone in both cases: a field without a counting entry is
        // set to hidden and CPFIS_NONE, not skipped.
        EXPECT_EQ(tile->field(32).interactiveState, CPFIS_NONE);
        // The ended walk concerns field 32 alone: the entry for field 3, later in the list, is
        // still applied.
        EXPECT_EQ(tile->field(3).state, CPFS_DISPLAY_IN_DESELECTED_TILE);
    }
}

}  // namespace
