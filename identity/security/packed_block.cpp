/*
 * Owns and fills the block of a packed logon. The constructor's zeroing covers whatever the put
 * calls skip, and the destructor wipes the bytes before freeing them, since they may hold a
 * password. The writes check no bounds: the caller must size the block for them and test the
 * allocation first.
 */
#include "identity/security/packed_block.h"

#include <string>

#include "platform/ole32.h"
#include "runtime/secure_buffer.h"

namespace kestrov::security::packing {

std::size_t charsBeforeNul(const WCHAR* text) noexcept
{
    return text == nullptr ? 0 : std::char_traits<WCHAR>::length(text);
}

PackedBlock::PackedBlock(std::size_t size)
    : data_(static_cast<BYTE*>(CoTaskMemAlloc(size))), size_(data_ != nullptr ? size : 0)
{
    if (data_ != nullptr) std::memset(data_, 0, size_);
}

PackedBlock::~PackedBlock()
{
    if (data_ == nullptr) return;
    nc::secureZero(data_, size_);
    CoTaskMemFree(data_);
}

BYTE* PackedBlock::release() noexcept
{
    BYTE* block = data_;
    data_ = nullptr;
    size_ = 0;
    return block;
}

std::size_t PackedBlock::putCountedString(std::size_t record, std::size_t at,
                                          const UNICODE_STRING& text) noexcept
{
    put<USHORT>(record, text.Length);
    put<USHORT>(record + 2, text.MaximumLength);
    // The offset sits at byte 8 because the 64-bit record has four padding bytes after its two
    // lengths.
    put<ULONGLONG>(record + 8, static_cast<ULONGLONG>(at));
    putBytes(at, text.Buffer, text.Length);
    return at + text.Length;
}

}  // namespace kestrov::security::packing
