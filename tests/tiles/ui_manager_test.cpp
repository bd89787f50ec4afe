// kestrov::UIManager driven through a test tile and LogonUI's tile sink: immediate changes, the
// order and failure rules of a batch, the update bracket, nesting, and the status line.
#include "tiles/ui_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sim/system_info.h"
#include "runtime/exception.h"
#include "tests/support/expect_throws.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"
#include "tests/tiles/test_tile.h"

namespace {

using qvtest::LogLine;
using qvtest::TestTile;
using qvtest::TileSinkSession;

// The hexadecimal literal does not fit the positive range of a signed 32-bit HRESULT. The cast
// keeps its bits, so the value is negative and counts as a failure.
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);

// The lines `body` logs, without the indentation of open traced scopes.
template <typename Body>
std::vector<LogLine> linesOf(Body&& body)
{
    // The body runs once, inside the capture. An exception from it would pass through here and the
    // lines would be lost to the caller, so tests that expect a throw read a StderrCapture
    // themselves.
    return qvtest::unindented(qvtest::logged(std::forward<Body>(body)));
}

// Entries are compared whole with LogLine's ==, so an expected line names the level as well as the
// full message.
bool has(const std::vector<LogLine>& lines, const LogLine& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// For messages whose number matters: a batch opens two brackets, so a bracket problem is expected
// twice, while a failed batch is expected to be logged once.
long count(const std::vector<LogLine>& lines, const LogLine& line)
{
    return std::count(lines.begin(), lines.end(), line);
}

// The two Begin/End pairs an empty batch sends from Windows 8 on.
const std::vector<std::string> kEmptyBatch = {"BeginFieldUpdates()", "EndFieldUpdates()",
                                              "BeginFieldUpdates()", "EndFieldUpdates()"};

// Each test gets its own tile and drives the UI manager inside it. Sinks and sessions are locals
// of the test body and die before `tile_`, so a test that advised the tile must un-advise it
// before it ends; otherwise the tile would still hold a sink that is gone.
class UIManagerTest : public qvtest::SimulatedMachineTest {
protected:
    // The tests look for DEBUG, TRACE and XTRCE lines, so the level must be opened up to XTRCE
    // before a test captures anything. With a coarser level the checks for those lines would fail
    // although the manager behaves correctly.
    void SetUp() override
    {
        SimulatedMachineTest::SetUp();
        nc::logging::exchangeLevel(nc::logging::XTRCE);
        tile_ = qvtest::makeTestTile();
    }
    // Reverse order of SetUp: the tile goes while the simulated machine it was made on still
    // exists.
    void TearDown() override
    {
        tile_.reset();
        SimulatedMachineTest::TearDown();
    }

    // The manager is a member of the tile, so this reference is valid as long as `tile_` holds the
    // tile.
    kestrov::UIManager& ui() { return tile_->uiManager; }

    // Advises the tile with `session`'s sink and forgets what Advise sent.
    void advise(TileSinkSession& session)
    {
        // A failed ASSERT leaves this helper but not the test that called it. Without the forget
        // after it, the OnCreatingWindow() that Advise causes would head every expected call list.
        ASSERT_EQ(tile_->Advise(&session.sink()), S_OK);
        session.forget();
    }

    // Queues, in one open transaction, changes whose batch order differs from their own.
    void queueMixedBatch()
    {
        // The transaction is left open on purpose: the caller may set up more and must call
        // _endTransactionalMode itself. S_OK for each change here means that it was queued, not
        // that LogonUI took it.
        ui()._startTransactionalMode();
        EXPECT_EQ(ui().AppendFieldComboBoxItem(16, u"x"), S_OK);
        EXPECT_EQ(ui().DeleteFieldComboBoxItem(14, 3), S_OK);
        EXPECT_EQ(ui().SetFieldString(12, u"p"), S_OK);
        // This focus request is replaced by the later one for field 8. A batch sends one focus at
        // most here, the last one queued, so no CPFIS_FOCUSED for field 12 is expected.
        EXPECT_EQ(ui().SetFieldInteractiveState(12, CPFIS_FOCUSED), S_OK);
        EXPECT_EQ(ui().SetFieldSubmitButton(27, 12), S_OK);
        // Field 42 has the highest id of the queued changes, so it is the last one carried out
        // before the Submit button, whatever its place in the queue. The test of a failed last
        // change depends on that.
        EXPECT_EQ(ui().SetFieldState(42, CPFS_DISPLAY_IN_SELECTED_TILE), S_OK);
        EXPECT_EQ(ui().SetFieldInteractiveState(8, CPFIS_FOCUSED), S_OK);
        // CPFIS_NONE for the same field does not cancel the focus requested just before. It is
        // sent as an ordinary change at field 8's place in the batch, and the focus still follows
        // after the bracket.
        EXPECT_EQ(ui().SetFieldInteractiveState(8, CPFIS_NONE), S_OK);
    }

    std::shared_ptr<TestTile> tile_;
};

// ---- Unadvised tiles and immediate mode ---------------------------------------------------------

TEST_F(UIManagerTest, WithoutASinkEveryOperationSucceedsSendsNothingAndIsNotReplayed)
{
    // `operation` must be spelled exactly as the manager logs it, because the expected message is
    // built from it.
    struct Case {
        const char* operation;
        std::function<HRESULT(kestrov::UIManager&)> call;
    };
    const std::vector<Case> cases = {
        {"SetFieldState", [](auto& ui) { return ui.SetFieldState(32, CPFS_HIDDEN); }},
        {"SetFieldInteractiveState",
         [](auto& ui) { return ui.SetFieldInteractiveState(8, CPFIS_FOCUSED); }},
        {"SetFieldString", [](auto& ui) { return ui.SetFieldString(32, u"text"); }},
        {"SetFieldCheckbox", [](auto& ui) { return ui.SetFieldCheckbox(38, TRUE, u"label"); }},
        {"SetFieldComboBoxSelectedItem",
         [](auto& ui) { return ui.SetFieldComboBoxSelectedItem(16, 1); }},
        {"AppendFieldComboBoxItem", [](auto& ui) { return ui.AppendFieldComboBoxItem(16, u"a"); }},
        {"DeleteFieldComboBoxItem", [](auto& ui) { return ui.DeleteFieldComboBoxItem(14, 0); }},
        {"SetFieldSubmitButton", [](auto& ui) { return ui.SetFieldSubmitButton(27, 12); }},
    };
    // The immediate pass comes first. The second pass opens one transaction before its eight calls
    // and leaves it open, so that the sink advised afterwards would receive anything that had been
    // queued by mistake.
    for (bool inTransaction : {false, true}) {
        if (inTransaction) ui()._startTransactionalMode();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.operation) + (inTransaction ? " in a transaction" : ""));
            // Starts as a failure, so S_OK can come only from the call itself.
            HRESULT result = E_FAIL;
            const auto lines = linesOf([&] { result = c.call(ui()); });
            EXPECT_EQ(result, S_OK);
            EXPECT_TRUE(has(lines, {"DEBUG", "Credential '" + tile_->getId() +
                                                 "' is unadvised, nothing to update on " +
                                                 c.operation}));
        }
    }

    // The tile is advised while the transaction is still open. What is dropped without a sink must
    // be dropped at the time of the call, not kept for the next sink.
    TileSinkSession session(*tile_);
    ASSERT_EQ(tile_->Advise(&session.sink()), S_OK);
    ui()._endTransactionalMode();
    // Only Advise's own call and the brackets of the (empty) batch reach LogonUI.
    std::vector<std::string> expected = {"OnCreatingWindow()"};
    // One call from Advise and four bracket calls make five. A sixth would be a replayed change.
    expected.insert(expected.end(), kEmptyBatch.begin(), kEmptyBatch.end());
    EXPECT_EQ(session.calls(), expected);
    EXPECT_EQ(tile_->UnAdvise(), S_OK);
}

// The counterpart of a call made while unadvised: here a sink is present when the changes are
// queued, so they do enter the batch, and its absence is noticed when they are carried out.
TEST_F(UIManagerTest, AChangeQueuedForASinkThatWentIsDroppedAsSuccess)
{
    TileSinkSession session(*tile_);
    advise(session);
    ui()._startTransactionalMode();
    EXPECT_EQ(ui().SetFieldState(42, CPFS_DISPLAY_IN_SELECTED_TILE), S_OK);
    EXPECT_EQ(ui().SetFieldSubmitButton(27, 42), S_OK);
    // Un-advising leaves the open transaction and its queue alone; the end below still works
    // through both changes.
    ASSERT_EQ(tile_->UnAdvise(), S_OK);

    const auto lines = linesOf([&] { ui()._endTransactionalMode(); });
    EXPECT_TRUE(has(lines, {"DEBUG", "Credential '" + tile_->getId() +
                                         "' is unadvised, nothing to update on the transactional "
                                         "SetFieldState"}));
    // The Submit placement is reached only if the change before it counted as a success, since a
    // failed last change drops it. This line therefore also shows that the missing sink was not
    // taken for a failure.
    EXPECT_TRUE(has(lines, {"DEBUG", "Credential '" + tile_->getId() +
                                         "' is unadvised, nothing to update on the transactional "
                                         "SetFieldSubmitButton"}));
    EXPECT_FALSE(has(lines, {"WARN", "unable to modify UI field: 42"}));
    // The brackets need a sink too, so not even BeginFieldUpdates is recorded.
    EXPECT_TRUE(session.calls().empty());
}

TEST_F(UIManagerTest, InImmediateModeTheSinksAnswerComesBackUnchanged)
{
    TileSinkSession session(*tile_);
    advise(session);
    // The refusal is limited to field 8, so the same operation on field 7 just after it still
    // succeeds.
    session.sink().refuse("SetFieldString", kAccessDenied, 8);

    EXPECT_EQ(ui().SetFieldString(8, u"alice"), kAccessDenied);
    EXPECT_EQ(ui().SetFieldString(7, u"Name"), S_OK);
    // No refusal is set up for this call: the simulated LogonUI itself rejects the field id, and
    // the manager hands that answer on as well.
    EXPECT_EQ(ui().SetFieldState(43, CPFS_HIDDEN), E_INVALIDARG);  // LogonUI knows no field 43
    EXPECT_EQ(ui().SetFieldCheckbox(38, TRUE, u"Don't ask"), S_OK);
    // A refused call is recorded too, with its result after the arrow. The list thus shows that
    // each change reached the sink once and was not tried again after a failure.
    EXPECT_EQ(session.calls(),
              (std::vector<std::string>{"SetFieldString(8, \"alice\") -> " +
                                            qvlogonui::hresultText(kAccessDenied),
                                        "SetFieldString(7, \"Name\")",
                                        "SetFieldState(43, CPFS_HIDDEN) -> " +
                                            qvlogonui::hresultText(E_INVALIDARG),
                                        "SetFieldCheckbox(38, checked, \"Don't ask\")"}));
    EXPECT_EQ(tile_->UnAdvise(), S_OK);
}

// ---- The batch ----------------------------------------------------------------------------------

TEST_F(UIManagerTest, ABatchSendsDeletionsFirstThenByFieldIdSubmitLastAndTheFocusAfterAll)
{
    // Traced through: the changes are queued for fields 16, 14, 12, 12 (focus), 27 (Submit), 42, 8
    // (focus) and 8. They go out as deletion 14 in the first bracket, then 8, 12, 16, 42 and
    // Submit in the second, and the focus on 8 after both.
    TileSinkSession session(*tile_);
    advise(session);
    queueMixedBatch();
    // The open transaction holds everything back, deletions included.
    EXPECT_TRUE(session.calls().empty());

    const auto lines = linesOf([&] { ui()._endTransactionalMode(); });
    EXPECT_EQ(session.calls(), (std::vector<std::string>{
                                   "BeginFieldUpdates()",
                                   "DeleteFieldComboBoxItem(14, item 3)",
                                   "EndFieldUpdates()",
                                   "BeginFieldUpdates()",
                                   "SetFieldInteractiveState(8, CPFIS_NONE)",
                                   "SetFieldString(12, \"*\")",
                                   "AppendFieldComboBoxItem(16, \"x\")",
                                   "SetFieldState(42, CPFS_DISPLAY_IN_SELECTED_TILE)",
                                   "SetFieldSubmitButton(27, next to field 12)",
                                   "EndFieldUpdates()",
                                   "SetFieldInteractiveState(8, CPFIS_FOCUSED)",
                               }));
    // Deletions are logged as "clear" actions and the other changes as "modify" actions. The
    // Submit button appears under its own name instead of a field id.
    for (const LogLine& line : {LogLine{"TRACE", "Executing clear UI fields actions..."},
                                LogLine{"XTRCE", "Clearing UI task for field: 14"},
                                LogLine{"TRACE", "Executing modify UI fields actions..."},
                                LogLine{"XTRCE", "Modifying UI task for field: submit button"},
                                LogLine{"TRACE", "Setting submit button adjacent to field: 12"}})
        EXPECT_TRUE(has(lines, line)) << line;
    // The typed password is never logged.
    for (const LogLine& line : lines) EXPECT_EQ(line.text.find("\"p\""), std::string::npos);
    EXPECT_EQ(tile_->UnAdvise(), S_OK);
}

TEST_F(UIManagerTest, AFailedLastChangeDropsTheSubmitPlacementAndTheBatchStillEnds)
{
    TileSinkSession session(*tile_);
    advise(session);
    // Field 42 is carried out last among the changes, so its result decides whether the Submit
    // button is placed. Refusing an earlier field would not test the same rule.
    session.sink().refuse("SetFieldState", E_FAIL, 42);
    queueMixedBatch();

    const auto lines = linesOf([&] { ui()._endTransactionalMode(); });
    // A copy, because the session's record is cleared further down.
    const std::vector<std::string> calls = session.calls();
    EXPECT_TRUE(has(lines, {"WARN", "unable to modify UI field: 42"}));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetFieldSubmitButton(27, next to field 12)"),
              0);
    // Must stop the test here: with fewer than two calls, `calls.size() - 2` would wrap around and
    // index far outside the vector.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "EndFieldUpdates()");
    // The focus is independent of the failed change: it is still sent, and still after the bracket
    // has closed.
    EXPECT_EQ(calls.back(), "SetFieldInteractiveState(8, CPFIS_FOCUSED)");

    // Nothing was left queued for the next batch.
    session.forget();
    // A second, empty transaction flushes out leftovers. If the dropped Submit placement had
    // stayed queued, it would show up between these brackets.
    ui()._startTransactionalMode();
    ui()._endTransactionalMode();
    EXPECT_EQ(session.calls(), kEmptyBatch);
    EXPECT_EQ(tile_->UnAdvise(), S_OK);
}

// Compare with the failed last change: a failed deletion does not count against the Submit
// placement, which depends on the modify actions alone.
TEST_F(UIManagerTest, AFailedDeletionIsLoggedAndTheRestOfTheBatchRuns)
{
    TileSinkSession session(*tile_);
    advise(session);
    // No field id is given, so the refusal is not tied to field 14.
    session.sink().refuse("DeleteFieldComboBoxItem", E_FAIL);
    queueMixedBatch();

    const auto lines = linesOf([&] { ui()._endTransactionalMode(); });
    EXPECT_TRUE(has(lines, {"WARN", "unable to clear UI field: 14"}));
    // The modify actions after it succeeded, so the Submit button is placed.
    EXPECT_EQ(session.calls(), (std::vector<std::string>{
                                   "BeginFieldUpdates()",
                                   "DeleteFieldComboBoxItem(14, item 3) -> " + qvlogonui::hresultText(E_FAIL),
                                   "EndFieldUpdates()",
                                   "BeginFieldUpdates()",
                                   "SetFieldInteractiveState(8, CPFIS_NONE)",
                                   "SetFieldString(12, \"*\")",
                                   "AppendFieldComboBoxItem(16, \"x\")",
                                   "SetFieldState(42, CPFS_DISPLAY_IN_SELECTED_TILE)",
                                   "SetFieldSubmitButton(27, next to field 12)",
                                   "EndFieldUpdates()",
                                   "SetFieldInteractiveState(8, CPFIS_FOCUSED)",
                               }));
    EXPECT_EQ(tile_->UnAdvise(), S_OK);
}

// ---- The update bracket -------------------------------------------------------------------------

TEST_F(UIManagerTest, AnEmptyBatchSendsTwoBracketsFromWindows8On)
{
    // The deletions and the other changes each have their own bracket, opened even when there is
    // nothing to put in it: two brackets of two calls make the four expected here.
    TileSinkSession session(*tile_);
    advise(session);
    ui()._startTransactionalMode();
    ui()._endTransactionalMode();
    EXPECT_EQ(session.calls(), kEmptyBatch);
    EXPECT_EQ(tile_->UnAdvise(), S_OK);
}

TEST_F(UIManagerTest, OnWindows7NoBracketIsSentAndTheChangesStillGoOut)
{
    // Version 6.1 is Windows 7. The record is replaced after SetUp has made the tile, so the
    // manager must go by the version in force later, not by one remembered when the tile was
    // constructed.
    qvsim::OsVersionRecord windows7;
    windows7.majorVersion = 6;
    windows7.minorVersion = 1;
    qvsim::setOsVersionRecord(windows7);
    TileSinkSession session(*tile_, true);  // even a sink that offers the bracket is not asked
    advise(session);

    ui()._startTransactionalMode();
    ui().SetFieldState(32, CPFS_DISPLAY_IN_SELECTED_TILE);
    const auto lines = linesOf([&] { ui()._endTransactionalMode(); });
    EXPECT_EQ(session.calls(),
              std::vector<std::string>{"SetFieldState(32, CPFS_DISPLAY_IN_SELECTED_TILE)"});
    // Two warnings for one batch, one for each bracket that could not be opened. The change itself
    // is sent regardless, because a bracket is not a condition for its actions.
    EXPECT_EQ(count(lines, {"WARN", "This method cannot be called on V1 environment"}), 2);
    EXPECT_EQ(tile_->UnAdvise(), S_OK);
}

TEST_F(UIManagerTest, ASinkWithoutTheSecondInterfaceGetsTheChangesWithoutBrackets)
{
    // The system version allows brackets here; what is missing is
    // ICredentialProviderCredentialEvents2 on the sink. This is a separate reason for going
    // without them, with a warning of its own.
    TileSinkSession session(*tile_, false);
    advise(session);

    ui()._startTransactionalMode();
    ui().SetFieldState(32, CPFS_DISPLAY_IN_SELECTED_TILE);
    const auto lines = linesOf([&] { ui()._endTransactionalMode(); });
    EXPECT_EQ(session.calls(),
              std::vector<std::string>{"SetFieldState(32, CPFS_DISPLAY_IN_SELECTED_TILE)"});
    EXPECT_EQ(count(lines, {"WARN", "Unable to query interface for Events2 interface"}), 2);
    // Every interface the manager asked for was given back.
    EXPECT_EQ(tile_->UnAdvise(), S_OK);
    // Checked after UnAdvise, when the tile has given up its own reference too. Anything above
    // zero would be a reference left over from the batch or from Advise.
    EXPECT_EQ(session.sink().referencesHeldByModule(), 0);
}

// Begin and End must pair up: an End is sent only for a Begin that succeeded. The actions inside
// run either way, so LogonUI gets the deletion even though its bracket was refused.
TEST_F(UIManagerTest, ARefusedBeginLeavesItsBracketUnclosedAndARefusedEndIsLogged)
{
    TileSinkSession session(*tile_);
    advise(session);
    session.sink().refuse("BeginFieldUpdates", E_FAIL);
    ui()._startTransactionalMode();
    ui().DeleteFieldComboBoxItem(14, 0);
    auto lines = linesOf([&] { ui()._endTransactionalMode(); });
    EXPECT_EQ(session.calls(),
              (std::vector<std::string>{"BeginFieldUpdates() -> " + qvlogonui::hresultText(E_FAIL),
                                        "DeleteFieldComboBoxItem(14, item 0)",
                                        "BeginFieldUpdates() -> " + qvlogonui::hresultText(E_FAIL)}));
    EXPECT_EQ(count(lines, {"ERROR", "Unable to begin field updates on UI"}), 2);

    // Lifts the refusal of BeginFieldUpdates. If it stayed, no End would be sent and the second
    // half would have nothing to refuse.
    session.sink().acceptAll();
    session.sink().refuse("EndFieldUpdates", kAccessDenied);
    session.forget();
    ui()._startTransactionalMode();
    lines = linesOf([&] { ui()._endTransactionalMode(); });
    // Begin, End, Begin, End: the refused End of the first bracket does not keep the second from
    // being opened.
    EXPECT_EQ(session.calls().size(), 4u);
    EXPECT_EQ(count(lines, {"ERROR", "Unable to end field updates on UI"}), 2);
    EXPECT_EQ(tile_->UnAdvise(), S_OK);
}

// A transaction can be started without a sink; its absence is noticed at the end, where it is
// logged at DEBUG level and not treated as an error.
TEST_F(UIManagerTest, AnUnadvisedTileOpensNoBracket)
{
    ui()._startTransactionalMode();
    const auto lines = linesOf([&] { ui()._endTransactionalMode(); });
    EXPECT_TRUE(has(lines, {"DEBUG", "No credential event, unable to do BeginFieldUpdates, "
                                     "credential may be unadvised"}));
}

// ---- Nesting ------------------------------------------------------------------------------------

TEST_F(UIManagerTest, OnlyTheOutermostEndSendsAndAnEndWithoutAStartChangesNothing)
{
    TileSinkSession session(*tile_);
    advise(session);

    // An end too many must not take the nesting depth below zero. At -1 the two starts below would
    // bring it only to 1, and the first of the two ends would already send the batch.
    const auto lines = linesOf([&] { ui()._endTransactionalMode(); });
    EXPECT_TRUE(has(lines, {"DEBUG", "kestrov::UIManager::_endTransactionalMode(0)"}));
    EXPECT_TRUE(session.calls().empty());

    ui()._startTransactionalMode();
    ui()._startTransactionalMode();
    ui().SetFieldState(32, CPFS_HIDDEN);
    // Takes the depth from 2 to 1, so the change stays queued until the next end brings it to 0.
    ui()._endTransactionalMode();
    EXPECT_TRUE(session.calls().empty());
    ui()._endTransactionalMode();
    EXPECT_EQ(session.calls(),
              (std::vector<std::string>{"BeginFieldUpdates()", "EndFieldUpdates()",
                                        "BeginFieldUpdates()", "SetFieldState(32, CPFS_HIDDEN)",
                                        "EndFieldUpdates()"}));

    // Back in immediate mode.
    session.forget();
    // With the depth back at 0 the change goes out at once and without a bracket.
    ui().SetFieldState(32, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(session.calls(),
              std::vector<std::string>{"SetFieldState(32, CPFS_DISPLAY_IN_SELECTED_TILE)"});
    EXPECT_EQ(tile_->UnAdvise(), S_OK);
}

// A sink whose SetFieldString throws, as a faulty LogonUI could; it records the other calls.
class ThrowingSink final : public ICredentialProviderCredentialEvents2 {
public:
    // The output pointer is cleared before the id is checked, so a refused request leaves null and
    // takes no reference. Because the sink offers the Events2 interface, the brackets of a batch
    // are recorded as well.
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_INVALIDARG;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_ICredentialProviderCredentialEvents &&
            riid != IID_ICredentialProviderCredentialEvents2)
            return E_NOINTERFACE;
        *ppv = static_cast<ICredentialProviderCredentialEvents2*>(this);
        AddRef();
        return S_OK;
    }
    // The sink is a local of the test, so Release counts down but does not delete at zero as a COM
    // object on the heap would. The count starts at 0 because the test's own use is not counted;
    // after UnAdvise it must be back at 0.
    ULONG AddRef() override { return static_cast<ULONG>(++references); }
    ULONG Release() override { return static_cast<ULONG>(--references); }

    HRESULT SetFieldState(ICredentialProviderCredential*, DWORD field,
                          CREDENTIAL_PROVIDER_FIELD_STATE) override
    {
        return record("SetFieldState(" + std::to_string(field) + ")");
    }
    HRESULT SetFieldInteractiveState(ICredentialProviderCredential*, DWORD field,
                                     CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE) override
    {
        return record("SetFieldInteractiveState(" + std::to_string(field) + ")");
    }
    HRESULT SetFieldString(ICredentialProviderCredential*, DWORD field, LPCWSTR) override
    {
        // Recorded before the throw, so the call list shows that the action was reached.
        record("SetFieldString(" + std::to_string(field) + ")");
        throw std::runtime_error("LogonUI failed");
    }
    HRESULT SetFieldCheckbox(ICredentialProviderCredential*, DWORD, BOOL, LPCWSTR) override
    {
        return record("SetFieldCheckbox");
    }
    HRESULT SetFieldBitmap(ICredentialProviderCredential*, DWORD, HBITMAP) override
    {
        return record("SetFieldBitmap");
    }
    HRESULT SetFieldComboBoxSelectedItem(ICredentialProviderCredential*, DWORD, DWORD) override
    {
        return record("SetFieldComboBoxSelectedItem");
    }
    HRESULT DeleteFieldComboBoxItem(ICredentialProviderCredential*, DWORD, DWORD) override
    {
        return record("DeleteFieldComboBoxItem");
    }
    HRESULT AppendFieldComboBoxItem(ICredentialProviderCredential*, DWORD, LPCWSTR) override
    {
        return record("AppendFieldComboBoxItem");
    }
    HRESULT SetFieldSubmitButton(ICredentialProviderCredential*, DWORD, DWORD) override
    {
        return record("SetFieldSubmitButton");
    }
    HRESULT OnCreatingWindow(HWND* window) override
    {
        // Gives the caller a defined result, no parent window, while still answering S_OK.
        if (window != nullptr) *window = nullptr;
        return record("OnCreatingWindow");
    }
    HRESULT BeginFieldUpdates() override { return record("BeginFieldUpdates"); }
    HRESULT EndFieldUpdates() override { return record("EndFieldUpdates"); }
    HRESULT SetFieldOptions(ICredentialProviderCredential*, DWORD,
                            CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS) override
    {
        return record("SetFieldOptions");
    }

    // Open to the tests, which clear it after Advise to drop the OnCreatingWindow entry.
    std::vector<std::string> calls;
    std::atomic<long> references{0};

private:
    HRESULT record(std::string call)
    {
        // Answers S_OK for each call that does not throw, so in these tests a batch breaks off
        // because of the exception and not because of a refused change.
        calls.push_back(std::move(call));
        return S_OK;
    }
};

TEST_F(UIManagerTest, AThrowingActionClosesItsBracketDropsTheRestAndRaisesToADirectEnd)
{
    ThrowingSink sink;
    ASSERT_EQ(tile_->Advise(&sink), S_OK);
    sink.calls.clear();

    ui()._startTransactionalMode();
    // Nested once, so that the inner end can be seen to return quietly and only the outer one,
    // which carries out the batch, throws.
    ui()._startTransactionalMode();
    ui().SetFieldString(32, u"boom");
    // Field 40 sorts after field 32, so it is still waiting when the throw comes. It and the focus
    // on field 8 must be dropped, not sent and not kept.
    ui().SetFieldState(40, CPFS_DISPLAY_IN_SELECTED_TILE);
    ui().SetFieldInteractiveState(8, CPFIS_FOCUSED);
    ui()._endTransactionalMode();
    EXPECT_THROW(ui()._endTransactionalMode(), std::runtime_error);
    // The first pair is the empty bracket of the deletions. The last EndFieldUpdates comes after
    // the throw: the bracket is closed on the way out, so LogonUI is not left waiting in an open
    // update.
    EXPECT_EQ(sink.calls,
              (std::vector<std::string>{"BeginFieldUpdates", "EndFieldUpdates", "BeginFieldUpdates",
                                        "SetFieldString(32)", "EndFieldUpdates"}));

    // Immediate mode with no transaction open, and nothing of the failed batch kept.
    sink.calls.clear();
    // Sent at once only if the failed batch brought the depth back to 0; otherwise the change
    // would be queued and would appear inside the brackets that follow.
    ui().SetFieldState(12, CPFS_HIDDEN);
    ui()._startTransactionalMode();
    ui()._endTransactionalMode();
    EXPECT_EQ(sink.calls,
              (std::vector<std::string>{"SetFieldState(12)", "BeginFieldUpdates", "EndFieldUpdates",
                                        "BeginFieldUpdates", "EndFieldUpdates"}));
    EXPECT_EQ(tile_->UnAdvise(), S_OK);
    // The exception must not skip a Release: the interface used for the bracket is given back on
    // that path too.
    EXPECT_EQ(sink.references.load(), 0);
}

TEST_F(UIManagerTest, TheFailureOfABatchIsLoggedOnce)
{
    ThrowingSink sink;
    ASSERT_EQ(tile_->Advise(&sink), S_OK);
    ui()._startTransactionalMode();
    ui().SetFieldString(32, u"boom");
    // Opened after the change is queued, so the capture holds just what the end logs. It stays
    // readable after the end has thrown.
    qvtest::StderrCapture capture;
    EXPECT_THROW(ui()._endTransactionalMode(), std::runtime_error);
    const auto lines = qvtest::unindented(qvtest::logLines(capture.text()));
    EXPECT_EQ(count(lines, {"ERROR", "Error, unable to draw UI changes"}), 1);
    EXPECT_EQ(tile_->UnAdvise(), S_OK);
}

// The display routine closes its transaction from a scope-exit object. An exception leaving a
// destructor, which is noexcept by default, would end the process, so the failure is logged and
// goes no further.
TEST_F(UIManagerTest, TheScopeExitActionOfADisplayRoutineKeepsTheFailureIn)
{
    ThrowingSink sink;
    ASSERT_EQ(tile_->Advise(&sink), S_OK);
    sink.calls.clear();

    HRESULT result = E_FAIL;
    std::vector<LogLine> lines;
    // The assignment sits inside EXPECT_NO_THROW so that the captured lines survive for the checks
    // below.
    EXPECT_NO_THROW(lines = linesOf([&] { result = tile_->showSmartcardLoadingMessage(); }));
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(count(lines, {"ERROR", "Error, unable to draw UI changes"}), 1);
    EXPECT_EQ(sink.calls.back(), "EndFieldUpdates");  // the open bracket was closed

    sink.calls.clear();
    ui().SetFieldState(10, CPFS_HIDDEN);
    EXPECT_EQ(sink.calls, std::vector<std::string>{"SetFieldState(10)"});
    ui()._startTransactionalMode();
    ui()._endTransactionalMode();
    // One immediate change plus the four calls of an empty batch. More would mean leftovers of the
    // failed batch, fewer a transaction still open.
    EXPECT_EQ(sink.calls.size(), 5u);
    EXPECT_EQ(tile_->UnAdvise(), S_OK);
}

// ---- Status line and field values ---------------------------------------------------------------

TEST_F(UIManagerTest, TheStatusLineIsShownAndStoredInTheFieldOfTheScenario)
{
    TileSinkSession session(*tile_);
    advise(session);
    struct Case {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
        DWORD field;
    };
    // Logon and unlock share field 32. On the third pass the field already holds the same text,
    // and the same three calls are still expected: an unchanged text is not skipped.
    for (const Case& c : {Case{CPUS_CREDUI, 1}, Case{CPUS_LOGON, 32}, Case{CPUS_UNLOCK_WORKSTATION, 32}}) {
        SCOPED_TRACE(c.field);
        session.forget();
        // The text reaches LogonUI twice, before and after the field is made visible, and is kept
        // in the tile's own field as well.
        EXPECT_EQ(ui().UpdateStatus(c.scenario, u"Checking"), S_OK);
        const std::string id = std::to_string(c.field);
        EXPECT_EQ(session.calls(),
                  (std::vector<std::string>{"SetFieldString(" + id + ", \"Checking\")",
                                            "SetFieldState(" + id + ", CPFS_DISPLAY_IN_SELECTED_TILE)",
                                            "SetFieldString(" + id + ", \"Checking\")"}));
        EXPECT_EQ(tile_->field(c.field).GetValue(), u"Checking");

        session.forget();
        // An empty text hides the line without sending or storing it. The field keeps the previous
        // text, which is why "Checking" is still read back below.
        EXPECT_EQ(ui().UpdateStatus(c.scenario, u""), S_OK);
        EXPECT_EQ(session.calls(),
                  std::vector<std::string>{"SetFieldState(" + id + ", CPFS_HIDDEN)"});
        EXPECT_EQ(tile_->field(c.field).GetValue(), u"Checking");
    }

    // A refused step ends the update with its result.
    session.forget();
    // The text goes out first and the refused state change is the second call. The update stops
    // there, so the repeated text is not sent and the tile keeps "Checking" instead of "Next".
    session.sink().refuse("SetFieldState", kAccessDenied, 32);
    EXPECT_EQ(ui().UpdateStatus(CPUS_LOGON, u"Next"), kAccessDenied);
    EXPECT_EQ(session.calls().size(), 2u);
    EXPECT_EQ(tile_->field(32).GetValue(), u"Checking");
    EXPECT_EQ(tile_->UnAdvise(), S_OK);
}

TEST_F(UIManagerTest, AFieldsTextIsReadFromTheTileWithoutTheSink)
{
    TileSinkSession session(*tile_);
    advise(session);
    // Setting the value may itself cause calls to the sink, so the record is cleared before the
    // read that must cause none.
    ASSERT_EQ(tile_->SetStringValue(12, u"Tr0ub4dor"), S_OK);
    session.forget();

    EXPECT_EQ(ui().GetValueFromField(12).view(), u"Tr0ub4dor");
    EXPECT_TRUE(session.calls().empty());
    // Field 43 has no text to read, and the failure arrives as an exception instead of a result
    // code. The number in the message is E_INVALIDARG, 0x80070057, printed as a signed decimal.
    qvtest::expectThrows<nc::Exception>([&] { ui().GetValueFromField(43); },
                                        "Unable to GetString from field=43 rval=-2147024809",
                                        E_INVALIDARG);
    EXPECT_EQ(tile_->UnAdvise(), S_OK);
}

}  // namespace
