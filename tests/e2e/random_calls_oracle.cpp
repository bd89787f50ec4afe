/*
 * Keeps the books against which handed-out blocks and the LSA's answers are judged.
 * readHandedBlock turns packed bytes into an account and its passwords, and accountName brings the
 * names from the server and from the LSA to one form, so that they can be compared. problemsOf
 * sets a block against the refusals, replacements and typing recorded so far; unearned sets the
 * acceptances against the approved pushes. The step numbers decide whether a password was given
 * anew, so events must be booked under the step they belong to.
 */
#include "tests/e2e/random_calls_oracle.h"

#include <algorithm>
#include <cctype>

#include "platform/sim/packed_strings.h"
#include "tests/e2e/road_fixture.h"
#include "tools/logonui/lsa_handoff.h"

namespace qve2e::random_calls {
namespace {

constexpr std::size_t kNewPasswordRecord = 56;  // KERB_CHANGEPASSWORD_REQUEST::NewPassword
constexpr std::size_t kChangeRequestHead = 80;

}  // namespace

// Cuts the name at its first '@', then drops all up to its last backslash: in "QV-WKS01\demo" the
// backslash is at 8, so 9 characters go and "demo" stays.
std::string accountName(const std::string& domainOrEmpty, const std::string& user)
{
    (void)domainOrEmpty;  // the roads' accounts have names of their own on every domain
    std::string name = user.substr(0, user.find('@'));
    if (const auto slash = name.rfind('\\'); slash != std::string::npos) name.erase(0, slash + 1);
    // Goes through unsigned char because std::tolower is undefined for negative values.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

std::optional<HandedBlock> readHandedBlock(const qvlogonui::SecretBytes& block, std::size_t step)
{
    const auto logon = readPackedLogon(block);
    if (!logon) return std::nullopt;
    HandedBlock handed;
    handed.step = step;
    handed.account = accountName(logon->domain, logon->user);
    handed.password = logon->password;
    handed.change = qvlogonui::isChangePasswordRequest(block.data(),
                                                       static_cast<ULONG>(block.size()));
    // A change request shorter than the head keeps an empty newPassword, which problemsOf reports;
    // one whose new password cannot be read gives no block at all.
    if (handed.change && block.size() >= kChangeRequestHead) {
        std::u16string fresh;
        if (!qvsim::detail::packedString(block.data(), block.size(), kNewPasswordRecord, fresh))
            return std::nullopt;
        handed.newPassword = std::move(fresh);
    }
    return handed;
}

void Oracle::pushIssued(const std::string& reference, const std::string& user)
{
    const std::lock_guard lock(mutex_);
    pushUsers_[reference] = user;
}

void Oracle::pushPolled(const std::string& reference, bool accepted)
{
    if (!accepted) return;
    const std::lock_guard lock(mutex_);
    // A set, so a push polled as accepted twice still earns one approval.
    approved_.insert(reference);
}

std::map<std::string, std::size_t> Oracle::approvals() const
{
    const std::lock_guard lock(mutex_);
    std::map<std::string, std::size_t> counted;
    for (const auto& reference : approved_) {
        const auto user = pushUsers_.find(reference);
        // An approved reference that was never booked as issued has no account to credit and is
        // left out.
        if (user != pushUsers_.end()) ++counted[accountName("", user->second)];
    }
    return counted;
}

// Keeps the latest step only, and by the text alone: whichever field or account it was typed for,
// it counts as given anew.
void Oracle::typed(std::size_t step, const std::u16string& text) { lastTyped_[text] = step; }

void Oracle::refused(const HandedBlock& block) { refused_.push_back(block); }

void Oracle::replaced(const HandedBlock& change, std::size_t step)
{
    replaced_.push_back({change.account, change.password, step});
}

void Oracle::bypasses(const std::string& account) { bypassed_.insert(account); }

std::vector<std::string> Oracle::problemsOf(const HandedBlock& block) const
{
    std::vector<std::string> problems;
    const std::string what = block.change ? "change request" : "logon";
    if (block.password.empty())
        problems.push_back("a " + what + " for " + block.account + " with an empty " +
                           (block.change ? "old password" : "password or PIN"));
    if (block.change && block.newPassword.empty())
        problems.push_back("a change request for " + block.account + " with an empty new password");
    for (const auto& refused : refused_) {
        if (refused.account != block.account || refused.password != block.password) continue;
        // Only a block of a later step can be a reuse; this also passes over the refused block
        // itself.
        if (refused.step >= block.step) continue;
        // The user typing it again after the refused block went out gives it anew.
        const auto typed = lastTyped_.find(refused.password);
        // With a block refused from step 4, typing the text in step 4 or later clears it, typing
        // it in step 3 does not.
        if (typed != lastTyped_.end() && typed->second >= refused.step) continue;
        problems.push_back("the " + what + " for " + block.account + " handed out during step " +
                           std::to_string(block.step) + " carries the credential Windows refused"
                           " in the block of step " + std::to_string(refused.step) +
                           ", which nobody typed since (" + std::to_string(block.password.size()) +
                           " characters)");
    }
    for (const auto& change : replaced_) {
        if (change.account != block.account || change.password != block.password) continue;
        // Typed after the change, it is the user's own try of the old password.
        const auto typed = lastTyped_.find(change.password);
        // Strictly later, unlike the refusals above: the old password may be typed for the change
        // in the very step that is told of its success. For a change of step 6, typing in step 6
        // does not clear it, typing in step 7 does.
        if (typed != lastTyped_.end() && typed->second > change.step) continue;
        problems.push_back("the " + what + " for " + block.account + " handed out during step " +
                           std::to_string(block.step) + " carries the password that the change "
                           "accepted during step " + std::to_string(change.step) +
                           " replaced, which nobody typed since (" +
                           std::to_string(block.password.size()) + " characters)");
    }
    return problems;
}

std::vector<std::string> Oracle::unearned(const std::vector<qvsim::LsaCall>& calls) const
{
    std::map<std::string, std::size_t> accepted;
    for (const auto& call : calls)
        if (call.status == 0) ++accepted[accountName(call.domain, call.user)];
    const auto approved = approvals();
    std::vector<std::string> problems;
    for (const auto& [account, count] : accepted) {
        if (bypassed_.contains(account)) continue;
        const auto found = approved.find(account);
        const std::size_t earned = found == approved.end() ? 0 : found->second;
        // Compares totals, not pairs: two acceptances with one approved push are a problem, while
        // approvals left unused are none.
        if (count > earned)
            problems.push_back("Windows accepted " + std::to_string(count) +
                               " logon(s) or change(s) of " + account + ", who had " +
                               std::to_string(earned) + " push(es) approved");
    }
    return problems;
}

}  // namespace qve2e::random_calls
