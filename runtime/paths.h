// Paths of the library's files: the program-data folder "Quorvane", created with an access list
// that lets only the system, the administrators and a file's creator in, and small path routines.
// Paths are UTF-8 with '/' as the separator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/windows_types.h"

namespace nc::path {

inline constexpr const char* APPLICATION_FOLDER = "Quorvane";
inline constexpr const char* APPLICATION_FOLDER_SDDL =
    "D:P(A;OI;FA;;;SY)(A;OI;FA;;;BA)(A;OIIO;FA;;;CO)";

// The two parts with exactly one separator between them.
std::string join(const std::string& first, const std::string& second);
// The part after the last separator and the part before it ("." when there is none).
std::int32_t split(const std::string& path, std::string* folder, std::string* name);
// True for an existing object that is not a directory.
bool fileExists(const std::string& path);

// The names of the regular files of a folder that begin with `prefix`.
std::int32_t listFiles(const std::string& folder, const std::string& prefix,
                       std::vector<std::string>* names);

// Raises nc::win::WinException with the HRESULT as its code on failure.
std::string getKnownFolderPath(const GUID& id, bool create);
std::int32_t getProgramDataPath(std::string* out);
// The program-data folder joined with "Quorvane"; creates nothing.
std::int32_t getApplicationDataPath(std::string* out);

std::int32_t createSecuredDirectory(const char* path, const char* sddl);
// createSecuredDirectory with the folder's access list; an existing directory is success.
std::int32_t ensureDirectory(const std::string& path);
// The full path of `fileName` in the program-data folder, creating the folder when missing.
// An existing folder is used only when SYSTEM or the Administrators own it.
std::string ensureApplicationDataPath(const std::string& fileName);

}  // namespace nc::path
