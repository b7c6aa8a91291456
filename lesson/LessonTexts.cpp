// SPDX-License-Identifier: MIT
#include "lesson/LessonTexts.h"

#include <algorithm>
#include <cmath>

namespace velmora::lesson {

namespace {

// "a", "a and b", "a, b and c"; `last` joins the last two.
std::string Listed(const std::vector<std::string_view>& items, std::string_view last)
{
    std::string text;
    for (std::size_t k = 0; k < items.size(); ++k) {
        // The joining word goes only before the last of two or more items. Of three, the second
        // gets a comma and the third "and"; a single item stays bare.
        if (k > 0 && k + 1 == items.size()) {
            text += ' ';
            text += last;
            text += ' ';
        } else if (k > 0) {
            text += ", ";
        }
        text += items[k];
    }
    return text;
}

std::string Agents(int n, bool each)
{
    std::string text = std::to_string(n);
    text += n == 1 ? " agent" : " agents";
    text += each ? " each" : "";
    return text;
}

// Anything but Cooperate reads as a defection, so Agent sorts out values that are no move before
// it asks for the verb.
std::string_view Verb(std::int32_t move)
{
    return move == Cooperate ? "cooperated (C)" : "defected (D)";
}

// `agent` must be a valid index into AgentNames, as it is not checked here; a strategy code out of
// range is told as "no strategy".
std::string Agent(std::int32_t agent, std::int32_t strategy, std::int32_t chosen, std::int32_t played, bool noise)
{
    std::string who(AgentNames[static_cast<std::size_t>(agent)]);
    who += " (";
    who += strategy >= 0 && strategy < StrategyCount ? StrategyNames[static_cast<std::size_t>(strategy)]
                                                     : std::string_view("no strategy");
    who += ')';
    if (played != Cooperate && played != Defect) {
        // Without noise `chosen` is not looked at. With it, a move equal to the choice was not
        // flipped.
        who += " made no move";
    } else if (!noise || chosen == played) {
        who += ' ';
        who += Verb(played);
        who += noise ? " as chosen" : "";
    } else {
        who += " chose to ";
        who += chosen == Cooperate ? "cooperate" : "defect";
        who += ", flipped by noise: ";
        who += Verb(played);
    }
    return who;
}

} // namespace

std::string EnglishNumber(std::int64_t value)
{
    const std::string digits = std::to_string(value < 0 ? -value : value);
    std::string text;
    if (value < 0)
        text += '-';
    for (std::size_t k = 0; k < digits.size(); ++k) {
        // A comma falls where the digits still to come are a multiple of three: "100000" gets one
        // at k = 3, with 3 left. k > 0 keeps it off the front.
        if (k > 0 && (digits.size() - k) % 3 == 0)
            text += ',';
        text += digits[k];
    }
    return text;
}

int WholePercent(std::int64_t cooperativeMoves, std::int64_t moves)
{
    // Also keeps a run without moves from dividing by zero below.
    if (moves <= 0 || cooperativeMoves <= 0)
        return 0;
    if (cooperativeMoves >= moves)
        return 100;
    const auto rounded = static_cast<int>(std::lround(100.0 * double(cooperativeMoves) / double(moves)));
    // Both ends were returned above, so a mixed share stays between them: 1 of 1000 rounds to 0
    // and becomes 1, 999 of 1000 rounds to 100 and becomes 99.
    return std::clamp(rounded, 1, 99);
}

std::string RunVerdict(const RunPoint& end, const std::optional<RunPoint>& start)
{
    if (end.games <= 0)
        return {};
    const int most = *std::max_element(end.counts.begin(), end.counts.end());
    std::vector<std::string_view> leaders;
    std::vector<std::string_view> gone;
    int held = 0;
    for (std::size_t k = 0; k < StrategyCount; ++k) {
        held += end.counts[k] > 0 ? 1 : 0;
        // With every count 0, `most` is 0 too, and no strategy may lead.
        if (most > 0 && end.counts[k] == most)
            leaders.push_back(StrategyNames[k]);
        // Only a strategy held at the start can have died out; without `start` nothing is reported
        // gone.
        if (start && start->counts[k] > 0 && end.counts[k] == 0)
            gone.push_back(StrategyHolders[k]);
    }
    std::vector<std::string> parts;
    if (held == 0) {
        parts.emplace_back("no agent holds a strategy");
    } else if (held == 1) {
        // With one strategy held, `leaders` has exactly one entry and `most` is its whole count.
        // The strategies that died out go unmentioned, since "all" already says it.
        std::string all = "all ";
        all += std::to_string(most);
        all += " agents play ";
        all += leaders.front();
        parts.push_back(std::move(all));
    } else {
        std::string lead = Listed(leaders, "and");
        lead += leaders.size() == 1 ? " is the most numerous (" : " are the most numerous (";
        lead += Agents(most, leaders.size() > 1);
        lead += ')';
        parts.push_back(std::move(lead));
        if (!gone.empty()) {
            std::string left = "no ";
            left += Listed(gone, "or");
            left += " are left";
            parts.push_back(std::move(left));
        }
    }
    std::string sentence = "After ";
    sentence += EnglishNumber(end.games);
    sentence += end.games == 1 ? " game: " : " games: ";
    // Each part leaves its comma behind, so the closing "and" clause can follow directly whether
    // there are one or two parts.
    for (const std::string& part : parts) {
        sentence += part;
        sentence += ", ";
    }
    // Clauses, unlike names, take a comma before their "and".
    sentence += "and ";
    sentence += std::to_string(WholePercent(end.cooperativeMoves, end.moves()));
    sentence += "% of all moves cooperated.";
    return sentence;
}

std::vector<TGameRecord> LatestGames(const SimState& s)
{
    std::vector<TGameRecord> games;
    // Game n sits in slot (n - 1) % KeptGames, where Play puts it, until game n + KeptGames
    // overwrites it. Stopping after KeptGames steps therefore visits no slot twice.
    for (std::int32_t n = s.GamesPlayed; n > 0 && n > s.GamesPlayed - SimState::KeptGames; --n) {
        const TGameRecord& g = s.LatestGames[static_cast<std::size_t>((n - 1) % SimState::KeptGames)];
        if (g.Game != n)
            break; // a game the window did not see (none since the reset)
        games.push_back(g);
    }
    return games;
}

std::string GameTold(const TGameRecord& g, bool noise)
{
    std::string text = "Game ";
    text += EnglishNumber(g.Game);
    text += ": ";
    // A before B, the same order as the two payoffs at the end of the sentence.
    text += Agent(g.A, g.StrategyA, g.ChosenA, g.MoveA, noise);
    text += ", ";
    text += Agent(g.B, g.StrategyB, g.ChosenB, g.MoveB, noise);
    text += ": ";
    text += std::to_string(g.PayA);
    text += " and ";
    text += std::to_string(g.PayB);
    text += '.';
    return text;
}

} // namespace velmora::lesson
