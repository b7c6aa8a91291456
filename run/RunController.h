// SPDX-License-Identifier: MIT
#pragma once

#include "model/SimState.h"
#include "model/WindowPort.h"

namespace velmora {

// Runs nest: a Run clicked during a run starts a whole run inside the event pump of
// the current game. Each level costs stack, so a Run click arriving while this many
// levels are active is ignored.
inline constexpr int MaxRunDepth = 64;

// A run's loop shows its state to an observer every this many games, after the
// Evolve step of that count if there is one: the default interval of evolution.
inline constexpr std::int32_t RunSampleInterval = 100;

// Watches runs from outside the main window (a second window, a test). Called on the
// run's own thread, inside the loop: it must be quick and must not change the state.
class RunObserver
{
public:
    virtual ~RunObserver() = default;
    // A run's loop is about to start: Memory and Games are read (MemoryGlobal, StopAt).
    virtual void runStarted(const SimState& s) { static_cast<void>(s); }
    // GamesPlayed is a multiple of RunSampleInterval.
    virtual void sampleRun(const SimState& s) = 0;
    // The loop of a run has ended (limit, Stop, Step, a close), before Run's closing
    // steps: GamesPlayed and CooperativeMoves are the run's own, as velmora-batch's
    // replicate counts them at that many games. Once per loop, nested runs each.
    virtual void runEnded(const SimState& s) { static_cast<void>(s); }
};

// Run: reads Memory and Games, plays until Stop, Step or the game limit, then adds
// the sum of all scores to TotalScore, ticks Render and plays one closing game.
// `observer`, when given, sees the state every RunSampleInterval games of the loop.
void ButtonRunClick(SimState& s, WindowPort& w, RunObserver* observer = nullptr);

// Step: with a full population, ends any run at its next test and plays one game.
void ButtonStepClick(SimState& s, WindowPort& w);

// Stop: ends any run at its next test.
void ButtonStopClick(SimState& s);

bool RunInProgress(const SimState& s);

// The user asks to close the main window. Returns true when it may close now.
// During a run it returns false and asks every level to stop; once the outermost
// run has returned, the controller calls WindowPort::closeWindow().
bool RequestClose(SimState& s);

} // namespace velmora
