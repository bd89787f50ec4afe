// The field-descriptor table as LogonUI reads it through kestrov::Credential::getFieldDescriptor:
// the copies it receives, their labels and types, and the failures of the copy.
#include "tiles/credential.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "platform/ole32.h"
#include "platform/sim/machine.h"
#include "platform/sim/memory.h"
#include "platform/sim/system_info.h"
#include "runtime/text_conversion.h"
#include "tests/support/cotaskmem_check.h"
#include "tests/support/simulated_machine.h"
#include "tiles/field_descriptors.h"

namespace {

using kestrov::Credential;

using qvtest::ReceivedDescriptor;

// The ASSERT macros cannot be used in a function that returns a value, so a failed call is only
// recorded here. The pointer is wrapped either way, and it is still null if the call stored
// nothing.
ReceivedDescriptor receive(DWORD index)
{
    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptor = nullptr;
    EXPECT_EQ(Credential::getFieldDescriptor(index, &descriptor), S_OK) << "index " << index;
    return ReceivedDescriptor(descriptor);
}

// A null label becomes "(null)", so a comparison fails with readable text and no null pointer
// reaches the conversion.
std::string label(const ReceivedDescriptor& descriptor)
{
    return descriptor->pszLabel == nullptr ? "(null)" : nc::wideToUtf8(descriptor->pszLabel);
}

class FieldDescriptorsTest : public qvtest::SimulatedMachineTest {
protected:
    // Whatever a test receives in COM task memory it gives back, once.
    qvtest::CoTaskMemCheck memory_;

    static void runOn(std::uint32_t major, std::uint32_t minor)
    {
        qvsim::OsVersionRecord record;
        record.majorVersion = major;
        record.minorVersion = minor;
        qvsim::setOsVersionRecord(record);
    }
};

TEST_F(FieldDescriptorsTest, EveryFieldIsDescribedWithItsIdAndAGuidOnlyWhereLogonUiNeedsOne)
{
    // Fatal on a mismatch, because the ids written out below and the indexing of FIELD_DESCRIPTORS
    // assume fields 0 to 42.
    ASSERT_EQ(Credential::getFieldDescriptorCount(), 43u);
    const std::set<DWORD> linksAsButtons = {28, 30, 37, 39, 42};
    for (DWORD index = 0; index < Credential::getFieldDescriptorCount(); ++index) {
        SCOPED_TRACE(index);
        const ReceivedDescriptor descriptor = receive(index);
        // Stops the test here, since the checks below dereference the descriptor.
        ASSERT_NE(descriptor, nullptr);
        EXPECT_EQ(descriptor->dwFieldID, index);
        EXPECT_EQ(descriptor->cpft, kestrov::FIELD_DESCRIPTORS[index].cpft);
        // Checked on its own because a null label would also pass the next comparison, which only
        // asks for a pointer different from the table's.
        EXPECT_NE(descriptor->pszLabel, nullptr);
        // LogonUI owns its copy of the label, never the table's text.
        EXPECT_NE(descriptor->pszLabel, kestrov::FIELD_DESCRIPTORS[index].pszLabel);

        // Starting from GUID_NULL also catches a GUID on a field that should have none: field 7
        // must keep GUID_NULL, while field 28 must carry the button style. The three conditions
        // share no index, so their order does not matter.
        GUID expected = GUID_NULL;
        if (index == 2) expected = CPFG_CREDENTIAL_PROVIDER_LOGO;
        if (index == 3) expected = CPFG_CREDENTIAL_PROVIDER_LABEL;
        if (linksAsButtons.contains(index)) expected = CPFG_STYLE_LINK_AS_BUTTON;
        EXPECT_TRUE(IsEqualGUID(descriptor->guidFieldType, expected));
    }
}

TEST_F(FieldDescriptorsTest, LabelsAreTheTablesOrTheLocalizedPromptsOfTheEditFields)
{
    const struct {
        DWORD index;
        const char* label;
        CREDENTIAL_PROVIDER_FIELD_TYPE type;
    } cases[] = {
        {7, "Username", CPFT_LARGE_TEXT},
        {8, "Enter username", CPFT_EDIT_TEXT},
        {12, "Enter password", CPFT_PASSWORD_TEXT},
        {17, "Enter passcode", CPFT_PASSWORD_TEXT},
        {18, "New password", CPFT_PASSWORD_TEXT},
        {19, "Confirm password", CPFT_PASSWORD_TEXT},
        {21, "Enter Answer", CPFT_PASSWORD_TEXT},
        {23, "Enter Answer ", CPFT_PASSWORD_TEXT},
        {25, "Enter Answer ", CPFT_PASSWORD_TEXT},
        {34, "Redirect link", CPFT_COMMAND_LINK},
        {40, "Command", CPFT_COMMAND_LINK},
        {42, "Retry", CPFT_COMMAND_LINK},
    };
    // The text is compared exactly, so the trailing blank in the labels of fields 23 and 25, which
    // field 21 lacks, is part of what is checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        const ReceivedDescriptor descriptor = receive(c.index);
        EXPECT_EQ(label(descriptor), c.label);
        EXPECT_EQ(descriptor->cpft, c.type);
    }
}

TEST_F(FieldDescriptorsTest, BeforeWindows8ThePasscodeIsAnEditFieldWithoutChangingTheTable)
{
    // 6.1 is Windows 7 and 6.2 is Windows 8, so the first two rows sit on either side of the
    // change.
    const struct {
        std::uint32_t major, minor;
        CREDENTIAL_PROVIDER_FIELD_TYPE type;
    } cases[] = {
        {6, 1, CPFT_EDIT_TEXT},
        {6, 2, CPFT_PASSWORD_TEXT},
        {10, 0, CPFT_PASSWORD_TEXT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        // The version changes within one process, so the type has to follow the version in force
        // at the time of each call.
        runOn(c.major, c.minor);
        // The second call shows that the first left nothing behind: on 6.1 both must give an edit
        // field with the same label.
        for (int call = 0; call < 2; ++call) {
            const ReceivedDescriptor descriptor = receive(17);
            EXPECT_EQ(descriptor->cpft, c.type);
            EXPECT_EQ(label(descriptor), "Enter passcode");
        }
        EXPECT_EQ(kestrov::FIELD_DESCRIPTORS[17].cpft, CPFT_PASSWORD_TEXT);
        // The other password fields stay password fields.
        EXPECT_EQ(receive(12)->cpft, CPFT_PASSWORD_TEXT);
    }
}

TEST_F(FieldDescriptorsTest, RefusedRequestsLeaveTheOutputAlone)
{
    // A marker that is compared but never dereferenced. Unlike a null start value, it would also
    // reveal a call that writes null.
    auto* untouched = reinterpret_cast<CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR*>(0x1);
    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptor = untouched;
    // 43 is the first index past the table, whose last is 42. The next line tries the largest
    // DWORD, which would be -1 if taken as signed.
    EXPECT_EQ(Credential::getFieldDescriptor(43, &descriptor), E_INVALIDARG);
    EXPECT_EQ(Credential::getFieldDescriptor(0xFFFFFFFF, &descriptor), E_INVALIDARG);
    EXPECT_EQ(descriptor, untouched);
    // Index 0 is valid, so the null output pointer is the only reason left to refuse.
    EXPECT_EQ(Credential::getFieldDescriptor(0, nullptr), E_INVALIDARG);
}

TEST_F(FieldDescriptorsTest, FailedCopiesLeaveNothingAllocated)
{
    // The injected error of SHStrDupW is the HRESULT it returns.
    const struct {
        const char* function;
        HRESULT injected;
        HRESULT result;
    } cases[] = {
        {"CoTaskMemAlloc", HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY), E_OUTOFMEMORY},
        {"SHStrDupW", E_ACCESSDENIED, E_ACCESSDENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        // Counted before the failure is injected, so the comparison below covers just the blocks
        // of this one call.
        const long long live = qvsim::liveCoTaskMemBlocks();
        qvsim::injectFailure(c.function, static_cast<std::uint32_t>(c.injected));
        CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptor =
            reinterpret_cast<CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR*>(0x1);
        EXPECT_EQ(Credential::getFieldDescriptor(3, &descriptor), c.result);
        // The pointer started as 0x1, so null proves that the call wrote it. A failed copy clears
        // the output, whereas a refused index leaves it alone.
        EXPECT_EQ(descriptor, nullptr);
        EXPECT_EQ(qvsim::liveCoTaskMemBlocks(), live);
        // Disarmed before the next case. An allocation failure still in force would give
        // E_OUTOFMEMORY where the SHStrDupW row expects E_ACCESSDENIED.
        qvsim::clearFailure(c.function);
    }
}

}  // namespace
