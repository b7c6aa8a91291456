// SPDX-License-Identifier: MIT
#pragma once

#include "model/SimState.h"
#include "ui/CompanionHost.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

// A main window as the companion window sees it, with no window behind it: the state
// and settings are set by the test, and what the companion asks of it is logged in
// order ("stop", "start again kept", "start again new", "pace N").
class FakeCompanionHost : public CompanionHost
{
public:
    SimState simState;
    ControlSettings settings;
    std::uint32_t seedNow = 0;
    std::optional<std::uint32_t> planSeedNow;
    std::vector<std::int32_t> plan;
    RunHistory history;
    std::vector<std::string> log;

    const SimState& state() const override { return simState; }
    ControlSettings controlSettings() const override { return settings; }
    std::uint32_t seed() const override { return seedNow; }
    std::optional<std::uint32_t> planSeed() const override { return planSeedNow; }
    const std::vector<std::int32_t>& slotPlan() const override { return plan; }

    void stopRun() override { log.emplace_back("stop"); }
    void startAgain(std::optional<std::uint32_t> newSeed) override
    {
        log.emplace_back(newSeed ? "start again new" : "start again kept");
    }
    RunHistory& runHistory() override { return history; }
    Cues cuesNow;
    Cues cues() const override { return cuesNow; }
    void setLetters(bool on) override { cuesNow.letters = on; }
    void setGamesPerSecond(int gamesPerSecond) override
    {
        log.push_back("pace " + std::to_string(gamesPerSecond));
    }
};

} // namespace velmora::test
