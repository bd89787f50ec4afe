/*
 * Holds the constant field tables of the normal tiles and of the crash tile, and turns their rows
 * into what LogonUI receives. A row supplies id, type, default label and field-type GUID;
 * getFieldLabel picks the text to show for a row of the main table, and copyFieldDescriptor puts a
 * row and a chosen label into memory the receiver can free. The tables themselves are only read,
 * so calls share no changing state here.
 */
#include "tiles/field_descriptors.h"

#include <cstdint>

#include "platform/ole32.h"
#include "platform/shlwapi.h"
#include "runtime/messages.h"
#include "runtime/scope_trace.h"
#include "runtime/text_conversion.h"

namespace kestrov {

namespace {

// LogonUI's descriptor carries a non-constant label pointer; the table's texts are never written.
constexpr LPWSTR label(const char16_t* text) { return const_cast<LPWSTR>(text); }

// Texts that two fields share.
constexpr const char16_t* kUsername = u"Username";
// The trailing blank is part of the text: the second and third answer fields carry it, while the
// first uses its own literal without one.
constexpr const char16_t* kEnterAnswerAgain = u"Enter Answer ";

// Takes the id as a FieldId, so a row's dwFieldID comes from the enum; nothing here checks that
// the row also stands at that position in the table.
constexpr CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR descriptor(FieldId id,
                                                          CREDENTIAL_PROVIDER_FIELD_TYPE type,
                                                          const char16_t* text,
                                                          const GUID& fieldType = GUID_NULL)
{
    return {toIndex(id), type, label(text), fieldType};
}

}  // namespace

// Row order must follow FieldId, because getFieldLabel and Credential::_buildFields index by
// position while LogonUI is given dwFieldID: Password is row 12 and carries id 12. A new field
// needs its enum value, a larger FIELD_COUNT and a row at the matching place; a missing row would
// still compile and leave a zeroed last entry with a null label. The type matters beyond display,
// since _buildFields uses it to decide which fields to clear on a reset.
const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR FIELD_DESCRIPTORS[FIELD_COUNT] = {
    descriptor(FieldId::Separator, CPFT_SMALL_TEXT, u"Separator"),
    descriptor(FieldId::CredUIStatus, CPFT_SMALL_TEXT, u"CredUI status"),
    descriptor(FieldId::Image, CPFT_TILE_IMAGE, u"Image", CPFG_CREDENTIAL_PROVIDER_LOGO),
    descriptor(FieldId::Title, CPFT_SMALL_TEXT, u"Title", CPFG_CREDENTIAL_PROVIDER_LABEL),
    descriptor(FieldId::TopWarning, CPFT_SMALL_TEXT, u"Top warning"),
    descriptor(FieldId::InstalledWithoutIdp, CPFT_SMALL_TEXT, u"Installed without IDP"),
    descriptor(FieldId::GracePeriodTop, CPFT_SMALL_TEXT, u"Grace Period TOP"),
    descriptor(FieldId::UsernameText, CPFT_LARGE_TEXT, kUsername),
    descriptor(FieldId::UsernameEdit, CPFT_EDIT_TEXT, kUsername),
    descriptor(FieldId::FingerprintMessage, CPFT_LARGE_TEXT, u"Fingerprint message"),
    descriptor(FieldId::SmartCard, CPFT_SMALL_TEXT, u"Smart card"),
    descriptor(FieldId::Pin, CPFT_PASSWORD_TEXT, u"PIN"),
    descriptor(FieldId::Password, CPFT_PASSWORD_TEXT, u"Password"),
    descriptor(FieldId::SelectSecondFactor, CPFT_SMALL_TEXT, u"Select 2FA"),
    descriptor(FieldId::SecondFactorMethods, CPFT_COMBOBOX, u"2FA Methods"),
    descriptor(FieldId::SecondFactorDeviceMessage, CPFT_SMALL_TEXT, u"2FA Device Message"),
    descriptor(FieldId::SecondFactorDevices, CPFT_COMBOBOX, u"2FA Devices"),
    descriptor(FieldId::Otp, CPFT_PASSWORD_TEXT, u"OTP"),
    descriptor(FieldId::NewPassword, CPFT_PASSWORD_TEXT, u"New password"),
    descriptor(FieldId::ConfirmPassword, CPFT_PASSWORD_TEXT, u"Confirm password"),
    descriptor(FieldId::KbQuestion1, CPFT_SMALL_TEXT, u"Knowledge Based Question 1"),
    descriptor(FieldId::KbAnswer1, CPFT_PASSWORD_TEXT, u"Enter Answer"),
    descriptor(FieldId::KbQuestion2, CPFT_SMALL_TEXT, u"Knowledge Based Question 2"),
    descriptor(FieldId::KbAnswer2, CPFT_PASSWORD_TEXT, kEnterAnswerAgain),
    descriptor(FieldId::KbQuestion3, CPFT_SMALL_TEXT, u"Knowledge Based Question 3"),
    descriptor(FieldId::KbAnswer3, CPFT_PASSWORD_TEXT, kEnterAnswerAgain),
    descriptor(FieldId::AdPassword, CPFT_PASSWORD_TEXT, u"Enter AD Password"),
    descriptor(FieldId::Submit, CPFT_SUBMIT_BUTTON, u"Submit"),
    descriptor(FieldId::CustomSubmit, CPFT_COMMAND_LINK, u"Custom submit",
               CPFG_STYLE_LINK_AS_BUTTON),
    descriptor(FieldId::FieldSeparator, CPFT_SMALL_TEXT, u"Field separator"),
    descriptor(FieldId::GracePeriodCommand, CPFT_COMMAND_LINK, u"Grace Period CMD",
               CPFG_STYLE_LINK_AS_BUTTON),
    descriptor(FieldId::GracePeriodBottom, CPFT_SMALL_TEXT, u"Grace Period BOTTOM"),
    descriptor(FieldId::Status, CPFT_SMALL_TEXT, u"Status"),
    descriptor(FieldId::PasswordExpiryWarning, CPFT_SMALL_TEXT, u"Password expiry warning"),
    descriptor(FieldId::RedirectLink, CPFT_COMMAND_LINK, u"Redirect link"),
    descriptor(FieldId::BetaWarning, CPFT_SMALL_TEXT, u"Beta warning"),
    descriptor(FieldId::SuggestFirstLoginMessage, CPFT_SMALL_TEXT, u"Suggest First Login msg"),
    descriptor(FieldId::SuggestFirstLoginButton, CPFT_COMMAND_LINK, u"Suggest First Login btn",
               CPFG_STYLE_LINK_AS_BUTTON),
    descriptor(FieldId::SuggestFirstLoginDontAskAgain, CPFT_CHECKBOX,
               u"SFL Don't ask again check"),
    descriptor(FieldId::BiometricAction, CPFT_COMMAND_LINK, u"Biometric action",
               CPFG_STYLE_LINK_AS_BUTTON),
    descriptor(FieldId::Command, CPFT_COMMAND_LINK, u"Command"),
    descriptor(FieldId::BottomWarning, CPFT_SMALL_TEXT, u"Bottom warning"),
    descriptor(FieldId::Retry, CPFT_COMMAND_LINK, u"Retry", CPFG_STYLE_LINK_AS_BUTTON),
};

// Ids are plain numbers because FieldId does not apply here: the image is 0 in this table but 2 in
// the main one, and Submit is 2 instead of 27.
const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR CRASH_FIELD_DESCRIPTORS[CRASH_FIELD_COUNT] = {
    {0, CPFT_TILE_IMAGE, label(u"Image"), CPFG_CREDENTIAL_PROVIDER_LOGO},
    {1, CPFT_SMALL_TEXT, label(u"Title"), CPFG_CREDENTIAL_PROVIDER_LABEL},
    {2, CPFT_SUBMIT_BUTTON, label(u"Submit"), GUID_NULL},
    {3, CPFT_SMALL_TEXT, label(u"Status"), GUID_NULL},
};

std::u16string getFieldLabel(DWORD index)
{
    std::int32_t message = 0;
    // The message ids do not follow field order (17 gives 105, 18 gives 103), so each is listed.
    // PIN, the knowledge answers and the AD password take the default branch and keep their table
    // text.
    switch (static_cast<FieldId>(index)) {
        case FieldId::UsernameEdit: message = 101; break;
        case FieldId::Password: message = 102; break;
        case FieldId::Otp: message = 105; break;
        case FieldId::NewPassword: message = 103; break;
        case FieldId::ConfirmPassword: message = 104; break;
        default: return FIELD_DESCRIPTORS[index].pszLabel;
    }
    // Reached only from the five listed cases, so the initial 0 is never looked up.
    return nc::utf8ToWide(nc::i18n::getMessage(message));
}

HRESULT copyFieldDescriptor(const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR& source, LPCWSTR label,
                            CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** out)
{
    QV_TRACE(nc::logging::TRACE);
    // The task allocator returns uninitialized memory, so every member has to be assigned below.
    auto* copy = static_cast<CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR*>(
        CoTaskMemAlloc(sizeof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR)));
    if (copy == nullptr) {
        *out = nullptr;
        return E_OUTOFMEMORY;
    }
    copy->dwFieldID = source.dwFieldID;
    copy->cpft = source.cpft;
    copy->guidFieldType = source.guidFieldType;
    // Set before the label is copied, so a null label leaves a null pointer. The source's pointer
    // must not be carried over: it refers to a literal, which the receiver would then try to free.
    copy->pszLabel = nullptr;
    if (label != nullptr) {
        const HRESULT hr = SHStrDupW(label, &copy->pszLabel);
        if (FAILED(hr)) {
            // The label has no allocation of its own at this point, so only the structure is
            // released.
            CoTaskMemFree(copy);
            *out = nullptr;
            return hr;
        }
    }
    *out = copy;
    return S_OK;
}

}  // namespace kestrov
