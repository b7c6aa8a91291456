/*
 * Plays seeded replicates of a 25-agent game simulation and hands their results on in replicate
 * order, however many threads play them. RunReplicate builds a fresh state and window for each
 * call, plays game by game, and reads the moves back from how much the total score rose.
 * RunReplicates lets worker threads claim replicate offsets from a shared counter and leave
 * finished results in a map under a mutex, while the calling thread takes them out in order and
 * runs the callbacks. One cancel flag, set by a failure or at shutdown, ends all the workers.
 */
#include "batch/Runner.h"

#include "model/Model.h"
#include "model/NullWindow.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace velmora::batch {

namespace {

// Each step of this mixing can be undone, so different 64-bit inputs give different 64-bit
// outputs. The constant is added first because zero would otherwise pass through the shifts and
// multiplications as zero.
std::uint64_t SplitMix64(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

// The pair's total payoff tells its moves apart: both cooperate 3 + 3, one cooperates
// 0 + 5, both defect 1 + 1. Only agents without a strategy (never in a full
// population) pay anything else.
int CooperativeMovesInGamePaying(std::uint32_t payout)
{
    // Takes the rise of the score sum over one game. Any total other than 6, 5 or 2 becomes -1,
    // which RunReplicate turns into an exception rather than a wrong cooperative share.
    switch (payout) {
    case 6:
        return 2;
    case 5:
        return 1;
    case 2:
        return 0;
    default:
        return -1;
    }
}

// The sum of all scores modulo 2^32. Only its rise over one game is used, and that is
// at most 10, so the wrap-around loses nothing while 32-bit lanes keep the sum cheap.
std::uint32_t ScoreSumModulo(const SimState& s)
{
    // Unsigned subtraction undoes the wrap: if the sum goes from 4294967292 to 2, the difference
    // is still 6.
    std::uint32_t sum = 0;
    for (const TAgent& a : s.Agents)
        sum += static_cast<std::uint32_t>(a.Score);
    return sum;
}

// Counts and score sums are computed afresh from the agents, while the move totals are the
// caller's, gathered since its previous sample. Strategy indexes both arrays, so each agent must
// hold a valid code by now.
Sample TakeSample(const SimState& s, std::int64_t cooperativeMoves, std::int64_t moves)
{
    Sample sample;
    sample.games = s.GamesPlayed;
    for (const TAgent& a : s.Agents) {
        ++sample.counts[a.Strategy];
        sample.scoreSums[a.Strategy] += a.Score;
    }
    sample.cooperativeMoves = cooperativeMoves;
    sample.moves = moves;
    return sample;
}

// Games between progress updates and cancel checks: rare enough to cost nothing.
constexpr std::int32_t ReportInterval = 4096;

} // namespace

// Seed and replicate fill separate halves of the input, so no two pairs share one. The result
// depends on nothing else, which lets a replicate be replayed alone with the same seed. Cutting it
// to 32 bits means two replicates can still, rarely, get equal seeds.
std::uint32_t ReplicateSeed(std::uint32_t seed, std::int32_t replicate)
{
    const std::uint64_t input = (std::uint64_t { seed } << 32) | static_cast<std::uint32_t>(replicate);
    return static_cast<std::uint32_t>(SplitMix64(input));
}

ReplicateResult RunReplicate(const BatchOptions& options, std::int32_t replicate, const ReplicateHooks& hooks)
{
    std::int32_t agents = 0;
    for (std::int32_t n : options.population)
        agents += n;
    if (agents != AgentCount)
        throw std::invalid_argument("the population must add up to 25 agents");

    ReplicateResult result;
    result.index = replicate;
    result.seed = ReplicateSeed(options.seed, replicate);

    // The window's start-up order: seed, empty population, agents in slot order.
    SimState s;
    NullWindow w;
    w.evolve = options.evolve;
    w.memory = options.globalMemory ? 1 : 0;
    s.Random.seed(result.seed);
    ResetPopulation(s, w);
    for (std::int32_t code = 0; code < StrategyCount; ++code) {
        for (std::int32_t k = 0; k < options.population[code]; ++k)
            CreateAgent(s, w, code);
    }
    s.MemoryGlobal = w.memoryIndex() == 1; // as Run reads it

    // The two extra places are for the sample before the first game and a shorter last interval:
    // 1000 games sampled every 300 give 3 + 2 = 5 samples, at 0, 300, 600, 900 and 1000.
    result.samples.reserve(static_cast<std::size_t>(options.games / options.every) + 2);
    result.samples.push_back(TakeSample(s, 0, 0));

    std::uint32_t scoreSum = ScoreSumModulo(s);
    std::int64_t cooperative = 0;
    std::int64_t moves = 0;
    std::int32_t reported = 0;
    // The game count of the next sample, rather than a % test: a division per game would
    // cost a noticeable share of a game's time.
    std::int32_t nextSample = std::min(options.every, options.games);
    while (s.GamesPlayed < options.games) {
        PlayGame(s, w);
        const std::uint32_t newSum = ScoreSumModulo(s);
        const int c = CooperativeMovesInGamePaying(newSum - scoreSum);
        if (c < 0)
            throw std::logic_error("a game paid a total no pair of moves pays");
        scoreSum = newSum;
        cooperative += c;
        moves += 2;
        // Evolve runs after the game's payout is read and before a sample is taken, so a sample at
        // a multiple of 100 shows the evolved population. The score sum is not read again
        // afterwards, so the next payout is right only if Evolve leaves the total score unchanged.
        if (w.evolveChecked() && s.GamesPlayed % 100 == 0)
            Evolve(s, w);
        // With 1000 games and every 300, the step from 900 finds 100 games left, not more than
        // 300, and goes to 1000. The last game is therefore always sampled.
        if (s.GamesPlayed == nextSample) {
            result.samples.push_back(TakeSample(s, cooperative, moves));
            cooperative = 0;
            moves = 0;
            // Written as a difference so that it cannot overflow near MaxGames.
            nextSample
                = options.games - nextSample > options.every ? nextSample + options.every : options.games;
        }
        // The hook receives the games since its last update, not the total, because several
        // replicates add to one counter. A cancelled replicate returns with the samples it has so
        // far.
        if (s.GamesPlayed % ReportInterval == 0) {
            if (hooks.gamesDone)
                hooks.gamesDone->fetch_add(s.GamesPlayed - reported, std::memory_order_relaxed);
            reported = s.GamesPlayed;
            if (hooks.cancel && hooks.cancel->load(std::memory_order_relaxed))
                return result;
        }
    }
    // Adds the games after the last full interval: of 10000 games, 8192 are already reported and
    // 1808 remain.
    if (hooks.gamesDone)
        hooks.gamesDone->fetch_add(s.GamesPlayed - reported, std::memory_order_relaxed);
    return result;
}

std::int32_t FirstReplicate(const BatchOptions& options)
{
    return options.replicateIndex.value_or(0);
}

std::int32_t ReplicateCount(const BatchOptions& options)
{
    return options.replicateIndex ? 1 : options.replicates;
}

// Both callbacks run on the calling thread without the mutex held, so a slow one does not block
// the workers from storing results.
void RunReplicates(const BatchOptions& options, std::int32_t threads,
    const std::function<void(ReplicateResult&&)>& consume,
    const std::function<void(const Progress&)>& progress)
{
    const std::int32_t first = FirstReplicate(options);
    const std::int32_t count = ReplicateCount(options);
    if (count <= 0)
        return;
    const std::int32_t workers = std::clamp(threads, 1, count);

    std::atomic<std::int32_t> next { 0 }; // offset of the next replicate to start
    std::atomic<std::int64_t> gamesDone { 0 };
    std::atomic<bool> cancel { false };

    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::int32_t, ReplicateResult> finished; // by offset, waiting for their turn
    std::exception_ptr failure;
    std::int32_t stopped = 0; // workers that have ended

    const auto work = [&] {
        try {
            while (!cancel.load()) {
                // The atomic increment gives each offset to exactly one worker.
                const std::int32_t k = next.fetch_add(1);
                if (k >= count)
                    break;
                ReplicateResult r = RunReplicate(options, first + k, { &gamesDone, &cancel });
                // A replicate that saw the flag may be cut short, so its result is dropped.
                if (cancel.load())
                    break;
                std::lock_guard lock(mutex);
                finished.emplace(k, std::move(r));
                changed.notify_one();
            }
        } catch (...) {
            // The first exception is kept and later ones are discarded. This lock ends with the
            // handler, before the mutex is taken again below; holding it longer would deadlock.
            std::lock_guard lock(mutex);
            if (!failure)
                failure = std::current_exception();
            cancel.store(true);
        }
        std::lock_guard lock(mutex);
        ++stopped;
        changed.notify_one();
    };

    std::vector<std::thread> pool;
    // The workers use this function's locals by reference, so they must be joined before it
    // returns or throws.
    const auto stopAll = [&] {
        cancel.store(true);
        for (std::thread& t : pool)
            t.join();
        pool.clear();
    };

    try {
        pool.reserve(static_cast<std::size_t>(workers));
        for (std::int32_t i = 0; i < workers; ++i)
            pool.emplace_back(work);

        Progress p;
        p.gamesTotal = std::int64_t { options.games } * count;
        p.replicatesTotal = count;
        while (p.replicatesDone < count) {
            std::optional<ReplicateResult> due;
            {
                std::unique_lock lock(mutex);
                // The timeout keeps progress updates coming while long replicates are still
                // running.
                changed.wait_for(lock, std::chrono::milliseconds(100),
                    [&] { return failure || stopped == workers || finished.count(p.replicatesDone) > 0; });
                if (failure)
                    break;
                const auto it = finished.find(p.replicatesDone);
                // The map is searched before the stopped count is considered, since all workers
                // may have ended with results still waiting for their turn.
                if (it != finished.end()) {
                    due = std::move(it->second);
                    finished.erase(it);
                } else if (stopped == workers) {
                    throw std::logic_error("the replicate threads ended with replicates missing");
                }
            }
            if (due) {
                consume(std::move(*due));
                ++p.replicatesDone;
            }
            p.gamesDone = gamesDone.load(std::memory_order_relaxed);
            if (progress)
                progress(p);
        }
    } catch (...) {
        stopAll();
        throw;
    }
    stopAll();
    // All workers are joined here, so the exception can be read without the mutex.
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace velmora::batch
