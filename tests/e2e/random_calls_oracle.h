// What a random LogonUI call order must never bring about, whatever the order: Windows accepting
// a logon or a password change an account has not earned (each acceptance needs a second factor
// the test identity server approved for that account, unless the account is in the bypass list:
// the LSA itself checks the password or PIN), a block handed out with an empty password, or a
// password handed out again from what the module kept (the user did not give it anew since) that
// Windows refused, or that a change the module was told of replaced.
//
// The server's side is booked from its own answers (a push request's reference and whether a
// poll of it answered "ACCEPTED"), on the server's threads; everything else on the test's.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/sim/lsa.h"
#include "tools/logonui/secret_bytes.h"

namespace qve2e::random_calls {

// A logon or change request the module handed out, as the LSA would read it.
struct HandedBlock {
    std::size_t step = 0;     // the step (from 1) during which it was handed out
    bool change = false;      // a change-password request
    std::string account;      // the server's name of the account: "demo", "jdoe"
    std::u16string password;  // the logon's password or PIN, the request's old password
    std::u16string newPassword;
};

// Reads a packed interactive, unlock or certificate logon or a change request; none for a block
// that is none of them.
std::optional<HandedBlock> readHandedBlock(const qvlogonui::SecretBytes& block, std::size_t step);

// "demo" for ".\demo", "QV-WKS01\demo", "demo"; "jdoe" for "jdoe@corp.example.com"; lower case.
std::string accountName(const std::string& domainOrEmpty, const std::string& user);

class Oracle {
public:
    // ---- The server's records (any thread) ----
    void pushIssued(const std::string& reference, const std::string& user);
    void pushPolled(const std::string& reference, bool accepted);
    // Pushes approved, by account.
    std::map<std::string, std::size_t> approvals() const;

    // ---- The user's and Windows' side (the test's thread) ----
    // The user typed `text` during `step`.
    void typed(std::size_t step, const std::u16string& text);
    // Windows refused `block` with a refusal of its credential, and the tile was told during
    // `step`: the module may not hand it out again unless the user gives it anew.
    void refused(const HandedBlock& block);
    // Windows accepted the change request `block` and the tile that handed it out was told during
    // `step`: its old password is no longer the account's, and the module knows.
    void replaced(const HandedBlock& change, std::size_t step);
    // `account` is in the bypass list: its password alone earns a logon.
    void bypasses(const std::string& account);

    // What is wrong with a block the module handed out: an empty credential, a refused or
    // replaced one that nobody typed since its refused block went out or its change was
    // accepted. Empty when nothing is.
    std::vector<std::string> problemsOf(const HandedBlock& block) const;
    // What is wrong with the LSA's record: an account outside the bypass list with more logons
    // and changes accepted than pushes approved.
    std::vector<std::string> unearned(const std::vector<qvsim::LsaCall>& calls) const;

private:
    mutable std::mutex mutex_;  // guards the two below: the server's threads write them
    std::map<std::string, std::string> pushUsers_;  // by reference
    std::set<std::string> approved_;                // references

    // The last step during which the user typed each text.
    std::map<std::u16string, std::size_t> lastTyped_;
    std::vector<HandedBlock> refused_;
    struct Replaced {
        std::string account;
        std::u16string password;
        std::size_t step = 0;
    };
    std::vector<Replaced> replaced_;
    std::set<std::string> bypassed_;
};

}  // namespace qve2e::random_calls
