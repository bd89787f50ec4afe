/*
 * Answers Windows file calls by converting UTF-16 paths to UTF-8, running the matching POSIX call
 * and turning the outcome back into Windows attributes, times and error codes. A search is a heap
 * object holding an open directory and a pattern: FindFirstFileW creates it and returns it as the
 * handle, FindNextFileW advances it, and FindClose closes and frees it. The two calls that return
 * entries share one routine that filters and fills them. Created folders are also recorded in the
 * simulated machine, together with their security descriptor. Failures set by tests are taken
 * before the real work starts.
 */
#include "platform/fileapi.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/security_state.h"
#include "platform/text.h"

namespace {

using qvplatform::toUtf8;
using qvplatform::toWide;

// A missing name reads as a missing path here, which suits callers that need a folder.
// GetFileAttributesW handles ENOENT itself, since there the file may be what is missing.
DWORD errorFromErrno(int error)
{
    switch (error) {
    case ENOENT: return ERROR_PATH_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG: return 206;  // ERROR_FILENAME_EXCED_RANGE
    default: return ERROR_INVALID_FUNCTION;
    }
}

// Anything that isn't a folder gets the archive attribute, whatever its permissions.
DWORD attributesOf(const struct stat& st)
{
    return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
}

FILETIME fileTime(const timespec& ts)
{
    // Counts in steps of 100 nanoseconds: 1.5 seconds add 10,000,000 + 5,000,000 to the fixed
    // offset. FILETIME then takes the 64-bit sum as two halves.
    const auto ticks = static_cast<std::uint64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100 +
                       116444736000000000ULL;
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

// An open search of FindFirstFileW.
struct FindHandle {
    // FindNextFileW and FindClose compare this mark before they use the other fields.
    std::uint32_t magic = 0x444E4946;  // "FIND"
    DIR* dir = nullptr;
    std::string folder;
    std::string pattern;
};

// Fills the next entry matching the search's pattern; false at the end.
bool nextEntry(FindHandle& search, WIN32_FIND_DATAW* data)
{
    while (dirent* entry = readdir(search.dir)) {
        // Without flags, fnmatch lets "*" match a leading dot, so hidden names and the "." and
        // ".." entries are listed.
        if (fnmatch(search.pattern.c_str(), entry->d_name, 0) != 0) continue;
        const std::u16string name = toWide(entry->d_name);
        // At most 259 characters pass, which leaves room for the terminator in cFileName.
        if (name.size() >= MAX_PATH) continue;  // longer than a Windows name can be
        struct stat st {};
        const std::string full = search.folder + "/" + entry->d_name;
        // An entry that can't be examined, for instance because it was deleted meanwhile, is
        // passed over and the search goes on. lstat describes a symbolic link itself, while
        // GetFileAttributesW follows it.
        if (lstat(full.c_str(), &st) != 0) continue;
        // Clears the fields not set below and supplies the terminator of cFileName, since copy
        // writes none.
        std::memset(data, 0, sizeof *data);
        data->dwFileAttributes = attributesOf(st);
        data->ftCreationTime = fileTime(st.st_ctim);
        data->ftLastAccessTime = fileTime(st.st_atim);
        data->ftLastWriteTime = fileTime(st.st_mtim);
        const auto size = static_cast<std::uint64_t>(S_ISDIR(st.st_mode) ? 0 : st.st_size);
        // A file of 5,000,000,000 bytes gives a high part of 1 and a low part of 705,032,704.
        data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
        data->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
        name.copy(data->cFileName, name.size());
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

DWORD GetFileAttributesW(LPCWSTR fileName)
{
    if (auto error = qvsim::takeFailure("GetFileAttributesW")) {
        SetLastError(*error);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st {};
    if (stat(toUtf8(fileName).c_str(), &st) != 0) {
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : errorFromErrno(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributesOf(st);
}

BOOL CreateDirectoryW(LPCWSTR pathName, SECURITY_ATTRIBUTES* securityAttributes)
{
    if (auto error = qvsim::takeFailure("CreateDirectoryW")) {
        SetLastError(*error);
        return FALSE;
    }
    if (pathName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    PSECURITY_DESCRIPTOR descriptor =
        securityAttributes != nullptr ? securityAttributes->lpSecurityDescriptor : nullptr;
    // Checked before mkdir, so a bad descriptor leaves no folder behind.
    if (descriptor != nullptr && !qvsim::detail::isDescriptor(descriptor)) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    const std::string path = toUtf8(pathName);
    // A protected access list that names no ordinary users keeps everyone but the owner out.
    const SECURITY_DESCRIPTOR_CONTROL control =
        descriptor != nullptr ? qvsim::detail::descriptorControl(descriptor) : 0;
    const mode_t mode = (control & SE_DACL_PROTECTED) ? 0700 : 0755;
    if (mkdir(path.c_str(), mode) != 0) {
        SetLastError(errorFromErrno(errno));
        return FALSE;
    }
    // Reached only once the folder exists. The self-relative flag is removed from the recorded
    // control bits.
    qvsim::detail::recordDirectory(
        path, descriptor != nullptr ? qvsim::detail::descriptorSddl(descriptor) : std::string(),
        static_cast<SECURITY_DESCRIPTOR_CONTROL>(control & ~SE_SELF_RELATIVE),
        qvsim::detail::processUserSid());
    return TRUE;
}

DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart)
{
    if (auto error = qvsim::takeFailure("GetFullPathNameW")) {
        SetLastError(*error);
        return 0;
    }
    if (fileName == nullptr || *fileName == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string full = toWide(qvsim::detail::normalizePath(toUtf8(fileName)));
    // The result counts the terminator when the buffer is too small and leaves it out on success:
    // "/a/b.txt" needs 9 characters and returns 8 once copied.
    if (full.size() + 1 > bufferLength || buffer == nullptr)
        return static_cast<DWORD>(full.size() + 1);
    full.copy(buffer, full.size());
    buffer[full.size()] = 0;
    if (filePart != nullptr) {
        // For "/a/b.txt" the last slash is at 2, so the file part starts at 3. A path ending in a
        // slash has no file part and yields null.
        const std::size_t slash = full.rfind(u'/');
        *filePart = slash + 1 < full.size() ? buffer + slash + 1 : nullptr;
    }
    return static_cast<DWORD>(full.size());
}

HANDLE FindFirstFileW(LPCWSTR fileName, WIN32_FIND_DATAW* findData)
{
    if (auto error = qvsim::takeFailure("FindFirstFileW")) {
        SetLastError(*error);
        return INVALID_HANDLE_VALUE;
    }
    if (fileName == nullptr || findData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string spec = toUtf8(fileName);
    const std::size_t slash = spec.rfind('/');
    auto* search = new FindHandle;
    search->folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : spec.substr(0, slash));
    search->pattern = slash == std::string::npos ? spec : spec.substr(slash + 1);
    search->dir = opendir(search->folder.c_str());
    if (search->dir == nullptr) {
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : errorFromErrno(errno));
        delete search;
        return INVALID_HANDLE_VALUE;
    }
    // A search without a match returns no handle, so the caller has nothing to close and
    // everything is released here.
    if (!nextEntry(*search, findData)) {
        closedir(search->dir);
        delete search;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return search;
}

BOOL FindNextFileW(HANDLE findFile, WIN32_FIND_DATAW* findData)
{
    auto* search = static_cast<FindHandle*>(findFile);
    if (search == nullptr || findFile == INVALID_HANDLE_VALUE || search->magic != 0x444E4946 ||
        findData == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (auto error = qvsim::takeFailure("FindNextFileW")) {
        SetLastError(*error);
        return FALSE;
    }
    // Reaching the end keeps the search open; the caller still has to pass the handle to
    // FindClose.
    if (!nextEntry(*search, findData)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

BOOL FindClose(HANDLE findFile)
{
    auto* search = static_cast<FindHandle*>(findFile);
    if (search == nullptr || findFile == INVALID_HANDLE_VALUE || search->magic != 0x444E4946) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    closedir(search->dir);
    search->magic = 0;
    delete search;
    return TRUE;
}
}
