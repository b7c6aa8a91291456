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
// A colour ramp for values 0..1 from dark blue through teal and green to yellow.
std::string RampColour(double v);
// A diverging ramp for -1..1: blue through white to red.
std::string DivergingColour(double v);

// "Share of cooperative moves over all games", "Final share of TT (tit for tat)", ...
std::string ChartValueName(ChartValue chartValue, std::int32_t windowGames = 0);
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
