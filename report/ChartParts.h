// SPDX-License-Identifier: MIT
#pragma once

#include "experiment/Experiment.h"
#include "experiment/Simplex.h"
#include "experiment/Statistics.h"
#include "report/Numbers.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::report {

// The report layer reads the experiment's types as its own.
using namespace velmora::experiment;

// Pieces the SVG chart and the atlas page share.

std::string XmlEscaped(std::string_view text);
// "Velmora 1.0": the program and its version, which the metadata of a chart (its
// <desc>) and of the atlas page name beside the experiment, so that a published figure
// says what made it. The rows and summaries keep to their format's version.
std::string MadeBy();
// "#rrggbb".
std::string Hex(unsigned r, unsigned g, unsigned b);
// The strategies' colours in the charts and on the atlas page, by code: six of Okabe
// and Ito's palette, which stay apart under the common colour-vision deficiencies and
// read well on white (their yellow is left out: too faint on white for a thin line or
// a small cell). C bluish green, D vermilion, A orange, R reddish purple, TT blue, TTT
// sky blue. The window keeps its own ring colours (StrategyRingColors).
inline constexpr std::array<std::string_view, StrategyCount> StrategyChartColours
    = { "#009e73", "#d55e00", "#e69f00", "#cc79a7", "#0072b2", "#56b4e9" };
// The colours of the strategies beyond the six (strategy index 6 + k), darker or duller
// than the six's (from Tol's palettes), so that they stay apart from them; the charts
// fill their areas and cells hatched as well (StrategyFill), and name every strategy in
// their legends, so that none is told apart by its colour alone.
inline constexpr std::array<std::string_view, MaxStrategies - StrategyCount> ExtraChartColours
    = { "#332288", "#999933", "#882255", "#117733", "#ddcc77", "#661100", "#6699cc", "#aa4466", "#777777", "#222222" };
// Strategy index k's colour.
std::string_view StrategyColour(int k);
// What an SVG fills strategy k's marks with: the six their colour, the others their
// hatched pattern, which StrategyPatterns defines.
std::string StrategyFill(int k);
// The <defs> of the hatched patterns of the strategies beyond the six among `strategies`
// (indexes); empty when there are none, so that the window's charts stay as they were.
std::string StrategyPatterns(const std::vector<int>& strategies);
// Strategy index k's name as the conditions spell it ("TT", "WSLS", "M(1;1,0,1,0)"),
// and with its title where it has one: "TT (tit for tat)", "WSLS (win-stay
// lose-shift)", "M(1;1,0,1,0)".
std::string StrategyName(const Condition& condition, int k);
std::string StrategyTitled(const Condition& condition, int k);
// The strategies a condition can hold: the six, then its experiment's others.
std::vector<int> StrategiesOf(const Condition& condition);
// The chart value's estimate for the figures: a strategy's share by its index, whatever
// it is (ConditionFigures::of knows the six's); nullopt when not played or a category.
std::optional<Estimate> ChartFigure(const ConditionFigures& figures, ChartValue chartValue);
std::optional<Estimate> ChartFigure(const Aggregate& aggregate, ChartValue chartValue);
// The strategy most often most numerous over every strategy index (the first on a tie);
// -1 when not played. The window's model's is ConditionFigures::mostNumerous.
int MostNumerousOf(const ConditionFigures& figures);
// A colour ramp for values 0..1 from dark blue through teal and green to yellow.
std::string RampColour(double v);
// A diverging ramp for -1..1: blue through white to red.
std::string DivergingColour(double v);

// "Share of cooperative moves over all games", "Final share of TT (tit for tat)", ...;
// a strategy beyond the six by its name among `condition`'s strategies.
std::string ChartValueName(ChartValue chartValue, std::int32_t windowGames = 0);
std::string ChartValueName(ChartValue chartValue, std::int32_t windowGames, const Condition& condition);
// A whole SVG document and its height in user units (the height its root element
// declares), so that a chart nesting it need not read the number back out of the text.
struct SvgDrawing
{
    std::string svg; // empty: none
    int height = 0;
};

// "global - local memory", "evolve on - off", "20000 - 5000 games".
std::string DiffName(const std::vector<Condition>& conditions, ChartDiff diff);

} // namespace velmora::report
