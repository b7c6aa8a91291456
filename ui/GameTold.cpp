// SPDX-License-Identifier: MIT
#include "ui/GameTold.h"

#include "ui/StrategyNames.h"

#include <QLocale>

using namespace velmora;

namespace {

QString Verb(std::int32_t move)
{
    return move == Cooperate ? QStringLiteral("cooperated (C)") : QStringLiteral("defected (D)");
}

QString Agent(std::int32_t agent, std::int32_t strategy, std::int32_t chosen, std::int32_t played, bool noise)
{
    const std::string_view name = AgentNames[static_cast<std::size_t>(agent)];
    const QString who = QStringLiteral("%1 (%2)")
                            .arg(QLatin1String(name.data(), qsizetype(name.size())))
                            .arg(strategy >= 0 && strategy < StrategyCount ? StrategyNames[strategy]
                                                                           : QStringLiteral("no strategy"));
    if (played != Cooperate && played != Defect)
        return who + QStringLiteral(" made no move");
    if (!noise)
        return QStringLiteral("%1 %2").arg(who, Verb(played));
    if (chosen == played)
        return QStringLiteral("%1 %2 as chosen").arg(who, Verb(played));
    return QStringLiteral("%1 chose to %2, flipped by noise: %3")
        .arg(who, chosen == Cooperate ? QStringLiteral("cooperate") : QStringLiteral("defect"), Verb(played));
}

} // namespace

std::vector<TGameRecord> LatestGames(const SimState& s)
{
    std::vector<TGameRecord> games;
    for (std::int32_t n = s.GamesPlayed; n > 0 && n > s.GamesPlayed - SimState::KeptGames; --n) {
        const TGameRecord& g = s.LatestGames[static_cast<std::size_t>((n - 1) % SimState::KeptGames)];
        if (g.Game != n)
            break; // a game the window did not see (none since the reset)
        games.push_back(g);
    }
    return games;
}

QString GameTold(const TGameRecord& g, bool noise)
{
    return QStringLiteral("Game %1: %2, %3: %4 and %5.")
        .arg(QLocale(QLocale::English).toString(g.Game))
        .arg(Agent(g.A, g.StrategyA, g.ChosenA, g.MoveA, noise))
        .arg(Agent(g.B, g.StrategyB, g.ChosenB, g.MoveB, noise))
        .arg(g.PayA)
        .arg(g.PayB);
}
