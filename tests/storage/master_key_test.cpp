// The master key over the simulated machine: its digest, the two routes to the computer SID,
// the machine GUID and the key component setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/advapi32.h"
#include "platform/ntsecapi.h"
#include "platform/registry.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "platform/sim/registry.h"
#include "runtime/digest.h"
#include "runtime/exceptions.h"
#include "storage/key_component.h"
#include "storage/master_key.h"
#include "tests/support/raised.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"

namespace {

// Kept at namespace scope so that the lambdas in the case tables can use it without a capture;
// with one they would not convert to function pointers.
constexpr const char* kCryptography = "SOFTWARE\\Microsoft\\Cryptography";

std::string sha256(const std::string& text)
{
    std::string digest;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns a string.
    EXPECT_EQ(nc::crypto::hexDigest(nc::crypto::DIGEST_SHA256, text.data(), text.size(), &digest),
              0);
    return digest;
}

// The key as the installer derives it on the same machine.
std::string expectedKey(const std::string& component = std::string(nc::BUILT_IN_KEY_COMPONENT),
                        const std::string& guid = qvsim::DEFAULT_MACHINE_GUID)
{
    // The parts are joined without separators in the order component, SID, GUID. The SID is taken
    // from the simulated machine at the time of the call, but a changed GUID must be passed in by
    // the test.
    return sha256(component + qvsim::computerSid() + guid);
}

using MasterKey = qvtest::SimulatedMachineTest;

TEST_F(MasterKey, IsTheDigestOfComponentSidAndMachineGuid)
{
    const std::string key = nc::getMasterKey();
    // SHA-256 gives 32 bytes, written as 64 hexadecimal digits, which must be lower case.
    EXPECT_EQ(key.size(), 64u);
    EXPECT_TRUE(std::all_of(key.begin(), key.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    EXPECT_EQ(key, expectedKey());
    EXPECT_EQ(nc::getMasterKey(), key);

    std::string identity;
    // The identity is the SID followed by the GUID. The key component is added only when the key
    // is calculated.
    EXPECT_EQ(nc::getMachineIdentity(&identity), 0);
    EXPECT_EQ(identity, std::string(qvsim::DEFAULT_COMPUTER_SID) + qvsim::DEFAULT_MACHINE_GUID);

    qvsim::setRegistryString(kCryptography, "MachineGuid", "0b7c66e2-5f3a-4c1d-8e9f-a1b2c3d4e5f6");
    const std::string otherGuid = nc::getMasterKey();
    EXPECT_NE(otherGuid, key);
    EXPECT_EQ(otherGuid, expectedKey(std::string(nc::BUILT_IN_KEY_COMPONENT),
                                     "0b7c66e2-5f3a-4c1d-8e9f-a1b2c3d4e5f6"));

    // The changed GUID stays in place, so the comparison with otherGuid isolates the effect of the
    // SID.
    qvsim::setComputerSid("S-1-5-21-111-222-333");
    EXPECT_NE(nc::getMasterKey(), otherGuid);
    // Counts what is still open after all the calls above; each derivation must close the handles
    // it opened.
    EXPECT_EQ(qvsim::openKernelHandles(), 0u);
    EXPECT_EQ(qvsim::openRegistryHandles(), 0u);

    // A null output pointer is answered with a return code, not an exception.
    EXPECT_EQ(nc::calculateMasterKey(nullptr), 1046);
    EXPECT_EQ(nc::getMachineIdentity(nullptr), 1046);
    EXPECT_EQ(nc::getComputerSid(nullptr), 1046);
}

TEST_F(MasterKey, LookupFailuresFallBackToTheLsa)
{
    // Each case breaks one step of the lookup route: the computer name, the account lookup and the
    // conversion of the SID to text.
    const struct {
        const char* function;
        std::uint32_t error;
        const char* reason;
    } cases[] = {
        {"GetComputerNameW", ERROR_ACCESS_DENIED, "Error when obtaining computer name: Access is denied."},
        {"LookupAccountNameW", ERROR_NONE_MAPPED,
         "Error when obtaining computer sid: No mapping between account names and security IDs was done."},
        {"ConvertSidToStringSidW", ERROR_NOT_ENOUGH_MEMORY,
         "Error when obtaining computer sid: Not enough memory resources are available to process "
         "this command."},
    };
    const std::string key = expectedKey();
    for (const auto& c : cases) {
        qvsim::injectFailure(c.function, c.error);
        qvtest::StderrCapture log;
        // The key must be the same as without the failure. If the two routes gave different SIDs,
        // a passing lookup failure would lock the machine out of its own files.
        EXPECT_EQ(nc::getMasterKey(), key) << c.function;
        // A failed lookup is logged as DEBUG only, with the reason, since the second route can
        // still deliver the SID.
        EXPECT_EQ(qvtest::logLineLevel(log.text(), std::string("Unable to obtain machine sid via Lookup. error:") +
                                          c.reason + "...trying LSA"),
                  "DEBUG")
            << log.text();
        EXPECT_EQ(qvsim::openKernelHandles(), 0u);
    }
}

TEST_F(MasterKey, BothRoutesFailing)
{
    const struct {
        const char* function;
        // The LSA calls report an NTSTATUS, but the messages are the Win32 texts: STATUS_NO_MEMORY
        // reads as "Not enough memory resources are available".
        NTSTATUS status;
        const char* message;
    } cases[] = {
        {"LsaOpenPolicy", STATUS_ACCESS_DENIED, "Unable to open LSA policy:: Access is denied."},
        {"LsaQueryInformationPolicy", STATUS_NO_MEMORY,
         "Unable to Query LSA Information: Not enough memory resources are available to process "
         "this command."},
    };
    // Keeps the first route broken throughout the test, so each LSA failure below leaves no way to
    // the SID.
    qvsim::injectFailure("LookupAccountNameW", ERROR_NONE_MAPPED, -1);
    for (const auto& c : cases) {
        // The failure has to hold for both derivations in this pass, the direct call and
        // getMasterKey. The cast is needed because NTSTATUS is signed.
        qvsim::injectFailure(c.function, static_cast<std::uint32_t>(c.status), -1);
        qvtest::StderrCapture log;
        // The old content shows that a failing call empties its output, so a caller who ignores
        // the code does not go on with a previous identity.
        std::string identity = "stale";
        // The sum is 5120, the number that the exception text below gives as the original error
        // code.
        EXPECT_EQ(nc::getMachineIdentity(&identity), 4096 + 1024);
        EXPECT_TRUE(identity.empty());
        // With both routes gone the failure is final, so it is logged as ERROR and not as DEBUG.
        EXPECT_EQ(qvtest::logLineLevel(log.text(), std::string("Unable to obtain machine sid: ") + c.message),
                  "ERROR")
            << log.text();

        const auto e = qvtest::raised<nc::WrappedException>([] { nc::getMasterKey(); });
        // getCode gives the wrapper's own code, 1134, whatever the cause; the cause appears only
        // in the message.
        EXPECT_EQ(e.getCode(), 1134);
        EXPECT_STREQ(e.what(), "Original error code: 5120: Unable to calculate or get the master key");
        EXPECT_EQ(qvsim::openKernelHandles(), 0u);
        // Without this the LsaOpenPolicy failure would remain, and the second case would stop
        // there before reaching LsaQueryInformationPolicy.
        qvsim::clearFailure(c.function);
    }
}

TEST_F(MasterKey, MissingMachineGuid)
{
    const struct {
        const char* name;
        // Plain function pointers suffice because the lambdas capture nothing.
        void (*change)();
        const char* message;
    } cases[] = {
        {"value", [] { qvsim::deleteRegistryValue(kCryptography, "MachineGuid"); },
         "Original error code: 4098: Unable to calculate or get the master key"},
        {"key", [] { qvsim::deleteRegistryKey(kCryptography); },
         "Original error code: 1024: Unable to calculate or get the master key"},
    };
    for (const auto& c : cases) {
        // Undoes the deletion made by the previous case, so that each one starts from a complete
        // machine.
        qvsim::reset();
        c.change();
        qvtest::StderrCapture log;
        const auto e = qvtest::raised<nc::WrappedException>([] { nc::getMasterKey(); });
        EXPECT_EQ(e.getCode(), 1134) << c.name;
        EXPECT_STREQ(e.what(), c.message);
        // A missing GUID is reported through the exception alone and leaves no ERROR line in the
        // log.
        EXPECT_EQ(log.text().find("ERROR"), std::string::npos) << log.text();
    }
}

TEST_F(MasterKey, MachineGuidOfAnotherTypeGivesNoKey)
{
    // The right text in a value of another type is no machine GUID: were it taken for an empty
    // one, every such machine would get the same key, the digest of the key component alone.
    const std::string guid = qvsim::DEFAULT_MACHINE_GUID;
    const struct {
        const char* type;
        void (*store)(const std::string&);
    } cases[] = {
        {"REG_EXPAND_SZ",
         [](const std::string& text) {
             qvsim::setRegistryExpandString(kCryptography, "MachineGuid", text);
         }},
        {"REG_MULTI_SZ",
         [](const std::string& text) {
             qvsim::setRegistryMultiString(kCryptography, "MachineGuid", {text});
         }},
        {"REG_BINARY",
         [](const std::string& text) {
             // The text is stored as one byte per character, under a type that is not a string at
             // all.
             qvsim::setRegistryValue(kCryptography, "MachineGuid", REG_BINARY,
                                     std::vector<std::uint8_t>(text.begin(), text.end()));
         }},
        {"REG_DWORD",
         [](const std::string&) { qvsim::setRegistryDword(kCryptography, "MachineGuid", 7); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // Replaces the value that the previous case stored, so no reset is needed between the
        // types.
        c.store(guid);
        std::string identity = "stale";
        // The same code must come from the identity, the key calculation and, within its message,
        // the exception; both outputs are emptied.
        EXPECT_EQ(nc::getMachineIdentity(&identity), 4109);
        EXPECT_TRUE(identity.empty());
        std::string key = "stale";
        EXPECT_EQ(nc::calculateMasterKey(&key), 4109);
        EXPECT_TRUE(key.empty());
        const auto e = qvtest::raised<nc::WrappedException>([] { nc::getMasterKey(); });
        EXPECT_STREQ(e.what(),
                     "Original error code: 4109: Unable to calculate or get the master key");
        EXPECT_EQ(qvsim::openRegistryHandles(), 0u);
    }
}

using KeyComponent = qvtest::SimulatedMachineTest;

TEST_F(KeyComponent, BuiltInTextHasTheFormItRequires)
{
    // The built-in text has to pass the same check as a configured one.
    EXPECT_TRUE(nc::isKeyComponentForm(nc::BUILT_IN_KEY_COMPONENT));
    EXPECT_EQ(nc::getMasterKeyComponent(), nc::BUILT_IN_KEY_COMPONENT);
    // A product key without the value counts as no setting, exactly like a missing product key.
    qvsim::createRegistryKey(nc::PRODUCT_REGISTRY_KEY);  // the key without the value
    EXPECT_EQ(nc::getMasterKeyComponent(), nc::BUILT_IN_KEY_COMPONENT);
}

TEST_F(KeyComponent, ValidSettingReplacesTheBuiltInText)
{
    const std::string custom = "0123abcd-4567-89ef-0123-456789abcdef";
    // The setting is read again at each derivation, so a change to it gives another key, and files
    // encrypted under the previous one no longer open.
    qvsim::setRegistryString(nc::PRODUCT_REGISTRY_KEY, nc::KEY_COMPONENT_VALUE, custom);
    qvtest::StderrCapture log;
    EXPECT_EQ(nc::getMasterKeyComponent(), custom);
    const std::string key = nc::getMasterKey();
    EXPECT_EQ(key, expectedKey(custom));
    EXPECT_NE(key, expectedKey());
    // Neither the component nor the key reaches the log.
    EXPECT_EQ(log.text().find(custom), std::string::npos);
    // The key is searched for after it was derived under the running capture, so output of the
    // derivation itself is covered.
    EXPECT_EQ(log.text().find(key), std::string::npos);
}

TEST_F(KeyComponent, SettingOfAnotherFormIsRefusedAndTheBuiltInTextApplies)
{
    // The message names the setting and its place but not the refused text, which could be a
    // mistyped secret.
    const std::string refusal = std::string("The setting KeyComponent under ") +
                                nc::PRODUCT_REGISTRY_KEY +
                                " is not a key component; the built-in key component applies.";
    // Most texts break the form in one respect. The last has 85 characters and begins with a valid
    // component, so a check of the first 36 alone would wrongly accept it.
    const std::vector<std::string> texts = {
        "",
        "0123ABCD-4567-89EF-0123-456789ABCDEF",    // upper case
        "{0123abcd-4567-89ef-0123-456789abcdef}",  // braces
        "0123abcd-4567-89ef-0123-456789abcde",     // 35 characters
        "0123abcd-4567-89ef-0123-456789abcdef0",   // 37 characters
        "0123abcd-4567-89ef-0123-456789abcdeg",    // not hexadecimal
        "0123abcd4-567-89ef-0123-456789abcdef",    // a hyphen out of place
        "0123abcd-4567-89ef-0123-456789abcdef-0123abcd-4567-89ef-0123-456789abcdef-0123abcd-45",
    };
    for (const auto& text : texts) {
        qvsim::setRegistryString(nc::PRODUCT_REGISTRY_KEY, nc::KEY_COMPONENT_VALUE, text);
        qvtest::StderrCapture log;
        EXPECT_EQ(nc::getMasterKeyComponent(), nc::BUILT_IN_KEY_COMPONENT) << text;
        EXPECT_EQ(qvtest::logLineLevel(log.text(), refusal), "ERROR") << log.text();
        // The empty text is left out because find reports it at position 0 of any string.
        if (!text.empty()) {
            EXPECT_EQ(log.text().find(text), std::string::npos);
        }
        // A refused setting does not fail the derivation: the key is the one the machine would
        // have without a setting.
        EXPECT_EQ(nc::getMasterKey(), expectedKey());
    }

    // The right text in a value of another type.
    const std::string custom = "0123abcd-4567-89ef-0123-456789abcdef";
    // Even a well-formed text is refused if its type is not REG_SZ. Unlike a machine GUID of the
    // wrong type, this leads to the built-in text and not to an error.
    qvsim::setRegistryExpandString(nc::PRODUCT_REGISTRY_KEY, nc::KEY_COMPONENT_VALUE, custom);
    EXPECT_EQ(nc::getMasterKeyComponent(), nc::BUILT_IN_KEY_COMPONENT);
    qvsim::setRegistryDword(nc::PRODUCT_REGISTRY_KEY, nc::KEY_COMPONENT_VALUE, 7);
    EXPECT_EQ(nc::getMasterKeyComponent(), nc::BUILT_IN_KEY_COMPONENT);

    // Stored without its terminating NUL it is still the text.
    std::vector<std::uint8_t> bytes;
    // Writes each character as two bytes, low byte first, as in UTF-16LE: 36 characters become 72
    // bytes with no terminator after them.
    for (char c : custom) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(c), 0});
    qvsim::setRegistryValue(nc::PRODUCT_REGISTRY_KEY, nc::KEY_COMPONENT_VALUE, REG_SZ, bytes);
    EXPECT_EQ(nc::getMasterKeyComponent(), custom);
}

TEST_F(KeyComponent, UnreadableSettingFailsTheKey)
{
    // A setting that cannot be read is not treated as absent. Falling back to the built-in text
    // could give a key that does not fit the existing files, so the derivation fails with 4101.
    qvsim::denyRegistryAccess(nc::PRODUCT_REGISTRY_KEY);
    const auto e = qvtest::raised<nc::WrappedException>([] { nc::getMasterKey(); });
    EXPECT_EQ(e.getCode(), 1134);
    EXPECT_STREQ(e.what(), "Original error code: 4101: Unable to calculate or get the master key");
    std::string key = "stale";
    EXPECT_EQ(nc::calculateMasterKey(&key), 4101);
    EXPECT_TRUE(key.empty());
    EXPECT_EQ(qvsim::openRegistryHandles(), 0u);
}

}  // namespace
