#pragma once

#include "batch/Experiment.h"
#include "batch/Summary.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::batch {

// Pieces the SVG chart and the atlas page share.

std::string XmlEscaped(std::string_view text);
// "#rrggbb".
std::string Hex(unsigned r, unsigned g, unsigned b);
// #RRGGBB from the model's 0x00BBGGRR.
std::string HtmlColour(TColor c);
// A colour ramp for values 0..1 from dark blue through teal and green to yellow.
std::string RampColour(double v);
// A diverging ramp for -1..1: blue through white to red.
std::string DivergingColour(double v);

// "Share of cooperative moves over all games", "Final share of TT (tit for tat)", ...
std::string ChartValueName(int chartValue, std::int32_t windowGames = 0);
// The condition's chart value with its spread; nullopt when it was not played or the
// value is a category (ChartMostNumerous).
std::optional<Estimate> ChartEstimate(const Aggregate& aggregate, int chartValue);
// The strategy most often most numerous at the end (the first on a tie); -1 if not played.
int MostNumerous(const Aggregate& aggregate);

// The difference b - a of two estimates, with Welch's interval. `noise`: the 95%
// interval holds 0, or it cannot be told (fewer than 2 replicates on a side).
struct Difference
{
    double value = 0;
    double low = 0;
    double high = 0;
    bool noise = true;
};
Difference DifferenceOf(const Estimate& a, std::int64_t na, const Estimate& b, std::int64_t nb);

// The two settings a difference chart compares, in the condition order: for each
// condition with the setting's first value the index of its partner with the second
// value (the same population and other settings), else -1. Empty with a message when
// the sweep does not hold exactly two values of the setting.
std::optional<std::string> DiffPartners(
    const std::vector<Condition>& conditions, ChartDiff diff, std::vector<std::ptrdiff_t>& partners);
// "global - local memory", "evolve on - off", "20000 - 5000 games".
std::string DiffName(const std::vector<Condition>& conditions, ChartDiff diff);

// The grid a triangle map can show: three or more strategies whose counts vary and
// add up to the same total in every condition, while the others stay fixed.
struct Simplex
{
    std::vector<int> strategies; // codes, ascending
    std::int32_t total = 0; // the agents they share
    std::int32_t step = 1; // every count is a multiple of it
};
std::optional<Simplex> SimplexOf(const std::vector<Condition>& conditions);

// Checks the chart options against the conditions: `most` and differences need a
// triangle map; a difference needs two values of its setting and a numeric value.
// nullopt if fine, else the one-line refusal.
std::optional<std::string> CheckChartOptions(
    const std::vector<Condition>& conditions, int chartValue, ChartDiff diff);

} // namespace velmora::batch
