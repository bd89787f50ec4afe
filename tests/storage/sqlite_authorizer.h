// An authorizer on every SQLite connection opened while a SqliteAuthorizer lives. SQLite asks it
// while it prepares a statement, once or more for each statement, so tests can see whether a call
// prepared anything, refuse one step of the schema creation (the statement then fails with
// SQLITE_AUTH, program code 1247), or act at the moment a transaction is about to begin.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace qvtest {

class SqliteAuthorizer {
public:
    SqliteAuthorizer();
    ~SqliteAuthorizer();
    SqliteAuthorizer(const SqliteAuthorizer&) = delete;
    SqliteAuthorizer& operator=(const SqliteAuthorizer&) = delete;

    // Refuses creating the table, index or trigger named `name`, and setting the PRAGMA `name`.
    void refuse(const std::string& name);
    // Runs `action` once, on the preparing thread, when the next statement that begins a
    // transaction is prepared (before it takes any lock).
    void beforeNextBegin(std::function<void()> action);

    // How many authorisations were asked so far.
    std::size_t requests() const;
};

}  // namespace qvtest
