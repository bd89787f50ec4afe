// The installation flag read from the machine-wide preferences of a real encrypted file. The answer
// is kept for the life of the process, so every test runs in a process of its own (CTest) and
// starts before the first read.
#include "loginflow/installation_without_idp/installation_without_idp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/registry.h"
#include "storage/preferences.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"

namespace {

using nc::installation_without_idp::isWorkingWithoutFirstIDPConnection;

constexpr const char* kFlag = "installed_without_idp";
constexpr const char* kCryptography = "SOFTWARE\\Microsoft\\Cryptography";
constexpr const char* kGuid = "11111111-2222-3333-4444-555555555555";

class InstallationWithoutIdp : public qvtest::SimulatedMachineTest {
protected:
    static void setFlag() { nc::Preferences().set<int>(kFlag, 0); }  // the value does not count
    static void removeFlag() { nc::Preferences().remove(kFlag); }
};

TEST_F(InstallationWithoutIdp, FlagPresentAnswersTrueAndTheAnswerIsKept)
{
    setFlag();
    qvtest::StderrCapture log;
    EXPECT_TRUE(isWorkingWithoutFirstIDPConnection());
    EXPECT_NE(log.text().find("> nc::installation_without_idp::isWorkingWithoutFirstIDPConnection()"),
              std::string::npos)
        << log.text();
    removeFlag();
    EXPECT_TRUE(isWorkingWithoutFirstIDPConnection());
    // Kept: even a database that can no longer be read is not asked again.
    qvsim::deleteRegistryValue(kCryptography, "MachineGuid");
    EXPECT_TRUE(isWorkingWithoutFirstIDPConnection());
}

TEST_F(InstallationWithoutIdp, FlagAbsentAnswersFalseAndTheAnswerIsKept)
{
    nc::Preferences("someone").set<int>(kFlag, 1);  // a user's row is not the machine's
    EXPECT_FALSE(isWorkingWithoutFirstIDPConnection());
    setFlag();
    EXPECT_FALSE(isWorkingWithoutFirstIDPConnection());
}

TEST_F(InstallationWithoutIdp, UnreadablePreferencesAnswerFalseWithoutKeepingIt)
{
    const struct {
        const char* name;
        void (*machine)();
    } cases[] = {
        {"no master key", [] { qvsim::deleteRegistryValue(kCryptography, "MachineGuid"); }},
        {"file of another machine",
         [] {
             setFlag();
             qvsim::setRegistryString(kCryptography, "MachineGuid", kGuid);
         }},
        {"no program-data folder", [] { qvsim::reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvsim::reset();
        qvsim::setMachineRoot(root_.path());
        std::filesystem::remove_all(appFolder());
        c.machine();
        EXPECT_FALSE(isWorkingWithoutFirstIDPConnection());
    }
    // Nothing was kept: the next call on a readable database finds the flag.
    qvsim::reset();
    qvsim::setMachineRoot(root_.path());
    std::filesystem::remove_all(appFolder());
    setFlag();
    EXPECT_TRUE(isWorkingWithoutFirstIDPConnection());
    removeFlag();
    EXPECT_TRUE(isWorkingWithoutFirstIDPConnection());
}

TEST_F(InstallationWithoutIdp, ThreadsAskingAtOnceAllGetTheAnswer)
{
    setFlag();
    std::vector<std::thread> threads;
    std::vector<char> answers(8, 0);
    for (std::size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&answers, i] { answers[i] = isWorkingWithoutFirstIDPConnection(); });
    for (auto& thread : threads) thread.join();
    for (const char answer : answers) EXPECT_TRUE(answer);
    removeFlag();
    EXPECT_TRUE(isWorkingWithoutFirstIDPConnection());
}

}  // namespace
