// SPDX-License-Identifier: MIT
// Prints the speed and memory figures of the model and of the real main window:
//   (a) the bare model loop on a mixed population, Evolve every 100 games, as a run
//       with Evolve ticked plays it: games per second;
//   (b) a 500,000-game run with Render off in the real window, and its ratio to (a);
//       the same with the companion window open, and the ratio of open to closed;
//   (c) Render on, 20,000 games: time per game, and its ratio to one synchronous
//       repaint of the whole window, every widget in it painted anew;
//   (d) latency of a Stop click posted during a Render-off run (median, max of 20);
//   (e) peak resident memory before and after 500,000-game runs;
//   and velmora-batch's sweep engine on one thread, per game, at the window's game and
//   with noise 0.05, beside (a) on the same population: the benchmark's mix, and a mix
//   with 12 Random agents; then the engine on the mix with each way of making its
//   random blocks the processor has. The engine's lines name the processor.
//   Then the research engine (velmora-batch's loop for the research model) on one
//   thread, per game, beside (a), the sweep engine on the default population and the
//   research model's own replicate loop: the default population, memory-one and named
//   strategies, memory per pair, and 10, 100 and 1000 agents.
// Runs on the platform Qt is given (offscreen when none is set and no display exists).
// (a) and (b) are the best of several runs, in wall time and in CPU time of the
// thread: on a machine shared with other work the CPU time is the steadier figure.
// With the argument --ab only (a) and (b) are measured; with --research only (a) and the
// research engine; with --dynamics only (a) and the research engine's dynamics.

#include "experiment/ResearchEngine.h"
#include "experiment/ResearchReplicate.h"
#include "experiment/SweepEngine.h"
#include "experiment/Tournament.h"
#include "model/Model.h"
#include "model/NullWindow.h"
#include "run/RunController.h"
#include "ui/CircleShape.h"
#include "ui/CompanionWindow.h"
#include "ui/QtWindowPort.h"
#include "ui/TForm1.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int LongRun = 500000;
constexpr int Tries = 5; // runs of (a) and (b); the best of each counts
constexpr std::int32_t Mix[] = { StrategyCooperate, StrategyDefect, StrategyAlternate, StrategyRandom,
    StrategyTitForTat, StrategyTitForTwoTats };

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

long StatusKb(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::string(key).size()));
    }
    return -1;
}

double ThreadCpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Wall and CPU seconds of one run; Best keeps the smallest of each.
struct Timing
{
    double wall = 0;
    double cpu = 0;
};

class Stopwatch
{
public:
    Stopwatch()
        : m_wall(Clock::now())
        , m_cpu(ThreadCpuSeconds())
    { }
    Timing elapsed() const { return { Seconds(Clock::now() - m_wall), ThreadCpuSeconds() - m_cpu }; }

private:
    Clock::time_point m_wall;
    double m_cpu;
};

Timing Best(Timing a, Timing b)
{
    return { std::min(a.wall, b.wall), std::min(a.cpu, b.cpu) };
}

// The benchmark's mix: the six strategies in turn, slot by slot.
std::vector<std::int32_t> MixCodes()
{
    std::vector<std::int32_t> codes;
    for (int i = 0; i < AgentCount; ++i)
        codes.push_back(Mix[i % 6]);
    return codes;
}

// 12 Random agents and the others as even as they go, in code order.
constexpr experiment::Population ManyRandom { 3, 2, 3, 12, 3, 2 };

std::vector<std::int32_t> CodesOf(const experiment::Population& population)
{
    std::vector<std::int32_t> codes;
    for (std::int32_t code = 0; code < StrategyCount; ++code)
        codes.insert(codes.end(), static_cast<std::size_t>(population[static_cast<std::size_t>(code)]), code);
    return codes;
}

experiment::Population CountsOf(const std::vector<std::int32_t>& codes)
{
    experiment::Population population {};
    for (std::int32_t code : codes)
        ++population[static_cast<std::size_t>(code)];
    return population;
}

Timing BareModelSeconds(int games, const std::vector<std::int32_t>& codes = MixCodes())
{
    SimState s;
    NullWindow w;
    w.evolve = true;
    s.Random.seed(12345);
    ResetPopulation(s, w);
    for (std::int32_t code : codes)
        CreateAgent(s, w, code);
    const Stopwatch watch;
    for (int i = 0; i < games; ++i) {
        PlayGame(s, w);
        if (w.evolveChecked() && s.GamesPlayed % s.EvolveEvery == 0)
            Evolve(s, w);
    }
    const Timing t = watch.elapsed();
    if (s.GamesPlayed != games)
        std::printf("unexpected game count\n");
    return t;
}

// The processor's model name, as /proc/cpuinfo gives it ("unknown" elsewhere).
std::string ProcessorName()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) != 0)
            continue;
        const std::size_t colon = line.find(':');
        const std::size_t start
            = colon == std::string::npos ? colon : line.find_first_not_of(" \t", colon + 1);
        if (start != std::string::npos)
            return line.substr(start);
    }
    return "unknown";
}

constexpr double BenchNoise = 0.05;

// The sweep engine on this thread: `jobs` replicates of `games` games each, Evolve on,
// local memory, as velmora-batch plays them (four at a time, a new one as one ends),
// at the window's game or with `noise`.
Timing EngineSeconds(int jobs, int games, const experiment::Population& population, double noise = 0)
{
    experiment::SweepEngine engine;
    int started = 0;
    std::int64_t samples = 0;
    experiment::EngineCallbacks callbacks;
    callbacks.next = [&](int) -> std::optional<experiment::EngineJob> {
        if (started == jobs)
            return std::nullopt;
        experiment::EngineJob job;
        job.condition.population = population;
        job.condition.games = games;
        job.condition.evolve = true;
        job.condition.noise = noise;
        job.seed = static_cast<std::uint32_t>(12345 + started);
        job.tag = static_cast<std::size_t>(started++);
        return job;
    };
    callbacks.sample = [&](std::size_t, int, const experiment::Sample&) { ++samples; };
    const Stopwatch watch;
    engine.run(callbacks);
    const Timing t = watch.elapsed();
    if (samples != jobs * experiment::SampleCount(games, 100))
        std::printf("unexpected sample count\n");
    return t;
}

constexpr int EngineJobs = 8;

// The engine at the window's game and with noise, and (a), on one population, in
// turn, best of Tries each.
void CompareEngine(const char* name, const std::vector<std::int32_t>& codes)
{
    const experiment::Population population = CountsOf(codes);
    EngineSeconds(EngineJobs, LongRun / 10, population); // warm-up
    EngineSeconds(EngineJobs, LongRun / 10, population, BenchNoise);
    Timing engine = EngineSeconds(EngineJobs, LongRun, population);
    Timing noisy = EngineSeconds(EngineJobs, LongRun, population, BenchNoise);
    Timing bare = BareModelSeconds(LongRun, codes);
    for (int i = 1; i < Tries; ++i) {
        engine = Best(engine, EngineSeconds(EngineJobs, LongRun, population));
        noisy = Best(noisy, EngineSeconds(EngineJobs, LongRun, population, BenchNoise));
        bare = Best(bare, BareModelSeconds(LongRun, codes));
    }
    const double games = double(EngineJobs) * LongRun;
    std::printf("    %s: engine %.2f ns/game (CPU %.2f), (a) %.2f ns/game (CPU %.2f): %.2f times as fast "
                "(CPU %.2f)\n",
        name, engine.wall * 1e9 / games, engine.cpu * 1e9 / games, bare.wall * 1e9 / LongRun,
        bare.cpu * 1e9 / LongRun, (bare.wall / LongRun) / (engine.wall / games),
        (bare.cpu / LongRun) / (engine.cpu / games));
    std::printf(
        "        noise %.2f: engine %.2f ns/game (CPU %.2f), %.2f times the window's game (CPU %.2f), "
        "%.2f times as fast as (a) (CPU %.2f)\n",
        BenchNoise, noisy.wall * 1e9 / games, noisy.cpu * 1e9 / games, noisy.wall / engine.wall,
        noisy.cpu / engine.cpu, (bare.wall / LongRun) / (noisy.wall / games),
        (bare.cpu / LongRun) / (noisy.cpu / games));
}

// The engine on the mix with each way of making the random blocks, the widest last.
void CompareFills()
{
    const std::vector<std::int32_t> codes = MixCodes();
    const experiment::Population population = CountsOf(codes);
    std::printf(
        "    the benchmark's mix by random blocks (CPU ns/game, window's game / noise %.2f):", BenchNoise);
    for (const experiment::SweepEngine::Fill fill : experiment::SweepEngine::fillsAvailable()) {
        experiment::SweepEngine::allowFill(fill);
        EngineSeconds(EngineJobs, LongRun / 10, population); // warm-up
        Timing engine = EngineSeconds(EngineJobs, LongRun, population);
        Timing noisy = EngineSeconds(EngineJobs, LongRun, population, BenchNoise);
        for (int i = 1; i < Tries; ++i) {
            engine = Best(engine, EngineSeconds(EngineJobs, LongRun, population));
            noisy = Best(noisy, EngineSeconds(EngineJobs, LongRun, population, BenchNoise));
        }
        const double games = double(EngineJobs) * LongRun;
        std::printf(" %s %.2f / %.2f", experiment::SweepEngine::fillName(fill), engine.cpu * 1e9 / games,
            noisy.cpu * 1e9 / games);
    }
    std::printf("\n");
    experiment::SweepEngine::allowFill(experiment::SweepEngine::Fill::Avx512);
}

void FillPopulation(TForm1& form)
{
    for (int i = 0; form.state().NextAgent < AgentCount; ++i) {
        switch (Mix[i % 6]) {
        case StrategyCooperate:
            form.ButtonCooperateClick();
            break;
        case StrategyDefect:
            form.ButtonDefectClick();
            break;
        case StrategyAlternate:
            form.ButtonAlternateClick();
            break;
        case StrategyRandom:
            form.ButtonRandomClick();
            break;
        case StrategyTitForTat:
            form.ButtonTFTClick();
            break;
        default:
            form.ButtonTTTClick();
            break;
        }
    }
}

void FreshPopulation(TForm1& form)
{
    form.ButtonResetClick();
    FillPopulation(form);
}

void SelectLimit(TForm1& form, int item)
{
    form.StopAtItems->button(item)->setChecked(true);
}

// A press and a release on `button`, made on the GUI thread and posted later from
// another one, the way the window system queues a click while the loop is busy.
struct Click
{
    QPushButton* button;
    QMouseEvent* press;
    QMouseEvent* release;

    explicit Click(QPushButton* target)
        : button(target)
    {
        const QPointF at(button->width() / 2.0, button->height() / 2.0);
        const QPointF global = button->mapToGlobal(at);
        press = new QMouseEvent(
            QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        release = new QMouseEvent(
            QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    }
    void post() const
    {
        QCoreApplication::postEvent(button, press);
        QCoreApplication::postEvent(button, release);
    }
};

// One synchronous repaint of the whole window, as after an expose: every widget paints,
// once. QWidget::repaint() of the window alone is not that: Qt takes what opaque widgets
// (the panels and the Games field fill their own background) left in the backing store
// as still valid, and paints neither them nor anything on them. So the window's children
// and every opaque widget are marked dirty first; each paints what lies on it. Marking
// every widget would paint those on a panel twice.
void RepaintWholeWindow(QWidget& window)
{
    for (QWidget* child : window.findChildren<QWidget*>()) {
        if (child->parentWidget() == &window || child->autoFillBackground()
            || child->testAttribute(Qt::WA_OpaquePaintEvent))
            child->update();
    }
    window.repaint();
}

// Counts the paint events widgets receive and the area they are asked to paint.
class PaintCounter : public QObject
{
public:
    long events = 0;
    long long pixels = 0;
    std::set<const QObject*> painted;
    std::map<QString, long> byClass;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            ++events;
            for (const QRect& r : static_cast<QPaintEvent*>(event)->region())
                pixels += static_cast<long long>(r.width()) * r.height();
            painted.insert(watched);
            ++byClass[QString::fromLatin1(watched->metaObject()->className())];
        }
        return false;
    }
    void print(const char* what, int times) const
    {
        std::printf("    %s: %.1f paint events, %.0f px, per time:", what, double(events) / times,
            double(pixels) / times);
        for (const auto& [name, n] : byClass)
            std::printf(" %s %.1f", qPrintable(name), double(n) / times);
        std::printf("\n");
    }
};

// (a) The model's loop alone, best of Tries.
Timing MeasureBareModel()
{
    BareModelSeconds(LongRun / 10); // warm-up
    Timing bare = BareModelSeconds(LongRun);
    for (int i = 1; i < Tries; ++i)
        bare = Best(bare, BareModelSeconds(LongRun));
    std::printf("(a) bare model loop, best of %d: %d games in %.4f s, %.1f ns/game, %.1f million games/s; "
                "CPU %.1f ns/game, %.1f million games/s\n",
        Tries, LongRun, bare.wall, bare.wall * 1e9 / LongRun, LongRun / bare.wall / 1e6,
        bare.cpu * 1e9 / LongRun, LongRun / bare.cpu / 1e6);
    return bare;
}

// The sweep engine on one thread, beside (a) on the same populations.
void MeasureEngine()
{
    // The sweep engine, one thread: per game per core.
    std::printf("sweep engine (velmora-batch), %d lanes on one thread, %d x %d games, Evolve on, best of %d, "
                "beside (a) on the same population, random blocks %s, on %s:\n",
        experiment::SweepEngine::MaxLanes, EngineJobs, LongRun, Tries,
        experiment::SweepEngine::fillName(experiment::SweepEngine::fillUsed()), ProcessorName().c_str());
    CompareEngine("the benchmark's mix", MixCodes());
    CompareEngine("12 Random agents", CodesOf(ManyRandom));
    CompareFills();
}

// A condition of the research engine's figures: `population` as velmora-batch reads
// it, Evolve on (every 100 games), local memory unless `memory` says otherwise.
experiment::Condition ResearchCondition(
    std::int32_t agents, const char* population, MemoryKind memory = MemoryKind::Local, int games = LongRun)
{
    experiment::Condition c;
    experiment::StrategyRoster roster;
    c.agents = agents;
    if (const auto error = experiment::ParsePopulation(population, c.population, agents, &roster))
        std::printf("bad population %s: %s\n", population, error->c_str());
    c.extras = roster.shared();
    c.memory = memory;
    c.games = games;
    c.evolve = true;
    return c;
}

// `jobs` replicates of `c` (seeds apart) on an engine of this thread, as velmora-batch
// plays them: four at a time, a new one as one ends.
template <typename EngineType> Timing JobsSeconds(int jobs, const experiment::Condition& c)
{
    EngineType engine;
    int started = 0;
    std::int64_t samples = 0;
    experiment::EngineCallbacks callbacks;
    callbacks.next = [&](int) -> std::optional<experiment::EngineJob> {
        if (started == jobs)
            return std::nullopt;
        experiment::EngineJob job;
        job.condition = c;
        job.seed = static_cast<std::uint32_t>(12345 + started);
        job.tag = static_cast<std::size_t>(started++);
        return job;
    };
    callbacks.sample = [&](std::size_t, int, const experiment::Sample&) { ++samples; };
    const Stopwatch watch;
    engine.run(callbacks);
    const Timing t = watch.elapsed();
    if (samples != jobs * experiment::SampleCount(c.games, 100))
        std::printf("unexpected sample count\n");
    return t;
}

// One replicate of `c` through PlayResearchReplicate.
Timing ResearchModelSeconds(const experiment::Condition& c)
{
    const Stopwatch watch;
    experiment::PlayResearchReplicate(c, 12345, 100, [](const experiment::Sample&) {});
    return watch.elapsed();
}

// The research engine on one condition, best of Tries, beside the sweep engine's CPU
// time per game on the default population (`sweep`) and the research model's loop.
void CompareResearch(const char* name, const experiment::Condition& c, double sweepNs, double bareNs)
{
    experiment::Condition warm = c;
    warm.games = LongRun / 10;
    JobsSeconds<experiment::ResearchEngine>(EngineJobs, warm); // warm-up
    Timing engine = JobsSeconds<experiment::ResearchEngine>(EngineJobs, c);
    Timing model = ResearchModelSeconds(c);
    for (int i = 1; i < Tries; ++i) {
        engine = Best(engine, JobsSeconds<experiment::ResearchEngine>(EngineJobs, c));
        model = Best(model, ResearchModelSeconds(c));
    }
    const double games = double(EngineJobs) * c.games;
    const double ns = engine.cpu * 1e9 / games;
    std::printf(
        "    %s: %.2f ns/game (wall %.2f), %.2f times the sweep engine's default mix, %.1f times as fast "
        "as (a); the research model's own loop %.2f ns/game, %.1f times the engine's\n",
        name, ns, engine.wall * 1e9 / games, ns / sweepNs, bareNs / ns, model.cpu * 1e9 / c.games,
        model.cpu * 1e9 / c.games / ns);
}

// The research engine on one thread, in CPU time, against the sweep engine on the
// window's default population.
void MeasureResearchEngine(const Timing& bare)
{
    const experiment::Condition window = ResearchCondition(AgentCount, "C=5,D=5,A=3,R=3,TT=5,TTT=4");
    experiment::Condition warm = window;
    warm.games = LongRun / 10;
    JobsSeconds<experiment::SweepEngine>(EngineJobs, warm); // warm-up
    Timing sweep = JobsSeconds<experiment::SweepEngine>(EngineJobs, window);
    for (int i = 1; i < Tries; ++i)
        sweep = Best(sweep, JobsSeconds<experiment::SweepEngine>(EngineJobs, window));
    const double sweepNs = sweep.cpu * 1e9 / (double(EngineJobs) * LongRun);
    const double bareNs = bare.cpu * 1e9 / LongRun;
    std::printf(
        "research engine, %d lanes on one thread, %d x %d games, Evolve on, CPU time, best of %d, on %s; "
        "(a) %.2f ns/game; the sweep engine on the default mix %.2f ns/game:\n",
        experiment::ResearchEngine::MaxLanes, EngineJobs, LongRun, Tries, ProcessorName().c_str(), bareNs,
        sweepNs);
    CompareResearch("the default mix", window, sweepNs, bareNs);
    CompareResearch("memory-one and named, WSLS,GTFT,STFT,GRIM,M(0.9;1,0.1,1,0.1) 5 each",
        ResearchCondition(AgentCount, "WSLS=5,GTFT=5,STFT=5,GRIM=5,M(0.9;1,0.1,1,0.1)=5"), sweepNs, bareNs);
    CompareResearch("memory per pair, the default mix",
        ResearchCondition(AgentCount, "C=5,D=5,A=3,R=3,TT=5,TTT=4", MemoryKind::Pair), sweepNs, bareNs);
    CompareResearch("10 agents, C=2,D=2,A=1,R=1,TT=2,TTT=2",
        ResearchCondition(10, "C=2,D=2,A=1,R=1,TT=2,TTT=2"), sweepNs, bareNs);
    CompareResearch("100 agents, C=20,D=20,A=12,R=12,TT=20,TTT=16",
        ResearchCondition(100, "C=20,D=20,A=12,R=12,TT=20,TTT=16"), sweepNs, bareNs);
    CompareResearch("1000 agents, C=200,D=200,A=120,R=120,TT=200,TTT=160",
        ResearchCondition(1000, "C=200,D=200,A=120,R=120,TT=200,TTT=160"), sweepNs, bareNs);
}

// The research engine under the Moran and imitation dynamics (an update every 100
// games, w 0.1, no mutation, to the game limit), beside the same population under
// Evolve, in CPU time per game: the cost of the updates (each agent's games counted,
// the Moran step's fitness and its sum over the agents).
void MeasureDynamics(double bareNs)
{
    std::printf("research engine dynamics, %d lanes on one thread, %d x %d games, an update every 100 games, "
                "w 0.1, CPU time, best of %d, on %s; (a) %.2f ns/game:\n",
        experiment::ResearchEngine::MaxLanes, EngineJobs, LongRun, Tries, ProcessorName().c_str(), bareNs);
    struct Case
    {
        const char* name;
        std::int32_t agents;
        const char* population;
    };
    static constexpr Case Cases[] = {
        { "the default mix, 25 agents", AgentCount, "C=5,D=5,A=3,R=3,TT=5,TTT=4" },
        { "100 agents", 100, "C=20,D=20,A=12,R=12,TT=20,TTT=16" },
        { "1000 agents", 1000, "C=200,D=200,A=120,R=120,TT=200,TTT=160" },
    };
    const auto best = [](const experiment::Condition& c) {
        Timing t = JobsSeconds<experiment::ResearchEngine>(EngineJobs, c);
        for (int i = 1; i < Tries; ++i)
            t = Best(t, JobsSeconds<experiment::ResearchEngine>(EngineJobs, c));
        return t.cpu * 1e9 / (double(EngineJobs) * c.games);
    };
    for (const Case& k : Cases) {
        const experiment::Condition evolve = ResearchCondition(k.agents, k.population);
        const double evolveNs = best(evolve);
        std::printf("    %s: Evolve %.2f ns/game", k.name, evolveNs);
        const auto with = [&](Dynamics d, Fitness f) {
            experiment::Condition c = evolve;
            c.dynamics = d;
            c.fitness = f;
            c.selection = 0.1;
            return best(c);
        };
        const double moran = with(Dynamics::Moran, Fitness::Linear);
        const double moranExp = with(Dynamics::Moran, Fitness::Exp);
        const double imitation = with(Dynamics::Imitation, Fitness::Linear);
        std::printf(
            "; Moran linear %.2f (%.2f times), Moran exp %.2f (%.2f times), imitation %.2f (%.2f times)\n",
            moran, moran / evolveNs, moranExp, moranExp / evolveNs, imitation, imitation / evolveNs);
    }
}

// Round-robin tournaments on one thread: the six and the named strategies, every pair
// and self-play, matches of 200 turns at noise 0.05, as velmora-batch tournament plays them.
void MeasureTournament()
{
    experiment::TournamentSettings s;
    if (auto error = experiment::SetTournamentOption(s, "--strategies", "C,D,A,R,TT,TTT,WSLS,GTFT,STFT,GRIM"))
        std::printf("unexpected refusal: %s\n", error->c_str());
    s.turns = 200;
    s.noise = BenchNoise;
    s.repetitions = 20000;
    if (auto error = experiment::FinishTournamentSettings(s))
        std::printf("unexpected refusal: %s\n", error->c_str());
    const experiment::TournamentPlan plan = experiment::PlanTournament(s);
    Timing best;
    for (int i = 0; i < Tries; ++i) {
        std::int64_t turns = 0;
        Stopwatch watch;
        experiment::PlayTournament(s, plan, 0, 1, [&](const std::vector<experiment::MatchResult>& block) {
            for (const experiment::MatchResult& r : block)
                turns += r.turns;
            return true;
        });
        const Timing t = watch.elapsed();
        if (turns != plan.matches * s.turns)
            std::printf("unexpected turn count\n");
        best = i == 0 ? t : Best(best, t);
    }
    const double turns = static_cast<double>(plan.matches * s.turns);
    std::printf("tournament kernel, one thread, %lld matches of %lld turns (10 strategies, self-play, noise %.2f), "
                "best of %d, on %s: %.3g turns/s (CPU %.3g turns/s)\n",
        static_cast<long long>(plan.matches), static_cast<long long>(s.turns), BenchNoise, Tries,
        ProcessorName().c_str(), turns / best.wall, turns / best.cpu);
}

// (b) The window with Render off; `hwmAfterOne`: the peak memory after its first run.
void MeasureWindowRun(TForm1& form, const Timing& bare, long& hwmAfterOne)
{
    Timing window;
    for (int i = 0; i < Tries; ++i) {
        FreshPopulation(form);
        form.CheckBoxRender->setChecked(false);
        SelectLimit(form, 8); // 500k
        QCoreApplication::processEvents();
        const Stopwatch watch;
        form.ButtonRunClick();
        window = i == 0 ? watch.elapsed() : Best(window, watch.elapsed());
        if (i == 0)
            hwmAfterOne = StatusKb("VmHWM:");
    }
    std::printf("(b) window, Render off, best of %d: %d games in %.4f s, %.1f ns/game, ratio to (a) %.2f; "
                "CPU %.1f ns/game, ratio %.2f\n",
        Tries, form.state().GamesPlayed - 1, window.wall, window.wall * 1e9 / LongRun,
        window.wall / bare.wall, window.cpu * 1e9 / LongRun, window.cpu / bare.cpu);
}

// (b) again with the companion window open beside another main window: the paired
// runs, a draw of the companion, and rendered games with it open and closed. One
// function, long as it is: the three figures share the two windows and read in turn.
void MeasureCompanion(TForm1& form)
{
    // (b) again with the companion window open beside it: it samples the run every 100
    // games and draws when the run lets events through and after the run. A second main
    // window, so that the figures without it stay those of a window that never had
    // one. The runs of both windows alternate, so that a change in the machine's load
    // weighs on both; the ratio of each pair is given too.
    {
        TForm1 lesson(2026);
        lesson.show();
        lesson.showCompanion();
        if (!QTest::qWaitForWindowExposed(lesson.companion()))
            std::printf("warning: companion not exposed\n");
        auto timeRun = [](TForm1& f) {
            FreshPopulation(f);
            f.CheckBoxRender->setChecked(false);
            SelectLimit(f, 8);
            // Run is clicked once the windows are idle, as a person clicks it: the
            // companion has drawn the clicks above.
            QTest::qWait(2 * CompanionWindow::DrawInterval);
            const Stopwatch watch;
            f.ButtonRunClick();
            return watch.elapsed();
        };
        Timing closed = timeRun(form);
        Timing open = timeRun(lesson);
        std::vector<double> ratios { open.cpu / closed.cpu };
        // More pairs than the other figures: the ratio of each pair is the steadier
        // figure on a busy machine, and its median the one to quote.
        constexpr int Pairs = 15;
        for (int i = 1; i < Pairs; ++i) {
            const Timing c = timeRun(form);
            const Timing o = timeRun(lesson);
            ratios.push_back(o.cpu / c.cpu);
            closed = Best(closed, c);
            open = Best(open, o);
        }
        std::sort(ratios.begin(), ratios.end());
        std::printf(
            "(b) with the companion open, best of %d: %.1f ns/game, CPU %.1f ns/game; closed %.1f, CPU "
            "%.1f ns/game; open / closed %.3f, CPU %.3f (CPU of each pair: median %.3f, range %.3f to "
            "%.3f); history %zu points\n",
            Pairs, open.wall * 1e9 / LongRun, open.cpu * 1e9 / LongRun, closed.wall * 1e9 / LongRun,
            closed.cpu * 1e9 / LongRun, open.wall / closed.wall, open.cpu / closed.cpu,
            ratios[ratios.size() / 2], ratios.front(), ratios.back(),
            lesson.companion()->history().points().size());
        // What one draw costs while a run lets events through: its figures and charts
        // brought up to date after a game, and painted.
        constexpr int Draws = 20;
        QTest::qWait(2 * CompanionWindow::DrawInterval);
        const Stopwatch drawWatch;
        for (int i = 0; i < Draws; ++i) {
            lesson.state().Agents[0].Score += 1; // a change to draw, as a game makes
            lesson.companion()->refresh();
            // The charts lay out and paint through events they post.
            for (int k = 0; k < 3; ++k)
                QCoreApplication::processEvents();
        }
        const Timing draw = drawWatch.elapsed();
        std::printf(
            "    a draw of the companion with %zu points: %.2f ms, CPU %.2f ms; every %d ms while shown\n",
            lesson.companion()->history().points().size(), draw.wall * 1e3 / Draws, draw.cpu * 1e3 / Draws,
            CompanionWindow::DrawInterval);

        // Rendered games with the companion open and closed, 5,000 each, alternating.
        auto timeRendered = [](TForm1& f) {
            FreshPopulation(f);
            f.CheckBoxRender->setChecked(true);
            SelectLimit(f, 2); // 5k
            QTest::qWait(2 * CompanionWindow::DrawInterval);
            const Stopwatch watch;
            f.ButtonRunClick();
            return watch.elapsed();
        };
        Timing renderedClosed = timeRendered(form);
        Timing renderedOpen = timeRendered(lesson);
        for (int i = 1; i < 3; ++i) {
            renderedClosed = Best(renderedClosed, timeRendered(form));
            renderedOpen = Best(renderedOpen, timeRendered(lesson));
        }
        std::printf("    rendered games, best of 3 runs of 5,000: %.1f us/game closed, %.1f us/game open "
                    "(CPU %.1f / %.1f us)\n",
            renderedClosed.wall * 1e6 / 5000, renderedOpen.wall * 1e6 / 5000, renderedClosed.cpu * 1e6 / 5000,
            renderedOpen.cpu * 1e6 / 5000);
    }
}

// (c) Rendered games against a full synchronous repaint.
void MeasureRendered(TForm1& form)
{
    FreshPopulation(form);
    form.CheckBoxRender->setChecked(true);
    SelectLimit(form, 4); // 20k
    QCoreApplication::processEvents();
    // The full repaint is timed before and after the rendered games, so that a change in
    // the machine's load during the run weighs on both sides of the ratio alike. CPU time
    // is given beside wall time: on a busy machine it moves much less.
    constexpr int Repaints = 100;
    auto timeFullRepaints = [&form] {
        const Clock::time_point wall = Clock::now();
        const std::clock_t cpu = std::clock();
        for (int i = 0; i < Repaints; ++i)
            RepaintWholeWindow(form);
        return std::pair(Seconds(Clock::now() - wall), double(std::clock() - cpu) / CLOCKS_PER_SEC);
    };
    const auto [fullWallBefore, fullCpuBefore] = timeFullRepaints();
    auto start = Clock::now();
    const std::clock_t renderCpuStart = std::clock();
    form.ButtonRunClick();
    const int renderedGames = form.state().GamesPlayed;
    const double rendered = Seconds(Clock::now() - start) / renderedGames;
    const double renderedCpu = double(std::clock() - renderCpuStart) / CLOCKS_PER_SEC / renderedGames;
    const auto [fullWallAfter, fullCpuAfter] = timeFullRepaints();
    const double fullRepaint = (fullWallBefore + fullWallAfter) / (2 * Repaints);
    const double fullRepaintCpu = (fullCpuBefore + fullCpuAfter) / (2 * Repaints);
    std::printf(
        "(c) window, Render on: %d games, %.1f us/game; full synchronous repaint %.1f us; ratio %.3f; "
        "CPU time %.1f us / %.1f us, ratio %.3f\n",
        renderedGames, rendered * 1e6, fullRepaint * 1e6, rendered / fullRepaint, renderedCpu * 1e6,
        fullRepaintCpu * 1e6, renderedCpu / fullRepaintCpu);
}

// What a full repaint and a rendered game paint, counted apart from the timing.
void CountPaints(QApplication& app, TForm1& form)
{
    // What the two sides paint, counted apart from the timing.
    const QList<QWidget*> widgets = form.findChildren<QWidget*>();
    const auto visible
        = 1 + std::count_if(widgets.begin(), widgets.end(), [](QWidget* w) { return w->isVisible(); });
    PaintCounter full;
    app.installEventFilter(&full);
    RepaintWholeWindow(form);
    app.removeEventFilter(&full);
    FreshPopulation(form);
    SelectLimit(form, 0); // 1k
    QCoreApplication::processEvents();
    PaintCounter games;
    app.installEventFilter(&games);
    form.ButtonRunClick();
    app.removeEventFilter(&games);
    const int countedGames = form.state().GamesPlayed;
    std::printf("    full repaint: %ld paint events to %zu of the %ld visible widgets, %.0f px; "
                "rendered game: %.1f paint events, %.0f px\n",
        full.events, full.painted.size(), long(visible), double(full.pixels),
        double(games.events) / countedGames, double(games.pixels) / countedGames);
    if (qEnvironmentVariableIsSet("VELMORA_BENCH_VERBOSE")) {
        full.print("full repaint", 1);
        games.print("rendered game", countedGames);
        // The pieces a rendered game repaints, each timed alone (CPU time, us).
        auto cpuPer = [](int times, auto&& piece) {
            const std::clock_t cpu = std::clock();
            for (int i = 0; i < times; ++i)
                piece(i);
            return double(std::clock() - cpu) / CLOCKS_PER_SEC / times * 1e6;
        };
        std::printf("    pieces (CPU us): one-pixel sync %.1f; Games field %.1f; token %.1f; "
                    "long diagonal line drawn and erased %.1f; short line drawn and erased %.1f\n",
            cpuPer(2000, [&form](int) { form.repaint(0, 0, 1, 1); }),
            cpuPer(2000,
                [&form](int i) {
                    form.EditIterations->setText(QString::number(i));
                    form.EditIterations->repaint();
                }),
            cpuPer(2000, [&form](int) { form.Tokens[0]->repaint(); }),
            cpuPer(2000,
                [&form](int) {
                    form.port().drawGameLine(25, 25, 475, 475);
                    form.port().repaintNow();
                }),
            cpuPer(2000, [&form](int) {
                form.port().drawGameLine(25, 25, 75, 75);
                form.port().repaintNow();
            }));
    }
}

// (d) How long a Stop click posted during a run waits to be handled.
void MeasureStopLatency(TForm1& form)
{
    std::vector<double> latencies;
    Clock::time_point posted;
    Clock::time_point handled;
    QObject::connect(form.ButtonStop, &QPushButton::clicked, &form, [&] { handled = Clock::now(); });
    SelectLimit(form, 8);
    for (int i = 0; i < 20; ++i) {
        FreshPopulation(form);
        form.CheckBoxRender->setChecked(false); // every Run ticks it for its closing game
        QCoreApplication::processEvents();
        // Early enough to land inside the 500,000-game run, which takes about 13 ms.
        const int delayMs = 1 + int(QRandomGenerator::global()->bounded(8));
        const Click click(form.ButtonStop);
        const auto runStart = Clock::now();
        std::thread clicker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            posted = Clock::now();
            click.post();
        });
        form.ButtonRunClick();
        clicker.join();
        if (form.state().GamesPlayed > LongRun)
            std::printf("    try %d: the run ended before the click\n", i);
        else
            latencies.push_back(Seconds(handled - posted) * 1e3);
        if (qEnvironmentVariableIsSet("VELMORA_BENCH_VERBOSE"))
            std::printf("    try %d: posted after %d ms (%.3f), handled after %.3f ms, %d games\n", i,
                delayMs, Seconds(posted - runStart) * 1e3, Seconds(handled - posted) * 1e3,
                form.state().GamesPlayed);
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty())
        std::printf("(d) Stop latency over %zu tries: median %.3f ms, max %.3f ms\n", latencies.size(),
            latencies[latencies.size() / 2], latencies.back());
}

// (e) The peak resident memory over the runs; `hwmStart` and `hwmAfterOne` from before.
void MeasurePeakMemory(TForm1& form, long hwmStart, long hwmAfterOne)
{
    // (e) Rendering fills a bounded cache of token pictures; games themselves keep
    // nothing, so the peak must not move over further long runs.
    const long hwmBefore = StatusKb("VmHWM:");
    for (int run = 0; run < 2; ++run) {
        FreshPopulation(form);
        form.CheckBoxRender->setChecked(false);
        SelectLimit(form, 8);
        form.ButtonRunClick();
    }
    const long hwmEnd = StatusKb("VmHWM:");
    std::printf("(e) peak resident memory: %ld kB after start-up, %ld kB after the first 500k run; "
                "%ld kB after the runs above, %ld kB after two more 500k runs (growth %ld kB)\n",
        hwmStart, hwmAfterOne, hwmBefore, hwmEnd, hwmEnd - hwmBefore);
}

} // namespace

// The figures in order, each measured by a function of its own; --engine stops after
// the engine's, --ab after the window's (b).
int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmora 2005"));
    std::printf("Velmora benchmark, platform %s\n", qPrintable(QGuiApplication::platformName()));

    const bool onlyAB = argc > 1 && std::strcmp(argv[1], "--ab") == 0;
    const bool onlyEngine = argc > 1 && std::strcmp(argv[1], "--engine") == 0;

    const bool onlyResearch = argc > 1 && std::strcmp(argv[1], "--research") == 0;

    const bool onlyDynamics = argc > 1 && std::strcmp(argv[1], "--dynamics") == 0;

    const Timing bare = MeasureBareModel();
    if (onlyDynamics) {
        MeasureDynamics(bare.cpu * 1e9 / LongRun);
        return 0;
    }
    if (!onlyResearch)
        MeasureEngine();
    MeasureResearchEngine(bare);
    MeasureDynamics(bare.cpu * 1e9 / LongRun);
    if (!onlyResearch)
        MeasureTournament();
    if (onlyEngine || onlyResearch)
        return 0;

    TForm1 form(2026);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        std::printf("warning: window not exposed\n");
    const long hwmStart = StatusKb("VmHWM:");
    long hwmAfterOne = 0;
    MeasureWindowRun(form, bare, hwmAfterOne);
    MeasureCompanion(form);
    if (onlyAB)
        return 0;
    MeasureRendered(form);
    CountPaints(app, form);
    MeasureStopLatency(form);
    MeasurePeakMemory(form, hwmStart, hwmAfterOne);
    return 0;
}
