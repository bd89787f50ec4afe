// The logging set-up the class factory makes once per process at its first CreateInstance. Each
// test starts in a process of its own (CTest), before any CreateInstance.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/credentialprovider.h"
#include "provider/class_factory.h"
#include "runtime/log.h"
#include "storage/config_database.h"
#include "tests/provider/module_fixture.h"
#include "tests/support/fake_sinks.h"
#include "tests/support/stderr_capture.h"

namespace {

// The tests compare whole log lines with this text, so a row of another length is not counted. One
// set-up writes two of them, which makes their number a measure of how often it ran.
const std::string kAsterisks(69, '*');

class ModuleLoggingTest : public qvtest::ModuleTest {
protected:
    // Reads the whole file as it is on disk, line endings included. A file that cannot be opened
    // gives an empty string, so a caller that needs lines has to check that there are some.
    std::string logFile() const
    {
        std::ifstream file(appFile("login.log"), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), {});
    }
};

// Two threads make the first CreateInstance calls together, and both calls are refused. The log
// must still be set up, and by one of them only.
TEST_F(ModuleLoggingTest, FirstCallsSetTheLogUpOnceEvenWhenAggregationIsRefused)
{
    // An installation without a stored level.
    installConfiguration(std::nullopt);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(kestrov::GetClassObject(kestrov::GetProviderClsid(), IID_IClassFactory,
                                      reinterpret_cast<void**>(&factory)),
              S_OK);

    // A non-null outer object is what turns both calls into aggregation requests.
    qvtest::FakeOuter outer;
    // The results start as S_OK, so a slot that was never written fails the checks below. Each
    // thread writes only its own slot, and the joins come before the reads, so no lock is needed.
    HRESULT results[2] = {S_OK, S_OK};
    std::thread first([&] {
        void* object = nullptr;
        results[0] = factory->CreateInstance(&outer, IID_ICredentialProvider, &object);
    });
    std::thread second([&] {
        void* object = nullptr;
        results[1] = factory->CreateInstance(&outer, IID_ICredentialProvider, &object);
    });
    first.join();
    second.join();
    // Both threads call through this pointer, so it is released only after they are joined.
    factory->Release();
    EXPECT_EQ(results[0], CLASS_E_NOAGGREGATION);
    EXPECT_EQ(results[1], CLASS_E_NOAGGREGATION);

    ASSERT_TRUE(std::filesystem::exists(appFile("login.log")));
    const std::vector<qvtest::LogLine> lines = qvtest::logLines(logFile());
    std::size_t asteriskLines = 0, computerLines = 0;
    for (const auto& line : lines) {
        if (line.text == kAsterisks) ++asteriskLines;
        if (line.text.starts_with("***  LocalComputerName: '")) ++computerLines;
    }
    // One set-up gives two rows of asterisks and one computer line. Had each thread run it, the
    // counts would be 4 and 2.
    EXPECT_EQ(asteriskLines, 2u);
    EXPECT_EQ(computerLines, 1u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         qvtest::LogLine{"INFO", "Unable to get current logging level from db, "
                                                 "saving 'debug' level as default."}),
              1);
    EXPECT_EQ(nc::logging::currentLevel(), nc::logging::DEBUG);
    // The default is also saved: the existing database, opened afresh, answers 4 for the debug
    // level.
    EXPECT_EQ(nc::ConfigurationDB(nc::ConfigurationDB::OPEN_EXISTING).get_logging_level(), 4);
}

// Here the creation succeeds and the level comes from the database instead of the default.
TEST_F(ModuleLoggingTest, StoredLevelIsTakenAndTheBannerFollows)
{
    installConfiguration(nc::logging::INFO);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(kestrov::GetClassObject(kestrov::GetProviderClsid(), IID_IClassFactory,
                                      reinterpret_cast<void**>(&factory)),
              S_OK);
    void* provider = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ICredentialProvider, &provider), S_OK);
    static_cast<ICredentialProvider*>(provider)->Release();
    factory->Release();

    EXPECT_EQ(nc::logging::currentLevel(), nc::logging::INFO);
    // The banner follows the stored level: from its first line on, nothing below INFO.
    const std::vector<qvtest::LogLine> lines = qvtest::logLines(logFile());
    // The comparison covers the level too, so the first row of asterisks must itself be an INFO
    // line.
    const auto banner = std::find(lines.begin(), lines.end(), qvtest::LogLine{"INFO", kAsterisks});
    // Without a banner the loop below would run over nothing and the test would pass.
    ASSERT_NE(banner, lines.end());
    for (auto line = banner; line != lines.end(); ++line)
        EXPECT_TRUE(line->level != "DEBUG" && line->level != "TRACE") << *line;
}

}  // namespace
