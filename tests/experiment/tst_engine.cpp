// SPDX-License-Identifier: MIT
// The sweep engine against the model: the same jobs played by the engine and by the
// model's own PlayGame/Evolve loop must agree on every sample and on the whole state
// (every agent field, the global histories, the game count, the random source's
// position and next values) at every sample.
#include "experiment/Replicate.h"
#include "experiment/SweepEngine.h"
#include "model/Model.h"
#include "model/NullWindow.h"

#include <QtTest>

#include <atomic>
#include <deque>
#include <map>
#include <sstream>
#include <thread>

using namespace velmora;
using namespace velmora::experiment;

namespace {

void Mix(std::uint64_t& h, std::int64_t v)
{
    std::uint64_t x = static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) {
        h ^= x & 0xFF;
        h *= 0x100000001B3u;
        x >>= 8;
    }
}

// Digest of a sample and the state it was taken in.
std::uint64_t Digest(const LaneState& s, const Sample& sample)
{
    std::uint64_t h = 0xCBF29CE484222325u;
    for (int i = 0; i < AgentCount; ++i) {
        const TAgent& a = s.agents[static_cast<std::size_t>(i)];
        Mix(h, a.Strategy);
        Mix(h, a.Score);
        Mix(h, a.LastMove);
        Mix(h, a.PrevMove);
        Mix(h, s.globalLast[static_cast<std::size_t>(i)]);
        Mix(h, s.globalPrev[static_cast<std::size_t>(i)]);
    }
    Mix(h, s.games);
    Mix(h, static_cast<std::int64_t>(s.draws));
    for (std::int32_t v : s.nextValues)
        Mix(h, v);
    Mix(h, sample.games);
    for (int k = 0; k < StrategyCount; ++k) {
        Mix(h, sample.counts[static_cast<std::size_t>(k)]);
        Mix(h, sample.scoreSums[static_cast<std::size_t>(k)]);
    }
    Mix(h, sample.cooperativeMoves);
    Mix(h, sample.moves);
    return h;
}

bool SameSample(const Sample& a, const Sample& b)
{
    return a.games == b.games && a.counts == b.counts && a.scoreSums == b.scoreSums
        && a.cooperativeMoves == b.cooperativeMoves && a.moves == b.moves;
}

LaneState StateOf(const SimState& s)
{
    LaneState state;
    state.agents = s.Agents;
    state.globalLast = s.GlobalLast;
    state.globalPrev = s.GlobalPrev;
    state.games = s.GamesPlayed;
    state.draws = s.Random.draws();
    RandomSource copy = s.Random;
    for (std::int32_t& v : state.nextValues)
        v = copy.next();
    return state;
}

// The reference: the loop of PlayReplicate written out with the model's PlayGame and
// Evolve, so that the whole state can be seen at each sample. Its samples are checked
// against PlayReplicate's own.
std::vector<std::uint64_t> ModelDigests(const EngineJob& job)
{
    const Condition& c = job.condition;
    SimState s;
    NullWindow w;
    StartReplicate(s, w, c, job.seed);

    std::vector<Sample> replicate;
    PlayReplicate(c, job.seed, job.every, [&](const Sample& sample) { replicate.push_back(sample); });

    std::vector<std::uint64_t> digests;
    std::int64_t cooperative = 0;
    std::int64_t moves = 0;
    const auto sample = [&] {
        Sample taken;
        taken.games = s.GamesPlayed;
        for (const TAgent& a : s.Agents) {
            ++taken.counts[static_cast<std::size_t>(a.Strategy)];
            taken.scoreSums[static_cast<std::size_t>(a.Strategy)] += a.Score;
        }
        taken.cooperativeMoves = cooperative;
        taken.moves = moves;
        const std::size_t k = digests.size();
        if (k >= replicate.size() || !SameSample(replicate[k], taken))
            throw std::logic_error("the reference loop differs from PlayReplicate");
        digests.push_back(Digest(StateOf(s), taken));
        cooperative = 0;
        moves = 0;
    };
    sample();
    while (s.GamesPlayed < c.games) {
        const GameResult game = PlayGame(s, w);
        cooperative += int { game.MoveA == Cooperate } + int { game.MoveB == Cooperate };
        moves += 2;
        if (c.evolve && s.GamesPlayed % c.evolveEvery == 0)
            Evolve(s, w);
        if (s.GamesPlayed % job.every == 0 || s.GamesPlayed == c.games)
            sample();
    }
    if (digests.size() != replicate.size())
        throw std::logic_error("the reference loop took fewer samples than PlayReplicate");
    return digests;
}

struct EngineRun
{
    std::map<std::size_t, std::vector<std::uint64_t>> digests; // by tag
    std::map<std::size_t, int> finished; // by tag: times reported finished
    bool complete = false;
};

// Plays `jobs` through an engine of `lanes` lanes. With `stingy`, the source says
// "none for now" on every other call while lanes are busy.
EngineRun RunEngine(const std::vector<EngineJob>& jobs, int lanes, bool stingy = false,
    const ReplicateHooks& hooks = {}, const std::function<void()>& onSample = {})
{
    SweepEngine engine(lanes);
    EngineRun run;
    std::size_t next = 0;
    int calls = 0;
    EngineCallbacks callbacks;
    callbacks.next = [&](int playing) -> std::optional<EngineJob> {
        if (stingy && playing > 0 && ++calls % 2 == 0)
            return std::nullopt;
        if (next == jobs.size())
            return std::nullopt;
        return jobs[next++];
    };
    callbacks.sample = [&](std::size_t tag, int lane, const Sample& sample) {
        if (run.finished.count(tag))
            throw std::logic_error("a sample after the job finished");
        run.digests[tag].push_back(Digest(engine.laneState(lane), sample));
        if (onSample)
            onSample();
    };
    callbacks.finished = [&](std::size_t tag) { ++run.finished[tag]; };
    run.complete = engine.run(callbacks, hooks);
    return run;
}

Condition ConditionOf(const Population& population, std::int32_t games, bool global, bool evolve)
{
    Condition c;
    c.population = population;
    c.games = games;
    c.memory = global ? MemoryKind::Global : MemoryKind::Local;
    c.evolve = evolve;
    return c;
}

// Compares every job's digests; the first difference names the job and the sample.
void CompareAll(const std::vector<EngineJob>& jobs, const EngineRun& run)
{
    QVERIFY(run.complete);
    for (const EngineJob& job : jobs) {
        const std::vector<std::uint64_t> expected = ModelDigests(job);
        const auto it = run.digests.find(job.tag);
        QVERIFY2(it != run.digests.end(), qPrintable(QString("job %1 never sampled").arg(job.tag)));
        const std::vector<std::uint64_t>& got = it->second;
        for (std::size_t k = 0; k < std::min(got.size(), expected.size()); ++k) {
            if (got[k] != expected[k])
                QFAIL(qPrintable(QString("job %1 (%2, seed %3, every %4): sample %5 differs")
                                     .arg(job.tag)
                                     .arg(QString::fromStdString(ConditionText(job.condition)))
                                     .arg(job.seed)
                                     .arg(job.every)
                                     .arg(k)));
        }
        QCOMPARE(got.size(), expected.size());
        QCOMPARE(run.finished.at(job.tag), 1);
    }
}

const Population Mixed { 5, 5, 3, 3, 5, 4 };
const Population ManyRandom { 3, 3, 2, 12, 3, 2 };

} // namespace

class TestEngine : public QObject
{
    Q_OBJECT

private slots:
    void exact_data();
    void exact();
    void knobs_data();
    void knobs();
    void mixedJobs_data();
    void mixedJobs();
    void manyPayoffsOnThreads();
    void progressAndCancel();
    void refusesWhatPlayReplicateRefuses();
};

void TestEngine::exact_data()
{
    QTest::addColumn<Population>("population");
    QTest::addColumn<bool>("global");
    QTest::addColumn<bool>("evolve");
    QTest::addColumn<int>("games");
    QTest::addColumn<int>("every");
    QTest::addColumn<int>("seeds");
    QTest::addColumn<int>("fill"); // SweepEngine::Fill

    const std::vector<std::pair<const char*, Population>> populations = {
        { "C", { 25, 0, 0, 0, 0, 0 } },
        { "D", { 0, 25, 0, 0, 0, 0 } },
        { "A", { 0, 0, 25, 0, 0, 0 } },
        { "R", { 0, 0, 0, 25, 0, 0 } },
        { "TT", { 0, 0, 0, 0, 25, 0 } },
        { "TTT", { 0, 0, 0, 0, 0, 25 } },
        { "mixed", Mixed },
        { "12 random", ManyRandom },
        { "TT and D", { 0, 12, 0, 0, 13, 0 } },
        { "one C among random", { 1, 0, 0, 24, 0, 0 } },
    };
    // Every way of making the random blocks this processor has, the plain one first.
    for (const SweepEngine::Fill fill : SweepEngine::fillsAvailable()) {
        const QString how = QString(" ") + SweepEngine::fillName(fill);
        for (const auto& [name, population] : populations) {
            for (const bool global : { false, true }) {
                for (const bool evolve : { false, true }) {
                    const QString tag
                        = QString("%1 %2 %3%4")
                              .arg(name, global ? "global" : "local", evolve ? "evolve" : "fixed", how);
                    // Every game compared, over many Evolve steps and block refills.
                    QTest::newRow(qPrintable(tag + " 3001 every 1"))
                        << population << global << evolve << 3001 << 1 << 8 << static_cast<int>(fill);
                    // Long, past many refills and progress reports.
                    QTest::newRow(qPrintable(tag + " 20011 every 100"))
                        << population << global << evolve << 20011 << 100 << 16 << static_cast<int>(fill);
                }
            }
        }
        for (const bool global : { false, true }) {
            for (const int games : { 1, 2, 99, 100, 101, 4096, 8193 }) {
                QTest::newRow(qPrintable(QString("mixed evolve %1 %2 games%3")
                                             .arg(global ? "global" : "local")
                                             .arg(games)
                                             .arg(how)))
                    << Mixed << global << true << games << 7 << 32 << static_cast<int>(fill);
            }
            QTest::newRow(qPrintable(QString("mixed evolve %1 100003 games every 1000%2")
                                         .arg(global ? "global" : "local")
                                         .arg(how)))
                << Mixed << global << true << 100003 << 1000 << 4 << static_cast<int>(fill);
            QTest::newRow(qPrintable(
                QString("12 random evolve %1 every 4096%2").arg(global ? "global" : "local").arg(how)))
                << ManyRandom << global << true << 50000 << 4096 << 4 << static_cast<int>(fill);
        }
    }
}

void TestEngine::exact()
{
    QFETCH(Population, population);
    QFETCH(bool, global);
    QFETCH(bool, evolve);
    QFETCH(int, games);
    QFETCH(int, every);
    QFETCH(int, seeds);
    QFETCH(int, fill);

    SweepEngine::allowFill(static_cast<SweepEngine::Fill>(fill));
    QCOMPARE(static_cast<int>(SweepEngine::fillUsed()), fill);
    std::vector<EngineJob> jobs;
    for (int k = 0; k < seeds; ++k) {
        EngineJob job;
        job.condition = ConditionOf(population, games, global, evolve);
        // Seeds far apart and near the ends of the range.
        job.seed = k < 2 ? static_cast<std::uint32_t>(k == 0 ? 0 : 0xFFFFFFFFu)
                         : static_cast<std::uint32_t>(k) * 2654435761u;
        job.every = every;
        job.tag = static_cast<std::size_t>(k);
        jobs.push_back(job);
    }
    CompareAll(jobs, RunEngine(jobs, SweepEngine::MaxLanes));
    SweepEngine::allowFill(SweepEngine::Fill::Avx512);
}

void TestEngine::knobs_data()
{
    QTest::addColumn<TPayoffs>("payoffs");
    QTest::addColumn<double>("noise");
    QTest::addColumn<StrategySet>("evolveFrom");
    QTest::addColumn<int>("evolveEvery");
    QTest::addColumn<bool>("global");
    QTest::addColumn<int>("fill"); // SweepEngine::Fill

    // T, R, P, S. Points up to 7 fit the entries of the outcome tables; the stag hunt's
    // 8 is the least that does not.
    const std::vector<std::pair<const char*, TPayoffs>> payoffs = {
        { "default payoffs", DefaultPayoffs },
        { "snowdrift 7,5,1,2", TPayoffs::Of(7, 5, 1, 2) },
        { "stag hunt 6,8,3,0", TPayoffs::Of(6, 8, 3, 0) },
        { "payoffs 1000,999,1,0", TPayoffs::Of(1000, 999, 1, 0) },
    };
    const std::vector<double> noises = { 0, 0.01, 0.2, 0.5 };
    const std::vector<StrategySet> pools = { AllStrategies, 0b10011, 0b10000, 0b01000 }; // C,D,TT; TT; R
    const std::vector<int> intervals = { 1, 7, 100, 1000 };
    for (const SweepEngine::Fill fill : SweepEngine::fillsAvailable()) {
        for (std::size_t p = 0; p < payoffs.size(); ++p) {
            for (std::size_t n = 0; n < noises.size(); ++n) {
                // Each payoff matrix meets every noise level and every pool; over the
                // matrices each pool meets every interval.
                const StrategySet pool = pools[n];
                const int every = intervals[(p + n) % intervals.size()];
                for (const bool global : { false, true }) {
                    QTest::newRow(qPrintable(QString("%1 noise %2 evolve-from %3 evolve-every %4 %5 %6")
                                                 .arg(payoffs[p].first)
                                                 .arg(noises[n])
                                                 .arg(QString::fromStdString(StrategySetText(pool)))
                                                 .arg(every)
                                                 .arg(global ? "global" : "local")
                                                 .arg(SweepEngine::fillName(fill))))
                        << payoffs[p].second << noises[n] << pool << every << global
                        << static_cast<int>(fill);
                }
            }
        }
    }
}

// The model's knobs: payoffs, noise, Evolve's pool and interval, every game compared on
// short jobs and every 170th over long ones, on a mix with Random agents.
void TestEngine::knobs()
{
    QFETCH(TPayoffs, payoffs);
    QFETCH(double, noise);
    QFETCH(StrategySet, evolveFrom);
    QFETCH(int, evolveEvery);
    QFETCH(bool, global);
    QFETCH(int, fill);

    SweepEngine::allowFill(static_cast<SweepEngine::Fill>(fill));
    QCOMPARE(static_cast<int>(SweepEngine::fillUsed()), fill);
    std::vector<EngineJob> jobs;
    for (int k = 0; k < 6; ++k) {
        EngineJob job;
        const bool longJob = k >= 4;
        job.condition = ConditionOf(k % 2 == 0 ? Mixed : ManyRandom, longJob ? 20011 : 3001, global, true);
        job.condition.payoffs = payoffs;
        job.condition.noise = noise;
        job.condition.evolveFrom = evolveFrom;
        job.condition.evolveEvery = evolveEvery;
        job.seed = static_cast<std::uint32_t>(k + 1) * 2654435761u;
        // Long batches on the long jobs, of a length that takes a block of values
        // near its end before a refill: a noisy game draws up to six values.
        job.every = longJob ? 170 : 1;
        job.tag = static_cast<std::size_t>(k);
        jobs.push_back(job);
    }
    CompareAll(jobs, RunEngine(jobs, SweepEngine::MaxLanes));
    SweepEngine::allowFill(SweepEngine::Fill::Avx512);
}

void TestEngine::mixedJobs_data()
{
    QTest::addColumn<int>("lanes");
    QTest::addColumn<bool>("stingy");
    for (int lanes = 1; lanes <= SweepEngine::MaxLanes; ++lanes) {
        QTest::newRow(qPrintable(QString("%1 lanes").arg(lanes))) << lanes << false;
        QTest::newRow(qPrintable(QString("%1 lanes, jobs held back").arg(lanes))) << lanes << true;
    }
}

// Jobs of different lengths, conditions and sampling intervals in one engine: lanes
// finish at different times and take the next job while the others go on. Some jobs
// have other payoffs, noise, Evolve pools or intervals, so that lanes whose points are
// in their tables and lanes that need the lookup or draw noise share batches.
void TestEngine::mixedJobs()
{
    QFETCH(int, lanes);
    QFETCH(bool, stingy);

    std::vector<EngineJob> jobs;
    const std::vector<Population> populations
        = { Mixed, ManyRandom, { 0, 0, 0, 25, 0, 0 }, { 10, 5, 0, 0, 10, 0 }, { 0, 0, 25, 0, 0, 0 } };
    const std::vector<std::int32_t> games = { 1, 250, 4097, 777, 12345, 100, 3 };
    const std::vector<std::int32_t> everies = { 1, 100, 13, 5000 };
    for (std::size_t k = 0; k < 40; ++k) {
        EngineJob job;
        job.condition = ConditionOf(
            populations[k % populations.size()], games[k % games.size()], k % 3 == 1, k % 4 < 2);
        job.every = everies[k % everies.size()];
        job.seed = static_cast<std::uint32_t>(1000 + 7919 * k);
        job.tag = 100 + k;
        if (k % 3 == 1)
            job.condition.payoffs = TPayoffs::Of(7, 5, 1, 2);
        else if (k % 3 == 2 && k % 2 == 0)
            job.condition.payoffs = TPayoffs::Of(1000, 300, 20, 0);
        job.condition.noise = k % 5 == 3 ? 0.1 : k % 5 == 4 ? 0.45 : 0;
        if (k % 6 == 5)
            job.condition.evolveEvery = 13;
        if (k % 7 == 6)
            job.condition.evolveFrom = 0b11; // C, D
        jobs.push_back(job);
    }
    CompareAll(jobs, RunEngine(jobs, lanes, stingy));
}

// More payoff matrices than the engine keeps tables of, wanted by engines on several
// threads at once, some with noise: each thread's jobs run through the matrices in an
// order of its own, so that tables are made, shared and dropped while lanes of other
// threads still play with them.
void TestEngine::manyPayoffsOnThreads()
{
    constexpr int Threads = 3;
    constexpr int Matrices = 100;
    std::array<std::vector<EngineJob>, Threads> jobs;
    for (int t = 0; t < Threads; ++t) {
        for (int i = 0; i < Matrices; ++i) {
            const int m = (i * (2 * t + 1) + 17 * t) % Matrices; // a permutation per thread
            EngineJob job;
            job.condition = ConditionOf(ManyRandom, 300, m % 2 == 1, true);
            job.condition.payoffs = TPayoffs::Of(10 * m, 7 * m % 1001, m % 3, (m * m) % 11);
            job.condition.noise = m % 4 == 0 ? 0.25 : 0;
            job.condition.evolveEvery = 50;
            job.every = 60;
            job.seed = static_cast<std::uint32_t>(m * 1000 + t);
            job.tag = static_cast<std::size_t>(i);
            jobs[static_cast<std::size_t>(t)].push_back(job);
        }
    }
    std::array<EngineRun, Threads> runs;
    std::array<std::string, Threads> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            const auto k = static_cast<std::size_t>(t);
            try {
                runs[k] = RunEngine(jobs[k], SweepEngine::MaxLanes);
            } catch (const std::exception& e) {
                failures[k] = e.what();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < Threads; ++t) {
        const auto k = static_cast<std::size_t>(t);
        QVERIFY2(failures[k].empty(), failures[k].c_str());
        CompareAll(jobs[k], runs[k]);
    }
}

// Progress is added at the same games as PlayReplicate adds it, and a cancel request
// is seen there: the engine stops, having reported only samples that match the model.
void TestEngine::progressAndCancel()
{
    std::vector<EngineJob> jobs;
    std::int64_t total = 0;
    for (std::size_t k = 0; k < 6; ++k) {
        EngineJob job;
        job.condition = ConditionOf(Mixed, static_cast<std::int32_t>(5000 + 3000 * k), k % 2 == 0, true);
        job.every = 500;
        job.seed = static_cast<std::uint32_t>(k + 1);
        job.tag = k;
        jobs.push_back(job);
        total += job.condition.games;
    }
    std::atomic<std::int64_t> done { 0 };
    std::atomic<bool> cancel { false };
    const EngineRun full = RunEngine(jobs, SweepEngine::MaxLanes, false, { &done, &cancel });
    CompareAll(jobs, full);
    QCOMPARE(done.load(), total);

    done = 0;
    std::int64_t samples = 0;
    const EngineRun cancelled = RunEngine(jobs, SweepEngine::MaxLanes, false, { &done, &cancel }, [&] {
        if (++samples == 3)
            cancel = true;
    });
    QVERIFY(!cancelled.complete);
    QVERIFY(cancelled.finished.empty());
    // Each lane saw the request at its first report, after 4096 games.
    QCOMPARE(done.load(), 4096);
    for (const auto& [tag, digests] : cancelled.digests) {
        const std::vector<std::uint64_t> expected = ModelDigests(jobs[tag]);
        QVERIFY(digests.size() <= expected.size());
        QVERIFY(std::equal(digests.begin(), digests.end(), expected.begin()));
        QCOMPARE(digests.size(), std::size_t { 4096 / 500 + 1 });
    }
}

void TestEngine::refusesWhatPlayReplicateRefuses()
{
    EngineJob good;
    good.condition = ConditionOf(Mixed, 10, false, false);
    good.every = 1;
    std::vector<EngineJob> bad(3, good);
    bad[0].condition.population[0] = 6; // 26 agents
    bad[1].every = 0;
    bad[2].condition.games = MaxGames + 1;
    for (const EngineJob& job : bad) {
        QVERIFY_THROWS_EXCEPTION(
            std::invalid_argument, PlayReplicate(job.condition, 1, job.every, [](const Sample&) {}));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, RunEngine({ good, job }, 2));
    }
}

QTEST_GUILESS_MAIN(TestEngine)
#include "tst_engine.moc"
