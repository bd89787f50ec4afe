// A thread-safe list of records that one side appends to and tests read, wait for and clear; and
// the same with the script that answers what is recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace qvtestserver {

template <typename Record>
class RecordLog {
public:
    void add(Record record)
    {
        {
            std::lock_guard lock(mutex_);
            records_.push_back(std::move(record));
        }
        added_.notify_all();
    }

    std::vector<Record> records() const
    {
        std::lock_guard lock(mutex_);
        return records_;
    }

    // Whether at least `count` records are there, waiting up to `timeout` for them.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout) const
    {
        std::unique_lock lock(mutex_);
        return added_.wait_for(lock, timeout, [&] { return records_.size() >= count; });
    }

    void clear()
    {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::vector<Record> records_;
};

// Recording hands back the script in force, taken before the record shows: a test that has seen a
// record may change the script without changing how that record is answered.
template <typename Record, typename Script>
class ScriptedLog : public RecordLog<Record> {
public:
    Script record(Record record)
    {
        Script current;
        {
            std::lock_guard lock(scriptMutex_);
            current = script_;
        }
        this->add(std::move(record));
        return current;
    }

    // Calls `change` with the script to change.
    template <typename Change>
    void changeScript(Change&& change)
    {
        std::lock_guard lock(scriptMutex_);
        change(script_);
    }

private:
    std::mutex scriptMutex_;
    Script script_;
};

}  // namespace qvtestserver
