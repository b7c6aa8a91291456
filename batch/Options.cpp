/*
 * Turns command-line arguments into a ParseResult and supplies the texts shown to the user.
 * ParseArguments first looks for --help and --version, then walks the arguments once: each name is
 * looked up in Known, its value is taken from behind the equals sign or from the next argument,
 * and Apply checks it and stores it in BatchOptions. Rules that involve two options are checked
 * after that walk, since options may come in either order. The first error ends the parse and is
 * returned as text, not thrown.
 */
#include "batch/Options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

namespace velmora::batch {

namespace {

// Quotes inside the text are not escaped; the result is meant for messages.
std::string Quoted(std::string_view text)
{
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '\'';
    quoted += text;
    quoted += '\'';
    return quoted;
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// Digits only (no sign, no spaces), within [low, high].
template <typename T> std::optional<T> WholeNumber(std::string_view text, T low, T high)
{
    // The digit test refuses "-1", "+1" and " 1" before from_chars sees them. Leading zeros pass,
    // so "007" is 7.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    T value {};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for T is reported through `ec`, with `value` left at zero, so the range
    // test alone would not catch it when `low` is 0. For example, 4294967296 does not fit the
    // 32-bit seed.
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

// The bounds are long long so that both signed and unsigned 32-bit limits fit.
std::string Range(long long low, long long high)
{
    return "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

// Built from StrategyLetters, so the error message follows the table that StrategyForLetter
// searches.
std::string AllowedLetters()
{
    std::string list;
    for (std::string_view letter : StrategyLetters) {
        if (!list.empty())
            list += ", ";
        list += letter;
    }
    return list;
}

std::optional<int> StrategyForLetter(std::string_view letter)
{
    for (int code = 0; code < StrategyCount; ++code) {
        const std::string_view known = StrategyLetters[code];
        // The size test must come first: std::equal is given no end for `letter` and would read
        // past it if it were shorter than the known name.
        if (known.size() == letter.size()
            && std::equal(known.begin(), known.end(), letter.begin(), [](char a, char b) {
                   return std::toupper(static_cast<unsigned char>(a))
                       == std::toupper(static_cast<unsigned char>(b));
               }))
            return code;
    }
    return std::nullopt;
}

// Fills `population` or returns the error text.
std::optional<std::string> ParsePopulation(
    std::string_view text, std::array<std::int32_t, StrategyCount>& population)
{
    const std::string form = "; allowed: counts per letter like C=5,D=5,A=3,R=3,TT=5,TTT=4 adding up to 25";
    std::array<std::int32_t, StrategyCount> counts {};
    std::array<bool, StrategyCount> seen {};
    // Blank text gets its own message here; in the loop it would be reported as an empty item.
    if (Trimmed(text).empty())
        return "--population: no counts given" + form;
    std::size_t start = 0;
    // Going on while start equals the size lets a trailing comma yield an empty item, so "C=25,"
    // is refused instead of silently accepted.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view item = Trimmed(text.substr(start, comma - start));
        start = comma + 1;
        const std::size_t eq = item.find('=');
        if (item.empty() || eq == std::string_view::npos)
            return "--population: " + Quoted(item) + " is not LETTER=COUNT" + form;
        const std::string_view letter = Trimmed(item.substr(0, eq));
        const std::string_view count = Trimmed(item.substr(eq + 1));
        const std::optional<int> code = StrategyForLetter(letter);
        if (!code)
            return "--population: unknown letter " + Quoted(letter)
                + "; allowed letters: " + AllowedLetters();
        // `seen` is needed beside `counts` because a letter may be given as zero: "C=0,C=25" is a
        // repeat although the stored count is still 0.
        if (seen[*code])
            return "--population: letter " + std::string(StrategyLetters[*code]) + " is given twice";
        const std::optional<std::int32_t> n = WholeNumber<std::int32_t>(count, 0, AgentCount);
        if (!n)
            return "--population: count " + Quoted(count) + " for " + std::string(StrategyLetters[*code])
                + " is not allowed; allowed: " + Range(0, AgentCount);
        seen[*code] = true;
        counts[*code] = *n;
    }
    std::int32_t total = 0;
    for (std::int32_t n : counts)
        total += n;
    if (total != AgentCount)
        return "--population: the counts add up to " + std::to_string(total) + "; they must add up to "
            + std::to_string(AgentCount);
    // Copied only once the sum is right; on every error path above, the caller's population is
    // unchanged.
    population = counts;
    return std::nullopt;
}

// A Flag stands alone and is refused with an equals sign; a Value must have text behind the equals
// sign or in the next argument.
enum class Kind {
    Flag,
    Value,
};

struct OptionInfo
{
    std::string_view name;
    Kind kind;
};

// The names ParseArguments accepts. A new Value entry also needs a branch in Apply, which
// otherwise returns without storing anything, and a new Flag needs its own handling in
// ParseArguments, where a flag that gets past the first two scans sets `evolve`. The array size
// has to grow with the list.
constexpr std::array<OptionInfo, 13> Known = { {
    { "--population", Kind::Value },
    { "--games", Kind::Value },
    { "--memory", Kind::Value },
    { "--evolve", Kind::Flag },
    { "--seed", Kind::Value },
    { "--replicates", Kind::Value },
    { "--replicate-index", Kind::Value },
    { "--threads", Kind::Value },
    { "--every", Kind::Value },
    { "--csv", Kind::Value },
    { "--svg", Kind::Value },
    { "--help", Kind::Flag },
    { "--version", Kind::Flag },
} };

// Starts from a fresh result, so options read before the error are not handed back with it.
ParseResult Failure(std::string message)
{
    ParseResult r;
    r.outcome = ParseOutcome::Error;
    r.error = std::move(message);
    return r;
}

// Applies one option's value; returns the error text if the value is not allowed.
std::optional<std::string> Apply(std::string_view name, std::string_view value, BatchOptions& o)
{
    // Captures the option's name and value, so each branch below supplies only the description of
    // what is allowed.
    const auto bad = [&](const std::string& allowed) {
        return std::string(name) + ": " + Quoted(value) + " is not allowed; allowed: " + allowed;
    };
    if (name == "--population")
        return ParsePopulation(value, o.population);
    if (name == "--games") {
        const auto n = WholeNumber<std::int32_t>(value, 1, MaxGames);
        if (!n)
            return bad(Range(1, MaxGames));
        o.games = *n;
    } else if (name == "--memory") {
        if (value == "local")
            o.globalMemory = false;
        else if (value == "global")
            o.globalMemory = true;
        else
            return bad("local or global");
    } else if (name == "--seed") {
        const auto n = WholeNumber<std::uint32_t>(value, 0, std::numeric_limits<std::uint32_t>::max());
        if (!n)
            return bad(Range(0, std::numeric_limits<std::uint32_t>::max()));
        o.seed = *n;
    } else if (name == "--replicates") {
        const auto n = WholeNumber<std::int32_t>(value, 1, std::numeric_limits<std::int32_t>::max());
        if (!n)
            return bad(Range(1, std::numeric_limits<std::int32_t>::max()));
        o.replicates = *n;
        // Records that the count was typed, even if it equals the default of 1. The check against
        // --replicate-index depends on this difference.
        o.replicatesGiven = true;
    } else if (name == "--replicate-index") {
        // The limit is one below the largest 32-bit value because replicates are numbered from 0:
        // index 2147483646 belongs to a count of 2147483647, which still fits.
        const auto n = WholeNumber<std::int32_t>(value, 0, std::numeric_limits<std::int32_t>::max() - 1);
        if (!n)
            return bad(Range(0, std::numeric_limits<std::int32_t>::max() - 1));
        o.replicateIndex = *n;
    } else if (name == "--threads") {
        const auto n = WholeNumber<std::int32_t>(value, 1, MaxThreads);
        if (!n)
            return bad(Range(1, MaxThreads));
        o.threads = *n;
    } else if (name == "--every") {
        const auto n = WholeNumber<std::int32_t>(value, 1, MaxGames);
        if (!n)
            return bad(Range(1, MaxGames));
        o.every = *n;
    } else if (name == "--csv" || name == "--svg") {
        // "--csv=" arrives here with an empty value. Stored as it is, it would mean that no file
        // is wanted.
        if (value.empty())
            return std::string(name) + ": the file name is empty; allowed: a path to a file to write";
        (name == "--csv" ? o.csvPath : o.svgPath) = std::string(value);
    }
    return std::nullopt;
}

} // namespace

ParseResult ParseArguments(const std::vector<std::string>& args)
{
    // Compares every argument, values included, so "--csv --help" shows the help. Running before
    // the --version scan makes help win when both are given. "--help=x" does not match and is
    // refused later as a flag with a value.
    for (const std::string& a : args) {
        if (a == "--help") {
            ParseResult r;
            r.outcome = ParseOutcome::Help;
            return r;
        }
    }
    for (const std::string& a : args) {
        if (a == "--version") {
            ParseResult r;
            r.outcome = ParseOutcome::Version;
            return r;
        }
    }

    ParseResult result;
    BatchOptions& o = result.options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // substr shortens itself to what is there, so an empty argument or a single "-" is refused
        // here too.
        if (arg.substr(0, 2) != "--")
            return Failure("unexpected argument " + Quoted(arg) + "; options start with --, see --help");
        // Only the first equals sign splits: "--population=C=25" has the name --population and the
        // value "C=25". With none, `eq` is npos and the name is the whole argument.
        const std::size_t eq = arg.find('=');
        const std::string_view name = arg.substr(0, eq);
        const auto info
            = std::find_if(Known.begin(), Known.end(), [&](const OptionInfo& k) { return k.name == name; });
        if (info == Known.end())
            return Failure("unknown option " + Quoted(name) + "; see --help for the options");
        if (info->kind == Kind::Flag) {
            if (eq != std::string_view::npos)
                return Failure(std::string(name) + " takes no value");
            o.evolve = true; // the only flag that reaches here; --help and --version returned above
            continue;
        }
        std::string_view value;
        if (eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            // Takes the next argument whatever it looks like and steps over it. In "--games --seed
            // 3" the value of --games is "--seed", which Apply refuses as a number.
            value = args[++i];
        } else {
            return Failure(std::string(name) + " needs a value; see --help");
        }
        if (auto error = Apply(name, value, o))
            return Failure(std::move(*error));
    }

    // Applies only if the count was typed; against the default of 1, every index but 0 would fail.
    // Index 3 with --replicates 3 is refused, with 0 to 2 allowed.
    if (o.replicateIndex && o.replicatesGiven && *o.replicateIndex >= o.replicates)
        return Failure("--replicate-index: " + std::to_string(*o.replicateIndex)
            + " is not allowed; allowed: " + Range(0, o.replicates - 1) + " (--replicates "
            + std::to_string(o.replicates) + ")");
    // Both paths are empty by default, so the test for an empty path keeps that from counting as a
    // clash.
    if (!o.csvPath.empty() && o.csvPath == o.svgPath)
        return Failure("--svg: " + Quoted(o.svgPath) + " is also the --csv file; allowed: a different file");
    return result;
}

// ParsePopulation reads this form back to the same counts if they add up to 25, because letters
// left out stay 0. All counts zero give an empty text.
std::string PopulationText(const std::array<std::int32_t, StrategyCount>& population)
{
    std::string text;
    for (int code = 0; code < StrategyCount; ++code) {
        if (population[code] == 0)
            continue;
        if (!text.empty())
            text += ',';
        text += StrategyLetters[code];
        text += '=';
        text += std::to_string(population[code]);
    }
    return text;
}

std::string UsageText()
{
    // Only MaxGames is inserted from the code, as 429496729. The other limits and defaults are
    // typed into the text and must be changed together with BatchOptions and Apply.
    return R"(Usage: velmora-batch [options]

Plays the Velmora prisoner's dilemma model without a window, in independent
replicates, and reports how the strategies fare.

Options:
  --population LIST      agents per strategy letter, filled in slot order and adding
                         up to 25; letters C, D, A, R, TT, TTT (Cooperate, Defect,
                         Alternate, Random, tit for tat, tit for two tats)
                         [default C=5,D=5,A=3,R=3,TT=5,TTT=4]
  --games N              games per replicate, 1 to )"
        + std::to_string(MaxGames) + R"( [default 5000]
  --memory local|global  memory the decision rules read [default local]
  --evolve               after every game that brings the count to a multiple of
                         100, the last-ranked agent takes a random strategy
  --seed S               0 to 4294967295 [default 1]; replicate r plays with the
                         seed splitmix64(S * 2^32 + r) truncated to 32 bits
  --replicates R         number of replicates, numbered 0 to R-1 [default 1]
  --replicate-index r    run only replicate r (one task of an array job); below R
                         when --replicates is given
  --threads T            replicates played in parallel [default: one per core]
  --every K              sampling interval in games [default 100]
  --csv FILE             one row per replicate and sample
  --svg FILE             chart of the strategy shares, mean over the replicates
  --help                 show this text
  --version              show the version

The summary table goes to standard output. Files are written under a temporary
name and renamed when complete. Exit status: 0 done, 1 a file could not be
written during the run, 2 bad options or an output path that cannot be written.
)";
}

} // namespace velmora::batch
