// The page shown when a load fails, and the encodings of a data address.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qvcef::policy {

// & < > " ' as &amp; &lt; &gt; &quot; &#39;
std::string htmlEscape(std::string_view text);
// The error page, address and text escaped.
std::string errorPage(std::string_view url, std::string_view errorText, int errorCode);

// Standard Base64 with padding.
std::string base64Encode(const void* data, std::size_t size);
// Every byte but letters, digits and -_.!~*'() as %XX in upper-case hex; a blank as "+" when
// plusForBlank, else "%20".
std::string uriEncode(std::string_view text, bool plusForBlank);

}  // namespace qvcef::policy
