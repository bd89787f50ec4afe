// The fifteen screen layouts of the system's tiles, and when a template entry counts.
//
// Each template lists its entries in the order the layouts were drawn up in; the order carries no
// meaning for the result, since a tile applies a template field by field in id order.
#include "tiles/ui_template.h"

namespace kestrov {

// Weighs the entry's condition against the scenario alone; field and state play no part. A
// NotInCredUI entry counts under CPUS_LOGON and not under CPUS_CREDUI, and an OnlyInCredUI entry
// the other way round.
bool entryApplies(const UITemplateEntry& entry, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus) noexcept
{
    switch (entry.condition) {
    case UITemplateCondition::NotInCredUI:
        return cpus != CPUS_CREDUI;
    case UITemplateCondition::OnlyInCredUI:
        return cpus == CPUS_CREDUI;
    // Leaves the switch for the common `return true`, which also takes a value outside the
    // enumeration: such an entry counts everywhere.
    case UITemplateCondition::Always:
        break;
    }
    return true;
}

namespace ui_templates {
namespace {

// Short names that keep the tables below readable.
constexpr auto HIDDEN = CPFS_HIDDEN;
constexpr auto SELECTED = CPFS_DISPLAY_IN_SELECTED_TILE;
constexpr auto DESELECTED = CPFS_DISPLAY_IN_DESELECTED_TILE;
constexpr auto BOTH = CPFS_DISPLAY_IN_BOTH;
constexpr auto NONE = CPFIS_NONE;
constexpr auto FOCUSED = CPFIS_FOCUSED;
constexpr auto Always = UITemplateCondition::Always;
constexpr auto NotInCredUI = UITemplateCondition::NotInCredUI;
constexpr auto OnlyInCredUI = UITemplateCondition::OnlyInCredUI;

// The entries that open nearly every interactive screen: the CredUI header (separator and status
// line, in the credential dialog only), the picture (outside it) and the title.
constexpr UITemplateEntry kSeparatorInCredUI{FieldId::Separator, SELECTED, NONE, OnlyInCredUI};
// These entries are constexpr, so they are ready before the templates below, whose vectors are
// filled at load, copy them.
constexpr UITemplateEntry kCredUIStatusInCredUI{FieldId::CredUIStatus, SELECTED, NONE, OnlyInCredUI};
constexpr UITemplateEntry kImageOutsideCredUI{FieldId::Image, BOTH, NONE, NotInCredUI};
// The title appears only while the tile is not selected; the selected tile shows the fields of the
// screen instead.
constexpr UITemplateEntry kTitle{FieldId::Title, DESELECTED, NONE, Always};
// A layout must list this entry to show the button. Naming a neighbour in submitAdjacentFieldId
// does not show it.
constexpr UITemplateEntry kSubmit{FieldId::Submit, SELECTED, NONE, Always};

// Gives the state that an unlisted field gets anyway, but states it in the layout itself.
constexpr UITemplateEntry hidden(FieldId id) { return {id, HIDDEN, NONE, Always}; }
constexpr UITemplateEntry selected(FieldId id) { return {id, SELECTED, NONE, Always}; }
// Differs from selected() only in the focus. A layout uses it at most once, since one field can
// have the keyboard.
constexpr UITemplateEntry focused(FieldId id) { return {id, SELECTED, FOCUSED, Always}; }

}  // namespace

// In the credential dialog the picture entry drops out, while the status text is shown in every
// scenario. There is no Submit entry, so the button stays hidden although a neighbour is named.
const UITemplate kStatus{
    toIndex(FieldId::Status),
    {
        kImageOutsideCredUI,
        kTitle,
        selected(FieldId::Status),
    }};

// The reverse of kStatus: the picture counts in every scenario and the status field is hidden.
// Outside the credential dialog the Status entry does not count, and the field is then hidden as
// an unlisted one.
const UITemplate kStatusCredUI{
    toIndex(FieldId::Status),
    {
        {FieldId::Image, BOTH, NONE, Always},
        kTitle,
        {FieldId::Status, HIDDEN, NONE, OnlyInCredUI},
    }};

// Submit is placed beside field 7, which this layout hides.
const UITemplate kCredUIHeader{
    toIndex(FieldId::UsernameText),
    {
        kSeparatorInCredUI,
        kCredUIStatusInCredUI,
    }};

// Of the six entries, five count in CPUS_CREDUI (all but the picture) and four elsewhere (picture,
// title, name, Submit).
const UITemplate kUsername{
    toIndex(FieldId::UsernameEdit),
    {
        kSeparatorInCredUI,
        kCredUIStatusInCredUI,
        kImageOutsideCredUI,
        kTitle,
        focused(FieldId::UsernameEdit),
        kSubmit,
    }};

// No entry for the CredUI status line and none for Submit.
const UITemplate kFingerprint{
    toIndex(FieldId::FingerprintMessage),
    {
        kSeparatorInCredUI,
        kImageOutsideCredUI,
        kTitle,
        focused(FieldId::FingerprintMessage),
    }};

// Has no header entries, so in the credential dialog it shows neither separator nor status line.
// Typing starts in the Password field, while Submit stands beside the last of the three.
const UITemplate kChangePassword{
    toIndex(FieldId::ConfirmPassword),
    {
        kImageOutsideCredUI,
        kTitle,
        focused(FieldId::Password),
        selected(FieldId::NewPassword),
        selected(FieldId::ConfirmPassword),
        kSubmit,
    }};

const UITemplate kOtp{
    toIndex(FieldId::Otp),
    {
        kSeparatorInCredUI,
        kCredUIStatusInCredUI,
        kImageOutsideCredUI,
        kTitle,
        focused(FieldId::Otp),
        kSubmit,
        hidden(FieldId::TopWarning),
    }};

// kOtp with the device message added. The message is only shown; the focus stays on the code
// field.
const UITemplate kDeviceMessageOtp{
    toIndex(FieldId::Otp),
    {
        kSeparatorInCredUI,
        kCredUIStatusInCredUI,
        kImageOutsideCredUI,
        kTitle,
        selected(FieldId::SecondFactorDeviceMessage),
        focused(FieldId::Otp),
        kSubmit,
        hidden(FieldId::TopWarning),
    }};

// Built like kPassword around another input field, without that layout's four hidden entries.
const UITemplate kAdPassword{
    toIndex(FieldId::AdPassword),
    {
        kSeparatorInCredUI,
        kCredUIStatusInCredUI,
        kImageOutsideCredUI,
        kTitle,
        focused(FieldId::AdPassword),
        kSubmit,
    }};

const UITemplate kPassword{
    toIndex(FieldId::Password),
    {
        kSeparatorInCredUI,
        kCredUIStatusInCredUI,
        kImageOutsideCredUI,
        kTitle,
        focused(FieldId::Password),
        kSubmit,
        hidden(FieldId::GracePeriodTop),
        hidden(FieldId::GracePeriodBottom),
        hidden(FieldId::GracePeriodCommand),
        hidden(FieldId::InstalledWithoutIdp),
    }};

// The focus and the place of Submit are set apart from each other: typing starts at the password,
// and the button stands beside the code.
const UITemplate kPasswordOtp{
    toIndex(FieldId::Otp),
    {
        kSeparatorInCredUI,
        kCredUIStatusInCredUI,
        kImageOutsideCredUI,
        kTitle,
        selected(FieldId::SecondFactorDeviceMessage),
        focused(FieldId::Password),
        selected(FieldId::Otp),
        kSubmit,
    }};

// Submit stands beside the device list here, not beside the password that has the focus.
const UITemplate kPasswordDevices{
    toIndex(FieldId::SecondFactorDevices),
    {
        kSeparatorInCredUI,
        kCredUIStatusInCredUI,
        kImageOutsideCredUI,
        kTitle,
        selected(FieldId::SecondFactorDeviceMessage),
        selected(FieldId::SecondFactorDevices),
        focused(FieldId::Password),
        kSubmit,
    }};

// Joins the fields of kPasswordDevices and kPasswordOtp; with the code field shown, Submit moves
// from the device list to it.
const UITemplate kPasswordDevicesOtp{
    toIndex(FieldId::Otp),
    {
        kSeparatorInCredUI,
        kCredUIStatusInCredUI,
        kImageOutsideCredUI,
        kTitle,
        selected(FieldId::SecondFactorDeviceMessage),
        selected(FieldId::SecondFactorDevices),
        focused(FieldId::Password),
        selected(FieldId::Otp),
        kSubmit,
    }};

// Unlike kPasswordDevices it shows the user name and the list of methods, and it does not list the
// device message, which is therefore hidden.
const UITemplate kLogin{
    toIndex(FieldId::SecondFactorDevices),
    {
        kSeparatorInCredUI,
        kCredUIStatusInCredUI,
        kImageOutsideCredUI,
        kTitle,
        selected(FieldId::UsernameText),
        selected(FieldId::SecondFactorMethods),
        selected(FieldId::SecondFactorDevices),
        focused(FieldId::Password),
        kSubmit,
        hidden(FieldId::GracePeriodTop),
        hidden(FieldId::GracePeriodBottom),
        hidden(FieldId::GracePeriodCommand),
        hidden(FieldId::InstalledWithoutIdp),
    }};

// Shows exactly three pairs of question and answer below the password. Submit is tied to the third
// answer, so a change in the number of pairs must also change the neighbour named here.
const UITemplate kKbq{
    toIndex(FieldId::KbAnswer3),
    {
        kSeparatorInCredUI,
        kCredUIStatusInCredUI,
        kImageOutsideCredUI,
        kTitle,
        focused(FieldId::Password),
        selected(FieldId::KbQuestion1),
        selected(FieldId::KbAnswer1),
        selected(FieldId::KbQuestion2),
        selected(FieldId::KbAnswer2),
        selected(FieldId::KbQuestion3),
        selected(FieldId::KbAnswer3),
        kSubmit,
    }};

}  // namespace ui_templates
}  // namespace kestrov
