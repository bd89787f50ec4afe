// The pictogram prefix that goes with a localized message, and the message behind its prefix.
#include "runtime/messages.h"
#include "runtime/text_conversion.h"
#include "tiles/glyphs.h"
#include "tiles/ui_manager.h"

namespace kestrov {

std::u16string UIManager::_getGlyphForMessage(int messageId)
{
    switch (messageId) {
    case 57:   // "Please approve the login notification on %s"
    case 122:  // "Tap '%s' character on your %s"
    case 123:  // "Please use %s recognition to approve the login notification on %s"
        return glyphs::mobilePhone();
    case 133:  // "Scan your fingerprint to continue"
    case 134:  // "Look directly to your camera to continue"
    case 135:  // "Scan your fingerprint, look directly to your camera to continue"
        return glyphs::lightBulb();
    case 136:  // "Your biometric did not not match"
    case 139:  // "Your biometrics couldn't be recognized. Try again."
        return glyphs::crossMark();
    case 140:  // "You will need to use your password for the first time ..."
    case 153:  // "Biometric login not available at the moment. Please try again later. ..."
    case 154:  // "Biometric login not available at the moment. Please try again. ..."
        return glyphs::warning();
    case 141:  // "Making sure it's you..."
    case 142:  // "Looking for you.."
        return glyphs::eye();
    case 143:  // "Couldn't recognize you.": both signs, joined by a blank even where they are empty
        return glyphs::crossMark() + u" " + glyphs::eye();
    case 147:  // "Waiting for your biometric device to be ready..."
        return glyphs::hourglass();
    default:
        return {};
    }
}

std::u16string UIManager::GetMessageWithGlyph(int messageId)
{
    return _getGlyphForMessage(messageId) + nc::utf8ToWide(nc::i18n::getMessage(messageId));
}

}  // namespace kestrov
