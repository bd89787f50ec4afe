// Records the SQL text of every statement that any SQLite connection of the process runs while a
// StatementTrace lives: each connection opened meanwhile gets a statement trace as it opens.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qvtest {

class StatementTrace {
public:
    StatementTrace();
    ~StatementTrace();
    StatementTrace(const StatementTrace&) = delete;
    StatementTrace& operator=(const StatementTrace&) = delete;

    // The texts in the order the statements started, as they were prepared.
    std::vector<std::string> statements() const;
    // How many of them are exactly `sql`.
    std::size_t count(const std::string& sql) const;
    // Whether any of them contains `text`.
    bool mentions(const std::string& text) const;

    // Runs `action` once, on the thread of the connection, when a statement that is exactly
    // `sql` is about to run: before it takes any lock.
    void beforeStatement(const std::string& sql, std::function<void()> action);
};

}  // namespace qvtest
