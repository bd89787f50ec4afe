// The fallback provider LogonUI gets when the real one cannot start: its scenarios, descriptors,
// enumeration of its one tile, filter and COM identity.
#include "provider/crash_provider.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "com/module_references.h"
#include "credentials/crash_credential.h"
#include "platform/ole32.h"
#include "tests/provider/module_fixture.h"
#include "tests/support/cotaskmem_check.h"
#include "tests/support/fake_sinks.h"
#include "tests/support/packed_lsa_buffers.h"
#include "tiles/credential.h"

namespace {

using kestrov::CrashCredential;
using kestrov::CrashProvider;

// A crash tile whose set-up fails.
class FailingCrashCredential : public CrashCredential {
public:
    using CrashCredential::CrashCredential;
    // Construction succeeds and only the set-up reports failure, which takes a different path from
    // the makers further down that throw.
    HRESULT initialize() override { return E_FAIL; }
};

class CrashProviderTest : public qvtest::ModuleTest {
protected:
    // Whatever a test receives in COM task memory it gives back, once.
    qvtest::CoTaskMemCheck memory_;

    void TearDown() override
    {
        // The maker is set on the class, not on one provider, so a failing maker left in place
        // would reach the providers of later tests.
        CrashProvider::setTileMaker(nullptr);
        ModuleTest::TearDown();
    }

    // Hands the caller the one reference the new provider starts with; the test's last Release
    // must bring the count to zero, or the module reference count stays raised.
    static ICredentialProvider* create()
    {
        void* object = nullptr;
        EXPECT_EQ(CrashProvider::CreateInstance(IID_ICredentialProvider, &object), S_OK);
        return static_cast<ICredentialProvider*>(object);
    }

    // QueryInterface adds a reference that the caller must release. The cast from void* is
    // unchecked, so Interface and iid have to name the same interface.
    template <typename Interface>
    static Interface* face(ICredentialProvider* provider, const IID& iid)
    {
        void* object = nullptr;
        EXPECT_EQ(provider->QueryInterface(iid, &object), S_OK);
        return static_cast<Interface*>(object);
    }
};

// One provider takes the scenarios in turn, so the case after CPUS_CREDUI also shows that a
// refused scenario does not stop a later one from being accepted.
TEST_F(CrashProviderTest, EveryScenarioButTheCredentialDialogIsAccepted)
{
    ICredentialProvider* provider = create();
    const struct {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus;
        HRESULT result;
    } cases[] = {
        {CPUS_INVALID, S_OK},
        {CPUS_LOGON, S_OK},
        {CPUS_UNLOCK_WORKSTATION, S_OK},
        {CPUS_CHANGE_PASSWORD, S_OK},
        {CPUS_CREDUI, E_NOTIMPL},
        {CPUS_PLAP, S_OK},
    };
    for (const auto& c : cases) EXPECT_EQ(provider->SetUsageScenario(c.cpus, 0), c.result) << c.cpus;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
    EXPECT_EQ(provider->SetSerialization(&serialization), E_NOTIMPL);
    auto* filter = face<ICredentialProviderFilter>(provider, IID_ICredentialProviderFilter);
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION out{};
    EXPECT_EQ(filter->UpdateRemoteCredential(&serialization, &out), E_NOTIMPL);
    filter->Release();
    provider->Release();
}

// Even a well-formed remote logon is neither taken nor re-addressed.
TEST_F(CrashProviderTest, ARemoteLogonIsLeftToTheOtherProviders)
{
    ICredentialProvider* provider = create();
    ASSERT_EQ(provider->SetUsageScenario(CPUS_LOGON, 0), S_OK);
    // The block must outlive both calls below, since the serialization only points at its bytes.
    // The answer has to be the same E_NOTIMPL that an empty serialization gets, whatever the
    // content.
    qvtest::ExactBlock block(qvtest::interactiveLogon(2, u"CORP", u"alice", u"Pa55w0rd"));
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION in{};
    in.rgbSerialization = block.data();
    in.cbSerialization = block.size();
    EXPECT_EQ(provider->SetSerialization(&in), E_NOTIMPL);
    auto* filter = face<ICredentialProviderFilter>(provider, IID_ICredentialProviderFilter);
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION out{};
    EXPECT_EQ(filter->UpdateRemoteCredential(&in, &out), E_NOTIMPL);
    // out started zeroed, so a null pointer and a zero size show that the refused call left no
    // buffer behind for the caller to free.
    EXPECT_EQ(out.rgbSerialization, nullptr);
    EXPECT_EQ(out.cbSerialization, 0u);
    filter->Release();
    provider->Release();
}

TEST_F(CrashProviderTest, DescriptorsAreTheCrashTiles)
{
    ICredentialProvider* provider = create();
    DWORD count = 0;
    EXPECT_EQ(provider->GetFieldDescriptorCount(&count), S_OK);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(provider->GetFieldDescriptorCount(nullptr), E_INVALIDARG);
    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptor = nullptr;
    // With four fields the valid indexes run from 0 to 3: this asks for the last one, and index 4
    // below is the first to be refused.
    ASSERT_EQ(provider->GetFieldDescriptorAt(3, &descriptor), S_OK);
    const qvtest::ReceivedDescriptor received(descriptor);
    EXPECT_EQ(received->dwFieldID, 3u);
    // Cleared because it still points at the descriptor received above; otherwise the null check
    // after the refused call would fail on that old pointer.
    descriptor = nullptr;
    EXPECT_EQ(provider->GetFieldDescriptorAt(4, &descriptor), E_INVALIDARG);
    EXPECT_EQ(descriptor, nullptr);
    provider->Release();
}

TEST_F(CrashProviderTest, EachEnumerationMakesOneFreshTile)
{
    ICredentialProvider* provider = create();
    provider->SetUsageScenario(CPUS_LOGON, 0);
    // defaultTile and autoLogon start at values other than the expected ones, so an enumeration
    // that forgot to write them would fail the checks.
    DWORD count = 0, defaultTile = 9;
    BOOL autoLogon = TRUE;
    ASSERT_EQ(provider->GetCredentialCount(&count, &defaultTile, &autoLogon), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(defaultTile, 0u);
    EXPECT_EQ(autoLogon, FALSE);

    ICredentialProviderCredential* first = nullptr;
    ASSERT_EQ(provider->GetCredentialAt(0, &first), S_OK);
    // The second enumeration releases the first tile: LogonUI's reference is its last.
    ASSERT_EQ(provider->GetCredentialCount(&count, &defaultTile, &autoLogon), S_OK);
    ICredentialProviderCredential* second = nullptr;
    ASSERT_EQ(provider->GetCredentialAt(0, &second), S_OK);
    // The first tile is still referenced here, so its address cannot have been reused and
    // different pointers do mean different objects.
    EXPECT_NE(first, second);
    EXPECT_EQ(first->Release(), 0u);
    // One reference remains because the provider still holds the tile of its latest enumeration;
    // the first tile, dropped by the second enumeration, went to zero above.
    EXPECT_EQ(second->Release(), 1u);

    ICredentialProviderCredential* tile = nullptr;
    EXPECT_EQ(provider->GetCredentialAt(1, &tile), E_INVALIDARG);
    EXPECT_EQ(provider->GetCredentialAt(0, nullptr), E_INVALIDARG);
    // Each output pointer is null in turn while the other two are valid, so every one of the three
    // needs its own check.
    EXPECT_EQ(provider->GetCredentialCount(nullptr, &defaultTile, &autoLogon), E_INVALIDARG);
    EXPECT_EQ(provider->GetCredentialCount(&count, nullptr, &autoLogon), E_INVALIDARG);
    EXPECT_EQ(provider->GetCredentialCount(&count, &defaultTile, nullptr), E_INVALIDARG);
    provider->Release();
}

TEST_F(CrashProviderTest, TileAskedForBeforeAnyEnumerationIsRefused)
{
    ICredentialProvider* provider = create();
    ICredentialProviderCredential* tile = nullptr;
    // No enumeration has filled the provider's list, so even index 0 is out of range and gets the
    // same answer as an index past the end.
    EXPECT_EQ(provider->GetCredentialAt(0, &tile), E_INVALIDARG);
    EXPECT_EQ(tile, nullptr);
    provider->Release();
}

TEST_F(CrashProviderTest, TileWhoseSetUpFailedIsNotOffered)
{
    // The maker returns the tile together with its failed result, so the provider has to look at
    // the HRESULT and not just at whether the pointer is set. The pair is spelled out with the
    // base class because that is the type a maker returns.
    CrashProvider::setTileMaker([](CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags) {
        auto [tile, hr] = kestrov::Credential::create<FailingCrashCredential>(cpus, flags);
        return std::pair<std::shared_ptr<CrashCredential>, HRESULT>(tile, hr);
    });
    // Taken before the provider exists, so that after the enumeration a count of before + 1 stands
    // for the provider alone, with nothing left of the failed tile.
    const std::int32_t before = kestrov::moduleReferenceCount();
    ICredentialProvider* provider = create();
    DWORD count = 9, defaultTile = 9;
    BOOL autoLogon = TRUE;
    // A tile whose set-up fails still makes a successful enumeration, of zero tiles and without a
    // default; E_FAIL is the answer only when the maker throws.
    ASSERT_EQ(provider->GetCredentialCount(&count, &defaultTile, &autoLogon), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(defaultTile, CREDENTIAL_PROVIDER_NO_DEFAULT);
    EXPECT_EQ(autoLogon, FALSE);
    // The failed tile is gone already.
    EXPECT_EQ(kestrov::moduleReferenceCount(), before + 1);

    ICredentialProviderCredential* tile = nullptr;
    EXPECT_EQ(provider->GetCredentialAt(0, &tile), E_INVALIDARG);
    EXPECT_EQ(tile, nullptr);
    provider->Release();
    EXPECT_EQ(kestrov::moduleReferenceCount(), before);
}

TEST_F(CrashProviderTest, TileThatCannotBeMadeIsReportedToTheEventLog)
{
    // An exception derived from std::exception adds its what() text to the entry, while a thrown
    // int has no text to offer and gets the fixed wording instead.
    const struct {
        const char* name;
        CrashProvider::TileMaker maker;
        std::string text;
    } cases[] = {
        {"standard exception",
         [](CREDENTIAL_PROVIDER_USAGE_SCENARIO, DWORD)
             -> std::pair<std::shared_ptr<CrashCredential>, HRESULT> {
             throw std::runtime_error("no memory left");
         },
         "FATAL: Unable to create credential, no memory left"},
        {"other exception",
         [](CREDENTIAL_PROVIDER_USAGE_SCENARIO, DWORD)
             -> std::pair<std::shared_ptr<CrashCredential>, HRESULT> { throw 3; },
         "FATAL: Unable to create credential, unspecified exception catched"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case expects exactly one entry, so the entry of the case before has to go first.
        qvsim::clearEventLog();
        CrashProvider::setTileMaker(c.maker);
        ICredentialProvider* provider = create();
        DWORD count = 9, defaultTile = 9;
        // BOOL is an integer type, so 9 is neither TRUE nor FALSE and reveals any write. A failed
        // enumeration must leave all three outputs as the caller set them.
        BOOL autoLogon = 9;
        // The exception must end inside the provider and come out as an HRESULT, since C++
        // exceptions may not cross a COM interface.
        EXPECT_EQ(provider->GetCredentialCount(&count, &defaultTile, &autoLogon), E_FAIL);
        EXPECT_EQ(count, 9u);
        EXPECT_EQ(defaultTile, 9u);
        EXPECT_EQ(autoLogon, 9);
        const auto entries = qvsim::eventLog();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].strings, std::vector<std::string>{c.text});
        provider->Release();
    }
}

TEST_F(CrashProviderTest, FilterLetsEveryOtherProviderThrough)
{
    ICredentialProvider* provider = create();
    auto* filter = face<ICredentialProviderFilter>(provider, IID_ICredentialProviderFilter);
    GUID providers[3] = {};
    // The 7 is already true in a condition but is not TRUE, so the checks below show that the
    // filter writes every entry and does not only raise the FALSE ones.
    BOOL allow[3] = {FALSE, 7, FALSE};
    EXPECT_EQ(filter->Filter(CPUS_LOGON, 0, providers, allow, 3), S_OK);
    EXPECT_EQ(allow[0], TRUE);
    EXPECT_EQ(allow[1], TRUE);
    EXPECT_EQ(allow[2], TRUE);

    BOOL untouched[1] = {FALSE};
    // A count of zero is refused as an invalid argument, not taken as an empty list, and the array
    // is left alone.
    EXPECT_EQ(filter->Filter(CPUS_LOGON, 0, providers, untouched, 0), E_INVALIDARG);
    EXPECT_EQ(untouched[0], FALSE);
    EXPECT_EQ(filter->Filter(CPUS_LOGON, 0, providers, nullptr, 3), E_INVALIDARG);
    filter->Release();
    provider->Release();
}

TEST_F(CrashProviderTest, FacesShareOneIdentityAndOneCount)
{
    const std::int32_t before = kestrov::moduleReferenceCount();
    ICredentialProvider* provider = create();
    EXPECT_EQ(kestrov::moduleReferenceCount(), before + 1);
    auto* filter = face<ICredentialProviderFilter>(provider, IID_ICredentialProviderFilter);
    void* unknown = nullptr;
    ASSERT_EQ(filter->QueryInterface(IID_IUnknown, &unknown), S_OK);
    // COM requires that asking any interface of an object for IUnknown gives the same pointer;
    // here that pointer equals the ICredentialProvider one.
    EXPECT_EQ(unknown, provider);
    // The count so far is one from creation, one for the filter and one for IUnknown, so AddRef
    // makes four. Each Release below goes through a different interface and must lower that same
    // count, down to zero at the end.
    EXPECT_EQ(provider->AddRef(), 4u);
    EXPECT_EQ(provider->Release(), 3u);
    auto* setter =
        face<ICredentialProviderSetUserArray>(provider, IID_ICredentialProviderSetUserArray);
    EXPECT_EQ(setter->Release(), 3u);
    EXPECT_EQ(static_cast<IUnknown*>(unknown)->Release(), 2u);
    EXPECT_EQ(filter->Release(), 1u);

    // A non-null start value, never dereferenced, so that the null check proves the refused query
    // cleared the output.
    void* refused = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(provider->QueryInterface(IID_ICredentialProviderCredential, &refused), E_NOINTERFACE);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(provider->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
    EXPECT_EQ(provider->Release(), 0u);
    EXPECT_EQ(kestrov::moduleReferenceCount(), before);
}

TEST_F(CrashProviderTest, CreationForAnUnservedInterfaceLeavesNoObject)
{
    const std::int32_t before = kestrov::moduleReferenceCount();
    void* object = reinterpret_cast<void*>(0x1);
    // No pointer comes back that the caller could release, so an object made on the way must
    // already be gone, which the unchanged module count confirms.
    EXPECT_EQ(CrashProvider::CreateInstance(IID_IClassFactory, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(kestrov::moduleReferenceCount(), before);
}

TEST_F(CrashProviderTest, SinkAndUserArrayAreKeptAndGivenBack)
{
    // The fakes are declared outside the provider's block because it still calls Release on them
    // while it is being destroyed. Their counts start at zero, so references() is what the
    // provider holds.
    qvtest::FakeProviderEvents first, second;
    qvtest::FakeUserArray users, otherUsers;
    {
        ICredentialProvider* provider = create();
        // Without a sink to give up, UnAdvise still succeeds.
        EXPECT_EQ(provider->UnAdvise(), S_OK);
        EXPECT_EQ(provider->Advise(nullptr, 1), E_INVALIDARG);
        EXPECT_EQ(provider->Advise(&first, 1), S_OK);
        EXPECT_EQ(provider->Advise(&second, 2), S_OK);
        // A second Advise replaces the sink: the first one's reference is given back, and only the
        // second is held. SetUserArray below treats its arrays the same way.
        EXPECT_EQ(first.references(), 0);
        EXPECT_EQ(second.references(), 1);

        auto* setter =
            face<ICredentialProviderSetUserArray>(provider, IID_ICredentialProviderSetUserArray);
        EXPECT_EQ(setter->SetUserArray(nullptr), E_INVALIDARG);
        EXPECT_EQ(setter->SetUserArray(&users), S_OK);
        EXPECT_EQ(setter->SetUserArray(&otherUsers), S_OK);
        EXPECT_EQ(users.references(), 0);
        EXPECT_EQ(otherUsers.references(), 1);
        setter->Release();
        provider->Release();
    }
    // UnAdvise was not called after the sinks were set, so it is the provider's own end that gave
    // back both the sink and the user array.
    EXPECT_EQ(second.references(), 0);
    EXPECT_EQ(otherUsers.references(), 0);
    // The fallback provider never calls its sink.
    EXPECT_TRUE(second.contexts.empty());
}

}  // namespace
