// Files, folders, security descriptors and known folders of the stand-in, over real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>

#include "platform/advapi32.h"
#include "platform/fileapi.h"
#include "platform/kernel32.h"
#include "platform/ole32.h"
#include "platform/shell32.h"
#include "platform/sim/memory.h"
#include "platform/sim/machine.h"
#include "platform/text.h"
#include "tests/support/temp_dir.h"

namespace {

using qvplatform::toUtf8;
using qvplatform::toWide;

// Gives each test a machine rooted in its own temporary folder, and resets the machine on both
// sides so that one test's settings are not left for the next.
class PlatformFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        qvsim::setMachineRoot(dir_.path());
    }
    void TearDown() override { qvsim::reset(); }

    // Destroyed with the fixture object, after TearDown, so the folder still exists while the
    // machine is being reset.
    qvtest::TempDir dir_;
};

// The caller must release the result with LocalFree. The check is an EXPECT because ASSERT macros
// need a function returning void; a failed conversion is therefore recorded and the test goes on.
PSECURITY_DESCRIPTOR descriptorFor(const char* sddl)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    return descriptor;
}

TEST_F(PlatformFiles, KnownProgramDataFolderLivesUnderTheMachineRoot)
{
    PWSTR path = nullptr;
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path), S_OK);
    EXPECT_EQ(toUtf8(path), dir_.path() + "/ProgramData");
    // The path is a COM task allocation owned by the caller, so the count must go from one to zero
    // across CoTaskMemFree.
    EXPECT_EQ(qvsim::liveCoTaskMemBlocks(), 1);
    CoTaskMemFree(path);
    EXPECT_EQ(qvsim::liveCoTaskMemBlocks(), 0);

    // 0x80070005 is E_ACCESSDENIED as raw bits. The variable still holds the freed pointer at this
    // point, so the null check below shows that a failing call overwrites its output.
    qvsim::injectFailure("SHGetKnownFolderPath", 0x80070005u);
    EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path), E_ACCESSDENIED);
    EXPECT_EQ(path, nullptr);
}

TEST_F(PlatformFiles, CreatedFolderRecordsItsAccessListAndOwner)
{
    PSECURITY_DESCRIPTOR descriptor = descriptorFor("D:AI(A;OI;FA;;;SY)(A;OI;FA;;;BA)");
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_AUTO_INHERITED);
    // The second argument selects the bits to change and the third gives their new values, so this
    // pair clears the flag that "AI" in the text had set.
    ASSERT_TRUE(SetSecurityDescriptorControl(descriptor, SE_DACL_AUTO_INHERITED, 0));
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_FALSE(control & SE_DACL_AUTO_INHERITED);

    const std::string folder = dir_.file("made");
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    ASSERT_TRUE(CreateDirectoryW(toWide(folder).c_str(), &attributes));
    // Freed before the record is read, so the record must not depend on the caller's descriptor.
    LocalFree(descriptor);

    const auto record = qvsim::createdDirectory(folder);
    ASSERT_TRUE(record.has_value());
    // "AI" is still expected although the control bit was cleared above: the record does not
    // follow the descriptor's current control bits.
    EXPECT_EQ(record->sddl, "D:AI(A;OI;FA;;;SY)(A;OI;FA;;;BA)");
    // The text names no owner, so the folder falls to the process user, which is LocalSystem after
    // a reset.
    EXPECT_EQ(record->ownerSid, "S-1-5-18");
    EXPECT_FALSE(qvsim::createdDirectory(dir_.file("other")).has_value());

    // Again: the folder exists.
    EXPECT_FALSE(CreateDirectoryW(toWide(folder).c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // A missing parent.
    EXPECT_FALSE(CreateDirectoryW(toWide(dir_.file("no/such")).c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(PlatformFiles, ProtectedFolderKeepsOthersOut)
{
    PSECURITY_DESCRIPTOR descriptor = descriptorFor("D:P(A;OI;FA;;;SY)");
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const std::string folder = dir_.file("protected");
    ASSERT_TRUE(CreateDirectoryW(toWide(folder).c_str(), &attributes));
    LocalFree(descriptor);
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // "P" blocks inherited entries and the single entry admits SYSTEM alone, which appears on the
    // real folder as access for its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PlatformFiles, SddlConversionRefusesMalformedText)
{
    // From the second on, each text breaks one rule: an unknown section, a missing closing
    // parenthesis, five fields instead of six, an unknown entry type Q, an unknown account alias
    // and an unknown flag Z.
    for (const char* bad : {"", "X:", "D:(A;OI;FA;;;SY", "D:(A;OI;FA;;SY)", "D:(Q;OI;FA;;;SY)",
                            "D:(A;OI;FA;;;NOBODY)", "D:Z(A;OI;FA;;;SY)"}) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA(bad, SDDL_REVISION_1,
                                                                          &descriptor, nullptr))
            << bad;
        EXPECT_EQ(descriptor, nullptr);
    }
}

TEST_F(PlatformFiles, OwnerOfFolders)
{
    // Hands back the error code that the call returns directly, without GetLastError, and leaves
    // sidText alone on failure. The owner pointer refers into the descriptor, so it has to be
    // examined before LocalFree.
    auto ownerOf = [](const std::string& path, std::string* sidText) {
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        const DWORD result =
            GetNamedSecurityInfoW(toWide(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                  &owner, nullptr, nullptr, nullptr, &descriptor);
        if (result == ERROR_SUCCESS) {
            *sidText = IsWellKnownSid(owner, WinLocalSystemSid)             ? "SYSTEM"
                       : IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ? "Administrators"
                                                                            : "other";
            LocalFree(descriptor);
        }
        return result;
    };
    const std::string folder = dir_.file("someone");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string owner;
    ASSERT_EQ(ownerOf(folder, &owner), ERROR_SUCCESS);
    EXPECT_EQ(owner, getuid() == 0 ? "SYSTEM" : "other");

    // S-1-5-32-544 is the built-in Administrators group; the SID set after it is an ordinary
    // account, which matches neither well-known SID.
    qvsim::setFileOwner(folder, "S-1-5-32-544");
    ASSERT_EQ(ownerOf(folder, &owner), ERROR_SUCCESS);
    EXPECT_EQ(owner, "Administrators");
    qvsim::setFileOwner(folder, "S-1-5-21-1-2-3-1001");
    ASSERT_EQ(ownerOf(folder, &owner), ERROR_SUCCESS);
    EXPECT_EQ(owner, "other");

    EXPECT_EQ(ownerOf(dir_.file("missing"), &owner), ERROR_FILE_NOT_FOUND);
    qvsim::injectFailure("GetNamedSecurityInfoW", ERROR_ACCESS_DENIED);
    EXPECT_EQ(ownerOf(folder, &owner), ERROR_ACCESS_DENIED);
}

TEST_F(PlatformFiles, ListingAFolder)
{
    std::ofstream(dir_.file("login.log")) << "x";
    std::ofstream(dir_.file("login.log.0")) << "y";
    mkdir(dir_.file("sub").c_str(), 0755);

    WIN32_FIND_DATAW entry{};
    HANDLE search = FindFirstFileW(toWide(dir_.path() + "/*").c_str(), &entry);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    std::set<std::string> files, folders;
    // FindFirstFileW has already filled in the first entry, so the body must run before
    // FindNextFileW replaces it.
    do {
        (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? folders : files)
            .insert(toUtf8(entry.cFileName));
        if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            EXPECT_EQ(entry.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
        }
    } while (FindNextFileW(search, &entry));
    // FindNextFileW returns false both at the end and on an error; only this code tells a complete
    // listing from a broken one, and it is read before FindClose can change it.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(search));
    EXPECT_EQ(files, (std::set<std::string>{"login.log", "login.log.0"}));
    // The test makes only "sub"; ProgramData is already in the machine root after the fixture's
    // set-up.
    EXPECT_EQ(folders, (std::set<std::string>{".", "..", "ProgramData", "sub"}));

    // Here the folder to search is itself missing, hence a path error and not a file error.
    EXPECT_EQ(FindFirstFileW(toWide(dir_.file("none/*")).c_str(), &entry), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(PlatformFiles, FullPathNames)
{
    WCHAR buffer[MAX_PATH];
    // "a/.." cancels out and "." drops away, leaving b/c. None of these folders exists, so the
    // result comes from the text alone. On success the count leaves out the terminator, which is
    // why it can serve as the string's length below.
    const DWORD n = GetFullPathNameW(toWide(dir_.path() + "/a/../b/./c").c_str(), MAX_PATH,
                                     buffer, nullptr);
    EXPECT_EQ(toUtf8(std::u16string(buffer, n)), dir_.path() + "/b/c");
    // Too small a buffer: the size needed, terminator included.
    WCHAR small[4];
    // "/abcdef" has 7 characters, and the terminator makes 8.
    EXPECT_EQ(GetFullPathNameW(u"/abcdef", 4, small, nullptr), 8u);
}

TEST_F(PlatformFiles, FileAttributes)
{
    std::ofstream(dir_.file("f")) << "x";
    EXPECT_EQ(GetFileAttributesW(toWide(dir_.file("f")).c_str()), FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(GetFileAttributesW(toWide(dir_.path()).c_str()), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(toWide(dir_.file("none")).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(PlatformLsa, NtStatusToWinError)
{
    EXPECT_EQ(LsaNtStatusToWinError(STATUS_SUCCESS), 0u);
    EXPECT_EQ(LsaNtStatusToWinError(STATUS_ACCESS_DENIED), ERROR_ACCESS_DENIED);
    EXPECT_EQ(LsaNtStatusToWinError(STATUS_OBJECT_NAME_NOT_FOUND), ERROR_FILE_NOT_FOUND);
    // A status without a counterpart gets this fallback code, not success or the status itself.
    EXPECT_EQ(LsaNtStatusToWinError(static_cast<NTSTATUS>(0xC0FFEE00u)), ERROR_MR_MID_NOT_FOUND);
}

}  // namespace
