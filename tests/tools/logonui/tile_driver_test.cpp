// The LogonUI stand-in's tile driver against a hand-made tile: the field reads of Advise, the
// calls with their threads (a change the tile sends from a thread of its own included), the
// strings the tile hands out freed, and the end checks that name a block the tile left or a sink
// reference it kept.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel32.h"
#include "platform/ole32.h"
#include "platform/shlwapi.h"
#include "tools/logonui/tile_driver.h"

namespace {

using qvlogonui::CallDirection;
using qvlogonui::FieldDescriptor;

// HandMadeTile ignores the field id in its getters, so nothing on the tile's side tells these
// three apart. The tests use the same ids when they ask the driver for shown(1), shown(2) and
// shown(3).
const std::vector<FieldDescriptor> kFields = {{1, CPFT_LARGE_TEXT, "Status", GUID_NULL},
                                              {2, CPFT_COMBOBOX, "Methods", GUID_NULL},
                                              {3, CPFT_CHECKBOX, "Choice", GUID_NULL}};

// A tile with a status text, a list of two items and a check box. It keeps the sink from Advise
// to UnAdvise unless told to keep it, and can leave a COM task memory block of its own behind.
class HandMadeTile final : public ICredentialProviderCredential {
public:
    bool keepSinkAfterUnAdvise = false;
    bool leaveABlock = false;
    // Starts at one, the reference that driver.release() gives up, so that call can be expected to
    // return 0. The tile lives on the test's stack, and reaching zero destroys nothing.
    std::atomic<long> references{1};

    HRESULT QueryInterface(REFIID, void** ppv) override
    {
        // The out pointer is cleared before the refusal, so a caller that ignores the result still
        // finds null and not an old value.
        if (ppv != nullptr) *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++references); }
    ULONG Release() override
    {
        // The count is taken from the decrement itself. Reading references again below could see a
        // change made by another thread in between.
        const long left = --references;
        // Covers a last release that comes without UnAdvise. After a normal UnAdvise sink_ is
        // already null and nothing is given back twice.
        if (left == 0 && sink_ != nullptr && !keepSinkAfterUnAdvise) sink_->Release();
        return static_cast<ULONG>(left);
    }
    HRESULT Advise(ICredentialProviderCredentialEvents* sink) override
    {
        sink_ = sink;
        // The tile's own reference keeps the sink alive between calls. It relies on a non-null
        // sink and on one UnAdvise for each Advise.
        sink_->AddRef();
        return S_OK;
    }
    HRESULT UnAdvise() override
    {
        if (!keepSinkAfterUnAdvise && sink_ != nullptr) sink_->Release();
        // With the switch set, both the pointer and its reference stay, which gives the one
        // reference that the SinkKept case expects in the report.
        if (!keepSinkAfterUnAdvise) sink_ = nullptr;
        return S_OK;
    }
    HRESULT SetSelected(BOOL* autoLogon) override
    {
        if (autoLogon == nullptr) return E_INVALIDARG;
        *autoLogon = FALSE;
        // The pointer is dropped on purpose: these 8 bytes are the block that the BlockLeft case
        // wants named at the end.
        if (leaveABlock) CoTaskMemAlloc(8);
        // The change comes from a thread of the tile's own, as a background load's would.
        ICredentialProviderCredentialEvents* sink = sink_;
        // The join makes the change arrive before SetSelected returns, so a test may read shown(1)
        // straight after select(). The sink must not wait for the thread that called SetSelected,
        // since that thread is blocked here until the call is done.
        std::thread([this, sink] { sink->SetFieldString(this, 1, u"laid out"); }).join();
        return S_OK;
    }
    HRESULT SetDeselected() override { return S_OK; }
    HRESULT GetFieldState(DWORD, CREDENTIAL_PROVIDER_FIELD_STATE* state,
                          CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) override
    {
        *state = CPFS_DISPLAY_IN_SELECTED_TILE;
        *interactive = CPFIS_NONE;
        return S_OK;
    }
    // SHStrDupW allocates with CoTaskMemAlloc, so the string belongs to the caller, who has to
    // free it.
    HRESULT GetStringValue(DWORD, LPWSTR* text) override { return SHStrDupW(u"loading", text); }
    HRESULT GetBitmapValue(DWORD, HBITMAP*) override { return E_NOTIMPL; }
    HRESULT GetCheckboxValue(DWORD, BOOL* checked, LPWSTR* label) override
    {
        *checked = checked_ ? TRUE : FALSE;
        return SHStrDupW(u"Don't ask again.", label);
    }
    HRESULT GetSubmitButtonValue(DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT GetComboBoxValueCount(DWORD, DWORD* count, DWORD* selected) override
    {
        *count = 2;
        *selected = 1;
        return S_OK;
    }
    HRESULT GetComboBoxValueAt(DWORD, DWORD item, LPWSTR* text) override
    {
        // An index past the two items succeeds with a null string and does not fail, so a caller
        // has to look at the pointer as well as the result.
        if (item >= 2) {
            *text = nullptr;
            return S_OK;
        }
        return SHStrDupW(item == 0 ? u"SMS" : u"App", text);
    }
    HRESULT SetStringValue(DWORD, LPCWSTR) override { return S_OK; }
    HRESULT SetCheckboxValue(DWORD, BOOL checked) override
    {
        // A BOOL is an int, so any non-zero value counts as checked.
        checked_ = checked != FALSE;
        return S_OK;
    }
    HRESULT SetComboBoxSelectedValue(DWORD, DWORD) override { return S_OK; }
    HRESULT CommandLinkClicked(DWORD) override { return E_NOTIMPL; }
    HRESULT GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE*,
                             CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*, LPWSTR*,
                             CREDENTIAL_PROVIDER_STATUS_ICON*) override
    {
        return E_NOTIMPL;
    }
    HRESULT ReportResult(NTSTATUS, NTSTATUS, LPWSTR*, CREDENTIAL_PROVIDER_STATUS_ICON*) override
    {
        return E_NOTIMPL;
    }

private:
    // Holds one counted reference while it is not null.
    ICredentialProviderCredentialEvents* sink_ = nullptr;
    bool checked_ = false;
};

TEST(TileDriver, AdviseReadsEveryFieldAndFreesWhatTheTileHandsOut)
{
    // Declared before the driver, which is given its address, so that the tile is destroyed after
    // it.
    HandMadeTile tile;
    qvlogonui::TileDriver driver(&tile, kFields, true);
    ASSERT_EQ(driver.advise(), S_OK);

    EXPECT_EQ(driver.shown(1).text, "loading");
    EXPECT_EQ(driver.shown(2).items, (std::vector<std::string>{"SMS", "App"}));
    // The tile answers 1 as the selected index, which is "App" in the list above.
    EXPECT_EQ(driver.shown(2).selectedItem, 1u);
    EXPECT_EQ(driver.shown(3).text, "Don't ask again.");
    EXPECT_EQ(driver.shown(3).checked, false);

    // Item 5 is past the end of the list, where the tile returns S_OK and a null string.
    const auto beyond = driver.comboBoxItem(2, 5);
    EXPECT_EQ(beyond.result, S_OK);
    EXPECT_FALSE(beyond.text.has_value()) << "a null string is no item";
    EXPECT_EQ(driver.setCheckboxValue(3, TRUE), S_OK);
    // The shown state follows the change without another advise().
    EXPECT_EQ(driver.shown(3).checked, true);

    ASSERT_EQ(driver.unadvise(), S_OK);
    // Zero means that each reference taken on the tile during the calls was given back, leaving
    // only the initial one to drop.
    EXPECT_EQ(driver.release(), 0u);
    const auto report = driver.finish();
    EXPECT_TRUE(report.clean()) << ::testing::PrintToString(report.problems());
}

TEST(TileDriver, RecordsEachCallWithItsThread)
{
    HandMadeTile tile;
    qvlogonui::TileDriver driver(&tile, kFields, true);
    driver.advise();
    ASSERT_EQ(driver.select(), S_OK);
    EXPECT_EQ(driver.autoLogon(), false);

    const auto records = driver.log().records();
    // The driver is called from this thread alone, so each call into the tile must carry this id.
    const DWORD host = GetCurrentThreadId();
    bool selectSeen = false;
    bool changeSeen = false;
    for (const auto& record : records) {
        if (record.direction == CallDirection::ToModule) {
            EXPECT_EQ(record.threadId, host);
        }
        if (record.method == "SetSelected") selectSeen = record.output == "auto-logon FALSE";
        if (record.direction == CallDirection::ToHost && record.method == "SetFieldString") {
            changeSeen = true;
            EXPECT_NE(record.threadId, host) << "the tile's own thread";
        }
    }
    // The two flags prove that the records were there at all; with an empty log the loop above
    // would pass without checking anything.
    EXPECT_TRUE(selectSeen);
    EXPECT_TRUE(changeSeen);
    EXPECT_EQ(driver.shown(1).text, "laid out");
    driver.unadvise();
}

// One way for a tile to end badly. Each case sets just one of the two switches, so the report must
// hold exactly one problem.
struct EndCase {
    const char* name;
    bool keepSink;
    bool leaveABlock;
    const char* problem;  // the start of the one problem reported
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class TileDriverEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(TileDriverEnd, NamesWhatTheTileLeftBehind)
{
    const EndCase& c = GetParam();
    HandMadeTile tile;
    tile.keepSinkAfterUnAdvise = c.keepSink;
    tile.leaveABlock = c.leaveABlock;
    // Taken before the driver exists, so that the clean-up at the end is limited to blocks of this
    // test.
    const std::uint64_t start = qvsim::coTaskMemSerial();
    {
        qvlogonui::TileDriver driver(&tile, kFields, true);
        driver.advise();
        driver.select();
        driver.unadvise();
        driver.release();
        const auto problems = driver.finish().problems();
        // An assertion that ends the test, because the next line reads problems[0].
        ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
        EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
    }
    // Frees the block the tile left on purpose, so that it does not stay allocated for the tests
    // that follow in this process.
    for (const auto& block : qvsim::liveCoTaskMemBlockList(start))
        CoTaskMemFree(const_cast<void*>(block.address));
}

// The last argument names each test after its case, such as SinkKept. GoogleTest needs these names
// to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Ends, TileDriverEnd,
    ::testing::Values(EndCase{"SinkKept", true, false, "the tile keeps 1 reference(s)"},
                      EndCase{"BlockLeft", false, true, "CoTaskMem"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
