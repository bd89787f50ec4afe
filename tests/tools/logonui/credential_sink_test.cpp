// LogonUI's sink for a tile under the test controls: a refused call answers the chosen HRESULT,
// leaves the screen as it was and is recorded like any other call, with its result and thread.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/kernel32.h"
#include "tools/logonui/sinks.h"

namespace {

using qvlogonui::CallRecord;
using qvlogonui::CredentialEventsSink;

// Each test arms the sink with refuse(), naming a method, a result and optionally a field id, then
// calls that method directly and compares its return value with what the screen or the call log
// holds. The fixture's log and screen are shared with the sink, so its effects are read there.
// Rules stay armed until acceptAll() or the end of the test.
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);

class CredentialSinkTest : public ::testing::Test {
protected:
    CredentialSinkTest()
        : screen_({{2, CPFT_LARGE_TEXT, "Title", GUID_NULL}, {7, CPFT_SMALL_TEXT, "Note", GUID_NULL}}),
          sink_(log_, "tile 0 events", nullptr, screen_, true)
    {
    }

    // The text the screen shows in field `id` (none when nothing was set).
    std::optional<std::string> shown(DWORD id) const
    {
        // An id the screen lacks also gives nullopt, so a mistyped id would pass a check for "no
        // text".
        for (const auto& field : screen_.fields())
            if (field.descriptor.id == id) return field.text;
        return std::nullopt;
    }

    const CallRecord& lastCall() const
    {
        // Kept in a member so the returned reference outlives this call; the next lastCall()
        // overwrites it. The log must hold at least one record.
        records_ = log_.records();
        return records_.back();
    }

    qvlogonui::CallLog log_;
    // Must stay declared before sink_, whose constructor takes it; members are built in
    // declaration order.
    qvlogonui::TileScreen screen_;
    CredentialEventsSink sink_;
    mutable std::vector<CallRecord> records_;
};

TEST_F(CredentialSinkTest, RefusalForOneFieldLeavesTheOthersAndIsRecorded)
{
    sink_.refuse("SetFieldString", kAccessDenied, 2);

    EXPECT_EQ(sink_.SetFieldString(nullptr, 2, u"refused"), kAccessDenied);
    const CallRecord refused = lastCall();
    EXPECT_EQ(refused.method, "SetFieldString");
    EXPECT_EQ(refused.fieldId, std::optional<DWORD>(2));
    // HRESULT is signed, so the 64-bit record holds -2147024891, not 0x80070005 as a positive
    // number.
    EXPECT_EQ(refused.result, std::optional<std::int64_t>(kAccessDenied));
    EXPECT_EQ(refused.threadId, GetCurrentThreadId());
    EXPECT_EQ(shown(2), std::nullopt);

    EXPECT_EQ(sink_.SetFieldString(nullptr, 7, u"taken"), S_OK);
    EXPECT_EQ(shown(7), std::optional<std::string>("taken"));
    // The rule is bound to the method as well as the field: field 2 still accepts a state.
    EXPECT_EQ(sink_.SetFieldState(nullptr, 2, CPFS_DISPLAY_IN_BOTH), S_OK);
}

TEST_F(CredentialSinkTest, RefusalForAllFieldsYieldsToOneForAField)
{
    sink_.refuse("SetFieldState", E_FAIL);
    sink_.refuse("SetFieldState", kAccessDenied, 7);

    EXPECT_EQ(sink_.SetFieldState(nullptr, 2, CPFS_DISPLAY_IN_BOTH), E_FAIL);
    EXPECT_EQ(sink_.SetFieldState(nullptr, 7, CPFS_DISPLAY_IN_BOTH), kAccessDenied);
    for (const auto& field : screen_.fields()) EXPECT_EQ(field.state, CPFS_HIDDEN);

    sink_.acceptAll();
    EXPECT_EQ(sink_.SetFieldState(nullptr, 7, CPFS_DISPLAY_IN_BOTH), S_OK);
}

TEST_F(CredentialSinkTest, WindowAndUpdateBracketFailWhenRefused)
{
    // A non-null dummy, so the null check below proves that the refused call cleared it.
    HWND window = reinterpret_cast<HWND>(1);
    sink_.refuse("OnCreatingWindow", E_FAIL);
    EXPECT_EQ(sink_.OnCreatingWindow(&window), E_FAIL);
    EXPECT_EQ(window, nullptr);
    EXPECT_EQ(lastCall().result, std::optional<std::int64_t>(E_FAIL));

    sink_.refuse("BeginFieldUpdates", kAccessDenied);
    EXPECT_EQ(sink_.BeginFieldUpdates(), kAccessDenied);
    EXPECT_EQ(lastCall().method, "BeginFieldUpdates");
    EXPECT_EQ(lastCall().result, std::optional<std::int64_t>(kAccessDenied));
    EXPECT_EQ(sink_.EndFieldUpdates(), S_OK);

    sink_.refuse("EndFieldUpdates", E_FAIL);
    EXPECT_EQ(sink_.EndFieldUpdates(), E_FAIL);
    EXPECT_EQ(lastCall().result, std::optional<std::int64_t>(E_FAIL));
}

TEST_F(CredentialSinkTest, RefusesToRefuseWhatItDoesNotHave)
{
    EXPECT_THROW(sink_.refuse("SetFieldText", E_FAIL), std::invalid_argument);
    EXPECT_THROW(sink_.refuse("BeginFieldUpdates", E_FAIL, 3), std::invalid_argument);
    // The rejected refuse() above left no rule behind.
    EXPECT_EQ(sink_.BeginFieldUpdates(), S_OK);
}

}  // namespace
