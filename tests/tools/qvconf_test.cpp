// qvconf's logic in the test's process: the command line, what each command stores, the file's
// format as the module expects it, and the key component setting in the file's key.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/registry.h"
#include "runtime/exceptions.h"
#include "storage/config_database.h"
#include "storage/key_component.h"
#include "storage/master_key.h"
#include "tests/storage/raw_connection.h"
#include "tests/support/raised.h"
#include "tests/tools/qvconf_fixture.h"
#include "tools/qvconf/qvconf.h"

namespace {

using qvtest::ACCEPTED_DOCUMENT;

// The status starts at -1, which is none of the exit statuses these tests expect (0, 1 and 2), so
// an Outcome nobody filled in cannot pass for a result.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Calls qvconf::run in the test's own process with two string streams, so what a user would see on
// either stream can be compared to the last newline.
Outcome run(const std::vector<std::string>& arguments)
{
    std::ostringstream out;
    std::ostringstream err;
    const int status = qvconf::run(arguments, out, err);
    return {status, out.str(), err.str()};
}

using Qvconf = qvtest::QvconfTest;

TEST_F(Qvconf, BadCommandLinesAreRefusedBeforeTheDatabaseIsOpened)
{
    const std::string document = documentFile(ACCEPTED_DOCUMENT);
    struct Refused {
        std::vector<std::string> arguments;
        std::string message;
    };
    // The messages stand here without the "qvconf: " in front and the hint behind, which the loop
    // below adds: for "frob" the whole error text is "qvconf: unknown command 'frob'\nTry 'qvconf
    // --help'.\n".
    std::vector<Refused> refused = {
        {{}, "no command given"},
        {{"frob"}, "unknown command 'frob'"},
        {{"--verbose", "read"}, "unknown option '--verbose'"},
        {{"write"}, "write needs --config FILE"},
        {{"write", "--config"}, "option --config needs a value"},
        {{"write", "--config", document, "--config", document}, "option --config is given twice"},
        {{"write", "--config", document, "extra"}, "unexpected argument 'extra'"},
        {{"read", "--level", "3"}, "option --level does not apply to read"},
        {{"read", "--config", document}, "option --config does not apply to read"},
        {{"set-level"}, "set-level needs a level N"},
        {{"set-level", "4", "5"}, "unexpected argument '5'"},
        {{"set-level", "--level", "4"}, "option --level does not apply to set-level"},
        {{"--machine-root", "", "read"}, "option --machine-root needs a folder"},
    };
    // A level is a plain decimal number from 0 to 6, wherever it is given.
    for (const std::string level : {"7", "", "-1", "+4", " 4", "4x", "99999999999"}) {
        // Signs, blanks and trailing letters are in the list because the usual library conversions
        // would take " 4", "+4" or the 4 of "4x"; 99999999999 does not fit in 32 bits and must not
        // wrap into the range.
        const std::string message =
            "the log level must be a number from 0 to 6, not '" + level + "'";
        // The same text goes through the option of write and the argument of set-level, and both
        // must give the same message.
        refused.push_back({{"write", "--config", document, "--level", level}, message});
        refused.push_back({{"set-level", level}, message});
    }
    for (const auto& line : refused) {
        const Outcome outcome = run(line.arguments);
        // Status 2 stands for a command line that is refused; a command that starts and then fails
        // gives 1, as the next test shows.
        EXPECT_EQ(outcome.status, 2) << line.message;
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "qvconf: " + line.message + "\nTry 'qvconf --help'.\n");
    }
    // Several refused lines name a readable document, so a database created before the whole line
    // was checked would show here.
    EXPECT_FALSE(qvconfExists());
}

TEST_F(Qvconf, FailuresOfTheCommandsAreReportedWithTheirReason)
{
    const std::string absent = documents_.file("absent.json");
    const std::string openFailure =
        "qvconf: ConfigurationDBException: Unable to open the db file '" + qvconfFile() + "'\n";
    // The first two fail on the document and the last two on the missing database. These errors
    // carry the reason without the hint about --help, since the command line itself was right.
    const struct {
        std::vector<std::string> arguments;
        std::string err;
    } failing[] = {
        {{"write", "--config", absent},
         "qvconf: unable to read the configuration document '" + absent +
             "': No such file or directory\n"},
        {{"write", "--config", documents_.path()},
         "qvconf: unable to read the configuration document '" + documents_.path() +
             "': Is a directory\n"},
        {{"read"}, openFailure},
        {{"set-level", "4"}, openFailure},
    };
    for (const auto& line : failing) {
        const Outcome outcome = run(line.arguments);
        EXPECT_EQ(outcome.status, 1) << line.err;
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, line.err);
    }
    // A write whose document cannot be read leaves no empty database behind, and neither read nor
    // set-level creates one.
    EXPECT_FALSE(qvconfExists());
}

TEST_F(Qvconf, EachCommandChangesOnlyWhatItNames)
{
    const auto read = [] { return run({"read"}).out; };
    const std::string first = documentFile(ACCEPTED_DOCUMENT, "first.json");
    // This text has no newline at its end, so the output expected below adds one, while
    // ACCEPTED_DOCUMENT is expected just as it stands.
    const std::string secondText = R"({"conf_version": 11, "version": "v1", "platform": "windows",
        "apis": [{"id": "a", "secret": "00", "host": "h"}], "access_level": 3,
        "multiple_user": false})";
    const std::string second = documentFile(secondText, "second.json");

    // A document without a level leaves the level unset, as the module then finds it.
    ASSERT_EQ(run({"write", "--config", first}).status, 0);
    EXPECT_EQ(read(), "loggingLevel: (not set)\nconfiguration:\n" + ACCEPTED_DOCUMENT);
    // An unset level is an error with its own code for the module, not a default level.
    EXPECT_EQ(qvtest::raised<nc::KeyValueDBException>([] { nc::getLoggingLevel(); }).getCode(),
              1135);

    ASSERT_EQ(run({"set-level", "5"}).status, 0);
    EXPECT_EQ(read(), "loggingLevel: 5 (TRACE)\nconfiguration:\n" + ACCEPTED_DOCUMENT);

    // An older document is stored as it is (the module upgrades it when reading); the level stays.
    ASSERT_EQ(run({"write", "--config", second}).status, 0);
    EXPECT_EQ(read(), "loggingLevel: 5 (TRACE)\nconfiguration:\n" + secondText + "\n");
    EXPECT_EQ(nc::getConfigurationFromPersistentStorage().access_level, 3);

    // The options come in the other order here, and level 0 must be stored and shown as OFF,
    // distinct from a level that is not set.
    ASSERT_EQ(run({"write", "--level", "0", "--config", first}).status, 0);
    EXPECT_EQ(read(), "loggingLevel: 0 (OFF)\nconfiguration:\n" + ACCEPTED_DOCUMENT);

    // A database the module's logging set-up made holds a level and no document.
    std::filesystem::remove(qvconfFile());
    // The temporary object is destroyed at the end of this statement, before read opens the same
    // file.
    nc::ConfigurationDB(0).set_logging_level(4);
    EXPECT_EQ(read(), "loggingLevel: 4 (DEBUG)\nconfiguration: (not set)\n");
}

TEST_F(Qvconf, FileHasTheInstallersFormat)
{
    const std::string document = documentFile(ACCEPTED_DOCUMENT);
    ASSERT_EQ(run({"write", "--config", document, "--level", "4"}).status, 0);

    // Opens the file with the master key but past the configuration classes, so the checks see
    // what is stored and not what those classes make of it.
    qvtest::RawConnection file(qvconfFile(), qvtest::keyedSetup(nc::getMasterKey()));
    ASSERT_EQ(file.setupResult(), 0);
    EXPECT_EQ(file.text("PRAGMA user_version;"), "3");
    EXPECT_EQ(file.text("PRAGMA journal_mode;"), "wal");
    // Joins key, owner and value type of the rows in key order. In SQLite a NULL operand makes the
    // joined text NULL and group_concat skips it, so the empty place between the bars also proves
    // that the owner is an empty text and not NULL.
    EXPECT_EQ(file.text("SELECT group_concat(key || '|' || owner || '|' || typeof(val), ' ') FROM "
                        "(SELECT * FROM KeyValueTable ORDER BY key);"),
              "configuration||text loggingLevel||integer");
    EXPECT_EQ(file.text("SELECT val FROM KeyValueTable WHERE key = 'configuration';"),
              ACCEPTED_DOCUMENT);
}

TEST_F(Qvconf, KeyComponentSettingIsPartOfTheKey)
{
    // The setting must be in the registry before the write, because the file is encrypted with the
    // key in force at that moment.
    qvsim::setRegistryString(nc::PRODUCT_REGISTRY_KEY, nc::KEY_COMPONENT_VALUE,
                             "0123abcd-4567-89ef-0123-456789abcdef");
    ASSERT_EQ(run({"write", "--config", documentFile(ACCEPTED_DOCUMENT)}).status, 0);
    EXPECT_EQ(nc::getConfigurationFromPersistentStorage().apis.size(), 2u);

    // With the built-in component the key differs and the file does not open.
    qvsim::deleteRegistryValue(nc::PRODUCT_REGISTRY_KEY, nc::KEY_COMPONENT_VALUE);
    // The module reports the mismatch with code 1250, and qvconf below turns the same failure into
    // status 1 and the message it also gives for a missing file.
    EXPECT_EQ(qvtest::raised<nc::ConfigurationDBException>([] {
                  nc::getConfigurationFromPersistentStorage();
              }).getCode(),
              1250);
    const Outcome outcome = run({"read"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "qvconf: ConfigurationDBException: Unable to open the db file '" +
                               qvconfFile() + "'\n");
}

}  // namespace
