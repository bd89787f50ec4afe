// Where qvlogonui's user commands come from: a whole script read before the session starts, or
// lines read one after the other while it runs (typed at a terminal, or arriving through a pipe
// from a program that decides what to send next by what the tiles show).
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "platform/windows_types.h"
#include "tools/logonui/script.h"
#include "tools/logonui/user_reach.h"

namespace qvlogonui {

class CommandSource {
public:
    virtual ~CommandSource() = default;
    // The script's commands before the first step (scenario, remote logon, ...); called once,
    // before the session starts. Throws ScriptError when a source that cannot ask again reads a
    // line it refuses.
    virtual const Script& header() = 0;
    // The next step; none at the end.
    virtual std::optional<ScriptStep> next() = 0;
    // The text for a "type N" that asks for it; none at the end of the input.
    virtual std::optional<std::u16string> askText(DWORD field) = 0;
    // Whether the first step selects a tile (LogonUI's own selection of the default tile is
    // then left out).
    virtual bool startsWithSelect() const = 0;
    // Why the commands ended before their input did: a line refused after the session started.
    virtual std::optional<std::string> refusal() const { return std::nullopt; }
};

// A script read whole before the session starts.
std::unique_ptr<CommandSource> wholeScript(Script script);

// Commands typed at a terminal: a prompt for each line, the header up to the first step or an
// empty line, "type N" alone asking for the text with the echo off, and a refused line reported
// on `out` for the user to type again.
std::unique_ptr<CommandSource> terminalCommands(std::istream& in, std::ostream& out,
                                                UserReach reach);

// Commands arriving through a pipe (any input that is no terminal): no prompt; each step plays
// as soon as its line has come, so the writer may wait for what a step shows before it sends the
// next. The header is read up to the first step. A refused line ends the commands: header()
// throws it, after the header refusal() names it.
std::unique_ptr<CommandSource> streamedCommands(std::istream& in, UserReach reach);

}  // namespace qvlogonui
