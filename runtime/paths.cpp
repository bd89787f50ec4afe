/*
 * Joins, splits and lists paths and prepares the application's data folder.
 * ensureApplicationDataPath runs the whole chain: it asks the shell for the program data folder,
 * appends the application folder, checks who owns a folder that is already there, creates a
 * missing one with a fixed access list and returns the path of a file in it. The lower steps
 * mostly report error codes, with 0 for success, while getKnownFolderPath and
 * ensureApplicationDataPath throw. Paths are UTF-8 outside and converted to UTF-16 for the wide
 * system calls.
 */
#include "runtime/paths.h"

#include <sys/stat.h>

#include "platform/advapi32.h"
#include "platform/fileapi.h"
#include "platform/kernel32.h"
#include "platform/ole32.h"
#include "platform/shell32.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/system_error.h"
#include "runtime/text_conversion.h"

namespace nc::path {
namespace {

constexpr char kSeparator = '/';
constexpr DWORD kListingBufferLength = 260;

// Whether SYSTEM or the Administrators own the folder; false when the owner cannot be read.
bool ownedBySystemOrAdministrators(const std::u16string& folder)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The error comes back as the return value, not through GetLastError.
    const DWORD result = GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT,
                                               OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                               nullptr, nullptr, &descriptor);
    const bool trusted = result == ERROR_SUCCESS && owner != nullptr &&
                         (IsWellKnownSid(owner, WinLocalSystemSid) ||
                          IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    // The owner SID points into this descriptor, so it is freed only after the comparisons above.
    if (descriptor != nullptr) LocalFree(descriptor);
    if (result != ERROR_SUCCESS)
        logging::debug("failed to read the owner of the application data folder, error=", result);
    return trusted;
}

bool isDirectory(const std::u16string& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would
    // pass for a directory.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// Puts exactly one separator between two non-empty parts: "a/" and "/b" give "a/b". An empty
// second part leaves a trailing separator, "a" becoming "a/", while an empty first part yields the
// second without its leading separators.
std::string join(const std::string& first, const std::string& second)
{
    const std::size_t firstEnd = first.find_last_not_of(kSeparator);
    const std::string head = firstEnd == std::string::npos ? "" : first.substr(0, firstEnd + 1);
    const std::size_t secondStart = second.find_first_not_of(kSeparator);
    const std::string tail = secondStart == std::string::npos ? "" : second.substr(secondStart);
    return head.empty() ? tail : head + kSeparator + tail;
}

// Cuts at the last separator: "a/b/c" gives folder "a/b" and name "c", and a bare "c" gives folder
// ".". A path ending in a separator has an empty name. The outputs are cleared before the path is
// read, so neither may be the same string as the path.
std::int32_t split(const std::string& path, std::string* folder, std::string* name)
{
    if (name == nullptr) return err::QV_EINVAL;
    name->clear();
    if (folder != nullptr) folder->clear();
    const std::size_t last = path.rfind(kSeparator);
    if (last == std::string::npos) {
        *name = path;
        if (folder != nullptr) *folder = ".";
    } else {
        *name = path.substr(last + 1);
        if (folder != nullptr) *folder = path.substr(0, last);
    }
    return 0;
}

bool fileExists(const std::string& path)
{
    struct stat st {};
    // Whatever is not a directory counts as a file, and a symbolic link is judged by its target.
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::int32_t listFiles(const std::string& folder, const std::string& prefix,
                       std::vector<std::string>* names)
{
    if (names == nullptr) return err::QV_EINVAL;
    names->clear();
    const std::u16string wideFolder = utf8ToWide(folder);
    WCHAR fullPath[kListingBufferLength] = {};
    const DWORD length =
        GetFullPathNameW(wideFolder.c_str(), kListingBufferLength, fullPath, nullptr);
    if (length == 0) return err::fromWin32Error(GetLastError());
    // On success the length excludes the terminating NUL, so at most 259 fits; a larger value is
    // the size the buffer would have needed.
    if (length >= kListingBufferLength) return err::fromWin32Error(206);  // name too long

    const std::u16string pattern = std::u16string(fullPath) + u"/*";
    WIN32_FIND_DATAW entry{};
    HANDLE search = FindFirstFileW(pattern.c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return err::fromWin32Error(GetLastError());
    do {
        // Entries with neither attribute are left out, which drops directories that do not carry
        // the archive bit.
        if (entry.dwFileAttributes & (FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_ARCHIVE)) {
            std::string name = wideToUtf8(std::u16string(entry.cFileName));
            if (prefix.empty() || name.compare(0, prefix.size(), prefix) == 0)
                names->push_back(std::move(name));
        }
    } while (FindNextFileW(search, &entry));
    // FindNextFileW returns false both at the end and on failure, and only the error code tells
    // them apart. It is read before FindClose can overwrite it. After a failure the names found so
    // far stay in the list.
    const DWORD lastError = GetLastError();
    FindClose(search);
    return lastError == ERROR_NO_MORE_FILES ? 0 : err::fromWin32Error(lastError);
}

std::string getKnownFolderPath(const GUID& id, bool create)
{
    PWSTR path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(id, create ? KF_FLAG_CREATE : 0, nullptr, &path);
    const err::HResultError status(result);
    std::string text;
    if (status.succeeded() && path != nullptr) text = wideToUtf8(std::u16string(path));
    // Released before the throw below, because the shell's buffer must be freed on failure too; a
    // null pointer is accepted.
    CoTaskMemFree(path);
    if (!status.succeeded())
        throw win::WinException(result, "SHGetKnownFolderPath exception", status.toString());
    return text;
}

std::int32_t getProgramDataPath(std::string* out)
{
    if (out == nullptr) return err::QV_EINVAL;
    out->clear();
    try {
        *out = getKnownFolderPath(FOLDERID_ProgramData, false);
    } catch (const win::WinException& e) {
        // Only WinException becomes a code; other exceptions pass through to the caller.
        return err::failureCode(e.getCode(), static_cast<std::int32_t>(ERROR_UNHANDLED_EXCEPTION));
    }
    return 0;
}

std::int32_t getApplicationDataPath(std::string* out)
{
    if (out == nullptr) return err::QV_EINVAL;
    out->clear();
    std::string programData;
    const std::int32_t code = getProgramDataPath(&programData);
    if (code != 0) return code;
    *out = join(programData, APPLICATION_FOLDER);
    return 0;
}

std::int32_t createSecuredDirectory(const char* path, const char* sddl)
{
    if (path == nullptr) return err::QV_EINVAL;
    const std::u16string widePath = utf8ToWide(path, -1);
    // Tested before the access list is looked at, so an existing directory gives QV_EEXIST even
    // with a null sddl, and its own access list is left alone.
    if (isDirectory(widePath)) return err::QV_EEXIST;
    if (sddl == nullptr) return err::QV_EFAIL;

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr) ||
        descriptor == nullptr) {
        logging::debug("failed to convert security descriptor string, LastError=", GetLastError());
        return err::QV_EFAIL;
    }
    std::int32_t result = 0;
    // The second argument selects the bit to change and the third gives its new value, so this
    // clears the auto-inherited mark.
    if (!SetSecurityDescriptorControl(descriptor, SE_DACL_AUTO_INHERITED, 0)) {
        logging::debug("failed to set security descriptor control, LastError=", GetLastError());
        result = err::QV_EFAIL;
    } else {
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
        // The access list goes in with the creation itself, so the directory never exists with a
        // default one. The descriptor must stay allocated until this call returns.
        if (!CreateDirectoryW(widePath.c_str(), &attributes)) {
            const DWORD error = GetLastError();
            // ERROR_ALREADY_EXISTS can still occur here when something takes the name after the
            // check at the top.
            result = error == ERROR_PATH_NOT_FOUND     ? err::QV_ENOENT
                     : error == ERROR_ALREADY_EXISTS ? err::QV_EEXIST
                                                     : err::QV_EFAIL;
        }
    }
    LocalFree(descriptor);
    return result;
}

std::int32_t ensureDirectory(const std::string& path)
{
    // Creates the last path component only; a missing parent comes back as QV_ENOENT.
    const std::int32_t code = createSecuredDirectory(path.c_str(), APPLICATION_FOLDER_SDDL);
    return code == err::QV_EEXIST ? 0 : code;
}

std::string ensureApplicationDataPath(const std::string& fileName)
{
    constexpr const char* kFailure = "Could not ensure application data path.";
    std::string folder;
    std::int32_t code = getApplicationDataPath(&folder);
    if (code == 0) {
        // A folder someone else made may carry any access list: trust it only when its owner
        // could have set the list we would have set.
        const std::u16string wideFolder = utf8ToWide(folder);
        // A missing folder skips the owner check and is created below. An owner that cannot be
        // read counts as a foreign one, so the call is refused with QV_EACCES.
        if (isDirectory(wideFolder) && !ownedBySystemOrAdministrators(wideFolder))
            throw WrappedException(err::QV_EACCES, kFailure);
        code = ensureDirectory(folder);
    }
    if (code != 0) throw WrappedException(code, kFailure);
    // Only the folder is ensured; the file itself is neither created nor checked.
    return join(folder, fileName);
}

}  // namespace nc::path
