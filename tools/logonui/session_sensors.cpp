// The user in front of the biometric sensors during a session (tools/logonui/session.h): the
// simulated framework's own controls, which are thread-safe. Each step waits, in real time and
// within its bound, until an operation is waiting for the sensor (a tile starts listening on a
// thread of its own, some time after its selection), raises the event, and waits until the
// framework's thread has delivered what it caused (within a bound of its own), so that the next
// step sees the tile's answer under way.
#include <stdexcept>
#include <thread>

#include "platform/sim/biometrics.h"
#include "platform/sim/domain_accounts.h"
#include "platform/winbio.h"
#include "tools/logonui/session.h"

namespace qvlogonui {
namespace {

// The SID a person of a step is: "" for nobody the machine knows.
std::string sidOf(const std::string& person)
{
    if (person == kUnknownPerson) return {};
    if (person.starts_with("S-1-")) return person;
    std::string sid = qvsim::accountSid(person);
    if (sid.empty()) throw std::invalid_argument("the machine knows no account \"" + person + "\"");
    return sid;
}

// Waits until an operation of `operation` is pending; false when none was by `deadline`.
bool waitForPending(std::uint32_t operation, std::chrono::steady_clock::time_point deadline)
{
    while (qvsim::pendingBiometricOperations(operation) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// How long a step waits for the framework to deliver what its event caused, once raised.
constexpr std::chrono::seconds kDeliveryBound{10};

WINBIO_PRESENCE_CHANGE changeType(FaceChange change)
{
    switch (change) {
    case FaceChange::Arrive: return WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE;
    case FaceChange::Track: return WINBIO_PRESENCE_CHANGE_TYPE_TRACK;
    case FaceChange::Depart: return WINBIO_PRESENCE_CHANGE_TYPE_DEPART;
    case FaceChange::Recognize: break;
    }
    return WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE;
}

}  // namespace

const char* faceChangeName(FaceChange change)
{
    switch (change) {
    case FaceChange::Arrive: return "arrive";
    case FaceChange::Track: return "track";
    case FaceChange::Depart: return "depart";
    case FaceChange::Recognize: break;
    }
    return "recognize";
}

SensorStep Session::touchFinger(const std::string& person, std::chrono::milliseconds timeout) const
{
    const std::string sid = sidOf(person);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    SensorStep step;
    if (!waitForPending(WINBIO_OPERATION_IDENTIFY, deadline)) return step;
    step.reached = qvsim::touchFingerprint(sid);
    step.delivered = qvsim::waitForBiometricCompletions(kDeliveryBound);
    return step;
}

SensorStep Session::showFace(FaceChange change, const std::vector<std::string>& people,
                             std::chrono::milliseconds timeout) const
{
    if (change != FaceChange::Recognize && !people.empty())
        throw std::invalid_argument("only a recognition names who is in view");
    std::vector<std::string> sids;
    for (const auto& person : people) sids.push_back(sidOf(person));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    SensorStep step;
    if (!waitForPending(WINBIO_OPERATION_MONITOR_PRESENCE, deadline)) return step;
    step.reached = qvsim::raisePresenceChange(changeType(change), sids);
    step.delivered = qvsim::waitForBiometricCompletions(kDeliveryBound);
    return step;
}

}  // namespace qvlogonui
