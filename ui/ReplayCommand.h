// SPDX-License-Identifier: MIT
#pragma once

// The command line that starts what the main window plays again, and the facts of a
// run the companion and the run history keep: apart from both windows, which each
// use them.

#include "model/SimState.h"
#include "ui/RunHistory.h"

#include <QString>

class CompanionHost;

// The option a replayed start ends with: it opens the companion again.
inline const QString CompanionOption = QStringLiteral(" --companion");

// Evolve's pool as letters, "C,D,TT", and whether it holds all six strategies.
QString PoolLetters(const velmora::SimState& s);
bool PoolIsAllSix(const velmora::SimState& s);
// The noise level as velmora-batch writes it, a plain decimal that --noise reads back
// ("0.000001", where Qt's shortest form would be "1e-06").
QString NoiseOptionText(const velmora::SimState& s);
// The knobs that differ from the window's game, as start-up options.
QString KnobOptions(const velmora::SimState& s);
// The command line that starts this population with these settings again, or nothing
// when none can: the population's draws did not begin at a seed, or a letter's slots
// are not all in one piece (--population names each letter once).
QString ReplayCommand(const CompanionHost& host);
// What a run was started with, as the companion describes it: the seed, the settings
// read, and the command line that starts it again (see RunHistory::describeRun).
RunHistory::RunFacts DescribeRun(const CompanionHost& host, const velmora::SimState& state);
