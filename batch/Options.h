#pragma once

#include "model/Types.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace velmora::batch {

// Every agent gains at most 5 points a game, so a run of this many games keeps all
// scores (and the game counter) inside the model's 32-bit fields.
inline constexpr std::int32_t MaxGames = std::numeric_limits<std::int32_t>::max() / 5;
inline constexpr std::int32_t MaxThreads = 1024;

// Settings of one invocation. Defaults are what the program uses when an option is left out.
struct BatchOptions
{
    // Agents per strategy code, created in code order (all C first, then D, ...); sum 25.
    std::array<std::int32_t, StrategyCount> population { 5, 5, 3, 3, 5, 4 };
    std::int32_t games = 5000; // the window's default game limit
    bool globalMemory = false;
    bool evolve = false;
    std::uint32_t seed = 1;
    std::int32_t replicates = 1;
    bool replicatesGiven = false;
    std::optional<std::int32_t> replicateIndex; // run only this replicate
    std::int32_t threads = 0; // 0: one per core
    std::int32_t every = 100; // sampling interval in games
    std::string csvPath; // empty: no CSV
    std::string svgPath; // empty: no chart
};

enum class ParseOutcome {
    Run,
    Help,
    Version,
    Error,
};

struct ParseResult
{
    ParseOutcome outcome = ParseOutcome::Run;
    BatchOptions options;
    std::string error; // one line naming the option and what is allowed, for Error
};

// Command-line arguments without the program name. --help or --version anywhere wins
// over everything else; otherwise the first bad argument is reported. A repeated
// option takes its last value.
ParseResult ParseArguments(const std::vector<std::string>& args);

// "C=5,D=5,A=3,R=3,TT=5,TTT=4"; strategies with no agents are left out.
std::string PopulationText(const std::array<std::int32_t, StrategyCount>& population);

// The text --help prints.
std::string UsageText();

} // namespace velmora::batch
