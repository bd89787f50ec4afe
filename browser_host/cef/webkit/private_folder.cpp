/*
 * Makes a run's private folder and clears away those of dead runs. makePrivateFolder puts the
 * process id in the folder's name, and removeStalePrivateFolders reads it back to ask whether that
 * process still exists. Both delete through removePrivateFolder, which empties the tree depth
 * first and ignores failures, so a removal may stay partial.
 */
#include "browser_host/cef/webkit/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "browser_host/policy/environment.h"

namespace qvcef::webkit {
namespace {

// Removes the contents of the open folder `folder` (its descriptor is consumed), then nothing
// else: entries are opened relative to their parent with O_NOFOLLOW, so a link is removed as a
// link and never leads out of the folder.
void removeContents(int folder)
{
    DIR* listing = fdopendir(folder);
    if (listing == nullptr) {
        close(folder);
        return;
    }
    // Names are collected first, since deleting entries during the readdir walk could make it miss
    // some.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    for (const std::string& name : names) {
        if (unlinkat(folder, name.c_str(), 0) == 0) continue;
        // Reached when the plain unlink failed, as it does for a folder; anything else fails
        // O_DIRECTORY and stays.
        const int child =
            openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue;
        removeContents(child);
        unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    }
    // Also closes `folder`, which the loop needed until here.
    closedir(listing);
}

}  // namespace

void removePrivateFolder(const std::string& folder)
{
    const int opened = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) return;
    removeContents(opened);
    rmdir(folder.c_str());
}

void removeStalePrivateFolders(const std::string& temporaryFolder)
{
    DIR* listing = opendir(temporaryFolder.c_str());
    if (listing == nullptr) return;
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(listing)) {
        const auto owner = policy::privateFolderOwner(entry->d_name);
        if (!owner) continue;
        struct stat info{};
        const std::string path = temporaryFolder + "/" + entry->d_name;
        if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
            continue;
        // Signal 0 only probes: EPERM means the process exists but may not be signalled, so just
        // ESRCH marks the folder stale.
        if (kill(*owner, 0) != 0 && errno == ESRCH) stale.push_back(path);
    }
    closedir(listing);
    for (const std::string& path : stale) removePrivateFolder(path);
}

std::optional<std::string> makePrivateFolder(const std::string& temporaryFolder)
{
    std::string pattern = temporaryFolder + "/" + policy::privateFolderTemplate(getpid());
    if (mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    // mkdtemp has replaced the X's in place, so `pattern` is now the real path.
    for (const std::string& subfolder : policy::privateSubfolders(pattern)) {
        if (mkdir(subfolder.c_str(), 0700) != 0) {
            removePrivateFolder(pattern);
            return std::nullopt;
        }
    }
    return pattern;
}

}  // namespace qvcef::webkit
