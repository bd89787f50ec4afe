// The preselection of the second-factor lists: the method the user authenticated with last, found
// in a tile's capability table.
#pragma once

#include <cstddef>
#include <utility>

#include "tiles/capability_table.h"

namespace kestrov {

class User;

// (item, row) of the user's last used method in `table`: the row of its type and token type and,
// inside it, the method equal in type, token type, id and name. (0, 0) when the user has used
// none or the table does not hold it. A data store that cannot be opened raises its exception.
std::pair<std::size_t, std::size_t> getCapabilityTableLastUsedMFA(User& user,
                                                                  const CapabilityTable& table);

}  // namespace kestrov
