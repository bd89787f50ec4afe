// The provider object on an installed machine: its COM identity and debugger lines, LogonUI's
// sink and user array, the field descriptors, and the methods still to be built (the usage
// scenario and the filter have tests of their own).
#include "provider/provider.h"

#include <gtest/gtest.h>

#include <string>

#include "com/module_references.h"
#include "machine/windows/utilities.h"
#include "platform/ole32.h"
#include "tests/provider/module_fixture.h"
#include "tests/support/cotaskmem_check.h"
#include "tests/support/fake_sinks.h"

namespace {

using kestrov::Provider;

// The tests drive one Provider through its COM interfaces and check it from two sides: by return
// values, written-out pointers and reference counts, and by the debugger lines that wrote() looks
// up. Each test gets its provider from create() holding one reference and has to release it
// itself, since the fixture has no teardown of its own. Many expected lines carry an interface
// name in parentheses, which follows the face last handed out, so the order of QueryInterface
// calls within a test decides the text it must expect.
class ProviderTest : public qvtest::ModuleTest {
protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        installConfiguration();
    }

    // A new provider as LogonUI gets it from the factory.
    static ICredentialProvider* create()
    {
        void* object = nullptr;
        // EXPECT and not ASSERT: a fatal assertion can only stand in a function that returns void.
        // A caller that cannot go on with null checks the pointer itself.
        EXPECT_EQ(Provider::CreateInstance(IID_ICredentialProvider, &object), S_OK);
        // The void pointer holds the ICredentialProvider face that was asked for, so it must be
        // cast back to exactly that type. A cast straight to Provider* would skip the adjustment a
        // class with several bases can need.
        return static_cast<ICredentialProvider*>(object);
    }
};

TEST_F(ProviderTest, EachServedInterfaceIsAFaceOfTheOneObjectAndNamesTheDebuggerLines)
{
    ICredentialProvider* provider = create();
    ASSERT_NE(provider, nullptr);
    // From the concrete type the compiler works out the address of each base, which gives the
    // expected faces below independently of QueryInterface.
    auto* object = static_cast<Provider*>(provider);
    const struct {
        const IID* iid;
        void* face;
        const char* name;
    } served[] = {
        {&IID_IUnknown, static_cast<ICredentialProvider*>(object), "IID_IUnknown"},
        {&IID_ICredentialProvider, static_cast<ICredentialProvider*>(object),
         "ICredentialProvider"},
        {&IID_ICredentialProviderFilter, static_cast<ICredentialProviderFilter*>(object),
         "ICredentialProviderFilter"},
        {&IID_ICredentialProviderSetUserArray,
         static_cast<ICredentialProviderSetUserArray*>(object), "ICredentialProviderSetUserArray"},
    };
    for (const auto& s : served) {
        SCOPED_TRACE(s.name);
        // Without this, lines that name no interface, such as the SUCCEEDED one, could be found
        // from an earlier round.
        qvsim::clearDebugOutput();
        void* face = nullptr;
        ASSERT_EQ(provider->QueryInterface(*s.iid, &face), S_OK);
        EXPECT_EQ(face, s.face);
        const std::string name = s.name;
        EXPECT_TRUE(wrote("Provider::MapSupportedInterfaces(iid=" +
                          kestrov::util::GetInterfaceName(*s.iid) + " [" +
                          kestrov::util::GuidToString(*s.iid) + "])"));
        EXPECT_TRUE(wrote("Provider::QueryInterface"));
        EXPECT_TRUE(wrote("Provider::QueryInterface SUCCEEDED"));
        // Creation left the count at 1, so the handed-out face makes it 2 and the release below
        // takes it back to 1. Each round therefore starts from the same count.
        EXPECT_TRUE(wrote("Provider::AddRef(" + name + ") -> 2"));
        EXPECT_EQ(static_cast<IUnknown*>(face)->Release(), 1u);
        EXPECT_TRUE(wrote("Provider::Release(" + name + ") -> 1"));
    }

    // From another face, IUnknown is the primary face.
    void* filter = nullptr;
    // The count goes 1 to 2 here and to 3 with the IUnknown below, hence the 2 and 1 expected from
    // the two releases.
    ASSERT_EQ(provider->QueryInterface(IID_ICredentialProviderFilter, &filter), S_OK);
    void* unknown = nullptr;
    ASSERT_EQ(static_cast<ICredentialProviderFilter*>(filter)->QueryInterface(IID_IUnknown, &unknown),
              S_OK);
    // COM identity: two interface pointers belong to the same object exactly when their IUnknown
    // pointers are equal, so this address must not depend on the face that was asked.
    EXPECT_EQ(unknown, provider);
    EXPECT_EQ(static_cast<IUnknown*>(unknown)->Release(), 2u);
    EXPECT_EQ(static_cast<ICredentialProviderFilter*>(filter)->Release(), 1u);

    qvsim::clearDebugOutput();
    EXPECT_EQ(provider->Release(), 0u);
    // The last interface handed out was IUnknown, so the destructor's line names that one although
    // the final release goes through the ICredentialProvider pointer.
    EXPECT_TRUE(wrote("Provider::~Provider(IID_IUnknown) and DllRelease()"));
}

TEST_F(ProviderTest, UnservedInterfaceChangesNeitherCountNorName)
{
    ICredentialProvider* provider = create();
    // A non-null start value, so that the null found afterwards proves the refused call wrote it.
    void* face = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(provider->QueryInterface(IID_ICredentialProviderCredential, &face), E_NOINTERFACE);
    EXPECT_EQ(face, nullptr);
    // Spelled out in full, unlike the served interfaces' lines, which are built with the utility
    // functions; this one also pins the format those functions produce.
    EXPECT_TRUE(wrote("Provider::MapSupportedInterfaces(iid=ICredentialProviderCredential "
                      "[{63913a93-40c1-481a-818d-4072ff8c70cc}])"));
    EXPECT_TRUE(wrote("Provider::MapSupportedInterfaces NOT SUPPORTED => E_NOINTERFACE"));
    EXPECT_EQ(provider->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
    qvsim::clearDebugOutput();
    // 2 is creation's reference plus this one, so neither refused call added any. The name is
    // still the one from creation, not the IUnknown just asked for with a null pointer.
    EXPECT_EQ(provider->AddRef(), 2u);
    EXPECT_TRUE(wrote("Provider::AddRef(ICredentialProvider) -> 2"));
    provider->Release();
    provider->Release();
}

TEST_F(ProviderTest, CreationForAnUnservedInterfaceLeavesNoProvider)
{
    const std::int32_t before = kestrov::moduleReferenceCount();
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(Provider::CreateInstance(IID_IClassFactory, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(kestrov::moduleReferenceCount(), before);
    const auto lines = debugLines();
    // The object is constructed before its interface is refused, so the unchanged module count
    // above shows that it was also destroyed again.
    EXPECT_EQ(count(lines, "Provider::Provider() and DllAddRef()"), 1u);
    EXPECT_EQ(count(lines, "Provider::CreateInstance FAILED"), 1u);
    EXPECT_TRUE(qvsim::eventLog().empty());
}

TEST_F(ProviderTest, ProviderHoldsOneModuleReferenceForItsLife)
{
    const std::int32_t before = kestrov::moduleReferenceCount();
    ICredentialProvider* provider = create();
    EXPECT_EQ(kestrov::moduleReferenceCount(), before + 1);
    EXPECT_TRUE(wrote("Provider::Provider() and DllAddRef()"));
    provider->Release();
    EXPECT_EQ(kestrov::moduleReferenceCount(), before);
}

TEST_F(ProviderTest, SinkIsKeptUntilReplacedOrUnadvised)
{
    // Both sinks are declared before the provider and outside its block, so they outlive it and
    // their counts can still be read after its end.
    qvtest::FakeProviderEvents first;
    qvtest::FakeProviderEvents second;
    {
        ICredentialProvider* provider = create();
        // Unadvising with no sink set is a success, not an error.
        EXPECT_EQ(provider->UnAdvise(), S_OK);
        EXPECT_EQ(provider->Advise(&first, 7), S_OK);
        // The fake counts only references taken by others, so 1 is the provider's alone and 0
        // means it has let go.
        EXPECT_EQ(first.references(), 1);
        EXPECT_TRUE(wrote("  Provider::Advise(ICredentialProvider)"));
        EXPECT_TRUE(wrote("  Provider::UnAdvise(ICredentialProvider)"));

        // A null sink is refused and the kept one stays.
        EXPECT_EQ(provider->Advise(nullptr, 8), E_INVALIDARG);
        EXPECT_EQ(first.references(), 1);

        EXPECT_EQ(provider->Advise(&second, 9), S_OK);
        EXPECT_EQ(first.references(), 0);
        EXPECT_EQ(second.references(), 1);
        EXPECT_EQ(provider->UnAdvise(), S_OK);
        EXPECT_EQ(second.references(), 0);

        // Left advised on purpose: only the provider's destruction can now bring this count back
        // to 0.
        EXPECT_EQ(provider->Advise(&first, 10), S_OK);
        provider->Release();
    }
    // The provider's end released the sink it still held.
    EXPECT_EQ(first.references(), 0);
    EXPECT_TRUE(first.contexts.empty());
}

TEST_F(ProviderTest, UserArrayIsKeptUntilReplaced)
{
    qvtest::FakeUserArray first;
    qvtest::FakeUserArray second;
    ICredentialProvider* provider = create();
    ICredentialProviderSetUserArray* setter = nullptr;
    ASSERT_EQ(provider->QueryInterface(IID_ICredentialProviderSetUserArray,
                                       reinterpret_cast<void**>(&setter)),
              S_OK);
    EXPECT_EQ(setter->SetUserArray(nullptr), E_INVALIDARG);
    EXPECT_EQ(setter->SetUserArray(&first), S_OK);
    EXPECT_TRUE(wrote("  Provider::SetUserArray(ICredentialProviderSetUserArray)"));
    EXPECT_EQ(first.references(), 1);
    EXPECT_EQ(setter->SetUserArray(&second), S_OK);
    EXPECT_EQ(first.references(), 0);
    EXPECT_EQ(second.references(), 1);
    // The setter holds a reference of its own. Kept, it would leave the provider alive after the
    // next release, and the second array's count would stay at 1.
    setter->Release();
    provider->Release();
    EXPECT_EQ(second.references(), 0);
}

TEST_F(ProviderTest, FieldDescriptorsAreTheTilesTable)
{
    ICredentialProvider* provider = create();
    DWORD count = 0;
    EXPECT_EQ(provider->GetFieldDescriptorCount(&count), S_OK);
    EXPECT_EQ(count, 43u);
    EXPECT_EQ(provider->GetFieldDescriptorCount(nullptr), E_INVALIDARG);

    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptor = nullptr;
    // With 43 fields the valid indexes run from 0 to 42: this is the last one, and 43 below is the
    // first to be refused.
    ASSERT_EQ(provider->GetFieldDescriptorAt(42, &descriptor), S_OK);
    const qvtest::ReceivedDescriptor received(descriptor);
    EXPECT_EQ(received->dwFieldID, 42u);
    EXPECT_EQ(received->cpft, CPFT_COMMAND_LINK);
    EXPECT_TRUE(IsEqualGUID(received->guidFieldType, CPFG_STYLE_LINK_AS_BUTTON));
    // Cleared because it still points to the descriptor received above, which would make the null
    // check after the refused call fail.
    descriptor = nullptr;
    EXPECT_EQ(provider->GetFieldDescriptorAt(43, &descriptor), E_INVALIDARG);
    EXPECT_EQ(descriptor, nullptr);
    EXPECT_TRUE(wrote("  Provider::GetFieldDescriptorCount(ICredentialProvider)"));
    EXPECT_TRUE(wrote("  Provider::GetFieldDescriptorAt(ICredentialProvider)"));
    provider->Release();
}

// Before any usage scenario the enumeration has only the error tile to show; the serialization
// intake refuses an empty serialization. Each writes its debugger line with the face last handed
// out.
TEST_F(ProviderTest, EnumerationAndIntakeWriteTheirDebuggerLinesWithTheLastFace)
{
    ICredentialProvider* provider = create();
    ICredentialProviderFilter* filter = nullptr;
    // Asked for only to change the name in the lines: the calls made through the
    // ICredentialProvider pointer are logged with ICredentialProviderFilter too.
    ASSERT_EQ(provider->QueryInterface(IID_ICredentialProviderFilter,
                                       reinterpret_cast<void**>(&filter)),
              S_OK);
    // 9 is none of the expected answers, so the 1 and 0 checked at the end must have been written
    // by the call.
    DWORD count = 9, defaultTile = 9;
    BOOL autoLogon = 9;
    ICredentialProviderCredential* tile = nullptr;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION in{}, out{};
    // The calls run while this array is initialized, in the order written, as a braced list
    // guarantees. The count is thus taken before GetCredentialAt, and the loop only compares
    // results already stored.
    const struct {
        const char* line;
        HRESULT result;
        HRESULT expected;
    } calls[] = {
        {"  Provider::SetSerialization(ICredentialProviderFilter)",
         provider->SetSerialization(&in), E_INVALIDARG},
        {"  Provider::GetCredentialCount(ICredentialProviderFilter)",
         provider->GetCredentialCount(&count, &defaultTile, &autoLogon), S_OK},
        // The index equal to the count names no tile.
        {"  Provider::GetCredentialAt(ICredentialProviderFilter)",
         provider->GetCredentialAt(1, &tile), E_INVALIDARG},
        {"  Provider::UpdateRemoteCredential(ICredentialProviderFilter)",
         filter->UpdateRemoteCredential(&in, &out), E_INVALIDARG},
    };
    for (const auto& c : calls) {
        EXPECT_EQ(c.result, c.expected) << c.line;
        EXPECT_TRUE(wrote(c.line)) << c.line;
    }
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(defaultTile, 0u);
    EXPECT_EQ(tile, nullptr);
    filter->Release();
    provider->Release();
}

}  // namespace
