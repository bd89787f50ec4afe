// The pictogram prefixes; characters beyond the Basic Multilingual Plane are surrogate pairs.
#include "tiles/glyphs.h"

#include "machine/windows/utilities.h"

namespace kestrov::glyphs {
namespace {

// `glyph` where the logon screen can draw it, else nothing.
std::u16string whereDrawable(const char16_t* glyph)
{
    return util::IsWindows8OrGreater() ? std::u16string(glyph) : std::u16string();
}

}  // namespace

std::u16string warning() { return whereDrawable(u"\u26A0"); }
std::u16string hourglass() { return whereDrawable(u"\u231B"); }
std::u16string crossMark() { return whereDrawable(u"\u274C"); }
std::u16string retryArrow() { return u"\u21BA"; }
std::u16string lightBulb() { return whereDrawable(u"\U0001F4A1 "); }
std::u16string clock() { return whereDrawable(u"\U0001F551 "); }
std::u16string email() { return whereDrawable(u"\U0001F4E7 "); }
std::u16string eye() { return whereDrawable(u"\U0001F441 "); }
std::u16string link() { return whereDrawable(u"\U0001F517 "); }
std::u16string mobilePhone() { return whereDrawable(u"\U0001F4F1 "); }
std::u16string wavingHand() { return whereDrawable(u"\U0001F44B "); }

}  // namespace kestrov::glyphs
