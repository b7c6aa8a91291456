// SPDX-License-Identifier: MIT
#pragma once

#include "model/WindowPort.h"

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace velmora::test {

// A window that records what the model and the controller do to it. Its event pump
// runs scripted actions: each action is bound to a value of a counter (by default
// the number of pumps so far, or a caller-supplied one such as GamesPlayed) and runs
// once, nested inside the pump, the way a click is handled during a run.
class FakeWindow : public WindowPort
{
public:
    struct Token
    {
        TColor ring = clBlack;
        TColor fill = clWhite;
        std::string hint;
        TokenPos pos;
    };
    struct Line
    {
        int x1, y1, x2, y2;
    };

    std::array<Token, AgentCount> tokens {};
    std::map<Field, std::string> fields;
    bool render = true;
    bool evolve = false;
    int memory = 0;
    int stopAt = 5;

    int repaints = 0;
    int pumps = 0;
    int closes = 0;
    int renderTicks = 0;
    std::vector<Line> lines; // every line drawn
    bool lineVisible = false; // a line drawn since the last repaint
    std::vector<std::string> log; // "repaint", "line", "pump", "close", "total <n>", ...

    // Called in the pump: the counter value that selects scripted actions.
    std::function<long long()> counter;
    // Actions to run inside the pump once `counter()` equals the key.
    std::multimap<long long, std::function<void()>> script;
    // Runs inside every pump (after the scripted ones), e.g. for invariant checks.
    std::function<void()> everyPump;

    void at(long long count, std::function<void()> action) { script.emplace(count, std::move(action)); }

    std::string field(Field f) const
    {
        auto it = fields.find(f);
        return it == fields.end() ? std::string() : it->second;
    }

    void setTokenRing(int agent, TColor color) override { tokens.at(agent).ring = color; }
    void setTokenFill(int agent, TColor color) override { tokens.at(agent).fill = color; }
    void setTokenHint(int agent, const std::string& hint) override { tokens.at(agent).hint = hint; }
    void setTokenPosition(int agent, int left, int top) override { tokens.at(agent).pos = { left, top }; }
    TokenPos tokenPosition(int agent) const override { return tokens.at(agent).pos; }

    void showText(Field f, const std::string& text) override { fields[f] = text; }
    void showNumber(Field f, std::int64_t value) override
    {
        fields[f] = std::to_string(value);
        if (f == Field::TotalScore)
            log.push_back("total " + fields[f]);
    }

    bool renderChecked() const override { return render; }
    void tickRender() override
    {
        render = true;
        ++renderTicks;
        log.emplace_back("tick");
    }
    bool evolveChecked() const override { return evolve; }
    int memoryIndex() const override { return memory; }
    int stopAtIndex() const override { return stopAt; }

    void repaintNow() override
    {
        ++repaints;
        lineVisible = false;
        log.emplace_back("repaint");
    }
    void drawGameLine(int x1, int y1, int x2, int y2) override
    {
        lines.push_back({ x1, y1, x2, y2 });
        lineVisible = true;
    }

    void letEventsThrough() override
    {
        ++pumps;
        if (!script.empty()) {
            const long long now = counter ? counter() : pumps;
            // Take the due actions out first: an action may pump again (nested games).
            auto range = script.equal_range(now);
            std::vector<std::function<void()>> due;
            for (auto it = range.first; it != range.second; ++it)
                due.push_back(std::move(it->second));
            script.erase(range.first, range.second);
            for (auto& action : due)
                action();
        }
        if (everyPump)
            everyPump();
    }

    void closeWindow() override
    {
        ++closes;
        log.emplace_back("close");
    }
};

} // namespace velmora::test
