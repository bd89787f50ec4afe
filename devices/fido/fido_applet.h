// The FIDO applet of a card: its SELECT command and the versions it may answer with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace nc::fido::custom_ctap {

// SELECT by name (CLA 00, INS A4, P1 04, P2 00) of A0 00 00 06 47 2F 00 01, without Le.
inline constexpr std::array<std::uint8_t, 13> SELECT_FIDO_APPLET{
    0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01};

enum class AppletVersion { Unknown, U2f, Fido2 };

// The version a SELECT answer's data names: "U2F_V2", "FIDO_2_0" or "FIDO_2_1"; anything else
// (more or fewer bytes included) is Unknown.
AppletVersion appletVersion(const std::uint8_t* data, std::size_t length) noexcept;

}  // namespace nc::fido::custom_ctap
