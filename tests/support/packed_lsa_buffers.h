// More packed buffers for the LSA, built from the public x64 layout on the helpers of
// tests/support/packed_logon_builder.h: a zeroed block, each UNICODE_STRING's Buffer holding the
// byte offset of its characters, Length the bytes of the text and MaximumLength Length + 2
// without a terminator copied. Tests change single bytes afterwards to make a buffer malformed,
// and hand it over in an ExactBlock of exactly its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tests/support/packed_logon_builder.h"

namespace qvtest {

// Appends `text`'s UTF-16LE bytes and points the 16-byte string record at `record` at them.
inline void appendString(Bytes& bytes, std::size_t record, const std::u16string& text)
{
    putString(bytes, record, bytes.size(), text, 2);
}

// A Kerberos interactive logon of message type 2 or 7; the unlock form (`withLogonId`) has the
// zero LogonId at 56.
inline Bytes interactiveLogon(std::uint32_t messageType, const std::u16string& domain,
                              const std::u16string& user, const std::u16string& password,
                              bool withLogonId = true)
{
    return interactiveLogon(InteractiveLogonFields{messageType, domain, user, password,
                                                   withLogonId, 2});
}

// The names of a smart card's CSP information, in the order their offsets are written.
struct CspNames {
    std::u16string card;
    std::u16string reader;
    std::u16string container;
    std::u16string csp;
};

// A certificate logon (message type 13, or 15 with the zero LogonId at 72): empty domain and
// user name, the PIN's characters with two NULs counted in its Length, padded with zeros to a
// multiple of 8, then the CSP information (its 40-byte head: length, message type 1, key spec 1,
// the four name offsets in characters; the names with their NULs, padded to a multiple of 8).
// Without `names` CspDataLength is 0.
inline Bytes certificateLogon(std::uint32_t messageType, const std::u16string& pin,
                              const CspNames* names)
{
    const std::size_t head = messageType == 15 ? 80 : 72;
    Bytes bytes(head, 0);
    putUlong(bytes, 0, messageType);
    putUlonglong(bytes, 16, head);  // the empty domain and user name point at the texts' start
    putUlonglong(bytes, 32, head);
    const std::u16string terminatedPin = pin + std::u16string(2, u'\0');
    appendString(bytes, 40, terminatedPin);
    putUshort(bytes, 42, static_cast<std::uint16_t>(terminatedPin.size() * 2));
    bytes.resize((bytes.size() + 7) / 8 * 8, 0);
    if (names == nullptr) return bytes;

    std::u16string texts;
    std::uint32_t offsets[4] = {};
    const std::u16string* parts[] = {&names->card, &names->reader, &names->container, &names->csp};
    for (int i = 0; i < 4; ++i) {
        offsets[i] = static_cast<std::uint32_t>(texts.size());
        texts += *parts[i];
        texts.push_back(u'\0');
    }
    const std::size_t cspOffset = bytes.size();
    const std::size_t cspLength = (40 + texts.size() * 2 + 7) / 8 * 8;
    bytes.resize(cspOffset + cspLength, 0);
    putUlong(bytes, cspOffset, static_cast<std::uint32_t>(cspLength));
    putUlong(bytes, cspOffset + 4, 1);   // MessageType
    putUlong(bytes, cspOffset + 20, 1);  // KeySpec: AT_KEYEXCHANGE
    for (int i = 0; i < 4; ++i) putUlong(bytes, cspOffset + 24 + 4 * i, offsets[i]);
    std::memcpy(bytes.data() + cspOffset + 40, texts.data(), texts.size() * 2);
    putUlong(bytes, 60, static_cast<std::uint32_t>(cspLength));
    putUlonglong(bytes, 64, cspOffset);
    return bytes;
}

// A Kerberos change-password request: message type 7, the four strings at 8, 24, 40, 56,
// Impersonating 0 at 72, the texts from 80.
inline Bytes changePasswordRequest(const std::u16string& domain, const std::u16string& account,
                                   const std::u16string& oldPassword,
                                   const std::u16string& newPassword)
{
    Bytes bytes(80, 0);
    putUlong(bytes, 0, 7);
    appendString(bytes, 8, domain);
    appendString(bytes, 24, account);
    appendString(bytes, 40, oldPassword);
    appendString(bytes, 56, newPassword);
    return bytes;
}

}  // namespace qvtest
