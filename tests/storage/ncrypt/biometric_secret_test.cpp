// The password kept for biometric logon, on a real data store file and the simulated DPAPI-NG:
// protected silently under "LOCAL=user", stored per SID, loaded back, also by a later process on
// the same machine root, deleted only while it is the password Windows refused; failures of the
// library, the table and the blob; and no password in the log at the most detailed level. Every
// test ends with no descriptor and no LocalAlloc block left.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel32.h"
#include "platform/sim/dpapi_ng.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "platform/sim/memory.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/secure_buffer.h"
#include "storage/data_store.h"
#include "storage/ncrypt/biometric_secret.h"
#include "storage/ncrypt/ncrypt_library.h"
#include "storage/user_biometrics_table.h"
#include "tests/storage/data_store_fixture.h"
#include "tests/storage/statement_trace.h"
#include "tests/support/expect_throws.h"
#include "tests/support/packed_logon_builder.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

namespace {

using kestrov::ncryptutil::DeleteUserBiometricSecretIf;
using kestrov::ncryptutil::GetNcryptDLL;
using kestrov::ncryptutil::LoadUserBiometricSecret;
using kestrov::ncryptutil::StoreUserBiometricSecret;
using nc::DataStoreTableException;
using nc::SecureBuffer;
using nc::SecureWString;

// The two SIDs differ only in their last part. The second one serves both as another row's key and
// as another identity for the process.
constexpr const char* kSid = "S-1-5-21-1-2-3-1001";
constexpr const char* kOtherUser = "S-1-5-21-1-2-3-1002";
// The tests pair this text with code 1135 and the empty-SID text below with 1046, so a load
// without a row can be told from a call without a SID.
constexpr const char* kNotFound = "DataStoreTableException: user biometric info not found";
constexpr const char* kEmptySid =
    "DataStoreTableException: sid attribute empty, needs to be setted";

// The length is passed explicitly, so an empty string becomes a zero-length password instead of
// depending on a terminator.
SecureWString wide(const std::u16string& text) { return SecureWString(text.data(), text.size()); }

// Adds leak accounting to the data store fixture: a test fails at its end if a protection
// descriptor is still open or the number of LocalAlloc blocks differs from the number at its
// start.
class BiometricSecretTest : public qvtest::DataStoreTest {
protected:
    // The baseline is read after the base set-up, so blocks that the set-up itself allocates are
    // not charged to the test.
    void SetUp() override
    {
        DataStoreTest::SetUp();
        localBlocks_ = qvsim::liveLocalMemoryBlocks();
    }
    // The counts are compared before the base tear-down, while the state is still the one the
    // baseline was taken in. Descriptors must be down to zero; blocks need only be back at the
    // baseline.
    void TearDown() override
    {
        EXPECT_EQ(qvsim::openProtectionDescriptors(), 0u) << "a descriptor stays open";
        EXPECT_EQ(qvsim::liveLocalMemoryBlocks(), localBlocks_) << "a LocalFree is missing";
        DataStoreTest::TearDown();
    }

    // The blob stored for the SID, straight from the table.
    SecureBuffer storedBlob(const std::string& sid)
    {
        nc::DataStore store;
        return nc::UserBiometricsTable(store, sid).GetBiometricInfo();
    }
    // Writes the bytes to the table as given, without protecting them, which lets a test plant a
    // damaged or oddly sized blob for the load to meet.
    void storeBlob(const std::string& sid, const SecureBuffer& blob)
    {
        nc::DataStore store;
        nc::UserBiometricsTable(store, sid).SetBiometricInfo(blob);
    }

    // Counts through the raw file rather than the table class, so the result does not depend on
    // the code that wrote the row. The count comes back as text, hence the comparisons with "0"
    // and "1".
    std::string rowCount(const std::string& sid)
    {
        return rawFile()->text("SELECT count(*) FROM userbiometrics WHERE sid = '" + sid + "';");
    }

    // `bytes` protected by the stand-in under "LOCAL=user", as another writer of the table
    // would have made them.
    SecureBuffer protectedByTheStandIn(const std::string& bytes)
    {
        const auto library = GetNcryptDLL(nc::library::getLibraryRegistry());
        NCRYPT_DESCRIPTOR_HANDLE descriptor = nullptr;
        EXPECT_EQ(library->NCryptCreateProtectionDescriptor(u"LOCAL=user", 0, &descriptor), 0);
        BYTE* blob = nullptr;
        ULONG size = 0;
        // The flags are 0 here, while the code under test passes 0x40. The input is raw bytes, so
        // a caller can choose a length that no UTF-16 password would have.
        EXPECT_EQ(library->NCryptProtectSecret(descriptor, 0,
                                               reinterpret_cast<const BYTE*>(bytes.data()),
                                               static_cast<ULONG>(bytes.size()), nullptr, nullptr,
                                               &blob, &size),
                  0);
        library->NCryptCloseProtectionDescriptor(descriptor);
        // The library hands over a LocalAlloc block, so the bytes must be copied out before
        // LocalFree. Leaving out the free or the close above would make TearDown fail.
        SecureBuffer copy(blob, size);
        LocalFree(blob);
        return copy;
    }

private:
    std::size_t localBlocks_ = 0;
};

TEST_F(BiometricSecretTest, AStoredPasswordLoadsBackAndIsStoredProtected)
{
    StoreUserBiometricSecret(kSid, wide(u"Pa55w0rd"));
    EXPECT_EQ(LoadUserBiometricSecret(kSid).view(), u"Pa55w0rd");

    const SecureBuffer blob = storedBlob(kSid);
    ASSERT_FALSE(blob.empty());
    // Both spellings are searched: the plain one-byte characters and the UTF-16 bytes, which have
    // a zero after each of these letters and would slip past the first search.
    EXPECT_EQ(blob.view().find("Pa55w0rd"), std::string_view::npos);
    EXPECT_EQ(blob.view().find(qvtest::utf16ByteString(u"Pa55w0rd")), std::string_view::npos);

    const std::vector<qvsim::ProtectionCall> calls = qvsim::protectionCalls();
    // Three calls come from the store and one from the load; reading the blob from the table adds
    // none. The assertion is fatal because the lines below index the list.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].function, "NCryptCreateProtectionDescriptor");
    EXPECT_EQ(calls[0].rule, "LOCAL=user");
    EXPECT_EQ(calls[0].flags, 0u);
    EXPECT_EQ(calls[1].function, "NCryptProtectSecret");
    EXPECT_EQ(calls[1].flags, 0x40u);
    // Eight characters of two bytes each make 16; a stored terminator would make it 18.
    EXPECT_EQ(calls[1].bytes, 16u) << "the characters without the terminator";
    EXPECT_EQ(calls[2].function, "NCryptCloseProtectionDescriptor");
    EXPECT_EQ(calls[3].function, "NCryptUnprotectSecret");
    EXPECT_EQ(calls[3].flags, 0x40u);
    // The load must hand over the whole stored blob, neither cut nor padded.
    EXPECT_EQ(calls[3].bytes, blob.size());
}

TEST_F(BiometricSecretTest, StoringAgainReplacesTheOneRow)
{
    StoreUserBiometricSecret(kSid, wide(u"Pa55w0rd"));
    StoreUserBiometricSecret(kSid, wide(u"N3w-Pass"));
    // The second store has to update the row in place; a second row for the SID would make the
    // count 2.
    EXPECT_EQ(rowCount(kSid), "1");
    EXPECT_EQ(LoadUserBiometricSecret(kSid).view(), u"N3w-Pass");

    // Another SID keeps a row of its own.
    StoreUserBiometricSecret(kOtherUser, wide(u"other"));
    EXPECT_EQ(LoadUserBiometricSecret(kSid).view(), u"N3w-Pass");
    EXPECT_EQ(LoadUserBiometricSecret(kOtherUser).view(), u"other");
}

TEST_F(BiometricSecretTest, PasswordsOfAnyLengthRoundTrip)
{
    std::u16string longest(300, u'x');
    // Gives 300 different characters from 0x20 to 0x14B (0x20 + 299). None is zero, and those
    // above 0xFF would be damaged by a conversion to single bytes.
    for (std::size_t i = 0; i < longest.size(); ++i) longest[i] = static_cast<char16_t>(0x20 + i);
    for (const std::u16string& password : {std::u16string(), std::u16string(u"\u00c5sa \u20ac 1"),
                                           longest}) {
        SCOPED_TRACE(password.size());
        StoreUserBiometricSecret(kSid, wide(password));
        const SecureWString loaded = LoadUserBiometricSecret(kSid);
        EXPECT_EQ(loaded.view(), password);
        // The protected bytes hold no terminator, so the load has to add one itself for callers
        // that use c_str().
        EXPECT_EQ(loaded.c_str()[loaded.length()], u'\0');
    }
    // The list runs from the start of the test, so index 1 is the protect call of the first round,
    // after its descriptor call at index 0. That round stores the empty password.
    EXPECT_EQ(qvsim::protectionCalls()[1].bytes, 0u) << "the empty password is 0 bytes";
}

TEST_F(BiometricSecretTest, AnOddByteCountLoadsAsItsWholeCharacters)
{
    // The explicit 5 keeps the embedded zeros; without it the string would end after "a". The
    // bytes 61 00 62 00 63 hold two whole characters, and the lone last byte is dropped by the
    // load.
    storeBlob(kSid, protectedByTheStandIn(std::string("a\0b\0c", 5)));
    const SecureWString loaded = LoadUserBiometricSecret(kSid);
    EXPECT_EQ(loaded.length(), 2u);
    EXPECT_EQ(loaded.view(), u"ab");
}

TEST_F(BiometricSecretTest, TheTablesErrorsPassUnchanged)
{
    qvtest::expectThrows<DataStoreTableException>([] { LoadUserBiometricSecret(kSid); },
                                                   kNotFound, 1135);
    qvtest::expectThrows<DataStoreTableException>([] { LoadUserBiometricSecret(""); }, kEmptySid,
                                                   1046);
    qvtest::expectThrows<DataStoreTableException>(
        [] { StoreUserBiometricSecret("", wide(u"Pa55w0rd")); }, kEmptySid, 1046);
    // Counts over the whole table, so a row stored under the empty SID would show up as well.
    EXPECT_EQ(rawFile()->text("SELECT count(*) FROM userbiometrics;"), "0");
}

TEST_F(BiometricSecretTest, AFailedProtectionLeavesTheStoredPassword)
{
    StoreUserBiometricSecret(kSid, wide(u"Pa55w0rd"));
    // Only the protect call is made to fail. The descriptor already exists by then, so this path
    // has something to clean up.
    qvsim::injectFailure("NCryptProtectSecret", 0x80090005u);
    try {
        StoreUserBiometricSecret(kSid, wide(u"N3w-Pass"));
        // Without this line a store that wrongly succeeds would skip the catch block and its
        // checks unnoticed.
        ADD_FAILURE() << "nothing thrown";
    } catch (const nc::win::WinException& e) {
        EXPECT_EQ(e.getStatus(), 0x80090005u);
        EXPECT_NE(std::string(e.what()).find("NCryptProtectSecret"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("0x80090005"), std::string::npos) << e.what();
    }
    // Checked right after the exception, so that a leak is reported here and not only by the
    // general check in TearDown.
    EXPECT_EQ(qvsim::openProtectionDescriptors(), 0u) << "the descriptor was closed";
    // The old password can only survive if protection comes before any change to the row; deleting
    // or clearing the row first would lose it.
    EXPECT_EQ(LoadUserBiometricSecret(kSid).view(), u"Pa55w0rd");
}

TEST_F(BiometricSecretTest, AFailedDescriptorStoresNothing)
{
    qvsim::injectFailure("NCryptCreateProtectionDescriptor", 0x80090029u);
    try {
        StoreUserBiometricSecret(kSid, wide(u"Pa55w0rd"));
        ADD_FAILURE() << "nothing thrown";
    } catch (const nc::win::WinException& e) {
        EXPECT_EQ(e.getStatus(), 0x80090029u);
        EXPECT_NE(std::string(e.what()).find("NCryptCreateProtectionDescriptor"),
                  std::string::npos)
            << e.what();
    }
    // The failed descriptor call is itself recorded, so a count of 1 means that neither a protect
    // call nor a close of a handle that was never obtained came after it.
    EXPECT_EQ(qvsim::protectionCalls().size(), 1u) << "nothing protected";
    qvtest::expectThrows<DataStoreTableException>([] { LoadUserBiometricSecret(kSid); },
                                                   kNotFound, 1135);
}

TEST_F(BiometricSecretTest, ABlobThatDoesNotUnprotectHereFailsTheLoad)
{
    StoreUserBiometricSecret(kSid, wide(u"Pa55w0rd"));
    // The intact blob is kept as the starting point for the altered copies below.
    const SecureBuffer blob = storedBlob(kSid);

    auto expectUnprotectFails = [](const char* what) {
        SCOPED_TRACE(what);
        try {
            LoadUserBiometricSecret(kSid);
            ADD_FAILURE() << "nothing thrown";
        } catch (const nc::win::WinException& e) {
            EXPECT_EQ(e.getStatus(), 0x80090005u);
            EXPECT_NE(std::string(e.what()).find("NCryptUnprotectSecret"), std::string::npos)
                << e.what();
        }
    };

    // A blob made under "LOCAL=user" belongs to the user who protected it, so the same bytes must
    // not open for a process with another SID, although the row is found.
    qvsim::setProcessUserSid(kOtherUser);
    expectUnprotectFails("the process runs as another user");
    qvsim::setProcessUserSid(qvsim::LOCAL_SYSTEM_SID);
    // Loading again under the first identity shows that the blob was intact and that the change of
    // user alone caused the failure.
    EXPECT_EQ(LoadUserBiometricSecret(kSid).view(), u"Pa55w0rd");

    // Probes the first, the middle and the last byte, so that damage to either end or to the
    // inside is noticed.
    for (const std::size_t at : {std::size_t{0}, blob.size() / 2, blob.size() - 1}) {
        // Each round starts from a fresh copy, so exactly one byte differs from the good blob. The
        // XOR with 0x80 flips one bit and therefore changes the byte whatever its value.
        SecureBuffer altered = blob;
        altered.data()[at] ^= 0x80;
        storeBlob(kSid, altered);
        expectUnprotectFails(("byte " + std::to_string(at) + " changed").c_str());
    }
}

TEST_F(BiometricSecretTest, TheRefusedPasswordIsDeletedOnlyWhileTheRowHoldsIt)
{
    // The refused password in the second case has the same length and differs in its last
    // character only, so comparing lengths or beginnings would not be enough.
    const struct {
        const char* name;
        std::optional<std::u16string> stored;  // nothing: no row
        std::u16string refused;
        bool deleted;
    } cases[] = {
        {"the kept password", u"Pa55w0rd", u"Pa55w0rd", true},
        {"another password", u"Pa55w0rd", u"Pa55w0rX", false},
        {"an empty password", u"Pa55w0rd", u"", false},
        {"no row", std::nullopt, u"Pa55w0rd", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nc::DataStore store;
        // The cases share one SID, and two of them leave their row behind; without this delete the
        // "no row" case would find the password of the case before it.
        nc::UserBiometricsTable(store, kSid).DeleteBiometricInfo();
        if (c.stored) StoreUserBiometricSecret(kSid, wide(*c.stored));

        EXPECT_EQ(DeleteUserBiometricSecretIf(kSid, wide(c.refused)), c.deleted);
        // A row remains only if one was stored and not deleted. The "no row" case reports false
        // yet must count 0, so the count cannot be derived from the answer alone.
        const bool left = c.stored && !c.deleted;
        EXPECT_EQ(rowCount(kSid), left ? "1" : "0");
        if (left) EXPECT_EQ(LoadUserBiometricSecret(kSid).view(), *c.stored);
    }
}

// Another sign-in keeps its password after the delete has read the refused one and before it
// deletes: the new password stays, and the answer, which the caller logs as the password's
// deletion or not, says that nothing was deleted.
TEST_F(BiometricSecretTest, APasswordKeptBetweenTheReadAndTheDeleteStaysAndIsNotReportedDeleted)
{
    StoreUserBiometricSecret(kSid, wide(u"Pa55w0rd"));
    qvtest::StatementTrace trace;
    bool keptMeanwhile = false;
    // The hook runs when the delete has read and compared the old password but has not yet removed
    // the row. The statement also matches on the blob, so once the new password is stored it finds
    // no row, RETURNING yields nothing, and the answer is false.
    trace.beforeStatement(
        "DELETE FROM userbiometrics WHERE sid=? AND biometricinfo=? RETURNING id;", [&] {
            StoreUserBiometricSecret(kSid, wide(u"N3w-Pass"));
            keptMeanwhile = true;
        });

    EXPECT_FALSE(DeleteUserBiometricSecretIf(kSid, wide(u"Pa55w0rd")));
    // If the statement's text changes, the hook no longer fires; this check then names the cause.
    EXPECT_TRUE(keptMeanwhile) << "the delete ran no conditional DELETE";
    EXPECT_EQ(LoadUserBiometricSecret(kSid).view(), u"N3w-Pass");
}

TEST_F(BiometricSecretTest, APasswordStoredByOneProcessLoadsInALaterOne)
{
    // The child processes get the fixture's machine root through the environment, so they work on
    // the same data store and machine secret as this process.
    const std::map<std::string, std::optional<std::string>> machine = {
        {"QV_MACHINE_ROOT", root_.path()}};
    const qvtest::ProgramRun stored =
        qvtest::runProgram(QV_BIOMETRIC_SECRET_TOOL, {"store", kSid, "Pa55w0rd"}, machine);
    // Fatal, because the loads below mean nothing if the first process stored no password.
    ASSERT_EQ(stored.status, 0) << stored.err;

    const qvtest::ProgramRun loaded =
        qvtest::runProgram(QV_BIOMETRIC_SECRET_TOOL, {"load", kSid, "Pa55w0rd"}, machine);
    EXPECT_EQ(loaded.status, 0) << loaded.err;
    const qvtest::ProgramRun other =
        qvtest::runProgram(QV_BIOMETRIC_SECRET_TOOL, {"load", kSid, "Pa55w0rX"}, machine);
    // Status 3 means that the blob was loaded and differed; a failed load would exit with 1
    // instead.
    EXPECT_EQ(other.status, 3) << "another password does not match";

    // And this process, which did not make the machine's secret, loads it too; a password it
    // stores loads in a later process.
    EXPECT_EQ(LoadUserBiometricSecret(kSid).view(), u"Pa55w0rd");
    StoreUserBiometricSecret(kOtherUser, wide(u"N3w-Pass"));
    const qvtest::ProgramRun later =
        qvtest::runProgram(QV_BIOMETRIC_SECRET_TOOL, {"load", kOtherUser, "N3w-Pass"}, machine);
    EXPECT_EQ(later.status, 0) << later.err;
}

TEST_F(BiometricSecretTest, NoPasswordReachesTheLogAtTheMostDetailedLevel)
{
    const qvtest::TempDir logs;
    const std::string logFile = logs.file("login.log");
    const std::string previousPath = nc::logging::setLogFilePath(logFile);
    const int previousLevel = nc::logging::exchangeLevel(nc::logging::XTRCE);

    // The calls cover a store, a load, a replacement, a failed protect, a failed unprotect and a
    // missing row, so that success and error messages alike reach the log.
    StoreUserBiometricSecret(kSid, wide(u"Pa55w0rd"));
    (void)LoadUserBiometricSecret(kSid);
    StoreUserBiometricSecret(kSid, wide(u"N3w-Pass"));
    qvsim::injectFailure("NCryptProtectSecret", 0x80090005u);
    // This password appears only in the store that fails, so finding it in the log would point at
    // the error path.
    EXPECT_THROW(StoreUserBiometricSecret(kSid, wide(u"Secr3t-X")), nc::win::WinException);
    qvsim::setProcessUserSid(kOtherUser);
    EXPECT_THROW(LoadUserBiometricSecret(kSid), nc::win::WinException);
    qvsim::setProcessUserSid(qvsim::LOCAL_SYSTEM_SID);
    EXPECT_THROW(LoadUserBiometricSecret(kOtherUser), DataStoreTableException);

    // The level and the path are put back before the log is examined, so a failed check below
    // cannot leave them changed for later tests.
    nc::logging::exchangeLevel(previousLevel);
    nc::logging::setLogFilePath(previousPath);

    const std::string log = qvtest::readFile(logFile);
    // Proves that the log was written at all; the searches below would also succeed on an empty
    // file.
    EXPECT_NE(log.find("NCryptUnprotectSecret"), std::string::npos)
        << "the failures were logged:\n" << log;
    for (const char16_t* text : {u"Pa55w0rd", u"N3w-Pass", u"Secr3t-X"}) {
        const std::u16string password = text;
        // Copying character by character gives valid UTF-8 only because these passwords are plain
        // ASCII.
        std::string utf8(password.begin(), password.end());
        std::string hex;
        for (const char c : qvtest::utf16ByteString(password)) {
            char digits[3];
            // The cast keeps a byte of 0x80 or above from being sign-extended and printed with
            // more than two digits. "P" becomes "5000", its two UTF-16 bytes in hex.
            std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
            hex += digits;
        }
        EXPECT_EQ(log.find(utf8), std::string::npos) << utf8;
        EXPECT_EQ(log.find(qvtest::utf16ByteString(password)), std::string::npos) << utf8;
        EXPECT_EQ(log.find(hex), std::string::npos) << utf8;
    }
}

}  // namespace
