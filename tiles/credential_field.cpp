/*
 * Implements the fields of a tile, from the choice of the concrete class to the guarded reading
 * and writing of its value. createCredentialField picks the class by the descriptor, and callers
 * then work through the base's virtual methods. What SetValue does depends on that class: it
 * replaces a text, a password or a label, but adds to a warning field or a selection list. The
 * value methods take valueMutex themselves, so none of them may be called with it already held.
 */
#include "tiles/credential_field.h"

#include "runtime/creation_exception.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "tiles/field_ids.h"

namespace kestrov {

namespace {

std::u16string_view upToFirstNul(std::u16string_view text)
{
    // Without a NUL, find gives npos and substr takes the whole text; "ab\0cd" gives "ab". The
    // result points into the caller's buffer and must not outlive it.
    return text.substr(0, text.find(u'\0'));
}

constexpr std::u16string_view kMessageSeparator = u"\n\n";

}  // namespace

CredentialField::CredentialField(const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR& descriptor) noexcept
    : id(descriptor.dwFieldID), type(descriptor.cpft)
{
}

void CredentialField::Reset()
{
    // Runs the concrete class's Clear, which does its own locking; the two states are atomics and
    // need no lock.
    Clear();
    state = CPFS_HIDDEN;
    interactiveState = CPFIS_NONE;
}

nc::SecureWString CredentialField::GetSecureValue() const
{
    // The copy needs a name of its own because the view below points into it. Where GetValue
    // throws, as for a selection list, the exception passes through.
    const std::u16string plain = GetValue();
    const std::u16string_view text = upToFirstNul(plain);
    return nc::SecureWString(text.data(), text.size());
}

// ---- Text -----------------------------------------------------------------------------------

CredentialFieldText::CredentialFieldText(const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR& descriptor)
    : CredentialField(descriptor)
{
    // createCredentialField sends password descriptors elsewhere first, so this stops only direct
    // construction.
    if (descriptor.cpft == CPFT_PASSWORD_TEXT)
        throw nc::CreationException<CredentialFieldText>(
            "Field descriptor of type Password cannot be created as PlainTextField");
}

void CredentialFieldText::SetValue(std::u16string_view text)
{
    const std::lock_guard lock(valueMutex);
    value = text;
}

std::u16string CredentialFieldText::GetValue() const
{
    const std::lock_guard lock(valueMutex);
    return value;
}

std::size_t CredentialFieldText::GetSize() const
{
    const std::lock_guard lock(valueMutex);
    return value.size();
}

void CredentialFieldText::Clear()
{
    const std::lock_guard lock(valueMutex);
    value.clear();
}

// ---- Password -------------------------------------------------------------------------------

void CredentialFieldPassword::SetValue(std::u16string_view text)
{
    const std::u16string_view kept = upToFirstNul(text);
    // The copy is made before the old value goes, so a failed allocation leaves it unchanged.
    nc::SecureWString replacement(kept.data(), kept.size());
    // Only the move happens under the lock; cutting and copying the text are already done.
    const std::lock_guard lock(valueMutex);
    value = std::move(replacement);
}

std::u16string CredentialFieldPassword::GetValue() const
{
    throw nc::Exception(nc::err::GENERIC_ERROR, "CredentialFieldPassword",
                        "Password Credential Field cannot return plain value");
}

// The base version goes through GetValue, which throws for this class, so the copy is taken from
// the buffer directly.
nc::SecureWString CredentialFieldPassword::GetSecureValue() const
{
    const std::lock_guard lock(valueMutex);
    return value;
}

std::size_t CredentialFieldPassword::GetSize() const
{
    const std::lock_guard lock(valueMutex);
    return value.length();
}

// Takes no lock here, because SetValue locks and the mutex is not recursive.
void CredentialFieldPassword::Clear() { SetValue(u""); }

// ---- Appendable text ------------------------------------------------------------------------

void CredentialFieldAppendableTextField::SetValue(std::u16string_view text)
{
    // An empty message would sort first and leave a bare separator at the head of the joined text.
    if (text.empty()) return;
    const std::lock_guard lock(valueMutex);
    messages.emplace(text);
    // Rebuilt whole, since a new message may sort ahead of older ones: "B", then "A", then "B"
    // again gives "A\n\nB".
    std::u16string joined;
    bool first = true;
    for (const std::u16string& message : messages) {
        if (!first) joined += kMessageSeparator;
        joined += message;
        first = false;
    }
    value = std::move(joined);
}

std::u16string CredentialFieldAppendableTextField::GetValue() const
{
    const std::lock_guard lock(valueMutex);
    return std::u16string(upToFirstNul(value));
}

std::size_t CredentialFieldAppendableTextField::GetSize() const
{
    const std::lock_guard lock(valueMutex);
    return value.size();
}

void CredentialFieldAppendableTextField::Clear()
{
    const std::lock_guard lock(valueMutex);
    // Both must go: a message left in the set would reappear with the next SetValue.
    messages.clear();
    value.clear();
}

// ---- Selection list -------------------------------------------------------------------------

void CredentialFieldCombobox::SetValue(std::u16string_view text)
{
    const std::lock_guard lock(valueMutex);
    // Items keep the order of their arrival, so an item's index stays valid until Clear.
    items.emplace_back(text);
}

std::u16string CredentialFieldCombobox::GetValue() const
{
    throw nc::Exception(nc::err::GENERIC_ERROR, "CredentialFieldCombobox",
                        "No single value method available please use GetElementAt");
}

std::size_t CredentialFieldCombobox::GetSize() const
{
    const std::lock_guard lock(valueMutex);
    return items.size();
}

void CredentialFieldCombobox::Clear()
{
    const std::lock_guard lock(valueMutex);
    items.clear();
}

std::u16string CredentialFieldCombobox::GetElementAt(std::size_t index) const
{
    const std::lock_guard lock(valueMutex);
    return items.at(index);
}

// ---- Check box ------------------------------------------------------------------------------

void CredentialFieldCheckbox::SetValue(std::u16string_view text)
{
    const std::lock_guard lock(valueMutex);
    label = text;
}

std::u16string CredentialFieldCheckbox::GetValue() const
{
    const std::lock_guard lock(valueMutex);
    return label;
}

std::size_t CredentialFieldCheckbox::GetSize() const
{
    const std::lock_guard lock(valueMutex);
    return label.size();
}

void CredentialFieldCheckbox::Clear()
{
    isChecked = false;
    const std::lock_guard lock(valueMutex);
    label.clear();
}

// ---- Creation -------------------------------------------------------------------------------

std::shared_ptr<CredentialField> createCredentialField(
    const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR& descriptor)
{
    // The type is tested before the id, so a check box with a warning field's id still becomes a
    // check box.
    switch (descriptor.cpft) {
        case CPFT_PASSWORD_TEXT: return std::make_shared<CredentialFieldPassword>(descriptor);
        case CPFT_CHECKBOX: return std::make_shared<CredentialFieldCheckbox>(descriptor);
        case CPFT_COMBOBOX: return std::make_shared<CredentialFieldCombobox>(descriptor);
        default: break;
    }
    if (descriptor.dwFieldID == toIndex(FieldId::TopWarning) ||
        descriptor.dwFieldID == toIndex(FieldId::BottomWarning))
        return std::make_shared<CredentialFieldAppendableTextField>(descriptor);
    return std::make_shared<CredentialFieldText>(descriptor);
}

}  // namespace kestrov
