// SPDX-License-Identifier: MIT
#pragma once

#include "ui/RunHistory.h"

#include <QString>

#include <optional>

// The result of a run in one sentence, for a lesson's end: who is most numerous (ties
// named together), which strategies held at `start` died out, and the share of all
// moves that cooperated, e.g. "After 100,000 games: tit for tat is the most numerous
// (12 agents), no defectors are left, and 47% of all moves cooperated." `end` is the
// point where the run's loop ended; `start`, when known, the point at the reset. Empty
// when no game was played.
QString RunVerdict(const RunHistory::Point& end, const std::optional<RunHistory::Point>& start);

// A share of cooperative moves in whole per cent, as the companion shows it: 0% and
// 100% only when none or all cooperated, so that a rounded figure never claims either.
int WholePercent(std::int64_t cooperativeMoves, std::int64_t moves);
