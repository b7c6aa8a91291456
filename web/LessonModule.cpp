// SPDX-License-Identifier: MIT
// The lesson page's model: the window's SimState behind a few exported functions, so
// that the page's clicks reach the model's own steps (CreateAgent, PlayGame, Evolve,
// the closing steps of Run) in the window's order and the page plays the games the
// window and velmora-batch play. Built for wasm32 (web/CMakeLists.txt); plain C++, so
// the native build compiles it too and tst_lesson_module checks it against a replicate.
//
// Texts cross the boundary through one buffer of UTF-8 bytes (vm_text), numbers
// through an array of 32-bit integers (the view) and one of doubles (the samples).

#include "web/LessonModule.h"

#include "experiment/Experiment.h"
#include "experiment/Replicate.h"
#include "experiment/Statistics.h"
#include "experiment/SweepEngine.h"
#include "lesson/LessonTexts.h"
#include "model/Model.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace velmora;

namespace {

// The page shows everything from the view after each slice of games, so its window
// shows nothing per game: Render's drawing is the page's, from the positions kept here.
class PageWindow final : public WindowPort
{
public:
    bool evolve = false;

    void setTokenRing(int, TColor) override { }
    void setTokenFill(int, TColor) override { }
    void setTokenHint(int, const std::string&) override { }
    void setTokenPosition(int agent, int left, int top) override { m_positions[agent] = { left, top }; }
    TokenPos tokenPosition(int agent) const override { return m_positions[agent]; }
    void showText(Field, const std::string&) override { }
    void showNumber(Field, std::int64_t) override { }
    bool renderChecked() const override { return false; }
    void tickRender() override { }
    bool evolveChecked() const override { return evolve; }
    int memoryIndex() const override { return 0; }
    int stopAtIndex() const override { return -1; }
    void repaintNow() override { }
    void drawGameLine(int, int, int, int) override { }
    void letEventsThrough() override { }
    void closeWindow() override { }

private:
    std::array<TokenPos, AgentCount> m_positions {};
};

struct Page
{
    SimState state;
    PageWindow window;
    std::vector<double> samples; // SampleFields each, since the page last took them
    std::array<std::int32_t, lesson_module::ViewSize> view {};
    char text[lesson_module::TextBufferSize] = {};
    experiment::Condition condition;
    // The seeds played so far of the condition vm_condition set, as velmora-batch's
    // summary aggregates its replicates.
    experiment::Aggregate seeds { false };
    std::array<double, lesson_module::SeedFields> seedFigures {};
};

Page& ThePage()
{
    static Page page;
    return page;
}

// A text into the buffer, cut to its size; its length.
std::int32_t PutText(std::string_view text)
{
    Page& p = ThePage();
    const std::size_t n = std::min(text.size(), sizeof p.text - 1);
    std::memcpy(p.text, text.data(), n);
    p.text[n] = '\0';
    return static_cast<std::int32_t>(n);
}

void TakeSample(Page& p)
{
    const SimState& s = p.state;
    std::array<double, 2 * StrategyCount> byStrategy {};
    for (const TAgent& a : s.Agents) {
        if (a.Strategy >= 0 && a.Strategy < StrategyCount) {
            byStrategy[static_cast<std::size_t>(a.Strategy)] += 1;
            byStrategy[static_cast<std::size_t>(StrategyCount + a.Strategy)] += a.Score;
        }
    }
    p.samples.push_back(s.GamesPlayed);
    p.samples.insert(p.samples.end(), byStrategy.begin(), byStrategy.end());
    p.samples.push_back(static_cast<double>(s.CooperativeMoves));
}

} // namespace

extern "C" {

VELMORA_EXPORT(vm_text) char* vm_text()
{
    return ThePage().text;
}

VELMORA_EXPORT(vm_restart_random) void vm_restart_random(std::uint32_t seed)
{
    ThePage().state.Random.seed(seed);
}

VELMORA_EXPORT(vm_reset) void vm_reset()
{
    Page& p = ThePage();
    ResetPopulation(p.state, p.window);
    p.samples.clear();
}

VELMORA_EXPORT(vm_clear_global) void vm_clear_global()
{
    SimState& s = ThePage().state;
    s.GlobalLast.fill(0);
    s.GlobalPrev.fill(0);
}

VELMORA_EXPORT(vm_arrange) void vm_arrange(std::int32_t how)
{
    Page& p = ThePage();
    if (how == 0) {
        ClearBoard(p.state);
        OrderAtRandom(p.state, p.window);
    } else if (how == 1) {
        OrderByTag(p.state, p.window);
    } else {
        OrderByScore(p.state, p.window);
    }
}

VELMORA_EXPORT(vm_create_agent) void vm_create_agent(std::int32_t code)
{
    Page& p = ThePage();
    if (code >= 0 && code < StrategyCount)
        CreateAgent(p.state, p.window, code);
}

VELMORA_EXPORT(vm_set_knobs)
void vm_set_knobs(std::int32_t t, std::int32_t r, std::int32_t pp, std::int32_t s, double noise,
    std::int32_t pool, std::int32_t every)
{
    SimState& st = ThePage().state;
    st.Payoffs = TPayoffs::Of(std::clamp(t, 0, MaxPayoff), std::clamp(r, 0, MaxPayoff),
        std::clamp(pp, 0, MaxPayoff), std::clamp(s, 0, MaxPayoff));
    st.Noise = std::clamp(noise, 0.0, 0.5);
    st.NoiseBelow = NoiseThreshold(st.Noise);
    st.EvolvePoolSize = 0;
    for (std::int32_t code = 0; code < StrategyCount; ++code) {
        if (pool >> code & 1)
            st.EvolvePool[static_cast<std::size_t>(st.EvolvePoolSize++)] = code;
    }
    if (st.EvolvePoolSize == 0) { // never empty: all six
        for (std::int32_t code = 0; code < StrategyCount; ++code)
            st.EvolvePool[static_cast<std::size_t>(code)] = code;
        st.EvolvePoolSize = StrategyCount;
    }
    st.EvolveEvery = std::clamp(every, 1, StopAtLimits.back());
}

VELMORA_EXPORT(vm_begin_run) std::int32_t vm_begin_run(std::int32_t memoryGlobal, std::int32_t stopAt)
{
    SimState& s = ThePage().state;
    s.MemoryGlobal = memoryGlobal != 0;
    s.StopAt = stopAt;
    return s.PopulationFull ? 1 : 0;
}

VELMORA_EXPORT(vm_run_games) std::int32_t vm_run_games(std::int32_t most, std::int32_t evolve)
{
    Page& p = ThePage();
    SimState& s = p.state;
    p.window.evolve = evolve != 0;
    if (!s.PopulationFull)
        return 0;
    std::int32_t played = 0;
    // Run's loop: a game, then Evolve when the count reaches a multiple of the interval
    // and Evolve is ticked; the companion's sample every RunSampleInterval games.
    while (played < most && s.GamesPlayed < s.StopAt) {
        PlayGame(s, p.window);
        ++played;
        if (s.GamesPlayed % s.EvolveEvery == 0 && p.window.evolve)
            Evolve(s, p.window);
        if (s.GamesPlayed % lesson_module::SampleInterval == 0)
            TakeSample(p);
    }
    return played;
}

VELMORA_EXPORT(vm_close_run) void vm_close_run()
{
    Page& p = ThePage();
    SimState& s = p.state;
    std::int64_t sum = 0;
    for (const TAgent& a : s.Agents)
        sum += a.Score;
    s.TotalScore += sum;
    PlayGame(s, p.window);
}

VELMORA_EXPORT(vm_step) std::int32_t vm_step()
{
    Page& p = ThePage();
    if (!p.state.PopulationFull)
        return 0;
    PlayGame(p.state, p.window);
    return 1;
}

VELMORA_EXPORT(vm_view) std::int32_t* vm_view()
{
    Page& p = ThePage();
    const SimState& s = p.state;
    auto& v = p.view;
    using namespace lesson_module;
    v[ViewGames] = s.GamesPlayed;
    v[ViewNextAgent] = s.NextAgent;
    v[ViewFull] = s.PopulationFull ? 1 : 0;
    v[ViewTotalLow] = static_cast<std::int32_t>(static_cast<std::uint64_t>(s.TotalScore) & 0xffffffffu);
    v[ViewTotalHigh] = static_cast<std::int32_t>(static_cast<std::uint64_t>(s.TotalScore) >> 32);
    v[ViewCoopLow] = static_cast<std::int32_t>(static_cast<std::uint64_t>(s.CooperativeMoves) & 0xffffffffu);
    v[ViewCoopHigh] = static_cast<std::int32_t>(static_cast<std::uint64_t>(s.CooperativeMoves) >> 32);
    for (int i = 0; i < AgentCount; ++i) {
        const TokenPos pos = p.window.tokenPosition(i);
        std::int32_t* agent = &v[static_cast<std::size_t>(ViewAgents + AgentFields * i)];
        agent[0] = s.Agents[static_cast<std::size_t>(i)].Strategy;
        agent[1] = s.Agents[static_cast<std::size_t>(i)].Score;
        agent[2] = pos.Left;
        agent[3] = pos.Top;
    }
    const std::vector<TGameRecord> latest = lesson::LatestGames(s);
    v[ViewLatestCount] = static_cast<std::int32_t>(latest.size());
    for (std::size_t k = 0; k < latest.size(); ++k) {
        const TGameRecord& g = latest[k];
        std::int32_t* out = &v[ViewGamesAt + GameFields * k];
        const std::int32_t fields[GameFields]
            = { g.Game, g.A, g.B, g.StrategyA, g.StrategyB, g.ChosenA, g.ChosenB, g.MoveA, g.MoveB, g.PayA, g.PayB };
        std::copy(std::begin(fields), std::end(fields), out);
    }
    return v.data();
}

VELMORA_EXPORT(vm_samples) double* vm_samples()
{
    return ThePage().samples.data();
}

VELMORA_EXPORT(vm_sample_count) std::int32_t vm_sample_count()
{
    return static_cast<std::int32_t>(ThePage().samples.size() / lesson_module::SampleFields);
}

VELMORA_EXPORT(vm_samples_taken) void vm_samples_taken()
{
    ThePage().samples.clear();
}

VELMORA_EXPORT(vm_game_told) std::int32_t vm_game_told(std::int32_t latest, std::int32_t noise)
{
    const std::vector<TGameRecord> games = lesson::LatestGames(ThePage().state);
    if (latest < 0 || latest >= static_cast<std::int32_t>(games.size()))
        return PutText("No game since the last reset.");
    return PutText(lesson::GameTold(games[static_cast<std::size_t>(latest)], noise != 0));
}

// The verdict of a run whose loop ended at `games` games with `cooperative` moves
// cooperative and the counts now on the board; `startCounts` (the view's six ints after
// the text) the counts at the reset, when `startKnown`.
VELMORA_EXPORT(vm_verdict)
std::int32_t vm_verdict(std::int32_t games, double cooperative, std::int32_t startKnown)
{
    Page& p = ThePage();
    lesson::RunPoint end;
    end.games = games;
    end.cooperativeMoves = static_cast<std::int64_t>(cooperative);
    for (const TAgent& a : p.state.Agents) {
        if (a.Strategy >= 0 && a.Strategy < StrategyCount)
            ++end.counts[static_cast<std::size_t>(a.Strategy)];
    }
    std::optional<lesson::RunPoint> start;
    if (startKnown) {
        start.emplace();
        for (std::size_t k = 0; k < StrategyCount; ++k)
            start->counts[k] = p.view[lesson_module::ViewInput + k];
    }
    return PutText(lesson::RunVerdict(end, start));
}

VELMORA_EXPORT(vm_input) std::int32_t* vm_input()
{
    return &ThePage().view[lesson_module::ViewInput];
}

// Reads the text in the buffer (`length` bytes) as velmora's --population reads it:
// the counts per letter in the order given, into the input as (code, count) pairs;
// their number, or -1 with the refusal in the buffer.
VELMORA_EXPORT(vm_parse_population) std::int32_t vm_parse_population(std::int32_t length)
{
    Page& p = ThePage();
    const std::string text(p.text, static_cast<std::size_t>(std::clamp<std::int32_t>(length, 0, sizeof p.text - 1)));
    std::vector<experiment::PopulationEntry> entries;
    if (const auto error = experiment::ParsePopulationEntries(text, entries)) {
        PutText(*error);
        return -1;
    }
    if (entries.size() > lesson_module::InputSize / 2) {
        PutText(experiment::Quoted(text) + " names too many counts");
        return -1;
    }
    std::int32_t* input = vm_input();
    for (std::size_t k = 0; k < entries.size(); ++k) {
        input[2 * k] = entries[k].code;
        input[2 * k + 1] = entries[k].count;
    }
    return static_cast<std::int32_t>(entries.size());
}

// The text in the buffer quoted as velmora quotes what was typed in a message.
VELMORA_EXPORT(vm_quote) std::int32_t vm_quote(std::int32_t length)
{
    Page& p = ThePage();
    const std::string text(p.text, static_cast<std::size_t>(std::clamp<std::int32_t>(length, 0, sizeof p.text - 1)));
    return PutText(experiment::Quoted(text));
}

// The condition velmora-batch plays for a start: counts per strategy in the input's
// first six ints, then the settings; its canonical text goes into the buffer.
VELMORA_EXPORT(vm_condition)
std::int32_t vm_condition(std::int32_t games, std::int32_t memoryGlobal, std::int32_t evolve, std::int32_t t,
    std::int32_t r, std::int32_t pp, std::int32_t s, double noise, std::int32_t pool, std::int32_t every)
{
    Page& p = ThePage();
    experiment::Condition& c = p.condition;
    for (std::size_t k = 0; k < StrategyCount; ++k)
        c.population[k] = p.view[lesson_module::ViewInput + k];
    c.games = games;
    c.memory = memoryGlobal ? MemoryKind::Global : MemoryKind::Local;
    c.evolve = evolve != 0;
    c.payoffs = TPayoffs::Of(t, r, pp, s);
    c.noise = noise;
    c.evolveFrom = static_cast<experiment::StrategySet>(pool) & experiment::AllStrategies;
    c.evolveEvery = every;
    return PutText(experiment::ConditionText(c));
}

// The seed of replicate `replicate` of the condition vm_condition set, in an
// experiment of base seed `seed`.
VELMORA_EXPORT(vm_replicate_seed) std::uint32_t vm_replicate_seed(std::uint32_t seed, std::int32_t replicate)
{
    return experiment::ReplicateSeed(seed, experiment::ConditionText(ThePage().condition), replicate);
}

// Plays replicates `first` to `first + count - 1` of the condition vm_condition set, in
// an experiment of base seed `seed`, as velmora-batch plays them: on its sweep engine,
// one replicate per lane (at most SweepEngine::MaxLanes, so the page can say how far it
// is between calls), with the games, samples and figures of RunReplicate. They are
// added to the seeds played in replicate order, as the summary adds them; replicate 0
// starts them anew. 0, or -1 with the refusal in the text buffer when the condition
// makes no replicate.
VELMORA_EXPORT(vm_play_seeds) std::int32_t vm_play_seeds(std::uint32_t seed, std::int32_t first, std::int32_t count)
{
    Page& p = ThePage();
    if (first == 0)
        p.seeds = experiment::Aggregate(false);
    const experiment::Condition& c = p.condition;
    std::int32_t agents = 0;
    for (std::int32_t n : c.population)
        agents += n;
    // CheckReplicate's rules, before the engine checks them: the module cannot catch
    // what they throw.
    if (agents != AgentCount || c.games < 1 || c.games > experiment::MaxGamesFor(c.payoffs)
        || !(c.noise >= 0 && c.noise <= 0.5) || (c.evolveFrom & experiment::AllStrategies) == 0
        || c.evolveEvery < 1 || c.evolveEvery > experiment::MaxGames || first < 0 || count < 1
        || count > experiment::SweepEngine::MaxLanes) {
        PutText("the seeds need 25 agents and the game limit");
        return -1;
    }
    const std::string text = experiment::ConditionText(c);
    std::vector<experiment::ReplicateResult> results(static_cast<std::size_t>(count));
    std::int32_t next = 0;
    experiment::EngineCallbacks callbacks;
    callbacks.next = [&](int) -> std::optional<experiment::EngineJob> {
        if (next == count)
            return std::nullopt;
        experiment::ReplicateResult& r = results[static_cast<std::size_t>(next)];
        r.index = first + next;
        r.seed = experiment::ReplicateSeed(seed, text, r.index);
        // Samples at the start and at the end only, as RunReplicate(c, seed, c.games, r).
        return experiment::EngineJob { c, r.seed, c.games, static_cast<std::size_t>(next++) };
    };
    callbacks.sample = [&](std::size_t tag, int, const experiment::Sample& sample) {
        results[tag].samples.push_back(sample);
    };
    callbacks.finished = [](std::size_t) { };
    experiment::SweepEngine engine(count);
    engine.run(callbacks);
    for (const experiment::ReplicateResult& r : results)
        p.seeds.add(r);
    return 0;
}

// The figures of the seeds played: seeds, the seeds each strategy ended most numerous
// in (a tie counts for each), then the cooperative share over all games averaged over
// the seeds, its 95% interval, and whether the interval is known (two seeds or more).
VELMORA_EXPORT(vm_seed_figures) double* vm_seed_figures()
{
    Page& p = ThePage();
    const experiment::ConditionFigures f = experiment::FiguresOf(p.seeds);
    auto& out = p.seedFigures;
    out[0] = f.replicates;
    for (std::size_t k = 0; k < StrategyCount; ++k)
        out[1 + k] = static_cast<double>(f.mostNumerousCounts[k]);
    out[7] = f.cooperation.mean;
    out[8] = f.cooperation.low;
    out[9] = f.cooperation.high;
    out[10] = f.cooperation.known ? 1 : 0;
    return out.data();
}

// The noise level's text velmora-batch writes for a level.
VELMORA_EXPORT(vm_noise_text) std::int32_t vm_noise_text(double noise)
{
    return PutText(experiment::NoiseText(noise));
}

VELMORA_EXPORT(vm_noise_below) std::int32_t vm_noise_below(double noise)
{
    return NoiseThreshold(noise);
}

} // extern "C"
