// SPDX-License-Identifier: MIT
#include "ui/RunVerdict.h"

#include "lesson/LessonTexts.h"

using namespace velmora;

namespace {

// Hands the run's points to the lesson library, which does the wording and the rounding, so that
// both stay the same wherever they are shown. Only games, strategy counts and cooperative moves
// are passed on; the score sums are left behind.
lesson::RunPoint LessonPoint(const RunHistory::Point& p)
{
    lesson::RunPoint point;
    point.games = p.games;
    for (std::size_t k = 0; k < StrategyCount; ++k)
        point.counts[k] = p.counts[k];
    point.cooperativeMoves = p.cooperativeMoves;
    return point;
}

} // namespace

int WholePercent(std::int64_t cooperativeMoves, std::int64_t moves)
{
    return lesson::WholePercent(cooperativeMoves, moves);
}

QString RunVerdict(const RunHistory::Point& end, const std::optional<RunHistory::Point>& start)
{
    // The sentence is the lesson library's, which the lesson page says too.
    return QString::fromStdString(lesson::RunVerdict(LessonPoint(end),
        start ? std::optional<lesson::RunPoint>(LessonPoint(*start)) : std::nullopt));
}
