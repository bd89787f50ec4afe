// The command line of the browser host: the quoted program path, the page address in double
// quotes after "--url=", then the proxy and the certificate switch when the dialog has them.
//
// The address and the proxy go in as they are, unescaped, so what could change the line's meaning
// is refused before: an address ending in a backslash (it would escape the closing quote) and a
// proxy with a control character (it stands unquoted, where a tab would start another switch).
// The URL parser already refuses double quotes and blanks inside a URL.
#pragma once

#include <optional>
#include <string>

#include "http/url.h"

namespace kestrov::browser_launch {

// The page address as the browser gets it, without the blanks around it. Raises nc::InvalidUrl
// (1325) for a text that is no URL or that ends in a backslash.
nc::Url pageAddress(const std::string& text);

// The configured proxy: nothing for an empty text. Raises nc::InvalidUrl (1325) for a text that
// is no URL or that holds a control character.
std::optional<nc::Url> proxyServer(const std::string& text);

// `"<program>" --url="<address>"`, then ` --proxy-server=<proxy>` and ` --ignore-certificate-errors`
// when asked for, each with its DEBUG line. The proxy's password never reaches the log.
std::u16string browserCommandLine(const std::u16string& program, const nc::Url& address,
                                  const std::optional<nc::Url>& proxy, bool ignoreCertificateErrors);

}  // namespace kestrov::browser_launch
