// The machine of the multi-factor tile tests: the login-flow machine (PC1 joined to CORP, the
// domain user CORP\alice, the test identity server on loopback, the configuration written with
// qvconf's library), a provider made by the module's own class (Provider::CreateInstance), and a
// test tile on it driven through the LogonUI stand-in's tile driver.
//
// The environment is built once per process, so every test runs in a process of its own (CTest)
// and installs its configuration first. The log is read at DEBUG from the standard error stream.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "com/module_references.h"
#include "identity/windows_user/windows_user.h"
#include "machine/windows/utilities.h"
#include "provider/provider.h"
#include "runtime/log.h"
#include "tests/loginflow/flow_fixture.h"
#include "tests/mfa/test_mfa_tile.h"
#include "tests/support/stderr_capture.h"
#include "tests/tiles/test_tile.h"
#include "tiles/credential.h"
#include "tools/logonui/tile_driver.h"

namespace qvtest::mfa {

using kestrov::FieldId;
using kestrov::toIndex;

// A parametrised case's test name: the letters and digits of its `name`.
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    std::string name;
    for (const char* p = info.param.name; *p != 0; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)) != 0) name += *p;
    return name;
}

class MfaTileTest : public flow::LoginFlowTest {
protected:
    void SetUp() override
    {
        LoginFlowTest::SetUp();
        savedLevel_ = nc::logging::exchangeLevel(nc::logging::DEBUG);
    }

    void TearDown() override
    {
        // LogonUI's end: every tile released, each leaving no COM task memory and no reference
        // to its sink behind.
        for (const auto& driver : drivers_) {
            if (!driver->finish().released) driver->release();
            const auto report = driver->finish();
            EXPECT_TRUE(report.clean()) << ::testing::PrintToString(report.problems());
        }
        drivers_.clear();
        if (provider_ != nullptr) provider_->Release();
        provider_ = nullptr;
        nc::logging::exchangeLevel(savedLevel_);
        LoginFlowTest::TearDown();
    }

    // install() (flow_fixture.h), then a provider made as LogonUI gets one.
    void installWithProvider(const nlohmann::json& keys = nlohmann::json::object())
    {
        install(keys);
        ICredentialProvider* made = nullptr;
        const StderrCapture quiet;
        ASSERT_EQ(kestrov::Provider::CreateInstance(IID_ICredentialProvider,
                                                    reinterpret_cast<void**>(&made)),
                  S_OK);
        provider_ = static_cast<kestrov::Provider*>(made);
    }

    // CORP\alice as the tiles know her.
    static std::shared_ptr<kestrov::User> alice()
    {
        return std::make_shared<kestrov::User>("alice", "CORP", flow::kAliceSid);
    }

    // A test tile for `user` on the provider, made by the credential factory, with its driver
    // (which holds a reference of its own). The fixture keeps the driver until the test ends.
    qvlogonui::TileDriver& makeTile(std::shared_ptr<kestrov::User> user,
                                    CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus = CPUS_LOGON)
    {
        auto [tile, hr] = kestrov::Credential::create<TestMfaTile>(
            cpus, DWORD{0}, static_cast<kestrov::CredentialOwner*>(provider_), std::move(user));
        EXPECT_EQ(hr, S_OK);
        tiles_.push_back(tile.get());
        tile->AddRef();
        drivers_.push_back(std::make_unique<qvlogonui::TileDriver>(
            static_cast<ICredentialProviderCredential2*>(tile.get()), tileFieldDescriptors(),
            !kestrov::util::IsLowerThanWindows8()));
        return *drivers_.back();
    }

    // The test tile of the latest makeTile; alive while its driver holds it.
    TestMfaTile& tile(std::size_t index = 0) { return *tiles_.at(index); }
    qvlogonui::TileDriver& driver(std::size_t index = 0) { return *drivers_.at(index); }

    // Waits (bounded) until the tile's load has finished.
    bool loadFinished(std::size_t index = 0)
    {
        return eventually([&] { return !tile(index).hasPendingBackgroundTask(); });
    }

    // The calls the tile made into its sink, in the compact form of callText, from record `from`.
    static std::vector<std::string> sinkCalls(const std::vector<qvlogonui::CallRecord>& records)
    {
        std::vector<std::string> texts;
        for (const auto& record : records)
            if (record.direction == qvlogonui::CallDirection::ToHost &&
                record.method != "QueryInterface" && record.method != "AddRef" &&
                record.method != "Release")
                texts.push_back(callText(record));
        return texts;
    }

    // The log's lines without the indentation of traced scopes.
    static std::vector<LogLine> lines(const StderrCapture& capture)
    {
        return unindented(logLines(capture.text()));
    }
    static bool has(const std::vector<LogLine>& lines, const std::string& level,
                    const std::string& text)
    {
        return std::find(lines.begin(), lines.end(), LogLine{level, text}) != lines.end();
    }

    // The records of a driver's log from record `from` on.
    static std::vector<qvlogonui::CallRecord> recordsFrom(qvlogonui::TileDriver& driver,
                                                          std::size_t from)
    {
        const auto records = driver.log().records();
        return {records.begin() + static_cast<std::ptrdiff_t>(std::min(from, records.size())),
                records.end()};
    }
    // The calls the tile made into its sink on thread `threadId` (or on any other thread than
    // it, with `otherThreads`).
    static std::vector<std::string> sinkCallsOn(const std::vector<qvlogonui::CallRecord>& records,
                                                DWORD threadId, bool otherThreads = false)
    {
        std::vector<qvlogonui::CallRecord> picked;
        for (const auto& record : records)
            if ((record.threadId == threadId) != otherThreads) picked.push_back(record);
        return sinkCalls(picked);
    }
    // The thread of the latest call of `method` into the tile.
    static DWORD threadOf(qvlogonui::TileDriver& driver, const std::string& method)
    {
        const auto records = driver.log().records();
        for (auto it = records.rbegin(); it != records.rend(); ++it)
            if (it->direction == qvlogonui::CallDirection::ToModule && it->method == method)
                return it->threadId;
        return 0;
    }
    // Requests the server took of each kind, the probe's HEADs included.
    std::size_t apiRequests() const
    {
        std::size_t count = 0;
        for (const auto& record : server_->requests())
            if (record.endpoint != qvtestidp::Endpoint::Probe) ++count;
        return count;
    }
    // The probe answered 500: the identity server counts as offline.
    void serverOffline()
    {
        qvtestserver::Answer failing;
        failing.status = 500;
        server_->setEndpointAnswer(qvtestidp::Endpoint::Probe, failing);
    }

    kestrov::Provider* provider_ = nullptr;

private:
    int savedLevel_ = 0;
    std::vector<TestMfaTile*> tiles_;
    std::vector<std::unique_ptr<qvlogonui::TileDriver>> drivers_;
};

}  // namespace qvtest::mfa
