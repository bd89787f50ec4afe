// kestrov::SSPRDialog: starts the browser host "qvcef" to show one web page on the sign-in screen
// (the identity server's password-reset page, or a page it redirects to). The browser runs with a
// restricted token at Medium integrity, in a job that kills it when the job is closed; only its
// command line goes to it and only its end comes back. One instance serves the process, and at
// most one browser runs at a time.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/url.h"
#include "platform/windows_types.h"

namespace kestrov {

class SSPRDialog {
public:
    // The process-wide instance. The first call that succeeds builds it from a proxy text (empty:
    // none) and the certificate flag; later calls ignore their arguments. A proxy text that is no
    // URL, or that holds a control character, raises nc::InvalidUrl (1325), and so does a failing
    // constructor its nc::win::WinException; then no instance exists and the next call tries
    // again. Thread-safe.
    static SSPRDialog& getInstance(const std::string& proxy, bool ignoreCertificateErrors);

    // Creates the job (kill on close). Raises nc::win::WinException naming "CreateJobObject" or
    // "SetInformationJobObject".
    SSPRDialog(std::optional<nc::Url> proxy, bool ignoreCertificateErrors);
    // Closes the kept browser's handle and the job, which ends a browser that still runs.
    ~SSPRDialog();

    SSPRDialog(const SSPRDialog&) = delete;
    SSPRDialog& operator=(const SSPRDialog&) = delete;

    // A primary token of the process's user at the normal-user SAFER level with the Medium
    // integrity label; the caller closes it. Raises nc::win::WinException naming the failed call.
    HANDLE CreateRestrictedToken();

    // Starts the browser on `url` unless the kept one still runs (then INFO "Browser Dialog
    // already running, skiping dialog."). Raises nc::InvalidUrl for an address that is no URL or
    // ends in a backslash, and nc::win::WinException for a failed system call; nothing started
    // is left running outside the job.
    void StartDialog(const std::string& url);

    // Blocks until the kept browser ends; returns at once when none is kept. Never raises. The
    // wait holds no lock, so StartDialog on another thread goes on meanwhile.
    void WaitForDialog();

private:
    // The process handle, shared by the instance and the threads waiting on it: the handle is
    // closed when the last of them lets it go, never under a waiter.
    using SharedHandle = std::shared_ptr<void>;

    HANDLE job_ = nullptr;
    SharedHandle process_;  // guarded by processMutex_
    std::optional<nc::Url> proxy_;
    bool ignoreCertificateErrors_ = false;
    std::mutex processMutex_;
};

}  // namespace kestrov
