// SPDX-License-Identifier: MIT
#include "run/RunController.h"

#include "model/Model.h"

namespace velmora {

namespace {

// Keeps RunDepth right even if a handler nested in the pump throws through the loop.
class RunLevel
{
public:
    explicit RunLevel(SimState& s)
        : m_s(s)
    {
        ++m_s.RunDepth;
    }
    ~RunLevel() { --m_s.RunDepth; }
    RunLevel(const RunLevel&) = delete;
    RunLevel& operator=(const RunLevel&) = delete;

private:
    SimState& m_s;
};

void RunLoop(SimState& s, WindowPort& w, RunObserver* observer)
{
    s.StopRequested = false;
    s.StepRequested = false;
    for (;;) {
        // Nested handlers run inside PlayGame's pump; they reach the loop only
        // through these flags and the shared counters.
        if (s.StopRequested || s.StepRequested || s.GamesPlayed >= s.StopAt)
            break;
        PlayGame(s, w);
        // The counts first: they spare the window's Evolve check on most games. At the
        // default interval, which is the sampling interval, a game costs one test by a
        // constant, no division by a variable.
        const bool sample = s.GamesPlayed % RunSampleInterval == 0;
        if ((sample || s.EvolveEvery != RunSampleInterval) && s.GamesPlayed % s.EvolveEvery == 0
            && w.evolveChecked())
            Evolve(s, w);
        if (observer && sample)
            observer->sampleRun(s);
    }
    if (observer)
        observer->runEnded(s);
    w.repaintNow();
}

} // namespace

void ButtonRunClick(SimState& s, WindowPort& w, RunObserver* observer)
{
    // Past the depth limit, or with the window waiting to close, a Run click is ignored.
    if (s.RunDepth >= MaxRunDepth || s.CloseRequested)
        return;
    {
        RunLevel level(s);

        s.MemoryGlobal = w.memoryIndex() == 1;
        const int limit = w.stopAtIndex();
        if (limit >= 0 && limit < static_cast<int>(StopAtLimits.size()))
            s.StopAt = StopAtLimits[limit];

        if (s.PopulationFull) {
            if (observer)
                observer->runStarted(s);
            RunLoop(s, w, observer);
        }

        // Closing steps, also on a population that is not full.
        std::int64_t sum = 0;
        for (const TAgent& a : s.Agents)
            sum += a.Score;
        s.TotalScore += sum;
        w.showNumber(Field::TotalScore, s.TotalScore);
        w.tickRender();
        PlayGame(s, w);
    }
    if (s.RunDepth == 0 && s.CloseRequested) {
        s.CloseRequested = false;
        w.closeWindow();
    }
}

void ButtonStepClick(SimState& s, WindowPort& w)
{
    if (!s.PopulationFull)
        return;
    s.StepRequested = true;
    PlayGame(s, w);
}

void ButtonStopClick(SimState& s)
{
    s.StopRequested = true;
}

bool RunInProgress(const SimState& s)
{
    return s.RunDepth > 0;
}

bool RequestClose(SimState& s)
{
    if (!RunInProgress(s))
        return true;
    s.StopRequested = true;
    s.CloseRequested = true;
    return false;
}

} // namespace velmora
