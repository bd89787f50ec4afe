// The real qvconf program, run as a child process on the test's machine: what it writes is what
// the module reads, the file is useless without the machine's key, refused documents change
// nothing, and the machine root comes from the option or the environment.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sim/registry.h"
#include "runtime/exceptions.h"
#include "storage/config_database.h"
#include "storage/key_component.h"
#include "storage/master_key.h"
#include "storage/sqlite_database.h"
#include "tests/storage/configuration_test_support.h"
#include "tests/support/raised.h"
#include "tests/support/program_run.h"
#include "tests/tools/qvconf_fixture.h"
#include "tools/qvconf/qvconf.h"

namespace {

using qvtest::ACCEPTED_DOCUMENT;
using qvtest::ProgramRun;

using Environment = std::map<std::string, std::optional<std::string>>;

// Every file of a folder tree with its bytes.
std::map<std::string, std::string> folderContents(const std::string& folder)
{
    // Keyed by path, so the order in which the folder is walked does not matter. Two snapshots are
    // equal only if the same paths hold the same bytes; an added, removed or altered file makes
    // them differ.
    std::map<std::string, std::string> contents;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        std::ifstream file(entry.path(), std::ios::binary);
        contents[entry.path().string()] = std::string(std::istreambuf_iterator<char>(file), {});
    }
    return contents;
}

// Adds the child process to the fixture. The test process and the program work on the same machine
// folder, so what one writes the other can read.
class QvconfProgram : public qvtest::QvconfTest {
protected:
    // qvconf on this test's machine, which it finds through QV_MACHINE_ROOT.
    ProgramRun qvconf(const std::vector<std::string>& arguments)
    {
        return qvtest::runProgram(QVCONF_PROGRAM, arguments, {{"QV_MACHINE_ROOT", root_.path()}});
    }
};

TEST_F(QvconfProgram, WrittenDocumentIsTheRecordTheModuleReads)
{
    const ProgramRun written =
        qvconf({"write", "--config", documentFile(ACCEPTED_DOCUMENT), "--level", "3"});
    ASSERT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(written.out, "");
    EXPECT_EQ(written.err, "");

    // Read in the test process with the storage code itself, from the file that the child process
    // wrote.
    const nc::Configuration record = nc::getConfigurationFromPersistentStorage();
    qvtest::expectSameRecord(record, jsonDeserializeConfiguration(ACCEPTED_DOCUMENT));
    // The values are also compared with literals. The comparison above has the reader on its
    // expected side and could not show a value that the reader itself gets wrong.
    ASSERT_EQ(record.apis.size(), 2u);
    EXPECT_EQ(record.apis[1].secret, "ffeeddcc");
    EXPECT_EQ(record.version, "v2");
    EXPECT_EQ(record.access_level, 1);
    EXPECT_EQ(record.request_timeout, 45);
    EXPECT_EQ(record.custom_error_message, "Zugang verweigert – bitte die IT anrufen");
    EXPECT_EQ(nc::getLoggingLevel(), 3);

    // Read back as stored, byte for byte.
    const ProgramRun read = qvconf({"read"});
    EXPECT_EQ(read.status, 0) << read.err;
    // The document ends with its own line break, so the expected output adds none after it.
    EXPECT_EQ(read.out, "loggingLevel: 3 (INFO)\nconfiguration:\n" + ACCEPTED_DOCUMENT);
    EXPECT_EQ(read.err, "");

    // Neither the master key nor the built-in key component may turn up in what the two commands
    // print, on standard output or standard error.
    const std::string key = nc::getMasterKey();
    for (const std::string* text : {&written.out, &written.err, &read.out, &read.err}) {
        EXPECT_EQ(text->find(key), std::string::npos);
        EXPECT_EQ(text->find(nc::BUILT_IN_KEY_COMPONENT), std::string::npos);
    }
}

TEST_F(QvconfProgram, FileCannotBeReadWithoutTheMachinesKey)
{
    ASSERT_EQ(qvconf({"write", "--config", documentFile(ACCEPTED_DOCUMENT)}).status, 0);

    // Without a key the layer opens the file as plain SQLite, which is not a database then.
    nc::SqliteDatabase unkeyed;
    // The open succeeds although the file is encrypted, because SQLite does not read the file's
    // content until it is first needed. The failure therefore shows only at getUserVersion below.
    ASSERT_EQ(unkeyed.Open(qvconfFile(), nc::SqliteDatabase::OPEN_READWRITE, ""), 0);
    long long version = 0;
    EXPECT_EQ(unkeyed.getUserVersion(&version), 1250);

    // Another key is refused at the open.
    nc::SqliteDatabase otherKey;
    // A key that is given but wrong fails in Open itself, unlike the empty one above.
    EXPECT_EQ(otherKey.Open(qvconfFile(), nc::SqliteDatabase::OPEN_READWRITE, std::string(64, '0')),
              1250);

    // So is the module on a machine with another identity.
    qvsim::setRegistryString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                             "11111111-2222-3333-4444-555555555555");
    const auto e = qvtest::raised<nc::ConfigurationDBException>(
        [] { nc::getConfigurationFromPersistentStorage(); });
    EXPECT_EQ(e.getCode(), 1250);
    // The message names the file, so the path is part of what is checked.
    EXPECT_EQ(std::string(e.what()),
              "ConfigurationDBException: Unable to open the db file '" + qvconfFile() + "'");
}

// Runs the same refusals twice, first with no stored configuration and then over an existing one.
TEST_F(QvconfProgram, RefusedDocumentIsNeitherCreatedNorChanged)
{
    // Starts from a minimal document and replaces a single value, so that this value is the only
    // reason for the refusal.
    const auto edited = [](const char* key, const qvtest::json& value) {
        qvtest::json document = qvtest::minimalDocument();
        document[key] = value;
        return document.dump();
    };
    const struct {
        const char* what;
        std::string text;
    } refused[] = {
        {"not JSON", R"({"conf_version": 12,)"},
        {"not an object", "[]"},
        {"a version from the future", edited("conf_version", 13)},
        {"a number text without a number", edited("access_level", "high")},
        {"a number text out of range", edited("access_level", "99999999999")},
        {"a value out of bounds", edited("request_timeout", 101)},
    };

    const auto expectRefused = [&] {
        for (const auto& document : refused) {
            SCOPED_TRACE(document.what);
            const std::string path = documentFile(document.text);
            // The expected reason comes from calling the reader on the same text, so the test does
            // not repeat its wording. The check below makes sure that the reader does refuse the
            // text.
            const std::string reason = qvtest::readerMessage(document.text);
            ASSERT_NE(reason, "(accepted)");
            // The level is passed along to show that a refused document keeps it from being stored
            // too; the 2 checked at the end would otherwise be 6.
            const ProgramRun run = qvconf({"write", "--config", path, "--level", "6"});
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "qvconf: the configuration document '" + path +
                                   "' is refused: " + reason + "\n");
        }
    };

    expectRefused();
    EXPECT_FALSE(qvconfExists());

    ASSERT_EQ(qvconf({"write", "--config", documentFile(ACCEPTED_DOCUMENT), "--level", "2"}).status,
              0);
    // Taken after the good write and before the refused ones, so any file they touch shows as a
    // difference.
    const auto before = folderContents(appFolder());
    expectRefused();
    EXPECT_EQ(folderContents(appFolder()), before);
    // Checked after the folder comparison, so that opening the database here cannot affect the
    // files being compared.
    EXPECT_EQ(nc::getLoggingLevel(), 2);
    EXPECT_EQ(nc::getConfigurationFromPersistentStorage().apis.size(), 2u);
}

TEST_F(QvconfProgram, MachineRootComesFromTheOptionOrTheEnvironment)
{
    const std::string document = documentFile(ACCEPTED_DOCUMENT);
    // A path inside the machine folder that is not created; the end of the test checks that the
    // program did not create it either.
    const std::string missing = root_.file("no-such-machine");
    qvtest::TempDir other;

    // The option wins over the environment.
    ProgramRun run = qvtest::runProgram(
        QVCONF_PROGRAM, {"--machine-root", root_.path(), "write", "--config", document},
        {{"QV_MACHINE_ROOT", other.path()}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(qvconfExists());
    // The folder named by the environment must stay untouched when the option names another.
    EXPECT_FALSE(std::filesystem::exists(other.path() + "/ProgramData/Quorvane"));

    // The variable is removed, so the option is the only source. It stands after the command here
    // and before it above; both places are accepted.
    run = qvtest::runProgram(QVCONF_PROGRAM, {"read", "--machine-root", root_.path()},
                             {{"QV_MACHINE_ROOT", std::nullopt}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(ACCEPTED_DOCUMENT), std::string::npos);

    // Status 2 stands for a command line that cannot be used, status 1 for a root that is not a
    // folder. In the last row the environment names a real folder, yet the option's bad path is
    // reported: there is no falling back.
    const struct {
        Environment environment;
        std::vector<std::string> arguments;
        int status;
        std::string err;
    } refused[] = {
        {{{"QV_MACHINE_ROOT", std::nullopt}},
         {"read"},
         2,
         "qvconf: no machine root: pass --machine-root or set QV_MACHINE_ROOT\n"
         "Try 'qvconf --help'.\n"},
        {{{"QV_MACHINE_ROOT", missing}},
         {"write", "--config", document},
         1,
         "qvconf: the machine root '" + missing + "' is not a folder\n"},
        {{{"QV_MACHINE_ROOT", other.path()}},
         {"--machine-root", missing, "write", "--config", document},
         1,
         "qvconf: the machine root '" + missing + "' is not a folder\n"},
    };
    for (const auto& use : refused) {
        run = qvtest::runProgram(QVCONF_PROGRAM, use.arguments, use.environment);
        EXPECT_EQ(run.status, use.status) << use.err;
        EXPECT_EQ(run.err, use.err);
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
    // No refused run may have written to the folder that the environment named.
    EXPECT_FALSE(std::filesystem::exists(other.path() + "/ProgramData/Quorvane"));
}

TEST_F(QvconfProgram, HelpAndABadCommandLine)
{
    ProgramRun run = qvconf({"--help"});
    EXPECT_EQ(run.status, 0);
    // The same function is called in the test process, so the expected text follows any change to
    // the help.
    EXPECT_EQ(run.out, qvconf::helpText());
    EXPECT_NE(run.out.find("API secrets included"), std::string::npos);
    EXPECT_EQ(run.err, "");

    run = qvconf({"frob"});
    // An unknown command is a usage error with status 2, as a missing machine root is; a refused
    // document gives 1.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "qvconf: unknown command 'frob'\nTry 'qvconf --help'.\n");
}

}  // namespace
