/*
 * Turns a command line into one action on the simulated machine's configuration database and
 * reports the outcome as an exit status. run() drives it: the arguments are parsed in full, then
 * the machine root is set, and then the chosen action reads or writes the database. The root has
 * to come before any database access, since the database lies in a folder beneath it. Checks sit
 * ahead of writes throughout, and failures travel as exceptions up to run(), which turns them into
 * a message and a status.
 */
#include "tools/qvconf/qvconf.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include "platform/sim/machine.h"
#include "runtime/error_codes.h"
#include "runtime/log.h"
#include "storage/config_database.h"
#include "storage/configuration_reader.h"

namespace qvconf {
namespace {

using nc::ConfigurationDB;

// Any open mode other than OPEN_EXISTING creates a missing file with its schema.
constexpr int kCreateWhenMissing = 0;

// These bounds decide what parseLevel accepts. Its error message and the help text spell out 0 to
// 6 by hand, so a change to the range has to be made there too.
constexpr int kLowestLevel = nc::logging::OFF;
constexpr int kHighestLevel = nc::logging::XTRCE;

constexpr int kExitFailure = 1;
// Given for a UsageError, including the one for a missing machine root; other exceptions that
// run() catches give kExitFailure.
constexpr int kExitUsage = 2;

constexpr const char* kHelp =
    R"(Usage: qvconf [--machine-root DIR] COMMAND

Stands in for the installer: writes and reads the configuration database .qvconf
in the program-data folder of the simulated machine, keyed with the machine's
master key as the module derives it. The key is never printed.

Commands:
  write --config FILE [--level N]
        Checks the configuration document in FILE (JSON) with the module's reader
        and stores it, and the log level N when given. Creates the database when
        it is missing. A refused document or level writes nothing.
  read  Prints the stored log level and the stored document. The document is
        printed as stored, API secrets included: showing it is this command's job.
  set-level N
        Stores the log level N in an existing database.

Options:
  --machine-root DIR  root folder of the simulated machine (default: $QV_MACHINE_ROOT)
  --help, -h          prints this help

Log levels: 0 OFF, 1 ERROR, 2 WARN, 3 INFO, 4 DEBUG, 5 TRACE, 6 XTRCE.
Exit status: 0 success, 1 failure, 2 bad command line or no machine root.
)";

// A command-line token that names an option; "-1" and the like are operands (a level).
bool isOption(const std::string& token) { return token.starts_with("--") || token == "-h"; }

int parseLevel(const std::string& text)
{
    int level = -1;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, level);
    // The whole text must be one number: "3" passes, "3x" stops short of the end, and a number too
    // big for an int sets the error. The check for a minus sign also refuses "-0", which would
    // otherwise parse as 0. The emptiness test stands first because text[0] is read right after
    // it.
    if (text.empty() || text[0] == '-' || error != std::errc() || stop != end ||
        level < kLowestLevel || level > kHighestLevel)
        throw UsageError("the log level must be a number from 0 to 6, not '" + text + "'");
    return level;
}

// Stores an option's value; an option given twice is refused rather than one of them ignored.
void takeValue(std::optional<std::string>& slot, const std::string& option,
               const std::string& value)
{
    if (slot) throw UsageError("option " + option + " is given twice");
    slot = value;
}

// Tests whether the option was given at all, so one passed with an empty value is refused as well.
void refuseOption(const std::optional<std::string>& value, const char* option,
                  const std::string& command)
{
    if (value) throw UsageError(std::string("option ") + option + " does not apply to " + command);
}

struct FileCloser {
    // unique_ptr does not call its deleter on a null pointer, so a failed fopen never gets to
    // fclose.
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Takes the error number as an argument, so errno is read at the point of failure, before building
// the message can change it.
[[noreturn]] void throwUnreadable(const std::string& path, int error)
{
    throw nc::Exception(nc::err::fromErrno(static_cast<unsigned>(error)),
                        "unable to read the configuration document '" + path +
                            "': " + std::generic_category().message(error));
}

std::string readFile(const std::string& path)
{
    // Binary mode keeps the bytes as they are in the file, which matters because this text is what
    // gets stored.
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) throwUnreadable(path, errno);
    std::string text;
    char buffer[4096];
    std::size_t count = 0;
    // A file of 10000 bytes arrives as 4096, 4096 and 1808; the next read returns 0 and ends the
    // loop. An empty file gives an empty text.
    while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
        text.append(buffer, count);
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart, so a
    // file that was cut short by an error is not taken for a complete one.
    if (std::ferror(file.get())) throwUnreadable(path, errno);
    return text;
}

// Keeps the code it is given, so a caller sees why the document was refused and not just that it
// was.
[[noreturn]] void throwRefused(const std::string& path, std::int32_t code, const char* reason)
{
    throw nc::Exception(code, "the configuration document '" + path + "' is refused: " + reason);
}

void printConfiguration(const StoredConfiguration& stored, std::ostream& out)
{
    out << ConfigurationDB::LOGGING_LEVEL_KEY << ": ";
    if (stored.level)
        out << *stored.level << " (" << nc::logging::levelName(*stored.level) << ")\n";
    else
        out << "(not set)\n";
    out << ConfigurationDB::CONFIGURATION_KEY << ":";
    if (!stored.document) {
        out << " (not set)\n";
        return;
    }
    out << '\n' << *stored.document;
    // Adds a line end only when the document lacks one, so the output finishes with a line break
    // without doubling one already there.
    if (!stored.document->ends_with('\n')) out << '\n';
}

}  // namespace

UsageError::UsageError(const std::string& message) : nc::Exception(nc::err::QV_EINVAL, message) {}

Command parseCommandLine(const std::vector<std::string>& arguments)
{
    std::optional<std::string> root;
    std::optional<std::string> document;
    std::optional<std::string> level;
    std::vector<std::string> operands;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& token = arguments[i];
        // Help ends the parsing at once: the tokens after it are not looked at, and no command is
        // needed.
        if (token == "--help" || token == "-h") return Command{};
        if (!isOption(token)) {
            operands.push_back(token);
            continue;
        }
        std::optional<std::string>* slot = token == "--machine-root" ? &root
                                           : token == "--config"     ? &document
                                           : token == "--level"      ? &level
                                                                     : nullptr;
        if (slot == nullptr) throw UsageError("unknown option '" + token + "'");
        if (i + 1 == arguments.size()) throw UsageError("option " + token + " needs a value");
        // The increment steps over the value, so the loop does not read it again as an option or
        // an operand.
        takeValue(*slot, token, arguments[++i]);
    }
    if (operands.empty()) throw UsageError("no command given");
    // An empty machineRoot in Command means the option was not given, so an explicitly empty value
    // is refused here instead of silently falling back to the platform's root.
    if (root && root->empty()) throw UsageError("option --machine-root needs a folder");

    Command command;
    command.machineRoot = root.value_or("");
    const std::string& name = operands[0];
    // How many operands the command uses, its own name included. Anything beyond is refused below
    // by name: for "set-level 3 4" the count is 2 and operands[2], "4", is reported.
    std::size_t operandCount = 1;
    if (name == "write") {
        command.action = Action::Write;
        if (!document) throw UsageError("write needs --config FILE");
        command.documentPath = *document;
        if (level) command.level = parseLevel(*level);
    } else if (name == "read") {
        command.action = Action::Read;
        refuseOption(document, "--config", name);
        refuseOption(level, "--level", name);
    } else if (name == "set-level") {
        command.action = Action::SetLevel;
        refuseOption(document, "--config", name);
        refuseOption(level, "--level", name);
        if (operands.size() < 2) throw UsageError("set-level needs a level N");
        command.level = parseLevel(operands[1]);
        operandCount = 2;
    } else {
        throw UsageError("unknown command '" + name + "'");
    }
    if (operands.size() > operandCount)
        throw UsageError("unexpected argument '" + operands[operandCount] + "'");
    return command;
}

void useMachineRoot(const std::string& root)
{
    const std::string folder = root.empty() ? qvsim::machineRoot() : root;
    if (folder.empty())
        throw UsageError("no machine root: pass --machine-root or set QV_MACHINE_ROOT");
    std::error_code error;
    // With the error_code overload a missing or inaccessible path gives false instead of a
    // filesystem exception, so it ends in the same message as a path that is a plain file.
    if (!std::filesystem::is_directory(folder, error))
        throw nc::Exception(nc::err::QV_ENOTDIR,
                            "the machine root '" + folder + "' is not a folder");
    // Also makes the machine's ProgramData folder when the root has none yet.
    qvsim::setMachineRoot(folder);
}

std::string loadDocument(const std::string& path)
{
    std::string text = readFile(path);
    try {
        // Called for its checks alone: the parsed result is dropped, and the text is returned
        // exactly as it was read.
        jsonDeserializeConfiguration(text);
    } catch (const nc::Exception& e) {
        throwRefused(path, e.getCode(), e.what());
    } catch (const std::invalid_argument& e) {
        // A numeric text without a number: the reader passes the conversion's error on as it is.
        throwRefused(path, nc::err::QV_EINVAL, e.what());
    } catch (const std::out_of_range& e) {
        // A number too large for its type arrives as this exception and gets a code of its own,
        // apart from text that holds no number.
        throwRefused(path, nc::err::QV_EOUTOFRANGE, e.what());
    }
    return text;
}

void writeConfiguration(const std::string& document, std::optional<int> level)
{
    // Opening may already create the file, so the document and the level must be checked before
    // this function is called; it checks neither.
    ConfigurationDB database(kCreateWhenMissing);
    database.set<std::string>(ConfigurationDB::CONFIGURATION_KEY, document);
    // Without a level, one stored earlier is left as it is.
    if (level) database.set_logging_level(*level);
}

StoredConfiguration readConfiguration()
{
    ConfigurationDB database(ConfigurationDB::OPEN_EXISTING);
    StoredConfiguration stored;
    // A missing row is a normal state here, so existence is tested first and the field stays
    // empty; printConfiguration then shows "(not set)".
    if (database.exists(ConfigurationDB::CONFIGURATION_KEY))
        stored.document = database.get<std::string>(ConfigurationDB::CONFIGURATION_KEY);
    if (database.exists(ConfigurationDB::LOGGING_LEVEL_KEY))
        stored.level = database.get_logging_level();
    return stored;
}

const char* helpText() { return kHelp; }

int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err)
{
    try {
        const Command command = parseCommandLine(arguments);
        // Answered before the machine root is touched, so the help works on a machine where none
        // is set.
        if (command.action == Action::Help) {
            out << kHelp;
            return 0;
        }
        useMachineRoot(command.machineRoot);
        switch (command.action) {
        case Action::Write:
            // The argument is evaluated first: when loadDocument throws, writeConfiguration is
            // never entered and no database is opened or created.
            writeConfiguration(loadDocument(command.documentPath), command.level);
            break;
        case Action::Read:
            printConfiguration(readConfiguration(), out);
            break;
        case Action::SetLevel:
            // The level can be dereferenced unchecked because parseCommandLine fills it for each
            // set-level command it accepts.
            nc::setLoggingLevel(*command.level);
            break;
        case Action::Help:
            break;
        }
        return 0;
    } catch (const UsageError& e) {
        // This handler has to stay ahead of the general one, which would also take a UsageError
        // and answer with status 1 and no hint about the help.
        err << "qvconf: " << e.what() << "\nTry 'qvconf --help'.\n";
        return kExitUsage;
    } catch (const std::exception& e) {
        err << "qvconf: " << e.what() << '\n';
        return kExitFailure;
    }
}

}  // namespace qvconf
