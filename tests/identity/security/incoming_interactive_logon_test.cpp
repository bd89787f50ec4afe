// The submit type and the user of an interactive logon as a Remote Desktop client sends them, on
// the corp machine with real data store files: the user comes from the process's user cache with
// the password set on it, clear or decrypted; a malformed buffer is refused before anything past
// its end is read (each block lies in an allocation of exactly its size).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "identity/security/incoming_serialization.h"
#include "identity/user_cache/user_manager.h"
#include "platform/sim/machine.h"
#include "runtime/exceptions.h"
#include "tests/identity/security/received_logon_fixture.h"
#include "tests/support/expect_throws.h"
#include "tests/support/packed_lsa_buffers.h"
#include "tests/support/temp_dir.h"

namespace {

using qvtest::Bytes;
using qvtest::ExactBlock;
using qvtest::LogLine;
using qvtest::logged;
using Serialization = CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION;

const std::string kInvalidUnpack =
    "KerbInteractiveLogonUnpackUser: Invalid or incorrect argument \"pcpcs\" used";
const LogLine kInvalidStructureLine{"ERROR", "Invalid KerbInteractiveLogon structure"};

std::vector<LogLine> plain(const std::vector<LogLine>& lines) { return qvtest::unindented(lines); }

bool has(const std::vector<LogLine>& lines, const LogLine& line)
{
    const auto texts = plain(lines);
    return std::find(texts.begin(), texts.end(), line) != texts.end();
}

// The position of a line, or the number of lines when it is missing.
std::size_t position(const std::vector<LogLine>& lines, const LogLine& line)
{
    const auto texts = plain(lines);
    return static_cast<std::size_t>(std::find(texts.begin(), texts.end(), line) - texts.begin());
}

// Moves every string of an interactive logon one byte further, to odd offsets.
Bytes withOddOffsets(Bytes block)
{
    block.insert(block.begin() + 64, 0x00);
    for (std::size_t record : {8, 24, 40}) {
        std::uint64_t offset = 0;
        std::memcpy(&offset, block.data() + record + 8, sizeof offset);
        qvtest::putUlonglong(block, record + 8, offset + 1);
    }
    return block;
}

class IncomingInteractiveLogon : public qvtest::ReceivedLogonTest {
protected:
    std::shared_ptr<kestrov::User> alice()
    {
        return nc::win::UserManager::getInstance().getUserFromNameAndDomain("alice", "CORP", "");
    }
    static std::u16string passwordOf(const std::shared_ptr<kestrov::User>& user)
    {
        return std::u16string(user->GetPassword().view());
    }
};

// ---- The submit type ----------------------------------------------------------------------------

TEST_F(IncomingInteractiveLogon, TheSubmitTypeIsReadOnlyFromFourBytesOrMore)
{
    const std::string invalid =
        "GetKerbLogonSubmitType: Invalid or incorrect argument \"pcpcs\" used";
    const struct {
        const char* name;
        Bytes bytes;
        bool nullBuffer;
    } refused[] = {
        {"null buffer", {0x02, 0x00, 0x00, 0x00}, true},
        {"no byte", {}, false},
        {"three bytes", {0x0d, 0x00, 0x00}, false},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        ExactBlock block(c.bytes);
        Serialization serialization = serializationOf(block);
        if (c.nullBuffer) serialization.rgbSerialization = nullptr;
        qvtest::expectThrows<nc::InvalidArgument>(
            [&] { kestrov::security::GetKerbLogonSubmitType(serialization); }, invalid, 1024);
    }

    ExactBlock certificate(Bytes{0x0d, 0x00, 0x00, 0x00});
    EXPECT_EQ(kestrov::security::GetKerbLogonSubmitType(serializationOf(certificate)), 13);
    // Only the type is read: anything may follow.
    ExactBlock longer(Bytes{0x02, 0x00, 0x00, 0x00, 0xff});
    EXPECT_EQ(kestrov::security::GetKerbLogonSubmitType(serializationOf(longer)), 2);
}

// ---- The user and the password ------------------------------------------------------------------

TEST_F(IncomingInteractiveLogon, TheUserComesFromTheCacheWithTheClientsPassword)
{
    nc::logging::exchangeLevel(nc::logging::TRACE);
    const std::u16string protectedPassword = clientProtected(u"Pa55w0rd");
    const struct {
        const char* name;
        Bytes block;
    } cases[] = {
        {"clear, unlock form",
         qvtest::interactiveLogon(2, u"CORP", u"alice", u"Pa55w0rd")},
        {"protected by the client",
         qvtest::interactiveLogon(2, u"CORP", u"alice", protectedPassword)},
        {"the 56-byte form", qvtest::interactiveLogon(2, u"CORP", u"alice", u"Pa55w0rd", false)},
        {"strings at odd offsets",
         withOddOffsets(qvtest::interactiveLogon(2, u"CORP", u"alice", protectedPassword))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExactBlock block(c.block);
        const Serialization serialization = serializationOf(block);
        alice()->SetPassword(nc::SecureWString(u"stale", 5));
        std::shared_ptr<kestrov::User> user;
        const auto lines = logged(
            [&] { user = kestrov::security::KerbInteractiveLogonUnpackUser(&serialization); });
        EXPECT_EQ(user, alice());
        EXPECT_EQ(user->sid, qvtest::kAliceSid);
        EXPECT_EQ(passwordOf(user), u"Pa55w0rd");
        EXPECT_TRUE(has(lines, {"TRACE", "Parsed User: domain='CORP', username='alice'"}));
        EXPECT_FALSE(has(lines, kInvalidStructureLine));
        // The same object each time.
        EXPECT_EQ(kestrov::security::KerbInteractiveLogonUnpackUser(&serialization), user);
    }
}

// A domain of Length 0 is empty wherever it points (past the end, or at the block's start): the
// name is looked up with the computer's domain, as the cache does for a plain name.
TEST_F(IncomingInteractiveLogon, AnEmptyDomainLooksTheNameUpWithTheDefaultDomain)
{
    for (const std::uint64_t offset : {std::uint64_t{1000}, std::uint64_t{0}}) {
        SCOPED_TRACE(offset);
        Bytes bytes = qvtest::interactiveLogon(2, u"", u"alice", u"Pa55w0rd");
        qvtest::putUlonglong(bytes, 16, offset);
        ExactBlock block(bytes);
        const Serialization serialization = serializationOf(block);
        alice()->SetPassword(nc::SecureWString(u"stale", 5));
        const std::shared_ptr<kestrov::User> user =
            kestrov::security::KerbInteractiveLogonUnpackUser(&serialization);
        EXPECT_EQ(user, nc::win::UserManager::getInstance().getUserFromName("alice", true, ""));
        EXPECT_EQ(user->sid, qvtest::kAliceSid);
        EXPECT_EQ(passwordOf(user), u"Pa55w0rd");
    }
}

TEST_F(IncomingInteractiveLogon, AnEmptyUserNameIsRefused)
{
    ExactBlock block(qvtest::interactiveLogon(2, u"CORP", u"", u"Pa55w0rd"));
    const Serialization serialization = serializationOf(block);
    std::vector<LogLine> lines = logged([&] {
        qvtest::expectThrows<nc::Exception>(
            [&] { kestrov::security::KerbInteractiveLogonUnpackUser(&serialization); },
            "No username on KerbInteractiveLogon structure", 1046);
    });
    EXPECT_TRUE(has(lines, {"DEBUG", "Exception: No username on KerbInteractiveLogon structure, "
                                     "error: 1046"}));
}

// When the credential functions cannot give the password out, the password as carried is set.
TEST_F(IncomingInteractiveLogon, APasswordThatCannotBeUnpackedIsKeptAsCarried)
{
    // Protected under another machine root: this machine cannot decrypt it.
    std::u16string foreign;
    {
        qvtest::TempDir otherRoot;
        qvsim::setMachineRoot(otherRoot.path());
        foreign = clientProtected(u"Pa55w0rd");
        qvsim::setMachineRoot(root_.path());
    }
    ExactBlock foreignBlock(qvtest::interactiveLogon(2, u"CORP", u"alice", foreign));
    const Serialization foreignLogon = serializationOf(foreignBlock);
    std::shared_ptr<kestrov::User> user;
    auto lines = logged(
        [&] { user = kestrov::security::KerbInteractiveLogonUnpackUser(&foreignLogon); });
    EXPECT_TRUE(has(lines, {"ERROR", "There was an error trying to decrypt user password with "
                                     "CredUnPackAuthenticationBuffer. Error: 775"}));
    EXPECT_EQ(user, alice());
    EXPECT_EQ(passwordOf(user), foreign);

    // The size probe failing.
    ExactBlock clearBlock(qvtest::interactiveLogon(2, u"CORP", u"alice", u"Pa55w0rd"));
    const Serialization clearLogon = serializationOf(clearBlock);
    qvsim::injectFailure("CredUnPackAuthenticationBufferW", 87);
    lines = logged([&] { user = kestrov::security::KerbInteractiveLogonUnpackUser(&clearLogon); });
    EXPECT_TRUE(has(lines, {"ERROR", "There was an error trying to get buffers length using "
                                     "CredUnPackAuthenticationBuffer. Error: 87"}));
    EXPECT_EQ(passwordOf(user), u"Pa55w0rd");
}

// ---- Invalid structures -------------------------------------------------------------------------

TEST_F(IncomingInteractiveLogon, ANullSerializationIsAnInvalidArgumentWithoutErrorLine)
{
    const auto lines = logged([&] {
        qvtest::expectThrows<nc::InvalidArgument>(
            [&] { kestrov::security::KerbInteractiveLogonUnpackUser(nullptr); }, kInvalidUnpack,
            1024);
    });
    EXPECT_FALSE(has(lines, kInvalidStructureLine));
}

// Each malformed buffer logs the ERROR line first and then throws; nothing past its end is read
// and no password reaches the user.
TEST_F(IncomingInteractiveLogon, AMalformedBufferIsAnInvalidStructure)
{
    alice()->SetPassword(nc::SecureWString(u"stale", 5));
    const Bytes good = qvtest::interactiveLogon(2, u"CORP", u"alice", u"Pa55w0rd");
    Bytes userPastEnd = good;
    qvtest::putUlonglong(userPastEnd, 32, good.size() - 8);  // ends 2 bytes past the end
    Bytes oddUserLength = good;
    qvtest::putUshort(oddUserLength, 24, 9);
    Bytes wrappingPassword = good;
    qvtest::putUlonglong(wrappingPassword, 48, 0xFFFFFFFFFFFFFFF0ull);
    qvtest::putUshort(wrappingPassword, 40, 32);
    // A string whose characters would be the structure's own bytes: at the block's start, or
    // anywhere before the 56 bytes of the structure end.
    const auto pointedAt = [&](std::size_t record, std::uint64_t offset) {
        Bytes bytes = good;
        qvtest::putUlonglong(bytes, record + 8, offset);
        return bytes;
    };
    Bytes passwordLength2AtStart = pointedAt(40, 0);
    qvtest::putUshort(passwordLength2AtStart, 40, 2);
    const struct {
        const char* name;
        Bytes bytes;
        std::size_t size;
        bool nullBuffer;
    } cases[] = {
        {"null buffer", good, good.size(), true},
        {"message type 7", qvtest::interactiveLogon(7, u"CORP", u"alice", u"Pa55w0rd"),
         good.size(), false},
        {"55 bytes", good, 55, false},
        {"user name ending past the end", userPastEnd, userPastEnd.size(), false},
        {"domain starting past the end", pointedAt(8, good.size() + 2), good.size(), false},
        {"user name of odd length", oddUserLength, oddUserLength.size(), false},
        {"password offset that wraps", wrappingPassword, wrappingPassword.size(), false},
        {"domain at offset 0", pointedAt(8, 0), good.size(), false},
        {"user name at offset 0", pointedAt(24, 0), good.size(), false},
        {"password at offset 0", pointedAt(40, 0), good.size(), false},
        {"password of Length 2 at offset 0", passwordLength2AtStart, good.size(), false},
        {"user name at offset 40", pointedAt(24, 40), good.size(), false},
        {"password at offset 55", pointedAt(40, 55), good.size(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExactBlock block(c.bytes, c.size);
        Serialization serialization = serializationOf(block);
        if (c.nullBuffer) serialization.rgbSerialization = nullptr;
        const auto lines = logged([&] {
            qvtest::expectThrows<nc::InvalidArgument>(
                [&] { kestrov::security::KerbInteractiveLogonUnpackUser(&serialization); },
                kInvalidUnpack, 1024);
        });
        const LogLine exceptionLine{"DEBUG", "Exception: " + kInvalidUnpack + ", error: 1024"};
        ASSERT_TRUE(has(lines, kInvalidStructureLine));
        EXPECT_LT(position(lines, kInvalidStructureLine), position(lines, exceptionLine));
        EXPECT_EQ(passwordOf(alice()), u"stale");
    }
}

}  // namespace
