// The module in a process that does not run as LocalSystem, as any test host: no class object for
// any CLSID, for the rest of the process, and no product text. Each test starts in a process of
// its own (CTest), before the module's first call.
#include "provider/module.h"

#include <gtest/gtest.h>

#include "platform/kernel32.h"
#include "platform/sim/identity.h"
#include "provider/class_factory.h"
#include "runtime/sysinfo.h"
#include "tests/provider/module_fixture.h"

namespace {

class NotLocalSystemTest : public qvtest::ModuleTest {
protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        qvsim::setProcessUserSid("S-1-5-21-7-8-9-1001");
    }
};

TEST_F(NotLocalSystemTest, NoClassObjectForAnyClsidForTheRestOfTheProcess)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (const CLSID& clsid : {kestrov::GetProviderClsid(), IID_IClassFactory, GUID_NULL}) {
            void* object = reinterpret_cast<void*>(0x1);
            EXPECT_EQ(DllGetClassObject(clsid, IID_IClassFactory, &object),
                      CLASS_E_CLASSNOTAVAILABLE);
            EXPECT_EQ(object, reinterpret_cast<void*>(0x1));
        }
        // The answer is fixed at the first call: becoming LocalSystem later changes nothing.
        qvsim::setProcessUserSid("S-1-5-18");
    }
    EXPECT_TRUE(debugLines().empty());
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(NotLocalSystemTest, EntryPointSetsNoProductText)
{
    int instance = 0;
    EXPECT_EQ(DllMain(&instance, DLL_PROCESS_ATTACH, nullptr), TRUE);
    EXPECT_EQ(sysinfo::GetProductName(), "");
    EXPECT_EQ(DllMain(&instance, DLL_PROCESS_DETACH, nullptr), TRUE);
}

}  // namespace
