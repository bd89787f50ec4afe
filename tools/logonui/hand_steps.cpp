/*
 * Turns one scripted action of the user's hands, finger or face into a call on the session, and
 * its outcome into one line of text. playHandStep picks the helper by the step's kind, adds the
 * line end, and turns a refusal by the machine into a line of its own, so that the refusal does
 * not end the run.
 */
#include "tools/logonui/hand_steps.h"

#include <chrono>
#include <stdexcept>

#include "tools/logonui/call_log.h"

namespace qvlogonui {
namespace {

const char* presenceName(qvsim::SecurityKeyPresence presence)
{
    switch (presence) {
    case qvsim::SecurityKeyPresence::Touch: return "touch";
    case qvsim::SecurityKeyPresence::Wait: return "wait";
    case qvsim::SecurityKeyPresence::Never: return "never";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new presence is not handled.
    return "?";
}

std::string keyStep(const Session& session, const ScriptStep& step)
{
    const std::string key = "== Key " + qvlogonui::quoted(step.device);
    switch (step.keyAction) {
    case ScriptStep::KeyAction::Touch:
        // The returned flag tells whether a waiting request used the touch at once or the touch is
        // kept for later.
        return key + (session.touchSecurityKey(step.device)
                          ? " touched: the request waiting for presence took it"
                          : " touched: kept for the next request that asks for presence");
    case ScriptStep::KeyAction::Plug:
        session.plugSecurityKey(step.device);
        return key + " plugged in";
    case ScriptStep::KeyAction::Unplug:
        session.unplugSecurityKey(step.device);
        return key + " pulled out";
    case ScriptStep::KeyAction::Presence:
        session.setSecurityKeyPresence(step.device, step.presence);
        return key + " gives presence: " + presenceName(step.presence);
    }
    return key;
}

// "1 identification(s) ended", with what did not come within the bound.
std::string sensorResult(const SensorStep& played, const char* reached, const ScriptStep& step)
{
    // Zero reached means that nothing was waiting within the step's bound, so `delivered` plays no
    // part. With 2 reached and `delivered` false, the text is ": 2 identification(s) ended, not
    // all delivered yet".
    if (played.reached == 0)
        return std::string(": no ") + (step.kind == ScriptStep::Kind::Finger ? "identification"
                                                                            : "presence watch") +
               " was waiting within " + std::to_string(step.waitSeconds) + " s";
    return ": " + std::to_string(played.reached) + " " + reached +
           (played.delivered ? "" : ", not all delivered yet");
}

std::string sensorStep(const Session& session, const ScriptStep& step)
{
    const std::chrono::seconds bound(step.waitSeconds);
    if (step.kind == ScriptStep::Kind::Finger)
        return "== Finger of " + qvlogonui::quoted(step.people.front()) + " on the reader" +
               sensorResult(session.touchFinger(step.people.front(), bound),
                            "identification(s) ended", step);
    std::string text = "== Face " + qvlogonui::quoted(faceChangeName(step.faceChange));
    // Two people give ("demo", "unknown"); a single one gets both brackets in the same pass, and
    // an empty list adds nothing.
    for (std::size_t i = 0; i < step.people.size(); ++i)
        text += (i == 0 ? " (" : ", ") + qvlogonui::quoted(step.people[i]) +
                (i + 1 == step.people.size() ? ")" : "");
    return text + " in front of the camera" +
           sensorResult(session.showFace(step.faceChange, step.people, bound),
                        "presence watch(es) told", step);
}

}  // namespace

std::string playHandStep(const Session& session, const ScriptStep& step)
{
    try {
        if (step.kind == ScriptStep::Kind::Key) return keyStep(session, step) + "\n";
        if (step.kind == ScriptStep::Kind::Finger || step.kind == ScriptStep::Kind::Face)
            return sensorStep(session, step) + "\n";
        // Any kind not handled above is played as a card step, so callers must pass only key,
        // card, finger and face steps.
        if (step.insert) {
            session.insertCard(step.device);
            return "== Card put into " + qvlogonui::quoted(step.device) + "\n";
        }
        session.removeCard(step.device);
        return "== Card taken out of " + qvlogonui::quoted(step.device) + "\n";
    } catch (const std::invalid_argument& e) {
        return "== Line " + std::to_string(step.line) + " refused by the machine: " + e.what() + "\n";
    }
}

}  // namespace qvlogonui
