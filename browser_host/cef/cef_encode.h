// Encodings the handler uses to build a data address.
#pragma once

#include <cstddef>

#include "browser_host/cef/cef_types.h"

// Standard Base64 with padding.
CefString CefBase64Encode(const void* data, size_t data_size);
// Every byte but letters, digits and -_.!~*'() as %XX (upper-case hex); a blank as "+" when
// use_plus, else "%20".
CefString CefURIEncode(const CefString& text, bool use_plus);
