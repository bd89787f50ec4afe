// Threads meet the message table on first use and format texts while the table source of
// getMessage is registered and removed again. This program also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log.h"
#include "runtime/message_table.h"
#include "runtime/messages.h"

namespace {

// Has the shape a table source needs: a plain function returning a reference. The static table
// outlives the call, and the language guarantees a single initialisation even when several readers
// arrive first together.
const nc::i18n::MessageTable& otherTable()
{
    static const nc::i18n::MessageTable table{{122, "Other %s %s"}};
    return table;
}

TEST(MessageTableConcurrency, FirstUseAndSourceChangesFromManyThreads)
{
    // With logging off, the refusals that a first request for "en-US" would log are not written.
    const int savedLevel = nc::logging::exchangeLevel(nc::logging::OFF);
    constexpr int THREADS = 4;
    // Four readers and the changer make five arrivals; with a smaller count some could start
    // early, with a larger one all would wait forever.
    std::latch start(THREADS + 1);
    std::atomic<bool> stop{false};
    std::vector<const nc::i18n::MessageTable*> tables(THREADS);
    std::vector<int> wrong(THREADS);

    std::vector<std::thread> readers;
    for (int i = 0; i < THREADS; ++i) {
        readers.emplace_back([&, i] {
            start.arrive_and_wait();
            tables[i] = &nc::i18n::getMessageTable(i % 2 == 0 ? "en_US" : "en-US");
            for (int n = 0; n < 500; ++n) {
                const std::string text = nc::i18n::getMessage(122, "3", "phone");
                // Either table may be registered at the moment of the call, so both texts are
                // right, but a mixture of them is not.
                if (text != "Tap '3' character on your phone" && text != "Other 3 phone")
                    ++wrong[i];
            }
        });
    }
    std::thread changer([&] {
        start.arrive_and_wait();
        for (int n = 0; !stop.load(); ++n)
            nc::i18n::setMessageTableSource(n % 2 == 0 ? &otherTable : nullptr);
        // The loop can stop just after registering otherTable, so the source is removed once more
        // before the final check.
        nc::i18n::setMessageTableSource(nullptr);
    });
    for (std::thread& t : readers) t.join();
    stop = true;
    changer.join();
    nc::logging::exchangeLevel(savedLevel);

    for (int i = 0; i < THREADS; ++i) {
        // Equal addresses show that both spellings led to one shared table, not to equal copies.
        EXPECT_EQ(tables[i], tables[0]);
        EXPECT_EQ(wrong[i], 0);
    }
    EXPECT_EQ(nc::i18n::getMessage(122, "3", "phone"), "Tap '3' character on your phone");
}

}  // namespace
