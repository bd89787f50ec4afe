/*
 * Turns the text the log gained since the last look into running counts and flags. facts() reads
 * from the kept offset, cuts the bytes into whole lines and hands each to take(), which splits off
 * the thread's number and matches the text by its beginning. A load counts as a finger's when its
 * launch line comes while an identification is open on the same thread, so the lines must be taken
 * in order and once each.
 */
#include "tests/e2e/random_calls_log.h"

#include <fstream>
#include <utility>

namespace qve2e::random_calls {
namespace {

// A line of the log: the time stamp (18 characters), the level padded to 5, the thread's number
// padded to 3 (wider past 999), the scope's indentation and the text.
constexpr std::size_t kThreadAt = 25;

struct Line {
    std::string thread;
    std::string text;  // without its indentation
};

bool split(const std::string& raw, Line& line)
{
    std::size_t at = raw.find_first_not_of(' ', kThreadAt);
    // An empty line, or one that stops before the thread's column, is refused here.
    if (at == std::string::npos || raw.size() <= kThreadAt) return false;
    const std::size_t end = raw.find(' ', at);
    if (end == std::string::npos) return false;
    line.thread = raw.substr(at, end - at);
    at = raw.find_first_not_of(' ', end);
    line.text = at == std::string::npos ? std::string() : raw.substr(at);
    return true;
}

// The bracket, and the space in the line below, keep longer function names that begin alike from
// matching.
const std::string kIdentificationBegins = "> kestrov::BiometricCredential::_userIdentified(";
const std::string kIdentificationEnds = "< kestrov::BiometricCredential::_userIdentified ";
const std::string kLoadLaunched = "Launching background task: MFACredential::_loadMfaOnBackground";

}  // namespace

const LogFacts& ModuleLog::facts()
{
    std::ifstream in(path_, std::ios::binary);
    if (!in) return facts_;
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(in.tellg());
    // A log rolled over starts again from its beginning.
    if (size < offset_) offset_ = 0;
    // Reading stops at the size measured above; what is appended meanwhile waits for the next
    // look.
    std::string chunk(size - offset_, '\0');
    in.seekg(static_cast<std::streamoff>(offset_));
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    offset_ = size;
    // A line the last look caught half written is completed here: its kept beginning goes before
    // the new bytes.
    std::string text = std::move(partial_) + chunk;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        std::size_t length = end - start;
        if (length > 0 && text[end - 1] == '\r') --length;
        take(text.substr(start, length));
    }
    partial_ = text.substr(start);
    return facts_;
}

void ModuleLog::take(const std::string& raw)
{
    Line line;
    if (!split(raw, line)) return;
    const std::string& said = line.text;
    if (said.starts_with("> kestrov::MFACredential::_loadMfaOnBackground(")) {
        ++facts_.loadsRunning;
        ++facts_.loadsStarted;
    } else if (said.starts_with("< kestrov::MFACredential::_loadMfaOnBackground ")) {
        --facts_.loadsRunning;
    } else if (said.starts_with("> kestrov::Provider::enterOnUserChangePasswordState")) {
        facts_.changeState = true;
        ++facts_.stateEntries;
    } else if (said.starts_with("> kestrov::Provider::leaveUserChangePasswordState")) {
        facts_.changeState = false;
    } else if (said.starts_with(kIdentificationBegins)) {
        ++identifying_[line.thread];
    } else if (said.starts_with(kIdentificationEnds)) {
        // An end without a known beginning leaves the count at 0, so the thread's next
        // identification still counts as open.
        if (identifying_[line.thread] > 0) --identifying_[line.thread];
    } else if (said == kLoadLaunched) {
        const auto open = identifying_.find(line.thread);
        if (open != identifying_.end() && open->second > 0) ++facts_.identificationLoads;
    }
}

}  // namespace qve2e::random_calls
