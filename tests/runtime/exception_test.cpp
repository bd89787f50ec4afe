/*
 * Pins what each exception class shows its catcher, meaning its text and code, and the log line
 * that constructing it writes. The logged helper runs a body at a chosen log level and returns the
 * texts written, which serves both to check those lines and, at OFF, to keep quiet the tests that
 * look only at messages and codes. Classes differ in the context they put before the detail, in
 * their fixed codes and in the level they log at, and AbortLoginException also replaces codes.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "runtime/creation_exception.h"
#include "runtime/exceptions.h"
#include "tests/support/stderr_capture.h"

namespace kestrov {
// Stands outside the unnamed namespace so that the type name printed by CreationException is
// plainly kestrov::CredentialFieldText.
class CredentialFieldText {};
}  // namespace kestrov

namespace {

using namespace nc::logging;

class ExceptionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLevel_ = exchangeLevel(DEBUG);
        threadLogState().firstLine = false;
    }
    void TearDown() override { exchangeLevel(savedLevel_); }

    // The log lines' texts (after the prefix) written while `body` ran at `level`.
    template <typename F>
    static std::vector<std::string> logged(int level, F body)
    {
        const int previous = exchangeLevel(level);
        qvtest::StderrCapture capture;
        body();
        exchangeLevel(previous);
        std::vector<std::string> out;
        const std::string log = capture.text();
        for (std::size_t at = 0; at < log.size();) {
            const std::size_t end = log.find("\r\n", at);
            // Skips a 29-character prefix. For a line that starts at 0 and has its \r\n at 50,
            // this takes the 21 characters from 29 to 49, and the next line starts at 52. The loop
            // relies on each line ending in \r\n.
            out.push_back(log.substr(at + 29, end - at - 29));
            at = end + 2;
        }
        return out;
    }

private:
    int savedLevel_ = DEBUG;
};

TEST_F(ExceptionTest, BaseFormsAndTheirLogLine)
{
    std::vector<std::string> lines = logged(DEBUG, [] {
        const nc::Exception a(1137, std::string("M"));
        EXPECT_STREQ(a.what(), "M");
        EXPECT_EQ(a.getCode(), 1137);
        const nc::Exception b(1046, "Context", "detail");
        EXPECT_STREQ(b.what(), "Context: detail");
        EXPECT_EQ(b.getCode(), 1046);
        // Without a code of its own, an exception carries 1024.
        const nc::Exception c("Context", "detail");
        EXPECT_EQ(c.getCode(), 1024);
        const nc::Exception copy = a;  // copies write nothing
        EXPECT_STREQ(copy.what(), "M");
    });
    // Four objects but three lines, since the copy adds none.
    EXPECT_EQ(lines, (std::vector<std::string>{"Exception: M, error: 1137",
                                               "Exception: Context: detail, error: 1046",
                                               "Exception: Context: detail, error: 1024"}));

    // The line is written at the creator's level and passes the level gate.
    EXPECT_TRUE(logged(INFO, [] { nc::Exception(1, std::string("x")); }).empty());
    // The level given to the constructor decides: WARN passes a WARN gate, while the default level
    // is already stopped at INFO by the check above.
    EXPECT_EQ(logged(WARN, [] { nc::Exception(1, std::string("x"), WARN); }).size(), 1u);
    // OFF as an exception's own level means no line at all, even with the gate at XTRCE; the cast
    // value 9 below is dropped in the same way.
    EXPECT_TRUE(logged(XTRCE, [] { nc::Exception(1, std::string("x"), OFF); }).empty());
    EXPECT_TRUE(
        logged(XTRCE, [] { nc::Exception(1, std::string("x"), static_cast<Level>(9)); }).empty());
}

TEST_F(ExceptionTest, ClassesThatLogAtOtherLevels)
{
    // A queue time-out stays silent even at XTRCE. The two ConcurrentTasks exceptions below write
    // nothing at DEBUG, and the empty one appears once the gate is at TRACE.
    EXPECT_TRUE(logged(XTRCE, [] { nc::QueueTimeoutException("waited"); }).empty());
    EXPECT_TRUE(logged(DEBUG, [] { nc::ConcurrentTasksEmpty(); }).empty());
    EXPECT_EQ(logged(TRACE, [] { nc::ConcurrentTasksEmpty(); }),
              std::vector<std::string>{"Exception: ConcurrentTasksEmpty: No more tasks to run and "
                                       "results to get, error: 1046"});
    EXPECT_TRUE(logged(DEBUG, [] { nc::ConcurrentTasksTimeOut(); }).empty());
    EXPECT_EQ(logged(DEBUG, [] { nc::NotFound("T"); }),
              std::vector<std::string>{"Exception: T: Item not found, error: 1024"});
    EXPECT_TRUE(logged(DEBUG, [] { nc::CreationException<int>("d"); }).empty());
}

// An argument without white space is taken as a name and quoted inside the standard sentence, and
// so is an empty one. A space, tab, line feed or carriage return marks it as a complete message,
// which is used as it stands after the context.
TEST_F(ExceptionTest, InvalidArgumentMessages)
{
    const struct {
        const char* argument;
        const char* message;
    } cases[] = {
        {"owner", "owner: Invalid or incorrect argument \"owner\" used"},
        {"", "owner: Invalid or incorrect argument \"\" used"},
        {"The owner must not be empty.", "owner: The owner must not be empty."},
        {"tab\there", "owner: tab\there"},
        {"line\nbreak", "owner: line\nbreak"},
        {"cr\rhere", "owner: cr\rhere"},
    };
    for (const auto& c : cases) {
        const nc::InvalidArgument e("owner", c.argument, 1024);
        EXPECT_STREQ(e.what(), c.message);
        EXPECT_EQ(e.getCode(), 1024);
    }
    EXPECT_EQ(nc::InvalidArgument("w", "a", 1046).getCode(), 1046);
}

TEST_F(ExceptionTest, AbortLoginKeepsOnlyPresentableCodes)
{
    const std::set<int> kept = {1137, 1138, 1326, 1327, 1328, 1337, 1384, 1386, 1388,
                                1426, 1427, 1428, 1429, 1430, 1431, 1432, 1435, 1436,
                                1437, 1438, 1439, 1440, 1443, 1444};
    // Tries every code from 1000 to 1499, so a code that is wrongly let through fails as well as
    // one wrongly replaced. Whatever is not in the set must come out as 1425.
    for (int code = 1000; code < 1500; ++code) {
        ExceptionTest::logged(OFF, [&] {
            const nc::AbortLoginException e(code, "d");
            EXPECT_EQ(e.getCode(), kept.count(code) ? code : 1425) << code;
        });
    }

    // The code is replaced before the exception writes its own line, so the notice naming 1433
    // comes first and the exception's line already shows 1425.
    EXPECT_EQ(logged(DEBUG, [] { nc::AbortLoginException(1433, "d"); }),
              (std::vector<std::string>{
                  "Error '1433' it's standarized to 1425(QV_VALIDATION_INTERNAL_ERROR).",
                  "Exception: There was an error validating the credential: d, error: 1425"}));
    EXPECT_EQ(logged(DEBUG, [] { nc::AbortLoginException(1426, "d"); }),
              (std::vector<std::string>{
                  "Exception: There was an error validating the credential: d, error: 1426"}));
    // 1425 is not among the kept codes, so it is "replaced" by itself and the notice is written
    // all the same, giving two lines.
    EXPECT_EQ(logged(DEBUG, [] { nc::AbortLoginException(1425, "d"); }).size(), 2u);

    logged(OFF, [] {
        // Only the abort class narrows its codes: the same 1433 passes through FailLoginException
        // unchanged.
        EXPECT_EQ(nc::FailLoginException(1433, "d").getCode(), 1433);
        EXPECT_EQ(nc::TimeoutLoginException("t").getCode(), 1426);
    });
}

TEST_F(ExceptionTest, FixedContextsAndCodes)
{
    logged(OFF, [] {
        const struct {
            // Held by value as the base class, so each derived object is sliced when it enters the
            // table. The checks below therefore also show that the text and code live in
            // nc::Exception and survive such a copy.
            nc::Exception e;
            const char* message;
            int code;
        } cases[] = {
            {nc::TimeoutLoginException("d"), "Logon attempt timed out: d", 1426},
            {nc::FatalErrorException("d"), "FatalErrorException: d", 1137},
            {DomainNotAvailableException(), "Computer domain not available.", 1137},
            {nc::DataStoreTableException(1135, "d"), "DataStoreTableException: d", 1135},
            {nc::DataStoreException(1238, "d"), "DataStoreException: d", 1238},
            {nc::KeyValueDBException(1046, "d"), "KeyValueDBException: d", 1046},
            {nc::ConfigurationDBException(1137, "d"), "ConfigurationDBException: d", 1137},
            {nc::PreferencesException(1137, "d"), "PreferencesException: d", 1137},
            {nc::JsonException("d"), "JSON Validation: d", 1175},
            {nc::AsyncTaskException(1024, "d"), "AsyncTaskException: d", 1024},
            {nc::QueueTimeoutException("d"), "QueueTimeoutException: d", 1139},
            {nc::ConcurrentTasksTimeOut(), "ConcurrentTasksTimeOut: Time out trying to get a result",
             1046},
            {nc::UserCreationException(1137, "whole"), "whole", 1137},
            {nc::win::WinException(4101, "C", "d"), "C: d", 4101},
            {nc::win::WinException("C", "d"), "C: d", 1024},
            {nc::library::UnableToLoadLibrarydException("ntdll"), "Unable to load library: ntdll",
             1024},
            {nc::library::UnableToLoadLibraryFunctionException("ntdll", "RtlGetVersion"),
             "Unable to load function: ntdll - RtlGetVersion", 1024},
        };
        for (const auto& c : cases) {
            EXPECT_STREQ(c.e.what(), c.message);
            EXPECT_EQ(c.e.getCode(), c.code) << c.message;
        }
    });
}

TEST_F(ExceptionTest, CreationExceptionNamesTheType)
{
    logged(OFF, [] {
        const nc::CreationException<kestrov::CredentialFieldText> e("out of memory");
        EXPECT_STREQ(e.what(),
                     "Object of type: kestrov::CredentialFieldText cannot be created: out of memory");
        EXPECT_EQ(e.getCode(), 1024);
    });
}

TEST_F(ExceptionTest, CaughtByClassAndBase)
{
    logged(OFF, [] {
        try {
            throw nc::WrappedException(1137, "D");
        } catch (const nc::Exception& e) {
            EXPECT_STREQ(e.what(), "QV_EFAIL: D");
            EXPECT_EQ(e.getCode(), 1137);
            // Catching by reference keeps the object's real class, so a handler for the base can
            // still recognise a WrappedException. A catch by value would slice it and this cast
            // would give null.
            EXPECT_NE(dynamic_cast<const nc::WrappedException*>(&e), nullptr);
        }
    });
}

}  // namespace
