// Header fields as a list of (name, value) pairs in their order on the wire, names as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvtestserver {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name` (compared without case); nothing when there is none.
std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name);

// Whether `a` and `b` are equal when ASCII letters are compared without case.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace qvtestserver
