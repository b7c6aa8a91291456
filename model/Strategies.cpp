// SPDX-License-Identifier: MIT
#include "model/Strategies.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>

namespace velmora {

namespace {

// Leaves `legacy` at -1, which is what makes memoryOne() true. `p` and `below` are filled together
// so that they stay in step: a chance of 0.5 gets the threshold 1073741824, half of ChanceOne.
StrategyRule MemoryOne(const std::array<double, 5>& p)
{
    StrategyRule rule;
    rule.p = p;
    for (std::size_t k = 0; k < p.size(); ++k)
        rule.below[k] = ChanceBelow(p[k]);
    return rule;
}

// A plain decimal from 0 to 1: digits with at most one point, no sign, no exponent, no
// spaces, so that a name's text says what it plays.
std::optional<double> Probability(std::string_view text)
{
    // The length cap also bounds the work and the number of decimals the code below has to handle.
    if (text.empty() || text.size() > 40)
        return std::nullopt;
    int points = 0;
    int digits = 0;
    for (char c : text) {
        if (c == '.')
            ++points;
        else if (c >= '0' && c <= '9')
            ++digits;
        else
            return std::nullopt;
    }
    // A lone "." has no digit and fails here, while ".5" and "1." pass.
    if (points > 1 || digits == 0)
        return std::nullopt;
    // Up to 15 significant digits the digits and the power of ten are exact doubles, so
    // their quotient is the correctly rounded value, as from_chars gives it.
    std::uint64_t mantissa = 0;
    // Leading zeros do not count as significant, but those after the point do count in `fraction`.
    // "0.050" gives mantissa 50, significant 2 and fraction 3, so 50 / 1000 = 0.05.
    int significant = 0;
    int fraction = 0;
    bool afterPoint = false;
    for (char c : text) {
        if (c == '.') {
            afterPoint = true;
            continue;
        }
        if (significant > 0 || c != '0')
            ++significant;
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
        fraction += afterPoint ? 1 : 0;
        // Stopping at the 16th significant digit keeps `mantissa` below 10^16, far from overflow.
        // The partial value is not used then, since the text goes to the other branch.
        if (significant > 15)
            break;
    }
    double value = 0;
    // 10^22 is the largest power of ten a double holds exactly, so `scale` picks up no rounding
    // error in the loop.
    if (significant <= 15 && fraction <= 22) {
        double scale = 1;
        for (int k = 0; k < fraction; ++k)
            scale *= 10;
        value = static_cast<double>(mantissa) / scale;
    } else {
#if defined(__wasm__)
        // libc++'s from_chars for doubles is missing there; the page names no chances.
        return std::nullopt;
#else
        const auto [end, ec]
            = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
        if (ec != std::errc() || end != text.data() + text.size())
            return std::nullopt;
#endif
    }
    // The scan lets "2" or "1.5" through, so the range is checked on the value. A text a hair
    // above 1 that rounds to exactly 1 is accepted.
    if (!(value >= 0 && value <= 1))
        return std::nullopt;
    return value;
}

// The shortest plain decimal that reads back as `p`.
std::string DecimalText(double p)
{
    std::array<char, 64> buffer {};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), p, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buffer.data(), end) : std::string("0");
}

// Folds ASCII letters only, independent of the locale. The sizes are compared first because
// std::equal takes its length from `a` alone and would otherwise run past a shorter `b`.
bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// "M(p0;pCC,pCD,pDC,pDD)" in any case of the M; nullopt with `error` set otherwise.
std::optional<std::array<double, 5>> MemoryOneChances(std::string_view name, std::string* error)
{
    const auto fail = [&](const char* why) -> std::optional<std::array<double, 5>> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    // The size test comes first: it makes the index accesses valid and keeps size() - 3 below from
    // wrapping around.
    if (name.size() < 3 || (name[0] != 'M' && name[0] != 'm') || name[1] != '(' || name.back() != ')')
        return fail("not a strategy's name");
    std::string_view inside = name.substr(2, name.size() - 3);
    const std::size_t semicolon = inside.find(';');
    if (semicolon == std::string_view::npos)
        return fail("a memory-one strategy is M(p0;pCC,pCD,pDC,pDD)");
    std::array<double, 5> p {};
    std::array<std::string_view, 5> texts {};
    texts[0] = inside.substr(0, semicolon);
    std::string_view rest = inside.substr(semicolon + 1);
    for (std::size_t k = 1; k < 5; ++k) {
        const std::size_t comma = rest.find(',');
        // The first three fields after the semicolon need a comma behind them and the fourth must
        // have none, so exactly three commas pass. "M(1;1,0,1)" fails at k = 3, where no comma is
        // left.
        if ((k < 4) != (comma != std::string_view::npos))
            return fail("a memory-one strategy is M(p0;pCC,pCD,pDC,pDD)");
        texts[k] = k < 4 ? rest.substr(0, comma) : rest;
        rest = k < 4 ? rest.substr(comma + 1) : std::string_view {};
    }
    for (std::size_t k = 0; k < 5; ++k) {
        // An empty field, as in "M(1;1,,1,0)", survives the split and is refused here.
        const std::optional<double> value = Probability(texts[k]);
        if (!value)
            return fail("each probability must be a plain decimal from 0 to 1");
        p[k] = *value;
    }
    return p;
}

} // namespace

// The result needs 64 bits because p = 1 gives 2^31, one more than an int32 holds. A positive p
// below 2^-32 rounds to 0 and so behaves as a chance of 0.
std::int64_t ChanceBelow(double p)
{
    return std::llround(std::clamp(p, 0.0, 1.0) * static_cast<double>(ChanceOne));
}

std::int32_t StrategyRule::opening() const
{
    if (!memoryOne())
        return legacy == StrategyDefect ? Defect : legacy == StrategyRandom ? Unset : Cooperate;
    // Tests the thresholds rather than `p`, so the opening is Unset exactly when ChanceDraws holds
    // for below[0], even for a tiny p that rounded to 0.
    return below[0] == 0 ? Defect : below[0] == ChanceOne ? Cooperate : Unset;
}

double GenerousForgiveness(const TPayoffs& payoffs)
{
    // Doubles, so that the divisions below are not integer ones. With 5, 3, 1, 0 the terms are 1 -
    // 2/3 = 1/3 and 2/4 = 1/2, and the smaller, 1/3, wins.
    const double t = payoffs.T(), r = payoffs.R(), p = payoffs.P(), s = payoffs.S();
    bool any = false;
    double g = 1;
    if (r != s) {
        g = std::min(g, 1 - (t - r) / (r - s));
        any = true;
    }
    if (t != p) {
        g = std::min(g, (r - p) / (t - p));
        any = true;
    }
    // Without `any`, payoffs that leave out both terms would return the starting 1, which forgives
    // always. The clamp matters when T is far above R: T = 5, R = 1, S = 0 makes the first term
    // -3, hence 0.
    return any ? std::clamp(g, 0.0, 1.0) : 0.0;
}

// The five chances stand in the order p0, pCC, pCD, pDC, pDD. Names must be in capitals, since
// CanonicalStrategyName returns them as written here and StrategyTitle compares them exactly.
const std::array<NamedStrategy, 4> NamedStrategies = { {
    { "WSLS", "win-stay lose-shift",
        "M(1;1,0,0,1): opens with C, repeats its move after R or T, switches after P or S",
        [](const TPayoffs&) { return MemoryOne({ 1, 1, 0, 0, 1 }); } },
    { "GTFT", "generous tit for tat",
        "M(1;1,g,1,g) with g = min(1 - (T-R)/(R-S), (R-P)/(T-P)): tit for tat that forgives a defection with chance g",
        [](const TPayoffs& payoffs) {
            const double g = GenerousForgiveness(payoffs);
            return MemoryOne({ 1, 1, g, 1, g });
        } },
    { "STFT", "suspicious tit for tat", "M(0;1,0,1,0): tit for tat that opens with D",
        [](const TPayoffs&) { return MemoryOne({ 0, 1, 0, 1, 0 }); } },
    { "GRIM", "grim trigger",
        "M(1;1,0,0,0): cooperates only after both cooperated, so one defection of the opponent it remembers "
        "(or a flipped move of its own) makes it defect for ever",
        [](const TPayoffs&) { return MemoryOne({ 1, 1, 0, 0, 0 }); } },
} };

// `error` is written only on failure, so a caller should not read it after success. The rule of
// GTFT is computed from the `payoffs` passed in and has to be asked for again when they change.
std::optional<StrategyRule> RuleOf(std::string_view name, const TPayoffs& payoffs, std::string* error)
{
    for (std::int32_t code = 0; code < StrategyCount; ++code) {
        if (EqualsIgnoringCase(name, StrategyLetters[static_cast<std::size_t>(code)])) {
            StrategyRule rule;
            rule.legacy = code;
            return rule;
        }
    }
    for (const NamedStrategy& named : NamedStrategies) {
        if (EqualsIgnoringCase(name, named.name))
            return named.rule(payoffs);
    }
    const std::optional<std::array<double, 5>> p = MemoryOneChances(name, error);
    if (!p)
        return std::nullopt;
    return MemoryOne(*p);
}

// Looks names up in the same order as RuleOf, so both accept the same ones. "m(1.0;1,0,.50,0)"
// becomes "M(1;1,0,0.5,0)". Chances that equal a named strategy's keep the M form: "M(1;1,0,0,1)"
// does not turn into "WSLS".
std::optional<std::string> CanonicalStrategyName(std::string_view name, std::string* error)
{
    for (std::string_view letters : StrategyLetters) {
        if (EqualsIgnoringCase(name, letters))
            return std::string(letters);
    }
    for (const NamedStrategy& named : NamedStrategies) {
        if (EqualsIgnoringCase(name, named.name))
            return std::string(named.name);
    }
    const std::optional<std::array<double, 5>> p = MemoryOneChances(name, error);
    if (!p)
        return std::nullopt;
    std::string text = "M(" + DecimalText((*p)[0]) + ";";
    for (std::size_t k = 1; k < 5; ++k) {
        text += DecimalText((*p)[k]);
        text += k < 4 ? ',' : ')';
    }
    return text;
}

// Expects the output of CanonicalStrategyName: the comparison is case-sensitive and nothing is
// validated, so "tt" would come back unchanged instead of as "tit for tat".
std::string StrategyTitle(std::string_view canonicalName)
{
    // Indexed by strategy code, in step with StrategyLetters.
    static constexpr std::array<std::string_view, StrategyCount> Titles
        = { "Cooperate", "Defect", "Alternate", "Random", "tit for tat", "tit for two tats" };
    for (std::size_t code = 0; code < StrategyLetters.size(); ++code) {
        if (canonicalName == StrategyLetters[code])
            return std::string(Titles[code]);
    }
    for (const NamedStrategy& named : NamedStrategies) {
        if (canonicalName == named.name)
            return std::string(named.title);
    }
    return std::string(canonicalName);
}

} // namespace velmora
