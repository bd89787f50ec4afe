// Conversions the stand-in uses internally between the UTF-16 of its interfaces and the UTF-8
// of Linux paths.
#pragma once

#include <string>

#include "platform/windows_types.h"

namespace qvplatform {

std::string toUtf8(const WCHAR* text);
std::string toUtf8(const std::u16string& text);
std::u16string toWide(const std::string& text);

}  // namespace qvplatform
