// The smart cards table on a real data store: cards recorded per UPN (letter case counting), the
// last used one, and the replacement of a recorded card.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/sim/machine.h"
#include "runtime/exceptions.h"
#include "storage/smart_cards_table.h"
#include "tests/storage/data_store_fixture.h"
#include "tests/support/expect_throws.h"

namespace {

using nc::DataStoreTableException;
using nc::SmartCardRow;
using nc::SmartCardsTable;

// The simulated clock is set in ticks of 100 nanoseconds, while the table stores whole seconds.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr const char* kUpn = "alice@corp.example.com";
constexpr const char* kCardNotFound = "DataStoreTableException: last used smartcard not found";

SmartCardRow card(const char* container, bool isVirtual = false, const char* instanceId = "")
{
    return SmartCardRow{"Reader 0", "Card A", "Smart Card Provider", container, instanceId,
                        isVirtual};
}

// "reader/card/provider/container/instance_id/virtual"
std::string describe(const SmartCardRow& row)
{
    return row.reader + "/" + row.card + "/" + row.provider + "/" + row.container + "/" +
           row.instance_id + "/" + (row.is_virtual ? "virtual" : "physical");
}

class SmartCardsTableTest : public qvtest::OpenDataStoreTest {
protected:
    // Each call builds a new table object over the same store, so what a test reads back comes
    // from the database and not from the state of an earlier object.
    SmartCardsTable table(const std::string& upn) { return SmartCardsTable(*store_, upn); }

    // "userupn/container/quote(instance_id)/is_virtual/last_time_used" of every row by id.
    std::string rows()
    {
        // quote() shows an empty instance id as '' and keeps it apart from NULL. Ordering by id
        // puts a row that was deleted and inserted again at the end, which is how the tests see a
        // replacement.
        return file_->text(
            "SELECT group_concat(userupn || '/' || container || '/' || quote(instance_id) || '/' "
            "|| is_virtual || '/' || last_time_used, ' ') FROM (SELECT * FROM smartcards ORDER BY "
            "id);");
    }

    // Records the card the way a smart-card logon does: stored, then marked used at `seconds`.
    void logOnWith(const std::string& upn, const SmartCardRow& row, std::int64_t seconds)
    {
        // The order matters: storing a card resets its last use to 0, so marking it first would
        // lose the time.
        table(upn).SetSmartcard(row);
        qvsim::setSystemTime(seconds * kTicksPerSecond);
        table(upn).UpdateLastTimeUsed(row);
    }
};

TEST_F(SmartCardsTableTest, ACardIsTheLastUsedOnlyOnceItsUseIsRecorded)
{
    qvtest::expectThrows<DataStoreTableException>([&] { table(kUpn).GetLastUsedSmartcard(); },
                                                  kCardNotFound, 1135);
    const SmartCardRow row = card("container-1", true, "instance-7");
    table(kUpn).SetSmartcard(row);
    // The row exists now, but its last use is still 0, and such a row counts as not found.
    qvtest::expectThrows<DataStoreTableException>([&] { table(kUpn).GetLastUsedSmartcard(); },
                                                  kCardNotFound, 1135);

    qvsim::setSystemTime(1'700'000'000 * kTicksPerSecond);
    table(kUpn).UpdateLastTimeUsed(row);
    EXPECT_EQ(describe(table(kUpn).GetLastUsedSmartcard()), describe(row));
    // The clock was set to 1,700,000,000 times 10,000,000 ticks, and the row holds 1700000000, the
    // seconds alone.
    EXPECT_EQ(rows(), std::string(kUpn) + "/container-1/'instance-7'/1/1700000000");
}

TEST_F(SmartCardsTableTest, TheLatestUseWinsAndUpnsCountTheirLetterCase)
{
    logOnWith(kUpn, card("container-1"), 1'700'000'100);
    logOnWith(kUpn, card("container-2"), 1'700'000'200);
    EXPECT_EQ(table(kUpn).GetLastUsedSmartcard().container, "container-2");
    // Using the first card again moves it back in front, so the latest time decides and not the
    // order in which the cards were first stored.
    logOnWith(kUpn, card("container-1"), 1'700'000'300);
    EXPECT_EQ(table(kUpn).GetLastUsedSmartcard().container, "container-1");

    // The spelling with a capital A has no cards yet, although the lower-case UPN already has two.
    qvtest::expectThrows<DataStoreTableException>(
        [&] { table("Alice@corp.example.com").GetLastUsedSmartcard(); }, kCardNotFound, 1135);
    logOnWith("Alice@corp.example.com", card("container-3"), 1'700'000'400);
    EXPECT_EQ(table("Alice@corp.example.com").GetLastUsedSmartcard().container, "container-3");
    // The later use under the other spelling, at 1,700,000,400, leaves this UPN's own latest card
    // in place.
    EXPECT_EQ(table(kUpn).GetLastUsedSmartcard().container, "container-1");
}

TEST_F(SmartCardsTableTest, RecordingACardAgainReplacesItsRowAsNeverUsed)
{
    logOnWith(kUpn, card("container-1"), 1'700'000'000);
    table(kUpn).SetSmartcard(card("container-2"));  // another container on the card: a new row
    EXPECT_EQ(rows(), std::string(kUpn) + "/container-1/''/0/1700000000 " + kUpn +
                          "/container-2/''/0/0");

    // Only the provider, the virtual flag and the instance id differ from the stored card. The
    // UPN, reader, card and container are the same, so this replaces the row instead of adding
    // one.
    SmartCardRow again = card("container-1", true, "instance-9");
    again.provider = "Other Provider";
    table(kUpn).SetSmartcard(again);
    // The replaced row has moved behind container-2 and its time went from 1700000000 to 0.
    EXPECT_EQ(rows(), std::string(kUpn) + "/container-2/''/0/0 " + kUpn +
                          "/container-1/'instance-9'/1/0");
    // Both rows now have a last use of 0, so there is no last used card any more.
    qvtest::expectThrows<DataStoreTableException>([&] { table(kUpn).GetLastUsedSmartcard(); },
                                                  kCardNotFound, 1135);
}

TEST_F(SmartCardsTableTest, AUseOfACardWithoutItsRowChangesNothing)
{
    table(kUpn).SetSmartcard(card("container-1"));
    const std::string before = rows();
    SmartCardRow otherProvider = card("container-1");
    otherProvider.provider = "Other Provider";
    // Each entry misses the stored row in one respect: the provider, the container or the UPN. The
    // provider therefore counts when a use is recorded, though it does not when a card is
    // replaced.
    for (const auto& [upn, row] : {std::pair<std::string, SmartCardRow>{kUpn, otherProvider},
                                   {kUpn, card("container-9")},
                                   {"bob@corp.example.com", card("container-1")}})
        table(upn).UpdateLastTimeUsed(row);
    EXPECT_EQ(rows(), before);
}

}  // namespace
