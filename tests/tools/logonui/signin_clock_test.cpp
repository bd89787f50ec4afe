// The sign-in clock against the product's module loaded with dlopen: the opens of main database
// files the module's own SQLite makes between a selection and the reported result are counted
// through the VFS the clock installs from outside, journals are not, the databases still work
// through it, and a module without the SQLite interface has its opens left uncounted; the key
// derivations of the module's SQLCipher are counted from outside too, a raw key's open deriving
// none. Then the phases a span takes and the text qvlogonui prints.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/logonui/signin_clock.h"

namespace {

using qvlogonui::SignInClock;
using qvlogonui::SignInPhase;
using qvlogonui::SignInSpan;

// The few SQLite calls the test makes, taken from the module's exports.
struct ModuleSqlite {
    using Open = int (*)(const char*, void**, int, const char*);
    using Exec = int (*)(void*, const char*, int (*)(void*, int, char**, char**), void*, char**);
    using Close = int (*)(void*);
    static constexpr int kReadWriteCreate = 0x02 | 0x04;

    explicit ModuleSqlite(void* library)
        : open(reinterpret_cast<Open>(dlsym(library, "sqlite3_open_v2"))),
          exec(reinterpret_cast<Exec>(dlsym(library, "sqlite3_exec"))),
          close(reinterpret_cast<Close>(dlsym(library, "sqlite3_close_v2")))
    {
    }

    // Opens the file, runs the statements (rows counted into `rows`) and closes it.
    void use(const std::string& path, const std::string& sql, int* rows = nullptr) const
    {
        void* db = nullptr;
        ASSERT_EQ(open(path.c_str(), &db, kReadWriteCreate, nullptr), 0);
        const auto countRow = [](void* counter, int, char**, char**) {
            if (counter != nullptr) ++*static_cast<int*>(counter);
            return 0;
        };
        EXPECT_EQ(exec(db, sql.c_str(), countRow, rows, nullptr), 0) << sql;
        EXPECT_EQ(close(db), 0);
    }

    Open open;
    Exec exec;
    Close close;
};

class SignInClockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_ = dlopen(QV_PRODUCT_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << dlerror();
    }
    void TearDown() override
    {
        // The module's SQLite keeps the clock's VFS; both stay for the process's life.
    }

    void* module_ = nullptr;
    qvtest::TempDir folder_;
};

TEST_F(SignInClockTest, CountsTheModulesMainDatabaseOpensWithinEachSpanOnly)
{
    const ModuleSqlite sqlite(module_);
    ASSERT_NE(sqlite.open, nullptr);
    const std::string first = folder_.file("first.db");
    const std::string second = folder_.file("second.db");

    SignInClock clock;
    clock.selecting(module_);
    // A write in a transaction also opens the rollback journal: not a database open.
    sqlite.use(first, "CREATE TABLE t(v); BEGIN; INSERT INTO t VALUES (1), (2); COMMIT;");
    int rows = 0;
    sqlite.use(first, "SELECT v FROM t;", &rows);
    sqlite.use(second, "CREATE TABLE u(v);");
    clock.reported();

    // Between spans nothing is counted; the next span starts from zero.
    sqlite.use(first, "SELECT v FROM t;");
    clock.selecting(module_);
    clock.reported();
    clock.selecting(module_);
    sqlite.use(second, "SELECT v FROM u;");
    clock.reported();

    EXPECT_EQ(rows, 2) << "the databases work through the counting VFS";
    const auto spans = clock.spans();
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(spans[0].databaseOpens, 3u);
    EXPECT_EQ(spans[1].databaseOpens, 0u);
    EXPECT_EQ(spans[2].databaseOpens, 1u);
    EXPECT_GT(spans[0].elapsed.count(), 0);
}

TEST_F(SignInClockTest, CountsThePassphraseDerivationsOfTheModulesSqlCipherAndNoneForARawKey)
{
    const ModuleSqlite sqlite(module_);
    // Few rounds keep the test quick; any count above SQLCipher's 2 for its HMAC key is a key
    // derivation.
    const std::string passphrase = "PRAGMA key = 'correct horse'; PRAGMA kdf_iter = 4000;";
    const std::string raw = "PRAGMA key = \"x'" + std::string(64, 'a') + std::string(32, '5') +
                            "'\"; PRAGMA kdf_iter = 4000;";
    const std::string byPassphrase = folder_.file("passphrase.db");
    const std::string byRawKey = folder_.file("raw.db");

    // Opens the file, runs the statements, closes it, and counts the rows that read "stored"
    // (the pragmas answer rows of their own).
    const auto storedRows = [&](const std::string& path, const std::string& sql) {
        void* db = nullptr;
        EXPECT_EQ(sqlite.open(path.c_str(), &db, ModuleSqlite::kReadWriteCreate, nullptr), 0);
        int rows = 0;
        const auto count = [](void* counter, int columns, char** values, char**) {
            if (columns > 0 && values[0] != nullptr && std::string(values[0]) == "stored")
                ++*static_cast<int*>(counter);
            return 0;
        };
        EXPECT_EQ(sqlite.exec(db, sql.c_str(), count, &rows, nullptr), 0) << sql;
        EXPECT_EQ(sqlite.close(db), 0);
        return rows;
    };
    const std::string write = "CREATE TABLE t(v); INSERT INTO t VALUES ('stored');";

    SignInClock clock;
    clock.selecting(module_);
    storedRows(byPassphrase, passphrase + write);
    EXPECT_EQ(storedRows(byPassphrase, passphrase + "SELECT v FROM t;"), 1);
    storedRows(byRawKey, raw + write);
    EXPECT_EQ(storedRows(byRawKey, raw + "SELECT v FROM t;"), 1);
    sqlite.use(folder_.file("plain.db"), "CREATE TABLE t(v);");
    clock.reported();

    const auto spans = clock.spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].databaseOpens, 5u);
    EXPECT_EQ(spans[0].keyDerivations, 2u) << "one per passphrase open, none for the raw key";
}

TEST_F(SignInClockTest, AResultWithoutASelectionEndsNoSpanAndANewSelectionRestartsTheOpenOne)
{
    const ModuleSqlite sqlite(module_);
    SignInClock clock;
    clock.reported();
    EXPECT_TRUE(clock.spans().empty());

    clock.selecting(module_);
    sqlite.use(folder_.file("a.db"), "CREATE TABLE t(v);");
    clock.selecting(module_);  // selected again before any result: the span starts over
    clock.reported();
    clock.reported();  // no span open any more

    const auto spans = clock.spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].databaseOpens, 0u);
}

TEST(SignInClockWithoutSqliteTest, LeavesTheOpensOfAModuleWithoutTheInterfaceUncounted)
{
    void* module = dlopen(QV_TRIVIAL_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    SignInClock clock;
    clock.selecting(module);
    clock.reported();
    const auto spans = clock.spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_FALSE(spans[0].databaseOpens.has_value());
    EXPECT_NE(qvlogonui::signInSpanText(spans[0]).find("opens not counted"), std::string::npos);
    dlclose(module);
}

// A span takes the phases timed since the span before it ended, the enumeration before its
// selection included; the first tile is shown once per load.
TEST(SignInClockPhasesTest, ASpanTakesThePhasesTimedSinceTheSpanBeforeIt)
{
    using std::chrono::milliseconds;
    SignInClock clock;
    EXPECT_FALSE(clock.firstTileShown());
    clock.loading();
    clock.add(SignInPhase::Enumeration, milliseconds(2));
    clock.tilesShown();
    const auto shown = clock.firstTileShown();
    ASSERT_TRUE(shown);
    clock.tilesShown();  // a later enumeration does not move it
    EXPECT_EQ(clock.firstTileShown(), shown);

    clock.selecting(nullptr);
    clock.add(SignInPhase::Load, milliseconds(30));
    clock.add(SignInPhase::Load, milliseconds(5));
    clock.add(SignInPhase::Connect, milliseconds(7));
    clock.reported();
    clock.add(SignInPhase::Enumeration, milliseconds(1));
    clock.selecting(nullptr);
    clock.add(SignInPhase::ReportResult, milliseconds(4));
    clock.reported();

    const auto spans = clock.spans();
    ASSERT_EQ(spans.size(), 2u);
    using Phases = std::array<std::chrono::nanoseconds, qvlogonui::kSignInPhases>;
    EXPECT_EQ(spans[0].phases, (Phases{milliseconds(2), milliseconds(35), milliseconds(7),
                                       milliseconds(0), milliseconds(0)}));
    EXPECT_EQ(spans[1].phases, (Phases{milliseconds(1), milliseconds(0), milliseconds(0),
                                       milliseconds(0), milliseconds(4)}));
}

TEST(SignInTimesTextTest, ShowsEachSpanWithItsPhasesUnderItsHeadingAndNothingWithoutSpans)
{
    EXPECT_EQ(qvlogonui::signInTimesText({}), "");
    EXPECT_EQ(qvlogonui::signInTimesText({std::chrono::milliseconds(3), {}, 1000}), "");
    SignInSpan counted{std::chrono::microseconds(84213), 6, 1, {}};
    counted.phases = {std::chrono::microseconds(1200), std::chrono::microseconds(30000),
                      std::chrono::microseconds(20500), std::chrono::microseconds(1000),
                      std::chrono::microseconds(5250)};
    const SignInSpan uncounted{std::chrono::nanoseconds(1500000), std::nullopt, std::nullopt, {}};
    EXPECT_EQ(qvlogonui::signInTimesText(
                  {std::chrono::microseconds(41250), {counted, uncounted}, 52340}),
              "== Sign-in time (real time from SetSelected to the end of ReportResult)\n"
              "  first tile shown: 41.250 ms after the module's load\n"
              "  sign-in 1: 84.213 ms, 6 encrypted-database opens, 1 key derivations\n"
              "    phases: enumeration 1.200 ms, load 30.000 ms, Connect 20.500 ms, "
              "GetSerialization 1.000 ms, ReportResult 5.250 ms\n"
              "  sign-in 2: 1.500 ms, opens not counted, derivations not counted\n"
              "    phases: enumeration 0.000 ms, load 0.000 ms, Connect 0.000 ms, "
              "GetSerialization 0.000 ms, ReportResult 0.000 ms\n"
              "  peak resident memory: 52340 kB\n"
              "\n");
    EXPECT_EQ(qvlogonui::signInTimesText({std::nullopt, {uncounted}, std::nullopt}),
              "== Sign-in time (real time from SetSelected to the end of ReportResult)\n"
              "  sign-in 1: 1.500 ms, opens not counted, derivations not counted\n"
              "    phases: enumeration 0.000 ms, load 0.000 ms, Connect 0.000 ms, "
              "GetSerialization 0.000 ms, ReportResult 0.000 ms\n"
              "\n");
}

}  // namespace
