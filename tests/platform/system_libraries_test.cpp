// The machine's system libraries load by bare name, as the module loads them, and tests can make
// a library, or one of its functions, missing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "platform/netapi32.h"
#include "platform/ntdll.h"
#include "platform/sim/machine.h"
#include "platform/sim/memory.h"
#include "platform/text.h"
#include "tests/support/system_library.h"

namespace {

// Exercises the machine's loadable libraries in two ways: through dlopen and dlsym on the bare
// file name, and through LoadLibraryW, FormatMessageW and FreeLibrary. The qvsim switches that
// take away a library or a function act on later opens, while a library held open stays loaded
// until its last handle goes. The tests therefore switch first, open afterwards and close before
// the next switch. Handles belong to a small scoped class or are released by explicit FreeLibrary
// calls, and a reset around each test brings the libraries back.
struct LibraryExports {
    std::string library;
    std::vector<std::string> functions;
};

// Names are written as the qvsim switches take them, without "lib" or ".so". The loops below run
// over this table, so a new entry is covered by the load, removal and missing-function tests at
// once.
const std::vector<LibraryExports> kLibraries = {
    {"ntdll", {"RtlGetVersion"}},
    {"netapi32", {"NetGetAadJoinInformation", "NetFreeAadJoinInformation"}},
    {"winsta", {"WinStationQueryInformationW"}},
    {"winbio",
     {"WinBioAsyncOpenSession", "WinBioGetEnrolledFactors", "WinBioEnumBiometricUnits",
      "WinBioIdentify", "WinBioMonitorPresence", "WinBioCancel", "WinBioCloseSession",
      "WinBioFree"}},
    {"ncrypt",
     {"NCryptCreateProtectionDescriptor", "NCryptCloseProtectionDescriptor",
      "NCryptGetProtectionDescriptorInfo", "NCryptProtectSecret", "NCryptUnprotectSecret"}},
    {"webauthn",
     {"WebAuthNAuthenticatorGetAssertion", "WebAuthNCancelCurrentOperation", "WebAuthNGetErrorName",
      "WebAuthNFreeAssertion", "WebAuthNGetApiVersionNumber"}},
};

// Gives "libntdll.so" for "ntdll". Without a slash in the name, dlopen searches the loader's
// library paths.
std::string fileName(const std::string& library) { return "lib" + library + ".so"; }

// A dlopen of the bare file name, closed when the object goes.
class OpenLibrary {
public:
    explicit OpenLibrary(const std::string& library)
        : handle_(dlopen(fileName(library).c_str(), RTLD_NOW))
    {
    }
    ~OpenLibrary()
    {
        if (handle_ != nullptr) dlclose(handle_);
    }
    OpenLibrary(const OpenLibrary&) = delete;
    OpenLibrary& operator=(const OpenLibrary&) = delete;

    bool opened() const { return handle_ != nullptr; }
    // Null for a name the library does not export. The pointer is valid while the library stays
    // loaded.
    void* symbol(const std::string& name) const { return dlsym(handle_, name.c_str()); }

    template <typename Function>
    Function function(const std::string& name) const
    {
        // No check of the type is possible here: the caller has to name the pointer type that fits
        // the function.
        return reinterpret_cast<Function>(symbol(name));
    }

private:
    void* handle_;
};

class SystemLibraries : public ::testing::Test {
protected:
    void SetUp() override { qvsim::reset(); }
    void TearDown() override { qvsim::reset(); }
};

TEST_F(SystemLibraries, EveryLibraryLoadsByItsBareNameWithAllItsFunctions)
{
    for (const auto& [library, functions] : kLibraries) {
        SCOPED_TRACE(library);
        const OpenLibrary open(library);
        ASSERT_TRUE(open.opened()) << dlerror();
        for (const auto& function : functions) EXPECT_NE(open.symbol(function), nullptr) << function;
    }
}

TEST_F(SystemLibraries, AMissingLibraryIsGoneUntilPresentAgainOrReset)
{
    for (const auto& [library, functions] : kLibraries) {
        SCOPED_TRACE(library);
        qvsim::setLibraryPresent(library, false);
        EXPECT_FALSE(qvtest::systemLibraryInProcess(library));
        // The temporary closes the library at the end of the statement, so no handle is left to
        // keep it loaded for the next step.
        EXPECT_FALSE(OpenLibrary(library).opened());

        qvsim::setLibraryPresent(library, true);
        EXPECT_TRUE(OpenLibrary(library).opened());

        qvsim::setLibraryPresent(library, false);
        qvsim::reset();
        EXPECT_TRUE(OpenLibrary(library).opened());
    }
}

TEST_F(SystemLibraries, AMissingFunctionLeavesTheLibraryAndItsOtherFunctions)
{
    for (const auto& [library, functions] : kLibraries) {
        // No reset between the functions: each missing function replaces the one before.
        for (const auto& missing : functions) {
            SCOPED_TRACE(library + " without " + missing);
            qvsim::setLibraryFunctionMissing(library, missing);
            // Opened after the switch and closed at the end of each pass, so that the next
            // function is tried on a fresh load.
            const OpenLibrary open(library);
            ASSERT_TRUE(open.opened()) << dlerror();
            // One comparison covers both directions: the missing function must be null and each
            // other one must not.
            for (const auto& function : functions)
                EXPECT_EQ(open.symbol(function) == nullptr, function == missing) << function;
        }
        // Making the library present also brings back the function that the last pass took away.
        qvsim::setLibraryPresent(library, true);
        const OpenLibrary complete(library);
        for (const auto& function : functions) EXPECT_NE(complete.symbol(function), nullptr);
    }
}

TEST_F(SystemLibraries, ALibraryHeldOpenStaysLoadedWhenMadeMissing)
{
    {
        const OpenLibrary held("ntdll");
        ASSERT_TRUE(held.opened());
        // The switch acts on later opens; the handle held here keeps the library and its function
        // usable until the block ends.
        qvsim::setLibraryPresent("ntdll", false);
        EXPECT_TRUE(qvtest::systemLibraryInProcess("ntdll"));
        EXPECT_NE(held.symbol("RtlGetVersion"), nullptr);
    }
    EXPECT_FALSE(qvtest::systemLibraryInProcess("ntdll"));
}

TEST_F(SystemLibraries, UnknownLibrariesAndFunctionsAreRefused)
{
    // The switches take the exact bare name: neither a misspelling nor the file name is accepted,
    // and a function has to belong to the library named.
    EXPECT_THROW(qvsim::setLibraryPresent("ntdl", false), std::invalid_argument);
    EXPECT_THROW(qvsim::setLibraryPresent("libntdll.so", true), std::invalid_argument);
    EXPECT_THROW(qvsim::setLibraryFunctionMissing("ntdl", "RtlGetVersion"), std::invalid_argument);
    EXPECT_THROW(qvsim::setLibraryFunctionMissing("ntdll", "NetGetAadJoinInformation"),
                 std::invalid_argument);
    EXPECT_THROW(qvsim::setLibraryFunctionMissing("ntdll", ""), std::invalid_argument);

    const OpenLibrary open("ntdll");
    EXPECT_NE(open.symbol("RtlGetVersion"), nullptr);
}

TEST_F(SystemLibraries, RtlGetVersionReportsWindows10Workstation)
{
    const OpenLibrary open("ntdll");
    const auto rtlGetVersion = open.function<RtlGetVersionFunction>("RtlGetVersion");
    ASSERT_NE(rtlGetVersion, nullptr);

    // Basic record: the bytes of a larger buffer after it stay as they were.
    RTL_OSVERSIONINFOEXW info;
    std::memset(&info, 0xAB, sizeof info);
    // The size chooses the record. With the basic one the function must stop before the extended
    // fields, so wProductType, which is one of them, keeps its 0xAB fill.
    info.dwOSVersionInfoSize = sizeof(RTL_OSVERSIONINFOW);
    EXPECT_EQ(rtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)), STATUS_SUCCESS);
    EXPECT_EQ(info.dwOSVersionInfoSize, sizeof(RTL_OSVERSIONINFOW));
    EXPECT_EQ(info.dwMajorVersion, 10u);
    EXPECT_EQ(info.dwMinorVersion, 0u);
    EXPECT_EQ(info.dwBuildNumber, 19045u);
    EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(info.szCSDVersion[0], u'\0');
    EXPECT_EQ(info.wProductType, 0xAB);

    std::memset(&info, 0xAB, sizeof info);
    info.dwOSVersionInfoSize = sizeof(RTL_OSVERSIONINFOEXW);
    EXPECT_EQ(rtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)), STATUS_SUCCESS);
    EXPECT_EQ(info.dwBuildNumber, 19045u);
    EXPECT_EQ(info.wServicePackMajor, 0);
    EXPECT_EQ(info.wServicePackMinor, 0);
    EXPECT_EQ(info.wProductType, VER_NT_WORKSTATION);
}

TEST_F(SystemLibraries, TheMachineIsNotJoinedToAzureAd)
{
    const OpenLibrary open("netapi32");
    const auto getJoinInformation =
        open.function<NetGetAadJoinInformationFunction>("NetGetAadJoinInformation");
    const auto freeJoinInformation =
        open.function<NetFreeAadJoinInformationFunction>("NetFreeAadJoinInformation");
    ASSERT_NE(getJoinInformation, nullptr);
    ASSERT_NE(freeJoinInformation, nullptr);

    const WCHAR tenant[] = u"00000000-0000-0000-0000-000000000001";
    for (const LPCWSTR tenantId : {static_cast<LPCWSTR>(nullptr), tenant}) {
        // The pointer starts out non-null, so the null checked below was written by the call.
        // Success with a null record is how "not joined" is reported.
        DSREG_JOIN_INFO dummy{};
        PDSREG_JOIN_INFO joinInfo = &dummy;
        EXPECT_EQ(getJoinInformation(tenantId, &joinInfo), S_OK);
        EXPECT_EQ(joinInfo, nullptr);
        // joinInfo is null at this point, so this also shows that the free function accepts null.
        freeJoinInformation(joinInfo);
    }
}

}  // namespace

// ---- LoadLibraryW, FormatMessageW and FreeLibrary -----------------------------------------------

TEST_F(SystemLibraries, LoadLibraryTakesTheWindowsFileNameInAnyCase)
{
    for (const char16_t* name : {u"NTDLL.DLL", u"ntdll.dll", u"ntdll", u"NetApi32.dll"}) {
        SCOPED_TRACE(qvplatform::toUtf8(name));
        HMODULE module = LoadLibraryW(name);
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(qvsim::loadedLibraryHandles(), 1u);
        EXPECT_TRUE(FreeLibrary(module));
        EXPECT_EQ(qvsim::loadedLibraryHandles(), 0u);
    }
    EXPECT_FALSE(FreeLibrary(nullptr));
}

TEST_F(SystemLibraries, LoadLibraryFailsForLibrariesTheMachineLacks)
{
    qvsim::setLibraryPresent("ntdll", false);
    for (const char16_t* name :
         {u"NTDLL.DLL", u"kernel32.dll", u"C:\\Windows\\System32\\ntdll.dll", u"./ntdll", u""}) {
        SCOPED_TRACE(qvplatform::toUtf8(name));
        // Cleared for each name, or the code left by the previous one could pass for this one's.
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    }
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // netapi32 is present, so the null result comes from the injected failure alone.
    qvsim::injectFailure("LoadLibraryW", ERROR_ACCESS_DENIED);
    EXPECT_EQ(LoadLibraryW(u"netapi32.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(qvsim::loadedLibraryHandles(), 0u);
}

TEST_F(SystemLibraries, EachLoadIsReleasedOnceAndKeepsTheLibraryLoaded)
{
    HMODULE first = LoadLibraryW(u"NTDLL.DLL");
    HMODULE second = LoadLibraryW(u"NTDLL.DLL");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(qvsim::loadedLibraryHandles(), 2u);
    qvsim::setLibraryPresent("ntdll", false);  // held, so still loaded
    EXPECT_TRUE(qvtest::systemLibraryInProcess("ntdll"));
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_TRUE(FreeLibrary(second));
    // Two loads allow two releases; the third is refused with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(FreeLibrary(second));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(qvtest::systemLibraryInProcess("ntdll"));
}

// The way the provider reads the text of a failed logon's status.
TEST_F(SystemLibraries, FormatMessageFromTheNtLayerModuleFallsBackToTheSystemTexts)
{
    constexpr DWORD kFlags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM;
    // 0x100 for the allocated buffer, 0x800 for the module and 0x1000 for the system texts add up
    // to 0x1900.
    static_assert(kFlags == 0x1900);
    const std::size_t localBlocks = qvsim::liveLocalMemoryBlocks();
    HMODULE ntdll = LoadLibraryW(u"NTDLL.DLL");
    ASSERT_NE(ntdll, nullptr);

    LPWSTR text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores a pointer, so it gets the address of
    // text cast to LPWSTR, and size 0 sets no minimum. The caller owns the block and gives it back
    // with LocalFree, which returns null on success.
    const DWORD length = FormatMessageW(kFlags, ntdll, ERROR_LOGON_FAILURE, LANG_USER_DEFAULT,
                                        reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    ASSERT_NE(length, 0u);
    EXPECT_EQ(std::u16string(text, length), u"The user name or password is incorrect.\r\n");
    EXPECT_EQ(qvsim::liveLocalMemoryBlocks(), localBlocks + 1);
    EXPECT_EQ(LocalFree(text), nullptr);
    EXPECT_EQ(qvsim::liveLocalMemoryBlocks(), localBlocks);

    // The old value points to freed memory; null also lets the check below show that nothing was
    // allocated.
    text = nullptr;
    // ERROR_MR_MID_NOT_FOUND serves twice: as a message id that has no text, and as the error that
    // reports this.
    EXPECT_EQ(FormatMessageW(kFlags, ntdll, ERROR_MR_MID_NOT_FOUND, LANG_USER_DEFAULT,
                             reinterpret_cast<LPWSTR>(&text), 0, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    EXPECT_EQ(text, nullptr);

    // Without the system texts the module's own table answers, and it has none.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE, ntdll,
                             ERROR_LOGON_FAILURE, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    EXPECT_TRUE(FreeLibrary(ntdll));

    // A module that is no longer loaded is no module.
    EXPECT_EQ(FormatMessageW(kFlags, ntdll, ERROR_LOGON_FAILURE, 0,
                             reinterpret_cast<LPWSTR>(&text), 0, nullptr),
              0u);
    // A released module fails the call even though kFlags also allows the system texts.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(qvsim::liveLocalMemoryBlocks(), localBlocks);
}

TEST_F(SystemLibraries, FormatMessageIntoTheCallersBuffer)
{
    WCHAR buffer[64];
    // "Access is denied." has 17 characters, with CR and LF 19; the result leaves out the
    // terminator.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, buffer,
                             64, nullptr),
              19u);
    EXPECT_EQ(std::u16string(buffer), u"Access is denied.\r\n");
    // The terminator needs a 20th unit, so a size of 19 is one too small.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, buffer,
                             19, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}
