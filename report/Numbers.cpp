// SPDX-License-Identifier: MIT
#include "report/Numbers.h"

#include <charconv>

namespace velmora::report {

// Turns doubles into text through std::to_chars, which ignores the locale, either as the shortest
// exact form or with a set number of decimals.
std::string Shortest(double value)
{
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

std::string Fixed(double value, int decimals)
{
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}

} // namespace velmora::report
