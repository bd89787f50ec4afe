// Bytes that may hold a credential (a packed logon with its password or PIN), overwritten with
// zeros before their memory goes back to the heap. The block has exactly size() bytes, so that
// AddressSanitizer reports a module reading past the end of a buffer the host hands it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qvlogonui {

// Overwrites `size` bytes at `data` with zeros in a way the compiler does not drop.
inline void wipeBytes(void* data, std::size_t size)
{
    auto* bytes = static_cast<volatile std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

// Overwrites the characters of `text` with zeros; its size stays.
inline void wipeText(std::u16string& text)
{
    wipeBytes(text.data(), text.size() * sizeof(char16_t));
}

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size)
        : data_(size != 0 ? new std::uint8_t[size]() : nullptr), size_(size)
    {
    }
    SecretBytes(const std::uint8_t* bytes, std::size_t size) : SecretBytes(size)
    {
        if (size != 0) std::memcpy(data_.get(), bytes, size);
    }
    SecretBytes(const SecretBytes& other) : SecretBytes(other.data(), other.size()) {}
    SecretBytes(SecretBytes&& other) noexcept
        : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0))
    {
    }
    SecretBytes& operator=(SecretBytes other) noexcept
    {
        wipe();
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }
    ~SecretBytes() { wipe(); }

    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    void wipe()
    {
        if (data_) wipeBytes(data_.get(), size_);
    }

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

}  // namespace qvlogonui
