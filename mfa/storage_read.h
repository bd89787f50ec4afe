// kestrov::StorageRead, a password read from storage with the moment it was read under, and
// KeptStorageRead, the one a tile keeps until its hand-out judges it again.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/secure_buffer.h"

namespace kestrov {

// A password read from storage and the moment it was read under: the account's SID, the
// password as read (wiped with the record) and the account's change-state epoch
// (CredentialOwner::changeStateEpochOf).
struct StorageRead {
    std::string sid;
    nc::SecureWString password;
    std::uint64_t epoch = 0;

    bool sameAs(const StorageRead& other) const
    {
        return sid == other.sid && epoch == other.epoch &&
               password.view() == other.password.view();
    }
};

// The read a tile keeps for its hand-out (the last one put on its user), under a leaf lock of
// its own: a reader takes a copy and judges it with no lock held, since storage may wait.
class KeptStorageRead {
public:
    void keep(StorageRead read)
    {
        const std::lock_guard lock(mutex_);
        read_ = std::move(read);
    }
    std::optional<StorageRead> get() const
    {
        const std::lock_guard lock(mutex_);
        return read_;
    }
    // Drops the read kept, whatever it is: its copy of the password is wiped.
    void clear()
    {
        const std::lock_guard lock(mutex_);
        read_.reset();
    }
    // Drops the read kept where it is still `read`, and answers whether it did: one kept since
    // (a later finger's) stays for its own hand-out.
    bool dropIf(const StorageRead& read)
    {
        const std::lock_guard lock(mutex_);
        if (!read_ || !read_->sameAs(read)) return false;
        read_.reset();
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::optional<StorageRead> read_;
};

}  // namespace kestrov
