/*
 * Reads values and texts out of an untrusted block by copying them. The range checks and
 * terminatedText test bounds themselves, while the fixed-width reads, text and secureText rely on
 * the caller having checked first.
 */
#include "identity/security/received_block.h"

#include <cstring>

namespace kestrov::security {

bool ReceivedBlock::holdsRange(std::uint64_t offset, std::uint64_t length) const noexcept
{
    // Subtracting after the first test avoids a sum that could wrap. With 100 bytes, offset 96 and
    // length 8 fail because only 4 remain.
    return data_ != nullptr && offset <= size_ && length <= size_ - offset;
}

std::uint16_t ReceivedBlock::ushortAt(std::size_t at) const noexcept
{
    std::uint16_t value = 0;
    std::memcpy(&value, data_ + at, sizeof value);
    return value;
}

std::uint32_t ReceivedBlock::ulongAt(std::size_t at) const noexcept
{
    std::uint32_t value = 0;
    std::memcpy(&value, data_ + at, sizeof value);
    return value;
}

std::uint64_t ReceivedBlock::ulonglongAt(std::size_t at) const noexcept
{
    std::uint64_t value = 0;
    std::memcpy(&value, data_ + at, sizeof value);
    return value;
}

PackedString ReceivedBlock::stringAt(std::size_t record) const noexcept
{
    return {ushortAt(record), ulonglongAt(record + 8)};
}

bool ReceivedBlock::holdsRangeAfter(std::uint64_t head, std::uint64_t offset,
                                    std::uint64_t length) const noexcept
{
    return offset >= head && holdsRange(offset, length);
}

bool ReceivedBlock::readable(const PackedString& string, std::uint64_t head) const noexcept
{
    // Accepted without looking at the offset, which is why the text readers must not use it for an
    // empty string.
    if (string.length == 0) return true;
    return string.length % sizeof(WCHAR) == 0 &&
           holdsRangeAfter(head, string.offset, string.length);
}

std::u16string ReceivedBlock::text(const PackedString& string) const
{
    std::u16string characters(string.length / sizeof(WCHAR), u'\0');
    if (!characters.empty()) std::memcpy(characters.data(), data_ + string.offset, string.length);
    return characters;
}

nc::SecureWString ReceivedBlock::secureText(const PackedString& string) const
{
    nc::SecureWString characters(string.length / sizeof(WCHAR), u'\0');
    if (!characters.empty()) std::memcpy(characters.data(), data_ + string.offset, string.length);
    return characters;
}

std::optional<std::u16string> ReceivedBlock::terminatedText(std::uint64_t at,
                                                            std::uint64_t end) const
{
    // With `at` no greater than `end`, the loop's unsigned subtraction cannot go below zero.
    if (end > size_ || at > end) return std::nullopt;
    std::u16string characters;
    // A lone last byte is not read: from 10 to 15 the units at 10 and 12 are tried, then the
    // search ends without a text.
    for (std::uint64_t next = at; end - next >= sizeof(WCHAR); next += sizeof(WCHAR)) {
        WCHAR unit = 0;
        std::memcpy(&unit, data_ + next, sizeof unit);
        if (unit == u'\0') return characters;
        characters.push_back(unit);
    }
    return std::nullopt;
}

}  // namespace kestrov::security
