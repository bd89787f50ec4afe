// Run-time library loading against the simulated machine's real stand-in libraries: each test
// uses a registry of its own, so a library it loads is freed again when the test ends.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/netapi32.h"
#include "platform/sim/machine.h"
#include "runtime/dynamic_library.h"
#include "runtime/exceptions.h"
#include "runtime/nt_library.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/system_library.h"

namespace {

using nc::library::DynamicLibrary;
using nc::library::LibraryRegistry;
using nc::library::UnableToLoadLibrarydException;
using namespace nc::logging;
using qvtest::LogLine;
using qvtest::logLines;

// A test wrapper over Spec::kLibrary that resolves the functions Spec::kFunctions names and counts
// the loads made for it.
template <typename Spec>
class TestWrapper final : public DynamicLibrary {
public:
    // The count goes up before the functions are resolved, so a load that then fails is counted
    // too. loadFunctions is called from this body because only now is the object a TestWrapper,
    // with its resolveFunctions override in force and its functions vector constructed; from the
    // base constructor neither would hold.
    TestWrapper() : DynamicLibrary(Spec::kLibrary)
    {
        ++loads;
        loadFunctions();
    }

    // The library name is also the registry key, so a second call with the same registry gives
    // back the wrapper already stored there instead of constructing another.
    static std::shared_ptr<TestWrapper> getOrCreate(LibraryRegistry& registry)
    {
        return nc::library::getOrCreateLibrary<TestWrapper>(registry, Spec::kLibrary);
    }

    // Each Spec has a counter of its own. It is static and so outlives a test, which is why SetUp
    // sets the one that is checked back to 0.
    inline static int loads = 0;
    // Holds the pointers in the order of Spec::kFunctions. Their real signatures are lost here, so
    // a caller must cast an entry back to its own type before calling it.
    std::vector<void (*)()> functions;

protected:
    void resolveFunctions() override
    {
        // getFunction throws for a name the library lacks, which ends the loop at the first
        // missing function and makes the whole load fail.
        for (const char* name : Spec::kFunctions) functions.push_back(getFunction<void (*)()>(name));
    }
};

struct NetApi32Spec {
    static constexpr const char* kLibrary = "netapi32";
    static constexpr const char* kFunctions[] = {"NetGetAadJoinInformation",
                                                 "NetFreeAadJoinInformation"};
};
using NetApi32Wrapper = TestWrapper<NetApi32Spec>;

// The first function exists and the second does not, so this load fails after one pointer has
// already been resolved.
struct NtdllWithUnexportedSpec {
    static constexpr const char* kLibrary = "ntdll";
    static constexpr const char* kFunctions[] = {"RtlGetVersion", "RtlGetUnexportedStub"};
};
using NtdllWithUnexportedWrapper = TestWrapper<NtdllWithUnexportedSpec>;

// Its resolving fails with something other than a missing function.
class FailingResolver final : public DynamicLibrary {
public:
    FailingResolver() : DynamicLibrary("ntdll") { loadFunctions(); }

protected:
    // This is not the exception raised for a missing function, so the load reports it as unknown
    // and the text "resolver broke" does not reach the log.
    void resolveFunctions() override { throw std::runtime_error("resolver broke"); }
};

class DynamicLibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        savedLevel_ = exchangeLevel(DEBUG);
        threadLogState().firstLine = false;
        NetApi32Wrapper::loads = 0;
    }
    void TearDown() override
    {
        // A test may leave the simulated machine without a library or function, so both the log
        // level and the machine are put back for whatever runs next.
        exchangeLevel(savedLevel_);
        qvsim::reset();
    }

private:
    int savedLevel_ = DEBUG;
};

TEST_F(DynamicLibraryTest, TwoGetOrCreateCallsShareOneNTLib)
{
    LibraryRegistry registry;
    qvtest::StderrCapture capture;
    const std::shared_ptr<NTLib> first = sysinfo::_getNTLib(registry);
    const std::shared_ptr<NTLib> second = sysinfo::_getNTLib(registry);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    ASSERT_EQ(registry.libraries.size(), 1u);
    EXPECT_EQ(registry.libraries.at("ntdll"), first);
    // A successful load writes nothing, even at DEBUG.
    EXPECT_EQ(capture.text(), "");

    RTL_OSVERSIONINFOEXW info{};
    // RtlGetVersion tells from this size which structure it was given. The size of the larger EX
    // form is what gets wProductType filled in, although the pointer is cast to the smaller type.
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_NE(first->RtlGetVersion, nullptr);
    EXPECT_EQ(first->RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)), STATUS_SUCCESS);
    EXPECT_EQ(info.dwMajorVersion, 10u);
    EXPECT_EQ(info.dwBuildNumber, 19045u);
    EXPECT_EQ(info.wProductType, VER_NT_WORKSTATION);
}

TEST_F(DynamicLibraryTest, AWrapperIsLoadedOnceAndItsFunctionsWork)
{
    LibraryRegistry registry;
    const auto first = NetApi32Wrapper::getOrCreate(registry);
    const auto second = NetApi32Wrapper::getOrCreate(registry);
    EXPECT_EQ(first, second);
    EXPECT_EQ(NetApi32Wrapper::loads, 1);

    ASSERT_EQ(first->functions.size(), 2u);
    // Index 0 is NetGetAadJoinInformation because it comes first in NetApi32Spec::kFunctions;
    // reordering that list would break this cast.
    const auto getJoinInformation =
        reinterpret_cast<NetGetAadJoinInformationFunction>(first->functions[0]);
    DSREG_JOIN_INFO dummy{};
    // Starts at a real object so that the null checked below can only have been written by the
    // call. S_OK with a null pointer is the answer of a machine that is not joined.
    PDSREG_JOIN_INFO joinInfo = &dummy;
    EXPECT_EQ(getJoinInformation(nullptr, &joinInfo), S_OK);
    EXPECT_EQ(joinInfo, nullptr);
}

TEST_F(DynamicLibraryTest, AMissingLibraryFailsEveryCallAndIsNeverRegistered)
{
    struct Case {
        std::string library;
        std::function<void(LibraryRegistry&)> getOrCreate;
    };
    const std::vector<Case> cases = {
        {"ntdll", [](LibraryRegistry& r) { sysinfo::_getNTLib(r); }},
        {"netapi32", [](LibraryRegistry& r) { NetApi32Wrapper::getOrCreate(r); }},
    };
    for (const auto& [library, getOrCreate] : cases) {
        SCOPED_TRACE(library);
        qvsim::setLibraryPresent(library, false);
        LibraryRegistry registry;
        // The second call must throw and log exactly as the first did, which shows that a failure
        // leaves no half-made entry in the registry.
        for (int call = 0; call < 2; ++call) {
            qvtest::StderrCapture capture;
            try {
                getOrCreate(registry);
                ADD_FAILURE() << "no exception";
            } catch (const UnableToLoadLibrarydException& e) {
                EXPECT_EQ(std::string(e.what()), "Unable to load library: " + library);
                EXPECT_EQ(e.getCode(), 1024);
            }
            EXPECT_EQ(logLines(capture.text()),
                      (std::vector<LogLine>{
                          {"DEBUG", "Exception: Unable to load library: " + library + ", error: 1024"}}));
            EXPECT_TRUE(registry.libraries.empty());
        }

        // Nothing about the failure was kept: once the library is there, the next call loads it.
        qvsim::setLibraryPresent(library, true);
        EXPECT_NO_THROW(getOrCreate(registry));
        EXPECT_EQ(registry.libraries.count(library), 1u);
    }
}

TEST_F(DynamicLibraryTest, AMissingFunctionFreesTheLibraryAndFailsTheLoad)
{
    struct Case {
        std::string description;
        std::string library;
        std::string function;
        bool machineLacksIt;  // else the wrapper asks for a function the library never exported
        std::function<void(LibraryRegistry&)> getOrCreate;
    };
    const std::vector<Case> cases = {
        {"ntdll without RtlGetVersion", "ntdll", "RtlGetVersion", true,
         [](LibraryRegistry& r) { sysinfo::_getNTLib(r); }},
        {"netapi32 without NetFreeAadJoinInformation", "netapi32", "NetFreeAadJoinInformation",
         true, [](LibraryRegistry& r) { NetApi32Wrapper::getOrCreate(r); }},
        {"a wrapper asking ntdll for an unexported function", "ntdll", "RtlGetUnexportedStub",
         false, [](LibraryRegistry& r) { NtdllWithUnexportedWrapper::getOrCreate(r); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // The previous case ended with its library taken off the machine and perhaps a function
        // marked missing, so each case starts from a fresh machine.
        qvsim::reset();
        if (c.machineLacksIt) qvsim::setLibraryFunctionMissing(c.library, c.function);
        LibraryRegistry registry;
        qvtest::StderrCapture capture;
        try {
            c.getOrCreate(registry);
            ADD_FAILURE() << "no exception";
        } catch (const UnableToLoadLibrarydException& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to load library: " + c.library);
            EXPECT_EQ(e.getCode(), 1024);
        }
        EXPECT_TRUE(registry.libraries.empty());

        const std::string functionMessage =
            "Unable to load function: " + c.library + " - " + c.function;
        const std::vector<LogLine> lines = logLines(capture.text());
        // One missing function gives four lines, from the inside out: the loader's error, the
        // function exception, the base class's report quoting that exception, and the library
        // exception that the caller catches.
        ASSERT_EQ(lines.size(), 4u) << capture.text();
        EXPECT_EQ(lines[0].level, "ERROR");
        // rfind with position 0 is a starts-with test. Only the beginning is compared, since the
        // rest of the line is error text from the loading library, of which the next check looks
        // for one fragment.
        EXPECT_EQ(lines[0].text.rfind("Dynamic loading of function: " + c.function + " from " +
                                          c.library + " error: ",
                                      0),
                  0u)
            << lines[0].text;
        EXPECT_NE(lines[0].text.find("boost::dll::shared_library::get() failed"),
                  std::string::npos)
            << lines[0].text;
        EXPECT_EQ(lines[1], (LogLine{"DEBUG", "Exception: " + functionMessage + ", error: 1024"}));
        EXPECT_EQ(lines[2], (LogLine{"DEBUG", "Load of dynamic functions from " + c.library +
                                                  " failed with exception:" + functionMessage}));
        EXPECT_EQ(lines[3], (LogLine{"DEBUG", "Exception: Unable to load library: " + c.library +
                                                  ", error: 1024"}));

        // The failed load let go of the library: once the machine drops it, it is gone.
        qvsim::setLibraryPresent(c.library, false);
        // A handle still held by the half-built wrapper would keep the library in the process, as
        // the last test of this file shows for a registry that is alive.
        EXPECT_FALSE(qvtest::systemLibraryInProcess(c.library));
    }
}

TEST_F(DynamicLibraryTest, AnyOtherResolvingFailureIsLoggedAsUnknown)
{
    LibraryRegistry registry;
    qvtest::StderrCapture capture;
    EXPECT_THROW(nc::library::getOrCreateLibrary<FailingResolver>(registry, "ntdll"),
                 UnableToLoadLibrarydException);
    EXPECT_TRUE(registry.libraries.empty());
    // The unknown failure is logged at ERROR, whereas a missing function is summed up at DEBUG.
    // The caller gets the same exception class for both.
    EXPECT_EQ(logLines(capture.text()),
              (std::vector<LogLine>{
                  {"ERROR", "Load of dynamic functions from ntdll failed with unknown exception"},
                  {"DEBUG", "Exception: Unable to load library: ntdll, error: 1024"}}));

    qvsim::setLibraryPresent("ntdll", false);
    EXPECT_FALSE(qvtest::systemLibraryInProcess("ntdll"));
}

TEST_F(DynamicLibraryTest, TheRegistryKeepsItsLibrariesLoadedUntilItIsDestroyed)
{
    {
        LibraryRegistry registry;
        const std::shared_ptr<NTLib> ntlib = sysinfo::_getNTLib(registry);

        // As on Windows, a loaded library stays while it is held, whatever the machine does.
        qvsim::setLibraryPresent("ntdll", false);
        EXPECT_TRUE(qvtest::systemLibraryInProcess("ntdll"));
        // The machine no longer has the library, so this call can only succeed by returning the
        // registered wrapper without loading again.
        EXPECT_EQ(sysinfo::_getNTLib(registry), ntlib);
        RTL_OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof info;
        EXPECT_EQ(ntlib->RtlGetVersion(&info), STATUS_SUCCESS);
    }
    // The check stands outside the block because ntlib shares ownership with the registry. Both
    // must be gone before the last reference drops and the library is unloaded.
    EXPECT_FALSE(qvtest::systemLibraryInProcess("ntdll"));
}

}  // namespace
