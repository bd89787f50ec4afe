// nc::UserBiometricsTable: per account SID (compared byte for byte), the user's password protected
// for biometric logon, an opaque byte string that this table never looks into and never logs. The
// table object is bound to the SID; every operation refuses an empty one with 1046 "sid attribute
// empty, needs to be setted" before any statement.
#pragma once

#include <string>

#include "runtime/secure_buffer.h"
#include "storage/data_store_table.h"

namespace nc {

class UserBiometricsTable : public DataStoreTable {
public:
    UserBiometricsTable(const DataStore& store, std::string sid);

    void createSchema() override;

    // The stored value (possibly zero bytes long); 1135 "user biometric info not found".
    SecureBuffer GetBiometricInfo();
    // Whether a value of at least one byte is stored. Any failure is logged at ERROR ("Exception
    // caught: (<code>) <message>") and answers false.
    bool HasBiometricInfo();
    // Replaces the SID's value in one transaction (a zero-length value is stored as such); any
    // failure leaves the previous value in place.
    void SetBiometricInfo(const SecureBuffer& value);
    // Deletes the SID's value; a missing one is no error.
    void DeleteBiometricInfo();
    // Deletes the SID's value only where it is `expected`, byte for byte, in one statement: a
    // value stored since `expected` was read stays. Answers whether it deleted the value; nothing
    // to delete is no error.
    bool DeleteBiometricInfoIf(const SecureBuffer& expected);

private:
    std::string sid_;
};

}  // namespace nc
