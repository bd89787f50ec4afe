// Packed logon blocks built byte by byte from the public Windows x64 layout, as a sender outside
// the process (a Remote Desktop client, say) makes them: no product code and no stand-in packer
// takes part, so a test can hold a packer's output against them and hand a parser blocks that are
// malformed on purpose. A block handed to a parser is copied into an allocation of exactly its
// size, so that AddressSanitizer reports any read past its end.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qvtest {

using Bytes = std::vector<std::uint8_t>;

inline void putUshort(Bytes& block, std::size_t at, std::uint16_t value)
{
    std::memcpy(block.data() + at, &value, sizeof value);
}
inline void putUlong(Bytes& block, std::size_t at, std::uint32_t value)
{
    std::memcpy(block.data() + at, &value, sizeof value);
}
inline void putUlonglong(Bytes& block, std::size_t at, std::uint64_t value)
{
    std::memcpy(block.data() + at, &value, sizeof value);
}

// The UTF-16LE bytes of a text, without a terminator.
inline Bytes utf16Bytes(const std::u16string& text)
{
    Bytes bytes(text.size() * 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
    }
    return bytes;
}

// The same bytes as a std::string, to look for a text's UTF-16 form in a log or a stored blob.
inline std::string utf16ByteString(const std::u16string& text)
{
    const Bytes bytes = utf16Bytes(text);
    return std::string(bytes.begin(), bytes.end());
}

// Writes a counted string's record at `field` (Length, MaximumLength = Length + `extra`, offset)
// and its characters at `at`; returns the offset after them.
inline std::size_t putString(Bytes& block, std::size_t field, std::size_t at,
                             const std::u16string& text, std::uint16_t extra)
{
    const Bytes chars = utf16Bytes(text);
    if (block.size() < at + chars.size()) block.resize(at + chars.size());
    putUshort(block, field, static_cast<std::uint16_t>(chars.size()));
    putUshort(block, field + 2, static_cast<std::uint16_t>(chars.size() + extra));
    putUlonglong(block, field + 8, at);
    if (!chars.empty()) std::memcpy(block.data() + at, chars.data(), chars.size());
    return at + chars.size();
}

struct InteractiveLogonFields {
    std::uint32_t messageType = 2;
    std::u16string domain;
    std::u16string user;
    std::u16string password;
    bool unlockForm = true;      // 64 bytes with a zero logon id; false: the 56-byte form
    std::uint16_t maximumExtra = 2;  // MaximumLength - Length of each string
};

// A packed interactive logon: the header zeroed, the three strings directly after it in the
// order domain, user name, password, no terminators.
inline Bytes interactiveLogon(const InteractiveLogonFields& fields)
{
    const std::size_t header = fields.unlockForm ? 64 : 56;
    Bytes block(header, 0);
    putUlong(block, 0, fields.messageType);
    std::size_t at = header;
    at = putString(block, 8, at, fields.domain, fields.maximumExtra);
    at = putString(block, 24, at, fields.user, fields.maximumExtra);
    putString(block, 40, at, fields.password, fields.maximumExtra);
    return block;
}

// A heap copy of exactly the block's bytes (or of its first `size` bytes).
class ExactBlock {
public:
    explicit ExactBlock(const Bytes& bytes) : ExactBlock(bytes, bytes.size()) {}
    ExactBlock(const Bytes& bytes, std::size_t size)
        : data_(new std::uint8_t[size != 0 ? size : 1]), size_(size)
    {
        const std::size_t copied = size < bytes.size() ? size : bytes.size();
        if (copied != 0) std::memcpy(data_.get(), bytes.data(), copied);
    }
    std::uint8_t* data() { return data_.get(); }
    std::uint32_t size() const { return static_cast<std::uint32_t>(size_); }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_;
};

}  // namespace qvtest
