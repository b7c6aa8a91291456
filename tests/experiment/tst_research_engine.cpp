// SPDX-License-Identifier: MIT
// The research engine against the research model's own replicate loop: the same jobs
// played by ResearchEngine and by PlayResearchReplicate must give the same samples
// (counts, score sums, cooperative moves, moves, every strategy's figures, and the last
// sample's marks and fixed strategy), the same progress counts and the same end on
// cancel, under Evolve and under the Moran and imitation dynamics, with mutation and
// with --until fixation. The randomized trials draw their
// conditions from a seed printed at the start; VELMORA_RESEARCH_ENGINE_SEED=N replays
// one, VELMORA_RESEARCH_ENGINE_TRIALS=N plays more.
#include "experiment/ResearchEngine.h"
#include "experiment/ResearchReplicate.h"
#include "model/Research.h"

#include <QtTest>

#include <atomic>
#include <bit>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

using namespace velmora;
using namespace velmora::experiment;

namespace {

// A condition from its texts: the population as velmora-batch reads it (any strategy's
// name), Evolve's pool as names ("" for the six), the payoffs as T,R,P,S.
Condition MakeCondition(std::int32_t agents, const std::string& population, MemoryKind memory,
    std::int32_t games, double noise = 0, const std::string& payoffs = "", bool evolve = false,
    const std::vector<std::string>& pool = {}, std::int32_t evolveEvery = DefaultEvolveEvery)
{
    // The roster starts empty of test names: ParsePopulation fills it from the population first,
    // then the pool looks its names up in the same roster, so a strategy gets one index whether it
    // stands in the population, the pool or both.
    Condition c;
    StrategyRoster roster;
    c.agents = agents;
    // A text that cannot be read throws instead of returning a half-filled condition, since a
    // typing slip in a test row would otherwise look like a disagreement between engine and model.
    if (const std::optional<std::string> error = ParsePopulation(population, c.population, agents, &roster))
        throw std::logic_error("bad population in the test: " + *error);
    // An empty pool leaves evolveFrom at the value a fresh Condition has. A pool with names must
    // start from 0, or the strategies of that default would stay in beside the named ones.
    if (!pool.empty()) {
        c.evolveFrom = 0;
        for (const std::string& name : pool) {
            // The lookup must also give an index to a name the population lacks: the row with D=7
            // draws its pool from TT, an M(...) strategy and R. CanonicalStrategyName's result is
            // dereferenced unchecked, so a pool may hold valid names only.
            const int index = roster.indexOf(*CanonicalStrategyName(name));
            if (index < 0)
                throw std::logic_error("too many strategies in the test");
            // One bit per strategy index. With C at 0 and D at 1, the pool C, D becomes 0b11; a
            // name given twice sets the same bit again and changes nothing.
            c.evolveFrom |= StrategySet { 1 } << index;
        }
    }
    // Taken after the pool has been read, because the pool may have brought in strategies without
    // agents, and the bits set above mean something only together with those names.
    c.extras = roster.shared();
    c.memory = memory;
    c.games = games;
    c.noise = noise;
    // An empty text keeps the payoffs a fresh Condition has.
    if (!payoffs.empty()) {
        int t = 0, r = 0, p = 0, s = 0;
        // The numbers stand in the order T, R, P, S, the order TPayoffs::Of takes them in. sscanf
        // returns how many it read, so "7,4,2" gives 3 and throws.
        if (std::sscanf(payoffs.c_str(), "%d,%d,%d,%d", &t, &r, &p, &s) != 4)
            throw std::logic_error("bad payoffs in the test");
        c.payoffs = TPayoffs::Of(t, r, p, s);
    }
    c.evolve = evolve;
    c.evolveEvery = evolveEvery;
    return c;
}

// The dynamics of `c`: `dynamics` with selection w, fitness and mutation rate, and
// whether replicates end at fixation; Evolve (the steps) turned on.
void SetDynamics(
    Condition& c, Dynamics dynamics, double w, Fitness fitness, double mutation, bool untilFixation)
{
    c.evolve = true;
    c.dynamics = dynamics;
    c.selection = w;
    c.fitness = fitness;
    c.mutation = mutation;
    c.untilFixation = untilFixation;
}

// Gives a failure message the settings that ConditionText alone may not make plain. The doubles go
// through std::to_string with its six decimals, so this text is for reading; the exact values come
// back by replaying the trial seed.
std::string JobText(const EngineJob& job)
{
    const Condition& c = job.condition;
    return ConditionText(c) + " [agents " + std::to_string(c.agents) + ", memory "
        + std::string(MemoryName(c.memory)) + ", seed " + std::to_string(job.seed) + ", every "
        + std::to_string(job.every) + ", dynamics " + std::string(DynamicsName(c.dynamics)) + ", w "
        + std::to_string(c.selection) + ", fitness " + (c.fitness == Fitness::Exp ? "exp" : "linear")
        + ", mutation " + std::to_string(c.mutation) + (c.untilFixation ? ", until fixation" : "") + "]";
}

// The expected side of the comparisons: the model's replicate played in this thread with no hooks,
// its samples copied in the order given.
std::vector<Sample> Reference(const EngineJob& job)
{
    std::vector<Sample> samples;
    PlayResearchReplicate(job.condition, job.seed, job.every, [&](const Sample& s) { samples.push_back(s); });
    return samples;
}

// The first field in which two samples differ, or "" when they agree.
std::string Difference(const Sample& engine, const Sample& model)
{
    // The stream doubles as the "found one" flag: tellp() is 0 while nothing has been written, and
    // every later check asks for that first, so the message names a single field even when a wrong
    // move has upset many.
    std::ostringstream out;
    if (engine.games != model.games)
        out << "games " << engine.games << " against " << model.games;
    // Runs over all MaxStrategies places, not just those the condition uses, so a stray value the
    // engine leaves in an unused place is caught too.
    for (int k = 0; k < MaxStrategies && out.tellp() == 0; ++k) {
        const auto i = static_cast<std::size_t>(k);
        if (engine.counts[i] != model.counts[i])
            out << "count of strategy " << k << ": " << engine.counts[i] << " against " << model.counts[i];
        else if (engine.scoreSums[i] != model.scoreSums[i])
            out << "score sum of strategy " << k << ": " << engine.scoreSums[i] << " against "
                << model.scoreSums[i];
        else if (!(engine.figures[i] == model.figures[i]))
            out << "figures of strategy " << k << ": games " << engine.figures[i].games << " cooperative "
                << engine.figures[i].cooperative << " points " << engine.figures[i].points << " against "
                << model.figures[i].games << ", " << model.figures[i].cooperative << ", "
                << model.figures[i].points;
    }
    if (out.tellp() == 0 && engine.cooperativeMoves != model.cooperativeMoves)
        out << "cooperative moves " << engine.cooperativeMoves << " against " << model.cooperativeMoves;
    if (out.tellp() == 0 && engine.moves != model.moves)
        out << "moves " << engine.moves << " against " << model.moves;
    if (out.tellp() == 0 && engine.last != model.last)
        out << "last " << engine.last << " against " << model.last;
    if (out.tellp() == 0 && engine.fixed != model.fixed)
        out << "fixed " << engine.fixed << " against " << model.fixed;
    return out.str();
}

// Plays `jobs` on an engine of `lanes` lanes; with `hold` set, the source now and then
// answers "none for now" while lanes are busy, so that fewer lanes play for a while.
// Returns each job's samples by tag.
std::vector<std::vector<Sample>> RunEngine(
    const std::vector<EngineJob>& jobs, int lanes, std::mt19937* hold = nullptr)
{
    ResearchEngine engine(lanes);
    // Sized before the run and indexed by tag, so samples from lanes that play at the same time
    // sort themselves by job, in whatever order the lanes give them.
    std::vector<std::vector<Sample>> samples(jobs.size());
    std::vector<bool> finished(jobs.size(), false);
    std::size_t next = 0;
    EngineCallbacks callbacks;
    // std::nullopt serves both for "no more jobs" and for "none for now". The second is given only
    // while playing > 0: held back with no lane busy, the run would have nothing left to play
    // while jobs remain. The random draw is made only when a hold is set, jobs remain and a lane
    // plays.
    callbacks.next = [&](int playing) -> std::optional<EngineJob> {
        if (next == jobs.size() || (hold && playing > 0 && (*hold)() % 3 == 0))
            return std::nullopt;
        // Works on a copy, whose tag becomes the job's place in `jobs`; that number comes back in
        // the sample and finished callbacks as the index into both vectors.
        EngineJob job = jobs[next];
        job.tag = next++;
        return job;
    };
    // The order rule of the callbacks: a job's samples all come before its finished call. A sample
    // after it, or from a lane number outside 0 .. lanes - 1, throws out of the run.
    callbacks.sample = [&](std::size_t tag, int lane, const Sample& s) {
        if (lane < 0 || lane >= lanes || finished[tag])
            throw std::logic_error("a sample from a lane the engine lacks, or after its job finished");
        samples[tag].push_back(s);
    };
    callbacks.finished = [&](std::size_t tag) { finished[tag] = true; };
    // run returns false when it was cancelled. No cancel flag is passed here, so false can only be
    // an error.
    if (!engine.run(callbacks))
        throw std::logic_error("the engine stopped without a cancel");
    // Both halves are needed: the first finds jobs never fetched, the second jobs fetched whose
    // finished call never came, which could otherwise pass with a plausible number of samples.
    if (next != jobs.size() || std::find(finished.begin(), finished.end(), false) != finished.end())
        throw std::logic_error("the engine left jobs unplayed or unfinished");
    return samples;
}

// Empty when every job's samples equal the model's; else what differs first.
std::string Compare(const std::vector<EngineJob>& jobs, const std::vector<std::vector<Sample>>& engine)
{
    // The model plays each job again from its own seed, one after another, so its samples do not
    // depend on lanes or on how the engine mixed the jobs.
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const std::vector<Sample> model = Reference(jobs[j]);
        // The lengths are compared first because the loop below indexes the engine's samples by
        // the model's count; it also catches a replicate that fixation ended at another game.
        if (engine[j].size() != model.size())
            return JobText(jobs[j]) + ": " + std::to_string(engine[j].size()) + " samples against "
                + std::to_string(model.size());
        for (std::size_t k = 0; k < model.size(); ++k) {
            const std::string difference = Difference(engine[j][k], model[k]);
            if (!difference.empty())
                return JobText(jobs[j]) + ": sample " + std::to_string(k) + " (game "
                    + std::to_string(model[k].games) + "): " + difference;
        }
    }
    return {};
}

// The variable is read as a decimal number; text that is none reads as 0, a valid seed. Without
// the variable each call gives a new seed, so a caller must keep the value and print it for a
// replay.
std::uint32_t TrialSeed()
{
    if (const char* text = std::getenv("VELMORA_RESEARCH_ENGINE_SEED"))
        return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
    return std::random_device {}();
}

// Never less than one trial: "0", a negative number or text that is no number all give 1, so that
// a run cannot pass without having compared something.
int TrialCount()
{
    if (const char* text = std::getenv("VELMORA_RESEARCH_ENGINE_TRIALS"))
        return std::max(1, std::atoi(text));
    return 40;
}

// A random condition: any population size (the small and the edges often), up to six
// strategies of the six, the named ones and memory-one ones with chances 0, 1 and
// between, any memory, noise or not, other payoffs, Evolve with a pool and interval.
EngineJob RandomJob(std::mt19937& g)
{
    // A number from 0 to n - 1, where n must not be 0. Every call advances the one generator, so
    // adding, dropping or moving a draw changes all the later jobs of a given seed.
    const auto below = [&](std::uint32_t n) { return static_cast<std::int32_t>(g() % n); };
    static constexpr std::int32_t Sizes[] = { 2, 3, 5, 25, 25, 100, 1000 };
    // One time in four any size from 2 to 1000, else one from the list, where 25 stands twice and
    // so comes up twice as often as the others there.
    const std::int32_t agents = below(4) == 0 ? 2 + below(999) : Sizes[below(std::size(Sizes))];

    // 0 and 1 each a quarter of the time, since a sure move and a drawn one may take different
    // paths. Otherwise the number is put after "0." as text without padding: 7 gives 0.7 and 125
    // gives 0.125, so these values lie from 0.1 to 0.999.
    const auto chance = [&]() -> std::string {
        switch (below(4)) {
        case 0:
            return "0";
        case 1:
            return "1";
        default:
            return "0." + std::to_string(1 + below(999));
        }
    };
    static const std::vector<std::string> Known
        = { "C", "D", "A", "R", "TT", "TTT", "WSLS", "GTFT", "STFT", "GRIM" };
    std::vector<std::string> names;
    const int wanted = 1 + below(6);
    // Draws until there are enough different names. A repeat is thrown away, as the population
    // text names each strategy once; the loop ends because Known alone holds more names than the
    // six that can be wanted.
    while (static_cast<int>(names.size()) < wanted) {
        std::string name = below(3) == 0
            ? "M(" + chance() + ";" + chance() + "," + chance() + "," + chance() + "," + chance() + ")"
            : Known[static_cast<std::size_t>(below(static_cast<std::uint32_t>(Known.size())))];
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    // The agents among the names: random cuts of 0 .. agents.
    std::vector<std::int32_t> cuts { 0, agents };
    // One cut less than there are names, so that with the two ends there is one more cut than
    // names. With 25 agents and three names, the cuts 9 and 4 sort to 0, 4, 9, 25 and give the
    // counts 4, 5 and 16.
    for (std::size_t k = 1; k < names.size(); ++k)
        cuts.push_back(below(static_cast<std::uint32_t>(agents + 1)));
    // Sorting keeps every difference at 0 or more and their sum at `agents`. Two equal cuts give a
    // strategy with no agents, which is wanted: it is in the roster and may be in the pool.
    std::sort(cuts.begin(), cuts.end());
    std::string population;
    for (std::size_t k = 0; k < names.size(); ++k)
        population += (k ? "," : "") + names[k] + "=" + std::to_string(cuts[k + 1] - cuts[k]);

    static constexpr MemoryKind Memories[] = { MemoryKind::Local, MemoryKind::Global, MemoryKind::Pair };
    const MemoryKind memory = Memories[below(3)];
    static constexpr double Noises[] = { 0.001, 0.05, 0.2, 0.5 };
    const double noise = below(2) == 0 ? 0 : Noises[below(4)];
    std::string payoffs;
    // A third of the jobs get payoffs of 0 to 10, a sixth (a quarter of the rest) 0 to 1000, and
    // half keep the default. T, R, P and S are drawn apart, so ties, zeros and any order among
    // them occur.
    if (below(3) == 0)
        payoffs = std::to_string(below(11)) + "," + std::to_string(below(11)) + ","
            + std::to_string(below(11)) + "," + std::to_string(below(11));
    else if (below(4) == 0)
        payoffs = std::to_string(below(1001)) + "," + std::to_string(below(1001)) + ","
            + std::to_string(below(1001)) + "," + std::to_string(below(1001));
    const bool evolve = below(3) != 0;
    std::vector<std::string> pool;
    // Half the jobs ask for a pool, with each present strategy in it at even odds. If none is
    // picked the pool stays empty, which MakeCondition reads as the default and not as a pool of
    // nothing.
    if (below(2) == 0) {
        for (const std::string& name : names) {
            if (below(2) == 0)
                pool.push_back(name);
        }
        // May add a strategy that has no agents yet, so that it first appears through Evolve in
        // the middle of a replicate, or repeat a name already in the pool, which is harmless
        // there.
        if (below(3) == 0)
            pool.push_back(Known[static_cast<std::size_t>(below(static_cast<std::uint32_t>(Known.size())))]);
    }
    static constexpr std::int32_t Intervals[] = { 1, 2, 7, 100, 4096 };
    const std::int32_t evolveEvery = below(3) == 0 ? 1 + below(500) : Intervals[below(5)];
    // A fifth are very short (1 to 40 games), two fifteenths reach up to 20000, and the other two
    // thirds up to 6000. The short ones often end before the first Evolve step or the first
    // sampling interval.
    const std::int32_t games = below(5) == 0 ? 1 + below(40)
        : below(6) == 0                      ? 1 + below(20000)
                                             : 1 + below(6000);

    EngineJob job;
    job.condition
        = MakeCondition(agents, population, memory, games, noise, payoffs, evolve, pool, evolveEvery);
    // The dynamics on two thirds of the Evolve conditions: w at 0, at the edge linear
    // fitness allows (1 / the largest payoff), below it or, under exp fitness and
    // imitation, up to 1000; mutation at 0, 1 and between; fixation on a third (where
    // no mutation keeps it from holding).
    if (evolve && below(3) != 0) {
        Condition& c = job.condition;
        const Dynamics dynamics = below(2) == 0 ? Dynamics::Moran : Dynamics::Imitation;
        const Fitness fitness = below(2) == 0 ? Fitness::Linear : Fitness::Exp;
        // The 1 in the list keeps the divisions by `most` below defined when all four payoffs are
        // drawn as 0.
        const std::int32_t most = std::max({ c.payoffs.T(), c.payoffs.R(), c.payoffs.P(), c.payoffs.S(), 1 });
        static constexpr double Strong[] = { 0.01, 0.1, 1, 10, 1000 };
        double w = 0;
        // w = 0 by the first case. With a largest payoff of 5, the second gives 0.2, the third a
        // value from 0.0002 to 0.2.
        switch (below(4)) {
        case 0:
            break;
        case 1:
            w = 1.0 / most;
            break;
        case 2:
            w = (1 + below(1000)) / 1000.0 / most;
            break;
        default:
            // Strong values such as 1000 are kept from Moran with linear fitness, which allows w
            // no higher than 1 / most; that pair takes the edge again. Imitation takes them under
            // either fitness.
            w = dynamics == Dynamics::Moran && fitness == Fitness::Linear ? 1.0 / most
                                                                          : Strong[below(std::size(Strong))];
            break;
        }
        // 0 stands three times among the six rates, so half of these jobs have no mutation and can
        // go on to fixation.
        static constexpr double Rates[] = { 0, 0, 0, 1, 0.001, 0.3 };
        const double mutation = Rates[below(std::size(Rates))];
        // Fixation is asked for only with mutation at 0, and then at even odds, so on about a
        // quarter of these jobs. The && also skips the draw when there is mutation.
        SetDynamics(c, dynamics, w, fitness, mutation, mutation == 0 && below(2) == 0);
    } else if (evolve && below(4) == 0) {
        job.condition.untilFixation = true; // Evolve's steps may fix a strategy too
    }
    static constexpr std::int32_t Everies[] = { 1, 3, 100, 4096 };
    // A third of the jobs sample at any interval up to their length; the others take one from the
    // list, where 4096 can be longer than the whole replicate.
    job.every = below(3) == 0 ? 1 + below(static_cast<std::uint32_t>(games)) : Everies[below(4)];
    job.seed = g();
    return job;
}

} // namespace

// Expected results are not stored here: apart from the arithmetic checks, each test plays the
// model and the engine on the same jobs and compares them, so a deliberate change of the model
// needs the same change in the engine and none in these rows. Functions ending in _data give the
// rows for the test of the same name, which Qt Test runs once per row.
class TstResearchEngine : public QObject
{
    Q_OBJECT

private slots:
    // The residue by reciprocal is % for every size: at the edges of each multiple and
    // of the values' range, and at random values.
    void residueIsModulo()
    {
        // A fixed seed, so a failure here comes back on every run without a number to note.
        std::mt19937 random(7);
        const auto g = [&] { return static_cast<std::uint32_t>(random()); };
        // The largest 31-bit value, 2147483647: the test holds the residue to values from 0 to
        // this.
        constexpr std::uint32_t Top = (std::uint32_t { 1 } << 31) - 1;
        for (std::uint32_t n = 2; n <= static_cast<std::uint32_t>(MaxAgents); ++n) {
            // Top - Top % n is the last multiple of n in the range, where a rounded reciprocal has
            // gathered the most error. For n = 1000 it is 2147483000, and the value before it must
            // still give 999.
            std::vector<std::uint32_t> values { 0, 1, n - 1, n, n + 1, Top, Top - 1, Top - Top % n,
                Top - Top % n - 1 };
            for (int k = 0; k < 64; ++k) {
                // Rounds a random value down to a multiple of n, then takes it, the value before
                // it and the last one before the next multiple: the places where the quotient
                // steps.
                const std::uint32_t multiple = (g() & Top) / n * n;
                values.insert(values.end(), { multiple, multiple - 1, multiple + n - 1, g() & Top });
            }
            for (std::uint32_t v : values) {
                // Brings the made-up neighbours back into range. A multiple of 0 less 1 wraps
                // round to the largest 32-bit value, which the mask turns into Top; a sum past Top
                // turns into a small value.
                v &= Top;
                if (ResearchResidue(v, n) != v % n)
                    QFAIL(
                        qPrintable(QStringLiteral("%1 mod %2: %3").arg(v).arg(n).arg(ResearchResidue(v, n))));
            }
        }
    }

    void expFitnessIsTheModels_data()
    {
        QTest::addColumn<bool>("wide");
        QTest::newRow("wide instructions where the processor has them") << true;
        QTest::newRow("plain loops") << false;
    }

    // The engine's exp fitness is FitnessExp(w pi) bit for bit, for the agents whose games
    // changed only: a last bit apart seldom moves a Moran reproducer, so the samples of
    // the trials alone would not show it. Sizes about a register's width and the most,
    // w from tiny to past overflow, some agents unplayed.
    void expFitnessIsTheModels()
    {
        QFETCH(bool, wide);
        // The switch is static and so holds for every engine in the program. The guard turns it on
        // again however the function ends, as a failed QVERIFY2 returns at once and the later
        // tests would otherwise run on plain loops.
        ResearchEngine::allowWide(wide);
        const auto allowAgain = qScopeGuard([] { ResearchEngine::allowWide(true); });
        std::mt19937 random(11);
        const auto below = [&](std::uint32_t n) { return static_cast<std::int32_t>(random() % n); };
        for (const std::uint32_t n : { 2u, 7u, 8u, 9u, 16u, 17u, 31u, 33u, 100u, 999u, 1000u }) {
            for (const double w : { 0.0, 0.001, 0.1, 1.0, 3.7, 10.0, 1000.0 }) {
                std::vector<std::int32_t> points(n);
                std::vector<std::int32_t> games(n);
                std::vector<std::int32_t> fitGames(n);
                // -1 marks a place not written to, since no exponential is negative.
                std::vector<double> out(n, -1.0);
                for (std::uint32_t i = 0; i < n; ++i) {
                    // A quarter of the agents have no games and hence no points. The others have
                    // at most 5 points a game, so the mean pi lies between 0 and 5 and w pi
                    // reaches as far as 5000.
                    games[i] = below(4) == 0 ? 0 : 1 + below(300);
                    points[i] = games[i] == 0 ? 0 : below(static_cast<std::uint32_t>(5 * games[i] + 1));
                    // A third unchanged since their fitness was made; of the others some new.
                    fitGames[i] = below(3) == 0 ? games[i] : (below(2) == 0 ? -1 : games[i] + 1);
                }
                // Copied because the call brings fitGames up to date in place; afterwards nothing
                // would tell which agents had needed a new fitness.
                const std::vector<std::int32_t> before = fitGames;
                ResearchExpFitness(points.data(), games.data(), fitGames.data(), n, w, out.data());
                for (std::uint32_t i = 0; i < n; ++i) {
                    const QString where = QStringLiteral("n %1, w %2, agent %3, %4 points in %5 games")
                                              .arg(n).arg(w).arg(i).arg(points[i]).arg(games[i]);
                    QVERIFY2(fitGames[i] == games[i], qPrintable(where));
                    // An agent whose games had not changed must keep the -1 put there before the
                    // call, which shows that it was skipped and not computed again to the same
                    // value.
                    if (before[i] == games[i]) {
                        QVERIFY2(out[i] == -1.0, qPrintable(where));
                        continue;
                    }
                    // An agent without games has a mean of 0, not 0 / 0, so its expected fitness
                    // is FitnessExp(0).
                    const double pi = games[i] > 0 ? static_cast<double>(points[i]) / games[i] : 0.0;
                    const double expected = FitnessExp(w * pi);
                    // Compares the 64 bits and not the values: == would take 0.0 and -0.0 for
                    // equal, and the message prints 17 digits, enough to tell two neighbouring
                    // doubles apart.
                    QVERIFY2(std::bit_cast<std::uint64_t>(out[i]) == std::bit_cast<std::uint64_t>(expected),
                        qPrintable(where + QStringLiteral(": %1, not %2").arg(out[i], 0, 'g', 17).arg(expected, 0, 'g', 17)));
                }
            }
        }
    }

    void fixedCases_data()
    {
        QTest::addColumn<int>("agents");
        QTest::addColumn<QString>("population");
        QTest::addColumn<int>("memory");
        QTest::addColumn<int>("games");
        QTest::addColumn<double>("noise");
        QTest::addColumn<QString>("payoffs");
        QTest::addColumn<bool>("evolve");
        QTest::addColumn<QString>("pool");
        QTest::addColumn<int>("evolveEvery");
        QTest::addColumn<int>("every");
        // The enums travel through the table as int and are cast back in fixedCases, so no
        // metatype needs declaring for them.
        const int local = int(MemoryKind::Local), global = int(MemoryKind::Global),
                  pair = int(MemoryKind::Pair);
        QTest::newRow("the window's game")
            << 25 << "C=5,D=5,A=3,R=3,TT=5,TTT=4" << local << 9000 << 0.0 << "" << true << "" << 100 << 100;
        QTest::newRow("the window's game, global, noise")
            << 25 << "C=5,D=5,A=3,R=3,TT=5,TTT=4" << global << 9000 << 0.05 << "" << true << "" << 100 << 77;
        // A sample after every game and a step every third, so the first game at which engine and
        // model part is named exactly.
        QTest::newRow("two agents, every pair a redraw half the time")
            << 2 << "TT=1,R=1" << pair << 3000 << 0.1 << "" << true << "WSLS,D" << 3 << 1;
        QTest::newRow("three Random agents")
            << 3 << "R=3" << local << 5000 << 0.0 << "" << false << "" << 100 << 250;
        QTest::newRow("named strategies, pair memory")
            << 25 << "WSLS=5,GTFT=5,STFT=5,GRIM=5,M(0.9;1,0.1,1,0.1)=5" << pair << 20000 << 0.0 << "" << true
            << "" << 100 << 1000;
        QTest::newRow("GTFT under other payoffs, global")
            << 40 << "GTFT=20,TT=10,D=10" << global << 8000 << 0.02 << "7,4,2,1" << true << "GTFT,D" << 50
            << 333;
        QTest::newRow("chances 0 and 1 draw nothing")
            << 12 << "M(0;1,0,1,0)=4,M(1;0,1,0,1)=4,M(0.5;0,1,1,0)=4" << local << 6000 << 0.0 << "" << true
            << "M(1;1,1,1,1),M(0;0,0,0,0),M(0.25;1,0,0,1)" << 7 << 500;
        QTest::newRow("a pool of strategies without agents, Evolve every game")
            << 7 << "D=7" << global << 3000 << 0.0 << "" << true << "TT,M(0.3;0.6,0.1,0.9,0.2),R" << 1 << 100;
        // The largest population the model takes, with payoffs of 1000 and a step after each game:
        // the row that strains memory per pair and the size of the sums the most.
        QTest::newRow("1000 agents, pair memory, payoffs of 1000")
            << 1000 << "TT=300,WSLS=300,R=200,M(0.7;0.9,0.2,0.8,0.1)=200" << pair << 12000 << 0.01
            << "1000,600,1,0" << true << "" << 1 << 4096;
        QTest::newRow("100 agents, the six, local") << 100 << "C=20,D=20,A=12,R=12,TT=20,TTT=16" << local
                                                    << 10000 << 0.0 << "" << true << "" << 100 << 100;
    }

    // Each fixed case alone on one lane, and four replicates of it (seeds apart) on four.
    void fixedCases()
    {
        QFETCH(int, agents);
        QFETCH(QString, population);
        QFETCH(int, memory);
        QFETCH(int, games);
        QFETCH(double, noise);
        QFETCH(QString, payoffs);
        QFETCH(bool, evolve);
        QFETCH(QString, pool);
        QFETCH(int, evolveEvery);
        QFETCH(int, every);
        std::vector<std::string> poolNames;
        const std::string poolText = pool.toStdString();
        if (!poolText.empty()) {
            // A plain split at commas would cut M(0.3;0.6,0.1,0.9,0.2) into pieces; with
            // parentheses kept whole, "TT,M(0.3;0.6,0.1,0.9,0.2),R" gives three names.
            for (const std::string_view name : SplitOutsideParentheses(poolText, ','))
                poolNames.emplace_back(name);
        }
        EngineJob job;
        job.condition = MakeCondition(agents, population.toStdString(), static_cast<MemoryKind>(memory),
            games, noise, payoffs.toStdString(), evolve, poolNames, evolveEvery);
        job.every = every;
        std::vector<EngineJob> jobs;
        // The seeds are 1000, 8919, 16838 and 24757; all else in the four jobs is the same, so
        // samples that end up under the wrong replicate show as a difference.
        for (std::uint32_t k = 0; k < 4; ++k) {
            job.seed = 1000 + 7919 * k;
            jobs.push_back(job);
        }
        // Job 0 plays alone first and then again beside three others. If only the second
        // comparison fails, the fault lies in what lanes share and not in the play of a single
        // replicate.
        const std::string one = Compare({ jobs[0] }, RunEngine({ jobs[0] }, 1));
        QVERIFY2(one.empty(), one.c_str());
        const std::string four = Compare(jobs, RunEngine(jobs, 4));
        QVERIFY2(four.empty(), four.c_str());
    }

    void dynamicsCases_data()
    {
        QTest::addColumn<int>("agents");
        QTest::addColumn<QString>("population");
        QTest::addColumn<int>("memory");
        QTest::addColumn<int>("dynamics");
        QTest::addColumn<double>("w");
        QTest::addColumn<int>("fitness");
        QTest::addColumn<double>("mutation");
        QTest::addColumn<bool>("untilFixation");
        QTest::addColumn<int>("evolveEvery");
        QTest::addColumn<int>("games");
        QTest::addColumn<QString>("payoffs");
        const int local = int(MemoryKind::Local), global = int(MemoryKind::Global),
                  pair = int(MemoryKind::Pair);
        const int moran = int(Dynamics::Moran), imitation = int(Dynamics::Imitation),
                  evolve = int(Dynamics::Evolve);
        const int linear = int(Fitness::Linear), exp = int(Fitness::Exp);
        // With the default payoffs 5, 3, 1, 0 this w of 0.2 is 1 / 5, the edge for linear fitness.
        // The limit of a million games is there to leave room for fixation, which dynamicsCases
        // demands of this row.
        QTest::newRow("Moran, one D among C, until fixation")
            << 10 << "D=1,C=9" << local << moran << 0.2 << linear << 0.0 << true << 50 << 1000000 << "";
        QTest::newRow("Moran, exp fitness, the six, global")
            << 25 << "C=5,D=5,A=3,R=3,TT=5,TTT=4" << global << moran << 0.5 << exp << 0.0 << false << 10
            << 20000 << "";
        // With w at 1 / 1 and payoffs of 0 for P and S, whoever meets only D scores nothing, so
        // the choice of a reproducer must also agree when the fitnesses add up to 0.
        QTest::newRow("Moran, fitness 0 for some and for all (w 1, payoffs 1,1,0,0)")
            << 6 << "C=3,D=3" << local << moran << 1.0 << linear << 0.0 << true << 1 << 100000 << "1,1,0,0";
        QTest::newRow("Moran, w 1, payoffs 1,1,0,0, many agents unplayed")
            << 40 << "C=20,D=20" << global << moran << 1.0 << linear << 0.2 << false << 3 << 30000
            << "1,1,0,0";
        // w pi can reach 1000 * 5 = 5000, while e to the power of about 709 is the most a double
        // holds.
        QTest::newRow("Moran, exp fitness past the doubles' range")
            << 8 << "C=4,D=4" << local << moran << 1000.0 << exp << 0.0 << true << 20 << 50000 << "";
        QTest::newRow("Moran, mutation 0.1, 1000 agents, pair memory")
            << 1000 << "TT=300,WSLS=300,R=200,M(0.7;0.9,0.2,0.8,0.1)=200" << pair << moran << 0.1 << linear
            << 0.1 << false << 100 << 20000 << "";
        QTest::newRow("imitation, strong selection, until fixation")
            << 12 << "TT=4,D=4,WSLS=4" << pair << imitation << 10.0 << linear << 0.0 << true << 30 << 200000
            << "";
        QTest::newRow("imitation, w 0, mutation 1") << 30 << "GRIM=10,STFT=10,R=10" << global << imitation
                                                    << 0.0 << linear << 1.0 << false << 5 << 20000 << "";
        QTest::newRow("imitation every game, two agents, until fixation")
            << 2 << "TT=1,D=1" << local << imitation << 1.0 << linear << 0.0 << true << 1 << 100000 << "";
        QTest::newRow("Evolve until fixation")
            << 5 << "C=3,D=2" << local << evolve << 0.0 << linear << 0.0 << true << 3 << 100000 << "";
        // One strategy has all the agents before the first game, so the end must be found without
        // any step having changed a count.
        QTest::newRow("fixed from the start")
            << 20 << "TT=20" << local << moran << 0.1 << linear << 0.0 << true << 100 << 10000 << "";
    }

    // The dynamics' cases alone on one lane, and four replicates (seeds apart, ending
    // at different games under fixation) on four, with progress counted as the model
    // counts it.
    void dynamicsCases()
    {
        QFETCH(int, agents);
        QFETCH(QString, population);
        QFETCH(int, memory);
        QFETCH(int, dynamics);
        QFETCH(double, w);
        QFETCH(int, fitness);
        QFETCH(double, mutation);
        QFETCH(bool, untilFixation);
        QFETCH(int, evolveEvery);
        QFETCH(int, games);
        QFETCH(QString, payoffs);
        EngineJob job;
        // Evolve's pool of two, so that Evolve's steps can fix a strategy.
        const std::vector<std::string> pool = dynamics == int(Dynamics::Evolve)
            ? std::vector<std::string> { "C", "D" }
            : std::vector<std::string> {};
        job.condition = MakeCondition(agents, population.toStdString(), static_cast<MemoryKind>(memory),
            games, 0, payoffs.toStdString(), true, pool, evolveEvery);
        SetDynamics(job.condition, static_cast<Dynamics>(dynamics), w, static_cast<Fitness>(fitness),
            mutation, untilFixation);
        job.every = 1000;
        std::vector<EngineJob> jobs;
        for (std::uint32_t k = 0; k < 4; ++k) {
            job.seed = 1000 + 7919 * k;
            jobs.push_back(job);
        }
        const std::string one = Compare({ jobs[0] }, RunEngine({ jobs[0] }, 1));
        QVERIFY2(one.empty(), one.c_str());
        const std::string four = Compare(jobs, RunEngine(jobs, 4));
        QVERIFY2(four.empty(), four.c_str());
        // Makes sure that the row reaches fixation at all. Without this, a limit set too low would
        // leave both sides playing to the last game and the early end untested.
        if (untilFixation) {
            const std::vector<Sample> model = Reference(jobs[0]);
            QVERIFY(model.back().last);
            QVERIFY(model.back().fixed >= 0);
        }

        // Progress as each sample is given, and at the end: a replicate that fixation
        // ends counts its games to the limit after its last sample, as the model's does.
        std::atomic<std::int64_t> modelDone { 0 };
        std::vector<std::int64_t> modelSeen;
        // The hooks are the progress counter and the cancel flag, here none. Reading the counter
        // inside the sample callback records how far progress had been reported when that sample
        // was given.
        PlayResearchReplicate(jobs[0].condition, jobs[0].seed, jobs[0].every,
            [&](const Sample&) { modelSeen.push_back(modelDone.load()); }, { &modelDone, nullptr });
        const std::int64_t oneDone = modelDone.load();
        std::atomic<std::int64_t> engineOneDone { 0 };
        std::vector<std::int64_t> engineSeen;
        bool given = false;
        EngineCallbacks single;
        // Gives the job once and then nothing, which ends the run after the single replicate.
        single.next = [&](int) -> std::optional<EngineJob> {
            if (given)
                return std::nullopt;
            given = true;
            return jobs[0];
        };
        single.sample = [&](std::size_t, int, const Sample&) { engineSeen.push_back(engineOneDone.load()); };
        QVERIFY(ResearchEngine(1).run(single, { &engineOneDone, nullptr }));
        QCOMPARE(engineSeen, modelSeen);
        QCOMPARE(engineOneDone.load(), oneDone);
        // Holds for the fixation rows too: one that ends early still adds its unplayed games, so a
        // progress total worked out as replicates times games is reached.
        QCOMPARE(oneDone, std::int64_t { games });

        // Starts at 1 because replicate 0 was already counted into modelDone above. The engine's
        // counter below begins at 0 and plays all four, so the two totals cover the same games.
        for (std::size_t k = 1; k < jobs.size(); ++k)
            PlayResearchReplicate(
                jobs[k].condition, jobs[k].seed, jobs[k].every, [](const Sample&) {}, { &modelDone, nullptr });
        std::size_t next = 0;
        std::atomic<std::int64_t> engineDone { 0 };
        EngineCallbacks callbacks;
        callbacks.next = [&](int) -> std::optional<EngineJob> {
            if (next == jobs.size())
                return std::nullopt;
            EngineJob j = jobs[next];
            j.tag = next++;
            return j;
        };
        QVERIFY(PlayResearchJobs(callbacks, { &engineDone, nullptr }));
        QCOMPARE(engineDone.load(), modelDone.load());
    }

    void randomTrials_data()
    {
        QTest::addColumn<bool>("wide");
        QTest::newRow("wide instructions where the processor has them") << true;
        QTest::newRow("plain loops") << false;
    }

    // Random mixes of conditions on 1 to 4 lanes, lanes now and then left idle; with the
    // processor's wide instructions and without.
    void randomTrials()
    {
        QFETCH(bool, wide);
        ResearchEngine::allowWide(wide);
        const auto allowAgain = qScopeGuard([] { ResearchEngine::allowWide(true); });
        // Called once per row, so the wide and the plain row play different jobs unless the
        // variable sets the seed.
        const std::uint32_t seed = TrialSeed();
        qInfo(
            "research engine trials from seed %u (VELMORA_RESEARCH_ENGINE_SEED=%u replays them)", seed, seed);
        // This one generator makes the jobs, the number of lanes and the hold's seed. A late trial
        // therefore depends on all the earlier ones, and a replay has to run through them to reach
        // it.
        std::mt19937 g(seed);
        const int trials = TrialCount();
        for (int trial = 0; trial < trials; ++trial) {
            std::vector<EngineJob> jobs;
            const int count = 1 + static_cast<int>(g() % 8);
            for (int k = 0; k < count; ++k)
                jobs.push_back(RandomJob(g));
            // Drawn apart from the number of jobs, so there may be more lanes than jobs, with some
            // never busy, or more jobs than lanes, with lanes used again.
            const int lanes = 1 + static_cast<int>(g() % ResearchEngine::MaxLanes);
            // Its own generator, seeded by a single draw: how often the engine asks for a job then
            // changes only the hold and not the jobs of later trials.
            std::mt19937 hold(g());
            const std::string difference = Compare(jobs, RunEngine(jobs, lanes, &hold));
            if (!difference.empty())
                QFAIL(qPrintable(QStringLiteral("seed %1, trial %2, %3 lanes: %4")
                                     .arg(seed)
                                     .arg(trial)
                                     .arg(lanes)
                                     .arg(QString::fromStdString(difference))));
        }
    }

    // Progress at the counts the model's loop reports: what gamesDone holds at each
    // sample, and at the end, on one lane; the sum over all of several lanes, through
    // the scheduler's call.
    void progressCounts()
    {
        EngineJob job;
        // Five games past three whole intervals, so the total comes out right only if the games
        // after the last regular report are counted at the end as well.
        job.condition
            = MakeCondition(30, "WSLS=10,R=10,TTT=10", MemoryKind::Global, 3 * ReportInterval + 5, 0.01);
        job.condition.evolve = true;
        job.every = 1000;
        job.seed = 42;

        std::atomic<std::int64_t> modelDone { 0 };
        std::vector<std::int64_t> modelSeen;
        QVERIFY(PlayResearchReplicate(job.condition, job.seed, job.every,
            [&](const Sample&) { modelSeen.push_back(modelDone.load()); }, { &modelDone, nullptr }));

        std::atomic<std::int64_t> engineDone { 0 };
        std::vector<std::int64_t> engineSeen;
        ResearchEngine engine(1);
        bool given = false;
        EngineCallbacks callbacks;
        callbacks.next = [&](int) -> std::optional<EngineJob> {
            if (given)
                return std::nullopt;
            given = true;
            return job;
        };
        callbacks.sample = [&](std::size_t, int, const Sample&) { engineSeen.push_back(engineDone.load()); };
        QVERIFY(engine.run(callbacks, { &engineDone, nullptr }));
        // The whole list is compared, one entry per sample, so a count reported a little early or
        // late fails even when the final total agrees.
        QCOMPARE(engineSeen, modelSeen);
        QCOMPARE(engineDone.load(), modelDone.load());
        QCOMPARE(engineDone.load(), std::int64_t { job.condition.games });

        // Five copies with the same seed, told apart by tag alone; only the sum of their games
        // matters here.
        std::vector<EngineJob> jobs(5, job);
        std::size_t next = 0;
        std::atomic<std::int64_t> allDone { 0 };
        callbacks.next = [&](int) -> std::optional<EngineJob> {
            if (next == jobs.size())
                return std::nullopt;
            EngineJob j = jobs[next];
            j.tag = next++;
            return j;
        };
        // Replaces the receiver from the first half with an empty one, so that engineSeen gets
        // nothing more and the call is shown to work without a receiver of samples.
        callbacks.sample = {};
        QVERIFY(PlayResearchJobs(callbacks, { &allDone, nullptr }));
        QCOMPARE(allDone.load(), std::int64_t { 5 } * job.condition.games);
    }

    // A cancel seen at the model's check stops the engine at the same game, with the
    // same samples given, and the engine then plays a new run from scratch.
    void cancel()
    {
        EngineJob job;
        job.condition
            = MakeCondition(50, "TT=25,M(0.5;0.9,0.1,0.8,0.3)=25", MemoryKind::Pair, 10 * ReportInterval);
        job.every = 500;
        job.seed = 9;
        // Runs either side with its own counter, cancel flag and list, and with the same receiver,
        // so that both are cancelled at the same sample. `run` takes the receiver and the hooks
        // and returns whether it played to the end.
        const auto play = [&](auto&& run) {
            std::atomic<bool> cancelled { false };
            std::atomic<std::int64_t> done { 0 };
            std::vector<Sample> seen;
            const bool completed = run(
                [&](const Sample& s) {
                    seen.push_back(s);
                    // The flag goes up at the first sample 100 games or more past the second
                    // interval, inside the callback. The side under test sees it only at its next
                    // check, and the count and the samples given until then show which game that
                    // was.
                    if (s.games >= 2 * ReportInterval + 100)
                        cancelled = true;
                },
                ReplicateHooks { &done, &cancelled });
            return std::make_tuple(completed, done.load(), seen);
        };
        const auto model = play([&](const auto& onSample, const ReplicateHooks& hooks) {
            return PlayResearchReplicate(job.condition, job.seed, job.every, onSample, hooks);
        });
        // Two lanes for a single job, so that one stands idle when the cancel comes.
        ResearchEngine engine(2);
        const auto engineRun = play([&](const auto& onSample, const ReplicateHooks& hooks) {
            bool given = false;
            EngineCallbacks callbacks;
            callbacks.next = [&](int) -> std::optional<EngineJob> {
                if (given)
                    return std::nullopt;
                given = true;
                return job;
            };
            callbacks.sample = [&](std::size_t, int, const Sample& s) { onSample(s); };
            return engine.run(callbacks, hooks);
        });
        // The model must have been cut short, or the comparisons below would hold for two runs
        // that simply ended.
        QVERIFY(!std::get<0>(model));
        QCOMPARE(std::get<0>(engineRun), std::get<0>(model));
        QCOMPARE(std::get<1>(engineRun), std::get<1>(model));
        // Compared before the loop, which indexes the engine's list by the length of the model's.
        QCOMPARE(std::get<2>(engineRun).size(), std::get<2>(model).size());
        for (std::size_t k = 0; k < std::get<2>(model).size(); ++k)
            QVERIFY(Difference(std::get<2>(engineRun)[k], std::get<2>(model)[k]).empty());

        // The cancelled job is gone: the next run plays only what it is given.
        job.condition.games = 700;
        const std::string difference = Compare({ job }, RunEngine({ job }, 2));
        QVERIFY2(difference.empty(), difference.c_str());
    }

    void refusesWhatTheModelRefuses_data()
    {
        QTest::addColumn<int>("what");
        QTest::newRow("one agent") << 0;
        QTest::newRow("1001 agents") << 1;
        QTest::newRow("counts that miss the size") << 2;
        QTest::newRow("no sampling interval") << 3;
        QTest::newRow("an empty pool") << 4;
    }

    void refusesWhatTheModelRefuses()
    {
        QFETCH(int, what);
        EngineJob bad;
        // A condition the model accepts; each case then spoils a setting in it.
        bad.condition = MakeCondition(10, "TT=5,GRIM=5", MemoryKind::Pair, 100);
        switch (what) {
        case 0:
            bad.condition.agents = 1;
            break;
        case 1:
            bad.condition.agents = 1001;
            break;
        case 2:
            // C gets an agent beside the five TT and five GRIM, which makes 11 counted for a size
            // of 10.
            bad.condition.population[0] = 1;
            break;
        case 3:
            bad.every = 0;
            break;
        default:
            // Refused although this condition has Evolve off: MakeCondition leaves it off unless
            // told otherwise.
            bad.condition.evolveFrom = 0;
            break;
        }
        // The model's refusal is checked first, so the engine is held to the same rule and the
        // same type of exception.
        QVERIFY_THROWS_EXCEPTION(
            std::invalid_argument, PlayResearchReplicate(bad.condition, 1, bad.every, [](const Sample&) {}));
        EngineJob good;
        good.condition = MakeCondition(10, "TT=5,GRIM=5", MemoryKind::Pair, 100);
        // The good job comes first, so the bad one is met when the engine already has work. The
        // exception must come out of the run itself, with no error raised by RunEngine's own
        // checks, which throw another type.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, RunEngine({ good, bad }, 2));
    }
};

// Runs the tests with a QCoreApplication and no window system. The moc file named below has to be
// included here because the class with Q_OBJECT is declared in this source and not in a header.
QTEST_GUILESS_MAIN(TstResearchEngine)
#include "tst_research_engine.moc"
