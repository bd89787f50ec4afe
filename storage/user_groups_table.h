// nc::UserGroupsTable: the user's Active Directory group memberships, by group domain, and the
// user's local groups (group domain "."), kept for the group MFA policy when the directory cannot
// be asked. The table object is bound to the user (user_records/user/user.h).
//
// Rows are written under the user's SID. Reads and deletes also take the rows stored under the
// user's qualified name ("CORP\alice"); user ids compare without regard to ASCII case, group
// domains and names byte for byte. Every operation refuses a missing user with 1046 "user
// attribute empty, needs to be setted", and one without SID and qualified name with 1046 "no user
// identification available".
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "storage/data_store_table.h"

namespace nc {

class UserGroupsTable : public DataStoreTable {
public:
    UserGroupsTable(const DataStore& store, std::shared_ptr<const User> user);

    void createSchema() override;

    // The user's directory groups: group domain -> group names; possibly none.
    std::map<std::string, std::set<std::string>> getADUserGroups();
    // The user's local group names; possibly none.
    std::set<std::string> getLocalUserGroups();

    // Replace the user's directory groups (local groups) with the given ones, unless they are
    // stored already; the other kind is never touched. A replacement needs the user's SID (1046
    // "no user id" before anything is deleted) and deletes and inserts in one transaction (1137
    // "unable to begin transaction on usergroups table" or "unable to end transaction on
    // usergroups table" when it cannot begin or end): any failure leaves the stored groups as they
    // were.
    void setADUserGroups(const std::map<std::string, std::set<std::string>>& groups);
    void setLocalUserGroups(const std::set<std::string>& groups);

private:
    // Checks the user's SID, then deletes the user's local or directory rows and inserts the
    // groups, in one transaction.
    void _replaceUserGroups(bool local, const std::map<std::string, std::set<std::string>>& groups);
    void _deleteUserGroups(bool local);
    void _insertUserGroups(const std::string& domain, const std::set<std::string>& names);
    void _insertUserGroup(const std::string& domain, const std::string& name);
    // (group name, group domain) of the current row.
    std::pair<std::string, std::string> _getUserGroupFromCursor(SqliteStatement& statement);
    // A statement on the user's rows, bound to the SID, the qualified name and the local-domain
    // marker; `firstBindFailure` is the text of a failing bind of the SID.
    SqliteStatement _prepareForUser(const char* sql, const char* firstBindFailure);

    std::shared_ptr<const User> user_;
};

}  // namespace nc
