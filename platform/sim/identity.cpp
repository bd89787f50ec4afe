// The simulated machine's identity (computer name and SID), the process's user and the table of
// kernel object handles.
#include "platform/sim/identity.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/sim/identity_state.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/security_state.h"

namespace qvsim::detail {
namespace {

// The handle table is a static object: its destruction at the normal end of the host process
// closes the handles still open, so that a kill-on-close job ends its processes then, as Windows
// closes a dying process's handles.
struct IdentityState {
    std::mutex mutex;  // guards everything below
    std::string computerSid = DEFAULT_COMPUTER_SID;
    std::string processUser = LOCAL_SYSTEM_SID;
    std::map<ULONG_PTR, KernelObject> objects;
    ULONG_PTR nextHandle = 0x1000;
};

IdentityState& identity()
{
    static IdentityState state;
    return state;
}

// Every handle handed out is closed; the objects go after the lock is released, since a
// kill-on-close job kills its processes as it goes.
const ResetHook resetIdentity([] {
    std::map<ULONG_PTR, KernelObject> closed;
    auto& s = identity();
    std::lock_guard lock(s.mutex);
    s.computerSid = DEFAULT_COMPUTER_SID;
    s.processUser = LOCAL_SYSTEM_SID;
    closed.swap(s.objects);
});

std::string checkedSid(const std::string& sid)
{
    if (!parseSid(sid)) throw std::invalid_argument("not a SID: \"" + sid + "\"");
    return sid;
}

// One text of the identity, read or replaced under the lock.
std::string field(std::string IdentityState::*member)
{
    auto& s = identity();
    std::lock_guard lock(s.mutex);
    return s.*member;
}

void setField(std::string IdentityState::*member, const std::string& value)
{
    auto& s = identity();
    std::lock_guard lock(s.mutex);
    s.*member = value;
}

}  // namespace

HANDLE openKernelObject(KernelObject object)
{
    auto& s = identity();
    std::lock_guard lock(s.mutex);
    const ULONG_PTR handle = s.nextHandle;
    s.nextHandle += 4;
    s.objects.emplace(handle, std::move(object));
    return reinterpret_cast<HANDLE>(handle);
}

std::optional<KernelObject> findKernelObject(HANDLE handle, ObjectKind kind)
{
    auto& s = identity();
    std::lock_guard lock(s.mutex);
    const auto it = s.objects.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == s.objects.end() || it->second.kind != kind) return std::nullopt;
    return it->second;
}

bool closeKernelObject(HANDLE handle, ObjectKind kind)
{
    KernelObject closed{kind};  // destroyed after the lock is released: a job may kill then
    auto& s = identity();
    std::lock_guard lock(s.mutex);
    const auto it = s.objects.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == s.objects.end() || it->second.kind != kind) return false;
    closed = std::move(it->second);
    s.objects.erase(it);
    return true;
}

bool changeKernelObject(HANDLE handle, ObjectKind kind,
                        const std::function<void(KernelObject&)>& change)
{
    auto& s = identity();
    std::lock_guard lock(s.mutex);
    const auto it = s.objects.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == s.objects.end() || it->second.kind != kind) return false;
    change(it->second);
    return true;
}

std::string processUserSid() { return qvsim::processUserSid(); }

}  // namespace qvsim::detail

namespace qvsim {

void setComputerSid(const std::string& sid)
{
    detail::setField(&detail::IdentityState::computerSid, detail::checkedSid(sid));
}
std::string computerSid() { return detail::field(&detail::IdentityState::computerSid); }

void setProcessUserSid(const std::string& sid)
{
    detail::setField(&detail::IdentityState::processUser, detail::checkedSid(sid));
}
std::string processUserSid() { return detail::field(&detail::IdentityState::processUser); }

std::size_t openKernelHandles()
{
    auto& s = detail::identity();
    std::lock_guard lock(s.mutex);
    return s.objects.size();
}

}  // namespace qvsim
