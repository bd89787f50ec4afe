/*
 * Keeps secrets in heap blocks whose pointer and recorded length change together, because the
 * length decides how much is wiped on release. Both buffer classes get a zeroed block one element
 * longer than that length, so the terminator is there without being written. Growing, assigning
 * and destroying all end in wipeAndFree, and a replacement block is built before the old one is
 * given up. A null pointer with length 0 means no storage, which is distinct from an empty buffer
 * that owns just its terminator.
 */
#include "runtime/secure_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "platform/kernel32.h"

namespace nc {
namespace {

// Size 5 gives six zero bytes, the sixth being the terminator. For SIZE_MAX the sum wraps to 0, so
// SIZE_MAX itself is requested and new[] throws before the memset runs.
std::uint8_t* allocateBytes(std::size_t size)
{
    // new[] of an overflowing count throws std::bad_array_new_length.
    auto* block = new std::uint8_t[size + 1 < size ? SIZE_MAX : size + 1];
    std::memset(block, 0, size + 1);
    return block;
}

WCHAR* allocateUnits(std::size_t length)
{
    // The wrapped case asks for one unit more than the address space can count in bytes, so new[]
    // throws. A length that passes here therefore cannot overflow the byte count in the memset
    // below.
    auto* block = new WCHAR[length + 1 < length ? SIZE_MAX / sizeof(WCHAR) + 1 : length + 1];
    std::memset(block, 0, (length + 1) * sizeof(WCHAR));
    return block;
}

// `size` must be the length the block was allocated for: a smaller one leaves content in freed
// memory, a larger one writes past the block. Null is accepted because buffers without storage are
// released through here too.
void wipeAndFree(std::uint8_t* data, std::size_t size) noexcept
{
    if (data == nullptr) return;
    secureZero(data, size);
    delete[] data;
}

void wipeAndFree(WCHAR* data, std::size_t length) noexcept
{
    if (data == nullptr) return;
    secureZeroWide(data, length);
    delete[] data;
}

}  // namespace

void secureZero(void* data, std::size_t bytes) noexcept
{
    // WipeGuard may pass the null data() of an empty container.
    if (data == nullptr) return;
    // Plain stores into memory that is about to be freed count as dead and may be dropped by the
    // compiler; stores through a volatile pointer have to be carried out.
    volatile auto* p = static_cast<volatile std::uint8_t*>(data);
    for (std::size_t i = 0; i < bytes; ++i) p[i] = 0;
}

void secureZeroWide(WCHAR* data, std::size_t units) noexcept
{
    if (data == nullptr) return;
    volatile WCHAR* p = data;
    for (std::size_t i = 0; i < units; ++i) p[i] = 0;
}

// ---- SecureBuffer -------------------------------------------------------------------------------

SecureBuffer::SecureBuffer(std::size_t size) : data_(allocateBytes(size)), size_(size) {}

// A null `data` with a nonzero size is no error: the buffer keeps the zero bytes the delegated
// constructor made.
SecureBuffer::SecureBuffer(const void* data, std::size_t size) : SecureBuffer(size)
{
    if (size != 0 && data != nullptr) std::memcpy(data_, data, size);
}

SecureBuffer::SecureBuffer(const SecureBuffer& other)
{
    // A source without storage gives a copy without storage, so data() stays null in both.
    if (other.data_ != nullptr) {
        data_ = allocateBytes(other.size_);
        std::memcpy(data_, other.data_, other.size_);
        size_ = other.size_;
    }
}

SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0))
{
}

SecureBuffer& SecureBuffer::operator=(const SecureBuffer& other)
{
    if (this == &other) return *this;
    SecureBuffer copy(other);  // new storage first: a failed allocation leaves *this untouched
    *this = std::move(copy);
    return *this;
}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept
{
    if (this == &other) return *this;
    // The inner exchange empties `other` and the outer one installs its block here, so each block
    // has one owner throughout. The old block is wiped only after that.
    std::uint8_t* oldData = std::exchange(data_, std::exchange(other.data_, nullptr));
    const std::size_t oldSize = std::exchange(size_, std::exchange(other.size_, 0));
    wipeAndFree(oldData, oldSize);
    return *this;
}

SecureBuffer::~SecureBuffer() { wipeAndFree(data_, size_); }

const char* SecureBuffer::c_str() const noexcept
{
    return data_ != nullptr ? reinterpret_cast<const char*>(data_) : "";
}

// The contents move to a fresh block even when shrinking, so earlier pointers from data() become
// invalid unless the size is unchanged. Shrinking "abcd" to 2 leaves "ab" and a NUL. Without
// storage, resize(0) still allocates the terminator. If the allocation throws, the old contents
// remain.
void SecureBuffer::resize(std::size_t n)
{
    if (data_ != nullptr && n == size_) return;
    std::uint8_t* block = allocateBytes(n);
    if (data_ != nullptr) std::memcpy(block, data_, std::min(size_, n));
    wipeAndFree(data_, size_);
    data_ = block;
    size_ = n;
}

// ---- SecureWString ------------------------------------------------------------------------------

SecureWString::SecureWString(const WCHAR* data, std::size_t length)
    : data_(allocateUnits(length)), length_(length)
{
    if (length != 0 && data != nullptr) std::memcpy(data_, data, length * sizeof(WCHAR));
}

SecureWString::SecureWString(std::size_t count, WCHAR fill)
    : data_(allocateUnits(count)), length_(count)
{
    for (std::size_t i = 0; i < count; ++i) data_[i] = fill;
}

SecureWString::SecureWString(const SecureWString& other)
{
    // The members already hold null and 0 from their initialisers, so the move assignment finds no
    // old block to wipe.
    if (other.data_ != nullptr) *this = SecureWString(other.data_, other.length_);
}

SecureWString::SecureWString(SecureWString&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0))
{
}

SecureWString& SecureWString::operator=(const SecureWString& other)
{
    if (this == &other) return *this;
    SecureWString copy(other);
    *this = std::move(copy);
    return *this;
}

SecureWString& SecureWString::operator=(SecureWString&& other) noexcept
{
    if (this == &other) return *this;
    WCHAR* oldData = std::exchange(data_, std::exchange(other.data_, nullptr));
    const std::size_t oldLength = std::exchange(length_, std::exchange(other.length_, 0));
    wipeAndFree(oldData, oldLength);
    return *this;
}

SecureWString::~SecureWString() { wipeAndFree(data_, length_); }

// The copy is complete before the old block is wiped, so `text` may point into this string's own
// contents. Null gives an empty string that has storage.
void SecureWString::assign(const WCHAR* text)
{
    const std::size_t length = text != nullptr ? std::char_traits<WCHAR>::length(text) : 0;
    *this = SecureWString(text, length);
}

WCHAR* SecureWString::data()
{
    // Callers may write through this pointer, so it cannot be the shared literal that c_str()
    // falls back on. The allocation can throw, which is why this accessor is not noexcept.
    if (data_ == nullptr) data_ = allocateUnits(0);
    return data_;
}

const WCHAR* SecureWString::c_str() const noexcept { return data_ != nullptr ? data_ : u""; }

void SecureWString::resize(std::size_t n)
{
    if (data_ != nullptr && n == length_) return;
    WCHAR* block = allocateUnits(n);  // zero-filled, terminator included
    if (data_ != nullptr) std::memcpy(block, data_, std::min(length_, n) * sizeof(WCHAR));
    wipeAndFree(data_, length_);
    data_ = block;
    length_ = n;
}

// ---- Guards -------------------------------------------------------------------------------------

void win::LocalFreeGuard::release() noexcept
{
    if (done_) return;
    // Set before the null check: a guard released while the pointer is still null is spent, and
    // will not free a buffer stored there later.
    done_ = true;
    if (buffer_ == nullptr || *buffer_ == nullptr) return;
    // Pointer and count are read now, not at construction, so the guard can be set up before the
    // Windows call that fills them in. The count must still be intact at this point, and the wipe
    // has to precede LocalFree.
    secureZero(*buffer_, size_ != nullptr ? *size_ : 0);
    LocalFree(*buffer_);
    *buffer_ = nullptr;
    if (size_ != nullptr) *size_ = 0;
}

// Reads the pointer at release but uses the size given at construction, so the buffer must still
// be at least that long. The memory stays allocated and the caller's pointer is unchanged.
void SecureZeroGuard::release() noexcept
{
    if (done_) return;
    done_ = true;
    if (buffer_ != nullptr && *buffer_ != nullptr) std::memset(*buffer_, 0, size_);
}

}  // namespace nc
