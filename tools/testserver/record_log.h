// A thread-safe list of records that one side appends to and tests read, wait for and clear; and
// the same with the script that answers what is recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace qvtestserver {

template <typename Record>
class RecordLog {
public:
    // Returns the record's ticket, for update.
    std::size_t add(Record record)
    {
        std::size_t ticket = 0;
        {
            std::lock_guard lock(mutex_);
            ticket = cleared_ + records_.size();
            records_.push_back(std::move(record));
        }
        added_.notify_all();
        return ticket;
    }

    // Calls `change` with the record of `ticket` and returns a copy of it as changed; nothing
    // when the record was cleared since.
    template <typename Change>
    std::optional<Record> update(std::size_t ticket, Change&& change)
    {
        std::optional<Record> changed;
        {
            std::lock_guard lock(mutex_);
            if (ticket < cleared_ || ticket - cleared_ >= records_.size()) return std::nullopt;
            Record& record = records_[ticket - cleared_];
            change(record);
            changed = record;
        }
        added_.notify_all();
        return changed;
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

    // Whether `holds(records)` came true, waiting up to `timeout` for a record added or updated.
    template <typename Holds>
    bool waitUntil(Holds holds, std::chrono::milliseconds timeout) const
    {
        std::unique_lock lock(mutex_);
        return added_.wait_for(lock, timeout, [&] { return holds(records_); });
    }

    void clear()
    {
        std::lock_guard lock(mutex_);
        cleared_ += records_.size();
        records_.clear();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::vector<Record> records_;
    std::size_t cleared_ = 0;  // records cleared so far: the ticket of records_[0]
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
