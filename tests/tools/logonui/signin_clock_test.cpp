// The sign-in clock against the product's module loaded with dlopen: the opens of main database
// files the module's own SQLite makes between a selection and the reported result are counted
// through the VFS the clock installs from outside, journals are not, the databases still work
// through it, and a module without the SQLite interface has its opens left uncounted.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/temp_dir.h"
#include "tools/logonui/signin_clock.h"

namespace {

using qvlogonui::SignInClock;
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

TEST(SignInTimesTextTest, ShowsOneLinePerSpanUnderItsHeadingAndNothingWithoutSpans)
{
    EXPECT_EQ(qvlogonui::signInTimesText({}), "");
    const std::vector<SignInSpan> spans = {
        {std::chrono::microseconds(84213), 6},
        {std::chrono::nanoseconds(1500000), std::nullopt},
    };
    EXPECT_EQ(qvlogonui::signInTimesText(spans),
              "== Sign-in time (real time from SetSelected to the end of ReportResult)\n"
              "  sign-in 1: 84.213 ms, 6 encrypted-database opens\n"
              "  sign-in 2: 1.500 ms, opens not counted\n"
              "\n");
}

}  // namespace
