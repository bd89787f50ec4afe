// The Windows splitting of a command line into arguments, shared by CommandLineToArgvW and
// CreateProcessAsUserW (which hands the program what CommandLineToArgvW would give it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvplatform {

// The arguments of `commandLine` by the rules platform/shell32.h describes; an empty or blank
// line gives none.
std::vector<std::u16string> splitCommandLine(std::u16string_view commandLine);

}  // namespace qvplatform
