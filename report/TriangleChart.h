// SPDX-License-Identifier: MIT
#pragma once

#include "report/ChartParts.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora::report {

// The report layer reads the experiment's types as its own.
using namespace velmora::experiment;

// The chart of a sweep over three or more strategies that share the agents: each face
// of the simplex (every three of the strategies) as a triangle heat map of the
// populations that use only those three, each at its place in the triangle, one set
// per combination of games, memory and evolve (or per pair of settings, for a
// difference). `interior`: a whole SVG (the distribution panels of the populations
// with four or more strategies) with its height, drawn below the triangles; its svg
// empty for none.
//
// Up to FullCells cells every cell is an element of its own with a tooltip; past it,
// the cells of one colour are one path, so that the full grid stays small.
inline constexpr std::size_t FullCells = 4000;
// Drawn on up to `threads` threads, the same for any number of them.
std::string TriangleChart(const Experiment& experiment, const std::vector<Aggregate>& aggregates,
    const Simplex& simplex, const SvgDrawing& interior, std::int32_t threads = 1);

// Whether the conditions' triangle maps can draw the direction of change (--flow):
// they must make triangle maps, and not difference maps, whose cells show no one
// setting's change. nullopt if so, else the one-line refusal.
std::optional<std::string> CheckFlow(const std::vector<Condition>& conditions, ChartDiff diff);

// The false discovery rate a difference map controls over its cells.
inline constexpr double FalseDiscoveryRate = 0.05;

// What a difference chart (--chart-diff) finds beyond the noise in one of its maps (a
// combination of the other settings, `facet`): of its `cells` differences, those whose
// own 95% interval excludes 0 (`beyond`), and those of them that remain after
// Benjamini-Hochberg control of the false discovery rate over the map's cells
// (`discoveries`).
struct DifferenceCount
{
    std::string facet;
    std::size_t cells = 0;
    std::size_t beyond = 0;
    std::size_t discoveries = 0;
};
std::vector<DifferenceCount> DifferenceCounts(const Experiment& experiment, const std::vector<Aggregate>& aggregates);

// The lines printed after the summary about the difference maps' cells beyond the noise,
// one per map; empty without --chart-diff.
std::string DifferenceCountsText(const Experiment& experiment, const std::vector<Aggregate>& aggregates);

} // namespace velmora::report
