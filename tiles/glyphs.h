// Pictogram prefixes that the tiles put in front of field texts. The four single signs (warning,
// hourglass, cross mark, retry arrow) carry no blank, so a text put behind them follows the sign
// directly; the others end in one blank. None carries a variation selector.
//
// The logon screens of Windows 7 cannot draw these characters: there every prefix is empty except
// the retry arrow, which those screens draw as well. Each call tests the version anew.
#pragma once

#include <string>

namespace kestrov::glyphs {

std::u16string warning();      // U+26A0
std::u16string hourglass();    // U+231B
std::u16string crossMark();    // U+274C
std::u16string retryArrow();   // U+21BA, on every version
std::u16string lightBulb();    // U+1F4A1 and a blank
std::u16string clock();        // U+1F551 and a blank
std::u16string email();        // U+1F4E7 and a blank
std::u16string eye();          // U+1F441 and a blank
std::u16string link();         // U+1F517 and a blank
std::u16string mobilePhone();  // U+1F4F1 and a blank
std::u16string wavingHand();   // U+1F44B and a blank

}  // namespace kestrov::glyphs
