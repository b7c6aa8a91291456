// SPDX-License-Identifier: MIT
#include "ui/ReplayCommand.h"

#include "experiment/Experiment.h"
#include "ui/CompanionHost.h"

#include <QStringList>

#include <array>
#include <optional>
#include <string_view>
#include <vector>

using namespace velmora;

namespace {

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

QString KnobOptions(const SimState& s)
{
    QString options;
    const TPayoffs& p = s.Payoffs;
    if (p != DefaultPayoffs)
        options += QStringLiteral(" --payoffs %1,%2,%3,%4").arg(p.T()).arg(p.R()).arg(p.P()).arg(p.S());
    if (s.NoiseBelow > 0)
        options += QStringLiteral(" --noise ") + NoiseOptionText(s);
    if (!PoolIsAllSix(s))
        options += QStringLiteral(" --evolve-from ") + PoolLetters(s);
    if (s.EvolveEvery != DefaultEvolveEvery)
        options += QStringLiteral(" --evolve-every %1").arg(s.EvolveEvery);
    return options;
}

QString ReplayCommand(const CompanionHost& host)
{
    const std::optional<std::uint32_t> seed = host.planSeed();
    const std::vector<std::int32_t>& plan = host.slotPlan();
    if (!seed || plan.size() != std::size_t { AgentCount })
        return {};
    QStringList counts;
    std::array<bool, StrategyCount> seen {};
    for (std::size_t i = 0; i < plan.size();) {
        std::size_t end = i;
        while (end < plan.size() && plan[end] == plan[i])
            ++end;
        const auto code = static_cast<std::size_t>(plan[i]);
        if (seen[code])
            return {};
        seen[code] = true;
        counts << QStringLiteral("%1=%2")
                      .arg(QLatin1String(
                          StrategyLetters[code].data(), qsizetype(StrategyLetters[code].size())))
                      .arg(end - i);
        i = end;
    }
    QString command
        = QStringLiteral("velmora --seed %1 --population %2").arg(*seed).arg(counts.join(QLatin1Char(',')));
    const ControlSettings settings = host.controlSettings();
    const int games = settings.gamesItem;
    if (games >= 0 && games < int(GamesCaptions.size()))
        command += QStringLiteral(" --games ") + QLatin1String(GamesCaptions[std::size_t(games)]);
    command
        += settings.memoryItem == 1 ? QStringLiteral(" --memory global") : QStringLiteral(" --memory local");
    if (settings.evolve)
        command += QStringLiteral(" --evolve");
    // A start without rendering is replayed without it: animated, a long run's games
    // take a minute instead of a second.
    if (!settings.render)
        command += QStringLiteral(" --render off");
    return command + KnobOptions(host.state());
}

RunHistory::RunFacts DescribeRun(const CompanionHost& host, const SimState& state)
{
    RunHistory::RunFacts facts;
    facts.seed = host.planSeed();
    facts.gameLimit = state.StopAt;
    facts.memoryGlobal = state.MemoryGlobal;
    facts.evolve = host.controlSettings().evolve;
    if (const QString command = ReplayCommand(host); !command.isEmpty())
        facts.command = (command + CompanionOption).toStdString();
    return facts;
}
