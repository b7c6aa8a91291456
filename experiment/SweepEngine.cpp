// SPDX-License-Identifier: MIT
#include "experiment/SweepEngine.h"

#include "experiment/Replicate.h"

#include "model/Model.h"
#include "model/NullWindow.h"
#include "model/Types.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmora::experiment {

namespace {

// --- Agents ---------------------------------------------------------------------
//
// An agent is one byte: bit 0 X.prev, bit 2 X.last, bit 3 Y.last, bit 4 Y.prev, bits
// 5..7 the strategy code (bit 1 stays 0). With global memory X is the agent's own
// record (LastMove, PrevMove) and Y the slot's global history; with local memory the
// reverse. So byte >> 2 (the key) holds all a decision reads under either memory (the
// strategy, the own last move, the moves the opponent sees); X.prev, which a game
// overwrites with X.last, is the one bit left out. Both pairs take the same move, so
// a game's new byte follows from the key and the move alone.

struct Decoded
{
    std::int32_t strategy = 0;
    std::int32_t last = 0; // the agent's own record
    std::int32_t prev = 0;
    std::int32_t globalLast = 0; // the slot's
    std::int32_t globalPrev = 0;
};

std::uint8_t Encode(bool global, const Decoded& d)
{
    const std::int32_t xPrev = global ? d.prev : d.globalPrev;
    const std::int32_t xLast = global ? d.last : d.globalLast;
    const std::int32_t yLast = global ? d.globalLast : d.last;
    const std::int32_t yPrev = global ? d.globalPrev : d.prev;
    static_assert(Cooperate == 0 && Defect == 1, "a move is one bit");
    if (((xPrev | xLast | yLast | yPrev) & ~1) != 0)
        throw std::logic_error("an agent of a full population holds a move other than cooperate or defect");
    return static_cast<std::uint8_t>(xPrev | (xLast << 2) | (yLast << 3) | (yPrev << 4) | (d.strategy << 5));
}

Decoded Decode(bool global, std::uint8_t byte)
{
    const std::int32_t xPrev = byte & 1;
    const std::int32_t xLast = (byte >> 2) & 1;
    const std::int32_t yLast = (byte >> 3) & 1;
    const std::int32_t yPrev = (byte >> 4) & 1;
    Decoded d;
    d.strategy = byte >> 5;
    d.last = global ? xLast : yLast;
    d.prev = global ? xPrev : yPrev;
    d.globalLast = global ? yLast : xLast;
    d.globalPrev = global ? yPrev : xPrev;
    return d;
}

// --- Tables -----------------------------------------------------------------------
//
// Outcome of a game between keys kA (drawn first) and kB, with r0 and r1 the lowest
// bits of the two values after the pair (what a Random A, then a Random B, would
// draw): at index kA << 8 | kB << 2 | r1 << 1 | r0 (= (byteA & ~3) << 6 | (byteB & ~3)
// | r1 << 1 | r0). An entry is the two new agent bytes for the moves as decided, A's
// in bits 0..7 and B's in bits 8..15. A new byte holds its agent's own move twice, as
// X.last (bit 2) and as Y.last (bit 3): so an entry's bits 2 and 10 are the moves,
// which pick the points, and a flipped move changes bits 2 and 3 of its byte. Two bytes
// an entry keep the used part of a table (48 keys by 48) in the first-level cache.
constexpr int KeyBits = 6;
constexpr int Keys = 1 << KeyBits;
constexpr int OutcomeEntries = Keys * Keys * 4;
constexpr int UsedKeys = StrategyCount << 3;
constexpr std::uint32_t MoveBits = 0x0404; // A's move, B's move << 8
constexpr std::uint32_t FlipBits = 0x0C; // what a flipped move changes in its byte

// What a game's moves give each agent, by an entry's move bits t = e & MoveBits (0, 4,
// 1024 or 1028 for A's move * 4 + B's * 1024), so that the loop reaches them by t
// itself: at t A's, at t + 1 B's, each its points in the low 32 bits and 1 << 32 when
// it cooperated, to be added to its tally.
constexpr std::size_t PointsSize = MoveBits + 2;
constexpr std::size_t PointsA = 0, PointsB = 1;
constexpr int CooperatedShift = 32;

// The outcome tables of one payoff matrix, memory and noise (on or off: the level is
// in the flip bytes of the values, not in the table, whose entries are the same
// either way; a noisy table's build also checks what the flips make of a game).
struct TableKey
{
    TPayoffs payoffs;
    bool global = false;
    bool noisy = false;
    bool operator==(const TableKey&) const = default;
};

struct OutcomeTable
{
    alignas(64) std::array<std::uint16_t, OutcomeEntries> entry {};
    alignas(64) std::array<std::uint64_t, PointsSize> points {};
};

// A strategy taken in Evolve, by code * 4 + r1 * 2 + r0 (r0, r1: the lowest bits of
// the two values after the code's): bit 0 the new LastMove, bit 1 the new PrevMove,
// bits 2..3 the values drawn. The same under every payoff matrix and noise.
constexpr int StartEntries = StrategyCount * 4;
using StartTable = std::array<std::uint8_t, StartEntries>;

// The values each strategy's decision draws, as the model's ChooseMove takes them.
std::array<std::uint8_t, StrategyCount> DecisionDraws()
{
    SimState s;
    std::array<std::uint8_t, StrategyCount> decisionDraws {};
    for (std::int32_t code = 0; code < StrategyCount; ++code) {
        s.Agents[0] = { code, 0, 0, 0 };
        s.Agents[1] = { StrategyCooperate, 0, 0, 0 };
        s.Random.script({ 0, 0 });
        const std::uint64_t before = s.Random.draws();
        ChooseMove(s, 0, 1);
        const std::uint64_t drawn = s.Random.draws() - before;
        if (drawn > 1)
            throw std::logic_error("a decision draws more than the one value the sweep engine allows");
        decisionDraws[static_cast<std::size_t>(code)] = static_cast<std::uint8_t>(drawn);
    }
    return decisionDraws;
}

const std::array<std::uint8_t, StrategyCount>& TheDecisionDraws()
{
    static const std::array<std::uint8_t, StrategyCount> draws = DecisionDraws();
    return draws;
}

// The outcome of every game's case under `key`, played through the model's own
// PlayGame on a scratch state: agents 0 and 1 are the pair (the scripted values 0 and
// 1 draw them), the values after them are the draws of the case. With noise the noise
// level is the least there is (NoiseBelow 1), so that a scripted noise value of 0 flips
// the move and 1 leaves it: each case is played with each of the four flips, and each
// flipped game must differ from the unflipped one by FlipBits in the flipped agents'
// bytes (the sweep engine applies that to any agents). Every game's points and
// cooperative moves must follow from its move bits alone, and those bits must be the
// moves.
std::unique_ptr<OutcomeTable> BuildOutcomes(const TableKey& key)
{
    auto table = std::make_unique<OutcomeTable>();
    OutcomeTable& t = *table;
    SimState s;
    NullWindow w;
    const std::array<std::uint8_t, StrategyCount>& decisionDraws = TheDecisionDraws();
    s.MemoryGlobal = key.global;
    s.Payoffs = key.payoffs;
    s.NoiseBelow = key.noisy ? 1 : 0;
    const int flipCases = key.noisy ? 4 : 1; // bit 0 A's move flipped, bit 1 B's

    // Every case's values in one script, each game's as many as it draws (a script
    // per game would copy the source's whole block every time): the pair, 0 and 1,
    // then the lowest bits r0 and r1 for the decisions that draw, A's first, then
    // with noise A's noise value and B's.
    const auto casesOf = [&](const auto& play) {
        for (int keyA = 0; keyA < UsedKeys; ++keyA) {
            for (int keyB = 0; keyB < UsedKeys; ++keyB) {
                for (std::int32_t r = 0; r < 4; ++r) {
                    const std::uint64_t draws = std::uint64_t { decisionDraws[static_cast<std::size_t>(keyA >> 3)] }
                        + decisionDraws[static_cast<std::size_t>(keyB >> 3)];
                    for (int flips = 0; flips < flipCases; ++flips)
                        play(keyA, keyB, r, flips, draws);
                }
            }
        }
    };
    std::vector<std::int32_t> values;
    casesOf([&](int, int, std::int32_t r, int flips, std::uint64_t draws) {
        values.insert(values.end(), { 0, 1 });
        for (std::uint64_t d = 0; d < draws; ++d)
            values.push_back((r >> d) & 1);
        if (key.noisy)
            values.insert(values.end(), { (flips & 1) != 0 ? 0 : 1, (flips & 2) != 0 ? 0 : 1 });
    });
    s.Random.script(std::move(values));

    std::array<bool, PointsSize> seen {};
    std::size_t seenCount = 0;
    casesOf([&](int keyA, int keyB, std::int32_t r, int flips, std::uint64_t draws) {
        const Decoded a = Decode(key.global, static_cast<std::uint8_t>(keyA << 2));
        const Decoded b = Decode(key.global, static_cast<std::uint8_t>(keyB << 2));
        s.Agents[0] = { a.strategy, 0, a.last, a.prev };
        s.Agents[1] = { b.strategy, 0, b.last, b.prev };
        s.GlobalLast[0] = a.globalLast;
        s.GlobalPrev[0] = a.globalPrev;
        s.GlobalLast[1] = b.globalLast;
        s.GlobalPrev[1] = b.globalPrev;
        const std::uint64_t before = s.Random.draws();
        const GameResult game = PlayGame(s, w);
        const std::uint64_t drawn = s.Random.draws() - before - 2;
        if (game.A != 0 || game.B != 1 || drawn != draws + (key.noisy ? 2 : 0))
            throw std::logic_error("the outcome table's scripted values were not drawn as scripted");
        if ((static_cast<std::uint32_t>(game.MoveA) | static_cast<std::uint32_t>(game.MoveB)) > 1)
            throw std::logic_error("a game of the outcome table made a move other than cooperate or defect");
        const auto after = [&](int i) {
            return std::uint32_t { Encode(key.global,
                { s.Agents[i].Strategy, s.Agents[i].LastMove, s.Agents[i].PrevMove, s.GlobalLast[i],
                    s.GlobalPrev[i] }) };
        };
        const std::uint32_t bytes = after(0) | (after(1) << 8);
        const std::int32_t payA = s.Agents[0].Score;
        const std::int32_t payB = s.Agents[1].Score;
        if (payA < 0 || payA > MaxPayoff || payB < 0 || payB > MaxPayoff)
            throw std::logic_error("a payoff does not fit the outcome table");
        const auto moveBits
            = static_cast<std::uint32_t>(game.MoveA) * (MoveBits & 0xFF) + static_cast<std::uint32_t>(game.MoveB) * (MoveBits & 0xFF00);
        if ((bytes & MoveBits) != moveBits)
            throw std::logic_error("an agent's new byte does not hold the move it made");
        const auto tally = [](std::int32_t points, std::int32_t move) {
            return static_cast<std::uint64_t>(points) | (std::uint64_t { move == Cooperate } << CooperatedShift);
        };
        const std::uint64_t tallyA = tally(payA, game.MoveA);
        const std::uint64_t tallyB = tally(payB, game.MoveB);

        std::uint16_t& entry = t.entry[static_cast<std::size_t>((keyA << 8) | (keyB << 2) | r)];
        if (flips == 0)
            entry = static_cast<std::uint16_t>(bytes); // played first: the moves as decided
        const std::uint32_t flipped
            = ((flips & 1) != 0 ? FlipBits : 0) | ((flips & 2) != 0 ? FlipBits << 8 : 0);
        if ((entry ^ flipped) != bytes)
            throw std::logic_error("a flipped move changes more of a game than its own bits");
        std::uint64_t* points = t.points.data() + moveBits;
        if (!seen[moveBits]) {
            seen[moveBits] = true;
            ++seenCount;
            points[PointsA] = tallyA;
            points[PointsB] = tallyB;
        } else if (points[PointsA] != tallyA || points[PointsB] != tallyB) {
            throw std::logic_error("a game's payoffs depend on more than its moves");
        }
    });
    if (s.Random.scriptLeft() != 0)
        throw std::logic_error("the outcome table's scripted values were not all drawn");
    if (seenCount != 4)
        throw std::logic_error("the outcome table's cases did not make every pair of moves");
    return table;
}
// The initial moves a newcomer of each strategy takes, through the model's own
// GiveStrategy, for each pair of low bits the draws may give.
StartTable BuildStarts()
{
    StartTable start {};
    SimState s;
    NullWindow w;
    for (std::int32_t code = 0; code < StrategyCount; ++code) {
        for (std::int32_t r = 0; r < 4; ++r) {
            s.Agents[0] = {};
            s.Random.script({ r & 1, r >> 1 });
            const std::uint64_t before = s.Random.draws();
            GiveStrategy(s, w, 0, code);
            const std::uint64_t drawn = s.Random.draws() - before;
            const TAgent& a = s.Agents[0];
            if (a.Strategy != code || (a.LastMove | a.PrevMove) > 1 || drawn > 2)
                throw std::logic_error("a new strategy does not fit the start table");
            start[static_cast<std::size_t>(code * 4 + r)]
                = static_cast<std::uint8_t>(a.LastMove | (a.PrevMove << 1) | (static_cast<int>(drawn) << 2));
        }
    }
    return start;
}

const StartTable& TheStarts()
{
    static const StartTable start = BuildStarts();
    return start;
}

#if defined(__wasm__)
// The lesson page's WebAssembly module has no threads (and its C++ library no mutex):
// one engine at a time, so the cache needs no lock there.
struct CacheMutex
{
    void lock() { }
    void unlock() { }
};
struct CacheLock
{
    explicit CacheLock(CacheMutex&) { }
};
#else
using CacheMutex = std::mutex;
using CacheLock = std::lock_guard<std::mutex>;
#endif

// The outcome tables made so far, each by playing the model's own rules, so that they
// are written once. A table is made once while it stays here and is then only read,
// by any lane on any thread; a lane holds its own reference, so that dropping the
// least recently wanted table when the cache is full never takes one from under a
// lane. A table takes 41 kB: the cache holds up to 2.6 MB.
class TableCache
{
public:
    static constexpr std::size_t Capacity = 64;

    std::shared_ptr<const OutcomeTable> get(const TableKey& key)
    {
        const CacheLock lock(m_mutex);
        ++m_clock;
        for (Cached& cached : m_tables) {
            if (cached.key == key) {
                cached.used = m_clock;
                return cached.table;
            }
        }
        // Made under the lock: threads that want the same new table at once wait for
        // the one that makes it (a few milliseconds) rather than making it again.
        std::shared_ptr<const OutcomeTable> table = BuildOutcomes(key);
        if (m_tables.size() == Capacity) {
            const auto oldest = std::min_element(m_tables.begin(), m_tables.end(),
                [](const Cached& x, const Cached& y) { return x.used < y.used; });
            m_tables.erase(oldest);
        }
        m_tables.push_back({ key, table, m_clock });
        return table;
    }

private:
    struct Cached
    {
        TableKey key;
        std::shared_ptr<const OutcomeTable> table;
        std::uint64_t used = 0;
    };
    CacheMutex m_mutex;
    std::vector<Cached> m_tables;
    std::uint64_t m_clock = 0;
};

TableCache& Tables()
{
    static TableCache cache;
    return cache;
}

// --- Random values ----------------------------------------------------------------
//
// The model's engine, stepped here on its own state so that the values can be made in
// blocks of any length: state' = a * state + c modulo 2^64, value = the top 31 bits.
using Engine = RandomSource::Engine;
static_assert(Engine::modulus == 0, "the engine works modulo 2^64");
static_assert(Engine::increment % 2 == 1, "a seed s starts the engine at state s");
constexpr std::uint64_t Mul = Engine::multiplier;
constexpr std::uint64_t Inc = Engine::increment;
constexpr int ValueShift = std::bit_width(Engine::max()) - 31;

// The step of k values at once: state' = mul * state + inc.
struct Jump
{
    std::uint64_t mul = 1;
    std::uint64_t inc = 0;
};
constexpr Jump Then(Jump first, Jump second)
{
    return { second.mul * first.mul, second.mul * first.inc + second.inc };
}
constexpr Jump JumpOf(std::uint64_t k)
{
    Jump result;
    Jump power { Mul, Inc };
    for (; k != 0; k >>= 1) {
        if (k & 1)
            result = Then(result, power);
        power = Then(power, power);
    }
    return result;
}

constexpr std::uint32_t ValueOf(std::uint64_t state)
{
    return static_cast<std::uint32_t>(state >> ValueShift);
}

// The state k values on: a jump by each set bit of k.
struct Powers
{
    std::array<Jump, 64> jump {};
    constexpr Powers()
    {
        for (std::size_t j = 0; j < jump.size(); ++j)
            jump[j] = JumpOf(std::uint64_t { 1 } << j);
    }
};
constexpr Powers PowersOfTwo;

// The states 0 .. 63 values on, and 64 times 0 .. 127: two steps reach any position in
// a block, for Evolve's value, which is wanted every few dozen games.
struct NearJumps
{
    std::array<Jump, 64> low {};
    std::array<Jump, 128> high {};
    constexpr NearJumps()
    {
        for (std::size_t j = 0; j < low.size(); ++j)
            low[j] = JumpOf(j);
        for (std::size_t j = 0; j < high.size(); ++j)
            high[j] = JumpOf(64 * j);
    }
};
constexpr NearJumps Near;

std::uint64_t Advance(std::uint64_t state, std::uint64_t k)
{
    if (k < 64 * Near.high.size()) {
        const Jump& low = Near.low[k % 64];
        const Jump& high = Near.high[k / 64];
        return high.mul * (low.mul * state + low.inc) + high.inc;
    }
    // Without a branch on the bits: they are as random as the position.
    for (std::size_t j = 0; k != 0; ++j, k >>= 1) {
        const bool take = (k & 1) != 0;
        state = (take ? PowersOfTwo.jump[j].mul : 1) * state + (take ? PowersOfTwo.jump[j].inc : 0);
    }
    return state;
}

// What a game reads of value i: bits 2..6 its residue mod 25 (an agent index), bit 0
// the lowest bit of value i + 1, bit 1 that of value i + 2. The byte of the pair's
// second agent so also holds the moves a Random A, then a Random B, would draw; the
// byte of Evolve's code holds the draws of the new strategy.
constexpr std::uint8_t IndexBits(std::uint32_t v)
{
    return static_cast<std::uint8_t>((v % AgentCount) << 2);
}

// Makes the bytes of `count` values after `state` (the state of the value before
// them) and returns the state of the last one. The lowest bits of the values after
// them are not known yet: the last two bytes lack them (0), to be completed with
// CompleteBits when the next values are made. The versions with noise also make the
// values' flip bytes in `flips`: FlipBits for a value below `below` (a move it is drawn
// for is flipped), else 0; the others leave `flips` as it is.
using FillFunction = std::uint64_t (*)(
    std::uint64_t state, std::uint8_t* out, std::uint8_t* flips, std::size_t count, std::int32_t below);

// Completes the `before` (0..2) bytes in front of `out`, with the lowest bits of the
// `count` values after `state`, made again here.
void CompleteBits(std::uint8_t* out, std::size_t before, std::uint64_t state, std::size_t count)
{
    const std::uint64_t s1 = Mul * state + Inc;
    const std::uint64_t s2 = Mul * s1 + Inc;
    const auto bit1 = static_cast<std::uint8_t>(count >= 1 ? ValueOf(s1) & 1 : 0);
    const auto bit2 = static_cast<std::uint8_t>(count >= 2 ? ValueOf(s2) & 1 : 0);
    if (before >= 1)
        out[-1] = static_cast<std::uint8_t>(out[-1] | bit1 | (bit2 << 1));
    if (before >= 2)
        out[-2] = static_cast<std::uint8_t>(out[-2] | (bit1 << 1));
}

// Four independent steps at a time, so that the multiplications overlap.
template <bool Noisy>
std::uint64_t FillPlain(
    std::uint64_t state, std::uint8_t* out, std::uint8_t* flips, std::size_t count, std::int32_t below)
{
    constexpr Jump J1 = JumpOf(1), J2 = JumpOf(2), J3 = JumpOf(3), J4 = JumpOf(4);
    std::size_t i = 0;
    // The bytes of the last two values, waiting for the bits of the next two.
    std::uint32_t older = 0;
    std::uint32_t newer = 0;
    const auto put = [&](std::size_t at, std::uint32_t v) {
        const std::uint32_t bit = v & 1;
        if (at >= 2)
            out[at - 2] = static_cast<std::uint8_t>(older | (bit << 1));
        older = newer | bit;
        newer = IndexBits(v);
        if constexpr (Noisy)
            flips[at] = static_cast<std::uint8_t>(v < static_cast<std::uint32_t>(below) ? FlipBits : 0);
    };
    if (count >= 4) {
        std::uint64_t x0 = J1.mul * state + J1.inc, x1 = J2.mul * state + J2.inc,
                      x2 = J3.mul * state + J3.inc, x3 = J4.mul * state + J4.inc;
        for (; i + 4 <= count; i += 4) {
            put(i, ValueOf(x0));
            put(i + 1, ValueOf(x1));
            put(i + 2, ValueOf(x2));
            put(i + 3, ValueOf(x3));
            state = x3;
            x0 = J4.mul * x0 + J4.inc;
            x1 = J4.mul * x1 + J4.inc;
            x2 = J4.mul * x2 + J4.inc;
            x3 = J4.mul * x3 + J4.inc;
        }
    }
    for (; i < count; ++i) {
        state = Mul * state + Inc;
        put(i, ValueOf(state));
    }
    if (count >= 2)
        out[count - 2] = static_cast<std::uint8_t>(older);
    if (count >= 1)
        out[count - 1] = static_cast<std::uint8_t>(newer);
    return state;
}

// Other processors, and a build with VELMORA_PLAIN_ONLY defined, have the plain path only.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(VELMORA_PLAIN_ONLY)
#define VELMORA_WIDE_FILL 1

// The same values with wide registers (SweepEngineFill.inc): 16 a round with AVX2, 32 a
// round with AVX-512. A state 16 values on: a * x + c, with AVX2's a * x = lo(a) lo(x)
// + (lo(a) hi(x) + hi(a) lo(x)) << 32.
constexpr Jump J16 = JumpOf(16);

__attribute__((always_inline, target("avx2"))) inline __m256i Step16Avx2(__m256i x)
{
    const __m256i lo = _mm256_set1_epi64x(static_cast<long long>(J16.mul & 0xFFFFFFFFu));
    const __m256i hi = _mm256_set1_epi64x(static_cast<long long>(J16.mul >> 32));
    const __m256i cross
        = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), lo), _mm256_mul_epu32(x, hi));
    return _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epu32(x, lo), _mm256_slli_epi64(cross, 32)),
        _mm256_set1_epi64x(static_cast<long long>(J16.inc)));
}

// GCC 12 up to 12.2 takes the "undefined" source operand of its own unmasked AVX-512
// intrinsics for an uninitialised variable.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "experiment/SweepEngineFill.inc"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

std::atomic<int> g_fillAllowed { static_cast<int>(SweepEngine::Fill::Avx512) };

std::vector<SweepEngine::Fill> FillsAvailable()
{
    std::vector<SweepEngine::Fill> fills { SweepEngine::Fill::Plain };
#ifdef VELMORA_WIDE_FILL
    if (__builtin_cpu_supports("avx2"))
        fills.push_back(SweepEngine::Fill::Avx2);
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f")
        && __builtin_cpu_supports("avx512dq"))
        fills.push_back(SweepEngine::Fill::Avx512);
#endif
    return fills;
}

// The widest fill the processor has, up to the one allowed.
SweepEngine::Fill ChosenFill()
{
    static const std::vector<SweepEngine::Fill> available = FillsAvailable();
    SweepEngine::Fill chosen = SweepEngine::Fill::Plain;
    for (SweepEngine::Fill fill : available) {
        if (static_cast<int>(fill) <= g_fillAllowed.load())
            chosen = fill;
    }
    return chosen;
}

FillFunction FillOf(SweepEngine::Fill fill, bool noisy)
{
    switch (fill) {
#ifdef VELMORA_WIDE_FILL
    case SweepEngine::Fill::Avx2:
        return noisy ? FillAvx2<true> : FillAvx2<false>;
    case SweepEngine::Fill::Avx512:
        return noisy ? FillAvx512<true> : FillAvx512<false>;
#endif
    default:
        return noisy ? FillPlain<true> : FillPlain<false>;
    }
}

// --- Lanes --------------------------------------------------------------------------

// Games a lane plays between two looks at its events; bounds the values one batch
// may need (four a game, six with noise, one more for a redraw of the pair's second
// agent, and the further redraws, which make room for themselves).
constexpr std::int32_t BatchGames = 256;
constexpr std::size_t BlockValues = 4096;
constexpr std::size_t MostValuesPerGame = 7;
static_assert(BlockValues >= MostValuesPerGame * BatchGames + 8);
// Where a value's flip byte lies, from its byte. The gap between the values and the
// flips stays 0: a game of a lane without noise in a noisy batch reads the flips of the
// two values before its end, and one of them lies before the block after a redraw that
// made a new block.
constexpr std::size_t FlipsAt = BlockValues + 64;
constexpr std::size_t TallySlots = 32; // AgentCount, rounded up for whole vectors

} // namespace

struct SweepEngine::Lane
{
    // Hot in the game loop.
    alignas(64) std::array<std::uint8_t, 32> agents {};
    // Each agent's tally: its score in the low 32 bits (a score stays below 2^31) and
    // the cooperative moves it made in the high 32; then the highest score there is,
    // which Evolve's search takes in whole vectors and never finds below an agent's.
    std::array<std::uint64_t, TallySlots> tallies {};
    // The values drawn after a game's pair, by the byte of a value that names an agent
    // (its index << 2 | two bits): the decision's of the pair's first agent and, with
    // noise, the two noise values; the decision's of the second.
    std::array<std::uint8_t, 4 * AgentCount> drawsFirst {};
    std::array<std::uint8_t, 4 * AgentCount> drawsSecond {};
    const OutcomeTable* outcome = nullptr;
    std::size_t pos = 0; // next value in the block
    std::size_t end = 0; // values made in the block
    std::int64_t cooperativeBefore = 0; // the tallies' cooperative moves at the last sample
    std::uint64_t state = 0; // engine state of the last value made
    std::uint64_t blockState = 0; // engine state of the value before block[0]
    std::uint64_t made = 0; // values made since the seed
    FillFunction fill = FillPlain<false>;

    // The job.
    bool busy = false;
    EngineJob job;
    bool global = false;
    std::int32_t games = 0;
    std::int32_t stop = 0;
    std::int32_t nextSample = 0;
    std::int32_t nextEvolve = 0; // past the last game when the job has no Evolve
    std::int32_t reported = 0;
    std::int64_t moves = 0;
    std::array<std::int32_t, StrategyCount> pool {}; // Evolve's, as the model holds it
    std::int32_t poolSize = 0;
    std::int32_t noiseBelow = 0; // as the model holds it; 0 without noise
    std::size_t valuesPerGame = 5; // at most, further redraws aside
    TableKey tableKey;
    std::shared_ptr<const OutcomeTable> table; // keeps `outcome` alive
    // The last tables this lane took from the shared cache, whose lock it would otherwise
    // take at every unit of a sweep whose neighbouring conditions differ in memory,
    // payoffs or noise.
    std::array<std::pair<TableKey, std::shared_ptr<const OutcomeTable>>, 4> recent {};
    std::size_t recentNext = 0;
    bool flipsMade = false; // a noisy job wrote flip bytes that a job without noise must clear

    // The values' bytes in [0, end), and from FlipsAt on their flip bytes: with noise,
    // FlipBits for a value that flips a move it is drawn for; without, all 0 (a lane
    // without noise may be played by the noisy loop, which applies its flips).
    alignas(64) std::array<std::uint8_t, FlipsAt + BlockValues> block {};

    // At least `need` values from pos on.
    void ensure(std::size_t need)
    {
        if (end - pos < need)
            refill();
    }
    void refill()
    {
        const std::size_t left = end - pos;
        blockState = Advance(blockState, pos);
        std::memmove(block.data(), block.data() + pos, left);
        if (noiseBelow > 0)
            std::memmove(block.data() + FlipsAt, block.data() + FlipsAt + pos, left);
        const std::size_t count = BlockValues - left;
        CompleteBits(block.data() + left, std::min<std::size_t>(left, 2), state, count);
        state = fill(state, block.data() + left, block.data() + FlipsAt + left, count, noiseBelow);
        made += count;
        pos = 0;
        end = BlockValues;
    }
    std::uint64_t draws() const { return made - (end - pos); }

    // The values a game draws after its pair, for agent i's strategy.
    void setDraws(int i)
    {
        const std::uint8_t draws = TheDecisionDraws()[static_cast<std::size_t>(agents[static_cast<std::size_t>(i)] >> 5)];
        const auto at = static_cast<std::size_t>(4 * i);
        std::fill_n(drawsFirst.begin() + at, 4, static_cast<std::uint8_t>(draws + (noiseBelow > 0 ? 2 : 0)));
        std::fill_n(drawsSecond.begin() + at, 4, draws);
    }

    // Starts `job` the way PlayReplicate starts it, with the model's own start-up
    // (seed, empty population, agents in slot order); its first sample is due at once.
    void start(EngineJob&& next, SweepEngine::Fill fillWith)
    {
        CheckReplicate(next.condition, next.every);
        SimState s;
        NullWindow w;
        StartReplicate(s, w, next.condition, next.seed);
        pool = s.EvolvePool;
        poolSize = s.EvolvePoolSize;
        noiseBelow = s.NoiseBelow;
        const bool noisy = noiseBelow > 0;
        valuesPerGame = noisy ? MostValuesPerGame : 5;

        job = std::move(next);
        global = job.condition.globalMemory();
        const TableKey key { s.Payoffs, global, noisy };
        if (!table || !(tableKey == key)) {
            const auto seen = std::find_if(
                recent.begin(), recent.end(), [&](const auto& r) { return r.second && r.first == key; });
            if (seen != recent.end()) {
                table = seen->second;
            } else {
                table = Tables().get(key);
                recent[recentNext++ % recent.size()] = { key, table };
            }
            tableKey = key;
        }
        outcome = table.get();
        fill = FillOf(fillWith, noisy);
        if (!noisy && flipsMade)
            std::fill(block.begin() + FlipsAt, block.end(), std::uint8_t { 0 });
        flipsMade = noisy;
        agents.fill(0);
        for (int i = 0; i < AgentCount; ++i) {
            const auto k = static_cast<std::size_t>(i);
            const TAgent& a = s.Agents[k];
            agents[k]
                = Encode(global, { a.Strategy, a.LastMove, a.PrevMove, s.GlobalLast[k], s.GlobalPrev[k] });
            tallies[k] = static_cast<std::uint32_t>(a.Score);
            setDraws(i);
        }
        std::fill(tallies.begin() + AgentCount, tallies.end(), std::uint64_t { std::numeric_limits<std::int32_t>::max() });
        made = s.Random.draws();
        const Jump jump = JumpOf(made);
        state = jump.mul * job.seed + jump.inc;
        blockState = state;
        pos = 0;
        end = 0;
        games = 0;
        reported = 0;
        cooperativeBefore = 0;
        moves = 0;
        nextSample = std::min(job.every, job.condition.games);
        nextEvolve = job.condition.evolve ? job.condition.evolveEvery : job.condition.games + 1;
        computeStop();
        busy = true;
    }

    // The next game the batches stop at: a sample, a progress update and cancel check
    // (every ReportInterval games), or an Evolve step, as PlayReplicate stops.
    void computeStop()
    {
        stop = std::min({ nextSample, games - games % ReportInterval + ReportInterval, nextEvolve });
    }

    std::int32_t score(int i) const { return static_cast<std::int32_t>(tallies[static_cast<std::size_t>(i)]); }
    std::int64_t cooperativeMade() const
    {
        std::int64_t made = 0;
        for (int i = 0; i < AgentCount; ++i)
            made += static_cast<std::int64_t>(tallies[static_cast<std::size_t>(i)] >> CooperatedShift);
        return made;
    }

    Sample sample() const
    {
        Sample s;
        s.games = games;
        for (int i = 0; i < AgentCount; ++i) {
            const int code = agents[static_cast<std::size_t>(i)] >> 5;
            ++s.counts[static_cast<std::size_t>(code)];
            s.scoreSums[static_cast<std::size_t>(code)] += score(i);
        }
        s.cooperativeMoves = cooperativeMade() - cooperativeBefore;
        s.moves = moves;
        return s;
    }

    // RankByScore ranks by descending score, equal scores by ascending index: last is
    // the lowest score, of those the highest index (two loops the compiler makes vector
    // loops of). Then Evolve's draws: the code, and the new strategy's own draws.
    void evolve()
    {
        std::array<std::int32_t, TallySlots> scores {};
        for (std::size_t i = 0; i < scores.size(); ++i)
            scores[i] = static_cast<std::int32_t>(tallies[i]);
        std::int32_t low = scores[0];
        for (std::size_t i = 0; i < scores.size(); ++i)
            low = scores[i] < low ? scores[i] : low;
        int found = 0;
        for (std::size_t i = 0; i < scores.size(); ++i)
            found = scores[i] == low ? static_cast<int>(i) : found;
        const int last = std::min(found, AgentCount - 1); // when every score is the highest
        ensure(3);
        // v mod the pool's size is wanted once per Evolve step: made here again, rather
        // than for every value in the blocks.
        const std::uint32_t drawn
            = ValueOf(Advance(blockState, pos + 1)) % static_cast<std::uint32_t>(poolSize);
        const std::int32_t code = pool[drawn];
        const std::uint8_t start = TheStarts()[static_cast<std::size_t>(code * 4 + (block[pos] & 3))];
        pos += 1 + (start >> 2);
        std::uint8_t& byte = agents[static_cast<std::size_t>(last)];
        Decoded d = Decode(global, byte);
        d.strategy = code;
        d.last = start & 1;
        d.prev = (start >> 1) & 1;
        byte = Encode(global, d);
        setDraws(last);
    }
};

namespace {

// The pair's second agent drew the first's index again: draw again until it differs,
// as PlayGame does, keeping room for the `games` games left in the batch (this one
// included). Returns the position after the pair.
[[gnu::noinline]] const std::uint8_t* Redraw(
    SweepEngine::Lane& lane, const std::uint8_t* at, unsigned a, std::int32_t games)
{
    unsigned b = a;
    while (b == a) {
        lane.pos = static_cast<std::size_t>(at - lane.block.data());
        lane.ensure(lane.valuesPerGame * static_cast<std::size_t>(games) + 4);
        at = lane.block.data() + lane.pos;
        b = *at++ >> 2;
    }
    return at;
}

// The flip bytes of the two values before `after`, A's in bits 0..7 and B's in 8..15.
inline std::uint32_t FlipsBefore(const std::uint8_t* after)
{
    const std::uint8_t* flips = after + FlipsAt - 2;
    if constexpr (std::endian::native == std::endian::little) {
        std::uint16_t word = 0;
        std::memcpy(&word, flips, sizeof word);
        return word;
    } else {
        return std::uint32_t { flips[0] } | (std::uint32_t { flips[1] } << 8);
    }
}

// One game on lane L under its table T, whose next value is at `at`, with `games` games
// left in the batch (this one included); moves `at` past the game's values.
//
// The chain from one game to the next is short: the next game's position follows from
// the pair's bytes through the drawn counts, not through the outcome. With noise the
// flips of the lane's noise values (the two values before the game's end; a lane
// without noise has flip bytes of 0) turn the moves as decided into the moves as
// played before the points are taken.
template <bool Noisy>
[[gnu::always_inline]] inline void PlayOne(
    SweepEngine::Lane& L, const OutcomeTable& T, const std::uint8_t*& at, std::int32_t games)
{
    const unsigned first = at[0];
    const unsigned a = first >> 2;
    // The pair's second agent, drawn again at once when it is the first (one game in
    // 25) without a branch, which would be mispredicted as often.
    const std::size_t same = (first ^ at[1]) < 4;
    unsigned second = at[1 + same];
    const std::uint8_t* next = at + 2 + same;
    unsigned b = second >> 2;
    if (a == b) [[unlikely]] {
        next = Redraw(L, next, a, games);
        second = next[-1];
        b = second >> 2;
    }
    const std::uint8_t* after = next + L.drawsFirst[first] + L.drawsSecond[second];
    std::uint32_t e = T.entry[((L.agents[a] & ~3u) << 6) | (L.agents[b] & ~3u) | (second & 3u)];
    if constexpr (Noisy)
        e ^= FlipsBefore(after);
    L.agents[a] = static_cast<std::uint8_t>(e);
    L.agents[b] = static_cast<std::uint8_t>(e >> 8);
    const std::uint64_t* points = T.points.data() + (e & MoveBits);
    L.tallies[a] += points[PointsA];
    L.tallies[b] += points[PointsB];
    at = after;
}

// `games` games on each of the lanes, interleaved game by game. Each lane has room for
// the batch (BatchGames at most) in its block. Per lane the position in the block is
// kept in a local, written back at the end; with Same the lanes are the engine's own
// array in order, reached from one pointer, and share one table, so that all of it can
// stay in registers.
template <bool Noisy, bool Same, std::size_t... I>
[[gnu::noinline]] void PlayBatch(
    SweepEngine::Lane* const* lanes, std::int32_t games, std::index_sequence<I...>)
{
    SweepEngine::Lane* const base = lanes[0];
    SweepEngine::Lane* const lane[] = { (Same ? base + I : lanes[I])... };
    const OutcomeTable* const shared = base->outcome;
    const OutcomeTable* const table[] = { (Same ? shared : lanes[I]->outcome)... };
    const std::uint8_t* at[] = { (lane[I]->block.data() + lane[I]->pos)... };
    for (std::int32_t g = 0; g < games; ++g)
        (PlayOne<Noisy>(*lane[I], *table[I], at[I], games - g), ...);
    ((lane[I]->pos = static_cast<std::size_t>(at[I] - lane[I]->block.data())), ...);
}

template <bool Noisy, bool Same, std::size_t... N>
void PlayBatchOf(SweepEngine::Lane* const* lanes, int count, std::int32_t games, std::index_sequence<N...>)
{
    // The batch of count lanes: N + 1 == count for one of them.
    static_cast<void>(((N + 1 == static_cast<std::size_t>(count)
                           ? (PlayBatch<Noisy, Same>(lanes, games, std::make_index_sequence<N + 1>()), true)
                           : false)
        || ...));
}

template <bool Noisy>
void PlayBatchOf(SweepEngine::Lane* const* lanes, int count, bool same, std::int32_t games)
{
    if (same)
        PlayBatchOf<Noisy, true>(lanes, count, games, std::make_index_sequence<SweepEngine::MaxLanes>());
    else
        PlayBatchOf<Noisy, false>(lanes, count, games, std::make_index_sequence<SweepEngine::MaxLanes>());
}

} // namespace

SweepEngine::SweepEngine(int lanes)
    : m_lanes(std::clamp(lanes, 1, MaxLanes))
    , m_lane(std::make_unique<Lane[]>(static_cast<std::size_t>(m_lanes)))
{
    // The window's game, made before the first job rather than during it.
    TheStarts();
    Tables().get({ DefaultPayoffs, false, false });
    Tables().get({ DefaultPayoffs, true, false });
}

SweepEngine::~SweepEngine() = default;

std::vector<SweepEngine::Fill> SweepEngine::fillsAvailable()
{
    return FillsAvailable();
}

void SweepEngine::allowFill(Fill widest)
{
    g_fillAllowed.store(static_cast<int>(widest));
}

SweepEngine::Fill SweepEngine::fillUsed()
{
    return ChosenFill();
}

const char* SweepEngine::fillName(Fill fill)
{
    switch (fill) {
    case Fill::Avx2:
        return "AVX2";
    case Fill::Avx512:
        return "AVX-512";
    default:
        return "plain";
    }
}

LaneState SweepEngine::laneState(int lane) const
{
    const Lane& l = m_lane[static_cast<std::size_t>(lane)];
    LaneState s;
    for (int i = 0; i < AgentCount; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const Decoded d = Decode(l.global, l.agents[k]);
        s.agents[k] = { d.strategy, l.score(i), d.last, d.prev };
        s.globalLast[k] = d.globalLast;
        s.globalPrev[k] = d.globalPrev;
    }
    s.games = l.games;
    s.draws = l.draws();
    const Jump jump = JumpOf(s.draws);
    std::uint64_t state = jump.mul * l.job.seed + jump.inc;
    for (std::int32_t& v : s.nextValues) {
        state = Mul * state + Inc;
        v = static_cast<std::int32_t>(ValueOf(state));
    }
    return s;
}

// One loop of three steps: start jobs on free lanes, play a batch on every busy lane,
// then do what PlayReplicate does between its runs of games. Kept whole, long as it
// is: the steps share `playing` and `ask`, return from inside, and the last one
// runs every few dozen games on every lane, so it stays in this loop rather than
// behind a call.
bool SweepEngine::run(const EngineCallbacks& callbacks, const ReplicateHooks& hooks)
{
    const Fill fill = ChosenFill();
    int playing = 0;
    bool ask = true; // a lane is free and the source may have a job for it

    while (true) {
        for (int i = 0; ask && i < m_lanes; ++i) {
            if (m_lane[static_cast<std::size_t>(i)].busy)
                continue;
            std::optional<EngineJob> job = callbacks.next ? callbacks.next(playing) : std::nullopt;
            if (!job)
                break;
            Lane& lane = m_lane[static_cast<std::size_t>(i)];
            lane.start(std::move(*job), fill);
            ++playing;
            if (callbacks.sample)
                callbacks.sample(lane.job.tag, i, lane.sample());
        }
        ask = false;
        if (playing == 0)
            return true;

        Lane* active[MaxLanes];
        int count = 0;
        std::int32_t games = BatchGames;
        bool noisy = false;
        // Every lane busy, so that the active lanes are the array in order, and one table.
        bool same = playing == m_lanes;
        for (int i = 0; i < m_lanes; ++i) {
            Lane& lane = m_lane[static_cast<std::size_t>(i)];
            if (lane.busy) {
                active[count++] = &lane;
                games = std::min(games, lane.stop - lane.games);
                noisy = noisy || lane.noiseBelow > 0;
                same = same && lane.outcome == m_lane[0].outcome;
            }
        }
        for (int i = 0; i < count; ++i)
            active[i]->ensure(active[i]->valuesPerGame * static_cast<std::size_t>(games) + 4);
        if (noisy)
            PlayBatchOf<true>(active, count, same, games);
        else
            PlayBatchOf<false>(active, count, same, games);

        // What PlayReplicate does between its runs of games, in its order.
        for (int i = 0; i < m_lanes; ++i) {
            Lane& lane = m_lane[static_cast<std::size_t>(i)];
            if (!lane.busy)
                continue;
            lane.games += games;
            lane.moves += 2 * std::int64_t { games };
            if (lane.games != lane.stop)
                continue;
            const std::int32_t total = lane.job.condition.games;
            if (lane.games == lane.nextEvolve) {
                lane.evolve();
                lane.nextEvolve += lane.job.condition.evolveEvery;
            }
            if (lane.games == lane.nextSample) {
                if (callbacks.sample) {
                    const Sample taken = lane.sample();
                    callbacks.sample(lane.job.tag, i, taken);
                    lane.cooperativeBefore += taken.cooperativeMoves;
                } else {
                    lane.cooperativeBefore = lane.cooperativeMade();
                }
                lane.moves = 0;
                lane.nextSample
                    = total - lane.nextSample > lane.job.every ? lane.nextSample + lane.job.every : total;
            }
            if (lane.games % ReportInterval == 0) {
                if (hooks.gamesDone)
                    hooks.gamesDone->fetch_add(lane.games - lane.reported, std::memory_order_relaxed);
                lane.reported = lane.games;
                if (hooks.cancel && hooks.cancel->load(std::memory_order_relaxed))
                    return false;
            }
            if (lane.games == total) {
                if (hooks.gamesDone)
                    hooks.gamesDone->fetch_add(lane.games - lane.reported, std::memory_order_relaxed);
                lane.busy = false;
                --playing;
                ask = true;
                if (callbacks.finished)
                    callbacks.finished(lane.job.tag);
            } else {
                lane.computeStop();
            }
        }
    }
}

} // namespace velmora::experiment
