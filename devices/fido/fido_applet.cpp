/*
 * Maps the text an applet answers with to a version, by exact comparison.
 */
#include "devices/fido/fido_applet.h"

#include <string_view>

namespace nc::fido::custom_ctap {

AppletVersion appletVersion(const std::uint8_t* data, std::size_t length) noexcept
{
    if (data == nullptr) return AppletVersion::Unknown;
    // The length bounds the text, so no terminator is needed; "U2F_V2" plus a trailing zero byte
    // gives Unknown.
    const std::string_view text(reinterpret_cast<const char*>(data), length);
    if (text == "U2F_V2") return AppletVersion::U2f;
    if (text == "FIDO_2_0" || text == "FIDO_2_1") return AppletVersion::Fido2;
    return AppletVersion::Unknown;
}

}  // namespace nc::fido::custom_ctap
