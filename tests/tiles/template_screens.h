// What each of the fifteen UI templates leaves on screen, written out by hand from the layouts
// the templates are meant to give, for tests that apply a template and compare the result.
//
// For every template and each of the two scenarios (the logon screen, CPUS_LOGON, and the
// credential dialog, CPUS_CREDUI) the table lists the fields that end up visible or focused, with
// their state and interactive state. Every field not listed ends CPFS_HIDDEN with CPFIS_NONE:
// the template does not list it, lists it hidden, or its entry does not count in that scenario
// (a NotInCredUI entry in the dialog, an OnlyInCredUI entry outside it). With notification the
// Submit button (field 27) is placed beside `submitBeside` in both scenarios.
//
// The table is derived independently of the production code on purpose: it is what a tile must
// show, not what the code happens to compute.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "platform/credentialprovider.h"
#include "tiles/field_ids.h"
#include "tiles/ui_template.h"

namespace qvtest {

// One field's place on screen.
struct FieldScreenState {
    CREDENTIAL_PROVIDER_FIELD_STATE state = CPFS_HIDDEN;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactiveState = CPFIS_NONE;
    bool operator==(const FieldScreenState&) const = default;
};

// A field that does not end hidden.
struct ShownField {
    DWORD id;
    CREDENTIAL_PROVIDER_FIELD_STATE state;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactiveState = CPFIS_NONE;
};

struct TemplateScreens {
    const char* name;
    const kestrov::UITemplate* uiTemplate;
    std::size_t entryCount;   // how many entries the template holds, hidden ones included
    DWORD submitBeside;       // the template's submitAdjacentFieldId
    std::vector<ShownField> logon;   // CPUS_LOGON (any scenario but CPUS_CREDUI alike)
    std::vector<ShownField> credUI;  // CPUS_CREDUI
    std::vector<DWORD> listedHidden; // fields the template lists only to hide them
};

// The whole screen, fields 0 to 42, for a list of shown fields.
using Screen = std::array<FieldScreenState, kestrov::FIELD_COUNT>;

inline Screen expandScreen(const std::vector<ShownField>& shown)
{
    Screen screen{};
    for (const ShownField& field : shown) screen.at(field.id) = {field.state, field.interactiveState};
    return screen;
}

// The expected screen of `screens` in `cpus`.
inline Screen expectedScreen(const TemplateScreens& screens, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus)
{
    return expandScreen(cpus == CPUS_CREDUI ? screens.credUI : screens.logon);
}

inline std::string describeField(DWORD id, const FieldScreenState& field)
{
    static const char* const states[] = {"HIDDEN", "SELECTED", "DESELECTED", "BOTH"};
    static const char* const interactive[] = {"NONE", "READONLY", "DISABLED", "FOCUSED"};
    const auto name = [](const char* const* names, unsigned value) {
        return value < 4 ? std::string(names[value]) : std::to_string(value);
    };
    return "field " + std::to_string(id) + " " + name(states, field.state) + "/" +
           name(interactive, field.interactiveState);
}

// The fifteen templates, in the order they are declared.
inline const std::vector<TemplateScreens>& templateScreens()
{
    constexpr auto S = CPFS_DISPLAY_IN_SELECTED_TILE;
    constexpr auto D = CPFS_DISPLAY_IN_DESELECTED_TILE;
    constexpr auto B = CPFS_DISPLAY_IN_BOTH;
    constexpr auto F = CPFIS_FOCUSED;
    namespace t = kestrov::ui_templates;

    static const std::vector<TemplateScreens> all = {
        // Picture, title and status line; in the dialog without the picture.
        {"kStatus", &t::kStatus, 3, 32,
         {{2, B}, {3, D}, {32, S}},
         {{3, D}, {32, S}},
         {}},
        // The status line stays hidden everywhere; the picture shows in the dialog too.
        {"kStatusCredUI", &t::kStatusCredUI, 3, 32,
         {{2, B}, {3, D}},
         {{2, B}, {3, D}},
         {32}},
        // Only the dialog's separator and status line; Submit beside the hidden field 7.
        {"kCredUIHeader", &t::kCredUIHeader, 2, 7,
         {},
         {{0, S}, {1, S}},
         {}},
        {"kUsername", &t::kUsername, 6, 8,
         {{2, B}, {3, D}, {8, S, F}, {27, S}},
         {{0, S}, {1, S}, {3, D}, {8, S, F}, {27, S}},
         {}},
        // The separator in the dialog, but no status line there.
        {"kFingerprint", &t::kFingerprint, 4, 9,
         {{2, B}, {3, D}, {9, S, F}},
         {{0, S}, {3, D}, {9, S, F}},
         {}},
        {"kChangePassword", &t::kChangePassword, 6, 19,
         {{2, B}, {3, D}, {12, S, F}, {18, S}, {19, S}, {27, S}},
         {{3, D}, {12, S, F}, {18, S}, {19, S}, {27, S}},
         {}},
        // The top warning (4) is listed hidden.
        {"kOtp", &t::kOtp, 7, 17,
         {{2, B}, {3, D}, {17, S, F}, {27, S}},
         {{0, S}, {1, S}, {3, D}, {17, S, F}, {27, S}},
         {4}},
        {"kDeviceMessageOtp", &t::kDeviceMessageOtp, 8, 17,
         {{2, B}, {3, D}, {15, S}, {17, S, F}, {27, S}},
         {{0, S}, {1, S}, {3, D}, {15, S}, {17, S, F}, {27, S}},
         {4}},
        {"kAdPassword", &t::kAdPassword, 6, 26,
         {{2, B}, {3, D}, {26, S, F}, {27, S}},
         {{0, S}, {1, S}, {3, D}, {26, S, F}, {27, S}},
         {}},
        // 5, 6, 30 and 31 are listed hidden; 4 is not listed and ends hidden too.
        {"kPassword", &t::kPassword, 10, 12,
         {{2, B}, {3, D}, {12, S, F}, {27, S}},
         {{0, S}, {1, S}, {3, D}, {12, S, F}, {27, S}},
         {5, 6, 30, 31}},
        {"kPasswordOtp", &t::kPasswordOtp, 8, 17,
         {{2, B}, {3, D}, {12, S, F}, {15, S}, {17, S}, {27, S}},
         {{0, S}, {1, S}, {3, D}, {12, S, F}, {15, S}, {17, S}, {27, S}},
         {}},
        {"kPasswordDevices", &t::kPasswordDevices, 8, 16,
         {{2, B}, {3, D}, {12, S, F}, {15, S}, {16, S}, {27, S}},
         {{0, S}, {1, S}, {3, D}, {12, S, F}, {15, S}, {16, S}, {27, S}},
         {}},
        {"kPasswordDevicesOtp", &t::kPasswordDevicesOtp, 9, 17,
         {{2, B}, {3, D}, {12, S, F}, {15, S}, {16, S}, {17, S}, {27, S}},
         {{0, S}, {1, S}, {3, D}, {12, S, F}, {15, S}, {16, S}, {17, S}, {27, S}},
         {}},
        // 5, 6, 30 and 31 are listed hidden.
        {"kLogin", &t::kLogin, 13, 16,
         {{2, B}, {3, D}, {7, S}, {12, S, F}, {14, S}, {16, S}, {27, S}},
         {{0, S}, {1, S}, {3, D}, {7, S}, {12, S, F}, {14, S}, {16, S}, {27, S}},
         {5, 6, 30, 31}},
        {"kKbq", &t::kKbq, 12, 25,
         {{2, B}, {3, D}, {12, S, F}, {20, S}, {21, S}, {22, S}, {23, S}, {24, S}, {25, S},
          {27, S}},
         {{0, S}, {1, S}, {3, D}, {12, S, F}, {20, S}, {21, S}, {22, S}, {23, S}, {24, S},
          {25, S}, {27, S}},
         {}},
    };
    return all;
}

}  // namespace qvtest
