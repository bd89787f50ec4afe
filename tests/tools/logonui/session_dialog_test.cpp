// The LogonUI stand-in's session against the sample module, in the test's process: the credential
// dialog as the host plays it (the caller's incoming credential handed to SetSerialization, no
// Connect and no ReportResult, the caller's check of the credential handed back), and the
// auto-logon of a new enumeration whose default tile is the tile still shown selected.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/advapi32.h"
#include "platform/sim/accounts.h"
#include "platform/sim/credentials.h"
#include "platform/sim/domain.h"
#include "platform/sim/domain_accounts.h"
#include "platform/sim/lsa.h"
#include "platform/sim/machine.h"
#include "platform/sim/identity.h"
#include "platform/wincred.h"
#include "tests/support/packed_logon_builder.h"
#include "tests/tools/logonui/sample_session_fixture.h"
#include "tests/tools/logonui/session_log_reads.h"
#include "tools/logonui/call_log.h"
#include "tools/logonui/session.h"

namespace {

using qvlogonui::Session;
using qvlogonui::SessionOptions;
using qvtest::moduleCalls;
using qvtest::position;

// The sample module's fields.
enum Field : DWORD { kPasswordField = 2, kHelp = 7 };

// Matches whole "object.method" strings, so "tile 2.Connect" does not count a longer method name.
// moduleCalls() leaves out the tiles' Get calls, and counting one of those here would give 0
// whatever the module was asked.
long count(const std::vector<std::string>& calls, const std::string& call)
{
    return static_cast<long>(std::count(calls.begin(), calls.end(), call));
}

// What the sample module's SetSerialization was handed in the credential dialog, read through its
// test export while the session has the module loaded.
struct DialogSerialization {
    qvtest::Bytes bytes;
    ULONG package = 0;
    CLSID clsid{};
};
// Reads in two calls: one without a buffer to learn the size, one to fetch the bytes. The result
// is empty when the module is not loaded, lacks the export or answers FALSE.
std::optional<DialogSerialization> dialogSerialization()
{
    // RTLD_NOLOAD gives a handle only to a module already in the process, so this reads the state
    // of the session's own copy and never loads a fresh one. It therefore has to run before
    // session.unload().
    void* module = dlopen(QV_SAMPLE_MODULE, RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) return std::nullopt;
    using Reader = BOOL (*)(BYTE*, ULONG, ULONG*, ULONG*, CLSID*);
    const auto read = reinterpret_cast<Reader>(dlsym(module, "QvSampleDialogSerialization"));
    std::optional<DialogSerialization> found;
    DialogSerialization received;
    ULONG size = 0;
    if (read != nullptr && read(nullptr, 0, &size, &received.package, &received.clsid)) {
        received.bytes.resize(size);
        // `size` goes in by value as the buffer's capacity and by address to receive the length.
        read(received.bytes.data(), size, &size, &received.package, &received.clsid);
        found = received;
    }
    // A successful dlopen counts as a reference even with RTLD_NOLOAD; keeping it would leave the
    // module loaded after the session's unload.
    dlclose(module);
    return found;
}

class CredentialDialog : public qvtest::SampleSessionTest {
protected:
    // Only the domain side is added here, for the cases that name CORP\jdoe; the local account
    // demo, which the tests use as well, is not.
    void SetUp() override
    {
        SampleSessionTest::SetUp();
        qvsim::setComputerName("QV-WKS01");
        qvsim::joinDomain("CORP", "corp.example.com");
        qvsim::addDomainAccount({"CORP", "jdoe", "", "S-1-5-21-1004336348-1177238915-682003330-1105",
                                 "", "Jd0e-Passw0rd"});
    }

    // The scenario is what makes a session the credential dialog; a session built from plain
    // SessionOptions refuses an incoming credential.
    static SessionOptions dialog()
    {
        SessionOptions options{QV_SAMPLE_MODULE};
        options.scenario = CPUS_CREDUI;
        return options;
    }
};

TEST_F(CredentialDialog, TheCallersCredentialIsPackedHandedInAfterTheScenarioAndFreed)
{
    // How a name is split before packing: "CORP\jdoe" parts at the backslash into domain CORP and
    // user jdoe, while a name in user@domain form stays whole as the user and leaves the domain
    // empty.
    const struct {
        const char16_t* name;
        const char16_t* domain;
        const char16_t* user;
    } cases[] = {
        {u".\\demo", u".", u"demo"},
        {u"CORP\\jdoe", u"CORP", u"jdoe"},
        {u"jdoe@corp.example.com", u"", u"jdoe@corp.example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user, c.user + std::char_traits<char16_t>::length(c.user)));
        // The list of pack flags must start empty for each case: the check below expects exactly
        // the two calls of this case, and the second case would otherwise see four.
        qvsim::reset();
        SessionOptions options = dialog();
        options.credUIIncoming = qvlogonui::CredUIIncoming{c.name, u"In-Passw0rd"};
        Session session(options);
        // The provider answers E_NOTIMPL, as the product's does in the dialog; the dialog goes on.
        ASSERT_FALSE(session.start());
        EXPECT_EQ(session.tiles().size(), 2u);

        // The outcome keeps two results apart: `error` is the host's own reason for not handing
        // the credential in, `setSerialization` the provider's answer. An empty error with
        // E_NOTIMPL means the credential was delivered and declined.
        const auto outcome = session.credUIIncomingOutcome();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->error, "");
        EXPECT_EQ(outcome->setSerialization, E_NOTIMPL);
        EXPECT_EQ(outcome->package, qvsim::negotiatePackageId());
        const auto received = dialogSerialization();
        ASSERT_TRUE(received);
        // The block as the public layout packs it: flags 0, the password in clear.
        EXPECT_EQ(received->bytes, qvtest::interactiveLogon({2, c.domain, c.user, u"In-Passw0rd",
                                                             true, 0}));
        EXPECT_EQ(outcome->size, received->bytes.size());
        EXPECT_EQ(received->package, qvsim::negotiatePackageId());
        EXPECT_EQ(received->clsid, GUID_NULL);
        EXPECT_EQ(qvsim::credPackFlags(), (std::vector<std::uint32_t>{0, 0}));  // probe, pack

        // Neighbours in this list are neighbours among calls into the module only; calls back to
        // the host and the tiles' Get calls are left out.
        const auto calls = moduleCalls(session);
        const auto at = std::find(calls.begin(), calls.end(), "provider.SetSerialization");
        ASSERT_NE(at, calls.end());
        EXPECT_EQ(*(at - 1), "provider.SetUsageScenario");
        // The report is read after the unload so that it covers the unloading too. The streamed
        // message is evaluated only when the check fails, so front() is not called on an empty
        // list of problems.
        session.unload();
        EXPECT_TRUE(session.report().clean()) << session.report().problems().front();
    }
}

// The refusal does not stop the session: start() runs as usual and the outcome exists, with its
// error set. The credential is turned down before it is packed, hence no pack flags and no
// SetSerialization.
TEST_F(CredentialDialog, OnlyTheDialogTakesAnIncomingCredential)
{
    SessionOptions options{QV_SAMPLE_MODULE};
    options.credUIIncoming = qvlogonui::CredUIIncoming{u".\\demo", u"In-Passw0rd"};
    Session session(options);
    ASSERT_FALSE(session.start());
    ASSERT_TRUE(session.credUIIncomingOutcome());
    EXPECT_EQ(session.credUIIncomingOutcome()->error,
              "only the credential dialog (CPUS_CREDUI) takes an incoming credential");
    EXPECT_EQ(count(moduleCalls(session), "provider.SetSerialization"), 0);
    EXPECT_TRUE(qvsim::credPackFlags().empty());
}

TEST_F(CredentialDialog, TheCallerChecksWhatTheDialogHandsBackWithoutConnectOrReportResult)
{
    // `serialization` tells the sample module what to hand back and `account` is the name the
    // caller should read from it. The wrong password differs in its last letter only, and the
    // protected one must give the same result as the one in clear.
    const struct {
        const char* name;
        const char* serialization;
        const char16_t* typed;
        const char* account;
        bool accepted;
        std::uint32_t error;
    } cases[] = {
        {"right password", "logon . demo", u"Demo-Passw0rd", ".\\demo", true, 0},
        {"wrong password", "logon . demo", u"Demo-Passw0rt", ".\\demo", false, ERROR_LOGON_FAILURE},
        {"protected password", "logon-protected . demo", u"Demo-Passw0rd", ".\\demo", true, 0},
        {"domain account", "logon CORP jdoe", u"Jd0e-Passw0rd", "CORP\\jdoe", true, 0},
        {"no logon", "bytes 0b00000000000000", u"", "", false, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The machine is not reset between cases, so that SetUp's domain account stays; only the
        // attempts are cleared, since each case expects its own single one.
        qvsim::clearLogonAttempts();
        serializations(c.serialization);
        Session session(dialog());
        ASSERT_FALSE(session.start());
        ASSERT_TRUE(session.select(kSerializingTile));
        ASSERT_TRUE(session.type(kPasswordField, c.typed));
        const auto outcome = session.submit();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->response, CPGSR_RETURN_CREDENTIAL_FINISHED);
        // Connect, LSA and ReportResult belong to a sign-in by LogonUI. In the dialog those parts
        // of the outcome stay empty and `caller` is filled instead.
        EXPECT_FALSE(outcome->connectable);
        EXPECT_FALSE(outcome->connect);
        EXPECT_FALSE(outcome->lsa);
        EXPECT_FALSE(outcome->reportResult);
        ASSERT_TRUE(outcome->caller);
        EXPECT_EQ(outcome->caller->account, c.account);
        EXPECT_EQ(outcome->caller->accepted, c.accepted);
        EXPECT_EQ(outcome->caller->error, c.error);
        EXPECT_EQ(session.credentialDialogAccount(),
                  c.accepted ? std::optional<std::string>(c.account) : std::nullopt);

        const auto calls = moduleCalls(session);
        EXPECT_EQ(count(calls, "tile 2.QueryInterface"), 0) << "the dialog connects no tile";
        EXPECT_EQ(count(calls, "tile 2.Connect"), 0);
        EXPECT_EQ(count(calls, "tile 2.ReportResult"), 0);
        // Nothing clears the LSA calls between the cases, so this also covers the cases before.
        EXPECT_TRUE(qvsim::lsaCalls().empty());
        const auto attempts = qvsim::logonAttempts();
        // An empty account marks the bytes that unpack to no logon: the caller stops with
        // ERROR_INVALID_PARAMETER before LogonUserW. A wrong password does get there and counts as
        // one attempt.
        if (c.account[0] != '\0') {
            ASSERT_EQ(attempts.size(), 1u);
            EXPECT_EQ(attempts[0].function, "LogonUserW");
            EXPECT_EQ(attempts[0].logonType, LOGON32_LOGON_INTERACTIVE);
            EXPECT_EQ(attempts[0].logonProvider, LOGON32_PROVIDER_DEFAULT);
        } else {
            EXPECT_TRUE(attempts.empty());
        }
        session.unload();
        EXPECT_TRUE(session.report().clean()) << session.report().problems().front();
        EXPECT_EQ(qvsim::openKernelHandles(), 0u) << "the caller closes the token";
    }
}

// A rejected second submit leaves the account of the first in place. signedInUser() stays empty
// throughout, because the dialog signs nobody in.
TEST_F(CredentialDialog, TheLastCredentialTheCallerAcceptedCounts)
{
    serializations("logon . demo");
    Session session(dialog());
    ASSERT_FALSE(session.start());
    ASSERT_TRUE(session.select(kSerializingTile));
    ASSERT_TRUE(session.type(kPasswordField, u"Demo-Passw0rd"));
    ASSERT_TRUE(session.submit());
    ASSERT_TRUE(session.type(kPasswordField, u"wrong"));
    ASSERT_TRUE(session.submit());
    EXPECT_EQ(session.credentialDialogAccount(), ".\\demo");
    EXPECT_FALSE(session.signedInUser());
}

// ---- Auto-logon after a new enumeration ---------------------------------------------------------

class AutoLogonAgain : public qvtest::SampleSessionTest {
protected:
    // Selects the serializing tile, types the password, and has the provider enumerate again
    // (its Help link asks for it from a thread of its own): that enumeration answers auto-logon
    // TRUE with the serializing tile as its default.
    void selectAndEnumerateAgain(Session& session)
    {
        // The request comes from the provider's own thread, so it is awaited first, with a bound
        // that turns a lost request into a failure instead of a hang; processEvents() then carries
        // out the enumeration. A failed ASSERT leaves only this helper, not the calling test.
        ASSERT_FALSE(session.start());
        ASSERT_TRUE(session.select(kSerializingTile));
        ASSERT_TRUE(session.type(kPasswordField, u"Demo-Passw0rd"));
        ASSERT_TRUE(session.click(kHelp));
        ASSERT_TRUE(session.waitForCredentialsChanged(std::chrono::seconds(10)));
        ASSERT_TRUE(session.processEvents());
    }
};

// With keep-tiles the new enumeration returns the same tile object, which the host recognises as
// the one selected. Selecting it again is left out, and the tile still has the typed password when
// it is submitted.
TEST_F(AutoLogonAgain, TheTileStillSelectedIsSubmittedWithoutBeingSelectedAgain)
{
    behave("keep-tiles,auto-logon-later");
    serializations("logon . demo");
    Session session(SessionOptions{QV_SAMPLE_MODULE});
    selectAndEnumerateAgain(session);

    // The test never calls submit(), so the one entry comes from the auto-logon.
    const auto submits = session.submits();
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_TRUE(submits[0].automatic);
    EXPECT_EQ(submits[0].tile, kSerializingTile);
    EXPECT_EQ(session.signedInUser(), ".\\demo") << "the password typed before counts";
    EXPECT_EQ(session.selectedTile(), kSerializingTile);
    const auto calls = moduleCalls(session);
    EXPECT_EQ(count(calls, "tile 2.SetSelected"), 1);
    EXPECT_EQ(count(calls, "tile 2.SetDeselected"), 0);
    session.unload();
    EXPECT_TRUE(session.report().clean()) << session.report().problems().front();
}

// Both objects are logged as "tile 2", since the name follows the place in the enumeration. The
// two SetSelected calls are thus the user's on the old tile and the host's on the new one.
TEST_F(AutoLogonAgain, ANewDefaultTileIsSelectedFirstAndTheOldOneIsHeldUntilCompared)
{
    // Each enumeration makes new tiles and releases the old: the default is another object.
    behave("auto-logon-later");
    serializations("logon . demo");
    Session session(SessionOptions{QV_SAMPLE_MODULE});
    selectAndEnumerateAgain(session);

    const auto submits = session.submits();
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_TRUE(submits[0].automatic);
    EXPECT_EQ(count(moduleCalls(session), "tile 2.SetSelected"), 2);
    // The new tile knows nothing of the password typed into the old one.
    EXPECT_FALSE(session.signedInUser());

    // The host held the old tile across the enumeration: its reference was the last, given back
    // once the new default had been compared with it.
    const long held = position(session, "tile 2.AddRef");
    // Index 1 is the second call: the first GetCredentialCount belongs to start(), as the first
    // SetSelected belongs to the user's choice.
    const long enumerated = position(session, "provider.GetCredentialCount", 1);
    const long selected = position(session, "tile 2.SetSelected", 1);
    // position() gives -1 for a missing call, which would pass the comparison below; this check
    // rules that out.
    ASSERT_GE(held, 0);
    EXPECT_LT(held, enumerated);
    // Taken before the unload: afterwards the new tile's final Release would be logged under the
    // same name and be found instead of the old one's.
    const auto records = session.log().records();
    long lastRelease = -1;
    // Each match overwrites the one before, leaving the last Release that brought the reference
    // count to 0. With no match the value stays -1 and the comparison with `selected` fails.
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].object == "tile 2" && records[i].method == "Release" &&
            records[i].result == 0)
            lastRelease = static_cast<long>(i);
    EXPECT_GT(lastRelease, selected);
    session.unload();
    EXPECT_TRUE(session.report().clean()) << session.report().problems().front();
}

}  // namespace
