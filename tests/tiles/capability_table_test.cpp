// The second-factor table: how methods fall into rows, the look-ups and their codes, the selected
// method, and the TRACE line each operation starts with.
#include "tiles/capability_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"

namespace {

using kestrov::CapabilityTable;
using nc::Capability;

// The codes are spelled out as numbers, so a changed value fails here. kInvalid is expected for a
// null out-parameter, kNotFound for anything that is not there.
constexpr int kOk = 0;
constexpr int kInvalid = 1046;
constexpr int kNotFound = 1135;

// The last argument is the counter; the remaining usage fields keep the constructor's defaults.
Capability method(std::string id, std::string name, std::string type, std::string tokenType)
{
    return Capability(std::move(id), std::move(name), std::move(type), std::move(tokenType), 0);
}

// The rows as "type/tokenType: id id ...", for comparisons that show the whole table.
std::vector<std::string> layout(const CapabilityTable& table)
{
    // Rows and methods keep the table's order, so comparing layouts also compares order. A row
    // without methods would read "sms/:". The expectations inside the loop make each caller check
    // that rows hold only their own kind.
    std::vector<std::string> out;
    for (const CapabilityTable::Row& row : table.rows) {
        std::string line = row.type + "/" + row.tokenType + ":";
        for (const Capability& c : row.capabilities) {
            line += " " + c.id;
            // Every method sits in the row of its own kind.
            EXPECT_EQ(c.type, row.type);
            EXPECT_EQ(c.token_type, row.tokenType);
        }
        out.push_back(line);
    }
    return out;
}

// TRACE is needed by the last test, which reads the line each operation logs.
class CapabilityTableTest : public qvtest::SimulatedMachineTest {
protected:
    void SetUp() override
    {
        SimulatedMachineTest::SetUp();
        nc::logging::exchangeLevel(nc::logging::TRACE);
    }
};

// In the first case A opens the row sms/, B opens call/ behind it, and C goes back into the first
// row, giving "sms/: A C", "call/: B". Type and token type are compared exactly, so a difference
// in case alone opens another row, and nothing removes duplicates.
TEST_F(CapabilityTableTest, MethodsFallIntoOneRowPerTypeAndTokenTypeInTheOrderFirstSeen)
{
    const struct {
        const char* name;
        std::vector<Capability> added;
        std::vector<std::string> rows;
    } cases[] = {
        {"same type and token type share a row",
         {method("A", "+1 555 0100", "sms", ""), method("B", "+1 555 0101", "call", ""),
          method("C", "+1 555 0102", "sms", "")},
         {"sms/: A C", "call/: B"}},
        {"oath splits by token type",
         {method("T1", "app", "oath", "totp"), method("H1", "fob", "oath", "hotp"),
          method("T2", "app 2", "oath", "totp")},
         {"oath/totp: T1 T2", "oath/hotp: H1"}},
        {"a method added twice is held twice",
         {method("A", "x", "push", ""), method("A", "x", "push", "")},
         {"push/: A A"}},
        {"types differ by case",
         {method("U", "x", "SMS", ""), method("L", "x", "sms", "")},
         {"SMS/: U", "sms/: L"}},
        {"token types differ by case",
         {method("U", "x", "oath", "TOTP"), method("L", "x", "oath", "totp")},
         {"oath/TOTP: U", "oath/totp: L"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh table, as leftover rows would change the order.
        CapabilityTable table;
        for (const Capability& added : c.added) table.AddEntry(added);
        EXPECT_EQ(layout(table), c.rows);
        // Adding methods does not move the selection; it stays on the first method of the first
        // row.
        EXPECT_EQ(table.selectedRow, 0);
        EXPECT_EQ(table.selectedItem, 0);
    }
}

// The table has SMS/ with A as row 0 and oath/totp with T1, T2, T2 as row 1. The double T2 shows
// which copy a look-up returns.
TEST_F(CapabilityTableTest, LookUpsFindTheFirstMatchByEveryIdentifyingText)
{
    CapabilityTable table;
    table.AddEntry(method("A", "+1 555 0100", "SMS", ""));
    table.AddEntry(method("T1", "app", "oath", "totp"));
    table.AddEntry(method("T2", "app 2", "oath", "totp"));
    table.AddEntry(method("T2", "app 2", "oath", "totp"));

    // 99 is no valid index here, so a look-up that claims success without writing its result is
    // noticed.
    std::size_t row = 99;
    EXPECT_EQ(table.FindType("oath", "totp", &row), kOk);
    EXPECT_EQ(row, 1u);
    EXPECT_EQ(table.FindType("sms", "", &row), kNotFound);  // case matters
    EXPECT_EQ(table.FindType("oath", "hotp", &row), kNotFound);
    // Still the value from the successful call: the two failures in between did not write to it.
    EXPECT_EQ(row, 1u);

    std::size_t item = 99;
    EXPECT_EQ(table.FindEntry(1, method("T2", "app 2", "oath", "totp"), &item), kOk);
    EXPECT_EQ(item, 1u);  // the first of the two copies
    // Differing only in the id, the name, the type or the token type: not the same method.
    for (const Capability& other :
         {method("T9", "app 2", "oath", "totp"), method("T2", "app 9", "oath", "totp"),
          method("T2", "app 2", "OATH", "totp"), method("T2", "app 2", "oath", "hotp")}) {
        SCOPED_TRACE(other.id + " " + other.name + " " + other.type + " " + other.token_type);
        // Set again for each variant, so that the check below sees only what this look-up did.
        item = 99;
        EXPECT_EQ(table.FindEntry(1, other, &item), kNotFound);
        EXPECT_EQ(item, 99u);
    }
    // T1 is in the table, but in row 1: the search does not go beyond the row it is given.
    EXPECT_EQ(table.FindEntry(0, method("T1", "app", "oath", "totp"), &item), kNotFound);

    std::string type;
    EXPECT_EQ(table.GetTypeName(0, &type), kOk);
    EXPECT_EQ(type, "SMS");  // as the method carried it
    std::size_t count = 0;
    EXPECT_EQ(table.GetEntryCount(1, &count), kOk);
    // Both copies of T2 count.
    EXPECT_EQ(count, 3u);
    // This overload returns the count itself and has no code to report a failure with.
    EXPECT_EQ(table.GetEntryCount(1), 3u);

    Capability found;
    // Item 2 is the second T2, which FindEntry never reports but an index still reaches.
    EXPECT_EQ(table.GetEntry(1, 2, &found), kOk);
    EXPECT_EQ(found.id, "T2");
    EXPECT_EQ(found.name, "app 2");
}

// All failing calls share the same out-parameters, which are filled with marker values first and
// compared once at the end.
TEST_F(CapabilityTableTest, FailedLookUpsAnswerWithACodeAndLeaveTheOutParameterAlone)
{
    CapabilityTable empty;
    CapabilityTable table;
    table.AddEntry(method("A", "+1 555 0100", "sms", ""));
    table.AddEntry(method("B", "+1 555 0101", "call", ""));
    CapabilityTable withEmptyRow;
    // Pushed into the rows directly, because a row that AddEntry opens already holds the method it
    // was opened for.
    withEmptyRow.rows.push_back({"sms", "", {}});

    const Capability a = method("A", "+1 555 0100", "sms", "");
    const Capability sentinel = method("keep", "keep", "keep", "keep");
    std::size_t index = 77;
    std::string text = "keep";
    Capability out = sentinel;
    // Captures by reference, so it sees the values as they are when it is called, after all the
    // look-ups.
    const auto unchanged = [&] {
        EXPECT_EQ(index, 77u);
        EXPECT_EQ(text, "keep");
        EXPECT_EQ(out.id, "keep");
        EXPECT_EQ(out.type, "keep");
    };

    // The look-ups run while this array is being initialised, not in the loop below. The loop
    // therefore names the case of a wrong code, while a changed out-parameter shows up only in
    // unchanged().
    const struct {
        const char* name;
        int code, expected;
    } cases[] = {
        // The null test comes before the emptiness test.
        {"FindType, null out, empty table", empty.FindType("sms", "", nullptr), kInvalid},
        {"FindType, empty table", empty.FindType("sms", "", &index), kNotFound},
        {"FindEntry, null out", table.FindEntry(0, a, nullptr), kInvalid},
        {"FindEntry, row out of range", table.FindEntry(2, a, &index), kNotFound},
        {"FindEntry, row without methods", withEmptyRow.FindEntry(0, a, &index), kNotFound},
        {"GetEntry, null out", table.GetEntry(0, 0, nullptr), kInvalid},
        {"GetEntry, row out of range", table.GetEntry(2, 0, &out), kNotFound},
        {"GetEntry, item out of range", table.GetEntry(0, 1, &out), kNotFound},
        {"GetEntry, row of an empty table", empty.GetEntry(0, 0, &out), kNotFound},
        {"GetEntryCount, null out", table.GetEntryCount(0, nullptr), kInvalid},
        {"GetEntryCount, row out of range", table.GetEntryCount(5, &index), kNotFound},
        {"GetTypeName, null out", table.GetTypeName(0, nullptr), kInvalid},
        {"GetTypeName, row out of range", table.GetTypeName(2, &text), kNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.code, c.expected);
    }
    unchanged();
    // With no code to return, a missing row counts as 0, the same as a row without methods.
    EXPECT_EQ(table.GetEntryCount(5), 0u);
    EXPECT_EQ(empty.GetEntryCount(0), 0u);
    // Failed look-ups must not add rows or methods either.
    EXPECT_EQ(layout(table), (std::vector<std::string>{"sms/: A", "call/: B"}));
}

// Row 0 holds A, row 1 holds H1 and H2. The two oath methods differ in each usage field, so a
// record taken from the wrong item is noticed.
TEST_F(CapabilityTableTest, TheSelectedMethodIsTheWholeRecordOrAnEmptyOne)
{
    CapabilityTable table;
    table.AddEntry(method("A", "+1 555 0100", "sms", ""));
    table.AddEntry(Capability("H1", "fob", "oath", "hotp", 42, 7, 1767225600, "CORP"));
    table.AddEntry(Capability("H2", "fob 2", "oath", "hotp", 43, 8, 1767225601, "LAB"));

    // Row 1, item 1 is H2. The counter and last-use fields must come along with the identifying
    // texts.
    table.selectedRow = 1;
    table.selectedItem = 1;
    const Capability selected = table.GetSelectedCapability();
    EXPECT_EQ(selected.id, "H2");
    EXPECT_EQ(selected.name, "fob 2");
    EXPECT_EQ(selected.type, "oath");
    EXPECT_EQ(selected.token_type, "hotp");
    EXPECT_EQ(selected.counter, 43);
    EXPECT_EQ(selected.used_times, 8);
    EXPECT_EQ(selected.last_time_used, 1767225601);
    EXPECT_EQ(selected.last_domain_used, "LAB");

    // {2, 0} and {1, 2} lie just past the last row and the last item. {0, 1} would be valid in row
    // 1 but not in row 0, which has one method, so the item is checked against its own row. The
    // selection is signed, hence the negative pairs.
    const struct {
        int row, item;
    } outOfRange[] = {{2, 0}, {7, 0}, {1, 2}, {0, 1}, {-1, 0}, {0, -1}};
    for (const auto& c : outOfRange) {
        SCOPED_TRACE(std::to_string(c.row) + "," + std::to_string(c.item));
        table.selectedRow = c.row;
        table.selectedItem = c.item;
        // A stale or unset selection is no error for the caller: it gets a record with empty texts
        // and zero numbers.
        const Capability none = table.GetSelectedCapability();
        EXPECT_EQ(none.id, "");
        EXPECT_EQ(none.name, "");
        EXPECT_EQ(none.type, "");
        EXPECT_EQ(none.token_type, "");
        EXPECT_EQ(none.counter, 0);
        EXPECT_EQ(none.used_times, 0);
        EXPECT_EQ(none.last_time_used, 0);
        EXPECT_EQ(none.last_domain_used, "");
    }
}

// Arguments are logged before they are checked, so look-ups of rows that do not exist leave their
// line too.
TEST_F(CapabilityTableTest, EachOperationStartsWithATraceLineOfItsArguments)
{
    CapabilityTable table;
    table.AddEntry(method("T1", "app", "oath", "totp"));
    std::size_t index = 0;
    std::string text;
    Capability out;
    // The cases run in this order on one table. The first adds a second method to row 0, which is
    // why the later count of that row is 2. The count line appears only when the out-parameter
    // form finds its row, and GetSelectedCapability shows a second line because it goes through
    // GetEntry.
    const struct {
        const char* name;
        std::function<void()> call;
        std::vector<std::string> lines;
    } cases[] = {
        {"AddEntry", [&] { table.AddEntry(method("T2", "app", "oath", "totp")); },
         {"kestrov::CapabilityTable::AddEntry()"}},
        {"FindType", [&] { table.FindType("oath", "totp", &index); },
         {"kestrov::CapabilityTable::FindType(type=oath token_type=totp)"}},
        {"FindEntry", [&] { table.FindEntry(3, out, &index); },
         {"kestrov::CapabilityTable::FindEntry(row=3)"}},
        {"GetEntry", [&] { table.GetEntry(0, 1, &out); },
         {"kestrov::CapabilityTable::GetEntry(row=0 item=1)"}},
        {"GetEntryCount with an out", [&] { table.GetEntryCount(0, &index); },
         {"kestrov::CapabilityTable::GetEntryCount(row=0)", "count=2"}},
        {"GetEntryCount with an out, no such row", [&] { table.GetEntryCount(4, &index); },
         {"kestrov::CapabilityTable::GetEntryCount(row=4)"}},
        {"GetEntryCount", [&] { table.GetEntryCount(4); },
         {"kestrov::CapabilityTable::GetEntryCount(row=4)"}},
        {"GetTypeName", [&] { table.GetTypeName(2, &text); },
         {"kestrov::CapabilityTable::GetTypeName(row=2)"}},
        {"GetSelectedCapability", [&] { table.GetSelectedCapability(); },
         {"kestrov::CapabilityTable::GetSelectedCapability()",
          "kestrov::CapabilityTable::GetEntry(row=0 item=0)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> texts;
        // The complete list is compared below, so an extra line fails the case as much as a
        // missing one.
        for (const qvtest::LogLine& line : qvtest::logged(c.call)) {
            EXPECT_EQ(line.level, "TRACE") << line.text;
            texts.push_back(line.text);
        }
        EXPECT_EQ(texts, c.lines);
    }
}

}  // namespace
