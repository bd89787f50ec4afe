// How each second-factor method is presented in the tile's lists and status line, and the time
// left until a password expires as the tile words it.
#include "mfa/capability_ui_item.h"
#include "mfa/time_left_text.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/exception.h"
#include "runtime/text_conversion.h"

namespace {

using kestrov::capabilityToUIItem;
using nc::Capability;

// One row of the table: the first three fields go into the Capability, the last three are the
// texts expected back. An empty expected text means the method shows none there.
struct PresentationCase {
    const char* type;
    // Tells apart methods that share a type: "oath" is worded differently for "hotp" and "totp",
    // and "push_accept_biometric" for "face" and "fingerprint".
    const char* tokenType;
    // The phone number, address or label of the factor, which some status texts repeat, masked or
    // in full.
    const char* name;
    const char* methodText;
    const char* deviceLabel;
    const char* statusText;
};

// Covers each known type with the token types that change its wording, so a new type or a reworded
// text needs its row here.
TEST(CapabilityPresentation, TextsFollowTypeAndTokenType)
{
    // Masking keeps the length. The 12 characters of "+15551234567" become 8 signs and the last 4
    // digits, the plus being masked too; "alice" keeps its first letter and gets 4 stars, with the
    // domain left readable. The help desk number is shown in full, since the user has to call it.
    const PresentationCase cases[] = {
        PresentationCase{"call", "", "+15551234567", "Passcode from voice call",
                         "Receive passcode from voice call at:",
                         "We are calling you at ########4567"},
        PresentationCase{"sms", "", "+15551234567", "Passcode from SMS/text",
                         "Receive passcode from SMS/text at:", "We sent a passcode to ########4567"},
        PresentationCase{"email", "", "alice@corp.example", "Passcode from email",
                         "Receive passcode from email at:",
                         "We sent a passcode to a****@corp.example"},
        PresentationCase{"oath", "hotp", "Token", "Passcode from token",
                         "Enter passcode from token:", ""},
        PresentationCase{"oath", "totp", "Phone app", "Timed passcode from app",
                         "Enter timed passcode from app:", ""},
        PresentationCase{"help_desk", "", "+15550001111", "Contact help desk for passcode",
                         "Receive passcode by contacting the help desk at:",
                         "To receive passcode, contact the help desk at +15550001111"},
        PresentationCase{"kbq", "", "Your first pet?", "Security questions", "", ""},
        PresentationCase{"yubikey", "", "Key", "Passcode from YubiKey",
                         "Enter passcode from YubiKey:", ""},
        PresentationCase{"pin", "", "PIN", "Personal identification number (PIN)", "", ""},
        PresentationCase{"push", "", "Phone", "Passcode from notification",
                         "Receive passcode from notification on:", "We sent a passcode to Phone"},
        PresentationCase{"push_accept", "", "Phone", "Approve login notification on mobile",
                         "Approve login notification on:", ""},
        PresentationCase{"push_accept_symbol", "", "Phone",
                         "Approve login notification on mobile", "Approve login notification on:",
                         ""},
        PresentationCase{"push_accept_biometric", "face", "Phone",
                         "Use face recognition on mobile", "Use face recognition on:", ""},
        PresentationCase{"push_accept_biometric", "fingerprint", "Phone",
                         "Use fingerprint recognition on mobile", "Use fingerprint recognition on:",
                         ""},
        PresentationCase{"fido2", "", "Key", "Use registered FIDO2 device", "", ""},
        PresentationCase{"push_accept_link", "email_link", "alice@corp.example",
                         "Click link sent in email", "Send link to this email address:", ""},
        PresentationCase{"push_accept_link", "sms_link", "+15551234567",
                         "Tap link sent in SMS/text", "Send link to this phone number:", ""}};
    for (const PresentationCase& c : cases) {
        // Names the row in a failure message, as type and token type together; the type alone
        // would not tell the two "oath" rows apart.
        SCOPED_TRACE(std::string(c.type) + "/" + c.tokenType);
        const kestrov::CapabilityUIItem item =
            capabilityToUIItem(Capability("7", c.name, c.type, c.tokenType, 0));
        EXPECT_EQ(item.methodText, c.methodText);
        EXPECT_EQ(item.deviceLabel, c.deviceLabel);
        // The status text is wide, so it is converted to UTF-8 before it is compared with the
        // table's narrow string.
        EXPECT_EQ(nc::wideToUtf8(item.statusText), c.statusText);
    }
}

// An unknown type throws rather than yielding an item with blank texts. Matching is
// case-sensitive: "SMS" is refused although "sms" is known.
TEST(CapabilityPresentation, UnknownAndEmptyTypesAreNotFound)
{
    struct Case {
        const char* type;
        const char* message;
    };
    // The empty type has a message of its own, as there is no name to quote; the others repeat the
    // type exactly as given.
    for (const Case& c : {Case{"", "Empty capability: Item not found"},
                          Case{"xyz", "Error with xyz: Item not found"},
                          Case{"SMS", "Error with SMS: Item not found"}}) {
        SCOPED_TRACE(c.type);
        try {
            capabilityToUIItem(Capability("7", "x", c.type, "", 0));
            // Without this a call that returned normally would skip the catch block and the row
            // would pass unchecked.
            ADD_FAILURE() << "no exception";
        } catch (const nc::Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            // The code is the same for empty and unknown types, so only the message separates
            // them.
            EXPECT_EQ(e.getCode(), 1024);
        }
    }
}

// The largest unit that is not zero picks the form. Days bring the hours along even at zero, as in
// "1 day 00:00 hours"; hours without days give "05:07 hours"; otherwise only minutes remain,
// padded to two digits, so nothing left reads "00 minutes".
TEST(PasswordExpiryText, DaysHoursAndMinutes)
{
    struct Case {
        int days, hours, minutes;
        const char* text;
    };
    // The row with 1 day checks the singular, and the one with 1 hour and 0 minutes that a full
    // hour is not worded as minutes.
    for (const Case& c : {Case{2, 3, 5, "2 days 03:05 hours"}, Case{1, 0, 0, "1 day 00:00 hours"},
                          Case{0, 5, 7, "05:07 hours"}, Case{0, 0, 42, "42 minutes"},
                          Case{0, 1, 0, "01:00 hours"}, Case{0, 0, 0, "00 minutes"},
                          Case{12, 23, 59, "12 days 23:59 hours"}}) {
        EXPECT_EQ(kestrov::timeLeftText({c.days, c.hours, c.minutes}), c.text)
            << c.days << " " << c.hours << " " << c.minutes;
    }
}

}  // namespace
