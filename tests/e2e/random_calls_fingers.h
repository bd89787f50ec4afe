// The rows of the fingers and of the fingerprint tiles' change screens, as the random call orders
// check them after each step: one finger starts at most one load (one tile takes it); while an
// account's change state holds, a fingerprint tile that answers its change screen hands out no
// logon of another account and starts no load for another account's finger. (That the selected
// one listens for the old password the test checks itself: it waits for the screen.)
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/random_call_steps.h"
#include "tests/e2e/random_calls_oracle.h"

namespace qve2e::random_calls {

// The change state as the checks saw it after a step: whether it holds, which of the provider's
// entries it is, and whose it is.
struct StateSeen {
    bool holds = false;
    std::size_t entries = 0;
    std::string account;
};

// The tiles on the screen by kind (none for one no step names).
using TileKinds = std::vector<std::optional<TileKind>>;

// Whether `tile` is a fingerprint tile that answers the change screen of `state`'s account: the
// account's own, or the tile for anyone, which takes the state's account wherever the state
// holds.
bool answersChangeScreen(const TileKinds& kinds, std::size_t tile, const StateSeen& state);

// What a step did, as the rows read it.
struct FingerStep {
    Call call = Call::Settle;
    Person person = Person::Demo;
    std::size_t fingers = 0;  // touches of the reader that an identification took
    std::size_t loads = 0;    // loads that identifications started
    // The blocks handed out, each with the tile that handed it out.
    std::vector<std::pair<std::size_t, HandedBlock>> handed;
    // The tile LogonUI shows selected; none for none (and for more than one, which LogonUI never
    // shows: a check of its own says so).
    std::optional<std::size_t> selected;
};

// What is wrong with the step by the rows, with the state as it was `before` the step and is
// `now`; empty when nothing is.
std::vector<std::string> fingerProblems(const FingerStep& step, const TileKinds& kinds,
                                        const StateSeen& before, const StateSeen& now);

}  // namespace qve2e::random_calls
