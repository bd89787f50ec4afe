/*
 * Finds the ProgramData folder below the simulated machine's root, creates it when the flags ask
 * for that, and returns its path as UTF-16 in COM task memory.
 */
#include "platform/shell32.h"

#include <sys/stat.h>

#include "platform/kernel32.h"
#include "platform/ole32.h"
#include "platform/sim/machine.h"
#include "platform/text.h"

extern "C" HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE /*token*/,
                                        PWSTR* path)
{
    if (path == nullptr) return E_INVALIDARG;
    *path = nullptr;
    // *path is already null here, so a caller may pass it to CoTaskMemFree after any later
    // failure.
    if (auto error = qvsim::takeFailure("SHGetKnownFolderPath"))
        return static_cast<HRESULT>(*error);
    if (!(id == FOLDERID_ProgramData)) return E_INVALIDARG;
    const std::string root = qvsim::machineRoot();
    if (root.empty()) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    const std::string folder = root + "/ProgramData";
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) {
        // mkdir makes just the last directory of the path, so the machine's root itself has to
        // exist.
        if (!(flags & KF_FLAG_CREATE) || mkdir(folder.c_str(), 0755) != 0)
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    const std::u16string wide = qvplatform::toWide(folder);
    auto* out = static_cast<WCHAR*>(CoTaskMemAlloc((wide.size() + 1) * sizeof(WCHAR)));
    if (out == nullptr) return E_OUTOFMEMORY;
    wide.copy(out, wide.size());
    // copy() writes no terminator, so the extra unit allocated above is filled here.
    out[wide.size()] = 0;
    *path = out;
    return S_OK;
}
