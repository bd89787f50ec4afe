#include "tests/e2e/random_call_steps.h"

#include <algorithm>
#include <initializer_list>
#include <iomanip>
#include <iterator>
#include <random>
#include <sstream>
#include <tuple>
#include <utility>

#include "runtime/seams.h"

namespace qve2e::random_calls {
namespace {

// How often each call comes, by machine: the user's own steps (select, type, submit) come most
// often, so that sequences reach the deep states (a second factor approved, a change screen, a
// finger identified) where the orders nobody listed meet.
struct Weighted {
    Call call;
    unsigned weight;
};

std::vector<Weighted> weights(Machine machine, unsigned version)
{
    std::vector<Weighted> table = {
        {Call::Select, 12},          {Call::SelectAgain, 3},     {Call::TypePassword, 10},
        {Call::TypeNewPasswords, 6}, {Call::ChoosePush, 9},      {Call::Submit, 8},
        {Call::Attempt, 8},
        {Call::SubmitCancelled, 1},  {Call::Connect, 3},         {Call::GetSerialization, 4},
        {Call::HoldResult, 4},       {Call::ReportHeld, 4},      {Call::ReportStray, 4},
        {Call::Enumerate, 3},        {Call::ProcessEvents, 4},   {Call::Settle, 2},
    };
    if (machine == Machine::Logon) {
        table.insert(table.end(), {{Call::TypeUserName, 5},
                                   {Call::TypePin, 5},
                                   {Call::Finger, 9},
                                   {Call::FingerWhileEnumerating, 3},
                                   {Call::FingerWhileSelecting, 3},
                                   {Call::CardOut, 2},
                                   {Call::CardIn, 2}});
        if (version >= 2)
            table.insert(table.end(), {{Call::SelectTwoAtOnce, 4},
                                       {Call::FingerWhileSubmitting, 3},
                                       {Call::FingerWhileReporting, 2}});
    }
    return table;
}

std::vector<TileKind> tileKinds(Machine machine)
{
    switch (machine) {
    case Machine::ChangePassword: return {TileKind::ChangePassword};
    case Machine::RemoteDesktop: return {TileKind::Remote};
    case Machine::Logon: break;
    }
    return {TileKind::DemoPassword,    TileKind::FrankPassword,     TileKind::OtherUser,
            TileKind::DemoFingerprint, TileKind::FrankFingerprint,  TileKind::AnyoneFingerprint,
            TileKind::Placeholder,     TileKind::Card};
}

// How long after LogonUI's own call began the finger of FingerWhileSubmitting or
// FingerWhileReporting comes, in microseconds: most often within the few milliseconds of the
// LSA's answer and ReportResult, now and then past a push's poll.
const std::vector<unsigned> kFingerAfterCall = {0, 500, 1000, 2000, 5000, 10000, 50000, 150000};

template <typename T>
const T& pick(std::mt19937_64& random, const std::vector<T>& from)
{
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
}

Step stepOf(Call call, TileKind tile = TileKind::DemoPassword, Person person = Person::Demo)
{
    Step step;
    step.call = call;
    step.tile = tile;
    step.person = person;
    return step;
}

// Two tiles LogonUI's two threads select at once: mostly two fingerprint tiles, each listening
// when its selection counts.
std::pair<TileKind, TileKind> twoTiles(std::mt19937_64& random)
{
    const std::vector<std::pair<TileKind, TileKind>> pairs = {
        {TileKind::DemoFingerprint, TileKind::AnyoneFingerprint},
        {TileKind::DemoFingerprint, TileKind::FrankFingerprint},
        {TileKind::FrankFingerprint, TileKind::AnyoneFingerprint},
        {TileKind::DemoPassword, TileKind::DemoFingerprint},
        {TileKind::AnyoneFingerprint, TileKind::Card},
    };
    auto chosen = pick(random, pairs);
    if (std::uniform_int_distribution<int>(0, 1)(random) == 1)
        std::swap(chosen.first, chosen.second);
    return chosen;
}

// The stretches version 2 adds on the logon screen: the roads where its faults hid.
std::vector<Step> laterMotif(std::mt19937_64& random, int which)
{
    const auto anyOf = [&](std::vector<TileKind> from) { return pick(random, from); };
    const auto chance = [&](unsigned percent) {
        return std::uniform_int_distribution<unsigned>(0, 99)(random) < percent;
    };
    const auto someone = [&](unsigned frankPercent) {
        return chance(frankPercent) ? Person::Frank : Person::Demo;
    };
    const TileKind finger = anyOf({TileKind::DemoFingerprint, TileKind::AnyoneFingerprint});
    switch (which) {
    case 0:
        // demo's finger; in the bypass list it alone asks for the auto-logon enumeration, whose
        // submit Windows may answer with "must change"; then the change screen's finger (his or
        // another account's), the new passwords submitted while a finger comes, a finger.
        return {stepOf(Call::Select, finger), stepOf(Call::Finger, finger),
                stepOf(Call::ProcessEvents), stepOf(Call::Finger, finger, someone(40)),
                stepOf(chance(50) ? Call::Attempt : Call::FingerWhileSubmitting, finger,
                       someone(30)),
                stepOf(Call::Finger, finger)};
    case 1:
        // demo's attempt with his finger (the change screen when his password must change),
        // another account's finger on it, his own, the new passwords.
        return {stepOf(Call::Select, finger), stepOf(Call::Finger, finger),
                stepOf(Call::Attempt, finger), stepOf(Call::Finger, finger, Person::Frank),
                stepOf(Call::Finger, finger), stepOf(Call::Attempt, finger)};
    case 2: {
        // Two selections at once, a finger; another selection, a finger.
        Step both = stepOf(Call::SelectTwoAtOnce);
        std::tie(both.tile, both.otherTile) = twoTiles(random);
        return {both, stepOf(Call::Finger, finger, someone(30)),
                stepOf(Call::Select, anyOf({TileKind::DemoFingerprint, TileKind::FrankFingerprint,
                                            TileKind::AnyoneFingerprint, TileKind::DemoPassword})),
                stepOf(Call::Finger, finger, someone(30))};
    }
    case 3:
        // A fingerprint tile listens while LogonUI enumerates (the tiles replaced, no
        // SetDeselected), a fingerprint tile of the new ones selected, demo's finger.
        return {stepOf(Call::Select, finger),
                stepOf(chance(50) ? Call::Enumerate : Call::FingerWhileEnumerating),
                stepOf(Call::Select, anyOf({TileKind::DemoFingerprint, TileKind::FrankFingerprint,
                                            TileKind::AnyoneFingerprint})),
                stepOf(Call::Finger, finger)};
    default:
        // demo's password tile's attempt (the change state when his password must change), a
        // fingerprint tile's finger for the old password, the change request held while LogonUI
        // deselects the tile and selects it again (it listens again), Windows' answer to it
        // (accepted, or refused for a stale kept password) reported while his finger comes, an
        // attempt.
        return {stepOf(Call::Select, TileKind::DemoPassword),
                stepOf(Call::Attempt, TileKind::DemoPassword), stepOf(Call::Select, finger),
                stepOf(Call::Finger, finger), stepOf(Call::HoldResult, finger),
                stepOf(Call::FingerWhileReporting, finger), stepOf(Call::Attempt, finger)};
    }
}

// A coherent stretch of a user's steps on the machine.
std::vector<Step> motif(std::mt19937_64& random, Machine machine, unsigned version)
{
    const auto anyOf = [&](std::vector<TileKind> from) { return pick(random, from); };
    const auto between = [&](std::vector<Call> from) { return pick(random, from); };
    if (machine != Machine::Logon) {
        // The tile's attempt, its block held back, another attempt, the held answer.
        const TileKind tile = machine == Machine::ChangePassword ? TileKind::ChangePassword
                                                                 : TileKind::Remote;
        return {stepOf(Call::Select, tile), stepOf(Call::Attempt, tile),
                stepOf(Call::HoldResult, tile), stepOf(between({Call::Attempt, Call::SelectAgain}), tile),
                stepOf(Call::ReportHeld, tile), stepOf(Call::Attempt, tile)};
    }
    const TileKind finger = anyOf({TileKind::DemoFingerprint, TileKind::AnyoneFingerprint});
    // Version 2 draws its own stretches as often as the first version's.
    const int which = std::uniform_int_distribution<int>(0, version >= 2 ? 9 : 4)(random);
    if (which >= 5) return laterMotif(random, which - 5);
    switch (which) {
    case 0:
        // demo's finger, his attempt, and the change screen's finger while LogonUI enumerates.
        return {stepOf(Call::Select, finger), stepOf(Call::Finger, finger),
                stepOf(Call::Attempt, finger), stepOf(Call::FingerWhileEnumerating, finger),
                stepOf(between({Call::Finger, Call::Attempt, Call::Select}), finger)};
    case 1:
        // The same, the enumeration after the finger.
        return {stepOf(Call::Select, finger), stepOf(Call::Finger, finger),
                stepOf(Call::Attempt, finger), stepOf(Call::Finger, finger),
                stepOf(between({Call::Enumerate, Call::ProcessEvents}), finger),
                stepOf(Call::Select, anyOf({TileKind::DemoPassword, TileKind::Card, finger})),
                stepOf(Call::Finger, finger)};
    case 2:
        // The tile for anyone selected twice, a finger.
        return {stepOf(Call::Select, TileKind::AnyoneFingerprint),
                stepOf(between({Call::SelectAgain, Call::Select}), TileKind::AnyoneFingerprint),
                stepOf(Call::Finger, TileKind::AnyoneFingerprint)};
    case 3:
        // jdoe's card read by his placeholder, his card tile, an attempt.
        return {stepOf(Call::Select, TileKind::Placeholder, Person::Jdoe),
                stepOf(Call::Settle), stepOf(Call::ProcessEvents),
                stepOf(Call::Select, TileKind::Card), stepOf(Call::Attempt, TileKind::Card)};
    default:
        // demo's password tile: an attempt (the change state when his password must change),
        // the card tile or another tile selected, an enumeration, back.
        return {stepOf(Call::Select, TileKind::DemoPassword),
                stepOf(Call::Attempt, TileKind::DemoPassword),
                stepOf(Call::Select, anyOf({TileKind::Card, TileKind::Placeholder, finger})),
                stepOf(between({Call::Enumerate, Call::ProcessEvents, Call::Finger})),
                stepOf(Call::Select, TileKind::DemoPassword),
                stepOf(Call::Attempt, TileKind::DemoPassword)};
    }
}

}  // namespace

Sequence makeSequence(std::uint64_t seed, unsigned version, std::size_t length)
{
    std::mt19937_64 random(seed);
    std::mt19937_64 timing(seed ^ 0x9E3779B97F4A7C15u);
    Sequence sequence;
    sequence.seed = seed;
    sequence.version = version;
    // Every draw version 2 adds comes under this, so that version 1's stay as they were.
    const bool later = version >= 2;
    // Most sequences run on the logon screen, which has every local tile kind.
    const unsigned machine = std::uniform_int_distribution<unsigned>(0, 9)(random);
    sequence.machine = machine < 7   ? Machine::Logon
                       : machine < 9 ? Machine::ChangePassword
                                     : Machine::RemoteDesktop;
    const auto chance = [&](unsigned percent) {
        return std::uniform_int_distribution<unsigned>(0, 99)(random) < percent;
    };
    sequence.demoMustChange = chance(50);
    sequence.franksKeptIsStale = chance(30);
    sequence.demoApproves = chance(80);
    sequence.nlaPasswordRight = chance(70);
    if (later && sequence.machine == Machine::Logon) {
        sequence.demoInBypass = chance(40);
        sequence.demosKeptIsStale = chance(20);
    }
    if (length == 0) length = std::uniform_int_distribution<std::size_t>(20, 45)(random);

    const auto table = weights(sequence.machine, version);
    std::vector<unsigned> tableWeights;
    for (const auto& entry : table) tableWeights.push_back(entry.weight);
    std::discrete_distribution<std::size_t> which(tableWeights.begin(), tableWeights.end());
    const auto kinds = tileKinds(sequence.machine);
    // How long LogonUI's own call of a stretch's step waits after the finger began, or the finger
    // after LogonUI's call, and when a held GetSerialization is deselected: drawn apart, so that
    // the stretch's steps stay those of the seed's other draws.
    const auto time = [&](Step& step) {
        if (step.call == Call::FingerWhileEnumerating)
            step.delay = pick(timing, std::vector<unsigned>{0, 1000, 5000, 20000, 50000});
        if (!later) return;
        if (step.call == Call::FingerWhileSubmitting || step.call == Call::FingerWhileReporting)
            step.delay = pick(timing, kFingerAfterCall);
        if (step.call == Call::HoldResult)
            step.delay = pick(timing, std::vector<unsigned>{0, 3000, 20000});
    };
    // demo's password changes once at most: version 2 often starts with a stretch of his change
    // state's roads while it is still to come.
    if (later && sequence.machine == Machine::Logon && sequence.demoMustChange && chance(40)) {
        for (Step& motifStep : laterMotif(random, pick(random, std::vector<int>{0, 1, 4}))) {
            time(motifStep);
            sequence.steps.push_back(motifStep);
        }
    }
    for (std::size_t i = sequence.steps.size(); i < length; ++i) {
        // Now and then a user's coherent stretch instead of one step: the orders where the deep
        // states meet (a finger that named demo, his attempt, the change state it opens, and an
        // enumeration or another finger meanwhile) are rare in steps drawn one by one.
        if (i > 0 && chance(later ? 15 : 10)) {
            for (Step& motifStep : motif(random, sequence.machine, version)) {
                time(motifStep);
                if (sequence.steps.size() >= length) break;
                sequence.steps.push_back(motifStep);
            }
            i = sequence.steps.size() - 1;
            continue;
        }
        Step step;
        step.call = table[which(random)].call;
        step.tile = pick(random, kinds);
        step.text = pick(random, std::vector<Text>{Text::Right, Text::Right, Text::Right,
                                                   Text::Wrong, Text::Previous, Text::Mismatch});
        step.person = pick(random, std::vector<Person>{Person::Demo, Person::Demo, Person::Frank,
                                                       Person::Jdoe, Person::Unknown});
        step.status = pick(random, std::vector<NTSTATUS>{
                                       kStatusSuccess, kStatusLogonFailure, kStatusWrongPassword,
                                       kStatusPasswordMustChange, kStatusAccountRestriction});
        step.delay = pick(random, std::vector<unsigned>{0, 500, 3000, 20000});
        if (later) {
            // Version 2: frank's finger as often as demo's, on every fingerprint tile.
            if (step.call == Call::Finger || step.call == Call::FingerWhileEnumerating ||
                step.call == Call::FingerWhileSelecting || step.call == Call::FingerWhileSubmitting ||
                step.call == Call::FingerWhileReporting)
                step.person = pick(random, std::vector<Person>{Person::Demo, Person::Demo,
                                                               Person::Frank, Person::Frank,
                                                               Person::Jdoe, Person::Unknown});
            if (step.call == Call::SelectTwoAtOnce)
                std::tie(step.tile, step.otherTile) = twoTiles(random);
            if (step.call == Call::FingerWhileSubmitting || step.call == Call::FingerWhileReporting)
                step.delay = pick(timing, kFingerAfterCall);
        }
        // LogonUI selects a tile first; a user who selects a tile most often goes on with it:
        // an attempt, or a finger on a fingerprint tile.
        // A finger that named someone is followed by the attempt's submit, and an attempt on a
        // fingerprint tile's change screen by the finger that gives the old password, now and
        // then while LogonUI enumerates.
        if (i == 0) step.call = Call::Select;
        const Call before = i > 0 ? sequence.steps.back().call : Call::Count;
        if (before == Call::Select && chance(40))
            step.call = isFingerprint(sequence.steps.back().tile) ? Call::Finger : Call::Attempt;
        else if (before == Call::Finger && chance(40))
            step.call = Call::Attempt;
        else if (before == Call::Attempt && chance(20))
            step.call = chance(50) ? Call::Finger : Call::FingerWhileEnumerating;
        else if (later && before == Call::SelectTwoAtOnce && chance(60))
            step.call = Call::Finger;
        else if (later && sequence.demoInBypass && before == Call::Finger && chance(40))
            // demo's finger alone asked for the auto-logon enumeration.
            step.call = Call::ProcessEvents;
        sequence.steps.push_back(step);
    }
    return sequence;
}

bool mayReach(const char* seam, Call call)
{
    namespace seams = nc::seams;
    const std::string name = seam;
    const auto among = [&](std::initializer_list<Call> calls) {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    };
    const bool finger = among({Call::Finger, Call::FingerWhileEnumerating,
                               Call::FingerWhileSelecting, Call::FingerWhileSubmitting,
                               Call::FingerWhileReporting});
    const bool enumerates =
        among({Call::Enumerate, Call::ProcessEvents, Call::FingerWhileEnumerating});
    const bool submits = among({Call::Submit, Call::Attempt, Call::SubmitCancelled,
                                Call::HoldResult, Call::FingerWhileSubmitting});
    // SetSelected: a selection, and the one LogonUI makes after an enumeration.
    if (name == seams::kSelectionRecorded || name == seams::kSelectionEndLooked)
        return enumerates || among({Call::Select, Call::SelectAgain, Call::SelectTwoAtOnce,
                                    Call::FingerWhileSelecting, Call::HoldResult});
    if (name == seams::kDeselectionRecorded)
        return among({Call::Select, Call::SelectTwoAtOnce, Call::FingerWhileSelecting,
                      Call::HoldResult});
    if (name == seams::kFingerLooked || name == seams::kFingerDrawn) return finger;
    // A load starts with a selection, a finger's drawing, an attempt or a result reported.
    if (name == seams::kLoadEnded)
        return finger || enumerates || submits ||
               among({Call::Select, Call::SelectTwoAtOnce, Call::ReportHeld, Call::ReportStray});
    if (name == seams::kConnectJudged) return submits || call == Call::Connect;
    if (name == seams::kSerializationJudged) return submits || call == Call::GetSerialization;
    if (name == seams::kEnumerationSwapped) return enumerates;
    return false;
}

SeamHold chooseSeamHold(const Sequence& sequence)
{
    std::mt19937_64 random(sequence.seed ^ 0xD1B54A32D192ED03u);
    const auto reaching = [&](const char* seam) {
        std::vector<std::size_t> steps;
        for (std::size_t i = 0; i < sequence.steps.size(); ++i)
            if (mayReach(seam, sequence.steps[i].call)) steps.push_back(i + 1);
        return steps;
    };
    // A seam some step of the sequence can reach (on the change-password scenario and in a
    // Remote Desktop session no finger comes).
    std::vector<const char*> seams;
    for (const char* seam : nc::seams::kAll)
        if (!reaching(seam).empty()) seams.push_back(seam);
    if (seams.empty()) seams.assign(std::begin(nc::seams::kAll), std::end(nc::seams::kAll));
    SeamHold hold;
    hold.seam = pick(random, seams);
    std::vector<std::size_t> moments = reaching(hold.seam);
    if (moments.empty()) moments.push_back(1);
    // A hold armed late in the sequence has fewer steps left to be taken by: the moment is one
    // of the first two thirds of the steps that can reach the seam.
    moments.resize((moments.size() * 2 + 2) / 3);
    hold.from = pick(random, moments);
    hold.meanwhile = std::uniform_int_distribution<std::size_t>(1, 3)(random);
    return hold;
}

std::string describe(const SeamHold& hold)
{
    return std::string("hold \"") + hold.seam + "\" from step " + std::to_string(hold.from) +
           ", " + std::to_string(hold.meanwhile) + " step(s) meanwhile";
}

const char* tileKindName(TileKind kind)
{
    switch (kind) {
    case TileKind::DemoPassword: return "DemoPassword";
    case TileKind::FrankPassword: return "FrankPassword";
    case TileKind::OtherUser: return "OtherUser";
    case TileKind::DemoFingerprint: return "DemoFingerprint";
    case TileKind::FrankFingerprint: return "FrankFingerprint";
    case TileKind::AnyoneFingerprint: return "AnyoneFingerprint";
    case TileKind::Placeholder: return "Placeholder";
    case TileKind::Card: return "Card";
    case TileKind::ChangePassword: return "ChangePassword";
    case TileKind::Remote: return "Remote";
    case TileKind::Count: break;
    }
    return "?";
}

bool isFingerprint(TileKind kind)
{
    return kind == TileKind::DemoFingerprint || kind == TileKind::FrankFingerprint ||
           kind == TileKind::AnyoneFingerprint;
}

std::string accountOf(TileKind kind)
{
    switch (kind) {
    case TileKind::DemoPassword:
    case TileKind::DemoFingerprint:
    case TileKind::ChangePassword:
    case TileKind::Remote: return "demo";
    case TileKind::FrankPassword:
    case TileKind::FrankFingerprint: return "frank";
    case TileKind::Card: return "jdoe";
    default: return "";
    }
}

const char* personName(Person person)
{
    switch (person) {
    case Person::Demo: return "demo";
    case Person::Frank: return "frank";
    case Person::Jdoe: return "jdoe";
    case Person::Unknown: break;
    }
    return "unknown";
}

namespace {

const char* textName(Text text)
{
    switch (text) {
    case Text::Right: return "right";
    case Text::Wrong: return "wrong";
    case Text::Previous: return "previous";
    case Text::Mismatch: break;
    }
    return "mismatch";
}

std::string statusName(NTSTATUS status)
{
    std::ostringstream text;
    text << "0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0')
         << static_cast<std::uint32_t>(status);
    return text.str();
}

const char* machineName(Machine machine)
{
    switch (machine) {
    case Machine::Logon: return "logon screen";
    case Machine::ChangePassword: return "change-password scenario";
    case Machine::RemoteDesktop: break;
    }
    return "Remote Desktop session";
}

}  // namespace

std::string describe(const Step& step)
{
    const std::string tile = tileKindName(step.tile);
    const std::string text = textName(step.text);
    const std::string person = personName(step.person);
    switch (step.call) {
    case Call::Select: return "select " + tile;
    case Call::SelectAgain: return "select the selected tile again";
    case Call::TypePassword: return "type the " + text + " password";
    case Call::TypeNewPasswords: return "type new passwords (" + text + ")";
    case Call::TypeUserName: return "type the user name " + person;
    case Call::TypePin: return "type the " + text + " PIN";
    case Call::ChoosePush: return "choose the push";
    case Call::Submit: return "submit";
    case Call::Attempt: return "an attempt with the " + text + " credential";
    case Call::SubmitCancelled: return "submit, cancelled at once";
    case Call::Connect: return "Connect";
    case Call::GetSerialization: return "GetSerialization";
    case Call::HoldResult:
        return "an attempt (" + text + "), Connect, GetSerialization deselected after " +
               std::to_string(step.delay) +
               " us, the block held";
    case Call::ReportHeld: return "the oldest held block to the LSA, its answer reported";
    case Call::ReportStray: return "ReportResult(" + statusName(step.status) + ")";
    case Call::Finger: return person + "'s finger";
    case Call::FingerWhileEnumerating:
        return person + "'s finger while LogonUI enumerates " + std::to_string(step.delay) +
               " us after it";
    case Call::FingerWhileSelecting:
        return person + "'s finger while LogonUI selects " + tile + " " +
               std::to_string(step.delay) + " us after it";
    case Call::SelectTwoAtOnce:
        return "select " + tile + " and " + tileKindName(step.otherTile) + " at once";
    case Call::FingerWhileSubmitting:
        return "an attempt with the " + text + " credential, " + person + "'s finger " +
               std::to_string(step.delay) + " us after its submit began";
    case Call::FingerWhileReporting:
        return "the oldest held block to the LSA, its answer reported, " + person +
               "'s finger " + std::to_string(step.delay) + " us after it began";
    case Call::Enumerate: return "enumerate";
    case Call::ProcessEvents: return "the enumeration the provider asked for";
    case Call::CardOut: return "jdoe's card out";
    case Call::CardIn: return "jdoe's card in";
    case Call::Settle: return "a moment passes";
    case Call::Count: break;
    }
    return "?";
}

std::string describe(const Sequence& sequence)
{
    std::ostringstream text;
    text << "seed " << sequence.seed;
    if (sequence.version != kLatestVersion) text << " of version " << sequence.version;
    text << " (" << machineName(sequence.machine)
         << (sequence.demoInBypass ? ", demo in the bypass list" : "")
         << (sequence.demosKeptIsStale ? ", demo's kept password is stale" : "")
         << (sequence.demoMustChange ? ", demo must change his password" : "")
         << (sequence.franksKeptIsStale ? ", frank's kept password is stale" : "")
         << (sequence.demoApproves ? "" : ", demo's pushes are refused")
         << (sequence.machine == Machine::RemoteDesktop && !sequence.nlaPasswordRight
                 ? ", the client's password is wrong"
                 : "")
         << "):";
    for (std::size_t i = 0; i < sequence.steps.size(); ++i)
        text << "\n  " << (i + 1) << ". " << describe(sequence.steps[i]);
    return text.str();
}

}  // namespace qve2e::random_calls
