// The multi-factor tile's construction, selection and deselection, and the life of its background
// load, on a provider made by the module's own code, against the test identity server, driven as
// LogonUI drives a tile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "platform/ole32.h"
#include "platform/sim/machine.h"
#include "platform/sim/sessions.h"
#include "tests/mfa/mfa_fixture.h"
#include "validators/empty_validator.h"

namespace qvtest::mfa {
namespace {

using qvtestidp::Endpoint;

// Field 32 shows this text while a load runs. The tests look for it in two forms: quoted inside a
// recorded SetFieldString call, and as the text the driver shows for the field.
const std::string kLoadingText = "\u231B" "Retrieving your authentication info...";

std::size_t countOf(const std::vector<std::string>& calls, const std::string& call)
{
    // std::count returns a signed difference; the cast lets the result be compared with unsigned
    // literals such as 1u without a sign mismatch.
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

// The UI transactions among `calls`: each reaches LogonUI as two update brackets, the list
// deletions' and the other changes'.
std::size_t transactions(const std::vector<std::string>& calls)
{
    // Two openings give 1 and four give 2. The division rounds an odd opening away, so three also
    // give 1.
    return countOf(calls, "BeginFieldUpdates()") / 2;
}

// ---- Construction ---------------------------------------------------------------------------------

using MfaConstruction = MfaTileTest;

// A tile made for a user answers S_OK with a SID string, and one made without a user answers
// S_FALSE with a null pointer. Both log their id while they are being made, so the capture has to
// be open before makeTile runs.
TEST_F(MfaConstruction, NamesTheUserAndAnswersItsSid)
{
    installWithProvider();
    StderrCapture capture;
    makeTile(alice());
    // The id is read back from the finished tile and built into the expected line, so the test
    // depends on no particular id.
    EXPECT_TRUE(has(lines(capture), "DEBUG",
                    "Creating MFA credential with Id: '" + tile(0).getId() + "' for 'CORP\\alice'"));
    EXPECT_EQ(tile(0)._getTileImageId(), 100u);

    LPWSTR sid = nullptr;
    ASSERT_EQ(tile(0).GetUserSid(&sid), S_OK);
    ASSERT_NE(sid, nullptr);
    EXPECT_EQ(std::u16string(sid), u"S-1-5-21-1004336348-1177238915-682003330-1201");
    // The SID string is handed over to the caller, who frees it with the COM task allocator.
    CoTaskMemFree(sid);

    capture.clear();
    makeTile(nullptr);
    EXPECT_TRUE(has(lines(capture), "DEBUG",
                    "Creating MFA credential with Id: '" + tile(1).getId() + "' for 'OtherUser'"));
    // The pointer starts as a non-null dummy, so the null check below proves that GetUserSid wrote
    // to it even though it returned S_FALSE. The dummy is never dereferenced.
    sid = reinterpret_cast<LPWSTR>(&capture);
    EXPECT_EQ(tile(1).GetUserSid(&sid), S_FALSE);
    EXPECT_EQ(sid, nullptr);
}

// ---- Selection ------------------------------------------------------------------------------------

using MfaSelection = MfaTileTest;

// Both tiles are advised first, so the missing out pointer and the missing user are what is left
// to make the selections fail.
TEST_F(MfaSelection, WithoutOutPointerOrUserNothingStarts)
{
    installWithProvider();
    qvlogonui::TileDriver& withUser = makeTile(alice());
    qvlogonui::TileDriver& withoutUser = makeTile(nullptr);
    withUser.advise();
    withoutUser.advise();
    StderrCapture capture;

    EXPECT_EQ(withUser.selectWithoutOutPointer(), E_INVALIDARG);
    EXPECT_EQ(withoutUser.select(), E_INVALIDARG);

    // Status 0 is that of a task that was not started; the tests below see 2 once a load has
    // finished.
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(tile(i).loadTask.status(), 0);
    for (const auto& line : lines(capture))
        EXPECT_EQ(line.text.find("Launching background task"), std::string::npos) << line.text;
    EXPECT_EQ(server_->headCount(), 0u);
    // A successful selection leaves these events enabled, as the next test shows. Finding them
    // still off means the rejected selections returned before reaching that switch.
    EXPECT_FALSE(provider_->refreshUIEventsEnabled()) << "the argument check comes first";
}

TEST_F(MfaSelection, FirstSelectionShowsTheLoadingScreenAndLoadsOnAnotherThread)
{
    installWithProvider();
    qvlogonui::TileDriver& driver = makeTile(alice());
    driver.advise();
    // Taking the count here keeps the records of advise() out of the comparison below.
    const std::size_t before = driver.log().records().size();
    StderrCapture capture;

    ASSERT_EQ(driver.select(), S_OK);
    EXPECT_EQ(driver.autoLogon(), false);
    // The load writes its records and counters from another thread, so they are read only after it
    // has finished.
    ASSERT_TRUE(loadFinished());

    const DWORD logonThread = threadOf(driver, "SetSelected");
    const auto records = recordsFrom(driver, before);
    const auto onLogonThread = sinkCallsOn(records, logonThread);
    ASSERT_FALSE(onLogonThread.empty());
    // An opening bracket first, a closing one last and a single transaction in between: the whole
    // loading screen reaches LogonUI as one update, without half-drawn steps.
    EXPECT_EQ(onLogonThread.front(), "BeginFieldUpdates()");
    EXPECT_EQ(onLogonThread.back(), "EndFieldUpdates()");
    EXPECT_EQ(transactions(onLogonThread), 1u) << ::testing::PrintToString(onLogonThread);
    EXPECT_EQ(countOf(onLogonThread, "SetFieldString(32, " + qvlogonui::quoted(kLoadingText) + ")"),
              1u);

    // The resolution and the layout ran on the load's thread.
    EXPECT_EQ(tile().loadedInBackgroundCalls.load(), 1);
    // The size is asserted, not just expected, because the next lines index the first element.
    ASSERT_EQ(tile().loadedThreads().size(), 1u);
    EXPECT_NE(tile().loadedThreads()[0], logonThread);
    const auto onLoadThread = sinkCallsOn(records, tile().loadedThreads()[0]);
    EXPECT_GE(countOf(onLoadThread, "SetFieldState(32, CPFS_HIDDEN)"), 1u)
        << "the loading line: " << ::testing::PrintToString(onLoadThread);
    EXPECT_EQ(countOf(onLoadThread, "SetFieldState(12, CPFS_DISPLAY_IN_SELECTED_TILE)"), 1u)
        << "the first factor";
    // With true as third argument the filter is inverted and yields the calls made on threads
    // other than the given one. If that list equals the load thread's own, the two threads account
    // for all the calls.
    EXPECT_TRUE(sinkCallsOn(records, logonThread, true) == onLoadThread)
        << "no third thread touched the tile";
    EXPECT_EQ(driver.shown(32).state, CPFS_HIDDEN);
    EXPECT_TRUE(tile().getUser()->isLoginFlowStatusValid());

    const auto logged = lines(capture);
    EXPECT_TRUE(has(logged, "DEBUG",
                    "Launching background task: MFACredential::_loadMfaOnBackground"));
    EXPECT_TRUE(provider_->refreshUIEventsEnabled());
}

struct SessionCase {
    const char* name;
    bool remote;
    const char* clientAddress;  // what the adaptive request carries in a remote session
};
// GoogleTest finds this overload by argument lookup and prints the case's name in failure messages
// instead of its raw bytes.
void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class MfaSelectionSession : public MfaTileTest,
                            public ::testing::WithParamInterface<SessionCase> {};

// The adaptive request is made by the load, so the body is read back from the server's record
// after the load has finished. The remote case expects the address in it; the console case expects
// no parameters object at all.
TEST_P(MfaSelectionSession, AdaptiveRequestCarriesTheRemoteClientAddress)
{
    const SessionCase& c = GetParam();
    qvsim::Session session;
    session.remote = c.remote;
    if (c.remote) {
        session.clientFamily = 2;
        session.clientAddress = c.clientAddress;
    }
    // The simulated session is in place before the provider, the tile and the selection, so
    // whichever of them reads it sees this case's values.
    qvsim::setSession(session);
    installWithProvider({{"adaptive_enabled", true}});
    qvlogonui::TileDriver& driver = makeTile(alice());
    driver.advise();
    ASSERT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(loadFinished());

    std::vector<nlohmann::json> bodies;
    for (const auto& record : server_->requests())
        if (record.endpoint == Endpoint::Adaptive)
            bodies.push_back(nlohmann::json::parse(record.request.body));
    // One adaptive request is expected per selection, and the assertion also guards the bodies[0]
    // accesses below.
    ASSERT_EQ(bodies.size(), 1u);
    // The console branch asks with contains() because operator[] on a non-const json object would
    // insert the missing key as null.
    if (c.remote)
        EXPECT_EQ(bodies[0]["parameters"]["ip_address"], c.clientAddress) << bodies[0];
    else
        EXPECT_FALSE(bodies[0].contains("parameters")) << bodies[0];
}

// The lambda turns the case names into the suffixes of the test names, so they must be unique and
// made of characters GoogleTest allows there.
INSTANTIATE_TEST_SUITE_P(
    Sessions, MfaSelectionSession,
    ::testing::Values(SessionCase{"RemoteDesktop", true, "10.1.2.3"},
                      SessionCase{"Console", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Two things together spare the second load: the user's status is still valid and this tile's own
// load has finished. The selection then lays the fields out itself, on the calling thread.
TEST_F(MfaSelection, ValidStatusAfterAFinishedLoadIsLaidOutAtOnce)
{
    installWithProvider();
    qvlogonui::TileDriver& driver = makeTile(alice());
    driver.advise();
    ASSERT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(loadFinished());
    const std::size_t requests = server_->requests().size();
    // Taken before the deselection, so the records examined below hold its field changes as well.
    // Field 12 must still be shown exactly once among them, which leaves that call to the
    // selection, since a deselection hides the field.
    const std::size_t before = driver.log().records().size();
    ASSERT_EQ(driver.deselect(), S_OK);
    StderrCapture capture;

    ASSERT_EQ(driver.select(), S_OK);

    EXPECT_EQ(server_->requests().size(), requests) << "no request, the probe included";
    EXPECT_EQ(tile().loadTask.status(), 2) << "no new load";
    // One layout came from the first load, the other from this selection.
    EXPECT_EQ(tile().uiConfiguredCalls.load(), 2);
    const DWORD logonThread = threadOf(driver, "SetSelected");
    const auto records = recordsFrom(driver, before);
    EXPECT_TRUE(sinkCallsOn(records, logonThread, true).empty()) << "all on LogonUI's thread";
    EXPECT_EQ(countOf(sinkCallsOn(records, logonThread),
                      "SetFieldState(12, CPFS_DISPLAY_IN_SELECTED_TILE)"),
              1u)
        << "the first factor laid out";
    for (const auto& line : lines(capture))
        EXPECT_EQ(line.text.find("Launching background task"), std::string::npos) << line.text;
}

// The simulated uptime is in milliseconds and the status keeps seconds, hence the factor 1000.
// With an expiry of 1300, an uptime of 1299000 still counts as valid and 1300000 does not: the
// expiry second itself is already outside.
TEST_F(MfaSelection, StatusReachingItsExpiryMakesANewProbeAndAForcedResolution)
{
    qvsim::setUptime(1'000'000);  // 1000 s
    installWithProvider();
    qvlogonui::TileDriver& driver = makeTile(alice());
    driver.advise();
    ASSERT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(loadFinished());
    const auto status = tile().getUser()->getLoginFlowStatus();
    ASSERT_TRUE(status.has_value());
    const std::size_t heads = server_->headCount();
    const std::size_t requests = apiRequests();

    // One second before the expiry the status still holds.
    qvsim::setUptime((status->expires - 1) * 1000);
    // Still within the validity, so this selection must start no load and send no probe; both
    // counters stay where the first load left them.
    ASSERT_EQ(driver.select(), S_OK);
    EXPECT_EQ(tile().loadTask.status(), 2);
    EXPECT_EQ(server_->headCount(), heads);

    // At the expiry second it no longer does.
    qvsim::setUptime(status->expires * 1000);
    StderrCapture capture;
    ASSERT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(loadFinished());
    EXPECT_TRUE(has(lines(capture), "DEBUG",
                    "Launching background task: MFACredential::_loadMfaOnBackground"));
    // Exactly one more HEAD request, since the selection before the expiry sent none.
    EXPECT_EQ(server_->headCount(), heads + 1) << "the reachability was asked anew";
    EXPECT_GT(apiRequests(), requests) << "the resolution was forced";
    EXPECT_EQ(tile().loadedInBackgroundCalls.load(), 2);
    const auto renewed = tile().getUser()->getLoginFlowStatus();
    ASSERT_TRUE(renewed.has_value());
    // The clock was set to the old expiry second, so the renewed status must carry that very
    // second as its creation time.
    EXPECT_EQ(renewed->created, status->expires);
}

// A selection while the tile's load runs leaves it to lay the tile out; a reload overtakes it: the
// running load goes stale and draws nothing, and the new one, behind the loading screen, waits
// for it, resolves again and lays the tile out once.
TEST_F(MfaSelection, WhileALoadRunsASelectionStartsNoOtherAndAReloadOvertakesIt)
{
    installWithProvider();
    const auto held = gate();
    server_->setEndpointScript(Endpoint::Adaptive, flow::heldBy(held), 1);
    qvlogonui::TileDriver& driver = makeTile(alice());
    driver.advise();
    ASSERT_EQ(driver.select(), S_OK);
    // Waiting until the request sits at the gate makes sure that the load is running, and cannot
    // finish, when the second selection comes.
    ASSERT_TRUE(held->holds(1));
    const std::size_t before = driver.log().records().size();
    StderrCapture capture;

    ASSERT_EQ(driver.select(), S_OK);
    auto logged = lines(capture);
    EXPECT_TRUE(has(logged, "DEBUG", "Loading thread currently running"));
    for (const auto& line : logged)
        EXPECT_EQ(line.text.find("Launching background task"), std::string::npos) << line.text;
    const DWORD logonThread = threadOf(driver, "SetSelected");
    EXPECT_TRUE(sinkCallsOn(recordsFrom(driver, before), logonThread).empty())
        << "the selection drew no loading screen";

    // The reload is called directly on the tile while the first load is still held, so its own
    // load can only be pending at this point.
    tile()._reloadMFA(true);
    EXPECT_TRUE(tile().hasPendingBackgroundTask());
    logged = lines(capture);
    EXPECT_TRUE(has(logged, "DEBUG", "Reloading MFA..."));
    EXPECT_TRUE(has(logged, "DEBUG",
                    "Launching background task: MFACredential::_loadMfaOnBackground"));

    // The gate opens only after the reload has been requested. Opened earlier, the first load
    // could finish as the current one and draw the tile itself, and the counts of 1 below would no
    // longer tell the two apart.
    held->open();
    ASSERT_TRUE(loadFinished());
    // Two loads ran but one is counted: the stale one skips the UI configuration and never reaches
    // this hook.
    EXPECT_EQ(tile().loadedInBackgroundCalls.load(), 1);
    EXPECT_EQ(tile().uiConfiguredCalls.load(), 1) << "laid out once, by the reload";
    EXPECT_TRUE(has(lines(capture), "DEBUG",
                    "The tile's attempt changed while loading the MFA information, skipping the "
                    "UI configuration"));
    EXPECT_EQ(requestsTo(Endpoint::Adaptive), 2u) << "the reload resolved again, after the first";
}

// The status belongs to the user, the load to the tile. The second tile finds a valid status but
// has no finished load of its own, so it starts one, which lays the tile out from the cached
// status without asking the server.
TEST_F(MfaSelection, StatusCachedByAnotherTileOfTheUserStillStartsALoadWithoutRequests)
{
    installWithProvider();
    // One user object is handed to both tiles; that is how the second comes to see the status the
    // first one obtained.
    const auto user = alice();
    qvlogonui::TileDriver& first = makeTile(user);
    first.advise();
    ASSERT_EQ(first.select(), S_OK);
    ASSERT_TRUE(loadFinished(0));
    const std::size_t requests = server_->requests().size();

    qvlogonui::TileDriver& second = makeTile(user);
    second.advise();
    StderrCapture capture;
    ASSERT_EQ(second.select(), S_OK);
    ASSERT_TRUE(loadFinished(1));

    EXPECT_TRUE(has(lines(capture), "DEBUG",
                    "Launching background task: MFACredential::_loadMfaOnBackground"));
    EXPECT_EQ(server_->requests().size(), requests);
    EXPECT_EQ(tile(1).loadedInBackgroundCalls.load(), 1);
    EXPECT_EQ(second.shown(32).state, CPFS_HIDDEN) << "laid out by its load";
}

// ---- Deselection ----------------------------------------------------------------------------------

using MfaDeselection = MfaTileTest;

// Deselecting during a load succeeds but leaves the tile alone, loading text included. A reset
// here would compete with the load, which goes on to lay out the tile although it is no longer
// selected.
TEST_F(MfaDeselection, WhileALoadRunsNothingIsResetAndTheLoadLaysTheTileOut)
{
    installWithProvider();
    const auto held = gate();
    server_->setEndpointScript(Endpoint::Adaptive, flow::heldBy(held), 1);
    qvlogonui::TileDriver& driver = makeTile(alice());
    driver.advise();
    ASSERT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(held->holds(1));
    const std::size_t before = driver.log().records().size();

    EXPECT_EQ(driver.deselect(), S_OK);
    EXPECT_TRUE(sinkCallsOn(recordsFrom(driver, before), threadOf(driver, "SetDeselected")).empty())
        << "nothing reset";
    EXPECT_EQ(driver.shown(32).text, kLoadingText);

    held->open();
    ASSERT_TRUE(loadFinished());
    EXPECT_EQ(tile().loadedInBackgroundCalls.load(), 1);
    EXPECT_EQ(tile().uiConfiguredCalls.load(), 1);
    EXPECT_EQ(driver.shown(32).state, CPFS_HIDDEN);
}

// The test fills the tile with the traces of an attempt, deselects it and checks that each trace
// is gone. The values set are all different from the reset state, so a deselection that skipped
// one of them would show.
TEST_F(MfaDeselection, OtherwiseResetsTheAttemptAndRebuildsTheFieldsInOneTransaction)
{
    installWithProvider();
    qvlogonui::TileDriver& driver = makeTile(alice());
    driver.advise();
    ASSERT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(loadFinished());

    // What an attempt leaves on the tile: lists, a table with a selection, a validator, validated.
    TestMfaTile& t = tile();
    t._appendFieldComboBoxItem(toIndex(FieldId::SecondFactorMethods), u"Passcode from SMS/text");
    t._appendFieldComboBoxItem(toIndex(FieldId::SecondFactorDevices), u"########4567");
    nc::Capability sms;
    sms.type = "sms";
    sms.id = "s1";
    t.capabilityTable->AddEntry(sms);
    // Non-zero selections, because 0 is what the reset must leave behind.
    t.capabilityTable->selectedRow = 1;
    t.capabilityTable->selectedItem = 1;
    // The test keeps its own reference, so the validator can still be asked about its cancellation
    // after the tile has dropped it.
    auto attempt = std::make_shared<nc::EmptyValidator>(t.getUser());
    t.setValidator(attempt);
    t.attemptRecord()->markValidated();
    const std::size_t before = driver.log().records().size();

    ASSERT_EQ(driver.deselect(), S_OK);

    EXPECT_TRUE(attempt->HasCancelled()) << "a call still using it would go on";
    EXPECT_EQ(t.validator(), nullptr);
    EXPECT_FALSE(t.validated());
    EXPECT_TRUE(t.capabilityTable->rows.empty());
    EXPECT_EQ(t.capabilityTable->selectedRow, 0);
    EXPECT_EQ(t.capabilityTable->selectedItem, 0);
    // The lists are checked on both sides: the items LogonUI was left with here, and the tile's
    // own field objects below. Clearing one side only would let them drift apart.
    EXPECT_TRUE(driver.shown(14).items.empty());
    EXPECT_TRUE(driver.shown(16).items.empty());
    EXPECT_EQ(t.fields[14]->GetSize(), 0u);
    EXPECT_EQ(t.fields[16]->GetSize(), 0u);

    const auto calls = sinkCallsOn(recordsFrom(driver, before), threadOf(driver, "SetDeselected"));
    EXPECT_EQ(transactions(calls), 1u) << "the fields in one transaction";
    EXPECT_EQ(calls.back(), "EndFieldUpdates()");
    // The loading layout: image and title, the password field gone.
    EXPECT_EQ(driver.shown(2).state, CPFS_DISPLAY_IN_BOTH);
    EXPECT_EQ(driver.shown(12).state, CPFS_HIDDEN);
    EXPECT_EQ(driver.shown(27).state, CPFS_HIDDEN);
}

// The tile is deliberately never advised. The reset needs the events that advise() supplies, so
// the deselection fails and logs an error instead of passing silently.
TEST_F(MfaDeselection, ATileThatIsNotAdvisedCannotBeReset)
{
    installWithProvider();
    qvlogonui::TileDriver& driver = makeTile(alice());
    StderrCapture capture;
    EXPECT_EQ(driver.deselect(), E_FAIL);
    EXPECT_TRUE(has(lines(capture), "ERROR", "No events or sender availables to reset this credential"));
}

// ---- A tile un-advised or released while its load runs --------------------------------------------

struct UnadvisedCase {
    const char* name;
    bool offline;
    // These lines must appear in this order; other lines may stand between them.
    std::vector<LogLine> expected;
    const char* absent;  // a line that must not appear
};
void PrintTo(const UnadvisedCase& c, std::ostream* os) { *os << c.name; }

class MfaUnadvised : public MfaTileTest, public ::testing::WithParamInterface<UnadvisedCase> {};

// The load is stopped at the server, the tile is un-advised, and only then may the load go on.
// Both endings, a layout and an error screen, must notice this and leave the sink alone.
TEST_P(MfaUnadvised, TheLoadTouchesNoField)
{
    const UnadvisedCase& c = GetParam();
    // Without factors and with a failing probe the load has nothing to fall back on and ends in
    // its error path.
    if (c.offline) alice_.factors = {};
    installWithProvider();
    const auto held = gate();
    // Each case holds the request its load is sure to make: the probe, answered with status 500
    // once released, or the adaptive request, which goes on to succeed.
    if (c.offline) {
        server_->setEndpointScript(Endpoint::Probe, [held](const qvtestidp::Exchange&) {
            held->wait();
            qvtestserver::Answer failing;
            failing.status = 500;
            return failing;
        });
    } else {
        server_->setEndpointScript(Endpoint::Adaptive, flow::heldBy(held), 1);
    }
    qvlogonui::TileDriver& driver = makeTile(alice());
    driver.advise();
    ASSERT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(held->holds(1));
    ASSERT_EQ(driver.unadvise(), S_OK);
    // Counted after unadvise(), so any sink call found later was made by the released load.
    const std::size_t before = driver.log().records().size();
    StderrCapture capture;

    held->open();
    ASSERT_TRUE(loadFinished());

    EXPECT_TRUE(sinkCalls(recordsFrom(driver, before)).empty());
    EXPECT_EQ(tile().loadedInBackgroundCalls.load(), 0);
    const auto logged = lines(capture);
    // Each search starts where the last one matched, which enforces the order. A line that is not
    // found leaves the iterator at the end, so the lines expected after it fail too.
    auto next = logged.begin();
    for (const auto& line : c.expected) {
        next = std::find(next, logged.end(), line);
        EXPECT_NE(next, logged.end()) << line << " (in this order)";
    }
    for (const auto& line : logged) EXPECT_NE(line.text, c.absent);
}

// The succeeding load passes two checks, one before the UI configuration and one before the
// post-load actions, and logs at both. The failing one logs only at the error screen, and each
// case names the other path's line as absent.
INSTANTIATE_TEST_SUITE_P(
    Loads, MfaUnadvised,
    ::testing::Values(
        UnadvisedCase{"Succeeding", false,
                      {{"DEBUG", "Credential was unadvised while loading the MFA information, "
                                 "skipping the UI configuration"},
                       {"WARN", "Credential was unadvised while loading the MFA information, "
                                "skipping the post-load actions"}},
                      "Credential was unadvised while loading the MFA information, skipping the "
                      "error screen"},
        UnadvisedCase{"Failing", true,
                      {{"WARN", "Credential was unadvised while loading the MFA information, "
                                "skipping the error screen"}},
                      "Credential was unadvised while loading the MFA information, skipping the "
                      "post-load actions"}),
    [](const auto& info) { return std::string(info.param.name); });

using MfaRelease = MfaTileTest;

// Destroying the tile must block until its load has ended, since the load still uses the tile. The
// script notes, at the moment the answer goes out, whether release() had already returned.
TEST_F(MfaRelease, ReleasingTheTileWaitsForItsHeldResolution)
{
    installWithProvider();
    const auto held = gate();
    // The flags are atomic because the server's handler, the releasing thread and the test's own
    // thread share them.
    std::atomic<bool> releaseReturned{false};
    std::atomic<bool> answeredAfterRelease{false};
    server_->setEndpointScript(
        Endpoint::Adaptive,
        [&, held](const qvtestidp::Exchange& exchange) {
            held->wait();
            answeredAfterRelease = releaseReturned.load();
            return exchange.normalAnswer();
        },
        1);
    qvlogonui::TileDriver& driver = makeTile(alice());
    driver.advise();
    ASSERT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(held->holds(1));
    std::atomic<bool> destroying{false};
    tile().onDestroy = [&] { destroying = true; };

    // The release runs on a thread of its own because it blocks until the gate opens, and this
    // thread is the one that opens it.
    std::thread releasing([&] {
        driver.release();  // the last reference: the tile goes
        releaseReturned = true;
    });
    // The gate stays shut until the destruction has begun. Otherwise the load could end before the
    // release started, and the test would pass without any waiting.
    ASSERT_TRUE(eventually([&] { return destroying.load(); }));
    held->open();
    releasing.join();

    EXPECT_TRUE(releaseReturned.load());
    EXPECT_FALSE(answeredAfterRelease.load()) << "the release returned before the answer came";
    EXPECT_TRUE(driver.finish().clean()) << ::testing::PrintToString(driver.finish().problems());
}

}  // namespace
}  // namespace qvtest::mfa
