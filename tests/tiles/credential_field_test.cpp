// The field objects a tile keeps its values in: which class each descriptor gets, and how each
// class stores, gives and clears its value.
#include "tiles/credential_field.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "runtime/creation_exception.h"
#include "runtime/exception.h"
#include "tests/support/raised.h"
#include "tests/support/simulated_machine.h"
#include "tiles/field_descriptors.h"

namespace {

using namespace kestrov;

// Goes through the factory, so the object has the class chosen for its descriptor. Tests that need
// members of a particular class cast the result.
std::shared_ptr<CredentialField> field(FieldId id)
{
    return createCredentialField(FIELD_DESCRIPTORS[toIndex(id)]);
}

class CredentialFieldTest : public qvtest::SimulatedMachineTest {};

TEST_F(CredentialFieldTest, EachDescriptorGetsTheClassItsTypeAndIdCallFor)
{
    // Indexes of the descriptors that must give a password field. An index that is neither here
    // nor in the branches below is expected to be plain text, so a new field of another kind has
    // to be added.
    const std::set<DWORD> passwords = {11, 12, 17, 18, 19, 21, 23, 25, 26};
    for (DWORD index = 0; index < FIELD_COUNT; ++index) {
        SCOPED_TRACE(index);
        const std::shared_ptr<CredentialField> made = createCredentialField(FIELD_DESCRIPTORS[index]);
        CredentialField* object = made.get();
        // The id equals the position in the table, so the order of the descriptors is part of what
        // is checked.
        EXPECT_EQ(made->id, index);
        EXPECT_EQ(made->type, FIELD_DESCRIPTORS[index].cpft);
        EXPECT_EQ(made->state, CPFS_HIDDEN);
        EXPECT_EQ(made->interactiveState, CPFIS_NONE);
        EXPECT_EQ(made->GetSize(), 0u);
        // A dynamic_cast also accepts derived classes, so each branch proves that the object is at
        // least of the named class.
        if (index == 4 || index == 41)
            EXPECT_NE(dynamic_cast<CredentialFieldAppendableTextField*>(object), nullptr);
        else if (index == 14 || index == 16)
            EXPECT_NE(dynamic_cast<CredentialFieldCombobox*>(object), nullptr);
        else if (index == 38)
            EXPECT_NE(dynamic_cast<CredentialFieldCheckbox*>(object), nullptr);
        else if (passwords.contains(index))
            EXPECT_NE(dynamic_cast<CredentialFieldPassword*>(object), nullptr);
        else
            EXPECT_NE(dynamic_cast<CredentialFieldText*>(object), nullptr);
    }
}

TEST_F(CredentialFieldTest, PasswordDescriptorIsRefusedAsPlainText)
{
    // Calls the constructor directly, because the factory would choose the password class for this
    // descriptor and never reach the refusal.
    const auto e = qvtest::raised<nc::CreationException<CredentialFieldText>>(
        [] { CredentialFieldText refused(FIELD_DESCRIPTORS[toIndex(FieldId::Password)]); });
    EXPECT_EQ(e.getCode(), 1024);
    EXPECT_NE(std::string(e.what()).find(
                  ": Field descriptor of type Password cannot be created as PlainTextField"),
              std::string::npos)
        << e.what();
}

TEST_F(CredentialFieldTest, PasswordNeverLeavesAsPlainText)
{
    const auto password = field(FieldId::Password);
    password->SetValue(u"s3cret");
    // The plain getter raises an exception instead of returning the text; the secure getter below
    // is the way to read it.
    const auto e = qvtest::raised<nc::Exception>([&] { password->GetValue(); });
    EXPECT_EQ(e.getCode(), 1024);
    EXPECT_STREQ(e.what(),
                 "CredentialFieldPassword: Password Credential Field cannot return plain value");
    EXPECT_EQ(password->GetSecureValue().view(), u"s3cret");
    EXPECT_EQ(password->GetSize(), 6u);

    // A text with a NUL inside keeps what comes before it.
    password->SetValue(std::u16string_view(u"ab\0cd", 5));
    EXPECT_EQ(password->GetSecureValue().view(), u"ab");
    EXPECT_EQ(password->GetSize(), 2u);

    password->Clear();
    EXPECT_TRUE(password->GetSecureValue().empty());
    EXPECT_EQ(password->GetSize(), 0u);
}

TEST_F(CredentialFieldTest, WarningFieldsShowEachDistinctMessageOnceInOrder)
{
    const auto warning = field(FieldId::TopWarning);
    warning->SetValue(u"B");
    EXPECT_EQ(warning->GetValue(), u"B");
    warning->SetValue(u"A");
    warning->SetValue(u"B");
    warning->SetValue(u"");
    // B was set first, yet A comes first: the messages are sorted, not kept in order of arrival.
    // The second B and the empty text add nothing. The size of 4 counts A, two line feeds and B.
    EXPECT_EQ(warning->GetValue(), u"A\n\nB");
    EXPECT_EQ(warning->GetSecureValue().view(), u"A\n\nB");
    EXPECT_EQ(warning->GetSize(), 4u);

    // Clear must also drop the collected messages; otherwise the C set next would be joined to A
    // and B.
    warning->Clear();
    EXPECT_EQ(warning->GetValue(), u"");
    warning->SetValue(u"C");
    EXPECT_EQ(warning->GetValue(), u"C");
}

TEST_F(CredentialFieldTest, SelectionListAppendsEveryItemAndHasNoSingleValue)
{
    const auto list = std::static_pointer_cast<CredentialFieldCombobox>(
        field(FieldId::SecondFactorMethods));
    list->SetValue(u"push");
    list->SetValue(u"push");
    list->SetValue(u"");
    // Unlike the warning fields, the list keeps duplicates and empty texts. The size counts items
    // here, not characters.
    EXPECT_EQ(list->GetSize(), 3u);
    EXPECT_EQ(list->GetElementAt(1), u"push");
    EXPECT_EQ(list->GetElementAt(2), u"");
    EXPECT_EQ(qvtest::raised<nc::Exception>([&] { list->GetValue(); }).getCode(), 1024);
    EXPECT_EQ(qvtest::raised<nc::Exception>([&] { list->GetSecureValue(); }).getCode(), 1024);
    list->Clear();
    EXPECT_EQ(list->GetSize(), 0u);
}

TEST_F(CredentialFieldTest, CheckboxValueIsItsLabelAndClearAlsoUnticksIt)
{
    const auto box = std::static_pointer_cast<CredentialFieldCheckbox>(
        field(FieldId::SuggestFirstLoginDontAskAgain));
    // Ticked before the label is set, which shows that SetValue leaves the tick alone.
    box->isChecked = true;
    box->SetValue(u"Don't ask again");
    EXPECT_TRUE(box->isChecked);
    EXPECT_EQ(box->GetValue(), u"Don't ask again");
    // Fifteen characters of label; the tick does not count towards the size.
    EXPECT_EQ(box->GetSize(), 15u);
    box->Clear();
    EXPECT_FALSE(box->isChecked);
    EXPECT_EQ(box->GetValue(), u"");
}

TEST_F(CredentialFieldTest, TextKeepsWhatItIsGiven)
{
    const auto text = field(FieldId::Status);
    text->SetValue(u"Log on to: .");
    EXPECT_EQ(text->GetValue(), u"Log on to: .");
    // Unlike a password field, a text field gives the same value through both getters.
    EXPECT_EQ(text->GetSecureValue().view(), u"Log on to: .");
    text->Clear();
    EXPECT_EQ(text->GetSize(), 0u);
}

}  // namespace
