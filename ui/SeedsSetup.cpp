// SPDX-License-Identifier: MIT
#include "ui/SeedsSetup.h"

#include "experiment/Options.h"
#include "model/Types.h"
#include "ui/CompanionHost.h"

using namespace velmora;
using namespace velmora::experiment;

// Copies the window's setup into a condition that can be played apart from it, and writes that
// condition as a batch command. The agents are counted by strategy, so their places in the slots
// are not kept. A refusal gives nothing and puts its reason in why, which may be null. The games
// item is checked before it indexes StopAtLimits, and both the panel's play and its command come
// from this one setup.
std::optional<SeedsSetup> SeedsSetup::of(
    const CompanionHost& host, std::uint32_t seed, std::int32_t replicates, std::string* why)
{
    const auto refuse = [why](const char* reason) {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    const SimState& s = host.state();
    SeedsSetup setup;
    Condition& c = setup.condition;
    c.population = {};
    std::int32_t agents = 0;
    for (const TAgent& a : s.Agents) {
        if (a.Strategy < 0 || a.Strategy >= StrategyCount)
            continue;
        ++c.population[static_cast<std::size_t>(a.Strategy)];
        ++agents;
    }
    // Agents without a valid strategy were skipped above, so 24 filled slots are refused here
    // rather than played as a smaller population.
    if (agents != AgentCount)
        return refuse("Fill all 25 slots with the Create Agents buttons first.");
    const ControlSettings settings = host.controlSettings();
    if (settings.gamesItem < 0 || settings.gamesItem >= int(StopAtLimits.size()))
        return refuse("Tick a number of games in the Games panel first.");
    c.games = StopAtLimits[static_cast<std::size_t>(settings.gamesItem)];
    c.memory = settings.memoryItem == 1 ? MemoryKind::Global : MemoryKind::Local;
    c.evolve = settings.evolve;
    c.payoffs = s.Payoffs;
    // KnobCondition in ReplayCommand.cpp treats noise and pool the same way; change them together,
    // or the two commands will describe different games.
    c.noise = s.NoiseBelow > 0 ? s.Noise : 0.0;
    c.evolveFrom = 0;
    for (std::int32_t k = 0; k < s.EvolvePoolSize; ++k)
        c.evolveFrom |= StrategySet { 1 } << s.EvolvePool[static_cast<std::size_t>(k)];
    c.evolveEvery = s.EvolveEvery;
    setup.seed = seed;
    setup.replicates = replicates;
    return setup;
}

std::string SeedsSetup::batchCommand() const
{
    CommandWriter command("velmora-batch");
    command.add("--population", PopulationText(condition.population));
    WriteConditionOptions(command, { condition }, ConditionStyle::OneCondition);
    command.add("--replicates", std::to_string(replicates)).add("--seed", std::to_string(seed));
    return command.text();
}
