// SPDX-License-Identifier: MIT
#include "experiment/Tournament.h"

#include "experiment/Parallel.h"

#include "experiment/Experiment.h"
#include "experiment/Options.h"
#include "experiment/SettingTexts.h"
#include "model/RandomSource.h"
#include "model/Rules.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <type_traits>
#include <set>
#include <thread>

namespace velmora::experiment {

namespace {

// The research model's random source, drawn directly: the engine's state after each
// step, its high 31 bits (RandomSource's values, in its order, without its block).
constexpr std::uint64_t LcgMultiplier = 6364136223846793005u;
constexpr std::uint64_t LcgIncrement = 1442695040888963407u;
// Holds Lcg below to the model's engine type: if RandomSource changes its generator or constants,
// this fails to compile instead of letting the tournament's draws drift from the model's. The
// modulus 0u stands for 2^64, the natural wrap of a 64-bit unsigned.
static_assert(std::is_same_v<RandomSource::Engine,
    std::linear_congruential_engine<std::uint64_t, LcgMultiplier, LcgIncrement, 0u>>);

// A player's view of its opponent: 0 before their first turn, else 1 + own latest move
// + 2 * the opponent's latest + 4 * the opponent's one before (1 for D): the research
// model's pairview byte, as an index into the player's table.
constexpr int ViewStates = 9;

// What a player does in each view state: Always C (ChanceOne), always D (0), cooperate
// when a drawn value is below the entry, or ParityDraw: the lowest bit of a drawn value
// is the move, as Random draws.
constexpr std::int64_t ParityDraw = -1;
using MoveTable = std::array<std::int64_t, ViewStates>;

// Works out the entry of each view state once, so that the turn loop in Play needs one array
// lookup per player and no rule logic. The state is unpacked as NextView packs it: state - 1 holds
// own last move in bit 0, the opponent's last in bit 1 and its one before in bit 2.
MoveTable TableOf(const StrategyRule& rule)
{
    MoveTable t {};
    for (int state = 0; state < ViewStates; ++state) {
        std::int64_t entry = 0;
        if (rule.memoryOne()) {
            // After a turn: p[1 + 2 * own + opp]; the one before the opponent's last is no matter.
            const int own = state == 0 ? 0 : (state - 1) & 1;
            // State 0 has no moves to unpack; the guard keeps state - 1 from being taken as -1,
            // whose bits would all be set.
            const int opp = state == 0 ? 0 : ((state - 1) >> 1) & 1;
            // below[0] is the opening and below[1..4] follow CC, CD, DC, DD, own move first. State
            // 2 is own D against C, so own = 1, opp = 0 and the entry is below[3]; state 6 differs
            // only in the older move and gets the same entry.
            entry = state == 0 ? rule.below[0] : rule.below[static_cast<std::size_t>(1 + 2 * own + opp)];
        } else if (rule.legacy == StrategyRandom) {
            // The same in all nine states, the opening included, so this player draws one value on
            // each turn.
            entry = ParityDraw;
        } else if (state == 0) {
            // A fixed opening becomes one of the two entries that Decide answers without a draw.
            entry = rule.opening() == Cooperate ? ChanceOne : 0;
        } else {
            const unsigned ownLast = static_cast<unsigned>((state - 1) & 1);
            const unsigned oppLast = static_cast<unsigned>(((state - 1) >> 1) & 1);
            const unsigned oppPrev = static_cast<unsigned>(((state - 1) >> 2) & 1);
            // Three bits: own last move was C, the opponent's last was D, its last two were both
            // D. State 7 has state - 1 = 6, so own C, then D and D from the opponent: 1 | 2 | 4 =
            // 7. The largest value is 7, so the index stays within the strategy's own eight bits.
            const unsigned situation = unsigned { ownLast == Cooperate } | (unsigned { oppLast == Defect } << 1)
                | (unsigned { oppLast == Defect && oppPrev == Defect } << 2);
            // Each deterministic strategy owns eight bits of the rules word, starting at 8 *
            // legacy, one for each situation; the bit is the move itself, 1 for D. The memory-one
            // and Random cases must be taken out before this, as they have no such row to read.
            const auto move = static_cast<std::int32_t>(
                (rules::DeterministicRules >> (8 * static_cast<unsigned>(rule.legacy) + situation)) & 1);
            entry = move == Cooperate ? ChanceOne : 0;
        }
        t[static_cast<std::size_t>(state)] = entry;
    }
    return t;
}

// One match's own stream of random values. It is a plain value with no shared state, so matches on
// different threads can't disturb each other's draws.
struct Lcg
{
    std::uint64_t x;
    std::int32_t next()
    {
        // Steps first and returns afterwards, so the seed itself is never handed out as a value.
        // The unsigned product wraps at 2^64, which is the engine's modulus.
        x = x * LcgMultiplier + LcgIncrement;
        // Dropping 33 of 64 bits leaves 31, so the result lies in 0 to 2^31 - 1 and is not
        // negative as an int32.
        return static_cast<std::int32_t>(x >> 33);
    }
};

// The move of an entry, drawing only when it must.
inline std::int32_t Decide(std::int64_t entry, Lcg& random)
{
    // The two fixed entries must return before the draw below. A value taken here without need
    // would shift all later values of the match, and the same seed would give another result.
    if (entry == ChanceOne)
        return Cooperate;
    if (entry == 0)
        return Defect;
    const std::int32_t v = random.next();
    // Must come before the comparison: ParityDraw is -1, and since no drawn value is below it, the
    // comparison would answer D each time.
    if (entry == ParityDraw)
        return v & 1;
    // An entry e lets e of the 2^31 possible values cooperate, so 2^30 means a chance of one half.
    // The comparison is made in 64 bits because the entry is a 64-bit number.
    return std::int64_t { v } < entry ? Cooperate : Defect;
}

// The view after a turn in which the player moved `own` and its opponent `opp`.
inline int NextView(int view, std::int32_t own, std::int32_t opp)
{
    // The opponent's latest move in the old view becomes its one before in the new. At view 0
    // there is no such move and it counts as C.
    const int oppPrev = view != 0 && (((view - 1) >> 1) & 1) != 0 ? 1 : 0;
    // Example: view 3 is own C against D. If both then defect, oppPrev is 1 and the new view is 1
    // + 1 + 2 + 4 = 8, the highest there is, so a view stays inside a MoveTable.
    return 1 + own + 2 * opp + 4 * oppPrev;
}

// Plays one match from its seed. The draws of a turn come in a fixed order: the end of the match
// (from the second turn on), A's move, B's move, A's noise, B's noise, each left out when not
// needed. Changing that order changes the result of every seed that draws. Noise and ProbEnd are
// template parameters so that the loop doesn't test them each turn. With ProbEnd, turns is not
// read; without it, endBelow is not.
template <bool Noise, bool ProbEnd>
MatchOutcome Play(const MoveTable& ta, const MoveTable& tb, const TPayoffs& payoffs, std::int32_t noiseBelow,
    std::int64_t turns, std::int64_t endBelow, std::uint32_t seed)
{
    // The seed becomes the state as it is. The standard engine does the same when its increment
    // isn't zero, so both start from the same place.
    Lcg random { seed };
    int va = 0;
    int vb = 0;
    // Turns by outcome, 2 * A's move + B's (CC, CD, DC, DD).
    std::array<std::int64_t, 4> outcomes {};
    std::int64_t played = 0;
    // A match that ends by chance still stops at MaxMatchTurns, however small the chance is.
    const std::int64_t limit = ProbEnd ? MaxMatchTurns : turns;
    for (; played < limit; ++played) {
        if constexpr (ProbEnd) {
            // No end is drawn before the first turn, so such a match has at least one turn and the
            // scores per turn can be divided by its length.
            if (played > 0) {
                // A certain end is settled without a draw: the match has exactly one turn.
                // Otherwise one value per further turn decides, which gives about 1 / p turns on
                // average.
                if (endBelow >= ChanceOne || std::int64_t { random.next() } < endBelow)
                    break;
            }
        }
        // Both moves are decided from the views of the turn before, A first. B's choice does not
        // see A's move of this turn, but its draw, if any, comes after A's.
        std::int32_t ma = Decide(ta[static_cast<std::size_t>(va)], random);
        std::int32_t mb = Decide(tb[static_cast<std::size_t>(vb)], random);
        if constexpr (Noise) {
            // The exclusive or turns C into D and D into C when the drawn value is below the
            // threshold. Both noise values are drawn on each turn, also for players whose moves
            // are fixed.
            ma ^= static_cast<std::int32_t>(random.next() < noiseBelow);
            mb ^= static_cast<std::int32_t>(random.next() < noiseBelow);
        }
        // Only the outcome is counted here; scores and cooperation follow from the four counts
        // after the loop. A's D against B's C is 2 * 1 + 0 = 2.
        ++outcomes[static_cast<std::size_t>(2 * ma + mb)];
        // The views take the moves after noise, so a player answers what was really played, its
        // own flipped move included. B's view gets the same two moves with the roles exchanged.
        va = NextView(va, ma, mb);
        vb = NextView(vb, mb, ma);
    }
    MatchOutcome o;
    o.turns = played;
    // ByMoves is indexed by 2 * own + the opponent's move; B's own move is the low bit here.
    o.scoreA = outcomes[0] * payoffs.ByMoves[0] + outcomes[1] * payoffs.ByMoves[1] + outcomes[2] * payoffs.ByMoves[2]
        + outcomes[3] * payoffs.ByMoves[3];
    // For B, outcomes 1 and 2 trade places: A's C against B's D is own D against C for B, hence
    // ByMoves[2]. With 3, 0, 5, 1 in ByMoves and counts 2, 1, 0, 3, A gets 6 + 0 + 0 + 3 = 9 and B
    // gets 6 + 5 + 0 + 3 = 14.
    o.scoreB = outcomes[0] * payoffs.ByMoves[0] + outcomes[1] * payoffs.ByMoves[2] + outcomes[2] * payoffs.ByMoves[1]
        + outcomes[3] * payoffs.ByMoves[3];
    // A cooperated in CC and CD, B in CC and DC. Like the moves they are counted from, these
    // include noise.
    o.cooperationA = outcomes[0] + outcomes[1];
    o.cooperationB = outcomes[0] + outcomes[2];
    return o;
}

// Writes the highest four bits first (shift 60 down to 0) and keeps leading zeros, so each id has
// 16 characters: 0xab gives fourteen zeros and then ab.
std::string Hex16(std::uint64_t h)
{
    constexpr std::string_view hex = "0123456789abcdef";
    std::string id(16, '0');
    for (int i = 0; i < 16; ++i)
        id[static_cast<std::size_t>(i)] = hex[(h >> (60 - 4 * i)) & 0xFu];
    return id;
}

// Without a precision, std::to_chars writes the shortest text that reads back as the same double,
// and it ignores the locale, so the decimal sign in the CSV is a point everywhere. 0.1 is written
// as 0.1, not with 17 digits.
std::string ShortestText(double v)
{
    std::array<char, 64> buffer {};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v);
    return ec == std::errc() ? std::string(buffer.data(), end) : std::string("0");
}

std::string Refusal(std::string_view option, std::string_view value, std::string_view allowed)
{
    return std::string(option) + ": " + Quoted(value) + " is not allowed; allowed: " + std::string(allowed);
}

// A CSV field: quoted when it holds a comma or a quote (a memory-one strategy's name).
void AppendField(std::string& out, std::string_view text)
{
    // Line breaks also call for quotes. Plain text goes out unchanged, so most names look the same
    // in the file as on the command line.
    if (text.find_first_of(",\"\n\r") == std::string_view::npos) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        // A quote inside the field is written twice, which SplitCsvLine turns back into one.
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

// The fields of one line (without its newline); false when a quote is unbalanced.
bool SplitCsvLine(std::string_view line, std::vector<std::string>& fields)
{
    // The vector is reused from line to line by the caller, so old fields must go first. Even an
    // empty line gives one field, an empty one.
    fields.clear();
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"') {
                // Inside quotes, two quotes in a row stand for one; the second is skipped here so
                // that it isn't taken for the closing quote.
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == '"') {
            // The quote only switches the mode and is not kept. Commas up to the closing quote
            // then belong to the field.
            quoted = true;
        } else if (c == ',') {
            fields.push_back(std::move(field));
            // A string that was moved from holds an unspecified value, so it is cleared before the
            // next field is gathered.
            field.clear();
        } else {
            field += c;
        }
    }
    if (quoted)
        return false;
    // The last field has no comma behind it and is added here. A line that ends in a comma
    // therefore gets an empty last field.
    fields.push_back(std::move(field));
    return true;
}

// Thirteen columns in the order AppendMatchRow writes them and ReadTournamentRows picks them by
// position, so the three must change together. The reader compares this whole line, and a file
// with any other header is refused.
constexpr std::string_view CsvColumns = "version,tournament,match,matches,strategy_a,strategy_b,repetition,seed,"
                                        "turns,score_a,score_b,cooperation_a,cooperation_b";

} // namespace

// Tells a caller whether SetTournamentOption has a branch for the name, without needing a value.
// The list and those branches must name the same options.
bool KnowsTournamentOption(std::string_view option)
{
    static constexpr std::array<std::string_view, 11> Known = { "--strategies", "--turns", "--prob-end",
        "--repetitions", "--noise", "--payoffs", "--self-play", "--seed", "--threads", "--task-index",
        "--task-count" };
    return std::find(Known.begin(), Known.end(), option) != Known.end();
}

// Reads one option into the settings and returns nullopt when it was taken, else the message to
// show. Each value is judged by itself; whatever depends on two options waits for
// FinishTournamentSettings, since options may come in any order. Giving an option again replaces
// its earlier value.
std::optional<std::string> SetTournamentOption(TournamentSettings& s, std::string_view option, std::string_view value)
{
    const std::string o(option);
    if (option == "--strategies") {
        // The list is filled while it is checked, so after a refusal it may hold only the names
        // before the bad one.
        s.strategies.clear();
        s.strategiesGiven = true;
        // Holds canonical names, so two spellings of one strategy count as the same name given
        // twice.
        std::set<std::string> seen;
        // Splits at commas outside parentheses, because a memory-one strategy has commas within
        // its own name.
        for (std::string_view name : SplitOutsideParentheses(value, ',')) {
            std::string why;
            const std::optional<std::string> canonical = CanonicalStrategyName(name, &why);
            if (!canonical) {
                // A name that starts like a memory-one strategy gets the reason its numbers were
                // refused; for others the list of allowed names is of more help.
                if (name.size() >= 2 && (name[0] == 'M' || name[0] == 'm') && name[1] == '(')
                    return o + ": " + Quoted(name) + ": " + why;
                return o + ": " + Quoted(name) + " is not a strategy; allowed: " + std::string(AllowedStrategies);
            }
            if (!seen.insert(*canonical).second)
                return o + ": " + Quoted(name) + " is named twice; each strategy plays once";
            s.strategies.push_back(*canonical);
        }
        if (s.strategies.size() > static_cast<std::size_t>(MaxTournamentStrategies))
            return o + ": " + std::to_string(s.strategies.size()) + " strategies are too many; allowed: up to "
                + std::to_string(MaxTournamentStrategies);
        return std::nullopt;
    }
    if (option == "--turns") {
        const auto n = WholeNumber<std::int64_t>(value, 1, MaxMatchTurns);
        if (!n)
            return Refusal(option, value, "a whole number of turns from 1 to " + std::to_string(MaxMatchTurns));
        s.turns = *n;
        // Remembers that the turns were asked for, as the number alone can't tell that from a
        // default. FinishTournamentSettings needs it to refuse --turns together with --prob-end.
        s.turnsGiven = true;
        return std::nullopt;
    }
    if (option == "--prob-end") {
        const std::optional<double> p = PlainDecimal(value, 1);
        // A chance so small that its threshold becomes 0 must be refused: PlayMatch and
        // PlayTournament take a threshold of 0 to mean a match with fixed turns.
        if (!p || !(*p > 0 && *p <= 1) || ChanceBelow(*p) == 0)
            return Refusal(option, value, "a plain decimal p with 0 < p <= 1 (at least 2^-32)");
        s.probEnd = *p;
        return std::nullopt;
    }
    if (option == "--repetitions") {
        // The bound is that of an int32, in which each match keeps its repetition number.
        const auto n = WholeNumber<std::int32_t>(value, 1, std::numeric_limits<std::int32_t>::max());
        if (!n)
            return Refusal(option, value, "a whole number from 1 to 2147483647");
        s.repetitions = *n;
        return std::nullopt;
    }
    if (option == "--noise") {
        const std::optional<double> e = NoiseLevel(value);
        if (!e)
            return Refusal(option, value, "a plain decimal from 0 to 0.5");
        s.noise = *e;
        return std::nullopt;
    }
    if (option == "--payoffs") {
        const std::optional<TPayoffs> p = PayoffsOf(value);
        if (!p)
            return Refusal(option, value, "T,R,P,S, four whole numbers from 0 to " + std::to_string(MaxPayoff));
        s.payoffs = *p;
        return std::nullopt;
    }
    if (option == "--self-play") {
        // Compared exactly, so On or 1 is refused rather than read as off.
        if (value != "on" && value != "off")
            return Refusal(option, value, "on or off");
        s.selfPlay = value == "on";
        return std::nullopt;
    }
    if (option == "--seed") {
        const auto n = WholeNumber<std::uint32_t>(value, 0, std::numeric_limits<std::uint32_t>::max());
        if (!n)
            return Refusal(option, value, "a whole number from 0 to 4294967295");
        s.seed = *n;
        return std::nullopt;
    }
    if (option == "--threads") {
        const auto n = WholeNumber<std::int32_t>(value, 1, MaxThreads);
        if (!n)
            return Refusal(option, value, "a whole number from 1 to " + std::to_string(MaxThreads));
        s.threads = *n;
        return std::nullopt;
    }
    // The two options share a branch and differ in their lowest value: the count becomes a divisor
    // in PlanTournament and must be at least 1, while tasks are numbered from 0. That the index is
    // below the count can't be checked yet, as the other option may still follow.
    if (option == "--task-index" || option == "--task-count") {
        const bool count = option == "--task-count";
        const auto n = WholeNumber<std::int32_t>(value, count ? 1 : 0, std::numeric_limits<std::int32_t>::max());
        if (!n)
            return Refusal(option, value, count ? "a whole number from 1" : "a whole number from 0");
        (count ? s.taskCount : s.taskIndex) = *n;
        (count ? s.taskCountGiven : s.taskIndexGiven) = true;
        return std::nullopt;
    }
    return o + ": not an option of a tournament";
}

// To be called once all options are set and before PlayTournament, which reads the rules filled in
// here. Returns the first conflict found, or nullopt.
std::optional<std::string> FinishTournamentSettings(TournamentSettings& s)
{
    if (!s.strategiesGiven)
        return std::string("--strategies: a tournament needs a list of strategies, e.g. --strategies C,D,TT,WSLS");
    if (s.strategies.size() < 2)
        return "--strategies: a tournament needs at least two strategies; given: "
            + std::to_string(s.strategies.size());
    if (s.turnsGiven && s.probEnd > 0)
        return std::string("--prob-end: a match ends by chance or after --turns, not both; give one of them");
    // An index without a count, or a count without an index, doesn't say which matches to play.
    // The message names the option given and then the one lacking.
    if (s.taskIndexGiven != s.taskCountGiven)
        return std::string(s.taskIndexGiven ? "--task-index" : "--task-count") + ": needs "
            + (s.taskIndexGiven ? "--task-count" : "--task-index") + " too";
    if (s.taskCountGiven && s.taskIndex >= s.taskCount)
        return "--task-index: " + std::to_string(s.taskIndex) + " is not allowed; allowed: 0 to "
            + std::to_string(s.taskCount - 1) + " (below --task-count)";
    // Built here because a rule is made from a name and the payoffs, and --payoffs may come after
    // --strategies. rules[i] belongs to strategies[i], and the pairs index both. Clearing first
    // lets the function run twice without doubling the list. The dereference relies on names that
    // SetTournamentOption accepted.
    s.rules.clear();
    for (const std::string& name : s.strategies)
        s.rules.push_back(*RuleOf(name, s.payoffs));
    return std::nullopt;
}

// Each unordered pair once, with a <= b. Three strategies give (0,1), (0,2), (1,2), and with
// self-play (0,0), (0,1), (0,2), (1,1), (1,2), (2,2). A match number divided by the repetitions is
// an index into this list, so its order fixes what each match number means.
std::vector<TournamentPair> PairsOf(std::int32_t strategies, bool selfPlay)
{
    std::vector<TournamentPair> pairs;
    for (std::int32_t a = 0; a < strategies; ++a) {
        for (std::int32_t b = selfPlay ? a : a + 1; b < strategies; ++b)
            pairs.push_back({ a, b });
    }
    return pairs;
}

// Plays a single match with tables made for this call; PlayTournament makes them once for all its
// matches instead. A noiseBelow of 0 means no noise and an endBelow of 0 means exactly `turns`
// turns.
MatchOutcome PlayMatch(const StrategyRule& a, const StrategyRule& b, const TPayoffs& payoffs, std::int32_t noiseBelow,
    std::int64_t turns, std::int64_t endBelow, std::uint32_t seed)
{
    const MoveTable ta = TableOf(a);
    const MoveTable tb = TableOf(b);
    // Without noise the variant that draws no noise values is chosen. Running the noisy one with
    // threshold 0 would flip nothing but still use two values a turn, and so change the moves of
    // players that draw.
    if (noiseBelow > 0)
        return endBelow > 0 ? Play<true, true>(ta, tb, payoffs, noiseBelow, turns, endBelow, seed)
                            : Play<true, false>(ta, tb, payoffs, noiseBelow, turns, endBelow, seed);
    return endBelow > 0 ? Play<false, true>(ta, tb, payoffs, noiseBelow, turns, endBelow, seed)
                        : Play<false, false>(ta, tb, payoffs, noiseBelow, turns, endBelow, seed);
}

namespace {

// This text goes into the tournament's id and into the seed of each match, so any change to its
// wording changes both. With a chance end the turns are left out, as they have no effect then.
std::string SettingsText(const TournamentSettings& s)
{
    std::string text = s.probEnd > 0 ? "prob-end=" + NoiseText(s.probEnd) : "turns=" + std::to_string(s.turns);
    text += " noise=" + NoiseText(s.noise) + " payoffs=" + PayoffsText(s.payoffs);
    return text;
}

} // namespace

// Derives from finished settings what is to be played: the pairs, the number of matches, the id
// and this task's share.
TournamentPlan PlanTournament(const TournamentSettings& s)
{
    TournamentPlan plan;
    plan.settingsText = SettingsText(s);
    plan.pairs = PairsOf(static_cast<std::int32_t>(s.strategies.size()), s.selfPlay);
    // Multiplied in 64 bits; many pairs with many repetitions go beyond an int32.
    plan.matches = static_cast<std::int64_t>(plan.pairs.size()) * s.repetitions;
    // Whatever fixes the results goes into this text: version, seed, the names in their order,
    // self-play, repetitions and settings. Threads and the task split stay out, so all tasks of
    // one tournament get the same id and ReadTournamentRows accepts their rows together.
    std::string text = "velmora tournament " + std::string(TournamentVersion) + '\n' + std::to_string(s.seed) + '\n';
    for (const std::string& name : s.strategies)
        text += name + '\n';
    text += std::string("self-play=") + (s.selfPlay ? "on" : "off") + " repetitions=" + std::to_string(s.repetitions)
        + ' ' + plan.settingsText + '\n';
    plan.id = Hex16(Fnv1a64(text));
    // Tasks take turns through the match numbers, so each gets some of nearly every pair when
    // there are more repetitions than tasks. Without a split, the one task starts at 0 and steps
    // by 1.
    plan.first = s.taskCount > 0 ? s.taskIndex : 0;
    plan.stride = s.taskCount > 0 ? s.taskCount : 1;
    // Counts first, first + stride and so on below matches, rounding up. For 10 matches and 4
    // tasks, task 1 has (10 - 1 + 3) / 4 = 3 of them (1, 5, 9) and task 3 has 2 (3, 7). A task
    // whose index is not below the matches has none.
    plan.count = plan.matches > plan.first ? (plan.matches - plan.first + plan.stride - 1) / plan.stride : 0;
    return plan;
}

// The seed comes from the two names, the settings and the repetition, not from the pair's index,
// so adding a strategy to the list leaves the matches of the others as they were. The text must
// stay equal to the one PlayTournament builds. `pair` must be an index into PairsOf for these
// settings.
std::uint32_t MatchSeed(const TournamentSettings& s, std::int32_t pair, std::int32_t repetition)
{
    const std::vector<TournamentPair> pairs = PairsOf(static_cast<std::int32_t>(s.strategies.size()), s.selfPlay);
    const TournamentPair& p = pairs[static_cast<std::size_t>(pair)];
    const std::string text = s.strategies[static_cast<std::size_t>(p.a)] + " vs "
        + s.strategies[static_cast<std::size_t>(p.b)] + ' ' + SettingsText(s);
    return ReplicateSeed(s.seed, text, repetition);
}

// Plays this task's matches in blocks and hands each block over, in order, on the calling thread.
// `from` counts within the task's share and isn't a match number, so a run can go on after rows
// already written. Each match has its own seed and its own slot, so the results don't depend on
// the number of threads. False when `block` asked to stop.
bool PlayTournament(const TournamentSettings& s, const TournamentPlan& plan, std::int64_t from, std::int32_t threads,
    const std::function<bool(const std::vector<MatchResult>&)>& block)
{
    const std::string settings = SettingsText(s);
    std::vector<std::string> pairTexts;
    // One table per strategy, made before any thread starts and only read afterwards, so the
    // threads share them without a lock.
    std::vector<MoveTable> tables;
    for (const StrategyRule& rule : s.rules)
        tables.push_back(TableOf(rule));
    // The text each seed is made from, ready per pair, so that a match doesn't have to build it
    // again.
    for (const TournamentPair& p : plan.pairs)
        pairTexts.push_back(s.strategies[static_cast<std::size_t>(p.a)] + " vs "
            + s.strategies[static_cast<std::size_t>(p.b)] + ' ' + settings);
    const std::int32_t noiseBelow = NoiseThreshold(s.noise);
    const std::int64_t endBelow = s.probEnd > 0 ? ChanceBelow(s.probEnd) : 0;
    // The expected length of a match, used only to choose the block size.
    const double expected = s.probEnd > 0 ? 1 / s.probEnd : static_cast<double>(s.turns);
    threads = std::max(1, threads);
    // A block holds some 2 * 10^6 turns a thread (a few milliseconds), so that starting
    // the threads costs little and a signal is answered soon.
    const auto perThread = static_cast<std::int64_t>(std::clamp(2e6 / std::max(expected, 1.0), 1.0, 65536.0));
    const std::int64_t blockSize = perThread * threads;
    std::vector<MatchResult> results;
    for (std::int64_t start = from; start < plan.count; start += blockSize) {
        const std::int64_t end = std::min(plan.count, start + blockSize);
        // Sized before the threads start, as growing the vector while they write would move the
        // results away under them.
        results.assign(static_cast<std::size_t>(end - start), MatchResult {});
        std::atomic<std::int64_t> nextMatch { start };
        // Run by each helper and by the calling thread alike. It captures by reference, which
        // holds because all threads are joined before the block's variables go out of scope.
        const auto work = [&] {
            // Matches in small runs, so that threads share a block's long and short matches.
            constexpr std::int64_t Run = 16;
            for (;;) {
                // Claims the next run in one atomic step, so no two threads play the same match.
                // The counter may pass the end by a run for each thread; such a claim just ends
                // the loop.
                const std::int64_t k0 = nextMatch.fetch_add(Run);
                if (k0 >= end)
                    return;
                for (std::int64_t k = k0; k < std::min(end, k0 + Run); ++k) {
                    // Each k belongs to one thread and one slot, so the writes need no lock, and
                    // the results lie in match order whoever played them.
                    MatchResult& r = results[static_cast<std::size_t>(k - start)];
                    r.match = plan.matchAt(k);
                    // Repetitions of a pair are neighbours in the numbering: with 5 repetitions,
                    // match 13 is pair 2, repetition 3.
                    r.pair = static_cast<std::int32_t>(r.match / s.repetitions);
                    r.repetition = static_cast<std::int32_t>(r.match % s.repetitions);
                    r.seed = ReplicateSeed(s.seed, pairTexts[static_cast<std::size_t>(r.pair)], r.repetition);
                    const TournamentPair& p = plan.pairs[static_cast<std::size_t>(r.pair)];
                    const MoveTable& ta = tables[static_cast<std::size_t>(p.a)];
                    const MoveTable& tb = tables[static_cast<std::size_t>(p.b)];
                    MatchOutcome o;
                    // The same four-way choice as in PlayMatch, made once per match so that the
                    // turn loop stays free of it.
                    if (noiseBelow > 0)
                        o = endBelow > 0 ? Play<true, true>(ta, tb, s.payoffs, noiseBelow, s.turns, endBelow, r.seed)
                                         : Play<true, false>(ta, tb, s.payoffs, noiseBelow, s.turns, endBelow, r.seed);
                    else
                        o = endBelow > 0 ? Play<false, true>(ta, tb, s.payoffs, noiseBelow, s.turns, endBelow, r.seed)
                                         : Play<false, false>(ta, tb, s.payoffs, noiseBelow, s.turns, endBelow, r.seed);
                    r.turns = o.turns;
                    r.scoreA = o.scoreA;
                    r.scoreB = o.scoreB;
                    r.cooperationA = o.cooperationA;
                    r.cooperationB = o.cooperationB;
                }
            }
        };
        // No more threads than runs of 16, less one for the calling thread. 40 matches make (40 +
        // 15) / 16 = 3 runs, so 8 allowed threads lead to 2 helpers; up to 16 matches are played
        // without any.
        const auto helpers = static_cast<std::int32_t>(std::min<std::int64_t>(threads, (end - start + 15) / 16)) - 1;
        std::vector<std::thread> pool;
        pool.reserve(static_cast<std::size_t>(std::max(helpers, 0)));
        // Declared after the pool and so destroyed before it. A std::thread destroyed while still
        // joinable would end the program.
        const JoinAll joinAll(pool);
        try {
            for (std::int32_t t = 0; t < helpers; ++t)
                pool.emplace_back(work);
        } catch (const std::exception&) { // system_error, or bad_alloc for its state
            // No room for another thread: the ones started and this one play the block.
        }
        work();
        // The results may be read only after this: joining makes the helpers' writes visible to
        // this thread and shows that the last claimed runs are done.
        for (std::thread& t : pool)
            t.join();
        // The vector is filled anew for the next block, so the callee must copy what it wants to
        // keep. False ends the run before another block starts; the block just handed over was
        // played in full.
        if (!block(results))
            return false;
    }
    return true;
}

std::string TournamentCsvHeader()
{
    return std::string(CsvColumns) + '\n';
}

// Writes the fields in the order of CsvColumns. The names go through AppendField, as a memory-one
// name has commas; the numbers and the id need no quotes.
void AppendMatchRow(std::string& out, const TournamentSettings& s, const TournamentPlan& plan, const MatchResult& r)
{
    const TournamentPair& p = plan.pairs[static_cast<std::size_t>(r.pair)];
    out += TournamentVersion;
    out += ',';
    out += plan.id;
    out += ',' + std::to_string(r.match) + ',' + std::to_string(plan.matches) + ',';
    AppendField(out, s.strategies[static_cast<std::size_t>(p.a)]);
    out += ',';
    AppendField(out, s.strategies[static_cast<std::size_t>(p.b)]);
    out += ',' + std::to_string(r.repetition) + ',' + std::to_string(r.seed) + ',' + std::to_string(r.turns) + ','
        + std::to_string(r.scoreA) + ',' + std::to_string(r.scoreB) + ',' + std::to_string(r.cooperationA) + ','
        + std::to_string(r.cooperationB) + '\n';
}

// Reads a tournament's CSV and returns an error text or nullopt. With completeOnly, meant for a
// file whose writing was cut off, it stops quietly at the first row that is incomplete or doesn't
// read and keeps the rows before it. A row of another version or another tournament is an error in
// both modes, since that is no sign of a cut.
std::optional<std::string> ReadTournamentRows(
    std::string_view text, const std::string& file, bool completeOnly, TournamentRows& rows)
{
    rows = TournamentRows {};
    const std::string where = Quoted(file);
    const std::size_t headerEnd = text.find('\n');
    if (headerEnd == std::string_view::npos || text.substr(0, headerEnd) != CsvColumns) {
        // Without a newline the whole text must be a beginning of the header; an empty file passes
        // too. A first line that is complete but different is still refused.
        if (completeOnly && CsvColumns.substr(0, std::min(CsvColumns.size(), text.size())) == text.substr(0, headerEnd))
            return std::nullopt; // cut before its header was whole: nothing kept
        return where + " is not a tournament's CSV (its first line is not velmora-batch tournament's header)";
    }
    rows.headerEnd = headerEnd + 1;
    std::size_t pos = headerEnd + 1;
    std::int64_t line = 1;
    std::vector<std::string> fields;
    // Numbers the names from 0 in the order they first appear and returns the number a name
    // already has. The rows then carry two small numbers in place of two strings.
    const auto index = [&](const std::string& name) {
        const auto found = std::find(rows.names.begin(), rows.names.end(), name);
        if (found != rows.names.end())
            return static_cast<std::int32_t>(found - rows.names.begin());
        rows.names.push_back(name);
        return static_cast<std::int32_t>(rows.names.size() - 1);
    };
    while (pos < text.size()) {
        ++line;
        const std::size_t end = text.find('\n', pos);
        const std::string at = where + " line " + std::to_string(line);
        // A last line without its newline is not used even if it seems to have all fields, because
        // its last number may have lost digits: 12 could be what is left of 120.
        if (end == std::string_view::npos) {
            if (completeOnly)
                return std::nullopt;
            return at + " ends without a newline: the file was cut";
        }
        const std::string_view row = text.substr(pos, end - pos);
        const auto bad = [&](const std::string& why) -> std::optional<std::string> {
            if (completeOnly)
                return std::optional<std::string>();
            return at + ": " + why;
        };
        if (!SplitCsvLine(row, fields) || fields.size() != 13) {
            if (completeOnly)
                return std::nullopt;
            return at + ": not a row of a tournament (13 fields)";
        }
        if (fields[0] != TournamentVersion)
            return at + ": version " + Quoted(fields[0]) + " is not a tournament's (" + std::string(TournamentVersion)
                + ")";
        // The first row kept sets the id and the number of matches, and all later rows must repeat
        // both.
        if (rows.results.empty()) {
            rows.id = fields[1];
            // Leading zeros are refused because later rows are compared as text with
            // std::to_string of this number: 010 would be read as 10 and then not match itself.
            const auto m = WholeNumber<std::int64_t>(fields[3], 1, std::numeric_limits<std::int64_t>::max() / 2,
                LeadingZeros::Refused);
            if (!m) {
                if (auto b = bad("matches " + Quoted(fields[3]) + " does not read"))
                    return b;
                return std::nullopt;
            }
            rows.matches = *m;
        } else if (fields[1] != rows.id || fields[3] != std::to_string(rows.matches)) {
            return at + ": a row of another tournament (" + Quoted(fields[1]) + ", not " + Quoted(rows.id) + ")";
        }
        MatchResult r;
        // Whole numbers from 0 to `high`; the bounds passed below also make the narrowing casts to
        // int32 and uint32 exact.
        const auto number = [&](const std::string& f, std::int64_t high) {
            return WholeNumber<std::int64_t>(f, 0, high, LeadingZeros::Refused);
        };
        const auto match = number(fields[2], rows.matches - 1);
        const auto repetition = number(fields[6], std::numeric_limits<std::int32_t>::max());
        const auto seed = number(fields[7], std::numeric_limits<std::uint32_t>::max());
        const auto turns = number(fields[8], MaxMatchTurns);
        const std::int64_t most = std::numeric_limits<std::int64_t>::max() / 4;
        const auto scoreA = number(fields[9], most);
        const auto scoreB = number(fields[10], most);
        const auto coopA = number(fields[11], MaxMatchTurns);
        const auto coopB = number(fields[12], MaxMatchTurns);
        // At least one turn is required because SummarizeTournament divides by the turns, and
        // nobody can cooperate in more turns than were played.
        if (!match || !repetition || !seed || !turns || *turns < 1 || !scoreA || !scoreB || !coopA || !coopB
            || *coopA > *turns || *coopB > *turns || fields[4].empty() || fields[5].empty()) {
            if (completeOnly)
                return std::nullopt;
            return at + ": a field does not read (the numbers must be whole, the match below the matches)";
        }
        r.match = *match;
        r.repetition = static_cast<std::int32_t>(*repetition);
        r.seed = static_cast<std::uint32_t>(*seed);
        r.turns = *turns;
        r.scoreA = *scoreA;
        r.scoreB = *scoreB;
        r.cooperationA = *coopA;
        r.cooperationB = *coopB;
        // Two statements, so that A is numbered before B; as arguments of a single call their
        // order would be left to the compiler.
        const std::int32_t a = index(fields[4]);
        const std::int32_t b = index(fields[5]);
        rows.results.push_back(r);
        // r.pair is not set, as the file has no pair index; the two name numbers take its place.
        // results, pairNames and rowEnds grow together, one entry per row.
        rows.pairNames.emplace_back(a, b);
        // The offset just after the row's newline, which tells a caller where the text is whole up
        // to the last row kept.
        rows.rowEnds.push_back(end + 1);
        pos = end + 1;
    }
    return std::nullopt;
}

// Makes the standings and the matrix from results played here or read from files. results[k] goes
// with pairNames[k], whose two numbers index givenNames. All figures build up in the order of
// results.
TournamentSummary SummarizeTournament(const std::string& id, std::int64_t matches,
    const std::vector<std::string>& givenNames, const std::vector<MatchResult>& results,
    const std::vector<std::pair<std::int32_t, std::int32_t>>& pairNames)
{
    // The strategies in the order they first play, A before B: the order given, as
    // the pairs come in that order.
    std::vector<std::int32_t> order(givenNames.size(), -1);
    std::vector<std::string> names;
    for (const auto& [a, b] : pairNames) {
        for (std::int32_t k : { a, b }) {
            // A name gets its place when its first match comes up. Names without a match get no
            // standing, so a partial run lists only those that played.
            if (order[static_cast<std::size_t>(k)] < 0) {
                order[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(names.size());
                names.push_back(givenNames[static_cast<std::size_t>(k)]);
            }
        }
    }
    const std::size_t n = names.size();
    TournamentSummary summary;
    summary.id = id;
    summary.matches = matches;
    summary.played = static_cast<std::int64_t>(results.size());
    summary.standings.resize(n);
    std::vector<double> mean(n, 0);
    std::vector<double> m2(n, 0);
    std::vector<std::vector<double>> sum(n, std::vector<double>(n, 0));
    std::vector<std::vector<std::int64_t>> count(n, std::vector<std::int64_t>(n, 0));
    for (std::size_t i = 0; i < n; ++i)
        summary.standings[i].name = names[i];
    for (std::size_t k = 0; k < results.size(); ++k) {
        const MatchResult& r = results[k];
        const auto a = static_cast<std::size_t>(order[static_cast<std::size_t>(pairNames[k].first)]);
        const auto b = static_cast<std::size_t>(order[static_cast<std::size_t>(pairNames[k].second)]);
        // Books a match from one player's side. A self-play match is booked twice to the same
        // standing, so it adds two sides and two scores to the diagonal cell.
        const auto side = [&](std::size_t self, std::size_t opp, std::int64_t score, std::int64_t other,
                              std::int64_t cooperative) {
            TournamentStanding& st = summary.standings[self];
            // Counted before the mean is updated below, which divides by the number of sides with
            // this one included.
            ++st.sides;
            st.turns += r.turns;
            st.points += score;
            st.cooperative += cooperative;
            st.wins += score > other;
            st.draws += score == other;
            st.losses += score < other;
            // Scores are taken per turn, so a long match and a short one weigh the same in the
            // mean.
            const double x = static_cast<double>(score) / static_cast<double>(r.turns);
            // Welford's update, in match order: the same figures from one run and a merge.
            const double delta = x - mean[self];
            mean[self] += delta / static_cast<double>(st.sides);
            // Uses the difference from the old mean times that from the new one. Scores of 2 and
            // then 4 give a mean of 2 and m2 of 0, then a mean of 3 and m2 of 2 * 1 = 2, so the
            // variance is 2 / (2 - 1) = 2.
            m2[self] += delta * (x - mean[self]);
            sum[self][opp] += x;
            ++count[self][opp];
        };
        side(a, b, r.scoreA, r.scoreB, r.cooperationA);
        side(b, a, r.scoreB, r.scoreA, r.cooperationB);
    }
    for (std::size_t i = 0; i < n; ++i) {
        TournamentStanding& st = summary.standings[i];
        // The sample's deviation divides by sides - 1; a single side has no spread to measure and
        // gets 0.
        const double sd = st.sides > 1 ? std::sqrt(m2[i] / static_cast<double>(st.sides - 1)) : 0;
        st.perTurn = EstimateOf(mean[i], sd, st.sides);
        // Taken over all turns together, so unlike the mean score a long match counts for more
        // here.
        st.cooperation = st.turns > 0 ? static_cast<double>(st.cooperative) / static_cast<double>(st.turns) : 0;
    }
    summary.ranked.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        summary.ranked[i] = static_cast<std::int32_t>(i);
    // A stable sort leaves equal means in the order in which the strategies first played, so the
    // output doesn't vary between runs. Only the indices are sorted; standings and matrix keep
    // their order.
    std::stable_sort(summary.ranked.begin(), summary.ranked.end(), [&](std::int32_t x, std::int32_t y) {
        return summary.standings[static_cast<std::size_t>(x)].perTurn.mean
            > summary.standings[static_cast<std::size_t>(y)].perTurn.mean;
    });
    // One more than the number of strictly higher means, so equals share a rank: 3.0, 2.5, 2.5 and
    // 1.0 get ranks 1, 2, 2 and 4.
    for (std::size_t i = 0; i < n; ++i) {
        TournamentStanding& st = summary.standings[i];
        st.rank = 1;
        for (const TournamentStanding& other : summary.standings)
            st.rank += other.perTurn.mean > st.perTurn.mean;
    }
    // Not a number marks two strategies that haven't met, such as the diagonal without self-play;
    // a 0 there would look like a real mean.
    summary.matrix.assign(n, std::vector<double>(n, std::nan("")));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            if (count[i][j] > 0)
                summary.matrix[i][j] = sum[i][j] / static_cast<double>(count[i][j]);
        }
    }
    return summary;
}

// For results straight from PlayTournament: looks up each pair index in the plan to get the two
// strategy numbers, the form in which ReadTournamentRows delivers them, so both ways lead through
// the same summary.
TournamentSummary SummaryOfPlayed(
    const TournamentSettings& s, const TournamentPlan& plan, const std::vector<MatchResult>& results)
{
    std::vector<std::pair<std::int32_t, std::int32_t>> pairNames;
    pairNames.reserve(results.size());
    for (const MatchResult& r : results) {
        const TournamentPair& p = plan.pairs[static_cast<std::size_t>(r.pair)];
        pairNames.emplace_back(p.a, p.b);
    }
    TournamentSummary summary = SummarizeTournament(plan.id, plan.matches, s.strategies, results, pairNames);
    summary.played = static_cast<std::int64_t>(results.size());
    return summary;
}

std::string TournamentDescription(const TournamentSummary& summary)
{
    return std::to_string(summary.standings.size()) + " strategies, " + std::to_string(summary.played)
        + " matches played of " + std::to_string(summary.matches);
}

std::string TournamentSummaryCsv(const TournamentSummary& summary)
{
    std::string out = "version,tournament,matches,rank,strategy,title,sides,turns,mean_score_per_turn,ci_low,ci_high,"
                      "wins,draws,losses,cooperation_rate\n";
    // Rows come in rank order, while each standing is found by its index.
    for (std::int32_t i : summary.ranked) {
        const TournamentStanding& st = summary.standings[static_cast<std::size_t>(i)];
        out += std::string(TournamentVersion) + ',' + summary.id + ',' + std::to_string(summary.matches) + ','
            + std::to_string(st.rank) + ',';
        AppendField(out, st.name);
        out += ',';
        AppendField(out, StrategyTitle(st.name));
        // An unknown interval leaves its two fields empty, so the number of columns stays the
        // same.
        out += ',' + std::to_string(st.sides) + ',' + std::to_string(st.turns) + ',' + ShortestText(st.perTurn.mean)
            + ',' + (st.perTurn.known ? ShortestText(st.perTurn.low) : std::string()) + ','
            + (st.perTurn.known ? ShortestText(st.perTurn.high) : std::string()) + ',' + std::to_string(st.wins) + ','
            + std::to_string(st.draws) + ',' + std::to_string(st.losses) + ',' + ShortestText(st.cooperation) + '\n';
    }
    return out;
}

std::string TournamentMatrixCsv(const TournamentSummary& summary)
{
    // Row i, column j: i's mean score per turn against j.
    std::string out = "strategy";
    // Columns and rows both follow the standings' order, by which the matrix is indexed, and not
    // the ranking.
    for (const TournamentStanding& st : summary.standings) {
        out += ',';
        AppendField(out, st.name);
    }
    out += '\n';
    for (std::size_t i = 0; i < summary.standings.size(); ++i) {
        AppendField(out, summary.standings[i].name);
        for (double v : summary.matrix[i]) {
            out += ',';
            // Pairs that haven't met leave an empty field; its comma is already written, so the
            // columns still line up.
            if (!std::isnan(v))
                out += ShortestText(v);
        }
        out += '\n';
    }
    return out;
}

std::string TournamentHeading(const TournamentSettings& s, const TournamentPlan& plan, std::int64_t played)
{
    std::string text = "Tournament " + plan.id + ": " + std::to_string(s.strategies.size()) + " strategies, "
        + std::to_string(played) + " of " + std::to_string(plan.matches) + " matches (" + plan.settingsText
        + ", self-play " + (s.selfPlay ? "on" : "off") + ", " + std::to_string(s.repetitions)
        + (s.repetitions == 1 ? " repetition" : " repetitions") + ", seed " + std::to_string(s.seed) + ")";
    return text;
}

std::string TournamentTable(const TournamentSummary& summary, const std::string& heading)
{
    // The column is at least as wide as its heading, strategy, which has 8 letters, and grows to
    // the longest name.
    std::size_t width = 8;
    for (const TournamentStanding& st : summary.standings)
        width = std::max(width, st.name.size());
    std::string out = heading + "\n";
    std::array<char, 512> line {};
    std::snprintf(line.data(), line.size(), "%4s  %-*s  %8s  %19s  %6s  %6s  %6s  %11s\n", "rank",
        static_cast<int>(width), "strategy", "score/t", "95% interval", "wins", "draws", "losses", "cooperation");
    out += line.data();
    for (std::int32_t i : summary.ranked) {
        const TournamentStanding& st = summary.standings[static_cast<std::size_t>(i)];
        std::string interval = "-";
        // Without a known interval the cell shows a dash, since low and high would carry no
        // meaning.
        if (st.perTurn.known) {
            std::array<char, 64> text {};
            std::snprintf(text.data(), text.size(), "%.3f .. %.3f", st.perTurn.low, st.perTurn.high);
            interval = text.data();
        }
        // The casts match %lld on platforms where std::int64_t is long. The last column is 10 wide
        // plus the percent sign, which makes the 11 of its heading.
        std::snprintf(line.data(), line.size(), "%4d  %-*s  %8.3f  %19s  %6lld  %6lld  %6lld  %10.1f%%\n", st.rank,
            static_cast<int>(width), st.name.c_str(), st.perTurn.mean, interval.c_str(),
            static_cast<long long>(st.wins), static_cast<long long>(st.draws), static_cast<long long>(st.losses),
            100 * st.cooperation);
        out += line.data();
    }
    return out;
}

} // namespace velmora::experiment
