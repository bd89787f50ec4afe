#include "tests/e2e/random_calls_fingers.h"

namespace qve2e::random_calls {
namespace {

std::string nameOf(const TileKinds& kinds, std::size_t tile)
{
    return tile < kinds.size() && kinds[tile] ? tileKindName(*kinds[tile]) : "an unknown tile";
}

}  // namespace

bool answersChangeScreen(const TileKinds& kinds, std::size_t tile, const StateSeen& state)
{
    if (!state.holds || state.account.empty() || tile >= kinds.size() || !kinds[tile])
        return false;
    const TileKind kind = *kinds[tile];
    // The tile for anyone answers the state's account wherever the state holds: selected without
    // a user, it takes that account.
    if (kind == TileKind::AnyoneFingerprint) return true;
    return isFingerprint(kind) && accountOf(kind) == state.account;
}

std::vector<std::string> fingerProblems(const FingerStep& step, const TileKinds& kinds,
                                        const StateSeen& before, const StateSeen& now)
{
    std::vector<std::string> problems;
    if (step.loads > step.fingers)
        problems.push_back(std::to_string(step.fingers) + " finger(s) on the reader started " +
                           std::to_string(step.loads) +
                           " loads: more than one tile took a finger");

    // Only a state that held through the whole step, the same entry of it: one that ends or
    // starts during the step leaves open what came before it.
    if (!before.holds || !now.holds || before.entries != now.entries || now.account.empty())
        return problems;
    for (const auto& [tile, block] : step.handed)
        if (!block.change && block.account != now.account &&
            answersChangeScreen(kinds, tile, before))
            problems.push_back("a logon of " + block.account + " handed out by " +
                               nameOf(kinds, tile) + " while it answers " + now.account +
                               "'s change screen");
    if (step.call == Call::Finger && personName(step.person) != now.account && step.selected &&
        answersChangeScreen(kinds, *step.selected, before) && step.loads > 0)
        problems.push_back(std::string(personName(step.person)) + "'s finger on " +
                           nameOf(kinds, *step.selected) + ", which answers " + now.account +
                           "'s change screen, started a load");
    return problems;
}

}  // namespace qve2e::random_calls
