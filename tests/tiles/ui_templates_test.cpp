// The fifteen UI templates as data: when an entry counts, and that each template's entries give
// the screen written out in template_screens.h, in the logon screen and in the credential dialog.
#include "tiles/ui_template.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/tiles/template_screens.h"

namespace {

using kestrov::UITemplate;
using kestrov::UITemplateCondition;
using kestrov::UITemplateEntry;

TEST(UITemplates, AnEntryCountsOnlyInTheScenariosItsConditionNames)
{
    const CREDENTIAL_PROVIDER_USAGE_SCENARIO outside[] = {CPUS_LOGON, CPUS_UNLOCK_WORKSTATION,
                                                          CPUS_CHANGE_PASSWORD, CPUS_PLAP};
    const struct {
        UITemplateCondition condition;
        bool outsideCredUI, inCredUI;
    } cases[] = {
        {UITemplateCondition::Always, true, true},
        {UITemplateCondition::NotInCredUI, true, false},
        {UITemplateCondition::OnlyInCredUI, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.condition));
        const UITemplateEntry entry{kestrov::FieldId::Title, CPFS_DISPLAY_IN_BOTH, CPFIS_NONE,
                                    c.condition};
        EXPECT_EQ(kestrov::entryApplies(entry, CPUS_CREDUI), c.inCredUI);
        for (const auto cpus : outside) EXPECT_EQ(kestrov::entryApplies(entry, cpus), c.outsideCredUI);
    }
}

TEST(UITemplates, EachTemplateListsEveryFieldOnceAndPlacesSubmitBesideItsField)
{
    for (const qvtest::TemplateScreens& screens : qvtest::templateScreens()) {
        SCOPED_TRACE(screens.name);
        const UITemplate& uiTemplate = *screens.uiTemplate;
        EXPECT_EQ(uiTemplate.submitAdjacentFieldId, screens.submitBeside);
        EXPECT_EQ(uiTemplate.entries.size(), screens.entryCount);

        std::set<DWORD> listed;
        for (const UITemplateEntry& entry : uiTemplate.entries) {
            EXPECT_TRUE(listed.insert(kestrov::toIndex(entry.fieldId)).second)
                << "two entries for field " << kestrov::toIndex(entry.fieldId);
            EXPECT_LT(kestrov::toIndex(entry.fieldId), kestrov::FIELD_COUNT);
        }

        // What the template lists is what it shows in either scenario and what it hides outright.
        std::set<DWORD> expected(screens.listedHidden.begin(), screens.listedHidden.end());
        for (const auto& field : screens.logon) expected.insert(field.id);
        for (const auto& field : screens.credUI) expected.insert(field.id);
        EXPECT_EQ(listed, expected);
    }
}

// The rule a tile lays itself out by, written independently of the tile code: for each field the
// entries are walked in order; one whose condition does not hold in the scenario stops the walk,
// a later matching entry overrides an earlier one, and a field without an applied entry is hidden.
qvtest::Screen screenOf(const UITemplate& uiTemplate, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus)
{
    qvtest::Screen screen{};
    for (DWORD id = 0; id < kestrov::FIELD_COUNT; ++id) {
        for (const UITemplateEntry& entry : uiTemplate.entries) {
            if (kestrov::toIndex(entry.fieldId) != id) continue;
            const bool counts =
                entry.condition == UITemplateCondition::Always ||
                (entry.condition == UITemplateCondition::NotInCredUI && cpus != CPUS_CREDUI) ||
                (entry.condition == UITemplateCondition::OnlyInCredUI && cpus == CPUS_CREDUI);
            if (!counts) {
                screen[id] = {};
                break;
            }
            screen[id] = {entry.state, entry.interactiveState};
        }
    }
    return screen;
}

TEST(UITemplates, EachTemplateGivesItsScreenInTheLogonScreenAndInTheCredentialDialog)
{
    for (const qvtest::TemplateScreens& screens : qvtest::templateScreens()) {
        for (const auto cpus : {CPUS_LOGON, CPUS_CREDUI}) {
            SCOPED_TRACE(std::string(screens.name) + (cpus == CPUS_CREDUI ? " in CredUI" : " in logon"));
            const qvtest::Screen actual = screenOf(*screens.uiTemplate, cpus);
            const qvtest::Screen expected = qvtest::expectedScreen(screens, cpus);
            for (DWORD id = 0; id < kestrov::FIELD_COUNT; ++id)
                EXPECT_EQ(qvtest::describeField(id, actual[id]), qvtest::describeField(id, expected[id]));
        }
    }
}

TEST(UITemplates, TheFifteenTemplatesAreAllInTheScreenTable)
{
    std::set<const UITemplate*> templates;
    for (const qvtest::TemplateScreens& screens : qvtest::templateScreens())
        templates.insert(screens.uiTemplate);
    EXPECT_EQ(templates.size(), 15u);
}

}  // namespace
