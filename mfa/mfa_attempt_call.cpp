// The multi-factor tile's attempt record and LogonUI's calls that work on it: each Connect,
// GetSerialization and ReportResult takes the record current when it starts and keeps it for its
// length, so a reset, a deselection or a change of the tile's user on another thread replaces the
// tile's record without touching the one the call uses.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "com/com_guard.h"
#include "mfa/mfa_attempt_support.h"
#include "mfa/mfa_credential.h"
#include "runtime/log.h"

namespace kestrov {
namespace {

// This thread's innermost attempt call, of any tile; each call links to the one it runs inside.
thread_local void* innermostCall = nullptr;
// This thread's innermost after-the-locks scope, of any tile.
thread_local void* innermostScope = nullptr;

// Runs work left for after the tile's locks; what it throws is logged and goes no further.
void runAfterLocks(const std::function<void()>& work) noexcept
{
    try {
        work();
    } catch (const std::exception& e) {
        nc::logging::error("The work left for after the tile's locks failed: ", e.what());
    } catch (...) {
        nc::logging::error("The work left for after the tile's locks failed");
    }
}

}  // namespace

MFACredential::AttemptCall::AttemptCall(MFACredential& credential) : tile(&credential)
{
    if (AttemptCall* outer = of(tile)) {
        attempt = outer->attempt;
        return;
    }
    {
        const std::lock_guard layout(credential.layoutMutex);
        attempt = credential.currentAttempt;
    }
    outer_ = static_cast<AttemptCall*>(innermostCall);
    innermostCall = this;
    pushed_ = true;
}

MFACredential::AttemptCall::~AttemptCall()
{
    if (!pushed_) return;
    innermostCall = outer_;
    // The outermost call of the tile holds no tile lock here: what its ends left for after the
    // lock goes out now, in the order they left it.
    for (const std::function<void()>& work : afterLocks) runAfterLocks(work);
}

MFACredential::AttemptCall* MFACredential::AttemptCall::of(const MFACredential* tile) noexcept
{
    for (auto* call = static_cast<AttemptCall*>(innermostCall); call != nullptr;
         call = call->outer_)
        if (call->tile == tile) return call;
    return nullptr;
}

std::shared_ptr<MFAAttempt> MFACredential::_attempt() const
{
    if (const AttemptCall* call = AttemptCall::of(this)) return call->attempt;
    const std::lock_guard layout(layoutMutex);
    return currentAttempt;
}

bool MFACredential::_callIsCurrent() const
{
    const std::lock_guard layout(layoutMutex);
    const AttemptCall* call = AttemptCall::of(this);
    return call == nullptr || call->attempt == currentAttempt;
}

std::uint64_t MFACredential::_attemptNumber() const
{
    const std::lock_guard layout(layoutMutex);
    return attempt;
}

std::shared_ptr<nc::Validator> MFACredential::_packingValidator() const
{
    if (const AttemptCall* call = AttemptCall::of(this); call != nullptr && call->validated)
        return call->validated;
    return _attempt()->validator();
}

void MFACredential::_markConnected()
{
    _attempt()->markConnected(_attemptNumber(), selectionSequence());
}

HRESULT MFACredential::_endOvertakenCall(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                         CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* packed)
{
    nc::logging::info("(Credential - Id=", getId(),
                      ") - The attempt was reset or its user changed while the serialization ran:"
                      " nothing is handed out");
    if (packed != nullptr) attempt::discardPacked(packed);
    if (pcpgsr != nullptr) *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    return S_OK;
}

void MFACredential::_replaceAttempt(std::shared_ptr<User> user, bool keepCapability)
{
    std::shared_ptr<MFAAttempt> previous;
    {
        const std::lock_guard layout(layoutMutex);
        previous = currentAttempt;
        nc::Capability carried;
        if (keepCapability && previous) carried = previous->capability();
        currentAttempt = std::make_shared<MFAAttempt>(std::move(user), std::move(carried), nullptr);
        if (AttemptCall* call = AttemptCall::of(this); call != nullptr && call->attempt == previous)
            call->attempt = currentAttempt;
    }
    // A call still running on the old record ends with the cancellation; nothing waits for it.
    if (previous) previous->cancel();
}

std::shared_ptr<User> MFACredential::getUser()
{
    if (const AttemptCall* call = AttemptCall::of(this)) return call->attempt->user();
    return Credential::getUser();
}

HRESULT MFACredential::Connect(IQueryContinueWithStatus* pqcws)
{
    const AttemptCall call(*this);
    return Credential::Connect(pqcws);
}

HRESULT MFACredential::GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                        LPWSTR* ppszOptionalStatusText,
                                        CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    const AttemptCall call(*this);
    return guardedCall([&] {
        const std::uint64_t current = _attemptNumber();
        const std::optional<std::uint64_t> selection = selectionSequence();
        // The first step of every tile's serialization, in every state, before any state's or
        // tile's own step: an attempt LogonUI never connected for this screen (its Connect ran
        // on the attempt a deselection, a new selection or Cancel replaced since, before the
        // tile's selection, or before a load laid the screen out anew) has nothing to finish.
        // It hands out nothing, shows no text, starts nothing and leaves the screen to the
        // attempt the user just started; what an earlier Connect kept waits for none, as the
        // next Connect drops it. An attempt given a validator without any Connect (the
        // credential dialog, which never calls Connect, runs it itself) is not such a one.
        if (cpus != CPUS_CREDUI && !call.attempt->connectedFor(current, selection) &&
            (!call.attempt->validator() || call.attempt->connectedAtAll()) &&
            pcpgsr != nullptr && pcpcs != nullptr && ppszOptionalStatusText != nullptr &&
            pcpsiOptionalStatusIcon != nullptr) {
            *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
            *ppszOptionalStatusText = nullptr;
            *pcpsiOptionalStatusIcon = CPSI_NONE;
            nc::logging::info("(Credential - Id=", getId(),
                              ") - No Connect ran on this attempt: nothing is handed out");
            return S_OK;
        }
        return GetSerializationInternal(pcpgsr, pcpcs, ppszOptionalStatusText,
                                        pcpsiOptionalStatusIcon);
    });
}

HRESULT MFACredential::ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                                    LPWSTR* ppszOptionalStatusText,
                                    CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    AttemptCall call(*this);
    return guardedCall([&] {
        if (ppszOptionalStatusText == nullptr || pcpsiOptionalStatusIcon == nullptr)
            return E_INVALIDARG;
        *ppszOptionalStatusText = nullptr;
        *pcpsiOptionalStatusIcon = CPSI_NONE;
        // The one gate of every tile's result handling. The result answers the tile's last
        // hand-out, once, whichever attempt is current now: Windows judged that block, so the
        // call works on its attempt and its account. What the handling would change on the
        // screen it changes only while that attempt is still the tile's (_callIsCurrent).
        const std::shared_ptr<HandOut> handOut = _takeHandOut();
        if (handOut) call.attempt = handOut->attempt;
        if (!_resultAnswers(handOut.get(), ntsStatus, ntsSubstatus))
            return _ignoreUnexpectedResult(ntsStatus);
        call.answering = handOut;
        return ReportResultInternal(ntsStatus, ntsSubstatus, ppszOptionalStatusText,
                                    pcpsiOptionalStatusIcon);
    });
}

void MFACredential::_afterTileLocks(std::function<void()> work)
{
    // The frame found is the tile's outermost on this thread: a nested call shares its frame.
    if (AttemptCall* call = AttemptCall::of(this)) {
        call->afterLocks.push_back(std::move(work));
        return;
    }
    if (AfterLocksScope* scope = AfterLocksScope::of(this)) {
        scope->afterLocks.push_back(std::move(work));
        return;
    }
    runAfterLocks(work);
}

MFACredential::AfterLocksScope::AfterLocksScope(const MFACredential& credential)
    : tile(&credential)
{
    if (of(tile) != nullptr) return;
    outer_ = static_cast<AfterLocksScope*>(innermostScope);
    innermostScope = this;
    pushed_ = true;
}

MFACredential::AfterLocksScope::~AfterLocksScope()
{
    if (!pushed_) return;
    innermostScope = outer_;
    for (const std::function<void()>& work : afterLocks) runAfterLocks(work);
}

MFACredential::AfterLocksScope* MFACredential::AfterLocksScope::of(
    const MFACredential* tile) noexcept
{
    for (auto* scope = static_cast<AfterLocksScope*>(innermostScope); scope != nullptr;
         scope = scope->outer_)
        if (scope->tile == tile) return scope;
    return nullptr;
}

}  // namespace kestrov
