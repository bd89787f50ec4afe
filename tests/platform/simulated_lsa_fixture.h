// The simulated LSA as its tests drive it: a machine with the corp accounts (tests/support/
// corp_machine.h) and the local account alice, a connection to the LSA, logons handed over in
// blocks of exactly their size (the token's user read and everything given back), the
// change-password request, and jdoe's smart card.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "platform/ntsecapi.h"
#include "platform/sim/accounts.h"
#include "platform/sim/identity.h"
#include "platform/sim/lsa.h"
#include "platform/sim/machine.h"
#include "platform/sim/smartcard.h"
#include "platform/wincred.h"
#include "tests/support/corp_machine.h"
#include "tests/support/packed_lsa_buffers.h"
#include "tests/support/sid_text.h"
#include "tools/testcerts/certificate_maker.h"

namespace qvtest {

inline constexpr ULONG kTestPackageId = 0x4D2;

inline LSA_STRING lsaString(const char* text)
{
    const auto length = static_cast<USHORT>(std::strlen(text));
    return {length, static_cast<USHORT>(length + 1), const_cast<char*>(text)};
}

// The outcome of one call.
struct Result {
    NTSTATUS status = 0;
    NTSTATUS subStatus = 0;
    bool operator==(const Result&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Result& r)
{
    char text[40];
    std::snprintf(text, sizeof text, "{0x%08X, 0x%08X}", static_cast<unsigned>(r.status),
                  static_cast<unsigned>(r.subStatus));
    return out << text;
}

inline constexpr NTSTATUS kOk = STATUS_SUCCESS;
inline constexpr const char* kReader = "QV Reader 0";
inline constexpr const char* kPin = "1234";

class SimulatedLsa : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        corp::setUp();
        aliceSid_ = qvsim::addLocalAccount({"alice", "Pa55w0rd"});
        qvsim::setNegotiatePackageId(kTestPackageId);
        ASSERT_EQ(LsaConnectUntrusted(&lsa_), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        EXPECT_EQ(LsaDeregisterLogonProcess(lsa_), STATUS_SUCCESS);
        EXPECT_EQ(qvsim::openLsaHandles(), 0u);
        EXPECT_EQ(qvsim::liveLsaReturnBuffers(), 0u);
        EXPECT_EQ(qvsim::openKernelHandles(), 0u);
        qvsim::reset();
    }

    // LsaLogonUser with the buffer in a block of exactly its size; the token's user SID goes to
    // `sid`, the token and profile are given back.
    Result logOn(const Bytes& bytes, ULONG package = kTestPackageId, std::string* sid = nullptr)
    {
        return logOnBlock(ExactBlock(bytes), package, sid);
    }
    Result logOnBlock(ExactBlock&& block, ULONG package = kTestPackageId,
                      std::string* sid = nullptr)
    {
        PVOID profile = nullptr;
        ULONG profileSize = 0;
        LUID logonId{};
        HANDLE token = nullptr;
        QUOTA_LIMITS quotas;
        std::memset(&quotas, 0xCC, sizeof quotas);
        NTSTATUS subStatus = -1;
        LSA_STRING origin = lsaString("qvtest");
        TOKEN_SOURCE source{};
        const NTSTATUS status =
            LsaLogonUser(lsa_, &origin, Interactive, package, block.data(), block.size(), nullptr,
                         &source, &profile, &profileSize, &logonId, &token, &quotas, &subStatus);
        if (status == STATUS_SUCCESS) {
            EXPECT_NE(profile, nullptr);
            EXPECT_EQ(profileSize, 8u);
            EXPECT_NE(logonId.LowPart, 0u);
            EXPECT_EQ(quotas.PagedPoolLimit, 0u);
            EXPECT_EQ(quotas.TimeLimit.QuadPart, 0);
            alignas(TOKEN_USER) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
            DWORD length = 0;
            EXPECT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &length));
            if (sid != nullptr)
                *sid = sidText(reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
            EXPECT_EQ(LsaFreeReturnBuffer(profile), STATUS_SUCCESS);
            EXPECT_TRUE(CloseHandle(token));
        } else {
            EXPECT_EQ(profile, nullptr);
            EXPECT_EQ(token, nullptr);
        }
        return {status, subStatus};
    }

    // LsaCallAuthenticationPackage with a change-password request: the protocol status, after
    // checking that the call itself succeeded and gave no buffer.
    NTSTATUS changePassword(const Bytes& request)
    {
        ExactBlock block(request);
        PVOID returned = reinterpret_cast<PVOID>(1);
        ULONG returnedSize = 1;
        NTSTATUS protocolStatus = -1;
        EXPECT_EQ(LsaCallAuthenticationPackage(lsa_, kTestPackageId, block.data(), block.size(),
                                               &returned, &returnedSize, &protocolStatus),
                  STATUS_SUCCESS);
        EXPECT_EQ(returned, nullptr);
        EXPECT_EQ(returnedSize, 0u);
        return protocolStatus;
    }

    static std::u16string protect(const std::u16string& clear)
    {
        std::u16string text = clear;
        DWORD size = 0;
        CRED_PROTECTION_TYPE type = CredUnprotected;
        EXPECT_FALSE(CredProtectW(FALSE, text.data(), static_cast<DWORD>(text.size() + 1),
                                  nullptr, &size, &type));
        std::u16string protectedText(size, u'\0');
        EXPECT_TRUE(CredProtectW(FALSE, text.data(), static_cast<DWORD>(text.size() + 1),
                                 protectedText.data(), &size, &type));
        protectedText.resize(protectedText.find(u'\0'));
        return protectedText;
    }

    // A card holding jdoe's certificate in "ctr-1" and one without UPN in "ctr-2", PIN 1234, with
    // the default PIN tries.
    static qvsim::SmartCard jdoesCard()
    {
        qvsim::SmartCard card;
        card.atr = {0x3B, 0x02, 0x43, 0x43};
        card.certificates.push_back(
            {qvtestcerts::makeUserCertificateDer("jdoe", corp::kJdoeUpn), "ctr-1"});
        card.certificates.push_back({qvtestcerts::makeUserCertificateDer("other", ""), "ctr-2"});
        card.pin = kPin;
        return card;
    }
    // A reader `reader` plugged in with jdoe's card.
    static void insertJdoesCard(const std::string& reader = kReader)
    {
        qvsim::plugInSmartCardReader({reader, 0x20, jdoesCard()});
    }

    // A certificate logon naming the card "Corp Card" of "Corp Provider" in `reader`.
    static Bytes certificateLogon(const std::u16string& pin, const std::u16string& container,
                                  std::uint32_t messageType = 13,
                                  const std::u16string& reader = u"QV Reader 0")
    {
        const CspNames names{u"Corp Card", reader, container, u"Corp Provider"};
        return qvtest::certificateLogon(messageType, pin, &names);
    }

    HANDLE lsa_ = nullptr;
    std::string aliceSid_;
};

}  // namespace qvtest
