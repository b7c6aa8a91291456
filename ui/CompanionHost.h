// SPDX-License-Identifier: MIT
#pragma once

#include "model/SimState.h"
#include "ui/ControlSettings.h"
#include "ui/Cues.h"
#include "ui/RunHistory.h"

#include <cstdint>
#include <optional>
#include <vector>

// What the companion window asks of the main window beside it: the state it shows, and
// the few things it does to that window. Implemented by the main window; the companion
// knows nothing else of it.
class CompanionHost
{
public:
    virtual ~CompanionHost() = default;

    virtual const velmora::SimState& state() const = 0;
    // The Games, Memory, Evolve and Render settings as they stand now.
    virtual ControlSettings controlSettings() const = 0;
    // The seed the random source last started from.
    virtual std::uint32_t seed() const = 0;
    // The seed the population's draws began from, when there is one (see TForm1).
    virtual std::optional<std::uint32_t> planSeed() const = 0;
    // The strategy codes the Create Agents clicks gave the slots since the last reset.
    virtual const std::vector<std::int32_t>& slotPlan() const = 0;

    // As a click on Stop does.
    virtual void stopRun() = 0;
    // Start again: without `newSeed` the same games again, with it a fresh start.
    virtual void startAgain(std::optional<std::uint32_t> newSeed) = 0;
    // The history of the runs since the program started, kept whether or not a
    // companion shows it, so that one opened after a run shows that run.
    virtual RunHistory& runHistory() = 0;
    // The cues beyond colour the window draws with; letters on the tokens, or not.
    virtual Cues cues() const = 0;
    virtual void setLetters(bool on) = 0;
    // Rendered games of a run at most this many per second; 0: as fast as they paint.
    virtual void setGamesPerSecond(int gamesPerSecond) = 0;
};
