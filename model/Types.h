// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace velmora {

// A move is 0 (cooperate) or 1 (defect). Unset marks "no move yet", "no strategy"
// and "free board cell" alike.
inline constexpr std::int32_t Cooperate = 0;
inline constexpr std::int32_t Defect = 1;
inline constexpr std::int32_t Unset = 99;

inline constexpr int AgentCount = 25;

// With Evolve on, the last-ranked agent takes a new strategy after every game that
// brings the game count to a multiple of this, unless a run chooses another interval.
inline constexpr std::int32_t DefaultEvolveEvery = 100;
// Games between progress reports and cancel checks of a loop that plays a replicate
// without a window: rare enough to cost nothing, often enough to answer at once.
inline constexpr std::int32_t ReportInterval = 4096;
inline constexpr int StrategyCount = 6;

// Strategy codes; the code is also the index into StrategyLetters and the ring colours.
enum StrategyCode : std::int32_t {
    StrategyCooperate = 0,
    StrategyDefect = 1,
    StrategyAlternate = 2,
    StrategyRandom = 3,
    StrategyTitForTat = 4,
    StrategyTitForTwoTats = 5,
};

// The game's payoffs: points for the player paid, by its own move and its opponent's.
// T, the temptation: it defects against a cooperator; R, the reward: both cooperate;
// P, the punishment: both defect; S, the sucker's payoff: it cooperates against a
// defector. Each 0 .. MaxPayoff.
struct TPayoffs
{
    // By 2 * own move + the opponent's move: R, S, T, P.
    std::array<std::int32_t, 4> ByMoves { 3, 0, 5, 1 };

    static constexpr TPayoffs Of(std::int32_t t, std::int32_t r, std::int32_t p, std::int32_t s)
    {
        return TPayoffs { { r, s, t, p } };
    }
    constexpr std::int32_t T() const { return ByMoves[2]; }
    constexpr std::int32_t R() const { return ByMoves[0]; }
    constexpr std::int32_t P() const { return ByMoves[3]; }
    constexpr std::int32_t S() const { return ByMoves[1]; }
    constexpr bool operator==(const TPayoffs&) const = default;
};

inline constexpr std::int32_t MaxPayoff = 1000;

// The game the payoffs make: "prisoner's dilemma" (T > R > P > S), "snowdrift"
// (T > R > S > P), "stag hunt" (R > T > P > S), else "other".
constexpr std::string_view GameName(const TPayoffs& p)
{
    if (p.T() > p.R() && p.R() > p.P() && p.P() > p.S())
        return "prisoner's dilemma";
    if (p.T() > p.R() && p.R() > p.S() && p.S() > p.P())
        return "snowdrift";
    if (p.R() > p.T() && p.T() > p.P() && p.P() > p.S())
        return "stag hunt";
    return "other";
}
inline constexpr TPayoffs DefaultPayoffs = TPayoffs::Of(5, 3, 1, 0);

// The drawn value (0 .. 2^31 - 1) below which a move is flipped, for a noise level
// (the chance of a flip) in [0, 0.5]: round(noise * 2^31), so the chance is the
// level to within 2^-32, and 0 exactly for no noise.
std::int32_t NoiseThreshold(double noise);

// Board geometry: 10 x 10 cells of 50 pixels, origin at the window's client origin.
// A token on cell (x, y) stands at Left = 50x + 1, Top = 50y + 1 and is 49 x 49.
inline constexpr int BoardSize = 10;
inline constexpr int CellSize = 50;
inline constexpr int TokenSize = 49;
inline constexpr int BoardCells = BoardSize * BoardSize;

// Colours are 0x00BBGGRR: red + 256 * green + 65536 * blue.
using TColor = std::uint32_t;

constexpr TColor Rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b)
{
    return r | (g << 8) | (b << 16);
}

inline constexpr TColor clBlack = Rgb(0, 0, 0);
inline constexpr TColor clWhite = Rgb(255, 255, 255);
inline constexpr TColor clGray = Rgb(128, 128, 128);
inline constexpr TColor clSilver = Rgb(192, 192, 192);
inline constexpr TColor clRed = Rgb(255, 0, 0);
inline constexpr TColor clBlue = Rgb(0, 0, 255);
inline constexpr TColor clAqua = Rgb(0, 255, 255);
inline constexpr TColor clLime = Rgb(0, 255, 0);
inline constexpr TColor clYellow = Rgb(255, 255, 0);
inline constexpr TColor clSkyBlue = Rgb(166, 202, 240);
inline constexpr TColor clOrange = 39423; // RGB(255, 153, 0)

inline constexpr std::array<TColor, StrategyCount> StrategyRingColors = {
    clRed,
    clBlue,
    clAqua,
    clLime,
    clOrange,
    clYellow,
};

inline constexpr std::array<std::string_view, StrategyCount> StrategyLetters = {
    "C",
    "D",
    "A",
    "R",
    "TT",
    "TTT",
};

inline constexpr std::array<std::string_view, AgentCount> AgentNames = {
    "Andy",
    "Barbara",
    "Charles",
    "Denise",
    "Ed",
    "Fiona",
    "George",
    "Helena",
    "Ivan",
    "Jeanne",
    "Kevin",
    "Linda",
    "Max",
    "Nicole",
    "Otto",
    "Paula",
    "Quentin",
    "Rhonda",
    "Steven",
    "Tanya",
    "Uma",
    "Vicky",
    "Walter",
    "Xeena",
    "Ynez",
};

// Game limits of the " Games " selector, by item index.
inline constexpr std::array<std::int32_t, 9> StopAtLimits = {
    1000,
    2000,
    5000,
    10000,
    20000,
    50000,
    100000,
    200000,
    500000,
};

} // namespace velmora
