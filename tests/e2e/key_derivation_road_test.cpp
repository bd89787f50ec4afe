// Two whole sign-ins of demo (password + approved push) in one life of the module, through the
// LogonUI stand-in, on a machine whose database files a sign-in in an earlier life made: each
// encrypted file pays its key derivation once, at its first open; a file re-created between the
// sign-ins (same content, new salt) is derived again and read as it was; at the most detailed log
// level no log holds the passphrase or a derived key.
//
// The derivations are read from the module's log, which names the file of each one at TRACE.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "storage/derived_key_cache.h"
#include "storage/master_key.h"
#include "tests/e2e/road_fixture.h"
#include "tests/storage/raw_connection.h"

namespace qve2e {
namespace {

namespace fs = std::filesystem;

const std::string kDerivationLine = "Deriving the page key of database file '";

class KeyDerivationRoad : public RoadTest {
protected:
    void SetUp() override
    {
        RoadTest::SetUp();
        startServer([](qvtestidp::ServerConfig& config) {
            config.users.at("demo").approvalScript = {"ACCEPTED", "ACCEPTED", "ACCEPTED"};
            config.sameRequestId = false;  // each life of the module has a request id of its own
        });
        setUpMachine([](nlohmann::json& configuration) { configuration["store_seeds"] = false; },
                     [](qvlogonui::MachineProfile& profile) { profile.clocks.monotonicRate = 20; });
    }

    // Demo's tile laid out, push chosen, the password typed and submitted; true when signed in.
    bool signInWithPush()
    {
        if (!selectDemo()) return false;
        const auto push = listItem(kMethodsField, "Approve login notification");
        if (!push) return false;
        session().choose(kMethodsField, *push);
        session().type(kPasswordField, wideText(kDemoPassword));
        const auto outcome = session().submit();
        return outcome && outcome->lsa && outcome->lsa->status == 0;
    }

    // The files the module derived a key for since the log had `skip` lines, with how many times.
    std::map<std::string, int> derivations(std::size_t skip = 0) const
    {
        std::map<std::string, int> counts;
        const auto lines = moduleLog();
        for (std::size_t i = skip; i < lines.size(); ++i) {
            const std::string& text = lines[i].text;
            const auto at = text.find(kDerivationLine);
            if (at == std::string::npos) continue;
            const auto start = at + kDerivationLine.size();
            const auto end = text.find('\'', start);
            if (end != std::string::npos) ++counts[text.substr(start, end - start)];
        }
        return counts;
    }

    // Writes the encrypted file at `path` anew with the same passphrase and content: a new file
    // with a salt of its own, as a re-created database has, put in the old one's place.
    static void recreate(const std::string& path, const std::string& passphrase)
    {
        const std::string copy = path + ".new";
        {
            qvtest::RawConnection old(path, qvtest::keyedSetup(passphrase));
            ASSERT_EQ(old.setupResult(), 0);
            ASSERT_EQ(old.exec("PRAGMA cipher_default_kdf_iter = 16000;"
                               "ATTACH DATABASE '" + copy + "' AS fresh KEY '" + passphrase + "';"
                               "SELECT sqlcipher_export('fresh'); DETACH DATABASE fresh;"),
                      0);
        }
        fs::rename(copy, path);
    }

    static nc::SqlCipherSalt saltOf(const std::string& path)
    {
        nc::SqlCipherSalt salt{};
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) return salt;
        const auto read = std::fread(salt.data(), 1, salt.size(), file);
        std::fclose(file);
        EXPECT_EQ(read, salt.size());
        return salt;
    }

    static std::string tables(const std::string& path, const std::string& passphrase)
    {
        qvtest::RawConnection connection(path, qvtest::keyedSetup(passphrase));
        return connection.text("SELECT group_concat(name) FROM sqlite_master WHERE type = 'table'");
    }
};

TEST_F(KeyDerivationRoad, EachFileIsDerivedOnceAndARecreatedFileAgain)
{
    // An earlier life of the module makes the files (a new file is made with the passphrase).
    startSession();
    ASSERT_TRUE(signInWithPush()) << screen();
    endSession();
    const std::size_t earlierLines = moduleLog().size();

    startSession();
    ASSERT_TRUE(signInWithPush()) << screen();
    const auto afterFirst = derivations(earlierLines);
    ASSERT_FALSE(afterFirst.empty()) << "no derivation was logged";
    for (const auto& [file, count] : afterFirst) EXPECT_EQ(count, 1) << file;

    // The data store, which the second sign-in reads (demo's last method) and writes again.
    std::string dataStore;
    for (const auto& [file, count] : afterFirst)
        if (fs::path(file).filename().string().find("data") != std::string::npos) dataStore = file;
    ASSERT_FALSE(dataStore.empty()) << "no data store among the derived files";
    const std::string passphrase = nc::getMasterKey();
    const std::string tablesBefore = tables(dataStore, passphrase);
    const auto oldSalt = saltOf(dataStore);
    recreate(dataStore, passphrase);
    ASSERT_NE(saltOf(dataStore), oldSalt);

    ASSERT_TRUE(session().enumerate());
    ASSERT_TRUE(signInWithPush()) << screen();
    const auto afterSecond = derivations(earlierLines);
    for (const auto& [file, count] : afterSecond)
        EXPECT_EQ(count, file == dataStore ? 2 : 1) << file;
    EXPECT_EQ(afterSecond.size(), afterFirst.size()) << "a file was derived only in the second";
    EXPECT_EQ(tables(dataStore, passphrase), tablesBefore);
    endSession();

    // Neither the passphrase nor a derived key, in the form SQLCipher takes it, is in a log.
    std::vector<std::string> secrets{passphrase};
    for (const auto& [file, count] : afterSecond) {
        const nc::SecureBuffer raw = nc::sqlCipherRawKey(passphrase, saltOf(file));
        ASSERT_GT(raw.size(), 3u + 64u);
        secrets.emplace_back(raw.c_str() + 2, 64);  // x'<key>...: the key's hexadecimal digits
    }
    expectNoSecretInTheLogs(secrets);
}

}  // namespace
}  // namespace qve2e
