// The libfido2 failures as exceptions: the class and program code each libfido2 code calls for,
// the message with libfido2's own text, and the ERROR lines; the names of CTAP status bytes.
#include <gtest/gtest.h>

#include <fido.h>

#include <map>
#include <string>
#include <typeindex>

#include "devices/fido/ctap_status.h"
#include "devices/fido/fido_exception.h"
#include "runtime/log.h"
#include "tests/support/raised.h"
#include "tests/support/stderr_capture.h"

namespace {

using namespace nc::fido;

// Raises failures through throwFidoException and logFidoError and compares what comes out: the
// class, the message, the program code, the libfido2 code and the captured log lines. The fixture
// sets the log level around these tests and puts the old one back afterwards. Expected messages
// call fido_strerr themselves, so they follow the text of the linked libfido2. The CtapStatusName
// tests do without the fixture, since they check just the text returned for a status byte.
class FidoFailures : public ::testing::Test {
protected:
    void SetUp() override
    {
        // exchangeLevel sets the new level and returns the previous one, which TearDown hands
        // back; without that, DEBUG would stay on for tests run later in the same process.
        level_ = nc::logging::exchangeLevel(nc::logging::DEBUG);
        nc::logging::threadLogState().firstLine = false;
    }
    void TearDown() override { nc::logging::exchangeLevel(level_); }

private:
    int level_ = 0;
};

// One libfido2 code and what it must become. The class is held as a type_index because a row
// stores it by value and type_info cannot be copied.
struct CodeRow {
    int fidoCode;
    std::type_index type;
    std::int32_t programCode;
};

TEST_F(FidoFailures, EachLibfido2CodeRaisesItsClassWithLibfido2sText)
{
    // Class and program code vary independently, so each row states both: a pending user action
    // has a class of its own yet keeps 1024, the code of the plain FidoException rows. A blocked
    // PIN also stays a plain FidoException, while an invalid PIN and blocked PIN authentication
    // share FidoPinInvalidEx and 1439.
    const CodeRow rows[] = {
        {FIDO_ERR_TIMEOUT, typeid(FidoActTimeoutEx), 1426},
        {FIDO_ERR_USER_ACTION_TIMEOUT, typeid(FidoActTimeoutEx), 1426},
        {FIDO_ERR_ACTION_TIMEOUT, typeid(FidoActTimeoutEx), 1426},
        {FIDO_ERR_INVALID_CREDENTIAL, typeid(FidoInvalidCredentialEx), 1434},
        {FIDO_ERR_USER_ACTION_PENDING, typeid(FidoUserActPendingEx), 1024},
        {FIDO_ERR_KEEPALIVE_CANCEL, typeid(FidoKeepaliveCancelEx), 1436},
        {FIDO_ERR_NO_CREDENTIALS, typeid(FidoUNoCredentialsgEx), 1024},
        {FIDO_ERR_PIN_INVALID, typeid(FidoPinInvalidEx), 1439},
        {FIDO_ERR_PIN_AUTH_BLOCKED, typeid(FidoPinInvalidEx), 1439},
        {FIDO_ERR_PIN_BLOCKED, typeid(FidoException), 1024},
        {FIDO_ERR_TX, typeid(FidoException), 1024},
        {FIDO_ERR_INVALID_ARGUMENT, typeid(FidoException), 1024},
        {FIDO_ERR_INTERNAL, typeid(FidoException), 1024},
    };
    for (const CodeRow& row : rows) {
        SCOPED_TRACE(row.fidoCode);
        // typeid(void) matches no row, so a call that throws nothing fails the type comparison
        // instead of passing on leftover values. These variables are declared inside the loop for
        // the same reason: each row starts clean.
        std::type_index type = typeid(void);
        std::string message;
        std::int32_t programCode = 0;
        int fidoCode = 0;
        const auto lines = qvtest::logged([&] {
            try {
                throwFidoException("fido_dev_get_assert", row.fidoCode, "Assertion error");
            } catch (const FidoException& e) {
                // The exception is caught by reference, so typeid yields the class actually
                // thrown, such as FidoActTimeoutEx, and not the FidoException named in the catch.
                type = typeid(e);
                message = e.what();
                programCode = e.getCode();
                fidoCode = e.getFidoCode();
            }
        });
        EXPECT_EQ(type, row.type);
        EXPECT_EQ(programCode, row.programCode);
        EXPECT_EQ(fidoCode, row.fidoCode);
        // For FIDO_ERR_TX, which is -1, this reads "fido_dev_get_assert: Assertion error, fido
        // error: (-1) " followed by libfido2's text for -1.
        EXPECT_EQ(message, "fido_dev_get_assert: Assertion error, fido error: (" +
                               std::to_string(row.fidoCode) + ") " + fido_strerr(row.fidoCode));
        // front() on an empty vector is undefined, so a missing log line has to end the test here.
        ASSERT_FALSE(lines.empty());
        // The log line separates function and message with two spaces where the exception has a
        // colon, and it carries no libfido2 code.
        EXPECT_EQ(lines.front(),
                  (qvtest::LogLine{"ERROR", "FidoException: fido_dev_get_assert  Assertion error"}));
    }
}

// FIDO_OK still throws: it means that libfido2 gave no code, not that the call succeeded. The
// message then ends after its own text, without ", fido error: (0)", and the class and code are
// the general ones.
TEST_F(FidoFailures, AFailureWithoutLibfido2CodeHasNoSuffix)
{
    const qvtest::Caught caught = qvtest::caught<FidoException>(
        [] { throwFidoException("fido_dev_new", FIDO_OK, "Unable to create device structure"); });
    EXPECT_EQ(caught.type, typeid(FidoException));
    EXPECT_EQ(caught.message, "fido_dev_new: Unable to create device structure");
    EXPECT_EQ(caught.code, 1024);
}

// The overload with a fourth argument puts the path in parentheses between the message and the
// code suffix. The class still follows the libfido2 code alone, as in the table above.
TEST_F(FidoFailures, ThePathVariantNamesTheDeviceBeforeTheCode)
{
    const qvtest::Caught caught = qvtest::caught<FidoException>([] {
        throwFidoException("get_touch_status", FIDO_ERR_PIN_AUTH_BLOCKED,
                           "Unable to get the touch status", "qvsim-hid:Key A");
    });
    EXPECT_EQ(caught.type, typeid(FidoPinInvalidEx));
    // Codes are printed in decimal: FIDO_ERR_PIN_AUTH_BLOCKED is 0x34, which gives 3 * 16 + 4 =
    // 52.
    EXPECT_EQ(caught.message,
              "get_touch_status: Unable to get the touch status (device path: qvsim-hid:Key A), "
              "fido error: (52) " +
                  std::string(fido_strerr(FIDO_ERR_PIN_AUTH_BLOCKED)));
}

TEST_F(FidoFailures, LogFidoErrorNamesCodeAndFunction)
{
    const auto lines = qvtest::logged([] { logFidoError(-7, "fido_dev_open"); });
    // Exactly one line may be written; the assertion also guards the index below.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (qvtest::LogLine{"ERROR", "fido error: -7 at: fido_dev_open"}));
}

TEST(CtapStatusName, TheQuotedTexts)
{
    using custom_ctap::ctapStatusName;
    EXPECT_EQ(ctapStatusName(0x00), "CTAP1_ERR_SUCCESS -  CTAP2_OK Indicates successful response.");
    EXPECT_EQ(ctapStatusName(0x32), "CTAP2_ERR_PIN_BLOCKED - PIN Blocked.");
    EXPECT_EQ(ctapStatusName(0x05), "CTAP1_ERR_TIMEOUT - Message timed out.");
    // 0x99 stands for the bytes without a name, which share this one text.
    EXPECT_EQ(ctapStatusName(0x99), "Unhandled error");
}

// Every byte of the status table is named after its status, and no other byte has a name.
TEST(CtapStatusName, NamesExactlyTheTableOfStatuses)
{
    // Gaps in the keys are part of the expectation: 0x07, 0x13 and 0x29 are absent, so the loop
    // below requires "Unhandled error" for them.
    const std::map<int, std::string> names{
        {0x00, "CTAP1_ERR_SUCCESS"}, {0x01, "CTAP1_ERR_INVALID_COMMAND"},
        {0x02, "CTAP1_ERR_INVALID_PARAMETER"}, {0x03, "CTAP1_ERR_INVALID_LENGTH"},
        {0x04, "CTAP1_ERR_INVALID_SEQ"}, {0x05, "CTAP1_ERR_TIMEOUT"},
        {0x06, "CTAP1_ERR_CHANNEL_BUSY"}, {0x0A, "CTAP1_ERR_LOCK_REQUIRED"},
        {0x0B, "CTAP1_ERR_INVALID_CHANNEL"}, {0x11, "CTAP2_ERR_CBOR_UNEXPECTED_TYPE"},
        {0x12, "CTAP2_ERR_INVALID_CBOR"}, {0x14, "CTAP2_ERR_MISSING_PARAMETER"},
        {0x15, "CTAP2_ERR_LIMIT_EXCEEDED"}, {0x16, "CTAP2_ERR_UNSUPPORTED_EXTENSION"},
        {0x19, "CTAP2_ERR_CREDENTIAL_EXCLUDED"}, {0x21, "CTAP2_ERR_PROCESSING"},
        {0x22, "CTAP2_ERR_INVALID_CREDENTIAL"}, {0x23, "CTAP2_ERR_USER_ACTION_PENDING"},
        {0x24, "CTAP2_ERR_OPERATION_PENDING"}, {0x25, "CTAP2_ERR_NO_OPERATIONS"},
        {0x26, "CTAP2_ERR_UNSUPPORTED_ALGORITHM"}, {0x27, "CTAP2_ERR_OPERATION_DENIED"},
        {0x28, "CTAP2_ERR_KEY_STORE_FULL"}, {0x2A, "CTAP2_ERR_NO_OPERATION_PENDING"},
        {0x2B, "CTAP2_ERR_UNSUPPORTED_OPTION"}, {0x2C, "CTAP2_ERR_INVALID_OPTION"},
        {0x2D, "CTAP2_ERR_KEEPALIVE_CANCEL"}, {0x2E, "CTAP2_ERR_NO_CREDENTIALS"},
        {0x2F, "CTAP2_ERR_USER_ACTION_TIMEOUT"}, {0x30, "CTAP2_ERR_NOT_ALLOWED"},
        {0x31, "CTAP2_ERR_PIN_INVALID"}, {0x32, "CTAP2_ERR_PIN_BLOCKED"},
        {0x33, "CTAP2_ERR_PIN_AUTH_INVALID"}, {0x34, "CTAP2_ERR_PIN_AUTH_BLOCKED"},
        {0x35, "CTAP2_ERR_PIN_NOT_SET"}, {0x36, "CTAP2_ERR_PIN_REQUIRED"},
        {0x37, "CTAP2_ERR_PIN_POLICY_VIOLATION"}, {0x38, "CTAP2_ERR_PIN_TOKEN_EXPIRED"},
        {0x39, "CTAP2_ERR_REQUEST_TOO_LARGE"}, {0x3A, "CTAP2_ERR_ACTION_TIMEOUT"},
        {0x3B, "CTAP2_ERR_UP_REQUIRED"}, {0x7F, "CTAP1_ERR_OTHER"},
        {0xDF, "CTAP2_ERR_SPEC_LAST"}, {0xE0, "CTAP2_ERR_EXTENSION_FIRST"},
        {0xEF, "CTAP2_ERR_EXTENSION_LAST"}, {0xF0, "CTAP2_ERR_VENDOR_FIRST"},
        {0xFF, "CTAP2_ERR_VENDOR_LAST"},
    };
    // The counter is an int because a uint8_t would wrap from 0xFF to 0 and the loop would never
    // end.
    for (int status = 0; status <= 0xFF; ++status) {
        SCOPED_TRACE(status);
        const std::string text = custom_ctap::ctapStatusName(static_cast<std::uint8_t>(status));
        const auto named = names.find(status);
        if (named == names.end()) {
            EXPECT_EQ(text, "Unhandled error");
        } else {
            // Including the separator in the prefix rejects a longer name that merely begins with
            // the expected one.
            EXPECT_TRUE(text.starts_with(named->second + " - ")) << text;
            // The 3 is the length of " - ". For 0x05 the name has 17 characters, so the text needs
            // at least 21 to hold any description.
            EXPECT_GT(text.size(), named->second.size() + 3) << "no description";
        }
    }
}

}  // namespace
