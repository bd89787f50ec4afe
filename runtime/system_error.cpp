/*
 * Turns numeric operating-system statuses into text and exceptions. A SystemError looks its
 * message up once, at construction, and keeps it beside the code; the derived kinds change what
 * counts as success and how the line is rendered. Streaming goes through the virtual toString, so
 * a reference to the base prints the derived form. throwOnError shares the lookup helpers but
 * builds its own message and throws instead of returning a value.
 */
#include "runtime/system_error.h"

#include <cstdio>
#include <utility>

#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"

namespace nc::err {
namespace {

constexpr DWORD kLanguageUsEnglish = 0x409;
constexpr DWORD kLanguageSystemDefault = 0x800;
constexpr DWORD kLanguageNeutral = 0;
constexpr DWORD kLanguageUserDefault = 0x400;

// Gives no prefix and no leading zeros; a 32-bit value needs at most eight digits, so the buffer
// always suffices.
std::string hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// The system's text for a status in one language, as the system returns it; empty when none.
std::string formatSystemText(std::uint32_t code, DWORD language)
{
    char buffer[1024] = {};
    // No insert arguments are passed, so inserts such as %1 must be ignored and stay in the text
    // as they are. A failed call returns length 0, which makes the result empty.
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       language, buffer, sizeof buffer, nullptr);
    return std::string(buffer, length);
}

}  // namespace

std::string systemMessage(std::int32_t code)
{
    for (DWORD language : {kLanguageUsEnglish, kLanguageSystemDefault, kLanguageNeutral}) {
        std::string text = formatSystemText(static_cast<std::uint32_t>(code), language);
        if (text.empty()) continue;
        // The explicit length 5 keeps the zero character in the set; without it the string would
        // end before it. "Access is denied.\r\n" becomes "Access is denied.".
        const std::size_t end = text.find_last_not_of(std::string(" \t\n\r\0", 5));
        text.erase(end == std::string::npos ? 0 : end + 1);
        return text;
    }
    return "unknown error";
}

SystemError::SystemError(std::int32_t code) : message_(systemMessage(code)), code_(code) {}

SystemError::SystemError(std::int32_t code, std::string message)
    : message_(std::move(message)), code_(code)
{
}

std::string SystemError::toString() const
{
    // The code appears signed in decimal and unsigned in hex: 0x80070005 prints as -2147024891
    // (0x80070005).
    return "error:  " + std::to_string(code_) + " (0x" + hex(static_cast<std::uint32_t>(code_)) +
           ") - '" + message_ + "'";
}

bool SystemError::succeeded() const { return code_ == 0; }

// A positive HRESULT such as S_FALSE (1) is a success too, which the base's test for 0 would
// reject.
bool HResultError::succeeded() const { return getCode() >= 0; }

// The base receives the translated Win32 code, so getCode() and message() speak of that one; the
// raw status survives only in `ntStatus_`. For example, 0xC0000022 is kept raw while getCode()
// gives 5.
NTStatusError::NTStatusError(std::int32_t ntStatus)
    : SystemError(static_cast<std::int32_t>(LsaNtStatusToWinError(ntStatus))), ntStatus_(ntStatus)
{
}

std::string NTStatusError::toString() const
{
    return "NTStatus error: (0x" + hex(static_cast<std::uint32_t>(ntStatus_)) +
           ") - System error translated: (0x" + hex(static_cast<std::uint32_t>(getCode())) +
           ") - '" + message() + "'";
}

// Tests the raw status, not the translated code.
bool NTStatusError::succeeded() const { return ntStatus_ == 0; }

std::ostream& operator<<(std::ostream& os, const SystemError& error)
{
    return os << error.toString();
}

}  // namespace nc::err

namespace nc::fido::webauthnlib {

WebAuthnError::WebAuthnError(std::int32_t hresult, std::string translatedName)
    : SystemError(hresult), translatedName_(std::move(translatedName))
{
}

std::string WebAuthnError::toString() const
{
    return SystemError::toString() + " - WebAuthN tranlsated error: " + translatedName_;
}

bool WebAuthnError::succeeded() const { return getCode() >= 0; }

}  // namespace nc::fido::webauthnlib

namespace nc::win {

void throwOnError(const char* apiName, std::uint32_t status)
{
    if (status == 0) return;
    const DWORD lastError = GetLastError();  // before any other call can change it

    // Unlike systemMessage, this asks for the user's default language only and leaves the text
    // untrimmed, with any line break the system put at its end.
    auto textOf = [](std::uint32_t code) {
        std::string text = err::formatSystemText(code, err::kLanguageUserDefault);
        return text.empty() ? std::string("unknown error") : text;
    };
    std::string detail = "    error: 0x" + err::hex(status) + " - " + textOf(status);
    // The last error is added only when it says something the status does not.
    if (lastError != 0 && lastError != status)
        detail += "    GetLastError(): 0x" + err::hex(lastError) + " - " + textOf(lastError);

    // Status 5 becomes 4101. A status with its top bit set, such as 0x80070005, gets the generic
    // code, and its value is then found only in the detail text and the raw status.
    const std::int32_t code =
        (status & 0x80000000u) != 0 ? err::GENERIC_ERROR : err::fromWin32Error(status);
    throw WinException(code, apiName != nullptr ? apiName : "", detail, status);
}

}  // namespace nc::win
