// qvlogonui, the LogonUI stand-in as a program:
//
//   qvlogonui [--profile FILE] [--module PATH] [--machine-root DIR] [--script FILE]
//             [--dump-serialization]
//
// Sets the simulated machine up from the profile (profile.h; the default profile without
// --profile) under the machine root (--machine-root, else $QV_MACHINE_ROOT, else a temporary
// folder removed at the end), loads the module (the product's module of the build without
// --module), plays LogonUI's calls (session.h) with the script's scenario, remote logon,
// selections, typing and submits (script.h), and prints the tiles as they show after the
// enumeration and after each selection, what became of the remote logon and of each submit,
// every call in both directions, the event log, and the end-of-session report. Each serialization
// the module hands back is one "serialization ..." line; its bytes (credential bytes) are added
// only with --dump-serialization.
//
// Exit status: 0 for a clean run; 1 when the run found a problem (the module could not be
// loaded, an exception left it, blocks or references left behind, a bad free, a module still in
// use); 2 for a bad command line, profile or script, or a machine that cannot be set up. A module
// that crashes ends the process with its signal.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace qvlogonui {

// Runs a command line (without the program name); the report goes to `out`, failures to `err`.
int runProgram(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace qvlogonui
