/*
 * Runs one simulated logon from the command line: it reads options, profile and script, sets the
 * machine up, plays the user's steps against the module and prints what happened. All input that
 * can be checked beforehand is checked before the module is loaded, and a mistake there ends the
 * run with the usage status. The commands then come from a file, a pipe or a terminal behind one
 * interface, and Player draws them one by one, printing new submits and answering the provider's
 * events after each. Session holds the state; Player keeps only counters of what it has already
 * shown or waited for. The closing report is read after the module is unloaded, and the machine is
 * reset last.
 */
#include "tools/logonui/program.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/sim/diagnostics.h"
#include "platform/sim/domain.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "platform/sim/system_info.h"
#include "tools/logonui/command_sources.h"
#include "tools/logonui/hand_steps.h"
#include "tools/logonui/outcome_lines.h"
#include "tools/logonui/profile.h"
#include "tools/logonui/render.h"
#include "tools/logonui/script.h"
#include "tools/logonui/session.h"

#ifndef QV_DEFAULT_MODULE
// With no path from the build the default is empty, and runProgram then refuses to start unless
// --module is given.
#define QV_DEFAULT_MODULE ""
#endif

namespace qvlogonui {
namespace {

constexpr int kExitProblems = 1;
// Also returned when a piped command is refused after the session has begun, even if the run was
// clean up to there.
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
                      "credui-in NAME [PASSWORD]" (the credential dialog's
                      incoming credential), "no-user-array", "type N TEXT",
                      "choose N ITEM", "check N on|off", "click N",
                      "submit [cancel [N]]", "wait-shown N [SECONDS]",
                      "wait-text N TEXT [SECONDS]", "wait-changed [SECONDS]",
                      "key NAME touch|plug|unplug", "key NAME presence
                      touch|never|wait" (the profile's security keys),
                      "card insert|remove READER" (the profile's card of a
                      reader), "finger PERSON [SECONDS]" and "face
                      arrive|track|depart|recognize [PERSON...] [SECONDS]"
                      (the biometric sensors); "-" reads the commands from the
                      standard input, each played as its line comes: at a
                      terminal with prompts (an empty line starts the session,
                      "type N" alone asks for the text without echo); the end
                      of the input ends the session
  --dump-serialization
                      adds the bytes of each serialization the module hands back
                      to its "serialization" line (hex=...): these are credential
                      bytes, a password a client sent in clear included
  --help, -h          prints this help

The outcome says whether the LSA signed a user in, and when it did not, why
(the last submit's status text, or the LSA's status); then, in the credential
dialog, which credential its caller accepted, and each password the LSA changed.
Passwords, passcodes and answers typed are never printed.

Exit status: 0 clean run, 1 problems found, 2 bad command line, profile or script.
)";

// A type of its own so that runProgram can tell a wrong command line, which earns the hint to
// --help, from other errors, which print their message alone.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An empty optional means "not given", which lets the parser notice a repeated option and lets
// runProgram choose the defaults.
struct Options {
    std::optional<std::string> profile;
    std::optional<std::string> module;
    std::optional<std::string> machineRoot;
    std::optional<std::string> script;
    bool dumpSerialization = false;
    bool help = false;
};

// Reads the arguments from left to right and throws UsageError at the first mistake.
Options parseCommandLine(const std::vector<std::string>& arguments)
{
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--help" || option == "-h") {
            // Returns at once, so what follows --help is not looked at; a mistake before it has
            // already thrown.
            options.help = true;
            return options;
        }
        if (option == "--dump-serialization") {
            if (options.dumpSerialization) throw UsageError("option " + option + " is given twice");
            options.dumpSerialization = true;
            continue;
        }
        // Options that take a value share the code below through a pointer to the field to fill; a
        // null pointer means the word is no known option.
        std::optional<std::string>* slot = option == "--profile"        ? &options.profile
                                           : option == "--module"       ? &options.module
                                           : option == "--machine-root" ? &options.machineRoot
                                           : option == "--script"       ? &options.script
                                                                        : nullptr;
        if (slot == nullptr) throw UsageError("unknown argument '" + option + "'");
        // The next argument is taken as it stands, whatever it begins with, which is what lets
        // "--script -" name the standard input. An empty value counts as missing.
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
    // Settles on a folder in three steps: the one asked for, else the root the simulated machine
    // already names, else a new temporary one. Throws UsageError when none can be had.
    explicit MachineRoot(const std::optional<std::string>& asked)
    {
        std::string folder = asked.value_or(qvsim::machineRoot());
        if (folder.empty()) {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "qvlogonui.XXXXXX").string();
            // mkdtemp replaces the six X in place, hence the string of its own that can be written
            // to; afterwards it holds the real path.
            if (mkdtemp(pattern.data()) == nullptr)
                throw UsageError("cannot make a temporary machine root");
            // Only a folder made here is noted in temporary_, so the destructor never removes one
            // the user named.
            folder = temporary_ = pattern;
        }
        std::error_code error;
        // The error code is not looked at, because the check below decides: a folder that was
        // already there is fine, while a file of that name or a failed creation is refused.
        std::filesystem::create_directories(folder, error);
        if (!std::filesystem::is_directory(folder))
            throw UsageError("the machine root '" + folder + "' is not a folder");
        qvsim::setMachineRoot(folder);
    }
    // Uses the overload that reports through an error code, since an exception leaving a
    // destructor would end the program.
    ~MachineRoot()
    {
        std::error_code ignored;
        if (!temporary_.empty()) std::filesystem::remove_all(temporary_, ignored);
    }
    // Two copies would both remove the same temporary folder, the first while the other still
    // relied on it.
    MachineRoot(const MachineRoot&) = delete;
    MachineRoot& operator=(const MachineRoot&) = delete;

private:
    std::string temporary_;
};

// One line for the head of the output, in the form "NAME, Windows 10.0.19045, LocalSystem"; any
// other process user is shown by SID.
std::string machineText()
{
    const auto version = qvsim::osVersionRecord();
    const bool system = qvsim::processUserSid() == qvsim::LOCAL_SYSTEM_SID;
    return qvsim::computerName() + ", Windows " + std::to_string(version.majorVersion) + "." +
           std::to_string(version.minorVersion) + "." + std::to_string(version.buildNumber) +
           ", " + (system ? "LocalSystem" : "process user " + qvsim::processUserSid());
}

// Gives one line per entry, with its strings quoted so that blanks and the limits of each string
// can be seen. An empty log is stated in words, so its section is never blank.
std::string eventLogText()
{
    const auto entries = qvsim::eventLog();
    if (entries.empty()) return "  (no entries)\n";
    std::string text;
    for (const auto& entry : entries) {
        text += "  " + entry.source + ": type " + std::to_string(entry.type) + ", category " +
                std::to_string(entry.category) + ", id " + std::to_string(entry.eventId) + ":";
        for (const auto& string : entry.strings) {
            text += ' ';
            text += qvlogonui::quoted(string);
        }
        text += "\n";
    }
    return text;
}

// The domain accounts of the profile as LogonUI lists them after the local ones.
std::vector<LogonUser> profileDomainUsers(const MachineProfile& profile)
{
    // Names take the form DOMAIN\name and keep the order of the profile.
    std::vector<LogonUser> users;
    for (const auto& account : profile.domainAccounts)
        users.push_back({account.domain + "\\" + account.name, account.sid});
    return users;
}

// The filter step: each registered provider, its name and whether it stays.
std::string filterText(const FilterOutcome& outcome)
{
    std::string text = "== Filter";
    // Three cases: no result means there was no filter to ask, a failure code means its answer
    // does not count, and a success adds nothing to the heading. The provider lines follow in all
    // three.
    if (!outcome.result)
        text += ": the module made no filter, every provider stays as registered";
    else if (FAILED(*outcome.result))
        text += ": Filter answered " + hresultText(*outcome.result) +
                ", every provider stays as registered";
    text += "\n";
    if (outcome.providers.empty()) text += "  (no providers registered)\n";
    for (const auto& provider : outcome.providers)
        text += "  " + guidText(provider.clsid) + " " + qvlogonui::quoted(provider.name) + ": " +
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
    // The remaining steps stop after there are tiles to look at; null tells play() to show them
    // before it gives up.
    default: return nullptr;
    }
}

// A terminal that hangs up (its window closed) sends SIGHUP, whose default ends the program at
// once: the module would never unload, and what it keeps open, the job that ends a browser it
// started among them, would outlive the program, where Windows closes every handle of a process
// that ends. Caught, the hang-up leaves the terminal's input at its end, and the session ends as at
// the end of any input. (A handler, unlike an ignored signal, is not passed on to the programs the
// module starts.)
void endInputOnHangUp()
{
    // The word struct is needed because sigaction is also the name of the function called below.
    struct sigaction action {};
    // A lambda that captures nothing converts to the plain function pointer wanted here. It does
    // nothing: being caught is all the signal needs.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    // Lets system calls that the signal interrupts resume, where the system can do so, instead of
    // failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);
}

// Plays the session with the user's steps; prints the tiles after the enumeration, after each
// selection and after each new enumeration the provider asked for, and what each submit did,
// those the host made on its own (auto-logon) included.
class Player {
public:
    Player(Session& session, std::ostream& out) : session_(session), out_(out) {}

    // `script` holds what the commands' header set.
    void play(CommandSource& commands, const Script& script)
    {
        // An empty result means that the start went through; otherwise it holds the step that
        // failed. The outcomes below are printed in either case, as they often explain the
        // failure.
        const std::optional<StartStep> failed = session_.start();
        if (const auto outcome = session_.filterOutcome()) out_ << filterText(*outcome) << "\n";
        // The script's optional is read without a check because the session was set up from the
        // same header: there is an outcome only where there was a logon to play.
        if (const auto outcome = session_.remoteOutcome())
            out_ << renderRemote(*script.remoteLogon, *outcome) << "\n";
        if (const auto outcome = session_.credUIIncomingOutcome())
            out_ << renderCredUIIncoming(*script.credUIIncoming, *outcome) << "\n";
        if (const char* reason = failed ? noTilesReason(*failed) : nullptr) {
            out_ << "== No tiles: " << reason << "\n\n";
            return;
        }
        showTiles("as enumerated");
        showSubmits();
        // Comes after the tiles and submits are shown, so a start that failed late still prints
        // how far it got.
        if (failed) return;
        answerEvents();
        // The default tile is left alone when the script opens with its own selection, which would
        // otherwise be preceded by calls to the module that the script never asked for, and when
        // the start has already selected a tile.
        if (!commands.startsWithSelect() && !session_.selectedTile()) {
            selectDefault();
            showSubmits();
            answerEvents();
        }

        while (const auto step = commands.next()) {
            // A new enumeration may have left no tile selected, so this is asked again before each
            // step that works on a tile, not just once at the start.
            if (step->kind != ScriptStep::Kind::Select && actsOnTile(step->kind) && !session_.selectedTile())
                selectDefault();
            run(*step, commands);
            // Submits are printed before the events are answered, so the output keeps the order of
            // a submit and the new enumeration it led to.
            showSubmits();
            answerEvents();
            // Someone at a terminal or at the other end of a pipe must see the result before
            // giving the next command.
            out_ << std::flush;
        }
    }

private:
    void showTiles(const std::string& when)
    {
        out_ << "== Tiles " << when << "\n"
             << renderTiles(session_.tiles(), session_.credentialCount()) << "\n";
    }

    // The submits made since the last call.
    void showSubmits()
    {
        // The session's list only has to grow for this to work: the counter is the index of the
        // first submit not yet printed. With 2 printed and 3 in the list, only the one at index 2
        // is printed.
        const auto submits = session_.submits();
        for (; shownSubmits_ < submits.size(); ++shownSubmits_)
            out_ << renderSubmit(submits[shownSubmits_]) << "\n";
    }

    void answerEvents()
    {
        // Without a new enumeration there is nothing to print and the counter stays put, which the
        // wait-changed step relies on.
        if (!session_.processEvents()) return;
        ++answeredChanges_;
        showTiles("after a new enumeration the provider asked for");
        // The new enumeration can itself bring a submit by auto-logon, which is printed after the
        // tiles it came from.
        showSubmits();
    }

    // Without a selected tile LogonUI selects the default one.
    void selectDefault()
    {
        const auto chosen = session_.defaultSelection();
        // The provider may offer no default; nothing is selected then, and the step that follows
        // reports its own failure.
        if (!chosen) return;
        ScriptStep select;
        select.tile = *chosen;
        selectTile(select.tile);
    }

    void selectTile(std::size_t tile)
    {
        // A refused selection is printed and the script goes on; the tiles are not shown again.
        if (!session_.select(tile)) {
            out_ << "== Tile " << tile << " could not be selected\n\n";
            return;
        }
        showTiles("after selecting tile " + std::to_string(tile));
    }

    // The number of the item of the selected tile's list in `field` that `text` names: the
    // item of that text, else the only one that holds it.
    std::optional<DWORD> itemNamed(DWORD field, const std::string& text) const
    {
        const auto selected = session_.selectedTile();
        if (!selected) return std::nullopt;
        const auto tiles = session_.tiles();
        for (const auto& view : tiles[*selected].fields) {
            if (view.descriptor.id != field) continue;
            std::optional<DWORD> holding;
            std::size_t holders = 0;
            for (std::size_t i = 0; i < view.items.size(); ++i) {
                // An exact match wins at once, even where other items contain the text. Of "Card"
                // and "Card reader", "Card" gives item 0 and "reader" gives item 1, while "ar" is
                // in both and gives none.
                if (view.items[i] == text) return static_cast<DWORD>(i);
                if (view.items[i].find(text) != std::string::npos) {
                    holding = static_cast<DWORD>(i);
                    ++holders;
                }
            }
            // With two or more holders the text is ambiguous, and choosing one would hide a
            // mistake in the script.
            return holders == 1 ? holding : std::nullopt;
        }
        return std::nullopt;
    }

    // Carries out one command. A step that fails prints a line and leaves the session running, so
    // later commands are still played.
    void run(const ScriptStep& step, CommandSource& commands)
    {
        switch (step.kind) {
        case ScriptStep::Kind::Select:
            selectTile(step.tile);
            break;
        case ScriptStep::Kind::Type: {
            std::u16string text = step.text;
            if (step.askText) {
                auto asked = commands.askText(step.field);
                // No answer came, so the field is left as it is; the loop in play() finds out by
                // itself whether the commands are over.
                if (!asked) break;
                text = std::move(*asked);
            }
            if (!session_.type(step.field, text))
                out_ << "== Field " << step.field << " of the selected tile took no text\n\n";
            // Overwrites this copy of what may be a password as soon as the module has it. The
            // size is given in bytes, two for each char16_t.
            wipeBytes(text.data(), text.size() * sizeof(char16_t));
            break;
        }
        case ScriptStep::Kind::Choose: {
            // A number in the command is used as it is, 0 included, since the test is on the
            // optional and not on its value. Only without one is the item looked up by its text.
            const auto item = step.item ? step.item : itemNamed(step.field, step.itemText);
            if (!item)
                out_ << "== Field " << step.field << " of the selected tile lists no single item "
                     << qvlogonui::quoted(step.itemText) << "\n\n";
            else if (!session_.choose(step.field, *item))
                out_ << "== Item " << *item << " of field " << step.field
                     << " could not be chosen\n\n";
            break;
        }
        case ScriptStep::Kind::Check:
            if (!session_.check(step.field, step.checked))
                out_ << "== The check box in field " << step.field << " could not be "
                     << (step.checked ? "ticked" : "cleared") << "\n\n";
            break;
        case ScriptStep::Kind::Click:
            if (!session_.click(step.field))
                out_ << "== The link in field " << step.field << " refused the click\n\n";
            break;
        case ScriptStep::Kind::Submit: {
            // The count shows whether the attempt left a record. If it did, showSubmits() prints
            // it after this step; the line below is only for an attempt that has neither an
            // outcome nor a record.
            const std::size_t before = session_.submits().size();
            const auto outcome = step.cancel ? session_.submitCancellingAfter(step.cancelAfter)
                                             : session_.submit();
            if (!outcome && session_.submits().size() == before)
                out_ << (session_.selectedTile()
                             ? "== The submit ended: an exception left the module\n\n"
                             : "== Nothing to submit: no tile is selected\n\n");
            break;
        }
        case ScriptStep::Kind::WaitShown:
            // A timeout prints its line and the script goes on; on success the tiles are shown as
            // they are at that moment, since the change came from the module and not from a
            // command.
            if (!session_.waitForField(step.field, std::chrono::seconds(step.waitSeconds)))
                out_ << "== Field " << step.field << " of the selected tile did not show within "
                     << step.waitSeconds << " s\n\n";
            else
                showTiles("when field " + std::to_string(step.field) + " shows");
            break;
        case ScriptStep::Kind::WaitText:
            if (!session_.waitForText(step.field, step.itemText,
                                      std::chrono::seconds(step.waitSeconds)))
                out_ << "== Field " << step.field << " of the selected tile did not show "
                     << qvlogonui::quoted(step.itemText) << " within " << step.waitSeconds
                     << " s\n\n";
            else
                showTiles("when field " + std::to_string(step.field) + " shows " +
                          qvlogonui::quoted(step.itemText));
            break;
        case ScriptStep::Kind::WaitChanged:
            // A change the provider asked for since the last wait, and that was answered after
            // an earlier step (a card reading can end before its selection step is over), is the
            // one waited for.
            if (answeredChanges_ == waitedChanges_) {
                if (!session_.waitForCredentialsChanged(std::chrono::seconds(step.waitSeconds))) {
                    out_ << "== The provider asked for no new enumeration within "
                         << step.waitSeconds << " s\n\n";
                    break;
                }
                // Answered here and not left to play(), so that the count taken below already
                // includes this enumeration.
                answerEvents();
            }
            // Takes all changes so far at once: with 3 answered and 1 waited for, a single wait
            // passes immediately and the next one really waits.
            waitedChanges_ = answeredChanges_;
            break;
        case ScriptStep::Kind::Key:
        case ScriptStep::Kind::Card:
        case ScriptStep::Kind::Finger:
        case ScriptStep::Kind::Face:
            // The text handed back is printed whether the action worked or not, so these steps
            // need no failure line of their own.
            out_ << playHandStep(session_, step) << "\n";
            break;
        }
    }

    // Only borrowed, like the stream: both must outlive the player.
    Session& session_;
    std::ostream& out_;
    std::size_t shownSubmits_ = 0;
    // The new enumerations made for the provider's CredentialsChanged, and how many of them the
    // script's wait-changed steps have taken.
    std::size_t answeredChanges_ = 0;
    std::size_t waitedChanges_ = 0;
};

}  // namespace

// Sets up, plays and reports one run, and returns the exit status. Errors go to `err`, the report
// to `out`. The setup is one block under a single handler, so every failure in it ends the same
// way, before a session exists.
int runProgram(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err)
{
    Options options;
    MachineProfile profile;
    UserReach reach;
    AppliedProfile applied;
    Script script;
    // Declared out here, and optional, so that it can be made inside the try block and still
    // outlive the session: locals go in reverse order, so a temporary root is removed only after
    // the commands and the session are gone.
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
        // Taken from the profile before any command is read, because each kind of command source
        // that parses text needs it.
        reach = userReach(profile);
        // Read before the root folder is made, so a mistake in the script leaves nothing behind on
        // disk. Commands from the standard input are parsed later, by their own source.
        if (options.script && *options.script != "-") script = loadScript(*options.script, reach);
        // The root must stand before the profile is applied, so that what the profile sets up
        // belongs to this machine folder and not to another.
        root.emplace(options.machineRoot);
        applied = applyProfile(profile);
    } catch (const std::exception& e) {
        err << "qvlogonui: " << e.what() << "\n";
        // The hint is for command-line mistakes only; a faulty profile or script has already been
        // named by its message.
        if (dynamic_cast<const UsageError*>(&e) != nullptr) err << "(qvlogonui --help)\n";
        return kExitUsage;
    }

    std::unique_ptr<CommandSource> commands;
    // Comparing an optional with text is false when it is empty, so a run without --script ends up
    // in the last branch with an empty script. Prompts are for a real terminal only; a pipe gets
    // none.
    if (options.script == "-" && isatty(STDIN_FILENO)) {
        endInputOnHangUp();
        commands = terminalCommands(std::cin, out, reach);
    }
    else if (options.script == "-")
        commands = streamedCommands(std::cin, reach);
    else
        commands = wholeScript(std::move(script));
    // A pointer because the header has to be fetched inside the try block and used after it, and a
    // reference cannot be bound later. The header stays with the command source, which therefore
    // has to live as long as it is used.
    const Script* read = nullptr;
    try {
        // With commands from the standard input this is where the opening ones are read, so a
        // mistake in them still ends the run before the module is loaded.
        read = &commands->header();
    } catch (const ScriptError& e) {
        err << "qvlogonui: " << e.what() << "\n";
        return kExitUsage;
    }
    const Script& header = *read;

    SessionOptions sessionOptions;
    sessionOptions.modulePath = *options.module;
    sessionOptions.scenario = header.scenario;
    sessionOptions.scenarioFlags = header.scenarioFlags;
    sessionOptions.filterStartValues = header.filterStartValues;
    sessionOptions.remoteLogon = header.remoteLogon;
    sessionOptions.keepSerializationBytes = options.dumpSerialization;
    // Either side can turn the user array off: the profile for the machine, or the script with
    // "no-user-array".
    sessionOptions.playUserArray = profile.userArray && header.userArray;
    sessionOptions.arrayUsers = machineUsers(profileDomainUsers(profile));
    // Moved, as nothing below reads the applied profile again.
    sessionOptions.readerCards = std::move(applied.readerCards);
    sessionOptions.credUIIncoming = header.credUIIncoming;
    out << "qvlogonui: " << sessionOptions.modulePath << "\n"
        << "machine: " << machineText() << "\n"
        << "scenario: " << scenarioText(header.scenario) << ", flags "
        << hexText(header.scenarioFlags) << "\n\n"
        << std::flush;  // what ran, even when the module then crashes the process

    Session session(sessionOptions);
    Player(session, out).play(*commands, header);
    // Unloaded before anything is reported, so that the calls, the event log and the report
    // printed below take in what the module does, or fails to do, on its way out.
    session.unload();

    out << signInTimesText(
        {session.firstTileShown(), session.signInSpans(), peakResidentKilobytes()});
    out << "== Calls (> into the module, < into LogonUI)\n"
        << renderCalls(session.log().records()) << "\n"
        << "== Event log\n"
        << eventLogText() << "\n"
        << "== Outcome\n"
        << renderReport(session.report()) << outcomeLines(session);
    // A failed sign-in alone does not decide the status; it follows from whether the report is
    // clean.
    int status = session.report().clean() ? 0 : kExitProblems;
    // A piped line refused after the session started ended the commands there.
    if (const auto refusal = commands->refusal()) {
        err << "qvlogonui: " << *refusal << "\n";
        status = kExitUsage;
    }
    // The simulated machine's threads end here, the biometric framework's among them, which ran
    // the module's callbacks and holds OpenSSL's per-thread state from them: ended at the
    // process's exit, after OpenSSL's own clean-up, they would leave that state unfreed.
    qvsim::reset();
    return status;
}

}  // namespace qvlogonui
