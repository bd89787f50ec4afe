// qvconf, the installer's stand-in on the simulated machine: it writes the configuration document
// (a JSON file) and the log level into the configuration database ".qvconf" of the program-data
// folder, as the installation does, and reads them back. The database classes of the module do
// the work (nc::ConfigurationDB), so the file is keyed with nc::getMasterKey exactly as the module
// derives it, the key component setting included, and the module opens what qvconf writes.
//
// A document is stored only when the module's reader (jsonDeserializeConfiguration) accepts it
// on this machine; a refused document, like a level outside 0..6 or a bad command line, is
// reported before the database is opened, so nothing is created or changed.
//
// Failures are raised as nc::Exception (UsageError for the command line); run() turns them into
// a message on the error stream and a non-zero exit status. Neither the key nor its component
// is ever printed; `read` prints the stored document, API secrets included, because showing
// what is stored is its job.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "runtime/exception.h"

namespace qvconf {

// A command line the tool cannot act on (code 1046).
class UsageError : public nc::Exception {
public:
    explicit UsageError(const std::string& message);
};

enum class Action { Help, Write, Read, SetLevel };

struct Command {
    Action action = Action::Help;
    std::string machineRoot;   // --machine-root; empty: the platform's own ($QV_MACHINE_ROOT)
    std::string documentPath;  // write: --config
    std::optional<int> level;  // write: --level (optional); set-level: its operand; 0..6
};

// The command in the arguments (without the program name). "--help" or "-h" anywhere asks for
// the help. Raises UsageError for an unknown command or option, a missing or repeated value, an
// option the command does not take, and a level that is not a number from 0 to 6.
Command parseCommandLine(const std::vector<std::string>& arguments);

// Sets the simulated machine's root folder to `root`, or keeps the platform's own when `root` is
// empty. Raises UsageError when there is none, nc::Exception when it is not an existing folder.
void useMachineRoot(const std::string& root);

// The text of the document file, once the module's reader has accepted it. A file that cannot
// be read, or a document the reader refuses, raises nc::Exception with the reason (the reader's
// message for a refusal).
std::string loadDocument(const std::string& path);

// Stores the document and, when given, the log level, creating the database with its schema when
// it is missing. The level must be 0..6 (parseCommandLine has checked it).
void writeConfiguration(const std::string& document, std::optional<int> level);

// What the database holds; a value without a row is empty.
struct StoredConfiguration {
    std::optional<std::string> document;
    std::optional<int> level;
};
// Reads an existing database (a missing one raises the module's ConfigurationDBException 1238).
StoredConfiguration readConfiguration();

const char* helpText();

// Runs a command line (without the program name): results and the help go to `out`, failures to
// `err` as "qvconf: " + message. Returns 0 on success, 2 for a bad command line (or no machine
// root) and 1 for any other failure.
int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace qvconf
