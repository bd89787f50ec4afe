/*
 * Checks nc::path at two levels: the string functions join and split on their own, and the folder
 * functions against a simulated machine whose root is a temporary directory. The ProgramDataFolder
 * fixture sets that machine up for each test, so folders are really made on disk while access
 * lists, owners and failing system calls come from the simulator. Tests compare numeric result
 * codes, exception texts and captured log lines, because several failures share one code and
 * differ only in what they log.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/advapi32.h"
#include "platform/shell32.h"
#include "platform/sim/machine.h"
#include "runtime/exceptions.h"
#include "runtime/paths.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace nc::path;

TEST(Paths, JoinAndSplit)
{
    // Slashes where the two parts meet collapse into one, while those elsewhere stay: "a///" and
    // "///b/" give "a/b/". A first part of only slashes counts as empty, so no separator is
    // written and "//" with "login.log" stays relative. An empty second part still gets the
    // separator, "a/".
    const struct {
        const char* first;
        const char* second;
        const char* joined;
    } joins[] = {
        {"/a/", "/b", "/a/b"}, {"//", "login.log", "login.log"}, {"", "login.log", "login.log"},
        {"/a", "b", "/a/b"},   {"a///", "///b/", "a/b/"},        {"a", "", "a/"},
    };
    for (const auto& j : joins) EXPECT_EQ(join(j.first, j.second), j.joined) << j.first;

    // The cut is at the last slash. Without one the folder is ".", but "/f" yields an empty
    // folder, not "/", so a caller cannot take an empty folder to mean the current one.
    const struct {
        const char* path;
        const char* folder;
        const char* name;
    } splits[] = {
        {"login.log", ".", "login.log"}, {"a/", "a", ""}, {"/x/y/login.log", "/x/y", "login.log"},
        {"", ".", ""},                   {"/f", "", "f"},
    };
    for (const auto& s : splits) {
        // Both outputs start with old text, so an expected empty result, such as the name of "a/",
        // passes only if split really wrote it.
        std::string folder = "stale", name = "stale";
        EXPECT_EQ(split(s.path, &folder, &name), 0);
        EXPECT_EQ(folder, s.folder) << s.path;
        EXPECT_EQ(name, s.name) << s.path;
    }
    std::string name;
    EXPECT_EQ(split("a/b", nullptr, &name), 0);
    EXPECT_EQ(name, "b");
    // One output may be left out, but a call that asks for neither is refused as a bad argument.
    EXPECT_EQ(split("a/b", nullptr, nullptr), 1046);
}

TEST(Paths, FileExists)
{
    qvtest::TempDir dir;
    std::ofstream(dir.file("f")) << "x";
    EXPECT_TRUE(fileExists(dir.file("f")));
    // A directory does not count as a file, so a false result does not mean that the name is free.
    EXPECT_FALSE(fileExists(dir.path()));
    EXPECT_FALSE(fileExists(dir.file("missing")));
}

// Puts every test on a simulated machine rooted in its own temporary directory. The log level is
// raised to DEBUG so that error lines can be captured, and the previous level is put back
// afterwards because it outlives the test.
class ProgramDataFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        qvsim::setMachineRoot(dir_.path());
        level_ = nc::logging::exchangeLevel(nc::logging::DEBUG);
        nc::logging::threadLogState().firstLine = false;
    }
    void TearDown() override
    {
        nc::logging::exchangeLevel(level_);
        qvsim::reset();
    }

    std::string appFolder() const { return dir_.path() + "/ProgramData/Quorvane"; }

    qvtest::TempDir dir_;
    int level_ = 0;
};

TEST_F(ProgramDataFolder, CreatedWithItsProtectedAccessList)
{
    EXPECT_EQ(ensureApplicationDataPath(".qvconf"), appFolder() + "/.qvconf");
    const auto record = qvsim::createdDirectory(appFolder());
    ASSERT_TRUE(record.has_value());
    // The P protects the list from entries inherited from the parent folder. System and
    // Administrators get full access, also to files created inside; the creator-owner entry is
    // inherit-only, so it acts on those files and not on the folder itself.
    EXPECT_EQ(record->sddl, "D:P(A;OI;FA;;;SY)(A;OI;FA;;;BA)(A;OIIO;FA;;;CO)");
    EXPECT_EQ(record->control & SE_DACL_AUTO_INHERITED, 0);
    EXPECT_NE(record->control & SE_DACL_PROTECTED, 0);

    // Next time the folder is there and is used as it is.
    EXPECT_EQ(ensureApplicationDataPath(".qvdata"), appFolder() + "/.qvdata");
    std::string path;
    EXPECT_EQ(getApplicationDataPath(&path), 0);
    EXPECT_EQ(path, appFolder());
    EXPECT_EQ(getApplicationDataPath(nullptr), 1046);
}

TEST_F(ProgramDataFolder, CreateSecuredDirectoryResults)
{
    EXPECT_EQ(createSecuredDirectory(nullptr, APPLICATION_FOLDER_SDDL), 1046);
    EXPECT_EQ(createSecuredDirectory(dir_.path().c_str(), APPLICATION_FOLDER_SDDL), 1041);
    // The same existing directory that gives 1041 from createSecuredDirectory is a success for
    // ensureDirectory.
    EXPECT_EQ(ensureDirectory(dir_.path()), 0);
    EXPECT_FALSE(qvsim::createdDirectory(dir_.path()).has_value()) << "no access list re-applied";
    // Only the last path component is created; a missing parent is an error.
    EXPECT_EQ(createSecuredDirectory(dir_.file("no/parent").c_str(), APPLICATION_FOLDER_SDDL), 1026);
    EXPECT_EQ(createSecuredDirectory(dir_.file("new").c_str(), nullptr), 1137);
    EXPECT_FALSE(fileExists(dir_.file("new")));
    // fileExists is false for a directory as well, so stat is needed to show that no directory was
    // left behind.
    struct stat st {};
    EXPECT_NE(stat(dir_.file("new").c_str(), &st), 0);

    // A plain file of that name: creation fails with "already exists", which counts as done.
    std::ofstream(dir_.file("plain")) << "x";
    EXPECT_EQ(createSecuredDirectory(dir_.file("plain").c_str(), APPLICATION_FOLDER_SDDL), 1041);
}

TEST_F(ProgramDataFolder, DescriptorFailuresCreateNothing)
{
    const struct {
        const char* function;
        const char* line;
    } cases[] = {
        {"ConvertStringSecurityDescriptorToSecurityDescriptorA",
         "failed to convert security descriptor string, LastError=87"},
        {"SetSecurityDescriptorControl", "failed to set security descriptor control, LastError=87"},
    };
    // Both steps return 1137, so only the log line tells which one failed. The second case gets
    // past the conversion because the failure injected in the first case has been used up.
    for (const auto& c : cases) {
        qvsim::injectFailure(c.function, 87);
        qvtest::StderrCapture capture;
        EXPECT_EQ(createSecuredDirectory(dir_.file("x").c_str(), APPLICATION_FOLDER_SDDL), 1137);
        EXPECT_NE(capture.text().find(c.line), std::string::npos) << capture.text();
        struct stat st {};
        EXPECT_NE(stat(dir_.file("x").c_str(), &st), 0);
    }
}

TEST_F(ProgramDataFolder, KnownFolderFailure)
{
    // The count of -1 keeps the failure in place for all three calls below, which report it in
    // three ways: a WinException, a returned code and a WrappedException.
    qvsim::injectFailure("SHGetKnownFolderPath", 0x80070005u, -1);
    try {
        getKnownFolderPath(FOLDERID_ProgramData, false);
        FAIL();
    } catch (const nc::win::WinException& e) {
        EXPECT_EQ(e.getCode(), static_cast<std::int32_t>(0x80070005u));
        EXPECT_STREQ(e.what(), "SHGetKnownFolderPath exception: error:  -2147024891 (0x80070005) - "
                               "'Access is denied.'");
    }
    std::string path = "stale";
    // This variant returns the code instead of throwing, and empties the output so that no old
    // path is used by mistake.
    EXPECT_EQ(getProgramDataPath(&path), static_cast<std::int32_t>(0x80070005u));
    EXPECT_EQ(path, "");
    try {
        ensureApplicationDataPath(".qvconf");
        FAIL();
    } catch (const nc::WrappedException& e) {
        EXPECT_EQ(e.getCode(), 1134);
        EXPECT_STREQ(e.what(),
                     "Original error code: -2147024891: Could not ensure application data path.");
    }
}

TEST_F(ProgramDataFolder, ExistingFolderMustBelongToSystemOrAdministrators)
{
    // mkdir makes a single level, so the ProgramData folder must already be there after SetUp.
    ASSERT_EQ(mkdir(appFolder().c_str(), 0755), 0);
    // The accepted owners are the local system and the Administrators group; an ordinary account
    // and Everyone are refused. A folder's owner can change its access list, so the list alone
    // would not be enough for a folder that was there before.
    const struct {
        const char* owner;
        bool accepted;
    } cases[] = {
        {"S-1-5-18", true},
        {"S-1-5-32-544", true},
        {"S-1-5-21-100-200-300-1001", false},
        {"S-1-1-0", false},
    };
    for (const auto& c : cases) {
        qvsim::setFileOwner(appFolder(), c.owner);
        if (c.accepted) {
            EXPECT_EQ(ensureApplicationDataPath(".qvpref"), appFolder() + "/.qvpref") << c.owner;
            continue;
        }
        try {
            ensureApplicationDataPath(".qvpref");
            // Unlike FAIL, this does not leave the test, so the remaining owners are still
            // checked.
            ADD_FAILURE() << c.owner;
        } catch (const nc::WrappedException& e) {
            EXPECT_EQ(e.getCode(), 1037);
            EXPECT_STREQ(e.what(), "QV_EACCES: Could not ensure application data path.");
        }
    }
    // An owner that cannot be read is not trusted either.
    qvsim::setFileOwner(appFolder(), "S-1-5-18");
    // The owner is an accepted one again, so the exception can only come from the failed read.
    qvsim::injectFailure("GetNamedSecurityInfoW", 5);
    EXPECT_THROW(ensureApplicationDataPath(".qvpref"), nc::WrappedException);
}

}  // namespace
