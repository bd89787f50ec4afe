// nc::UserInfoTable: per account SID, the account's domain, user name and UPN, and the SID of the
// local account bound to it. Every text compares without regard to ASCII case. The table object
// holds no key: its operations take their keys as arguments, and refuse an empty one with 1046
// "<key> attribute empty, needs to be setted" before any statement.
//
// A lookup by UPN or by domain and user name, which are not unique, reads one matching row.
#pragma once

#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>

#include "storage/data_store_table.h"

namespace nc {

class UserInfoTable : public DataStoreTable {
public:
    explicit UserInfoTable(const DataStore& store);

    void createSchema() override;

    // (domain, user name) of the UPN; 1135 "user info by upn not found".
    std::pair<std::string, std::string> GetDomainAndUsernameByUPN(const std::string& upn);
    // (domain, user name, UPN) of the SID, the UPN possibly empty; 1135 "user info by sid not
    // found".
    std::tuple<std::string, std::string, std::string> GetDomainUsernameAndUpn(
        const std::string& sid);
    // The SID of the user; 1135 "user sid not found".
    std::string GetUserSid(const std::string& domain, const std::string& username);
    // The SID of the UPN; 1135 "user info by upn not found".
    std::string GetUserSid(const std::string& upn);
    // The UPN of the user; 1135 "user upn not found" without a row or with an empty UPN.
    std::string GetUserUPN(const std::string& domain, const std::string& username);
    // The UPN of the SID; 1135 "user info by sid not found" without a row, "user upn not found"
    // with an empty UPN.
    std::string GetUserUPN(const std::string& sid);

    // Clears the local account SID from every row that refers to it.
    void CleanLocalBindAccountSidReferences(const std::string& localBindAccountSid);
    // Stores the user, replacing the row of the same SID whole. A non-empty local account SID is
    // first cleared from every other row and stored with this one; an empty one stores NULL. The
    // UPN may be empty. Both steps run in one transaction: any failure leaves the table as it was;
    // a transaction that cannot begin or end raises 1137 "unable to begin transaction on userinfo
    // table" or "unable to end transaction on userinfo table".
    void SetUserInfo(const std::string& sid, const std::string& domain,
                     const std::string& username, const std::string& upn,
                     const std::string& localBindAccountSid);

private:
    // A key argument of a lookup: its value, its name in the empty-key text, and the text of a
    // failing bind.
    struct Key {
        const std::string& value;
        const char* name;
        const char* bindFailure;
    };

    // Checks the keys in order, prepares `sql`, binds them in order and steps to the first row;
    // no row raises 1135 with `notFound`.
    SqliteStatement findRow(const char* sql, std::initializer_list<Key> keys,
                            const char* notFound);
    // The row's first column as a UPN: an empty one raises 1135 "user upn not found".
    std::string upnColumn(SqliteStatement& row);
};

}  // namespace nc
