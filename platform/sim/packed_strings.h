// Reading a packed logon block (platform/kerberos_logon.h) that came from outside: the counted
// strings of such a block hold offsets from its first byte, and nothing is read before it is
// known to lie inside the block. Values are copied out byte by byte, since a sender may put a
// string at an odd offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace qvsim::detail {

// The 32-bit value at `offset`; the caller has checked that the block holds it.
inline std::uint32_t packedUlong(const std::uint8_t* block, std::size_t offset)
{
    std::uint32_t value = 0;
    std::memcpy(&value, block + offset, sizeof value);
    return value;
}

// Reads the text of the counted string whose 16-byte record starts at `field` into `text`; false
// (and `text` untouched) when the string does not lie inside the `size` bytes of the block: its
// Length must be even, its offset at most `size` and its Length at most `size` - offset (so
// nothing wraps). A Length of 0 is the empty text whatever its offset. The caller has checked
// that the block holds the record. Reading into the caller's string lets a secret land directly
// in storage its owner wipes.
inline bool packedString(const std::uint8_t* block, std::size_t size, std::size_t field,
                         std::u16string& text)
{
    std::uint16_t length = 0;
    std::uint64_t offset = 0;
    std::memcpy(&length, block + field, sizeof length);
    std::memcpy(&offset, block + field + 8, sizeof offset);
    if (length % 2 != 0) return false;
    if (length != 0 && (offset > size || length > size - offset)) return false;
    text.assign(length / 2, u'\0');
    if (length != 0) std::memcpy(text.data(), block + offset, length);
    return true;
}

}  // namespace qvsim::detail
