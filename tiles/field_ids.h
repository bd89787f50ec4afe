// The 43 fields every tile presents to LogonUI. An id is at once the index of its descriptor in
// kestrov::FIELD_DESCRIPTORS, the index of the field object in a tile's field list, and the
// dwFieldID LogonUI passes back.
#pragma once

#include "platform/windows_types.h"

namespace kestrov {

enum class FieldId : DWORD {
    Separator = 0,
    CredUIStatus = 1,
    Image = 2,
    Title = 3,
    TopWarning = 4,
    InstalledWithoutIdp = 5,
    GracePeriodTop = 6,
    UsernameText = 7,
    UsernameEdit = 8,
    FingerprintMessage = 9,
    SmartCard = 10,
    Pin = 11,
    Password = 12,
    SelectSecondFactor = 13,
    SecondFactorMethods = 14,
    SecondFactorDeviceMessage = 15,
    SecondFactorDevices = 16,
    Otp = 17,
    NewPassword = 18,
    ConfirmPassword = 19,
    KbQuestion1 = 20,
    KbAnswer1 = 21,
    KbQuestion2 = 22,
    KbAnswer2 = 23,
    KbQuestion3 = 24,
    KbAnswer3 = 25,
    AdPassword = 26,
    Submit = 27,
    CustomSubmit = 28,
    FieldSeparator = 29,
    GracePeriodCommand = 30,
    GracePeriodBottom = 31,
    Status = 32,
    PasswordExpiryWarning = 33,
    RedirectLink = 34,
    BetaWarning = 35,
    SuggestFirstLoginMessage = 36,
    SuggestFirstLoginButton = 37,
    SuggestFirstLoginDontAskAgain = 38,
    BiometricAction = 39,
    Command = 40,
    BottomWarning = 41,
    Retry = 42,
};

inline constexpr DWORD FIELD_COUNT = 43;

constexpr DWORD toIndex(FieldId id) noexcept { return static_cast<DWORD>(id); }

}  // namespace kestrov
