// The tile base as LogonUI meets it: its COM identity and references, the module reference each
// tile holds, LogonUI's events sink, GetUserSid, Disconnect and the base's own answers. A test
// tile is driven through its COM methods, with the LogonUI stand-in's sink recording the calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "com/module_references.h"
#include "identity/windows_user/windows_user.h"
#include "platform/ole32.h"
#include "platform/sim/diagnostics.h"
#include "platform/sim/system_info.h"
#include "runtime/text_conversion.h"
#include "tests/support/corp_machine.h"
#include "tests/support/cotaskmem_check.h"
#include "tests/support/fake_sinks.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"
#include "tests/tiles/template_screens.h"
#include "tests/tiles/test_tile.h"
#include "tests/tiles/tile_test.h"

namespace {

using kestrov::SidMode;
using qvtest::contains;
using qvtest::LogLine;
using qvtest::TestTile;
using qvtest::TileSinkSession;

// Returns texts.size() when the text is absent, so a caller has to compare the result with the
// size before using it.
std::size_t indexOf(const std::vector<std::string>& texts, const std::string& text)
{
    return static_cast<std::size_t>(std::find(texts.begin(), texts.end(), text) - texts.begin());
}

// A sink that lets a test watch the moment it is taken.
class WatchedSink final : public qvtest::QuietTileEvents {
public:
    // Runs before the count goes up, so the callback sees the state at the moment the tile takes
    // the sink.
    std::function<void()> onAddRef;

    ULONG AddRef() override
    {
        if (onAddRef) onAddRef();
        return QuietTileEvents::AddRef();
    }
    // Answers with the sink's own address as the window, which lets a test tell from the tile's
    // window which sink was asked.
    HRESULT OnCreatingWindow(HWND* window) override
    {
        *window = reinterpret_cast<HWND>(this);
        return S_OK;
    }
};

using CredentialBaseTest = qvtest::TileTest;

// ---- Identity and lifetime ----------------------------------------------------------------------

TEST_F(CredentialBaseTest, InterfacesFollowTheScenario)
{
    // Only the connectable interface depends on the scenario: it is refused under CredUI and given
    // for logon and unlock.
    const struct {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus;
        HRESULT connectable;
    } cases[] = {{CPUS_LOGON, S_OK}, {CPUS_UNLOCK_WORKSTATION, S_OK}, {CPUS_CREDUI, E_NOINTERFACE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cpus);
        const auto tile = qvtest::makeTestTile(SidMode::None, c.cpus);
        ICredentialProviderCredential2* primary = tile.get();
        // Each base class of the tile can have its own address inside the object, so the expected
        // pointers are made with static_cast. IUnknown and both credential interfaces must give
        // the same primary pointer, since COM compares objects by their IUnknown.
        const struct {
            const IID* iid;
            HRESULT result;
            void* face;
        } asked[] = {
            {&IID_IUnknown, S_OK, primary},
            {&IID_ICredentialProviderCredential, S_OK, primary},
            {&IID_ICredentialProviderCredential2, S_OK, primary},
            {&IID_IConnectableCredentialProviderCredential, c.connectable,
             SUCCEEDED(c.connectable)
                 ? static_cast<IConnectableCredentialProviderCredential*>(tile.get())
                 : nullptr},
            {&IID_ICredentialProviderCredentialWithFieldOptions, S_OK,
             static_cast<ICredentialProviderCredentialWithFieldOptions*>(tile.get())},
            {&IID_ICredentialProvider, E_NOINTERFACE, nullptr},
        };
        for (const auto& a : asked) {
            SCOPED_TRACE(qvlogonui::interfaceText(*a.iid));
            // A marker that is neither null nor a real face: on refusal the tile has to overwrite
            // it with null.
            void* face = reinterpret_cast<void*>(0x1);
            EXPECT_EQ(tile->QueryInterface(*a.iid, &face), a.result);
            EXPECT_EQ(face, a.face);
            // A face handed out carries one more reference, which the asker gives back.
            EXPECT_EQ(tile->useCount(), SUCCEEDED(a.result) ? 2 : 1);
            if (SUCCEEDED(a.result)) {
                // Brings the count back from 2 to 1, so that the next interface starts from the
                // same state. The call goes through the primary face because the tile inherits
                // IUnknown along more than one path.
                EXPECT_EQ(static_cast<IUnknown*>(primary)->Release(), 1u);
            }
        }
        EXPECT_EQ(tile->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
    }
}

// The tile is kept alive by a raw reference beyond its creator's share, so the final Release, and
// with it the destruction, happens at a known line.
TEST_F(CredentialBaseTest, LastReleaseRunsTheDestructorsAndGivesTheModuleReferenceBack)
{
    // Cleared first, so that the front line below is the one this tile's constructor wrote.
    qvsim::clearDebugOutput();
    std::size_t linesAtDerivedDestructor = 0;
    TestTile* raw = nullptr;
    {
        const auto tile = qvtest::makeTestTile();
        raw = tile.get();
        EXPECT_EQ(qvsim::debugOutput().front(), "Credential::Credential() and DllAddRef()");
        EXPECT_EQ(kestrov::moduleReferenceCount(), moduleCount_ + 1);
        // Remembers how many debug lines existed when the derived destructor ran. The
        // constructor's line is already there, so a value of 0 can only mean that the callback was
        // never called.
        tile->onDestroy = [&] { linesAtDerivedDestructor = qvsim::debugOutput().size(); };
        EXPECT_EQ(raw->AddRef(), 2u);
    }
    // The creator's share went; the reference taken above keeps the tile.
    EXPECT_EQ(raw->useCount(), 1);
    EXPECT_EQ(kestrov::moduleReferenceCount(), moduleCount_ + 1);

    // raw dangles from here on; the checks below use only the debug output and the module's count.
    EXPECT_EQ(raw->Release(), 0u);
    const std::vector<std::string> lines = qvsim::debugOutput();
    ASSERT_GT(linesAtDerivedDestructor, 0u) << "the most-derived destructor did not run";
    // The base's part of the destruction follows the derived one's.
    const std::size_t baseLine = indexOf(lines, "Credential::~Credential() and DllRelease()");
    // indexOf gives the size for a missing line, so this is the test that the line was written at
    // all.
    ASSERT_LT(baseLine, lines.size());
    // Lines are numbered from 0: with one line present when the derived destructor ran, a base
    // line at index 1 or later was written after it.
    EXPECT_GE(baseLine, linesAtDerivedDestructor);
    EXPECT_EQ(kestrov::moduleReferenceCount(), moduleCount_);
}

// In the form xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx the version digit is at index 14 and the
// variant digit at 19, where the bits 10xx leave only 8, 9, a or b. The length is asserted first
// because both indexes depend on it.
TEST_F(CredentialBaseTest, EachTileHasAVersionFourIdOfItsOwn)
{
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        const auto tile = qvtest::makeTestTile();
        const std::string& id = tile->getId();
        ASSERT_EQ(id.size(), 36u) << id;
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        ids.insert(id);
    }
    // A set drops duplicates, so three entries mean three different ids.
    EXPECT_EQ(ids.size(), 3u);
}

// C++ exceptions must not cross a COM boundary. Both methods answer with the same result, and the
// exception's text survives only in the log.
TEST_F(CredentialBaseTest, EveryGuardedMethodTurnsAnExceptionIntoItsResult)
{
    const auto tile = qvtest::makeTestTile();
    tile->onConnect = [](IQueryContinueWithStatus*) -> HRESULT { throw std::runtime_error("x"); };
    tile->onCommandLinkClicked = [](DWORD) -> HRESULT { throw std::runtime_error("link"); };

    // Capturing starts before the calls, since the error lines are written while they run.
    qvtest::StderrCapture capture;
    EXPECT_EQ(tile->Connect(nullptr), static_cast<HRESULT>(0x8007023E));
    EXPECT_EQ(tile->CommandLinkClicked(40), static_cast<HRESULT>(0x8007023E));
    const std::vector<LogLine> lines = qvtest::unindented(qvtest::logLines(capture.text()));
    EXPECT_TRUE(contains(lines, {"ERROR", "std::exception caught: x"}));
    EXPECT_TRUE(contains(lines, {"ERROR", "std::exception caught: link"}));
}

// ---- LogonUI's sink -----------------------------------------------------------------------------

TEST_F(CredentialBaseTest, AdviseHoldsOneSinkAtATime)
{
    const auto tile = qvtest::makeTestTile();
    EXPECT_EQ(tile->UnAdvise(), S_OK);  // never advised

    // A null sink is refused and leaves the tile unadvised.
    EXPECT_EQ(tile->Advise(nullptr), E_INVALIDARG);
    EXPECT_EQ(tile->currentEvents(), nullptr);

    WatchedSink first;
    WatchedSink second;
    ASSERT_EQ(tile->Advise(&first), S_OK);
    EXPECT_EQ(first.references(), 1);
    EXPECT_EQ(*tile->window, reinterpret_cast<HWND>(&first));

    // -1 stands for not taken yet, so the callback records only the first AddRef; later ones would
    // find the same sink already held and say nothing about the order.
    long firstReferencesWhenSecondTaken = -1;
    second.onAddRef = [&] {
        if (firstReferencesWhenSecondTaken < 0) firstReferencesWhenSecondTaken = first.references();
    };
    ASSERT_EQ(tile->Advise(&second), S_OK);
    // The first sink was given back before the second was taken.
    EXPECT_EQ(firstReferencesWhenSecondTaken, 0);
    EXPECT_EQ(first.references(), 0);
    EXPECT_EQ(second.references(), 1);
    EXPECT_EQ(tile->currentEvents().get(), &second);

    // The sinks are declared after the tile and destroyed before it. A tile still advised at that
    // point would release a sink that no longer exists.
    EXPECT_EQ(tile->UnAdvise(), S_OK);
    EXPECT_EQ(second.references(), 0);
    EXPECT_EQ(tile->currentEvents(), nullptr);
    // The parent window stays known.
    EXPECT_EQ(*tile->window, reinterpret_cast<HWND>(&second));
}

// The parent window is optional for the tile: failing to get it is logged but does not undo the
// advice. The logged -2147467259 is E_FAIL, 0x80004005, as a signed decimal.
TEST_F(CredentialBaseTest, FailedOnCreatingWindowStillAdvises)
{
    const auto tile = qvtest::makeTestTile();
    TileSinkSession session(*tile);
    session.sink().refuse("OnCreatingWindow", E_FAIL);

    qvtest::StderrCapture capture;
    EXPECT_EQ(tile->Advise(&session.sink()), S_OK);
    EXPECT_EQ(session.sink().referencesHeldByModule(), 1);
    EXPECT_EQ(*tile->window, nullptr);
    EXPECT_TRUE(contains(qvtest::unindented(qvtest::logLines(capture.text())),
                         {"ERROR", "Unable to set OnCreatingWindow method, rval=-2147467259"}));

    // Advised all the same: changes reach the sink.
    session.forget();
    // The last argument is left out of the recorded call; what matters here is that the change
    // arrives at a sink whose window call failed.
    EXPECT_EQ(tile->setFieldState(12, CPFS_DISPLAY_IN_SELECTED_TILE, true), S_OK);
    EXPECT_EQ(session.calls(),
              std::vector<std::string>{"SetFieldState(12, CPFS_DISPLAY_IN_SELECTED_TILE)"});
    EXPECT_EQ(tile->UnAdvise(), S_OK);
}

// Without a sink the setters still return S_OK and update the tile's own fields, so callers need
// not know whether LogonUI is listening.
TEST_F(CredentialBaseTest, NoChangeReachesASinkAfterUnAdvise)
{
    const auto tile = qvtest::makeTestTile();
    TileSinkSession session(*tile);
    ASSERT_EQ(tile->Advise(&session.sink()), S_OK);
    ASSERT_EQ(tile->UnAdvise(), S_OK);
    EXPECT_EQ(session.sink().referencesHeldByModule(), 0);
    // Drops the calls recorded during Advise and UnAdvise, so that whatever is found below came
    // later.
    session.forget();

    EXPECT_EQ(tile->_showFieldText(32, u"after", u""), S_OK);
    EXPECT_EQ(tile->_setFieldFocus(12), S_OK);
    EXPECT_TRUE(session.calls().empty());
    // The tile still stored the change.
    EXPECT_EQ(tile->field(32).GetValue(), u"after");
    // Showing a text also makes its field visible in the selected tile; the state was not set
    // separately.
    EXPECT_EQ(tile->field(32).state, CPFS_DISPLAY_IN_SELECTED_TILE);
}

TEST_F(CredentialBaseTest, TileDestroyedWhileAdvisedGivesTheSinkBack)
{
    // Declared outside the block so that it outlives the tile and its count can still be read.
    qvtest::RecordingTileEvents sink;
    {
        const auto tile = qvtest::makeTestTile();
        ASSERT_EQ(tile->Advise(&sink), S_OK);
        EXPECT_EQ(sink.references(), 1);
    }
    EXPECT_EQ(sink.references(), 0);
}

// ---- GetUserSid and Disconnect ------------------------------------------------------------------

TEST_F(CredentialBaseTest, GetUserSidAnswersByTheSidMode)
{
    qvtest::corp::setUp();
    const auto jdoe = std::make_shared<kestrov::User>(qvtest::corp::kJdoeSid);
    // The sid line checked below is written at TRACE level.
    nc::logging::exchangeLevel(nc::logging::TRACE);

    // Tells an out-pointer that was never written from one that was set to null.
    const LPWSTR untouched = reinterpret_cast<LPWSTR>(0x1);
    // A null SID comes with S_OK in mode None, but with S_FALSE for the other user and for user
    // mode without a user. The value 3 matches none of the modes used here and has to fail without
    // touching the out-pointer.
    const struct {
        const char* name;
        SidMode mode;
        std::shared_ptr<kestrov::User> user;
        HRESULT result;
        const char* sid;  // null: the out-pointer holds NULL; "untouched": as it was
    } cases[] = {
        {"none", SidMode::None, jdoe, S_OK, nullptr},
        {"user", SidMode::User, jdoe, S_OK, qvtest::corp::kJdoeSid},
        {"other user", SidMode::OtherUser, jdoe, S_FALSE, nullptr},
        {"user mode without a user", SidMode::User, nullptr, S_FALSE, nullptr},
        {"value 3", static_cast<SidMode>(3), jdoe, E_FAIL, "untouched"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tile =
            qvtest::makeTestTile(c.mode, CPUS_LOGON, kestrov::ui_templates::kStatus, c.user);
        LPWSTR sid = untouched;
        qvtest::StderrCapture capture;
        EXPECT_EQ(tile->GetUserSid(&sid), c.result);
        const std::vector<LogLine> lines = qvtest::unindented(qvtest::logLines(capture.text()));
        if (c.sid == nullptr) {
            EXPECT_EQ(sid, nullptr);
        } else if (std::string(c.sid) == "untouched") {
            EXPECT_EQ(sid, untouched);
        } else {
            // Asserted before the conversion below, which reads through the pointer.
            ASSERT_NE(sid, nullptr);
            EXPECT_EQ(nc::wideToUtf8(sid), c.sid);
            // The caller owns the returned string and gives it back through the COM task
            // allocator. The marker and null cases have nothing to free.
            CoTaskMemFree(sid);
            EXPECT_TRUE(contains(lines, {"TRACE", std::string("sid: ") + c.sid}));
        }
        // Checked in each mode, so a null out-pointer is refused even where the mode itself would
        // fail differently.
        EXPECT_EQ(tile->GetUserSid(nullptr), E_INVALIDARG);
    }
}

// The public method hands over to DisconnectInternal, whose DEBUG line shows that it was reached
// although the answer is only E_NOTIMPL.
TEST_F(CredentialBaseTest, DisconnectIsNotImplemented)
{
    const auto tile = qvtest::makeTestTile();
    qvtest::StderrCapture capture;
    EXPECT_EQ(tile->Disconnect(), E_NOTIMPL);
    EXPECT_TRUE(contains(qvtest::unindented(qvtest::logLines(capture.text())),
                         {"DEBUG", "kestrov::Credential::DisconnectInternal()"}));
}

// ---- The base's own answers ---------------------------------------------------------------------

TEST_F(CredentialBaseTest, BaseAnswers)
{
    const auto tile = qvtest::makeTestTile();
    EXPECT_FALSE(tile->hasPendingBackgroundTask());
    EXPECT_TRUE(tile->_hasUserPassword());
    EXPECT_EQ(tile->_getTitleMessageId(), 97);
    EXPECT_EQ(tile->getUser(), nullptr);
    // The retry arrow is drawn on every version, directly before the text.
    EXPECT_EQ(tile->_getRetryButtonTitle(), u"\u21BATry again...");
    // Switched while the tile exists: the title is asked for again and must not change with the
    // version.
    setWindows7();
    EXPECT_EQ(tile->_getRetryButtonTitle(), u"\u21BATry again...");
}

TEST_F(CredentialBaseTest, ChangePasswordScreenIsSentWithItsSubmitPlace)
{
    const auto tile = qvtest::makeTestTile();
    TileSinkSession session(*tile);
    ASSERT_EQ(tile->Advise(&session.sink()), S_OK);
    // Forgets what Advise sent, so the last call seen below belongs to the screen.
    session.forget();

    EXPECT_EQ(tile->_applyChangePasswordStateScreen(), S_OK);
    const std::vector<std::string> calls = session.calls();
    // back() on an empty vector is undefined, so an empty list has to stop the test.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "SetFieldSubmitButton(27, next to field 19)");
    const qvtest::Screen expected =
        qvtest::expectedScreen(qvtest::templateScreens().at(5), CPUS_LOGON);
    // The template is picked by position. This check stops the test if the list is reordered and 5
    // no longer means the change-password screen.
    ASSERT_STREQ(qvtest::templateScreens().at(5).name, "kChangePassword");
    // Goes over all fields, so one that the screen should have hidden but left visible is found
    // too.
    for (DWORD id = 0; id < kestrov::FIELD_COUNT; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(tile->field(id).state, expected[id].state);
        EXPECT_EQ(tile->field(id).interactiveState, expected[id].interactiveState);
    }
    EXPECT_EQ(tile->UnAdvise(), S_OK);
}

// ---- References LogonUI holds -------------------------------------------------------------------

TEST_F(CredentialBaseTest, TileHandedToLogonUIOutlivesItsCreatorsShare)
{
    // Plays LogonUI's part: a raw pointer that owns the reference QueryInterface adds and has to
    // release it itself.
    ICredentialProviderCredential* logonUI = nullptr;
    bool destroyed = false;
    {
        const auto tile = qvtest::makeTestTile();
        // The flag is declared outside the block because the tile, and this callback with it,
        // lives on after the block ends.
        tile->onDestroy = [&] { destroyed = true; };
        ASSERT_EQ(tile->QueryInterface(IID_ICredentialProviderCredential,
                                       reinterpret_cast<void**>(&logonUI)),
                  S_OK);
        EXPECT_EQ(tile->useCount(), 2);
    }
    EXPECT_FALSE(destroyed);
    // The cast goes by way of ICredentialProviderCredential2 because the tile inherits the plain
    // credential interface along more than one path, and a direct downcast would be ambiguous.
    // QueryInterface hands out the primary face, so this path leads back to the tile.
    EXPECT_EQ(
        static_cast<TestTile*>(static_cast<ICredentialProviderCredential2*>(logonUI))->useCount(),
        1);
    EXPECT_EQ(kestrov::moduleReferenceCount(), moduleCount_ + 1);

    // The last reference goes here, so the tile is destroyed inside this call and its module
    // reference is given back with it.
    EXPECT_EQ(logonUI->Release(), 0u);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(kestrov::moduleReferenceCount(), moduleCount_);
}

}  // namespace
