// The enumeration's refresh path and its default tile, on lists of test tiles: an auto-submit
// names its tile with auto-logon while that tile is in the list, the last user's tile with the
// last method is the default otherwise, and GetCredentialAt hands out LogonUI's reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "provider/provider.h"
#include "runtime/log.h"
#include "storage/preferences.h"
#include "tests/mfa/mfa_fixture.h"
#include "tests/support/stderr_capture.h"

namespace {

using kestrov::RefreshEvent;
using kestrov::RefreshEventType;
using kestrov::RefreshReason;
using qvtest::LogLine;
using qvtest::mfa::TestMfaTile;

// Tests play both sides of an enumeration: they put tiles in the provider's list by hand, raise an
// auto-submit through the event handler, then ask for the count and default tile as LogonUI would.
// The pending refresh reason lives in the provider from the handler call until a successful
// count() consumes it, so the event has to come first, and again before each further count that
// should see it.
class DefaultTileTest : public qvtest::mfa::MfaTileTest {
protected:
    void SetUp() override
    {
        MfaTileTest::SetUp();
        installWithProvider();
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when SetUp failed, so provider_ may still be null here.
        if (provider_ != nullptr) {
            // The tiles were made with provider_ as their owner, so the lists are emptied before
            // the base class tears down.
            provider_->setCredentialsForTest({});
            provider_->setUsersForTest({});
        }
        MfaTileTest::TearDown();
    }

    std::shared_ptr<kestrov::Credential> madeTile(std::shared_ptr<kestrov::User> user)
    {
        auto [tile, hr] = kestrov::Credential::create<TestMfaTile>(
            CPUS_LOGON, DWORD{0}, static_cast<kestrov::CredentialOwner*>(provider_),
            std::move(user));
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(hr, S_OK);
        return tile;
    }

    static std::shared_ptr<kestrov::User> bob()
    {
        return std::make_shared<kestrov::User>("bob", "CORP",
                                               "S-1-5-21-1004336348-1177238915-682003330-1202");
    }

    struct Answer {
        HRESULT hr;
        DWORD count, defaultTile;
        BOOL autoLogon;
    };
    Answer count()
    {
        // Everything starts at zero, so an index of 1 or a TRUE in the answer can only have come
        // from the call.
        Answer a{};
        a.hr = provider_->GetCredentialCount(&a.count, &a.defaultTile, &a.autoLogon);
        return a;
    }

    void autoSubmit(const std::string& id)
    {
        // The handler is called directly, on the test's thread, so the reason is already pending
        // when this returns.
        provider_->_autoSubmitCredEventHandler(
            {RefreshEventType::AutoSubmit, std::make_shared<std::string>(id)});
    }
};

TEST_F(DefaultTileTest, NullOutPointersAreRefusedAndChangeNothing)
{
    // 7 is neither TRUE nor FALSE and not an index the test expects, so a write by a refused call
    // would show.
    DWORD count = 7, defaultTile = 7;
    BOOL autoLogon = 7;
    // Leaves a request pending, to show below that a refused call does not consume it.
    autoSubmit("kept");
    EXPECT_EQ(provider_->GetCredentialCount(nullptr, &defaultTile, &autoLogon), E_INVALIDARG);
    EXPECT_EQ(provider_->GetCredentialCount(&count, nullptr, &autoLogon), E_INVALIDARG);
    EXPECT_EQ(provider_->GetCredentialCount(&count, &defaultTile, nullptr), E_INVALIDARG);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(defaultTile, 7u);
    EXPECT_EQ(autoLogon, 7);
    EXPECT_EQ(provider_->peekRefreshReason().reason, RefreshReason::AutoSubmit);
}

TEST_F(DefaultTileTest, AnAutoSubmitNamesItsTileOnlyWhileThatTileIsInTheList)
{
    const auto first = madeTile(alice());
    const auto second = madeTile(bob());
    provider_->setCredentialsForTest({first, second});
    const std::string secondId = second->getId();
    std::string upper = secondId;
    // The cast to unsigned char matters: std::toupper is undefined for a negative char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An id without letters would equal its upper-case form, and the third case below would then
    // repeat the first.
    ASSERT_NE(upper, secondId);

    // Ids are compared exactly. Only the first row matches a tile, at index 1; the other two fall
    // back to index 0 without auto-logon.
    const struct {
        const char* name;
        std::string id;
        DWORD defaultTile;
        BOOL autoLogon;
    } cases[] = {
        {"tile in the list", secondId, 1, TRUE},
        {"id of an earlier list", "gone-tile", 0, FALSE},
        {"id in other letter case", upper, 0, FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sent anew for each case, because the count() of the case before consumed the reason.
        autoSubmit(c.id);
        qvtest::StderrCapture capture;
        const Answer a = count();
        EXPECT_EQ(a.hr, S_OK);
        EXPECT_EQ(a.count, 2u);
        EXPECT_EQ(a.defaultTile, c.defaultTile);
        EXPECT_EQ(a.autoLogon, c.autoLogon);
        // The list is not rebuilt, and the reason is consumed either way.
        const auto tiles = provider_->credentialsSnapshot();
        ASSERT_EQ(tiles.size(), 2u);
        EXPECT_EQ(tiles[0], first);
        EXPECT_EQ(tiles[1], second);
        EXPECT_EQ(provider_->peekRefreshReason().reason, RefreshReason::None);
        // The log line must name the tile that was really chosen: second with "idx: 1" in the
        // first case, first with "idx: 0" in the others.
        const auto defaultId = (c.defaultTile == 1 ? second : first)->getId();
        EXPECT_TRUE(has(lines(capture), "INFO",
                        "Added 2 credentials, default: '" + defaultId + "' idx: " +
                            std::to_string(c.defaultTile)));
        EXPECT_TRUE(has(lines(capture), "DEBUG", "Releasing previous credentials: 2"));
    }
}

TEST_F(DefaultTileTest, TheLastUsersTileWithTheLastMethodIsTheDefault)
{
    const auto aliceUser = alice();
    const auto bobUser = bob();
    const auto bobTile = madeTile(bobUser);
    const auto aliceTile = madeTile(aliceUser);
    // Alice's tile goes second on purpose: finding her gives 1, which cannot be mistaken for the
    // fallback index 0.
    provider_->setCredentialsForTest({bobTile, aliceTile});

    {
        qvtest::StderrCapture capture;
        // Neither user is marked as the last one yet, so the search gives up with a DEBUG line and
        // answers 0.
        provider_->setUsersForTest({bobUser, aliceUser});
        EXPECT_EQ(provider_->_getDefaultCredentialIndex(), 0);
        EXPECT_TRUE(has(lines(capture), "DEBUG", "Could not load last used logged-in user"));
    }

    aliceUser->setLastUser(true);
    // The method is stored under the user's logon name, so it counts for alice alone. Both halves
    // now point at her tile, index 1.
    nc::Preferences(aliceUser->getLogonName()).SetLastUsedAuthenticationMethod(nc::kPassword);
    EXPECT_EQ(provider_->_getDefaultCredentialIndex(), 1);
    // A card change prefers the smart-card method: no tile has it here.
    EXPECT_EQ(provider_->_getDefaultCredentialIndex(RefreshReason::SmartcardChanged), 0);
}

TEST_F(DefaultTileTest, UsersWhoseDomainsDifferOnlyInLetterCaseAreTheSameUser)
{
    const std::string sid = "S-1-5-21-1-2-3-1001";
    auto a = std::make_shared<kestrov::User>("demo", "CORP", sid);
    // The constructor gets only the flat name; assigning the domain adds the DNS name, so both can
    // be compared.
    a->domain = nc::domain::Domain("CORP", "corp.example.com");
    auto b = std::make_shared<kestrov::User>("demo", "corp", sid);
    b->domain = nc::domain::Domain("corp", "CORP.EXAMPLE.COM");
    EXPECT_TRUE(kestrov::Provider::_sameUser(*a, *b));

    // Each row changes one field of user a and keeps the rest, so a failure points at the field
    // that was ignored. "Demo" against "demo" shows that letter case does count in the user name,
    // unlike in the domain.
    const struct {
        const char* name;
        std::string userName, sid, flat, dns;
    } differing[] = {
        {"name", "Demo", sid, "CORP", "corp.example.com"},
        {"sid", "demo", "S-1-5-21-1-2-3-1002", "CORP", "corp.example.com"},
        {"flat name", "demo", sid, "OTHER", "corp.example.com"},
        {"dns name", "demo", sid, "CORP", "other.example.com"},
    };
    for (const auto& d : differing) {
        SCOPED_TRACE(d.name);
        auto c = std::make_shared<kestrov::User>(d.userName, d.flat, d.sid);
        c->domain = nc::domain::Domain(d.flat, d.dns);
        EXPECT_FALSE(kestrov::Provider::_sameUser(*c, *a));
    }
}

TEST_F(DefaultTileTest, GetCredentialAtHandsOutLogonUIsReferenceWithinTheList)
{
    const auto tile = madeTile(alice());
    provider_->setCredentialsForTest({tile});
    const std::int64_t before = tile->useCount();
    ICredentialProviderCredential* handed = nullptr;
    // With one tile the only valid index is 0, so 1 is the first one past the end.
    EXPECT_EQ(provider_->GetCredentialAt(1, &handed), E_INVALIDARG);
    EXPECT_EQ(handed, nullptr);
    EXPECT_EQ(provider_->GetCredentialAt(0, nullptr), E_INVALIDARG);
    ASSERT_EQ(provider_->GetCredentialAt(0, &handed), S_OK);
    void* expected = nullptr;
    ASSERT_EQ(tile->QueryInterface(IID_ICredentialProviderCredential, &expected), S_OK);
    // QueryInterface added a reference of its own. It is dropped at once, so that the use count
    // below shows just the one GetCredentialAt handed out.
    static_cast<IUnknown*>(expected)->Release();
    EXPECT_EQ(static_cast<void*>(handed), expected);
    EXPECT_EQ(tile->useCount(), before + 1);
    handed->Release();
}

// LogonUI calls it once per tile at every enumeration: its scope trace is a TRACE line, left out
// at DEBUG.
TEST_F(DefaultTileTest, GetCredentialAtTracesItsIndexAtTrace)
{
    provider_->setCredentialsForTest({madeTile(alice())});
    // Only the head and the tail are matched, so the test does not depend on what the trace writes
    // between them.
    const auto opening = [](const LogLine& line) {
        return line.text.starts_with("> kestrov::Provider::GetCredentialAt") &&
               line.text.ends_with("(dwIndex=0)");
    };
    for (const int level : {nc::logging::DEBUG, nc::logging::TRACE}) {
        SCOPED_TRACE(level);
        // The level is global to the process. The ASSERT in the lambda below leaves only the
        // lambda, so the old level is put back even when it fails.
        const int kept = nc::logging::exchangeLevel(level);
        const auto logged = qvtest::unindented(qvtest::logged([&] {
            ICredentialProviderCredential* handed = nullptr;
            ASSERT_EQ(provider_->GetCredentialAt(0, &handed), S_OK);
            handed->Release();
        }));
        nc::logging::exchangeLevel(kept);
        const auto opened = std::find_if(logged.begin(), logged.end(), opening);
        if (level == nc::logging::DEBUG) {
            // The dereference is evaluated only when the check fails, and then opened is not
            // end().
            EXPECT_EQ(opened, logged.end()) << *opened;
            continue;
        }
        ASSERT_NE(opened, logged.end());
        EXPECT_EQ(opened->level, "TRACE");
    }
}

// A tile's own auto-submit turns auto-logon on only while LogonUI's selection it was asked under
// stands when the enumeration answers: after LogonUI selected another tile, or deselected this
// one, or selected it anew, the enumeration names no tile to submit.
TEST_F(DefaultTileTest, ATilesAutoSubmitStandsOnlyWhileTheSelectionItWasAskedUnderDoes)
{
    const auto first = madeTile(alice());
    const auto second = madeTile(bob());
    provider_->setCredentialsForTest({first, second});
    // Each meanwhile is what LogonUI does between the tile's reading of its selection sequence and
    // the enumeration.
    const struct {
        const char* name;
        std::function<void()> meanwhile;
        BOOL autoLogon;
    } cases[] = {
        {"still selected", [] {}, TRUE},
        {"another tile selected", [&] {
             BOOL value = FALSE;
             EXPECT_EQ(first->SetSelected(&value), S_OK);
         }, FALSE},
        {"deselected", [&] { EXPECT_EQ(second->SetDeselected(), S_OK); }, FALSE},
        {"selected anew", [&] {
             BOOL value = FALSE;
             EXPECT_EQ(second->SetSelected(&value), S_OK);
         }, FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BOOL value = FALSE;
        // Every case begins with a fresh selection of second, whatever the case before left
        // behind.
        ASSERT_EQ(second->SetSelected(&value), S_OK);
        const auto sequence = second->selectionSequence();
        ASSERT_TRUE(sequence.has_value());
        c.meanwhile();
        // The sequence was read before meanwhile() ran, so in the last three cases the request
        // already carries an outdated one when it is pushed.
        provider_->pushAutoSubmitEvent(second->getId(), {second->serial(), *sequence});
        autoSubmit(second->getId());
        const Answer a = count();
        EXPECT_EQ(a.hr, S_OK);
        EXPECT_EQ(a.autoLogon, c.autoLogon);
        // The index is checked only where the submit stands; otherwise the default tile is not
        // this test's concern.
        if (c.autoLogon) EXPECT_EQ(a.defaultTile, 1u);
    }
}

}  // namespace
