// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace velmora::report {

// Locale-independent number texts, the same on every machine: what the summary, the
// charts and the atlas page write numbers with.

// The shortest text that reads back to exactly `value` ("0.25", "1e-05").
std::string Shortest(double value);
// `value` with `decimals` digits after the point, rounded to nearest ("0.2500").
std::string Fixed(double value, int decimals);

} // namespace velmora::report
