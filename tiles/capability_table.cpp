// The second-factor table of a multi-factor tile: grouping by kind and look-ups by index.
#include "tiles/capability_table.h"

#include "runtime/error_codes.h"
#include "runtime/log.h"

namespace kestrov {
namespace {

// Keeps methods in rows by kind and answers look-ups by row and item index. AddEntry decides the
// row through sameKind, and FindType uses the same comparison, so a kind that was added is found
// again under the same two strings. The indexes from FindType and FindEntry are what GetEntry
// takes, and they hold as long as rows is not reordered or shortened. GetSelectedCapability goes
// through GetEntry and so relies on its range check.
bool sameKind(const CapabilityTable::Row& row, const std::string& type, const std::string& tokenType)
{
    return row.type == type && row.tokenType == tokenType;
}

}  // namespace

void CapabilityTable::AddEntry(const nc::Capability& capability)
{
    nc::logging::trace("kestrov::CapabilityTable::AddEntry()");
    for (Row& row : rows) {
        if (sameKind(row, capability.type, capability.token_type)) {
            // Returning here keeps one row per kind. Adding sms, oath/totp and sms again gives two
            // rows: sms with two methods, then oath/totp with one.
            row.capabilities.push_back(capability);
            return;
        }
    }
    rows.push_back(Row{capability.type, capability.token_type, {capability}});
}

int CapabilityTable::FindType(const std::string& type, const std::string& tokenType,
                              std::size_t* row) const
{
    nc::logging::trace("kestrov::CapabilityTable::FindType(type=", type, " token_type=", tokenType,
                       ")");
    // Tested before the search, so a null pointer gives QV_EINVAL even when the kind is absent
    // too.
    if (row == nullptr) return nc::err::QV_EINVAL;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        if (sameKind(rows[index], type, tokenType)) {
            *row = index;
            return nc::err::SUCCESS;
        }
    }
    return nc::err::QV_ENOTFOUND;
}

int CapabilityTable::FindEntry(std::size_t row, const nc::Capability& capability,
                               std::size_t* item) const
{
    nc::logging::trace("kestrov::CapabilityTable::FindEntry(row=", row, ")");
    if (item == nullptr) return nc::err::QV_EINVAL;
    if (row >= rows.size()) return nc::err::QV_ENOTFOUND;
    const std::vector<nc::Capability>& methods = rows[row].capabilities;
    for (std::size_t index = 0; index < methods.size(); ++index) {
        const nc::Capability& method = methods[index];
        if (method.type == capability.type && method.token_type == capability.token_type &&
            method.id == capability.id && method.name == capability.name) {
            *item = index;
            return nc::err::SUCCESS;
        }
    }
    return nc::err::QV_ENOTFOUND;
}

int CapabilityTable::GetEntry(std::size_t row, std::size_t item, nc::Capability* capability) const
{
    nc::logging::trace("kestrov::CapabilityTable::GetEntry(row=", row, " item=", item, ")");
    if (capability == nullptr) return nc::err::QV_EINVAL;
    // The order matters: rows[row] is evaluated only once row is known to exist. In a row of two
    // methods, item 1 is the last and item 2 gives QV_ENOTFOUND.
    if (row >= rows.size() || item >= rows[row].capabilities.size()) return nc::err::QV_ENOTFOUND;
    *capability = rows[row].capabilities[item];
    return nc::err::SUCCESS;
}

int CapabilityTable::GetEntryCount(std::size_t row, std::size_t* count) const
{
    nc::logging::trace("kestrov::CapabilityTable::GetEntryCount(row=", row, ")");
    if (count == nullptr) return nc::err::QV_EINVAL;
    if (row >= rows.size()) return nc::err::QV_ENOTFOUND;
    *count = rows[row].capabilities.size();
    nc::logging::trace("count=", *count);
    return nc::err::SUCCESS;
}

std::size_t CapabilityTable::GetEntryCount(std::size_t row) const
{
    nc::logging::trace("kestrov::CapabilityTable::GetEntryCount(row=", row, ")");
    // Zero can mean an empty row or no such row; the form with the out-pointer tells them apart.
    return row < rows.size() ? rows[row].capabilities.size() : 0;
}

int CapabilityTable::GetTypeName(std::size_t row, std::string* type) const
{
    nc::logging::trace("kestrov::CapabilityTable::GetTypeName(row=", row, ")");
    if (type == nullptr) return nc::err::QV_EINVAL;
    if (row >= rows.size()) return nc::err::QV_ENOTFOUND;
    *type = rows[row].type;
    return nc::err::SUCCESS;
}

nc::Capability CapabilityTable::GetSelectedCapability() const
{
    nc::logging::trace("kestrov::CapabilityTable::GetSelectedCapability()");
    // Returned as constructed when GetEntry refuses. A selection of -1 becomes the largest size_t
    // in the cast, which fails the same upper-bound test as an index that is too high.
    nc::Capability selected;
    // A selection out of range (negative numbers included) leaves the capability empty.
    (void)GetEntry(static_cast<std::size_t>(selectedRow), static_cast<std::size_t>(selectedItem),
                   &selected);
    return selected;
}

}  // namespace kestrov
