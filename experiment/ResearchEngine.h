// SPDX-License-Identifier: MIT
#pragma once

#include "experiment/Experiment.h"
#include "experiment/Sample.h"
#include "experiment/SweepEngine.h"

#include <cstdint>
#include <memory>

namespace velmora::experiment {

// Plays research replicates (conditions whose research() is true, and any other that
// CheckResearch takes) interleaved in one loop, each in a lane of its own, with exactly
// the games, updates (Evolve, Moran and imitation, with mutation), random draws and
// samples (figures included, and the last one's `last` and `fixed`) of
// PlayResearchReplicate, ending a replicate at fixation as it does. Takes the same
// jobs and callbacks as SweepEngine.
//
// Per lane an agent is one byte (its strategy index and the moves the others see of
// it), a pair's views under memory per pair one byte each in an N x N matrix, and each
// strategy's decision one table of 16 entries by situation (what the model's
// ResearchMove reads: met, own latest move, the opponent's two latest moves): the
// threshold a drawn value is compared with, and whether a value is drawn at all. The
// random values are made in blocks ahead of use from the model's engine; a value's
// agent index is its residue mod N by an exact multiplication with a reciprocal.
// Under Moran and imitation each agent's games since its update are counted, and its
// pi and fitness are the model's floating-point operations in the model's order.
class ResearchEngine
{
public:
    static constexpr int MaxLanes = 4;

    explicit ResearchEngine(int lanes = MaxLanes);
    ~ResearchEngine();
    ResearchEngine(const ResearchEngine&) = delete;
    ResearchEngine& operator=(const ResearchEngine&) = delete;

    // Plays jobs from callbacks.next until it has none. Checks hooks.cancel and adds to
    // hooks.gamesDone at the games PlayResearchReplicate does; false if cancelled.
    // Throws std::invalid_argument for a job CheckResearch refuses.
    bool run(const EngineCallbacks& callbacks, const ReplicateHooks& hooks = {});

    // Whether runs that start from now on may use the processor's wide vector
    // instructions (AVX-512 for the random blocks, AVX2 for Evolve) where it has them;
    // false keeps to the plain loops. For tests and benchmarks; the default allows them.
    static void allowWide(bool allowed);

    struct Lane;

private:
    int m_lanes;
    std::unique_ptr<Lane[]> m_lane;
};

// The replicates `callbacks.next` hands out, on a ResearchEngine of this thread: for
// the scheduler's research units.
bool PlayResearchJobs(const EngineCallbacks& callbacks, const ReplicateHooks& hooks = {});

// v mod n for every v in 0 .. 2^31 - 1 and n in 2 .. MaxAgents, as the engine takes it:
// for its test.
std::uint32_t ResearchResidue(std::uint32_t v, std::uint32_t n);

// The Moran step's exp fitness as the engine makes it (on its wide path where allowed and
// available) for `n` (at most MaxAgents) agents with `points` and `games` since their
// update: out[i] = FitnessExp(w pi) and fitGames[i] = games[i] for each agent whose
// games differ from fitGames[i], the others left as they are. For its test.
void ResearchExpFitness(const std::int32_t* points, const std::int32_t* games, std::int32_t* fitGames,
    std::uint32_t n, double w, double* out);

} // namespace velmora::experiment
