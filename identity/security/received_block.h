// Checked reads of a packed logon block that came from outside the process: LogonUI hands over
// what a Remote Desktop client or the credential dialog sent, and the sender chooses every length
// and offset in it. Nothing is read before it is known to lie inside the block, nothing wraps
// (offsets are 64-bit and may be anything), and every value is copied out byte by byte, since an
// offset may be odd and a typed pointer into the block could be misaligned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/windows_types.h"
#include "runtime/secure_buffer.h"

namespace kestrov::security {

// A counted string's record in packed form: its byte Length and the byte offset of its characters
// from the block's first byte (MaximumLength is never read).
struct PackedString {
    std::uint16_t length = 0;
    std::uint64_t offset = 0;
};

// A view of `size` received bytes; it owns nothing.
class ReceivedBlock {
public:
    ReceivedBlock(const BYTE* data, std::size_t size) noexcept : data_(data), size_(size) {}

    std::size_t size() const noexcept { return size_; }

    // Whether the block holds at least its first `bytes` bytes.
    bool holds(std::uint64_t bytes) const noexcept { return data_ != nullptr && bytes <= size_; }
    // Whether `length` bytes from `offset` lie inside the block, computed so that nothing wraps.
    bool holdsRange(std::uint64_t offset, std::uint64_t length) const noexcept;

    // Values at `at`; the caller has made sure the block holds them (holds(at + width)).
    std::uint16_t ushortAt(std::size_t at) const noexcept;
    std::uint32_t ulongAt(std::size_t at) const noexcept;
    std::uint64_t ulonglongAt(std::size_t at) const noexcept;
    // The 16-byte counted-string record at `record` (holds(record + 16)).
    PackedString stringAt(std::size_t record) const noexcept;

    // Whether `length` bytes from `offset` lie inside the block after its first `head` bytes, the
    // fixed structure whose records point at them: a record that points into that structure
    // would have its own fields read back as data.
    bool holdsRangeAfter(std::uint64_t head, std::uint64_t offset,
                         std::uint64_t length) const noexcept;

    // Whether a string's characters can be read: a Length of 0 is an empty text wherever it
    // points; any other Length must be even, with all its bytes inside the block after its
    // `head` bytes of fixed structure. Only Length counts: MaximumLength may reach further.
    bool readable(const PackedString& string, std::uint64_t head) const noexcept;
    // The characters of a readable string.
    std::u16string text(const PackedString& string) const;
    nc::SecureWString secureText(const PackedString& string) const;

    // The NUL-terminated UTF-16 text that starts at `at` and whose NUL lies before `end` (both
    // inside the block); nothing when there is no NUL in that range.
    std::optional<std::u16string> terminatedText(std::uint64_t at, std::uint64_t end) const;

private:
    const BYTE* data_;
    std::size_t size_;
};

}  // namespace kestrov::security
