// SPDX-License-Identifier: MIT
#pragma once

#include "experiment/Experiment.h"
#include "experiment/Sample.h"
#include "model/SimState.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::experiment {

// One replicate for the sweep engine: what PlayReplicate takes, and a tag that names
// it in the callbacks.
struct EngineJob
{
    Condition condition;
    std::uint32_t seed = 0;
    std::int32_t every = 100;
    std::size_t tag = 0;
};

struct EngineCallbacks
{
    // A job for a free lane. `playing` lanes are still busy: with none busy, nullopt
    // means there is no work left; otherwise it means "none for now", and the engine
    // asks again when one of them finishes.
    std::function<std::optional<EngineJob>(int playing)> next;
    // Each sample of a job, in the order PlayReplicate would take them; `lane` is the
    // lane that plays it (for SweepEngine::laneState, while the call lasts).
    std::function<void(std::size_t tag, int lane, const Sample&)> sample;
    // After the last sample of a job.
    std::function<void(std::size_t tag)> finished;
};

// The whole state of a lane's replicate, as the model would hold it: for tests.
struct LaneState
{
    std::array<TAgent, AgentCount> agents {};
    std::array<std::int32_t, AgentCount> globalLast {};
    std::array<std::int32_t, AgentCount> globalPrev {};
    std::int32_t games = 0;
    std::array<std::int32_t, 4> nextValues {}; // the random values the next draws return
    std::uint64_t draws = 0; // random values drawn since the seed
};

// Plays several replicates interleaved in one loop, each in a lane of its own, with
// exactly the games, Evolve steps and random draws of PlayReplicate, and reports the
// same samples. Interleaving lets the processor work on one replicate while another
// waits for a load; the loop has no branch on data except the rare second redraw of a
// pair (one game in 625).
//
// Per game and lane: both agents of the pair come from random values prepared in
// blocks ahead of use (a value's residue mod 25 and the lowest bits of the two values
// after it in one byte, so the second agent's byte also holds what a Random agent
// would draw; with noise also a flip byte per value); the values the game draws after
// its pair, and so the next game's place, follow from the pair's bytes through two
// small per-lane tables, not from the outcome. One lookup in an outcome table of
// two-byte entries, indexed by both agents' strategy and histories and those two bits,
// gives both new agent states, which hold the moves; with noise the flips of the two
// noise values are applied to them. A second lookup by the moves gives each agent's
// points and whether it cooperated, added to its tally in one step. Evolve finds the
// last-ranked agent alone and makes its one value mod the pool's size again from the
// engine state. The tables are made by playing each case through the model's own
// PlayGame (under the job's payoffs, once per payoff matrix, memory and noise, shared
// by all engines) and GiveStrategy, so the rules exist once.
class SweepEngine
{
public:
    static constexpr int MaxLanes = 4;

    explicit SweepEngine(int lanes = MaxLanes);
    ~SweepEngine();
    SweepEngine(const SweepEngine&) = delete;
    SweepEngine& operator=(const SweepEngine&) = delete;

    // Plays jobs from callbacks.next until it has none. Checks hooks.cancel and adds to
    // hooks.gamesDone at the games PlayReplicate does; false if cancelled. Throws
    // std::invalid_argument for a job PlayReplicate would refuse.
    bool run(const EngineCallbacks& callbacks, const ReplicateHooks& hooks = {});

    // The state of `lane`, valid inside a sample callback for that lane.
    LaneState laneState(int lane) const;

    // How the random blocks are made: a plain loop, or with wide vector instructions
    // chosen at run time by what the processor has. For tests and benchmarks: the
    // fills this processor has (Plain first), the widest one allowed to be used
    // (allowFill(Plain) forces the plain path; the default allows all), and the one
    // used.
    enum class Fill { Plain, Avx2, Avx512 };
    static std::vector<Fill> fillsAvailable();
    static void allowFill(Fill widest);
    static Fill fillUsed();
    static const char* fillName(Fill fill);

    struct Lane;

private:
    int m_lanes;
    std::unique_ptr<Lane[]> m_lane;
};

} // namespace velmora::experiment
