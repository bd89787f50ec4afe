// The program's private folder: HOME and the XDG folders of the engine point into it, because the
// engine writes its sandbox bookkeeping and caches there. Made at start, removed at every end the
// program controls; folders left by runs that were killed are removed by the next start.
#pragma once

#include <optional>
#include <string>

namespace qvcef::webkit {

// Removes the private folders in `temporaryFolder` of the running account whose process no longer
// exists; a living one's is kept.
void removeStalePrivateFolders(const std::string& temporaryFolder);

// Makes "qvcef-<pid>-XXXXXX" (0700) in `temporaryFolder` with the engine's subfolders; none when
// it cannot.
std::optional<std::string> makePrivateFolder(const std::string& temporaryFolder);

// Removes the folder and everything in it without following links.
void removePrivateFolder(const std::string& folder);

}  // namespace qvcef::webkit
