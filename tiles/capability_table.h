// kestrov::CapabilityTable: the second-factor methods a multi-factor tile may offer its user,
// grouped for the tile's two selection lists. Each row is one kind of method (type and token type
// together, compared byte for byte) for the methods list; its methods fill the devices list. The
// table also keeps which row and which method the user chose.
//
// A plain record: it takes no lock (its tile keeps its own uses apart) and throws nothing of its
// own. Look-ups report 0, 1046 (QV_EINVAL, a null out-pointer) or 1135 (QV_ENOTFOUND, an index
// out of range or no match), leaving the out-parameter as it was on failure. The selection is two
// plain numbers that nothing keeps in range; every read through them tests the range.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "user_records/capability/capability.h"

namespace kestrov {

struct CapabilityTable {
    struct Row {
        std::string type;
        std::string tokenType;
        std::vector<nc::Capability> capabilities;  // copies, in the order added
    };

    std::vector<Row> rows;  // in the order their first method was added
    int selectedRow = 0;
    int selectedItem = 0;

    // Appends a copy of `capability` to the first row of its type and token type, or to a new
    // row at the end. A method added twice is held twice.
    void AddEntry(const nc::Capability& capability);

    // The first row of this type and token type.
    int FindType(const std::string& type, const std::string& tokenType, std::size_t* row) const;

    // The first method of `row` whose type, token type, id and name all equal the capability's.
    int FindEntry(std::size_t row, const nc::Capability& capability, std::size_t* item) const;

    // A copy of method `item` of `row`.
    int GetEntry(std::size_t row, std::size_t item, nc::Capability* capability) const;

    // The number of methods of `row`; the second form gives 0 for a row that does not exist.
    int GetEntryCount(std::size_t row, std::size_t* count) const;
    std::size_t GetEntryCount(std::size_t row) const;

    // The type of `row`, exactly as its methods carry it.
    int GetTypeName(std::size_t row, std::string* type) const;

    // The chosen method, or an empty one (empty texts, zero numbers) when the selection is out of
    // range.
    nc::Capability GetSelectedCapability() const;
};

}  // namespace kestrov
