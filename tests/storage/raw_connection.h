// A connection straight through the SQLite interface of the in-tree SQLCipher build, as another
// program (the installer) has it: the tests' view of a database file from outside the module.
#pragma once

#include <string>

struct sqlite3;

namespace qvtest {

class RawConnection {
public:
    // Opens (creating when missing) the file and runs `setup` at once: that program's key and
    // cipher PRAGMAs ("" for none).
    RawConnection(const std::string& path, const std::string& setup);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // The SQLite result of the setup and of a text.
    int setupResult() const { return setupResult_; }
    int exec(const std::string& sql);

    // The first column of the first row as text; "" when there is none or the query fails.
    std::string text(const std::string& sql);

private:
    sqlite3* db_ = nullptr;
    int setupResult_ = 0;
};

// "PRAGMA key = '<key>';" followed by the module's "PRAGMA kdf_iter = '16000';".
std::string keyedSetup(const std::string& key);

}  // namespace qvtest
