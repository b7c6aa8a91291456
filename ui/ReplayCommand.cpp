// SPDX-License-Identifier: MIT
#include "ui/ReplayCommand.h"

#include "experiment/Experiment.h"
#include "experiment/Options.h"
#include "ui/CompanionHost.h"

#include <QStringList>

#include <array>
#include <optional>
#include <string_view>
#include <vector>

using namespace velmora;

namespace {

// Turns the main window's game into text that starts it again: the full command line, its knob
// options alone, or short texts for single settings. ReplayCommand reads the seed, slot plan and
// controls from the host, and gives an empty string when the population cannot be named;
// DescribeRun adds that command to the facts of a run. KnobOptions and ReplayCommand both go
// through KnobCondition, so they write the knobs from the same values. The captions must keep the
// order of StopAtLimits, since the same gamesItem indexes both.
const std::array<const char*, StopAtLimits.size()> GamesCaptions
    = { "1k", "2k", "5k", "10k", "20k", "50k", "100k", "200k", "500k" };

} // namespace

QString PoolLetters(const SimState& s)
{
    QStringList letters;
    for (std::int32_t k = 0; k < s.EvolvePoolSize; ++k) {
        const std::string_view letter
            = StrategyLetters[static_cast<std::size_t>(s.EvolvePool[static_cast<std::size_t>(k)])];
        letters << QLatin1String(letter.data(), qsizetype(letter.size()));
    }
    return letters.join(QLatin1Char(','));
}

bool PoolIsAllSix(const SimState& s)
{
    return s.EvolvePoolSize == StrategyCount;
}

QString NoiseOptionText(const SimState& s)
{
    return QString::fromStdString(experiment::NoiseText(s.Noise));
}

namespace {

// The knobs of the window's game as a condition's: what the writer of velmora-batch's
// options writes them from. A noise level too small to flip a move (its threshold 0)
// plays no noise, and is written as none.
experiment::Condition KnobCondition(const SimState& s)
{
    experiment::Condition c;
    c.payoffs = s.Payoffs;
    c.noise = s.NoiseBelow > 0 ? s.Noise : 0.0;
    c.evolveFrom = 0;
    // The pool becomes a set with one bit per strategy code, so codes 0 and 2 give 1 | 4 = 5; the
    // order of the pool is lost and a repeated code changes nothing.
    for (std::int32_t k = 0; k < s.EvolvePoolSize; ++k)
        c.evolveFrom |= experiment::StrategySet { 1 } << s.EvolvePool[static_cast<std::size_t>(k)];
    c.evolveEvery = s.EvolveEvery;
    return c;
}

} // namespace

QString KnobOptions(const SimState& s)
{
    return QString::fromStdString(experiment::KnobOptions(KnobCondition(s)));
}

QString ReplayCommand(const CompanionHost& host)
{
    const std::optional<std::uint32_t> seed = host.planSeed();
    const std::vector<std::int32_t>& plan = host.slotPlan();
    if (!seed || plan.size() != std::size_t { AgentCount })
        return {};
    std::string counts;
    std::array<bool, StrategyCount> seen {};
    // Each pass takes one stretch of equal codes, from i up to end. Ten slots of one code and then
    // fifteen of another give two pairs, ending in =10 and =15, joined by a comma. The codes index
    // seen and StrategyLetters directly, so they must lie in 0 to StrategyCount - 1.
    for (std::size_t i = 0; i < plan.size();) {
        std::size_t end = i;
        while (end < plan.size() && plan[end] == plan[i])
            ++end;
        const auto code = static_cast<std::size_t>(plan[i]);
        if (seen[code])
            return {};
        seen[code] = true;
        if (!counts.empty())
            counts += ',';
        counts += StrategyLetters[code];
        counts += '=';
        counts += std::to_string(end - i);
        i = end;
    }
    experiment::CommandWriter command("velmora");
    command.add("--seed", std::to_string(*seed)).add("--population", counts);
    const ControlSettings settings = host.controlSettings();
    const int games = settings.gamesItem;
    // With no valid games item the option is left out, and the command is still written.
    if (games >= 0 && games < int(GamesCaptions.size()))
        command.add("--games", GamesCaptions[std::size_t(games)]);
    command.add("--memory", settings.memoryItem == 1 ? "global" : "local");
    if (settings.evolve)
        command.flag("--evolve");
    // A start without rendering is replayed without it: animated, a long run's games
    // take a minute instead of a second.
    if (!settings.render)
        command.add("--render", "off");
    experiment::WriteKnobOptions(command, { KnobCondition(host.state()) });
    return QString::fromStdString(command.text());
}

RunHistory::RunFacts DescribeRun(const CompanionHost& host, const SimState& state)
{
    RunHistory::RunFacts facts;
    facts.seed = host.planSeed();
    facts.gameLimit = state.StopAt;
    facts.memoryGlobal = state.MemoryGlobal;
    facts.evolve = host.controlSettings().evolve;
    // The suffix is added only to a real command, so that an empty one still means that none can
    // start the run again.
    if (const QString command = ReplayCommand(host); !command.isEmpty())
        facts.command = (command + CompanionOption).toStdString();
    return facts;
}
