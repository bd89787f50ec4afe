// The event log of the stand-in: each event goes to syslog, with its source as the ident, and
// into the simulated machine's record (platform/sim/diagnostics.cpp).
#include <syslog.h>

#include <mutex>
#include <set>
#include <string>

#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "platform/sim/diagnostics_state.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/security_state.h"
#include "platform/text.h"

namespace {

using qvsim::detail::fail;

// Types without a case of their own, unknown values included, are logged as information.
int syslogPriority(WORD type)
{
    switch (type) {
    case EVENTLOG_ERROR_TYPE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    case EVENTLOG_AUDIT_SUCCESS:
    case EVENTLOG_AUDIT_FAILURE: return LOG_NOTICE;
    default: return LOG_INFO;
    }
}

// openlog keeps the ident's address, so each ident lives for the rest of the process; the lock
// keeps one source's ident in place while its event is written.
void writeToSyslog(const std::string& source, WORD type, const std::string& text)
{
    static std::mutex mutex;
    static std::set<std::string> idents;
    std::lock_guard lock(mutex);
    // Inserting a name already in the set returns the existing element, and a set doesn't move its
    // elements, so the address given to openlog stays valid.
    const std::string& ident = *idents.insert(source).first;
    openlog(ident.c_str(), LOG_PID, LOG_USER);
    // The text goes through "%s" so that percent signs in it aren't read as formats.
    syslog(syslogPriority(type), "%s", text.c_str());
    closelog();
}

}  // namespace

extern "C" {

HANDLE RegisterEventSourceW(LPCWSTR uncServerName, LPCWSTR sourceName)
{
    if (qvsim::detail::failedByTest("RegisterEventSourceW")) return nullptr;
    // Only the local machine's log can be opened: a server name must be null or empty.
    if ((uncServerName != nullptr && *uncServerName != u'\0') || sourceName == nullptr ||
        *sourceName == u'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return qvsim::detail::openEventSource(qvplatform::toUtf8(sourceName));
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid,
                  WORD numStrings, DWORD dataSize, LPCWSTR* strings, LPVOID rawData)
{
    if (qvsim::detail::failedByTest("ReportEventW")) return FALSE;
    const auto source = qvsim::detail::eventSource(eventLog);
    if (!source) return fail(ERROR_INVALID_HANDLE);
    // Null arrays are accepted only with a count of zero; the user SID is optional but must be
    // valid when given.
    if ((numStrings != 0 && strings == nullptr) || (dataSize != 0 && rawData == nullptr) ||
        (userSid != nullptr && !IsValidSid(userSid)))
        return fail(ERROR_INVALID_PARAMETER);

    qvsim::EventLogEntry entry;
    entry.source = *source;
    entry.type = type;
    entry.category = category;
    entry.eventId = eventId;
    if (userSid != nullptr) entry.userSid = qvsim::detail::sidToString(static_cast<SID*>(userSid));
    // The strings joined by line breaks for syslog, so "a" and "b" become "a\nb"; the recorded
    // entry keeps them apart.
    std::string text;
    for (WORD i = 0; i < numStrings; ++i) {
        // Failing midway leaves no trace, because nothing is logged or recorded until the whole
        // entry is built.
        if (strings[i] == nullptr) return fail(ERROR_INVALID_PARAMETER);
        entry.strings.push_back(qvplatform::toUtf8(strings[i]));
        if (i != 0) text += '\n';
        text += entry.strings.back();
    }
    const auto* bytes = static_cast<const std::uint8_t*>(rawData);
    if (dataSize != 0) entry.data.assign(bytes, bytes + dataSize);

    writeToSyslog(entry.source, type, text);
    // Has to come last, as the entry is moved from here and writeToSyslog still needs its source.
    qvsim::detail::recordEvent(std::move(entry));
    return TRUE;
}

BOOL DeregisterEventSource(HANDLE eventLog)
{
    if (qvsim::detail::failedByTest("DeregisterEventSource")) return FALSE;
    return qvsim::detail::closeEventSource(eventLog) ? TRUE : fail(ERROR_INVALID_HANDLE);
}

}  // extern "C"
