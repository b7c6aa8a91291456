// SPDX-License-Identifier: MIT
#pragma once

#include "model/WindowPort.h"

#include <array>

namespace velmora {

// A window that shows nothing: for running the model without a screen (benchmarks,
// command-line experiments). Render and Evolve are off unless set; token positions
// are kept because games read them for the line they would draw. The members a game
// calls every time are final, so that code holding a NullWindow calls them directly.
class NullWindow : public WindowPort
{
public:
    bool render = false;
    bool evolve = false;
    int memory = 0;
    int stopAt = 5;

    void setTokenRing(int, TColor) override { }
    void setTokenFill(int, TColor) override { }
    void setTokenHint(int, const std::string&) override { }
    void setTokenPosition(int agent, int left, int top) override { m_positions[agent] = { left, top }; }
    TokenPos tokenPosition(int agent) const override { return m_positions[agent]; }
    void showText(Field, const std::string&) override { }
    void showNumber(Field, std::int64_t) final { }
    bool renderChecked() const final { return render; }
    void tickRender() override { render = true; }
    bool evolveChecked() const final { return evolve; }
    int memoryIndex() const override { return memory; }
    int stopAtIndex() const override { return stopAt; }
    void repaintNow() override { }
    void drawGameLine(int, int, int, int) override { }
    void letEventsThrough() final { }
    void closeWindow() override { }

private:
    std::array<TokenPos, AgentCount> m_positions {};
};

} // namespace velmora
