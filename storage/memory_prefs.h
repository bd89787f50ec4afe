// nc::MemoryPrefs: the process-wide staging area of per-user preferences. Values stay in memory
// while a logon attempt runs and are written into the user's preferences only when the attempt
// succeeded (flush), or dropped (removeUser). User keys compare byte for byte here, so "u" and
// "U" are two entries, which share one owner in the file.
//
// Thread-safe: every operation takes the object's mutex; a flush copies the user's values under
// it and writes them after releasing it.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <variant>

namespace nc {

class MemoryPrefs {
public:
    using Value = std::variant<long long, double, bool, std::string>;

    // Stages the value; a value staged before under the same key is replaced.
    void set(const std::string& user, const std::string& key, bool value);
    // Drops everything staged for the user.
    void removeUser(const std::string& user);
    // Writes the user's staged values, in ascending key order, each with its own statement, into
    // nc::Preferences of that user. With nothing staged no file is opened. The values stay
    // staged; the first failing write raises its exception and the rest are not written.
    void flush(const std::string& user);

private:
    std::mutex mutex_;
    std::map<std::string, std::map<std::string, Value>> staged_;
};

}  // namespace nc
