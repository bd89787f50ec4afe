// No password or PIN the packers handle reaches the log file, at the most detailed level and on
// the failure paths too: neither as text, nor as UTF-16 bytes, nor as hexadecimal digits, nor
// in the protected form that goes into the blocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "identity/security/certificate_logon.h"
#include "identity/security/change_password_request.h"
#include "identity/security/credui_serialization.h"
#include "identity/security/kerberos_serialization.h"
#include "identity/security/negotiate_package.h"
#include "identity/security/protect_password.h"
#include "platform/sim/machine.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "tests/identity/security/logon_packing_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace kestrov::security;
using qvtest::secure;

using PackingLogTest = qvtest::LogonPackingTest;

// Gives two lower-case digits per byte, so "Pa" becomes "5061". The cast matters for bytes from
// 0x80 up: where char is signed, 0xE9 would be widened to ffffffe9 and cut to "ff" by the
// three-character buffer.
std::string hex(const std::string& bytes)
{
    std::string digits;
    for (const char c : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
        digits += two;
    }
    return digits;
}

TEST_F(PackingLogTest, NoPasswordOrPinReachesTheLogAtTheMostDetailedLevel)
{
    aliceMachine();
    const qvtest::TempDir logs;
    const std::string logFile = logs.file("login.log");
    nc::logging::setLogFilePath(logFile);
    nc::logging::exchangeLevel(nc::logging::XTRCE);

    const std::u16string password = u"Pa55w0rd", credUI = u"Cr3dUI-Secret", pin = u"Pin-7x9Q",
                         oldPassword = u"0ld-Pass", newPassword = u"N3w-Pass";
    // Collects what CredProtectW made of each secret, because these texts differ from the clear
    // ones and have to be searched for separately at the end.
    std::vector<std::u16string> protectedForms;
    const auto user = alice();

    for (const auto scenario : {CPUS_LOGON, CPUS_UNLOCK_WORKSTATION, CPUS_CREDUI}) {
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
        ASSERT_EQ(SerializeUsingKerberosStructure(secure(password), scenario, user, &serialization),
                  S_OK);
        const qvtest::Bytes block = qvtest::takeBlock(serialization);
        // The protected password is read from byte 82 through the end of the block, so its length
        // follows from the block's size.
        protectedForms.push_back(qvtest::textAt(block, 82, block.size() - 82));
    }
    // The last two arguments let one call succeed and then fail one: the size probe passes and the
    // protection itself is denied, which takes the packer through its failure path while it holds
    // the clear password.
    qvsim::injectFailure("CredProtectW", ERROR_ACCESS_DENIED, 1, 1);
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION untouched{};
    EXPECT_LT(SerializeUsingKerberosStructure(secure(password), CPUS_LOGON, user, &untouched), 0);

    for (const DWORD flags : {0u, 0x10000000u}) {
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
        ASSERT_EQ(SerializeUsingAuthenticationBuffer(secure(credUI), flags, user, &serialization),
                  S_OK);
        qvtest::takeBlock(serialization);
    }

    const nc::smartcard::SmartCardInfo card{u"", u"QV Reader 0", u"Corp Card", u"Corp Provider",
                                            u"ctr-1", false};
    for (const bool unlock : {false, true}) {
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
        SerializeUsingCertificateLogon(secure(pin), card, unlock, &serialization);
        const qvtest::Bytes block = qvtest::takeBlock(serialization);
        // The protected PIN starts 8 bytes later in the unlock form, at 80 instead of 72. Its
        // length comes from the 16-bit field at byte 40, less 4 bytes.
        const std::size_t at = unlock ? 80 : 72;
        protectedForms.push_back(qvtest::textAt(block, at, qvtest::ushortAt(block, 40) - 4));
    }
    // With the package look-up failing, the certificate packer throws instead of returning a
    // result, so this path is logged with the PIN in hand as well.
    qvsim::injectFailure("LsaLookupAuthenticationPackage", 0xC00000FEu);
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION failed{};
    EXPECT_THROW(SerializeUsingCertificateLogon(secure(pin), card, false, &failed), nc::Exception);

    nc::SecureWString oldProtected;
    ASSERT_EQ(ProtectPassword(secure(oldPassword), oldProtected), S_OK);
    protectedForms.emplace_back(oldProtected.c_str());
    KERB_CHANGEPASSWORD_REQUEST request;
    // The old password enters the request in protected form but the new one in clear text, so
    // packing this request handles a readable secret.
    ASSERT_EQ(KerbChangePasswordRequestInit(u"CORP", u"alice", oldProtected.c_str(),
                                            newPassword.c_str(), &request),
              S_OK);
    BYTE* block = nullptr;
    ULONG size = 0;
    ASSERT_EQ(KerbChangePasswordRequestPack(request, &block, &size), S_OK);
    CoTaskMemFree(block);

    nc::logging::exchangeLevel(nc::logging::DEBUG);
    // The log is detached from the file before it is read and before the temporary folder is
    // removed at the end of the test.
    nc::logging::setLogFilePath("");  // the folder goes with the test
    const std::string log = qvtest::readFile(logFile);
    // These two checks keep the searches below meaningful: in an empty log, or one written at a
    // lower level, no secret would be found either.
    ASSERT_NE(log.find("KerbCertificateLogonCreate"), std::string::npos)
        << "the packers wrote to this log:\n" << log;
    ASSERT_NE(log.find("pscCspInfo offsets"), std::string::npos) << "at the most detailed level";
    for (const std::u16string& secret : {password, credUI, pin, oldPassword, newPassword}) {
        // Copying each UTF-16 unit into one char gives the right text only because all these
        // secrets are plain ASCII.
        const std::string utf8(secret.begin(), secret.end());
        SCOPED_TRACE(utf8);
        EXPECT_EQ(log.find(utf8), std::string::npos);
        EXPECT_EQ(log.find(qvtest::utf16ByteString(secret)), std::string::npos);
        EXPECT_EQ(log.find(hex(qvtest::utf16ByteString(secret))), std::string::npos);
        EXPECT_EQ(log.find(hex(utf8)), std::string::npos);
    }
    for (const std::u16string& form : protectedForms) {
        // The clear password, PIN and old password have 8 characters each, so a longer text shows
        // that a protected form was really read from the block and not an empty or cut one.
        ASSERT_GT(form.size(), 8u);
        EXPECT_EQ(log.find(std::string(form.begin(), form.end())), std::string::npos);
    }
}

}  // namespace
