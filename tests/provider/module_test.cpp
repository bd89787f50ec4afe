// The module's exports and class factory in a LocalSystem process, called as the host calls them:
// the entry point, the class object, the factory's interfaces, LockServer and the unload test.
#include "provider/module.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>

#include "com/module_references.h"
#include "platform/credentialprovider.h"
#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "provider/class_factory.h"
#include "runtime/module_thread.h"
#include "runtime/sysinfo.h"
#include "tests/provider/module_fixture.h"

namespace {

// {5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15}
constexpr CLSID kProvider = {
    0x5C2E8A41, 0x7B93, 0x4F06, {0xA1, 0xD8, 0x3E, 0x6F, 0x92, 0xB0, 0x7C, 0x15}};

// The tests compare reference counts with a value taken at their start, or after the factory is
// made, so they do not depend on what the module already holds.
class ModuleExportsTest : public qvtest::ModuleTest {
protected:
    // The caller owns the reference it gets and must release it, or the module stays in use. The
    // check is an EXPECT because ASSERT works only in functions that return void, so a failure is
    // recorded and the test goes on.
    IClassFactory* factory()
    {
        void* object = nullptr;
        EXPECT_EQ(DllGetClassObject(kProvider, IID_IClassFactory, &object), S_OK);
        return static_cast<IClassFactory*>(object);
    }
};

TEST_F(ModuleExportsTest, ProviderClsidIsTheModulesOwn)
{
    EXPECT_TRUE(IsEqualCLSID(kestrov::GetProviderClsid(), kProvider));
}

TEST_F(ModuleExportsTest, EntryPointStartsTheModuleAndAlwaysSucceeds)
{
    // Only the address of this variable matters: it stands for the module's instance handle and is
    // compared as a pointer.
    int instance = 0;
    EXPECT_EQ(DllMain(&instance, DLL_PROCESS_ATTACH, nullptr), TRUE);
    EXPECT_TRUE(wrote("==== DLLMain init ===="));
    EXPECT_TRUE(qvsim::threadLibraryCallsDisabled(&instance));
    EXPECT_EQ(kestrov::moduleInstance(), &instance);
    // The process runs as LocalSystem: the product text is set for the banner and the
    // identity-server requests.
    EXPECT_EQ(sysinfo::GetProductName(), "Quorvane Velkora for Windows 26.00.02");

    // The process detach has to come last, as it undoes what the attach set up.
    for (const DWORD reason : {DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH})
        EXPECT_EQ(DllMain(&instance, reason, nullptr), TRUE) << reason;
    EXPECT_FALSE(wrote("Unable to initialize OpenSSL"));
    // Detach took OpenSSL's default provider away from the process's library context; the tests
    // after this one need it back.
    EXPECT_EQ(DllMain(&instance, DLL_PROCESS_ATTACH, nullptr), TRUE);
}

TEST_F(ModuleExportsTest, ClassObjectIsAFactoryOnlyForTheProviderClsid)
{
    // Each step below is measured against this count: a refused class adds nothing, a living
    // factory adds one.
    const std::int32_t before = kestrov::moduleReferenceCount();
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(DllGetClassObject(IID_IClassFactory, IID_IClassFactory, &object),
              CLASS_E_CLASSNOTAVAILABLE);
    // Flipping the lowest bit of the last byte turns 0x15 into 0x14. A comparison that stopped
    // short of the sixteenth byte would take this CLSID for the provider's.
    CLSID nearly = kProvider;
    nearly.Data4[7] ^= 1;
    EXPECT_EQ(DllGetClassObject(nearly, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(kestrov::moduleReferenceCount(), before);

    IClassFactory* classFactory = factory();
    ASSERT_NE(classFactory, nullptr);
    EXPECT_TRUE(wrote("** DLL -> DllGetClassObject"));
    EXPECT_TRUE(wrote("+ ClassFactory::ClassFactory() DllAddRef()"));
    EXPECT_EQ(kestrov::moduleReferenceCount(), before + 1);

    // The same object must come back with one more reference, which is why two releases follow.
    void* again = nullptr;
    EXPECT_EQ(classFactory->QueryInterface(IID_IClassFactory, &again), S_OK);
    EXPECT_EQ(again, classFactory);
    EXPECT_TRUE(wrote("ClassFactory::QueryInterface SUCCEEDED"));
    EXPECT_TRUE(wrote("ClassFactory::MapSupportedInterfaces(iid={00000001-0000-0000-c000-"
                      "000000000046} [IClassFactory])"));
    // The QueryInterface raised the count to 2.
    EXPECT_EQ(classFactory->Release(), 1u);
    // The last reference destroys the factory, and its destructor gives back the module reference
    // that the constructor took.
    EXPECT_EQ(classFactory->Release(), 0u);
    EXPECT_TRUE(wrote("+ ClassFactory::~ClassFactory() DllRelease()"));
    EXPECT_EQ(kestrov::moduleReferenceCount(), before);
}

// A refusal must clear the caller's pointer and drop the factory made for the request. The module
// count shows the second: a factory left behind would keep it one too high.
TEST_F(ModuleExportsTest, UnservedInterfacesAreRefusedAndLeaveNoFactory)
{
    const std::int32_t before = kestrov::moduleReferenceCount();
    // The pointer starts non-null so that finding null afterwards proves the call wrote it.
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(DllGetClassObject(kProvider, IID_ICredentialProvider, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_TRUE(wrote("ClassFactory::MapSupportedInterfaces NOT SUPPORTED => E_NOINTERFACE"));
    EXPECT_EQ(kestrov::moduleReferenceCount(), before);
    // Without a place for the result the answer is E_INVALIDARG, even though the class and the
    // interface are both served.
    EXPECT_EQ(DllGetClassObject(kProvider, IID_IClassFactory, nullptr), E_INVALIDARG);
    EXPECT_EQ(kestrov::moduleReferenceCount(), before);

    IClassFactory* classFactory = factory();
    object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(classFactory->QueryInterface(IID_ICredentialProviderFilter, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(classFactory->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
    EXPECT_EQ(classFactory->QueryInterface(IID_IUnknown, &object), S_OK);
    EXPECT_EQ(object, classFactory);
    // Of the three successful or refused queries on this factory only the one for IUnknown added a
    // reference, so the count goes from 2 to 1 and then to 0.
    EXPECT_EQ(classFactory->Release(), 1u);
    EXPECT_EQ(classFactory->Release(), 0u);
    EXPECT_EQ(kestrov::moduleReferenceCount(), before);
}

// Factory, provider, server lock and module thread each hold the module by themselves. The test
// takes them away one at a time and asks again after each step.
TEST_F(ModuleExportsTest, ModuleCanUnloadOnlyWhenNothingHoldsIt)
{
    installConfiguration();
    ASSERT_EQ(DllCanUnloadNow(), S_OK);

    IClassFactory* classFactory = factory();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);

    void* provider = nullptr;
    ASSERT_EQ(classFactory->CreateInstance(nullptr, IID_ICredentialProvider, &provider), S_OK);
    EXPECT_EQ(classFactory->LockServer(TRUE), S_OK);
    EXPECT_TRUE(wrote("+ ClassFactory::LockServer(1)"));
    // The lock counts on the module and not on the factory, so the factory's own count still falls
    // to 0 here.
    EXPECT_EQ(classFactory->Release(), 0u);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // the provider and the lock

    EXPECT_EQ(static_cast<ICredentialProvider*>(provider)->Release(), 0u);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // the lock

    // A lock is given back through any factory.
    classFactory = factory();
    // The factory that took the lock is gone; the module's count is shared, so a new factory can
    // undo it.
    EXPECT_EQ(classFactory->LockServer(FALSE), S_OK);
    EXPECT_TRUE(wrote("+ ClassFactory::LockServer(0)"));
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // the factory
    classFactory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);

    // A thread of the module holds it until the thread has ended.
    std::latch release(1);
    // The thread blocks on the latch, so it is certain to be running its body or on the way there
    // when DllCanUnloadNow is asked. Without the latch it could end before the question.
    std::thread thread = nc::startModuleThread([&] { release.wait(); });
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    release.count_down();
    // Opening the latch only lets the thread go on; the join makes sure it has ended before S_OK
    // is expected.
    thread.join();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(ModuleExportsTest, CounterLinesFollowEveryChange)
{
    const std::int32_t before = kestrov::moduleReferenceCount();
    DllAddRef();
    DllRelease();
    const auto lines = debugLines();
    // Exactly two lines, one for each change. The check stops the test here because the lines are
    // indexed next.
    ASSERT_EQ(lines.size(), 2u);
    // Each line carries the count after the change: from 0, the first ends in 1 and the second in
    // 0.
    EXPECT_EQ(lines[0], "** DLL -> Counter after DllAddRef: " + std::to_string(before + 1));
    EXPECT_EQ(lines[1], "** DLL -> Counter after DllRelease: " + std::to_string(before));
}

TEST_F(ModuleExportsTest, FactoryMakesProvidersForTheProvidersInterfaces)
{
    installConfiguration();
    IClassFactory* classFactory = factory();
    // Taken with the factory alive, so that the provider alone accounts for the one reference
    // more.
    const std::int32_t withFactory = kestrov::moduleReferenceCount();

    void* provider = nullptr;
    ASSERT_EQ(classFactory->CreateInstance(nullptr, IID_ICredentialProviderFilter, &provider), S_OK);
    EXPECT_TRUE(wrote("+ CreateInstance of Provider in ClassFactory"));
    EXPECT_TRUE(wrote("Provider::CreateInstance SUCCEDED"));
    EXPECT_EQ(kestrov::moduleReferenceCount(), withFactory + 1);
    // The pointer is cast to the interface that was asked for, since another interface of the same
    // object may have another address. Releasing through it ends the provider.
    EXPECT_EQ(static_cast<ICredentialProviderFilter*>(provider)->Release(), 0u);

    provider = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(classFactory->CreateInstance(nullptr, IID_IClassFactory, &provider), E_NOINTERFACE);
    EXPECT_EQ(provider, nullptr);
    EXPECT_TRUE(wrote("Provider::CreateInstance FAILED"));
    // The failed creation leaves no provider behind: only the factory's reference remains.
    EXPECT_EQ(kestrov::moduleReferenceCount(), withFactory);
    classFactory->Release();
}

}  // namespace
