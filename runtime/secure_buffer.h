// Owners of secrets: byte and UTF-16 buffers that zero their contents before the memory goes back
// to the heap, and guards that wipe buffers owned by someone else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/windows_types.h"

namespace nc {

// An owned run of bytes, always followed by a NUL so that text can be read as a C string.
class SecureBuffer {
public:
    SecureBuffer() noexcept = default;
    explicit SecureBuffer(std::size_t size);                // `size` zero bytes
    SecureBuffer(const void* data, std::size_t size);       // a copy of `size` bytes
    SecureBuffer(const SecureBuffer& other);
    SecureBuffer(SecureBuffer&& other) noexcept;
    SecureBuffer& operator=(const SecureBuffer& other);
    SecureBuffer& operator=(SecureBuffer&& other) noexcept;
    ~SecureBuffer();

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    // The contents as text; "" when there is no storage.
    const char* c_str() const noexcept;
    std::string_view view() const noexcept { return {c_str(), size_}; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // Keeps the first min(size, n) bytes, zero-fills the rest; the old block is wiped.
    void resize(std::size_t n);

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// An owned run of UTF-16 units, always followed by a NUL unit.
class SecureWString {
public:
    SecureWString() noexcept = default;
    SecureWString(const WCHAR* data, std::size_t length);
    SecureWString(std::size_t count, WCHAR fill);
    SecureWString(const SecureWString& other);
    SecureWString(SecureWString&& other) noexcept;
    SecureWString& operator=(const SecureWString& other);
    SecureWString& operator=(SecureWString&& other) noexcept;
    ~SecureWString();

    // Replaces the contents with a copy of a NUL-terminated string.
    void assign(const WCHAR* text);

    // Never null: a string without storage first gets one NUL unit (its length stays 0).
    WCHAR* data();
    const WCHAR* c_str() const noexcept;
    std::u16string_view view() const noexcept { return {c_str(), length_}; }
    std::size_t length() const noexcept { return length_; }
    std::size_t size() const noexcept { return length_; }
    bool empty() const noexcept { return length_ == 0; }

    // Makes the length n units: keeps the first min(length, n) units, zero-fills the rest and
    // terminates with a NUL; the old block is wiped before it is freed.
    void resize(std::size_t n);

private:
    WCHAR* data_ = nullptr;
    std::size_t length_ = 0;
};

// Zeroes `count` bytes (or units) so that the stores are not optimised away.
void secureZero(void* data, std::size_t bytes) noexcept;
void secureZeroWide(WCHAR* data, std::size_t units) noexcept;

// std::allocator, except that every block is zeroed before it goes back to the heap: a container
// of secret bytes that grows, shrinks or dies leaves no copy behind in freed memory.
template <typename T>
class WipingAllocator {
public:
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* block, std::size_t count) noexcept
    {
        secureZero(block, count * sizeof(T));
        std::allocator<T>().deallocate(block, count);
    }

    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept
    {
        return true;
    }
};

// Text whose heap storage is wiped when it is released. A text short enough for the string's
// inline buffer (15 bytes) never reaches the heap; its owner wipes it where that matters.
using SecureString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

namespace win {

// Wipes and frees (LocalFree) a buffer that a Windows function allocated, once; then clears the
// caller's pointer and byte count.
class LocalFreeGuard {
public:
    LocalFreeGuard(BYTE** buffer, DWORD* size) noexcept : buffer_(buffer), size_(size) {}
    ~LocalFreeGuard() { release(); }
    LocalFreeGuard(const LocalFreeGuard&) = delete;
    LocalFreeGuard& operator=(const LocalFreeGuard&) = delete;
    void release() noexcept;

private:
    bool done_ = false;
    BYTE** buffer_;
    DWORD* size_;
};

}  // namespace win

// Zeroes a caller's buffer once (on release or at the end of the scope).
class SecureZeroGuard {
public:
    SecureZeroGuard(void** buffer, std::size_t size) noexcept : buffer_(buffer), size_(size) {}
    ~SecureZeroGuard() { release(); }
    SecureZeroGuard(const SecureZeroGuard&) = delete;
    SecureZeroGuard& operator=(const SecureZeroGuard&) = delete;
    void release() noexcept;

private:
    bool done_ = false;
    void** buffer_;
    std::size_t size_;
};

// Zeroes the bytes a container of bytes or characters holds (std::string, std::vector<char>,
// std::vector<std::uint8_t>) at the end of the scope. Unlike SecureZeroGuard it reads the size
// then, so the container may grow or shrink in between.
template <typename Bytes>
class WipeGuard {
public:
    explicit WipeGuard(Bytes& bytes) noexcept : bytes_(bytes) {}
    ~WipeGuard() { secureZero(bytes_.data(), bytes_.size()); }
    WipeGuard(const WipeGuard&) = delete;
    WipeGuard& operator=(const WipeGuard&) = delete;

private:
    Bytes& bytes_;
};

// Zeroes a caller's UTF-16 buffer at the end of the scope; its owner frees it.
class WideZeroGuard {
public:
    WideZeroGuard(WCHAR* buffer, std::size_t length) noexcept : buffer_(buffer), length_(length) {}
    ~WideZeroGuard() { secureZeroWide(buffer_, length_); }
    WideZeroGuard(const WideZeroGuard&) = delete;
    WideZeroGuard& operator=(const WideZeroGuard&) = delete;

private:
    WCHAR* buffer_;
    std::size_t length_;
};

}  // namespace nc
