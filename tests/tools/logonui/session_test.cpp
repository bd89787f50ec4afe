// The LogonUI stand-in's session against the test modules, loaded with dlopen in the test's
// process: the call order LogonUI follows, what the tiles show, the tile events (with the switch
// at Windows 6.2), new enumerations asked for inside a call and from another thread, the module's
// refusals, and the faults the end-of-session check reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel32.h"
#include "platform/module_thread.h"
#include "platform/ole32.h"
#include "platform/sim/diagnostics.h"
#include "platform/sim/domain.h"
#include "platform/sim/machine.h"
#include "platform/sim/registry.h"
#include "platform/sim/system_info.h"
#include "tests/tools/logonui/behaviour_name.h"
#include "tests/tools/logonui/session_log_reads.h"
#include "tools/logonui/session.h"

namespace {

using qvlogonui::CallDirection;
using qvlogonui::CallRecord;
using qvlogonui::FieldView;
using qvlogonui::Session;
using qvlogonui::SessionOptions;
using qvtest::moduleCalls;
using qvtest::position;

// The environment variable through which a test tells the sample module how to misbehave. It
// belongs to the whole process, so the fixture clears it before and after each test.
constexpr const char* kBehaviour = "QVTEST_MODULE_BEHAVIOUR";

// The sample module's fields.
enum Field : DWORD { kImage, kTitle, kPassword, kSubmit, kStatus, kRemember, kDomain, kHelp };

class SessionTest : public ::testing::Test {
protected:
    // The simulated machine and the environment are shared by all tests in the process, so both
    // are put back at the start, whatever ran before.
    void SetUp() override
    {
        qvsim::reset();
        unsetenv(kBehaviour);
    }
    // Repeats the clean-up at the end, so that registry keys, a computer name or a Windows version
    // set by one test do not reach tests of other fixtures in this process.
    void TearDown() override
    {
        unsetenv(kBehaviour);
        qvsim::reset();
    }

    // To be called before the session is played. The last argument makes setenv replace a value
    // that is already there.
    static void behave(const std::string& behaviour) { setenv(kBehaviour, behaviour.c_str(), 1); }

    static SessionOptions sample() { return SessionOptions{QV_SAMPLE_MODULE}; }

    // Taken when the fixture is built, on the thread that runs the test body. Records are compared
    // with it to tell the host's thread from a thread of the module.
    const DWORD hostThread_ = GetCurrentThreadId();
};

// "object.method" of the records that pass `keep`, in order.
template <class Keep>
std::vector<std::string> calls(const Session& session, Keep keep)
{
    // The predicate sees the whole record, so a caller can select by object, method or both; the
    // order of the log is kept.
    std::vector<std::string> names;
    for (const auto& record : session.log().records())
        if (keep(record)) names.push_back(record.object + "." + record.method);
    return names;
}

// Both conditions count: provider.GetCredentialAt begins with "Get" but is no tile's call, and a
// tile's Advise or SetSelected is no read. The tile's event sinks share the "tile" prefix, but
// their methods do not begin with "Get".
bool isFieldRead(const CallRecord& record)
{
    return record.method.starts_with("Get") && record.object.starts_with("tile");
}

// Compares the whole name, so "tile 1" leaves out "tile 1 events". The records are copied and stay
// valid whatever the session logs later.
std::vector<CallRecord> recordsOf(const Session& session, const std::string& object)
{
    std::vector<CallRecord> found;
    for (const auto& record : session.log().records())
        if (record.object == object) found.push_back(record);
    return found;
}

// Looks a field up by its descriptor's id, not by its position. The result refers into the vector
// passed in, so the caller has to keep that vector alive; the tests hold it in a local.
const FieldView& field(const std::vector<FieldView>& fields, DWORD id)
{
    const auto it = std::find_if(fields.begin(), fields.end(),
                                 [&](const FieldView& view) { return view.descriptor.id == id; });
    // Thrown so that a missing field fails the test with its number instead of reading past the
    // end of the vector.
    if (it == fields.end()) throw std::out_of_range("no field " + std::to_string(id));
    return *it;
}

// ---- The order of a session ---------------------------------------------------------------------

TEST_F(SessionTest, TrivialModuleIsAttachedAskedForItsFactoryReleasedAndDetached)
{
    Session session({QV_TRIVIAL_MODULE});
    EXPECT_FALSE(session.play());  // its factory creates nothing
    session.unload();

    // Even a module that creates nothing gets the full frame: its factory is released, it is asked
    // whether it can be unloaded, and it is told to detach.
    EXPECT_EQ(moduleCalls(session),
              (std::vector<std::string>{"module.DllMain", "module.DllGetClassObject",
                                        "factory.CreateInstance", "factory.Release",
                                        "module.DllCanUnloadNow", "module.DllMain"}));
    const auto records = session.log().records();
    EXPECT_EQ(records.front().arguments, "DLL_PROCESS_ATTACH");
    EXPECT_EQ(records.back().arguments, "DLL_PROCESS_DETACH");
    // Records are numbered from the attach, so 1 is DllGetClassObject and 2 is the refused
    // CreateInstance.
    EXPECT_EQ(records[1].arguments, "{5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15}, IID_IClassFactory");
    EXPECT_EQ(*records[2].result, E_NOTIMPL);
    for (const auto& record : records) EXPECT_EQ(record.threadId, hostThread_) << record.method;

    // The module saw the same calls.
    EXPECT_EQ(qvsim::debugOutput(),
              (std::vector<std::string>{
                  "trivial: DllMain(DLL_PROCESS_ATTACH)", "trivial: DllGetClassObject",
                  "trivial: CreateInstance", "trivial: Factory::Release -> 0",
                  "trivial: DllCanUnloadNow", "trivial: DllMain(DLL_PROCESS_DETACH)"}));
    EXPECT_EQ(session.report().canUnloadNow, S_OK);
    EXPECT_TRUE(session.report().unloaded);
    EXPECT_TRUE(session.report().clean()) << session.report().problems().front();
}

TEST_F(SessionTest, SessionLeftWithoutUnloadDetachesTheModule)
{
    {
        Session session({QV_TRIVIAL_MODULE});
        // The answer does not matter here. What counts is the end of the scope: the session's
        // destructor has to do the teardown that no one asked for.
        session.play();
    }
    EXPECT_EQ(qvsim::debugOutput().back(), "trivial: DllMain(DLL_PROCESS_DETACH)");
}

TEST_F(SessionTest, ProviderIsPlayedInLogonUIOrderAndTornDownTileByTile)
{
    SessionOptions options = sample();
    // Neither value is the plain logon with no flags, so seeing both in the recorded arguments
    // shows that the options are passed through.
    options.scenario = CPUS_UNLOCK_WORKSTATION;
    options.scenarioFlags = 0x2;
    Session session(options);
    ASSERT_TRUE(session.play());
    session.unload();

    // From Windows 8 on the user array comes between the scenario and Advise.
    std::vector<std::string> expected = {
        "module.DllMain",           "module.DllGetClassObject", "factory.CreateInstance",
        "factory.Release",          "provider.SetUsageScenario", "provider.QueryInterface",
        "provider.SetUserArray",    "provider.Release",          "provider.Advise",
        "provider.GetFieldDescriptorCount"};
    // One call for each of the eight fields in the Field enum; a field added to the sample changes
    // this number.
    expected.insert(expected.end(), 8, "provider.GetFieldDescriptorAt");
    // Each tile is advised as soon as it is fetched, and only the default tile, number 1, is
    // selected. In the teardown each tile is un-advised before its release, and the provider goes
    // only after its last tile.
    for (const std::string call :
         {"provider.GetCredentialCount", "provider.GetCredentialAt", "tile 0.Advise",
          "provider.GetCredentialAt", "tile 1.Advise", "tile 1.SetSelected", "tile 0.UnAdvise",
          "tile 0.Release", "tile 1.UnAdvise", "tile 1.Release", "provider.UnAdvise",
          "provider.Release", "module.DllCanUnloadNow", "module.DllMain"})
        expected.push_back(call);
    EXPECT_EQ(moduleCalls(session), expected);

    const auto records = session.log().records();
    EXPECT_EQ(records[position(session, "provider.SetUsageScenario")].arguments,
              "CPUS_UNLOCK_WORKSTATION, 0x2");
    EXPECT_EQ(records[position(session, "provider.GetCredentialCount")].output,
              "2 tile(s), default 1, auto-logon FALSE");
    EXPECT_EQ(records[position(session, "provider.GetFieldDescriptorAt")].output,
              "field 0, CPFT_TILE_IMAGE, \"Image\", {2D837775-F6CD-464E-A745-482FD0B47493}");
    // The provider's last Release destroys it.
    EXPECT_EQ(*records[position(session, "provider.Release", 1)].result, 0);

    // Each tile's fields are read once, after its Advise.
    const auto reads = [&](const std::string& tile) {
        return calls(session, [&](const CallRecord& record) {
            return record.object == tile && isFieldRead(record);
        });
    };
    // One state call per field, followed by the calls its type needs: eight states, one bitmap,
    // four strings, a submit button, a checkbox, and a count with two items for the combo box, 18
    // calls in all.
    const std::vector<std::string> onePass = {
        "GetFieldState", "GetBitmapValue",       "GetFieldState", "GetStringValue",
        "GetFieldState", "GetStringValue",       "GetFieldState", "GetSubmitButtonValue",
        "GetFieldState", "GetStringValue",       "GetFieldState", "GetCheckboxValue",
        "GetFieldState", "GetComboBoxValueCount", "GetComboBoxValueAt", "GetComboBoxValueAt",
        "GetFieldState", "GetStringValue"};
    std::vector<std::string> tile0;
    for (const auto& method : onePass) tile0.push_back("tile 0." + method);
    EXPECT_EQ(reads("tile 0"), tile0);
    EXPECT_EQ(reads("tile 1").size(), onePass.size());

    // 8 descriptors and their labels; per tile 4 strings, a checkbox label and 2 items.
    EXPECT_EQ(session.report().blocksReceived, 16u + 2 * 7);
    EXPECT_TRUE(session.report().clean()) << session.report().problems().front();
    EXPECT_TRUE(session.report().unloaded);
}

// LogonUI asks the module for a filter first, with the providers registered under "Credential
// Providers" in key order; a module without a filter face hides nobody.
TEST_F(SessionTest, FilterStepComesFirstAndAModuleWithoutFilterHidesNobody)
{
    const std::string providers = qvsim::CREDENTIAL_PROVIDERS_KEY;
    qvsim::setRegistryString(providers + "\\{5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15}", "", "Sample");
    qvsim::setRegistryString(providers + "\\{60b78e88-ead8-445c-9cfd-0b87f74ea6cd}", "",
                             "Password");
    qvsim::createRegistryKey(providers + "\\not a CLSID");
    SessionOptions options = sample();
    // Gives the first provider in key order FALSE as its value before the filter runs.
    options.filterStartValues = {FALSE};
    Session session(options);
    ASSERT_TRUE(session.play());
    session.unload();

    const auto calls = moduleCalls(session);
    // Checked first because the range below takes eight elements from the front.
    ASSERT_GE(calls.size(), 8u);
    // The factory is created and released twice, once for the filter and once for the provider,
    // and the provider's scenario comes only after the filter question is settled.
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 8),
              (std::vector<std::string>{"module.DllMain", "module.DllGetClassObject",
                                        "factory.CreateInstance", "factory.Release",
                                        "module.DllGetClassObject", "factory.CreateInstance",
                                        "factory.Release", "provider.SetUsageScenario"}));
    const auto records = session.log().records();
    EXPECT_EQ(records[2].arguments, "null, IID_ICredentialProviderFilter");
    EXPECT_EQ(*records[2].result, E_NOINTERFACE);
    EXPECT_EQ(records[5].arguments, "null, IID_ICredentialProvider");

    // The key that names no CLSID is left out; the start value does not hide the provider when
    // there is no filter to leave it.
    const auto outcome = session.filterOutcome();
    ASSERT_TRUE(outcome);
    // No value, since no filter was there to be called; this is not the same as a filter that ran
    // and answered with an error.
    EXPECT_FALSE(outcome->result);
    ASSERT_EQ(outcome->providers.size(), 2u);
    EXPECT_EQ(outcome->providers[0].clsid, qvlogonui::CLSID_QuorvaneProvider);
    EXPECT_EQ(outcome->providers[0].name, "Sample");
    EXPECT_EQ(outcome->providers[0].startValue, FALSE);
    EXPECT_EQ(outcome->providers[0].allowed, TRUE);
    EXPECT_EQ(outcome->providers[1].name, "Password");
    EXPECT_EQ(outcome->providers[1].allowed, TRUE);
    EXPECT_FALSE(session.providerHidden());
    EXPECT_TRUE(session.report().clean()) << session.report().problems().front();
}

// Without the "Credential Providers" key there is nothing to filter.
TEST_F(SessionTest, MachineWithoutRegisteredProvidersHasNoFilterStep)
{
    Session session(sample());
    ASSERT_TRUE(session.play());
    EXPECT_FALSE(session.filterOutcome());
    // Asks for the second CreateInstance and finds none: the one call made was for the provider,
    // so the module was not asked for a filter.
    EXPECT_EQ(position(session, "factory.CreateInstance", 1), -1);
}

// ---- What the tiles show ------------------------------------------------------------------------

TEST_F(SessionTest, TilesShowTheFieldsReadAndChangedWithPasswordsMasked)
{
    // Shows up in the titles below, which proves that the texts were read from the running module
    // and are not fixed in the host.
    qvsim::setComputerName("QV-TEST01");
    Session session(sample());
    ASSERT_TRUE(session.play());

    const auto count = session.credentialCount();
    ASSERT_TRUE(count);
    EXPECT_EQ(count->count, 2u);
    EXPECT_EQ(count->defaultTile, 1u);
    EXPECT_FALSE(count->autoLogonWithDefault);

    const auto tiles = session.tiles();
    ASSERT_EQ(tiles.size(), 2u);
    EXPECT_FALSE(tiles[0].selected);
    EXPECT_TRUE(tiles[1].selected);
    EXPECT_EQ(tiles[1].autoLogon, false);

    // Refers into the local tiles, which therefore has to live until the end of the test.
    const auto& deselected = tiles[0].fields;
    EXPECT_EQ(field(deselected, kTitle).text, "Tile A on QV-TEST01");
    // The mask has one asterisk per character. The unselected tile still has its first two-letter
    // text, while the selected one has replaced it with five letters, so the same field shows
    // "*****" there.
    EXPECT_EQ(field(deselected, kPassword).text, "**");
    // Still the state read at the enumeration. The tile makes its status visible only when it is
    // selected, as tile 1 shows below.
    EXPECT_EQ(field(deselected, kStatus).state, CPFS_HIDDEN);

    const auto& selected = tiles[1].fields;
    EXPECT_EQ(field(selected, kTitle).text, "Tile B on QV-TEST01");
    EXPECT_EQ(field(selected, kTitle).state, CPFS_DISPLAY_IN_BOTH);
    EXPECT_EQ(field(selected, kImage).descriptor.type, CPFT_TILE_IMAGE);
    ASSERT_TRUE(field(selected, kImage).bitmap);
    EXPECT_EQ(field(selected, kImage).bitmap->width, 64);
    EXPECT_EQ(field(selected, kImage).bitmap->height, 48);
    EXPECT_EQ(field(selected, kSubmit).submitAdjacentTo, static_cast<DWORD>(kPassword));
    EXPECT_EQ(field(selected, kRemember).checked, true);
    EXPECT_EQ(field(selected, kRemember).text, "Remember me");
    EXPECT_EQ(field(selected, kDomain).items, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(field(selected, kDomain).selectedItem, 1u);
    EXPECT_EQ(field(selected, kHelp).state, CPFS_DISPLAY_IN_DESELECTED_TILE);
    // What the tile pushed when selected.
    EXPECT_EQ(field(selected, kStatus).text, "Selected");
    EXPECT_EQ(field(selected, kStatus).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(field(selected, kPassword).interactive, CPFIS_FOCUSED);
    EXPECT_EQ(field(selected, kPassword).text, "*****");

    // No password text anywhere in the record.
    for (const auto& record : session.log().records()) {
        // The pushed text would appear in the arguments of an event call, the one read from the
        // tile in the output of a read. So the two are searched for in different places.
        EXPECT_EQ(record.arguments.find("typed"), std::string::npos) << record.method;
        EXPECT_EQ(record.output.find("\"pw\""), std::string::npos) << record.method;
    }
}

// ---- Tile events --------------------------------------------------------------------------------

struct EventsCase {
    std::uint32_t major;
    std::uint32_t minor;
    // Whether the host's sink offers the second events interface, which came with Windows 8,
    // version 6.2.
    bool events2;
};

class TileEventsTest : public SessionTest, public ::testing::WithParamInterface<EventsCase> {};

TEST_P(TileEventsTest, SinkRecordsEveryChangeAndOffersTheWindows8EventsFrom62)
{
    qvsim::OsVersionRecord version;
    // Has to be set before the session plays, since the tile asks the sink for the newer interface
    // while it is being selected.
    version.majorVersion = GetParam().major;
    version.minorVersion = GetParam().minor;
    qvsim::setOsVersionRecord(version);
    Session session(sample());
    ASSERT_TRUE(session.play());

    const auto events = recordsOf(session, "tile 1 events");
    ASSERT_FALSE(events.empty());
    // The tile asks for the newer interface before it pushes anything. The answer decides whether
    // the changes below come wrapped in a Begin and End pair.
    EXPECT_EQ(events.front().method, "QueryInterface");
    EXPECT_EQ(events.front().arguments, "IID_ICredentialProviderCredentialEvents2");
    EXPECT_EQ(*events.front().result, GetParam().events2 ? S_OK : E_NOINTERFACE);

    struct Expected {
        const char* method;
        // Empty for the Begin and End calls, which concern the whole tile and name no field.
        std::optional<DWORD> field;
        const char* arguments;
    };
    std::vector<Expected> expected = {
        {"SetFieldString", kStatus, "\"Selected\""},
        {"SetFieldState", kStatus, "CPFS_DISPLAY_IN_SELECTED_TILE"},
        {"SetFieldString", kPassword, "\"*****\""},
        {"SetFieldInteractiveState", kPassword, "CPFIS_FOCUSED"},
    };
    // The four changes are the same on all versions; only the pair around them is added. That
    // makes six expected records with the newer interface and four without.
    if (GetParam().events2) {
        expected.insert(expected.begin(), {"BeginFieldUpdates", std::nullopt, ""});
        expected.push_back({"EndFieldUpdates", std::nullopt, ""});
    }
    // One more than expected because of the leading QueryInterface: seven records with the newer
    // interface, five without. The loop below shifts its index by one for the same reason.
    ASSERT_EQ(events.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& event = events[i + 1];
        EXPECT_EQ(event.method, expected[i].method);
        EXPECT_EQ(event.fieldId, expected[i].field) << event.method;
        EXPECT_EQ(event.arguments, expected[i].arguments) << event.method;
        EXPECT_EQ(event.direction, CallDirection::ToHost);
        EXPECT_EQ(event.threadId, hostThread_);
        EXPECT_EQ(*event.result, S_OK);
        // events[i] is the record just before this one, so the sequence numbers must rise strictly
        // from the QueryInterface on.
        EXPECT_GT(event.sequence, events[i].sequence);
    }
    // Tile 0 was never selected: it pushed nothing.
    EXPECT_TRUE(recordsOf(session, "tile 0 events").empty());
    session.unload();
    EXPECT_TRUE(session.report().clean()) << session.report().problems().front();
}

// 6.1 and 6.2 stand on the two sides of the switch. 10.0 has a lower minor number than 6.2, so a
// comparison by the minor version alone would fail there.
INSTANTIATE_TEST_SUITE_P(Versions, TileEventsTest,
                         ::testing::Values(EventsCase{6, 1, false}, EventsCase{6, 2, true},
                                           EventsCase{6, 3, true}, EventsCase{10, 0, true}),
                         [](const ::testing::TestParamInfo<EventsCase>& info) {
                             return "Windows" + std::to_string(info.param.major) + "_" +
                                    std::to_string(info.param.minor);
                         });

// ---- New enumerations ---------------------------------------------------------------------------

TEST_F(SessionTest, CredentialsChangedInsideACallIsAnsweredAfterTheCallReturns)
{
    behave("changed-on-select");
    Session session(sample());
    // Done step by step instead of with play(), which would select the default tile itself. The &&
    // stops at the first step that is refused.
    ASSERT_TRUE(session.load() && session.createProvider() && session.setUsageScenario() &&
                session.advise() && session.readDescriptors() && session.enumerate());
    ASSERT_TRUE(session.select(1));

    const auto changed = position(session, "provider events.CredentialsChanged");
    // position() gives -1 for a missing call, which must not be used as an index.
    ASSERT_GE(changed, 0);
    const auto records = session.log().records();
    EXPECT_EQ(records[changed].threadId, hostThread_);
    EXPECT_EQ(records[changed].arguments,
              "context " + qvlogonui::hexText(qvlogonui::ADVISE_CONTEXT));
    EXPECT_LT(position(session, "tile 1.SetSelected"), changed);
    // Nothing was enumerated inside the callback.
    EXPECT_EQ(position(session, "provider.GetCredentialCount", 1), -1);

    // The pending request is answered here, once the module's call has returned to the host.
    ASSERT_TRUE(session.processEvents());
    const auto second = position(session, "provider.GetCredentialCount", 1);
    EXPECT_EQ(session.log().records()[second].threadId, hostThread_);
    // The old tiles went first.
    EXPECT_LT(position(session, "tile 1.Release"), second);

    // The new tiles are fresh and unselected.
    const auto tiles = session.tiles();
    ASSERT_EQ(tiles.size(), 2u);
    // The selection is not carried over: a new enumeration starts without a selected tile, and the
    // caller has to select again.
    EXPECT_FALSE(tiles[0].selected || tiles[1].selected);
    session.unload();
    EXPECT_TRUE(session.report().clean()) << session.report().problems().front();
}

TEST_F(SessionTest, CredentialsChangedFromAnotherThreadIsAnsweredOnTheHostThread)
{
    behave("changed-from-thread");
    Session session(sample());
    ASSERT_TRUE(session.load() && session.createProvider() && session.setUsageScenario() &&
                session.advise() && session.readDescriptors() && session.enumerate());
    EXPECT_FALSE(session.processEvents());  // nothing asked yet
    ASSERT_TRUE(session.select(1));
    // The bound only keeps a broken run from hanging; the wait ends as soon as the module's thread
    // has made its call.
    ASSERT_TRUE(session.waitForCredentialsChanged(std::chrono::seconds(10)));
    EXPECT_TRUE(session.processEvents());
    // The first call used up the request, so the second finds nothing to do and must not enumerate
    // again.
    EXPECT_FALSE(session.processEvents());  // one change, one enumeration

    const auto records = session.log().records();
    const auto changed = position(session, "provider events.CredentialsChanged");
    ASSERT_GE(changed, 0);
    // The callback is recorded on the module's thread, while the enumeration that answers it runs
    // on the host's. Provider and tiles are thus called from one thread only.
    EXPECT_NE(records[changed].threadId, hostThread_);
    const auto second = position(session, "provider.GetCredentialCount", 1);
    ASSERT_GE(second, 0);
    EXPECT_EQ(records[second].threadId, hostThread_);
    session.unload();
    EXPECT_TRUE(session.report().clean()) << session.report().problems().front();
}

// ---- Refusals -----------------------------------------------------------------------------------

struct RefusalCase {
    const char* behaviour;
    std::vector<std::string> calls;  // calls into the module, without the field reads
    // Whether the end-of-session check finds nothing. Refusing a scenario or an enumeration is a
    // legal answer; refusing the attach counts as a problem.
    bool clean;
};

class RefusalTest : public SessionTest, public ::testing::WithParamInterface<RefusalCase> {};

// The whole call list is compared, so a step made after the refusal fails the case, and so does a
// release that is left out.
TEST_P(RefusalTest, PlayStopsWhereTheModuleRefusesAndRecordsTheAnswer)
{
    behave(GetParam().behaviour);
    Session session(sample());
    EXPECT_FALSE(session.play());
    session.unload();
    EXPECT_EQ(moduleCalls(session), GetParam().calls);
    EXPECT_EQ(session.report().clean(), GetParam().clean);
    EXPECT_TRUE(session.tiles().empty());
}

const std::vector<std::string> kStart = {"module.DllMain", "module.DllGetClassObject",
                                         "factory.CreateInstance", "factory.Release",
                                         "provider.SetUsageScenario"};

// Puts a case's own ending behind the calls that each played provider gets first. It works on a
// copy, so kStart stays as it is.
std::vector<std::string> startThen(std::vector<std::string> rest)
{
    std::vector<std::string> all = kStart;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// The longer common beginning, for a provider that accepts the scenario and answers for its eight
// descriptors.
std::vector<std::string> descriptorsThen(std::vector<std::string> rest)
{
    std::vector<std::string> all =
        startThen({"provider.QueryInterface", "provider.SetUserArray", "provider.Release",
                   "provider.Advise", "provider.GetFieldDescriptorCount"});
    all.insert(all.end(), 8, "provider.GetFieldDescriptorAt");
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// The teardown undoes only what was done: a provider that refused its scenario was not advised and
// gets no UnAdvise, one that refused the enumeration was and does. After a refused attach the
// second DllMain is the detach, with no DllCanUnloadNow before it.
INSTANTIATE_TEST_SUITE_P(
    Answers, RefusalTest,
    ::testing::Values(
        // A provider that refuses the scenario is released at once.
        RefusalCase{"refuse-scenario",
                    startThen({"provider.Release", "module.DllCanUnloadNow", "module.DllMain"}),
                    true},
        RefusalCase{"refuse-enumeration",
                    descriptorsThen({"provider.GetCredentialCount", "provider.UnAdvise",
                                     "provider.Release", "module.DllCanUnloadNow",
                                     "module.DllMain"}),
                    true},
        // Told to detach at once, as the loader does.
        RefusalCase{"refuse-attach", {"module.DllMain", "module.DllMain"}, false}),
    qvtest::behaviourName<RefusalCase>);

TEST_F(SessionTest, RefusedAnswersAreRecordedWithTheirCodes)
{
    behave("refuse-enumeration");
    Session session(sample());
    session.play();
    const auto records = session.log().records();
    const auto& count = records[position(session, "provider.GetCredentialCount")];
    EXPECT_EQ(*count.result, E_NOTIMPL);
    // The sequence number comes from the record, the thread from the fixture. The rest is fixed
    // text: the direction sign, the call, and the answer both by name and as a number.
    EXPECT_EQ(qvlogonui::recordText(count),
              "#" + std::to_string(count.sequence) + " t" + std::to_string(hostThread_) +
                  " > provider.GetCredentialCount() -> E_NOTIMPL (0x80004001)");
    EXPECT_FALSE(session.credentialCount());
}

TEST_F(SessionTest, ModuleThatCannotBeLoadedIsReported)
{
    Session session({"/nonexistent/libmodule.so"});
    EXPECT_FALSE(session.play());
    session.unload();
    // Nothing is logged because no call reached a module; the failure can be seen in the report
    // alone.
    EXPECT_TRUE(session.log().records().empty());
    ASSERT_FALSE(session.report().clean());
    EXPECT_NE(session.report().problems().front().find("/nonexistent/libmodule.so"),
              std::string::npos);
}

// ---- The end-of-session check -------------------------------------------------------------------

struct FaultCase {
    const char* behaviour;
    std::size_t count;    // problems reported
    const char* problem;  // a part of each
};

// What a faulty module left behind is freed by the test, once reported.
void freeLeftBlocks(const Session& session)
{
    // Call it only after the report has been checked. The blocks belong to the test process and
    // would otherwise stay live after the test; when nothing was left behind, the loop does
    // nothing.
    for (const auto& block : session.report().liveBlocks)
        CoTaskMemFree(const_cast<void*>(block.address));
}

class FaultTest : public SessionTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, EndOfSessionCheckReportsWhatTheModuleLeftBehind)
{
    behave(GetParam().behaviour);
    Session session(sample());
    // The answer is ignored because the faults differ in it: a module that throws ends the play
    // early, a leaked block does not have to.
    session.play();
    session.unload();
    const auto problems = session.report().problems();
    // Comes before the loop because an empty list would pass the loop without checking anything.
    EXPECT_EQ(problems.size(), GetParam().count);
    for (const auto& problem : problems)
        EXPECT_NE(problem.find(GetParam().problem), std::string::npos) << problem;
    freeLeftBlocks(session);
}

// The counts follow how the faults are reported: the wrongly allocated title is reported once for
// each of the two tiles, while the two kept sink references share one problem.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(
        FaultCase{"leak-block", 1, "1 live CoTaskMem block:"},
        FaultCase{"double-free", 1, "the block had been freed already"},
        // The title of each tile.
        FaultCase{"foreign-string", 2, "CoTaskMemAlloc never handed out this pointer"},
        FaultCase{"keep-sink", 1, "still holds 2 reference(s) to the host's event sinks"},
        FaultCase{"keep-lock", 1, "DllCanUnloadNow answered S_FALSE"},
        FaultCase{"throw", 1, "an exception left the module: sample failure"}),
    qvtest::behaviourName<FaultCase>);

// A thread of the module still runs when the last object is gone: the unload waits until the
// thread has left the module's code, then unloads it (unloading earlier would crash the process).
TEST_F(SessionTest, UnloadWaitsForThreadsOfTheModule)
{
    behave("busy-thread");
    Session session(sample());
    session.play();
    session.unload();

    std::vector<HRESULT> answers;
    for (const auto& record : recordsOf(session, "module"))
        if (record.method == "DllCanUnloadNow") answers.push_back(*record.result);
    // Asked twice: the first time while the thread is still at work, the second time after it has
    // ended. Only the second answer lets the module go.
    EXPECT_EQ(answers, (std::vector<HRESULT>{S_FALSE, S_OK}));
    EXPECT_TRUE(session.report().unloaded);
    EXPECT_TRUE(session.report().clean()) << session.report().problems().front();
    EXPECT_EQ(qvsim::moduleThreadsRunning(), 0u);
}

// Bound on waits for what must happen; only a failing test reaches it.
constexpr std::chrono::seconds kMustHappenWithin{30};

// Polls `done` until it holds or `within` has passed; what it gave last.
template <class Done>
bool within(std::chrono::milliseconds bound, Done done)
{
    // Measured with the steady clock, so setting the system time during a test neither shortens
    // nor lengthens the wait.
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        // Asks once more after the bound has passed, so a condition that came true during the last
        // sleep still counts.
        if (std::chrono::steady_clock::now() >= until) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// New threads of the module wait before their first instruction, as threads the system has not
// scheduled yet, until released; at the latest at the end of the test, which then waits for
// them to end (the module stays loaded while they run), so the next case starts without them.
class HeldThreadStarts {
public:
    HeldThreadStarts() { qvsim::holdModuleThreadStarts(); }
    // Releasing comes first, since a held thread could not end and the wait would run into its
    // bound. EXPECT is used because a destructor cannot contain an ASSERT, which returns from the
    // function.
    ~HeldThreadStarts()
    {
        release();
        EXPECT_TRUE(within(kMustHappenWithin, [] { return qvsim::moduleThreadsRunning() == 0; }))
            << qvsim::moduleThreadsRunning() << " thread(s) of the module still run";
    }
    // A copy would let the threads go in its own destructor while the original is still meant to
    // hold them.
    HeldThreadStarts(const HeldThreadStarts&) = delete;
    HeldThreadStarts& operator=(const HeldThreadStarts&) = delete;

    // A test may call this early, and the destructor calls it again, so releasing twice has to do
    // no harm.
    void release() { qvsim::releaseModuleThreadStarts(); }
};

std::vector<HRESULT> canUnloadNowAnswers(const Session& session)
{
    std::vector<HRESULT> answers;
    for (const auto& record : recordsOf(session, "module"))
        if (record.method == "DllCanUnloadNow" && record.result) answers.push_back(*record.result);
    return answers;
}

// The module's thread exists but has not yet run its first instruction when LogonUI lets go of
// the last object: the module is still in use (the thread holds its count from its creation),
// so the unload waits, neither telling the module to detach nor unloading it, until the thread
// has run and ended.
TEST_F(SessionTest, UnloadWaitsForAThreadOfTheModuleThatHasNotRunYet)
{
    behave("busy-thread");
    // Declared before the session, so it has to be in place before the module creates its thread
    // and is destroyed after the session has ended.
    HeldThreadStarts held;
    Session session(sample());
    session.play();
    ASSERT_TRUE(within(kMustHappenWithin, [] { return qvsim::heldModuleThreadStarts() == 1; }))
        << "the module's thread was created";
    EXPECT_EQ(qvsim::moduleThreadsRunning(), 1u) << "it counts before its first instruction";

    // On its own thread because the unload blocks until the module's thread has ended, and that
    // thread runs only after this one has released it.
    auto unloading = std::async(std::launch::async, [&] { session.unload(); });
    // Kept in a variable instead of asserted at once. Leaving the test here would destroy the
    // future first, whose destructor waits for the unload, while the module's thread would still
    // be held.
    const bool asked =
        within(kMustHappenWithin, [&] { return !canUnloadNowAnswers(session).empty(); });
    // Here false is the good result, so a passing run spends the full 300 ms on it.
    const bool endedWhileHeld = within(std::chrono::milliseconds(300), [&] {
        return unloading.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    // Taken before the release; afterwards the detach could already be in the list and the checks
    // below would prove nothing.
    const std::vector<std::string> callsWhileHeld = moduleCalls(session);
    held.release();
    // Waits for the unload to end and passes on an exception it may have thrown. From here on the
    // report and the log no longer change.
    unloading.get();

    ASSERT_TRUE(asked) << "the unload asked DllCanUnloadNow";
    EXPECT_FALSE(endedWhileHeld) << "the unload ended while the thread had not run";
    EXPECT_EQ(std::count(callsWhileHeld.begin(), callsWhileHeld.end(), "module.DllMain"), 1)
        << "only the attach before the thread ended";
    EXPECT_EQ(callsWhileHeld.back(), "module.DllCanUnloadNow");
    // The first answer was given while the thread was held, the second after it had ended; the
    // detach checked below comes after both.
    EXPECT_EQ(canUnloadNowAnswers(session), (std::vector<HRESULT>{S_FALSE, S_OK}));
    const auto records = session.log().records();
    EXPECT_EQ(records.back().method, "DllMain");
    EXPECT_EQ(records.back().arguments, "DLL_PROCESS_DETACH");
    EXPECT_TRUE(session.report().unloaded);
    EXPECT_TRUE(session.report().clean()) << session.report().problems().front();
}

struct BusyThreadCase {
    const char* name;
    // Decides whether the test lets the thread go before the unload. The expected report is the
    // same either way.
    bool started;  // the thread has run its first instruction
};

class BusyThreadTest : public SessionTest, public ::testing::WithParamInterface<BusyThreadCase> {};

// The module's thread outlasts the wait, running or not yet run: past the bound the module is
// reported busy and stays as it is, neither told to detach nor unloaded.
TEST_P(BusyThreadTest, ModuleWhoseThreadOutlastsTheWaitIsReportedBusyAndStaysAttached)
{
    behave("busy-thread");
    HeldThreadStarts held;
    SessionOptions options = sample();
    // Short, so that the wait runs out quickly. In the case with a running thread, the thread has
    // to work for longer than these 10 ms.
    options.moduleThreadWait = std::chrono::milliseconds(10);
    Session session(options);
    session.play();
    ASSERT_TRUE(within(kMustHappenWithin, [] { return qvsim::heldModuleThreadStarts() == 1; }));
    if (GetParam().started) {
        held.release();
        // No thread held any more means that it has really started, not just that it has been
        // allowed to.
        ASSERT_TRUE(within(kMustHappenWithin, [] { return qvsim::heldModuleThreadStarts() == 0; }));
    }
    session.unload();

    EXPECT_FALSE(session.report().unloaded);
    // Both problems have the same cause: the thread is counted as running, and it also keeps the
    // module's own answer at S_FALSE. They are compared in order.
    EXPECT_EQ(session.report().problems(),
              (std::vector<std::string>{
                  "the module is busy: 1 thread(s) of the module still running",
                  "DllCanUnloadNow answered S_FALSE after the last release"}));
    const auto calls = moduleCalls(session);
    // Unloading code that a thread is still running would crash the process. So the module stays
    // attached, and the held starts' destructor later waits for the thread to end.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "module.DllMain"), 1) << "only the attach";
    EXPECT_EQ(calls.back(), "module.DllCanUnloadNow");
}

INSTANTIATE_TEST_SUITE_P(Threads, BusyThreadTest,
                         ::testing::Values(BusyThreadCase{"Running", true},
                                           BusyThreadCase{"NotYetRun", false}),
                         [](const ::testing::TestParamInfo<BusyThreadCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(SessionTest, LiveBlockReportNamesTheBlockLeftBehind)
{
    behave("leak-block");
    Session session(sample());
    session.play();
    session.unload();
    const auto& report = session.report();
    ASSERT_EQ(report.liveBlocks.size(), 1u);
    EXPECT_EQ(report.liveBlocks.front().size, 24u);
    // Called with the serial just before the block's, the report has to give the same text the
    // session stored. This must be compared before the block is freed below.
    EXPECT_EQ(report.coTaskMemReport, qvsim::coTaskMemReport(report.liveBlocks.front().serial - 1));
    freeLeftBlocks(session);
}

TEST_F(SessionTest, ExceptionFromTheModuleEndsThePlayAndTheTeardownStillRuns)
{
    behave("throw");
    Session session(sample());
    EXPECT_FALSE(session.play());
    // After the exception there is no tile to select, and the session says so instead of calling
    // into the module again.
    EXPECT_FALSE(session.select(0));
    session.unload();
    const auto records = session.log().records();
    const auto& thrown = records[position(session, "provider.GetCredentialAt")];
    // The exception is caught at the border to the module and its text is kept in the record. The
    // result stays empty, because the call did not return an HRESULT.
    EXPECT_EQ(thrown.escaped, "sample failure");
    EXPECT_FALSE(thrown.result);
    // The teardown still runs to the detach, so one failing call does not leave the module loaded.
    EXPECT_EQ(moduleCalls(session).back(), "module.DllMain");
    EXPECT_TRUE(session.report().unloaded);
}

}  // namespace
