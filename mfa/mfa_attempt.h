// kestrov::MFAAttempt: what one logon attempt of a multi-factor tile works on, apart from the
// screen: its second-factor validator, the error Connect kept for GetSerialization, the method
// the serialization used, and whether the tile's status let the first factor alone through or its
// second factor succeeded. The record belongs to one user of the tile. What a GetSerialization
// hands Windows is kept beside it (mfa_hand_out.h): Windows' answer to a block outlives the
// attempt that handed it out.
//
// A reset or a change of the tile's user never changes a record: it puts a fresh one in its place
// and cancels the old one's validator. A call of LogonUI's (Connect, GetSerialization,
// ReportResult) takes the record that is current when it starts and keeps its own reference for
// as long as it runs, so what it uses stays alive and stays that attempt's, whatever another
// thread replaces meanwhile. Several calls of one attempt may still share a record, each on its
// own LogonUI thread: every member is read and written under the record's mutex or atomically,
// and readers get copies (the validator by its own reference).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "user_records/capability/capability.h"

namespace nc {
class Validator;
}

namespace kestrov {

class User;

class MFAAttempt {
public:
    // An attempt of `user` (null: the tile has none yet); `capability` is the method the
    // attempt before used, which a password change goes on reporting.
    MFAAttempt(std::shared_ptr<User> user, nc::Capability capability,
               std::shared_ptr<nc::Validator> validator);
    MFAAttempt(const MFAAttempt&) = delete;
    MFAAttempt& operator=(const MFAAttempt&) = delete;
    ~MFAAttempt();

    // The user the attempt belongs to; it never changes.
    const std::shared_ptr<User>& user() const noexcept { return user_; }

    // The validator (null: none), by a reference of the caller's own. A validator set on a
    // cancelled attempt is cancelled at once: a replaced attempt takes on no new work.
    std::shared_ptr<nc::Validator> validator() const;
    void setValidator(std::shared_ptr<nc::Validator> replacement);

    // The error Connect kept; taking it leaves none.
    void keepError(std::exception_ptr error);
    std::exception_ptr takeError();
    bool hasError() const;

    // The method the serialization validated, for what the server hears of the attempt.
    nc::Capability capability() const;
    void setCapability(const nc::Capability& capability);

    // Set when a Connect starts on the attempt, with the screen it was made for: the tile's
    // attempt number then and LogonUI's selection of the tile then (its sequence number; none
    // while the tile was not selected). A load moves the number on and keeps the record, and a
    // selection may start no load, so a record may outlive the screen its Connect was for (a
    // Connect before the tile's selection, or one whose deselection came while the load ran). A
    // Connect for another screen starts without what the one before kept (its error, its
    // validator): that was another screen's.
    void markConnected(std::uint64_t tileAttempt, std::optional<std::uint64_t> selection);
    // Whether a Connect ran on the record for that screen. A GetSerialization of an attempt that
    // had none (LogonUI's Connect ran on the record a deselection replaced, before the tile's
    // selection, or before a load laid the screen out anew) has nothing to finish.
    bool connectedFor(std::uint64_t tileAttempt, std::optional<std::uint64_t> selection) const;
    // Whether a Connect ran on the record at all, for whichever screen.
    bool connectedAtAll() const;

    // Set when the attempt's screen is laid out for the change-password state of `account` (the
    // tile's own change screen, or what another tile shows while that account changes its
    // password): when that state ends, the screen has nothing behind it and is laid out anew.
    void markLaidOutForChange(std::shared_ptr<User> account);
    // The account whose change-password state the screen was laid out for; none when it was not.
    std::shared_ptr<User> laidOutForChange() const;

    // Set when the attempt's status lets the first factor through alone, or its second factor
    // succeeded.
    void markValidated() noexcept { validated_.store(true); }
    bool isValidated() const noexcept { return validated_.load(); }

    // Ends the attempt for a call still running on it: its validator is cancelled, so a push or
    // a security key it waits for ends with the cancellation, and so is every validator set on
    // it afterwards. Safe from any thread.
    void cancel();
    // Whether cancel was called: a Connect on a cancelled attempt asks the user for nothing, and
    // a step that resets its validator (which clears the validator's own flag) cancels it again.
    bool isCancelled() const noexcept { return cancelled_.load(); }

private:
    const std::shared_ptr<User> user_;
    // Guards the four members below and orders setValidator against cancel: a validator set
    // after the cancellation is cancelled by setValidator, one set before it by cancel.
    mutable std::mutex mutex_;
    std::shared_ptr<nc::Validator> validator_;
    std::exception_ptr error_;
    nc::Capability capability_;
    // The tile's attempt number of the last Connect; none before the first.
    // The screen a Connect was made for: the tile's attempt number and LogonUI's selection.
    struct ConnectedScreen {
        std::uint64_t tileAttempt = 0;
        std::optional<std::uint64_t> selection;
        bool operator==(const ConnectedScreen&) const = default;
    };
    std::optional<ConnectedScreen> connectedFor_;
    std::atomic<bool> validated_{false};
    std::atomic<bool> cancelled_{false};
    // Guarded by its own lock, which is taken for nothing else.
    mutable std::mutex changeMarkMutex_;
    std::shared_ptr<User> laidOutForChange_;
};

}  // namespace kestrov
