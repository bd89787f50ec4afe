// nc::concat: joins any number of pieces into one text, each streamed with the default formatting
// of an output string stream (integers in decimal). It builds the texts of exceptions and log
// lines.
#pragma once

#include <sstream>
#include <string>
#include <utility>

namespace nc {

template <typename... Pieces>
std::string concat(Pieces&&... pieces)
{
    std::ostringstream os;
    ((os << std::forward<Pieces>(pieces)), ...);
    return os.str();
}

}  // namespace nc
