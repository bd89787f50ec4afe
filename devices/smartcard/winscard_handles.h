// Owners of what WinSCard, the key storage and the certificate store hand out, so that every exit
// of an enumeration operation gives them back. Used only by the smart-card sources.
#pragma once

#include <cstdint>

#include "devices/smartcard/smart_card_exception.h"
#include "platform/ncrypt.h"
#include "platform/wincrypt.h"
#include "platform/winscard.h"

namespace nc::smartcard::detail {

// A WinSCard context; building it raises SmartCardException "SCardEstablishContext".
class ScardContext {
public:
    explicit ScardContext(std::uint32_t scope);
    ~ScardContext() { SCardReleaseContext(context_); }
    ScardContext(const ScardContext&) = delete;
    ScardContext& operator=(const ScardContext&) = delete;

    SCARDCONTEXT get() const noexcept { return context_; }

private:
    SCARDCONTEXT context_ = 0;
};

// A block WinSCard allocated for SCARD_AUTOALLOCATE; pass out() where the function takes the
// buffer.
template <typename Unit>
class ScardBuffer {
public:
    explicit ScardBuffer(SCARDCONTEXT context) : context_(context) {}
    ~ScardBuffer()
    {
        if (block_ != nullptr) SCardFreeMemory(context_, block_);
    }
    ScardBuffer(const ScardBuffer&) = delete;
    ScardBuffer& operator=(const ScardBuffer&) = delete;

    Unit* out() noexcept { return reinterpret_cast<Unit*>(&block_); }
    const Unit* get() const noexcept { return block_; }

private:
    SCARDCONTEXT context_;
    Unit* block_ = nullptr;
};

class CardConnection {
public:
    CardConnection() = default;
    ~CardConnection()
    {
        if (handle_ != 0) SCardDisconnect(handle_, SCARD_LEAVE_CARD);
    }
    CardConnection(const CardConnection&) = delete;
    CardConnection& operator=(const CardConnection&) = delete;

    SCARDHANDLE* out() noexcept { return &handle_; }
    SCARDHANDLE get() const noexcept { return handle_; }

private:
    SCARDHANDLE handle_ = 0;
};

class KeyStorageProvider {
public:
    KeyStorageProvider() = default;
    ~KeyStorageProvider()
    {
        if (handle_ != 0) NCryptFreeObject(handle_);
    }
    KeyStorageProvider(const KeyStorageProvider&) = delete;
    KeyStorageProvider& operator=(const KeyStorageProvider&) = delete;

    NCRYPT_PROV_HANDLE* out() noexcept { return &handle_; }
    NCRYPT_PROV_HANDLE get() const noexcept { return handle_; }

private:
    NCRYPT_PROV_HANDLE handle_ = 0;
};

class CertificateStore {
public:
    CertificateStore() = default;
    ~CertificateStore()
    {
        if (store_ != nullptr) CertCloseStore(store_, 0);
    }
    CertificateStore(const CertificateStore&) = delete;
    CertificateStore& operator=(const CertificateStore&) = delete;

    HCERTSTORE* out() noexcept { return &store_; }
    HCERTSTORE get() const noexcept { return store_; }

private:
    HCERTSTORE store_ = nullptr;
};

}  // namespace nc::smartcard::detail
