// What the tests of received serializations share: the corp machine with the domain account
// CORP\alice (password "Pa55w0rd"), a serialization record over an exact-size block, and the
// text the machine's CredProtectW makes of a credential, as a client that protects its password
// or PIN sends it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/credentialprovider.h"
#include "platform/sim/domain_accounts.h"
#include "platform/wincred.h"
#include "tests/support/client_protected.h"
#include "tests/identity/windows_user_fixture.h"
#include "tests/support/packed_logon_builder.h"

namespace qvtest {

inline constexpr const char* kAliceSid = "S-1-5-21-1004336348-1177238915-682003330-1121";
inline constexpr const char* kAlicePassword = "Pa55w0rd";

class ReceivedLogonTest : public WindowsUserTest {
protected:
    void SetUp() override
    {
        WindowsUserTest::SetUp();
        corpMachine();
        qvsim::addDomainAccount({"CORP", "alice", "alice@corp.example.com", kAliceSid,
                                 "CN=alice,CN=Users,DC=corp,DC=example,DC=com", kAlicePassword});
    }

    // A serialization of the block's bytes as LogonUI hands it over.
    static CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serializationOf(ExactBlock& block,
                                                                        ULONG package = 0)
    {
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
        serialization.ulAuthenticationPackage = package;
        serialization.rgbSerialization = block.data();
        serialization.cbSerialization = block.size();
        return serialization;
    }

    static std::u16string clientProtected(std::u16string clear)
    {
        return qvtest::clientProtected(std::move(clear));
    }
};

}  // namespace qvtest
