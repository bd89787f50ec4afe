// The field objects in which a tile keeps the state and the value of each of its fields. Each is
// made for its concrete class (createCredentialField) and owned through a shared pointer made for
// that class, so the base needs no virtual destructor; it cannot be deleted through the base.
//
// A tile's fields are read and written from more than LogonUI's thread (LogonUI reads them on any
// of its threads, a tile's background load lays them out, the provider shows and hides the
// smart-card loading message from its refresh thread), so each field guards its value with a lock
// of its own and keeps its states and check mark atomic. A tile makes its field objects once and
// never frees one before the tile goes: a reset returns each to its first state in place (Reset),
// so a reader on another thread never holds a field that is gone.
#pragma once

#include <cstddef>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credentialprovider.h"
#include "runtime/secure_buffer.h"
#include "runtime/tile_lock_check.h"

namespace kestrov {

class CredentialField {
public:
    explicit CredentialField(const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR& descriptor) noexcept;
    CredentialField(const CredentialField&) = delete;
    CredentialField& operator=(const CredentialField&) = delete;

    virtual void SetValue(std::u16string_view text) = 0;
    virtual std::u16string GetValue() const = 0;
    // The value, up to its first NUL, in a wiping buffer.
    virtual nc::SecureWString GetSecureValue() const;
    // In UTF-16 code units (items for a selection list).
    virtual std::size_t GetSize() const = 0;
    virtual void Clear() = 0;
    // Back to the state createCredentialField gives: value, label, items or check mark gone (a
    // password wiped), hidden, without interactive state.
    void Reset();

    DWORD id;
    CREDENTIAL_PROVIDER_FIELD_TYPE type;
    std::atomic<CREDENTIAL_PROVIDER_FIELD_STATE> state{CPFS_HIDDEN};
    std::atomic<CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE> interactiveState{CPFIS_NONE};

protected:
    ~CredentialField() = default;

    // A tile lock: held only while the value is read or written (runtime/tile_lock_check.h).
    mutable nc::TileMutex<std::mutex> valueMutex;
};

// Text, tile image, Submit button and command links. A password-type descriptor is refused with
// nc::CreationException: a password field is always a CredentialFieldPassword.
class CredentialFieldText final : public CredentialField {
public:
    explicit CredentialFieldText(const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR& descriptor);

    void SetValue(std::u16string_view text) override;
    std::u16string GetValue() const override;
    std::size_t GetSize() const override;
    void Clear() override;

private:
    std::u16string value;
};

// Its value never leaves as plain text: GetValue throws, GetSecureValue copies between wiping
// buffers. A replaced or destroyed value is wiped.
class CredentialFieldPassword final : public CredentialField {
public:
    using CredentialField::CredentialField;

    // Takes the text up to its first NUL.
    void SetValue(std::u16string_view text) override;
    std::u16string GetValue() const override;
    nc::SecureWString GetSecureValue() const override;
    std::size_t GetSize() const override;
    void Clear() override;

private:
    nc::SecureWString value{u"", 0};
};

// The warning fields: each distinct non-empty text once, in sorted order, joined by two line
// feeds. Only Clear takes a text away.
class CredentialFieldAppendableTextField final : public CredentialField {
public:
    using CredentialField::CredentialField;

    void SetValue(std::u16string_view text) override;
    std::u16string GetValue() const override;
    std::size_t GetSize() const override;
    void Clear() override;

private:
    std::set<std::u16string> messages;
    std::u16string value;
};

// A selection list: SetValue appends an item (repeated and empty texts too). It keeps no
// selection; the tile does. GetValue and GetSecureValue throw.
class CredentialFieldCombobox final : public CredentialField {
public:
    using CredentialField::CredentialField;

    void SetValue(std::u16string_view text) override;
    std::u16string GetValue() const override;
    std::size_t GetSize() const override;
    void Clear() override;
    // A copy of the item at `index` (another thread may change the list meanwhile); the caller
    // checks the index against GetSize first, and one out of range throws std::out_of_range.
    std::u16string GetElementAt(std::size_t index) const;

private:
    std::vector<std::u16string> items;
};

// A check box: SetValue sets the label; the check mark is read and written through isChecked.
class CredentialFieldCheckbox final : public CredentialField {
public:
    using CredentialField::CredentialField;

    void SetValue(std::u16string_view text) override;
    std::u16string GetValue() const override;
    std::size_t GetSize() const override;
    void Clear() override;

    std::atomic<bool> isChecked{false};

private:
    std::u16string label;
};

// The field object for a descriptor, hidden, without interactive state and empty: a password,
// check-box or selection-list field by the type, an appendable text field for the warning fields
// 4 and 41, a text field for every other one.
std::shared_ptr<CredentialField> createCredentialField(
    const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR& descriptor);

}  // namespace kestrov
