#pragma once

#include "experiment/Experiment.h"
#include "experiment/Simplex.h"
#include "experiment/Statistics.h"
#include "report/Numbers.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::report {

// The report layer reads the experiment's types as its own.
using namespace velmora::experiment;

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
