/*
 * Collects preference values per user in memory and, on request, writes a copy of one user's
 * values to the preferences database without holding the lock during file access.
 */
#include "storage/memory_prefs.h"

#include "storage/preferences.h"

namespace nc {

void MemoryPrefs::set(const std::string& user, const std::string& key, bool value)
{
    std::lock_guard lock(mutex_);
    staged_[user][key] = value;
}

void MemoryPrefs::removeUser(const std::string& user)
{
    std::lock_guard lock(mutex_);
    staged_.erase(user);
}

void MemoryPrefs::flush(const std::string& user)
{
    std::map<std::string, Value> values;
    {
        std::lock_guard lock(mutex_);
        const auto it = staged_.find(user);
        if (it == staged_.end() || it->second.empty()) return;
        values = it->second;
    }
    Preferences preferences(user);
    for (const auto& [key, value] : values) {
        const std::string& name = key;  // clang 14 lets no lambda capture a structured binding
        // The visitor is instantiated for each alternative, so the type held picks the matching
        // Preferences setter.
        std::visit([&](const auto& v) { preferences.set(name, v); }, value);
    }
}

}  // namespace nc
