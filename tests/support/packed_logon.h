// Packed logon buffers and change-password requests built by tests straight from the public x64
// layout, as a client of the LSA would send them: a zeroed block, each UNICODE_STRING's Buffer
// holding the byte offset of its characters, Length the bytes of the text and MaximumLength
// Length + 2 without a terminator copied. Tests change single bytes afterwards to make a buffer
// malformed, and hand it over in an ExactBlock, a heap block of exactly its size, so that
// AddressSanitizer reports any read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace qvtest {

using Bytes = std::vector<std::uint8_t>;

inline void putU16(Bytes& bytes, std::size_t at, std::uint16_t value)
{
    std::memcpy(bytes.data() + at, &value, sizeof value);
}
inline void putU32(Bytes& bytes, std::size_t at, std::uint32_t value)
{
    std::memcpy(bytes.data() + at, &value, sizeof value);
}
inline void putU64(Bytes& bytes, std::size_t at, std::uint64_t value)
{
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Appends `text`'s UTF-16LE bytes and points the 16-byte string record at `record` at them.
inline void appendString(Bytes& bytes, std::size_t record, const std::u16string& text)
{
    const std::size_t offset = bytes.size();
    const std::size_t length = text.size() * 2;
    bytes.resize(offset + length);
    if (length != 0) std::memcpy(bytes.data() + offset, text.data(), length);
    putU16(bytes, record, static_cast<std::uint16_t>(length));
    putU16(bytes, record + 2, static_cast<std::uint16_t>(length + 2));
    putU64(bytes, record + 8, offset);
}

// A Kerberos interactive logon: message type 2 or 7 and the three strings at 8, 24, 40; the
// unlock form (`withLogonId`) adds the zero LogonId at 56 and is 64 bytes before the texts.
inline Bytes interactiveLogon(std::uint32_t messageType, const std::u16string& domain,
                              const std::u16string& user, const std::u16string& password,
                              bool withLogonId = true)
{
    Bytes bytes(withLogonId ? 64 : 56, 0);
    putU32(bytes, 0, messageType);
    appendString(bytes, 8, domain);
    appendString(bytes, 24, user);
    appendString(bytes, 40, password);
    return bytes;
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
    putU32(bytes, 0, messageType);
    putU64(bytes, 16, head);  // the empty domain and user name point at the texts' start
    putU64(bytes, 32, head);
    const std::u16string terminatedPin = pin + std::u16string(2, u'\0');
    appendString(bytes, 40, terminatedPin);
    putU16(bytes, 42, static_cast<std::uint16_t>(terminatedPin.size() * 2));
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
    putU32(bytes, cspOffset, static_cast<std::uint32_t>(cspLength));
    putU32(bytes, cspOffset + 4, 1);   // MessageType
    putU32(bytes, cspOffset + 20, 1);  // KeySpec: AT_KEYEXCHANGE
    for (int i = 0; i < 4; ++i) putU32(bytes, cspOffset + 24 + 4 * i, offsets[i]);
    std::memcpy(bytes.data() + cspOffset + 40, texts.data(), texts.size() * 2);
    putU32(bytes, 60, static_cast<std::uint32_t>(cspLength));
    putU64(bytes, 64, cspOffset);
    return bytes;
}

// A Kerberos change-password request: message type 7, the four strings at 8, 24, 40, 56,
// Impersonating 0 at 72, the texts from 80.
inline Bytes changePasswordRequest(const std::u16string& domain, const std::u16string& account,
                                   const std::u16string& oldPassword,
                                   const std::u16string& newPassword)
{
    Bytes bytes(80, 0);
    putU32(bytes, 0, 7);
    appendString(bytes, 8, domain);
    appendString(bytes, 24, account);
    appendString(bytes, 40, oldPassword);
    appendString(bytes, 56, newPassword);
    return bytes;
}

// A heap block holding exactly the given bytes (or `size` of them), nothing after them.
class ExactBlock {
public:
    explicit ExactBlock(const Bytes& bytes) : ExactBlock(bytes, bytes.size()) {}
    ExactBlock(const Bytes& bytes, std::size_t size)
        : data_(static_cast<std::uint8_t*>(std::malloc(size != 0 ? size : 1))), size_(size)
    {
        if (data_ == nullptr) throw std::bad_alloc();
        std::memcpy(data_, bytes.data(), size < bytes.size() ? size : bytes.size());
    }
    ExactBlock(const ExactBlock&) = delete;
    ExactBlock& operator=(const ExactBlock&) = delete;
    ~ExactBlock()
    {
        std::memset(data_, 0, size_);
        std::free(data_);
    }

    void* data() const { return data_; }
    std::uint32_t size() const { return static_cast<std::uint32_t>(size_); }

private:
    std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace qvtest
