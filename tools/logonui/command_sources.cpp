#include "tools/logonui/command_sources.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

#include <istream>
#include <ostream>
#include <utility>

#include "platform/text.h"
#include "tools/logonui/secret_bytes.h"

namespace qvlogonui {
namespace {

class WholeScript final : public CommandSource {
public:
    explicit WholeScript(Script script) : script_(std::move(script)) {}
    const Script& header() override { return script_; }
    std::optional<ScriptStep> next() override
    {
        if (at_ == script_.steps.size()) return std::nullopt;
        return script_.steps[at_++];
    }
    std::optional<std::u16string> askText(DWORD) override { return std::nullopt; }
    bool startsWithSelect() const override
    {
        return !script_.steps.empty() && script_.steps.front().kind == ScriptStep::Kind::Select;
    }

private:
    Script script_;
    std::size_t at_ = 0;
};

// The terminal's settings from before the echo went off, for a signal that ends the program at
// the password prompt (Ctrl-C, or the run that started it ending): its handler puts them back,
// as only async-signal-safe calls may, and the signal then ends the program as it would have.
termios echoSaved{};
volatile std::sig_atomic_t echoOffActive = 0;

extern "C" void restoreEchoAndEnd(int signal)
{
    if (echoOffActive != 0) tcsetattr(STDIN_FILENO, TCSANOW, &echoSaved);
    ::signal(signal, SIG_DFL);
    raise(signal);
}

// Turns the terminal's echo off while it lives (when the input is a terminal); a SIGINT or
// SIGTERM meanwhile turns it on again before it ends the program, so the user's shell echoes.
class EchoOff {
public:
    EchoOff()
    {
        if (tcgetattr(STDIN_FILENO, &echoSaved) != 0) return;
        termios quiet = echoSaved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        struct sigaction restoring {};
        restoring.sa_handler = restoreEchoAndEnd;
        sigemptyset(&restoring.sa_mask);
        sigaction(SIGINT, &restoring, &previousInt_);
        sigaction(SIGTERM, &restoring, &previousTerm_);
        echoOffActive = 1;
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
        if (!active_) echoOffActive = 0;
    }
    ~EchoOff()
    {
        if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &echoSaved);
        echoOffActive = 0;
        sigaction(SIGINT, &previousInt_, nullptr);
        sigaction(SIGTERM, &previousTerm_, nullptr);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    bool active_ = false;
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
};

// A line read from the input, wiped when it goes: it may hold a password.
class ReadLine {
public:
    ReadLine() { text.reserve(256); }  // most lines fit: no grown copy is left unwiped
    ~ReadLine() { wipeBytes(text.data(), text.size()); }
    ReadLine(const ReadLine&) = delete;
    ReadLine& operator=(const ReadLine&) = delete;

    std::string text;
};

// Commands read line by line while the session runs, from a terminal (`out` set: prompts, and a
// refused line is reported there for the user to type again) or from a pipe (no prompts; a
// refused line ends the commands).
class LineCommands final : public CommandSource {
public:
    LineCommands(std::istream& in, std::ostream* out, UserReach reach)
        : in_(in), out_(out), parser_(out != nullptr, std::move(reach))
    {
    }

    const Script& header() override
    {
        if (out_ != nullptr)
            *out_ << "Commands before the tiles show: scenario, filter-start, remote, credui-in,\n"
                     "no-user-array; an empty line (or the first select, type, choose, check, click,\n"
                     "submit, wait-shown, wait-text, wait-changed, key, card, finger or face) shows\n"
                     "the tiles.\n";
        while (true) {
            ReadLine line;
            if (!read("qvlogonui (setup)> ", line)) break;
            const bool blank = line.text.find_first_not_of(" \t\r") == std::string::npos;
            if (take(line)) break;
            if (refused_) throw ScriptError(*refused_);
            // Only a person needs a way to see the tiles before typing a step.
            if (blank && out_ != nullptr) break;
        }
        headerRead_ = true;
        return parser_.script();
    }

    std::optional<ScriptStep> next() override
    {
        while (pending_ == parser_.script().steps.size()) {
            if (refused_) return std::nullopt;
            ReadLine line;
            if (!read("qvlogonui> ", line)) return std::nullopt;
            take(line);
        }
        return parser_.script().steps[pending_++];
    }

    bool startsWithSelect() const override
    {
        // The user at a terminal sees the tiles first: LogonUI's default selection comes before
        // any command. A pipe's first step is known once the header is read.
        if (out_ != nullptr || !headerRead_) return false;
        const auto& steps = parser_.script().steps;
        return !steps.empty() && steps.front().kind == ScriptStep::Kind::Select;
    }

    std::optional<std::u16string> askText(DWORD field) override
    {
        // The parser of a pipe's lines refuses "type N" without a text.
        if (out_ == nullptr) return std::nullopt;
        *out_ << "text for field " << field << " (not shown): " << std::flush;
        ReadLine line;
        {
            EchoOff quiet;
            if (!std::getline(in_, line.text)) return std::nullopt;
        }
        *out_ << "\n";
        return qvplatform::toWide(line.text);
    }

    std::optional<std::string> refusal() const override { return refused_; }

private:
    bool read(const char* prompt, ReadLine& line)
    {
        if (out_ != nullptr) *out_ << prompt << std::flush;
        if (std::getline(in_, line.text)) return true;
        if (out_ != nullptr) *out_ << "\n";
        return false;
    }

    // Parses a line; true when it added a step. A refused line is reported at a terminal and
    // kept as the end of a pipe's commands.
    bool take(const ReadLine& line)
    {
        try {
            return parser_.addLine(line.text);
        } catch (const ScriptError& e) {
            if (out_ != nullptr)
                *out_ << e.what() << "\n";
            else
                refused_ = e.what();
            return false;
        }
    }

    std::istream& in_;
    std::ostream* out_;
    ScriptParser parser_;
    std::size_t pending_ = 0;
    bool headerRead_ = false;
    std::optional<std::string> refused_;
};

}  // namespace

std::unique_ptr<CommandSource> wholeScript(Script script)
{
    return std::make_unique<WholeScript>(std::move(script));
}

std::unique_ptr<CommandSource> terminalCommands(std::istream& in, std::ostream& out,
                                                UserReach reach)
{
    return std::make_unique<LineCommands>(in, &out, std::move(reach));
}

std::unique_ptr<CommandSource> streamedCommands(std::istream& in, UserReach reach)
{
    return std::make_unique<LineCommands>(in, nullptr, std::move(reach));
}

}  // namespace qvlogonui
