// SPDX-License-Identifier: MIT
#pragma once

#include "experiment/Experiment.h"
#include "experiment/Sample.h"
#include "model/Research.h"

#include <cstdint>
#include <functional>

namespace velmora::experiment {

// Throws std::invalid_argument unless `condition` and `every` make a replicate of the
// research model: 2 to 1000 agents that its counts add up to, strategies it can name,
// and everything CheckReplicate asks of the rest.
void CheckResearch(const Condition& condition, std::int32_t every);

// The condition's strategies as rules under its payoffs, by strategy index.
std::vector<StrategyRule> RulesOf(const Condition& condition);

// Starts a research replicate on `s`: seeded with `seed`, its agents given their
// strategies in index order (all of strategy 0 first, slot 0 up), then memory, the
// knobs and Evolve's pool as `condition` says. With 25 agents of the six under Local or
// Global memory this is StartReplicate's start, draw for draw.
void StartResearchReplicate(ResearchState& s, const Condition& condition, std::uint32_t seed);

// PlayReplicate for the research model: the same loop (a game; with evolve on, an
// Evolve step when the count reaches a multiple of the interval; the samples), and its
// samples carry the figures per strategy.
bool PlayResearchReplicate(const Condition& condition, std::uint32_t seed, std::int32_t every,
    const std::function<void(const Sample&)>& onSample, const ReplicateHooks& hooks = {});

// The sample of `s` as PlayResearchReplicate takes it, taking (and zeroing) the figures
// the state has counted since the previous one.
Sample TakeResearchSample(ResearchState& s, std::int64_t cooperativeMoves, std::int64_t moves);

} // namespace velmora::experiment
