// The biometric framework's completion thread is the platform's, not the module's, and lives on
// after the module's routine has returned. An identified finger reads the password kept for its
// account there, from the encrypted data store (SQLCipher on OpenSSL), as the biometric tiles do:
// once the routine has returned, the thread holds nothing of OpenSSL's, so that a framework thread
// that ends only after the host's exit has begun leaves nothing behind.
#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "devices/biometrics/session.h"
#include "platform/sim/biometrics.h"
#include "platform/winbio.h"
#include "runtime/exception.h"
#include "runtime/secure_buffer.h"
#include "storage/ncrypt/biometric_secret.h"
#include "tests/devices/biometric_fixture.h"
#include "tests/support/exit_leak_check.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"

namespace {

using biometrics::winbio::DeviceType;
using biometrics::winbio::Session;
using biometrics::winbio::WinBioEvent;
using qvtest::ALICE_SID;

constexpr std::u16string_view kPassword = u"Pa55w0rd";

// What the identification found on the framework's thread.
struct Identification {
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;
    std::string failure;  // "" when it read the kept password
    std::thread::id thread;
};

// A fingerprint session whose callback reads the password kept for the identified account.
std::shared_ptr<Session> identifyingSession(Identification& found)
{
    auto session = std::make_shared<Session>(
        [&found](WinBioEvent event, const std::string& sid) {
            std::string failure;
            if (event != WinBioEvent::UserFound) {
                failure = "no account identified";
            } else {
                try {
                    if (kestrov::ncryptutil::LoadUserBiometricSecret(sid).view() != kPassword)
                        failure = "another password read";
                } catch (const nc::Exception& e) {
                    failure = std::string("the read failed: ") + e.what();
                }
            }
            const std::lock_guard lock(found.mutex);
            found.failure = failure;
            found.thread = std::this_thread::get_id();
            found.ended = true;
            found.done.notify_all();
        },
        DeviceType::Fingerprint);
    session->Initialize();
    return session;
}

// A finger of the account that kept its password identified on the framework's thread, then
// `beforeTheThreadEnds`, then the end of the framework's thread. What went wrong, "" when nothing.
std::string identifyAFinger(const std::function<void()>& beforeTheThreadEnds)
{
    kestrov::ncryptutil::StoreUserBiometricSecret(
        ALICE_SID, nc::SecureWString(kPassword.data(), kPassword.size()));
    Identification found;
    auto session = identifyingSession(found);
    session->StartListening();
    if (!qvtest::eventually(
            [] { return qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY) == 1; }))
        return "no identification pending";
    if (qvsim::touchFingerprint(ALICE_SID) != 1) return "the finger ended no identification";
    std::string failures;
    {
        std::unique_lock lock(found.mutex);
        if (!found.done.wait_for(lock, std::chrono::seconds(10), [&] { return found.ended; }))
            return "the identification did not end";
        failures += found.failure.empty() ? "" : found.failure + "\n";
        if (found.thread == std::this_thread::get_id()) failures += "ran on the test's thread\n";
    }
    session.reset();
    if (!qvsim::waitForBiometricCompletions()) failures += "the framework is still busy\n";

    beforeTheThreadEnds();
    // The framework's thread ends with the machine's reset.
    qvsim::reset();
    return failures;
}

class BiometricOpenSslStateTest : public qvtest::SimulatedMachineTest {
protected:
    void SetUp() override
    {
        SimulatedMachineTest::SetUp();
        qvsim::addBiometricUnit(WINBIO_TYPE_FINGERPRINT, 3);
        qvsim::setBiometricEnrolment(ALICE_SID, WINBIO_TYPE_FINGERPRINT);
    }
};

TEST_F(BiometricOpenSslStateTest, AnIdentificationLeavesNothingOfOpenSslOnTheFrameworksThread)
{
    if (!qvtest::leakCheckBuilt()) {
        EXPECT_EQ(identifyAFinger([] {}), "");
        return;
    }
    {
        qvtest::StderrCapture capture;
        ASSERT_FALSE(qvtest::leaksFound()) << "blocks leaked before the identification:\n"
                                           << capture.text();
    }
    // The child process plays the host's exit (OpenSSL's clean-up at exit) while the framework's
    // thread lives on, as it may when the host unloads the module and exits; OpenSSL's release
    // at that thread's end then no longer comes. The leak check follows the thread's end.
    EXPECT_EQ(qvtest::inChildProcess([] {
                  std::string failures = identifyAFinger([] { OPENSSL_cleanup(); });
                  if (qvtest::leaksFound()) failures += "blocks leaked (the report is above)\n";
                  return failures;
              }),
              "");
}

}  // namespace
