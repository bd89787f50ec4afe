// nc::OTPUsageTable: the time-based passcodes already accepted for one user, each with the time
// step at which it matched, so that a passcode is accepted only once while it is still valid. The
// table object is bound to the user name; user names and passcodes compare byte for byte. Passcodes
// are secrets: they are never logged.
#pragma once

#include <cstdint>
#include <string>

#include "storage/data_store_table.h"

namespace nc {

class OTPUsageTable : public DataStoreTable {
public:
    OTPUsageTable(const DataStore& store, std::string username);

    void createSchema() override;

    // Whether the user has the passcode stored, with any counter. A null passcode raises 1046
    // "otp attribute empty, needs to be setted".
    bool GetOTPUsageCount(const char* otp);
    // Deletes the user's rows whose counter is below `counter`.
    void DeleteOlderThan(std::int64_t counter);
    // Records the passcode at the counter; a null passcode raises 1046 "otp attribute empty, needs
    // to be setted" (an empty one is stored), the same passcode and counter again fails with 1243.
    void SetOTPUsed(const char* otp, std::int64_t counter);

private:
    std::string username_;
};

}  // namespace nc
