// SPDX-License-Identifier: MIT
#include "ui/RunVerdict.h"

#include "ui/StrategyNames.h"

#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <cmath>

using namespace velmora;

namespace {

// "a", "a and b", "a, b and c"; `last` joins the last two.
QString Listed(const QStringList& items, const QString& last)
{
    if (items.size() <= 1)
        return items.join(QString());
    return items.mid(0, items.size() - 1).join(QStringLiteral(", ")) + QLatin1Char(' ') + last
        + QLatin1Char(' ') + items.back();
}

} // namespace

int WholePercent(std::int64_t cooperativeMoves, std::int64_t moves)
{
    if (moves <= 0 || cooperativeMoves <= 0)
        return 0;
    if (cooperativeMoves >= moves)
        return 100;
    const auto rounded = static_cast<int>(std::lround(100.0 * double(cooperativeMoves) / double(moves)));
    return std::clamp(rounded, 1, 99);
}

QString RunVerdict(const RunHistory::Point& end, const std::optional<RunHistory::Point>& start)
{
    if (end.games <= 0)
        return {};
    const QLocale english(QLocale::English);
    const int most = *std::max_element(end.counts.begin(), end.counts.end());
    QStringList leaders;
    QStringList gone;
    int held = 0;
    for (int code = 0; code < StrategyCount; ++code) {
        const auto k = static_cast<std::size_t>(code);
        held += end.counts[k] > 0 ? 1 : 0;
        if (most > 0 && end.counts[k] == most)
            leaders << StrategyNames[k];
        if (start && start->counts[k] > 0 && end.counts[k] == 0)
            gone << StrategyHolders[k];
    }
    QStringList parts;
    if (held == 0) {
        parts << QStringLiteral("no agent holds a strategy");
    } else if (held == 1) {
        parts << QStringLiteral("all %1 agents play %2").arg(most).arg(leaders.front());
    } else if (leaders.size() == 1) {
        parts << QStringLiteral("%1 is the most numerous (%2 agent%3)")
                     .arg(leaders.front())
                     .arg(most)
                     .arg(most == 1 ? QString() : QStringLiteral("s"));
        if (!gone.isEmpty())
            parts << QStringLiteral("no %1 are left").arg(Listed(gone, QStringLiteral("or")));
    } else {
        parts << QStringLiteral("%1 are the most numerous (%2 agent%3 each)")
                     .arg(Listed(leaders, QStringLiteral("and")))
                     .arg(most)
                     .arg(most == 1 ? QString() : QStringLiteral("s"));
        if (!gone.isEmpty())
            parts << QStringLiteral("no %1 are left").arg(Listed(gone, QStringLiteral("or")));
    }
    parts
        << QStringLiteral("%1% of all moves cooperated").arg(WholePercent(end.cooperativeMoves, end.moves()));
    // Clauses, unlike names, take a comma before their "and".
    const QString share = parts.takeLast();
    return QStringLiteral("After %1 game%2: %3, and %4.")
        .arg(english.toString(qlonglong { end.games }))
        .arg(end.games == 1 ? QString() : QStringLiteral("s"))
        .arg(parts.join(QStringLiteral(", ")))
        .arg(share);
}
