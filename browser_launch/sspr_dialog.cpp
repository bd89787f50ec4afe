#include "browser_launch/sspr_dialog.h"

#include <utility>

#include "browser_launch/browser_command_line.h"
#include "browser_launch/owned_handles.h"
#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/system_error.h"

namespace kestrov {

namespace {

using browser_launch::OwnedHandle;
using browser_launch::OwnedLocal;
using browser_launch::OwnedSaferLevel;

// The browser host, below the simulated machine's program folder.
constexpr const char16_t* kBrowserHostPath = u"%ProgramFiles%/Quorvane/cef/qvcef";
// The Medium mandatory integrity level.
constexpr const char16_t* kMediumIntegritySid = u"S-1-16-8192";

// Raises nc::win::WinException for `api` with `status`. A call that failed without setting an
// error still raises, with ERROR_INTERNAL_ERROR, so no failure is taken for success.
[[noreturn]] void raiseFailure(const char* api, DWORD status)
{
    nc::win::throwOnError(api, status != 0 ? status : ERROR_INTERNAL_ERROR);
    throw nc::win::WinException(api, "no status");  // not reached: the status is never 0
}

[[noreturn]] void raiseLastError(const char* api)
{
    raiseFailure(api, GetLastError());
}

// The browser host's path with the environment variables expanded.
std::u16string browserHostPath()
{
    const DWORD size = ExpandEnvironmentStringsW(kBrowserHostPath, nullptr, 0);
    if (size == 0) raiseLastError("ExpandEnvironmentStringsW");
    std::u16string path(size, u'\0');
    const DWORD written = ExpandEnvironmentStringsW(kBrowserHostPath, path.data(), size);
    if (written == 0 || written > size) raiseLastError("ExpandEnvironmentStringsW");
    path.resize(written - 1);  // without the terminator
    return path;
}

bool stillRunning(HANDLE process)
{
    DWORD exitCode = 0;
    return GetExitCodeProcess(process, &exitCode) && exitCode == STILL_ACTIVE;
}

void closeSharedHandle(HANDLE handle)
{
    if (handle != nullptr) CloseHandle(handle);
}

}  // namespace

SSPRDialog& SSPRDialog::getInstance(const std::string& proxy, bool ignoreCertificateErrors)
{
    // An exception out of the initializer leaves the instance unbuilt; the next call tries again.
    static SSPRDialog instance(browser_launch::proxyServer(proxy), ignoreCertificateErrors);
    return instance;
}

SSPRDialog::SSPRDialog(std::optional<nc::Url> proxy, bool ignoreCertificateErrors)
    : proxy_(std::move(proxy)), ignoreCertificateErrors_(ignoreCertificateErrors)
{
    OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) raiseLastError("CreateJobObject");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
        raiseLastError("SetInformationJobObject");
    job_ = job.release();
}

SSPRDialog::~SSPRDialog()
{
    process_.reset();
    // The job kills on close: a browser that still runs goes with it.
    if (job_ != nullptr) CloseHandle(job_);
}

HANDLE SSPRDialog::CreateRestrictedToken()
{
    QV_TRACE(nc::logging::DEBUG);
    SAFER_LEVEL_HANDLE rawLevel = nullptr;
    if (!SaferCreateLevel(SAFER_SCOPEID_USER, SAFER_LEVELID_NORMALUSER, SAFER_LEVEL_OPEN, &rawLevel,
                          nullptr))
        raiseFailure("SaferCreateLevel", 1);
    const OwnedSaferLevel level(rawLevel);

    HANDLE rawToken = nullptr;
    if (!SaferComputeTokenFromLevel(level.get(), nullptr, &rawToken, 0, nullptr))
        raiseFailure("SaferComputeTokenFromLevel", 1);
    OwnedHandle token(rawToken);

    PSID rawSid = nullptr;
    if (!ConvertStringSidToSidW(kMediumIntegritySid, &rawSid)) raiseLastError("ConvertStringSidToSidW");
    const OwnedLocal sid(rawSid);

    TOKEN_MANDATORY_LABEL label{};
    label.Label.Sid = sid.get();
    label.Label.Attributes = SE_GROUP_INTEGRITY;
    if (!SetTokenInformation(token.get(), TokenIntegrityLevel, &label,
                             static_cast<DWORD>(sizeof label + GetLengthSid(sid.get()))))
        raiseLastError("SetTokenInformation");
    return token.release();
}

void SSPRDialog::StartDialog(const std::string& url)
{
    QV_TRACE(nc::logging::DEBUG);
    const nc::Url address = browser_launch::pageAddress(url);

    // Held while a browser starts, so two callers never start two; a waiter holds its own share
    // of the kept handle and no lock.
    const std::lock_guard lock(processMutex_);
    if (process_) {
        if (stillRunning(process_.get())) {
            nc::logging::info("Browser Dialog already running, skiping dialog.");
            return;
        }
        process_.reset();
    }

    const OwnedHandle token(CreateRestrictedToken());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    std::u16string commandLine = browser_launch::browserCommandLine(
        browserHostPath(), address, proxy_, ignoreCertificateErrors_);

    PROCESS_INFORMATION created{};
    if (!CreateProcessAsUserW(token.get(), nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                              NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &created))
        raiseLastError("CreateProcessAsUserW");
    OwnedHandle thread(created.hThread);
    OwnedHandle process(created.hProcess);

    if (!AssignProcessToJobObject(job_, process.get())) {
        // Outside the job the browser would outlive the dialog: it goes before the failure does.
        const DWORD error = GetLastError();
        TerminateProcess(process.get(), 1);
        thread.reset();
        process.reset();
        SetLastError(error);
        raiseFailure("AssignProcessToJobObject", error);
    }

    // A browser that has already ended is not kept, and a wait after it returns at once.
    if (stillRunning(process.get())) process_ = SharedHandle(process.release(), closeSharedHandle);
}

void SSPRDialog::WaitForDialog()
{
    SharedHandle process;
    {
        const std::lock_guard lock(processMutex_);
        process = process_;
    }
    if (!process) return;

    try {
        const DWORD result = WaitForSingleObject(process.get(), INFINITE);
        switch (result) {
        case WAIT_OBJECT_0:
            if (stillRunning(process.get()))
                nc::logging::error("Browser is still running but it shouldn't ");
            break;
        case WAIT_ABANDONED:
            break;
        case WAIT_TIMEOUT:
            nc::logging::warn("Timeout when waiting waiting for browser to be finished");
            break;
        case WAIT_FAILED:
            try {
                raiseLastError("WaitForSingleObject");
            } catch (const nc::win::WinException& e) {
                nc::logging::error("Failed to wait for the browser to be finished: ", e.getCode(),
                                   ": ", e.what());
            }
            break;
        default:
            nc::logging::error("Undefined error code: ", result,
                               " when waiting for process to be finished");
            break;
        }
    } catch (...) {
        // Nothing leaves the wait; the log line above is all a caller would learn.
    }
}

}  // namespace kestrov
