#include "tools/logonui/program.h"

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "platform/sim/diagnostics.h"
#include "platform/sim/domain.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "platform/sim/system_info.h"
#include "tools/logonui/profile.h"
#include "tools/logonui/render.h"
#include "tools/logonui/script.h"
#include "tools/logonui/session.h"

#ifndef QV_DEFAULT_MODULE
#define QV_DEFAULT_MODULE ""
#endif

namespace qvlogonui {
namespace {

constexpr int kExitProblems = 1;
constexpr int kExitUsage = 2;

constexpr const char* kHelp =
    R"(Usage: qvlogonui [--profile FILE] [--module PATH] [--machine-root DIR] [--script FILE]
                 [--dump-serialization]

Stands in for LogonUI: sets the simulated machine up from a machine profile, loads
the credential-provider module and drives it as LogonUI does, then prints the
tiles as they show, every call between LogonUI and the module, the event log and
what the module left behind.

Options:
  --profile FILE      machine profile (JSON); default: the built-in profile
  --module PATH       the module to load; default: the product's module of the build
  --machine-root DIR  root folder of the simulated machine, made when missing
                      (default: $QV_MACHINE_ROOT, else a temporary folder)
  --script FILE       what the user does: "scenario NAME [FLAGS]", "select N",
                      "filter-start V..." (the filter's rgbAllow start values),
                      "remote KIND ..." (a Remote Desktop client's logon),
                      "type N TEXT" and "submit [cancel]"
  --dump-serialization
                      adds the bytes of each serialization the module hands back
                      to its "serialization" line (hex=...): these are credential
                      bytes, a password a client sent in clear included
  --help, -h          prints this help

Exit status: 0 clean run, 1 problems found, 2 bad command line, profile or script.
)";

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    std::optional<std::string> profile;
    std::optional<std::string> module;
    std::optional<std::string> machineRoot;
    std::optional<std::string> script;
    bool dumpSerialization = false;
    bool help = false;
};

Options parseCommandLine(const std::vector<std::string>& arguments)
{
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--help" || option == "-h") {
            options.help = true;
            return options;
        }
        if (option == "--dump-serialization") {
            if (options.dumpSerialization) throw UsageError("option " + option + " is given twice");
            options.dumpSerialization = true;
            continue;
        }
        std::optional<std::string>* slot = option == "--profile"        ? &options.profile
                                           : option == "--module"       ? &options.module
                                           : option == "--machine-root" ? &options.machineRoot
                                           : option == "--script"       ? &options.script
                                                                        : nullptr;
        if (slot == nullptr) throw UsageError("unknown argument '" + option + "'");
        if (i + 1 == arguments.size() || arguments[i + 1].empty())
            throw UsageError("option " + option + " needs a value");
        if (*slot) throw UsageError("option " + option + " is given twice");
        *slot = arguments[++i];
    }
    return options;
}

// The machine's root folder: the one asked for (made when missing), or a temporary one that is
// removed when the object goes.
class MachineRoot {
public:
    explicit MachineRoot(const std::optional<std::string>& asked)
    {
        std::string folder = asked.value_or(qvsim::machineRoot());
        if (folder.empty()) {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "qvlogonui.XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr)
                throw UsageError("cannot make a temporary machine root");
            folder = temporary_ = pattern;
        }
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (!std::filesystem::is_directory(folder))
            throw UsageError("the machine root '" + folder + "' is not a folder");
        qvsim::setMachineRoot(folder);
    }
    ~MachineRoot()
    {
        std::error_code ignored;
        if (!temporary_.empty()) std::filesystem::remove_all(temporary_, ignored);
    }
    MachineRoot(const MachineRoot&) = delete;
    MachineRoot& operator=(const MachineRoot&) = delete;

private:
    std::string temporary_;
};

std::string machineText()
{
    const auto version = qvsim::osVersionRecord();
    const bool system = qvsim::processUserSid() == qvsim::LOCAL_SYSTEM_SID;
    return qvsim::computerName() + ", Windows " + std::to_string(version.majorVersion) + "." +
           std::to_string(version.minorVersion) + "." + std::to_string(version.buildNumber) +
           ", " + (system ? "LocalSystem" : "process user " + qvsim::processUserSid());
}

std::string eventLogText()
{
    const auto entries = qvsim::eventLog();
    if (entries.empty()) return "  (no entries)\n";
    std::string text;
    for (const auto& entry : entries) {
        text += "  " + entry.source + ": type " + std::to_string(entry.type) + ", category " +
                std::to_string(entry.category) + ", id " + std::to_string(entry.eventId) + ":";
        for (const auto& string : entry.strings) text += " " + quoted(string);
        text += "\n";
    }
    return text;
}

// The filter step: each registered provider, its name and whether it stays.
std::string filterText(const FilterOutcome& outcome)
{
    std::string text = "== Filter";
    if (!outcome.result)
        text += ": the module made no filter, every provider stays as registered";
    else if (FAILED(*outcome.result))
        text += ": Filter answered " + hresultText(*outcome.result) +
                ", every provider stays as registered";
    text += "\n";
    if (outcome.providers.empty()) text += "  (no providers registered)\n";
    for (const auto& provider : outcome.providers)
        text += "  " + guidText(provider.clsid) + " " + quoted(provider.name) + ": " +
                (provider.allowed != FALSE ? "stays" : "hidden") + "\n";
    return text;
}

// Why there are no tiles to show when Session::start() stopped at `step`; none when the tiles
// read so far are shown.
const char* noTilesReason(StartStep step)
{
    switch (step) {
    case StartStep::Load: return "the module could not be loaded";
    case StartStep::Filter: return "the filter hid the provider";
    case StartStep::CreateProvider: return "the module handed out no provider";
    case StartStep::SetUsageScenario: return "the provider refused the usage scenario";
    default: return nullptr;
    }
}

// Plays the session with the script's steps; prints the tiles after the enumeration, after each
// selection and after each new enumeration the provider asked for, and what each submit did.
void play(Session& session, const Script& script, std::ostream& out)
{
    const auto showTiles = [&](const std::string& when) {
        out << "== Tiles " << when << "\n"
            << renderTiles(session.tiles(), session.credentialCount()) << "\n";
    };
    const auto answerEvents = [&] {
        if (session.processEvents()) showTiles("after a new enumeration the provider asked for");
    };
    const std::optional<StartStep> failed = session.start();
    if (const auto outcome = session.filterOutcome()) out << filterText(*outcome) << "\n";
    if (const auto outcome = session.remoteOutcome())
        out << renderRemote(*script.remoteLogon, *outcome) << "\n";
    if (const char* reason = failed ? noTilesReason(*failed) : nullptr) {
        out << "== No tiles: " << reason << "\n\n";
        return;
    }
    showTiles("as enumerated");
    if (failed) return;
    answerEvents();

    // Without a select first, LogonUI selects the default tile.
    std::vector<ScriptStep> steps = script.steps;
    if (steps.empty() || steps.front().kind != ScriptStep::Kind::Select)
        if (const auto chosen = session.defaultSelection()) {
            ScriptStep select;
            select.tile = *chosen;
            steps.insert(steps.begin(), select);
        }
    for (const ScriptStep& step : steps) {
        switch (step.kind) {
        case ScriptStep::Kind::Select:
            if (!session.select(step.tile)) {
                out << "== Tile " << step.tile << " could not be selected\n\n";
                continue;
            }
            showTiles("after selecting tile " + std::to_string(step.tile));
            break;
        case ScriptStep::Kind::Type:
            if (!session.type(step.field, step.text))
                out << "== Field " << step.field << " of the selected tile took no text\n\n";
            break;
        case ScriptStep::Kind::Submit:
            if (const auto outcome = session.submit(step.cancel))
                out << renderSubmit(*outcome) << "\n";
            else if (session.selectedTile())
                out << "== The submit ended: an exception left the module\n\n";
            else
                out << "== Nothing to submit: no tile is selected\n\n";
            break;
        }
        answerEvents();
    }
}

}  // namespace

int runProgram(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err)
{
    Options options;
    MachineProfile profile;
    Script script;
    std::optional<MachineRoot> root;
    try {
        options = parseCommandLine(arguments);
        if (options.help) {
            out << kHelp;
            return 0;
        }
        if (!options.module) options.module = QV_DEFAULT_MODULE;
        if (options.module->empty())
            throw UsageError("no module: this build has none, pass --module PATH");
        profile = options.profile ? loadProfile(*options.profile)
                                  : parseProfile(defaultProfileText());
        if (options.script) script = loadScript(*options.script);
        root.emplace(options.machineRoot);
        applyProfile(profile);
    } catch (const std::exception& e) {
        err << "qvlogonui: " << e.what() << "\n";
        if (dynamic_cast<const UsageError*>(&e) != nullptr) err << "(qvlogonui --help)\n";
        return kExitUsage;
    }

    SessionOptions sessionOptions;
    sessionOptions.modulePath = *options.module;
    sessionOptions.scenario = script.scenario;
    sessionOptions.scenarioFlags = script.scenarioFlags;
    sessionOptions.filterStartValues = script.filterStartValues;
    sessionOptions.remoteLogon = script.remoteLogon;
    sessionOptions.keepSerializationBytes = options.dumpSerialization;
    out << "qvlogonui: " << sessionOptions.modulePath << "\n"
        << "machine: " << machineText() << "\n"
        << "scenario: " << scenarioText(script.scenario) << ", flags "
        << hexText(script.scenarioFlags) << "\n\n"
        << std::flush;  // what ran, even when the module then crashes the process

    Session session(sessionOptions);
    play(session, script, out);
    session.unload();

    out << signInTimesText(session.signInSpans());
    out << "== Calls (> into the module, < into LogonUI)\n"
        << renderCalls(session.log().records()) << "\n"
        << "== Event log\n"
        << eventLogText() << "\n"
        << "== Outcome\n"
        << renderReport(session.report());
    return session.report().clean() ? 0 : kExitProblems;
}

}  // namespace qvlogonui
