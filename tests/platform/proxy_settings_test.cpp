// The simulated machine's proxy settings as the "winhttp" stand-in library reports them, and the
// global memory its texts live in.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "platform/sim/memory.h"
#include "platform/sim/proxy_settings.h"
#include "platform/winhttp.h"
#include "tests/support/system_library.h"

namespace {

// The text a record field points at, "<null>" for none.
std::u16string textOf(LPCWSTR text) { return text != nullptr ? std::u16string(text) : u"<null>"; }

// Resolves both proxy functions with dlsym, as a program that loads winhttp at run time would, so
// the tests call them only through getDefault_ and getIE_. Each test must free every text it was
// given before it ends, since TearDown counts the blocks still live.
class WinHttpStandInTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        // RTLD_NOLOAD gives a handle only when the library is already in the process, so this
        // checks that a reset machine has winhttp instead of loading it. The handle still counts
        // as a reference, which TearDown gives back.
        library_ = dlopen("libwinhttp.so", RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(library_, nullptr) << "the machine has no winhttp";
        getDefault_ = reinterpret_cast<WinHttpGetDefaultProxyConfigurationFunction>(
            dlsym(library_, "WinHttpGetDefaultProxyConfiguration"));
        getIE_ = reinterpret_cast<WinHttpGetIEProxyConfigForCurrentUserFunction>(
            dlsym(library_, "WinHttpGetIEProxyConfigForCurrentUser"));
        ASSERT_NE(getDefault_, nullptr);
        ASSERT_NE(getIE_, nullptr);
    }
    void TearDown() override
    {
        // Null when SetUp found no library, or when a test closed the handle itself.
        if (library_ != nullptr) dlclose(library_);
        // A reset does not free these blocks, so a text left over here would also upset the counts
        // of later tests.
        EXPECT_EQ(qvsim::liveGlobalMemoryBlocks(), 0u);
        qvsim::reset();
    }

    // Absent texts need no check, because GlobalFree returns null for a null pointer as it does
    // for success. The record keeps its old pointers, so releasing it twice fails.
    static void release(WINHTTP_PROXY_INFO& info)
    {
        EXPECT_EQ(GlobalFree(info.lpszProxy), nullptr);
        EXPECT_EQ(GlobalFree(info.lpszProxyBypass), nullptr);
    }
    static void release(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& config)
    {
        EXPECT_EQ(GlobalFree(config.lpszAutoConfigUrl), nullptr);
        EXPECT_EQ(GlobalFree(config.lpszProxy), nullptr);
        EXPECT_EQ(GlobalFree(config.lpszProxyBypass), nullptr);
    }

    void* library_ = nullptr;
    WinHttpGetDefaultProxyConfigurationFunction getDefault_ = nullptr;
    WinHttpGetIEProxyConfigForCurrentUserFunction getIE_ = nullptr;
};

TEST_F(WinHttpStandInTest, AFreshMachineHasDirectAccessAndNoUserSettings)
{
    WINHTTP_PROXY_INFO info;
    // With this filling, the nulls expected below can only come from the call; in a zeroed record
    // an unwritten field would pass too.
    std::memset(&info, 0xAB, sizeof info);
    ASSERT_TRUE(getDefault_(&info));
    EXPECT_EQ(info.dwAccessType, WINHTTP_ACCESS_TYPE_NO_PROXY);
    EXPECT_EQ(info.lpszProxy, nullptr);
    EXPECT_EQ(info.lpszProxyBypass, nullptr);

    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config;
    std::memset(&config, 0xAB, sizeof config);
    ASSERT_TRUE(getIE_(&config));
    EXPECT_EQ(config.fAutoDetect, FALSE);
    EXPECT_EQ(config.lpszAutoConfigUrl, nullptr);
    EXPECT_EQ(config.lpszProxy, nullptr);
    EXPECT_EQ(config.lpszProxyBypass, nullptr);
}

TEST_F(WinHttpStandInTest, TheSettingsAreReportedAsGlobalMemoryTexts)
{
    qvsim::setWinHttpDefaultProxy(
        {WINHTTP_ACCESS_TYPE_NAMED_PROXY, "http://usér:pw@proxy:3128", std::string()});
    qvsim::setIEProxySettings({true, "http://wpad/wpad.dat", std::nullopt, "<local>"});

    WINHTTP_PROXY_INFO info{};
    ASSERT_TRUE(getDefault_(&info));
    EXPECT_EQ(info.dwAccessType, WINHTTP_ACCESS_TYPE_NAMED_PROXY);
    EXPECT_EQ(textOf(info.lpszProxy), u"http://usér:pw@proxy:3128");
    EXPECT_EQ(textOf(info.lpszProxyBypass), u"");  // present, but empty
    // The empty bypass text takes a block of its own, beside the one for the proxy.
    EXPECT_EQ(qvsim::liveGlobalMemoryBlocks(), 2u);

    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    ASSERT_TRUE(getIE_(&config));
    EXPECT_EQ(config.fAutoDetect, TRUE);
    EXPECT_EQ(textOf(config.lpszAutoConfigUrl), u"http://wpad/wpad.dat");
    EXPECT_EQ(textOf(config.lpszProxy), u"<null>");
    EXPECT_EQ(textOf(config.lpszProxyBypass), u"<local>");
    // The URL and the bypass add two blocks to the first two. The proxy was set to nullopt, which
    // gives a null pointer and no block.
    EXPECT_EQ(qvsim::liveGlobalMemoryBlocks(), 4u);

    // A reset keeps what was handed out, and puts the settings back.
    qvsim::reset();
    EXPECT_EQ(qvsim::liveGlobalMemoryBlocks(), 4u);
    release(info);
    release(config);

    // The record still holds freed pointers here; the call overwrites them, and as it hands out no
    // text there is nothing more to release.
    ASSERT_TRUE(getDefault_(&info));
    EXPECT_EQ(info.dwAccessType, WINHTTP_ACCESS_TYPE_NO_PROXY);
    EXPECT_EQ(info.lpszProxy, nullptr);
}

TEST_F(WinHttpStandInTest, AFailingCallWritesNothing)
{
    // Both settings are filled in, so the null fields below come from the failure and not from a
    // machine without a proxy.
    qvsim::setWinHttpDefaultProxy({WINHTTP_ACCESS_TYPE_NAMED_PROXY, "proxy:3128", "local"});
    qvsim::setIEProxySettings({true, "http://wpad/wpad.dat", "proxy:80", "local"});
    qvsim::injectFailure("WinHttpGetDefaultProxyConfiguration", 12180);
    qvsim::injectFailure("WinHttpGetIEProxyConfigForCurrentUser", 12180);

    WINHTTP_PROXY_INFO info{};
    // Cleared before each call, so that the code read afterwards must have been set by that call.
    SetLastError(0);
    EXPECT_FALSE(getDefault_(&info));
    EXPECT_EQ(GetLastError(), 12180u);
    EXPECT_EQ(info.dwAccessType, 0u);
    EXPECT_EQ(info.lpszProxy, nullptr);

    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    SetLastError(0);
    EXPECT_FALSE(getIE_(&config));
    EXPECT_EQ(GetLastError(), 12180u);
    EXPECT_EQ(config.lpszProxy, nullptr);
    EXPECT_EQ(qvsim::liveGlobalMemoryBlocks(), 0u);

    SetLastError(0);
    EXPECT_FALSE(getDefault_(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_FALSE(getIE_(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(WinHttpStandInTest, GlobalFreeReleasesOnlyItsOwnBlocks)
{
    EXPECT_EQ(GlobalFree(nullptr), nullptr);

    int notGlobal = 0;
    SetLastError(0);
    // GlobalFree reports failure by returning its argument, and success by returning null.
    EXPECT_EQ(GlobalFree(&notGlobal), &notGlobal);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    qvsim::setWinHttpDefaultProxy({WINHTTP_ACCESS_TYPE_NAMED_PROXY, "proxy:3128", std::nullopt});
    WINHTTP_PROXY_INFO info{};
    ASSERT_TRUE(getDefault_(&info));
    EXPECT_EQ(GlobalFree(info.lpszProxy), nullptr);
    SetLastError(0);
    EXPECT_EQ(GlobalFree(info.lpszProxy), info.lpszProxy);  // released already
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(WinHttpStandInTest, TheLibraryCanBeMadeMissing)
{
    qvsim::setLibraryPresent("winhttp", false);
    // The fixture's own reference would keep the library in the process, so it has to go before
    // the check. Clearing library_ stops TearDown from closing it twice, and the two function
    // pointers must not be called from here on.
    dlclose(library_);
    library_ = nullptr;
    EXPECT_FALSE(qvtest::systemLibraryInProcess("winhttp"));

    // Hiding one function also brings the library back: the dlopen below succeeds although winhttp
    // was just made absent.
    qvsim::setLibraryFunctionMissing("winhttp", "WinHttpGetIEProxyConfigForCurrentUser");
    library_ = dlopen("libwinhttp.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library_, nullptr);
    EXPECT_NE(dlsym(library_, "WinHttpGetDefaultProxyConfiguration"), nullptr);
    EXPECT_EQ(dlsym(library_, "WinHttpGetIEProxyConfigForCurrentUser"), nullptr);
}

}  // namespace
