// SPDX-License-Identifier: MIT
#pragma once

#include "model/SimState.h"

#include <QString>

#include <vector>

// The latest games the window played since the last reset, newest first, at most
// SimState::KeptGames of them.
std::vector<velmora::TGameRecord> LatestGames(const velmora::SimState& s);

// One game in a sentence: "Game 12: Rhonda (tit for tat) cooperated (C), Max (Defect)
// defected (D): 0 and 5." With noise, whether each move was played as chosen or flipped.
QString GameTold(const velmora::TGameRecord& game, bool noise);
