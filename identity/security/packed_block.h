// The writing side of a packed logon block: one CoTaskMemAlloc block, zero-filled when it is made
// so that no padding byte carries old heap contents, in which each counted string's record holds
// the byte offset of its characters from the block's first byte instead of a pointer. Values are
// copied in byte by byte; nothing is stored through a pointer of the field's type, since the
// offsets a packer writes at need not suit that type's alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/ntdef.h"
#include "platform/windows_types.h"

namespace kestrov::security::packing {

// The longest text a counted string holds: Length and the MaximumLength of Length + 2 that
// RtlInitUnicodeString gives must both fit 16 bits.
inline constexpr std::size_t kLongestCountedText = 32766;

// The characters before the first NUL, as RtlInitUnicodeString measures; 0 for null.
std::size_t charsBeforeNul(const WCHAR* text) noexcept;

// A block being packed. It is wiped and freed when it goes out of scope unless `release` handed
// it out first.
class PackedBlock {
public:
    // Allocates `size` bytes with CoTaskMemAlloc and zeroes them; `data()` is null when the
    // allocation failed.
    explicit PackedBlock(std::size_t size);
    // Takes over a block made elsewhere (null for none).
    PackedBlock(BYTE* adopted, std::size_t size) noexcept : data_(adopted), size_(size) {}
    ~PackedBlock();
    PackedBlock(const PackedBlock&) = delete;
    PackedBlock& operator=(const PackedBlock&) = delete;

    BYTE* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }

    // Hands the block to the caller, who frees it; this owner then holds nothing.
    BYTE* release() noexcept;

    template <typename T>
    void put(std::size_t at, T value) noexcept
    {
        std::memcpy(data_ + at, &value, sizeof value);
    }
    void putBytes(std::size_t at, const void* bytes, std::size_t count) noexcept
    {
        if (count != 0) std::memcpy(data_ + at, bytes, count);
    }

    // Writes the counted string's record at `record` (Length, MaximumLength, and `at` as its
    // 64-bit offset) and its Length bytes of characters at `at`, no terminator; returns the
    // offset right after them.
    std::size_t putCountedString(std::size_t record, std::size_t at, const UNICODE_STRING& text) noexcept;

private:
    BYTE* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace kestrov::security::packing
