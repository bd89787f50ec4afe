// Reading a packed buffer a caller handed in (a logon buffer or a change-password request): every
// field is copied out of the bytes, never read through a pointer into them (offsets may be odd),
// and nothing is read before it is known to lie inside the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/sim/packed_strings.h"

namespace qvplatform {

class PackedBufferReader {
public:
    PackedBufferReader(const void* bytes, std::size_t size)
        : bytes_(static_cast<const std::uint8_t*>(bytes)), size_(bytes != nullptr ? size : 0)
    {
    }

    std::size_t size() const { return size_; }

    // Whether `count` bytes from `offset` lie inside the buffer; nothing wraps.
    bool holds(std::uint64_t offset, std::uint64_t count) const
    {
        return offset <= size_ && count <= size_ - offset;
    }

    // A little-endian field of the buffer; false (and nothing read) when it does not fit.
    template <typename T>
    bool read(std::uint64_t offset, T& value) const
    {
        if (!holds(offset, sizeof(T))) return false;
        std::memcpy(&value, bytes_ + offset, sizeof(T));
        return true;
    }

    // The UNICODE_STRING whose 16-byte record starts at `at`, its Buffer an offset into the
    // buffer: a Length of 0 is the empty text wherever it points; any other Length must be even
    // and its characters lie inside the buffer. MaximumLength is not looked at, so that one
    // reaching past the buffer (a packer that counts a terminator it did not copy) passes.
    bool readString(std::uint64_t at, std::u16string& text) const
    {
        return holds(at, 16) && qvsim::detail::packedString(bytes_, size_, at, text);
    }

    // The NUL-terminated UTF-16 text starting at `offset` that ends before `end`; false when no
    // NUL comes first or the start lies outside.
    bool readTerminated(std::uint64_t offset, std::uint64_t end, std::u16string& text) const
    {
        if (end > size_) return false;
        text.clear();
        for (std::uint64_t at = offset; at + 2 <= end; at += 2) {
            char16_t unit = 0;
            std::memcpy(&unit, bytes_ + at, 2);
            if (unit == u'\0') return true;
            text.push_back(unit);
        }
        return false;
    }

private:
    const std::uint8_t* bytes_;
    std::size_t size_;
};

}  // namespace qvplatform
