// A fixture for the provider's serialization intake: the corp machine with the domain account
// CORP\alice (password "Pa55w0rd"), the configuration a test program chooses (it is read once per
// process), a provider with LogonUI's view of it, and serializations over blocks of exactly their
// size as Remote Desktop hands them over, addressed to another provider.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/domain_accounts.h"
#include "platform/wincred.h"
#include "tests/support/client_protected.h"
#include "provider/provider.h"
#include "tests/provider/provider_gate_fixture.h"
#include "tests/support/corp_machine.h"
#include "tests/support/cotaskmem_check.h"
#include "tests/support/packed_lsa_buffers.h"

namespace qvtest {

// The product's CLSID, {5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15}, and the one a remote logon names.
inline constexpr GUID kProductClsid = {
    0x5C2E8A41, 0x7B93, 0x4F06, {0xA1, 0xD8, 0x3E, 0x6F, 0x92, 0xB0, 0x7C, 0x15}};
inline constexpr GUID kSenderClsid = {
    0x3A7C19E2, 0x54D0, 0x4B8F, {0x9E, 0x21, 0x6C, 0x0B, 0x7D, 0x45, 0xA3, 0x18}};
inline constexpr ULONG kNegotiatePackage = 0x1F2E;
inline constexpr const char* kIntakeAliceSid = "S-1-5-21-1004336348-1177238915-682003330-1121";

class ProviderIntakeTest : public ProviderGateTest {
protected:
    // Call first in SetUp: the machine, and the installer's configuration at `accessLevel` with
    // `members` (each with a leading comma) added.
    void prepare(const std::string& members, int accessLevel = 0)
    {
        qvconf::writeConfiguration(
            R"({"conf_version": 12, "version": "v2", "platform": "windows",)"
            R"( "apis": [{"id": "api-1", "secret": "0a1b2c3d", "host": "https://127.0.0.1:1/r"}],)"
            R"( "multiple_user": false, "access_level": )" + std::to_string(accessLevel) +
                members + "}",
            4);
        corp::setUp();
        qvsim::addDomainAccount({"CORP", "alice", "alice@corp.example.com", kIntakeAliceSid,
                                 "CN=alice,CN=Users,DC=corp,DC=example,DC=com", "Pa55w0rd"});
    }

    // A provider in `cpus`, with its filter face.
    void start(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus = CPUS_LOGON, DWORD flags = 0)
    {
        provider_ = create();
        ASSERT_EQ(provider_->SetUsageScenario(cpus, flags), S_OK);
        void* filter = nullptr;
        ASSERT_EQ(provider_->QueryInterface(IID_ICredentialProviderFilter, &filter), S_OK);
        filter_ = static_cast<ICredentialProviderFilter*>(filter);
    }
    void TearDown() override
    {
        release();
        ProviderGateTest::TearDown();
    }
    void release()
    {
        if (filter_ != nullptr) filter_->Release();
        if (provider_ != nullptr) provider_->Release();
        filter_ = nullptr;
        provider_ = nullptr;
    }

    // A serialization of the block's bytes, addressed to another provider with the Negotiate id.
    static CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serializationOf(ExactBlock& block)
    {
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
        serialization.ulAuthenticationPackage = kNegotiatePackage;
        serialization.clsidCredentialProvider = kSenderClsid;
        serialization.rgbSerialization = block.data();
        serialization.cbSerialization = block.size();
        return serialization;
    }

    static std::u16string clientProtected(std::u16string clear)
    {
        return qvtest::clientProtected(std::move(clear));
    }

    // Whether `kept` is a copy of `in`: the same bytes, package and CLSID in a block of its own.
    static void expectCopy(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& kept,
                           const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& in,
                           const GUID& clsid)
    {
        ASSERT_NE(kept.rgbSerialization, nullptr);
        EXPECT_NE(kept.rgbSerialization, in.rgbSerialization);
        ASSERT_EQ(kept.cbSerialization, in.cbSerialization);
        EXPECT_EQ(std::memcmp(kept.rgbSerialization, in.rgbSerialization, in.cbSerialization), 0);
        EXPECT_EQ(kept.ulAuthenticationPackage, in.ulAuthenticationPackage);
        EXPECT_TRUE(IsEqualGUID(kept.clsidCredentialProvider, clsid));
    }

    static std::string addressText(const void* address)
    {
        std::ostringstream text;
        text << address;
        return text.str();
    }

    static bool hasLine(const std::vector<LogLine>& lines, const LogLine& line)
    {
        return has(unindented(lines), line);
    }

    // Every test gives back what it received, and the provider's release leaves no block.
    CoTaskMemCheck memory_;
    kestrov::Provider* provider_ = nullptr;
    ICredentialProviderFilter* filter_ = nullptr;
};

}  // namespace qvtest
