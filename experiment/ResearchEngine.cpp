// SPDX-License-Identifier: MIT
#include "experiment/ResearchEngine.h"

#include "experiment/ResearchReplicate.h"

#include "model/Research.h"
#include "model/Rules.h"
#include "model/Strategies.h"
#include "model/Types.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmora::experiment {

namespace {

// --- Random values ----------------------------------------------------------------
//
// The model's engine stepped on its own state, so that values can be made in blocks of
// any length: state' = a * state + c modulo 2^64, value = the top 31 bits.
using Engine = RandomSource::Engine;
static_assert(Engine::modulus == 0, "the engine works modulo 2^64");
constexpr std::uint64_t Mul = Engine::multiplier;
constexpr std::uint64_t Inc = Engine::increment;
constexpr int ValueShift = std::bit_width(Engine::max()) - 31;

struct Jump
{
    std::uint64_t mul = 1;
    std::uint64_t inc = 0;
};
constexpr Jump Then(Jump first, Jump second)
{
    return { second.mul * first.mul, second.mul * first.inc + second.inc };
}
// The step of k values at once.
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

// v mod n for v < 2^31 by one multiplication with m = ceil(2^s / n), s = 31 + L,
// 2^L >= n: with e = m n - 2^s < n <= 2^L, v e < 2^s, so floor(v m / 2^s) is
// floor(v / n) exactly; and m <= 2^32, so v m fits in 64 bits.
struct Divisor
{
    std::uint32_t n = 2;
    std::uint32_t shift = 32;
    std::uint64_t m = 0;

    explicit Divisor(std::uint32_t d = 2)
        : n(d)
        , shift(31 + static_cast<std::uint32_t>(std::bit_width(d - 1)))
        , m(((std::uint64_t { 1 } << shift) + d - 1) / d)
    { }
    std::uint32_t residue(std::uint32_t v) const
    {
        return v - n * static_cast<std::uint32_t>((std::uint64_t { v } * m) >> shift);
    }
};

// Makes `count` values after `state` (the state of the value before them) into `out`,
// and their residues mod the divisor's n into `residues`; returns the state of the
// last one. Four independent steps at a time, so that the multiplications overlap.
std::uint64_t FillPlain(
    std::uint64_t state, std::uint32_t* out, std::uint16_t* residues, std::size_t count, const Divisor& d)
{
    constexpr Jump J1 = JumpOf(1), J2 = JumpOf(2), J3 = JumpOf(3), J4 = JumpOf(4);
    const auto put = [&](std::size_t at, std::uint32_t v) {
        out[at] = v;
        residues[at] = static_cast<std::uint16_t>(d.residue(v));
    };
    std::size_t i = 0;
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
    return state;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(VELMORA_PLAIN_ONLY)
#define VELMORA_RESEARCH_WIDE_FILL 1

// GCC 12 up to 12.2 takes the "undefined" source operand of its own unmasked AVX-512
// intrinsics for an uninitialised variable.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Eight values of the states in `x`, and their residues, into `out` and `residues`.
__attribute__((always_inline, target("avx512f,avx512dq"))) inline void PutAvx512(
    __m512i x, std::uint32_t* out, std::uint16_t* residues, __m512i m, __m512i n, __m128i shift)
{
    const __m512i v = _mm512_srli_epi64(x, ValueShift);
    const __m512i q = _mm512_srl_epi64(_mm512_mullo_epi64(v, m), shift);
    const __m512i r = _mm512_sub_epi64(v, _mm512_mullo_epi64(q, n));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_cvtepi64_epi32(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(residues), _mm512_cvtepi64_epi16(r));
}

// The same values and residues 16 at a time in two registers of eight states, with
// AVX-512's 64-bit multiplication (each value, below 2^31, times m fits in 64 bits);
// the tail by the plain loop.
__attribute__((target("avx512f,avx512dq"))) std::uint64_t FillAvx512(
    std::uint64_t state, std::uint32_t* out, std::uint16_t* residues, std::size_t count, const Divisor& d)
{
    constexpr Jump J16 = JumpOf(16);
    std::size_t i = 0;
    if (count >= 16) {
        alignas(64) std::array<std::uint64_t, 16> start {};
        for (std::size_t k = 0; k < 16; ++k) {
            const Jump j = JumpOf(k + 1);
            start[k] = j.mul * state + j.inc;
        }
        __m512i lo = _mm512_load_si512(start.data());
        __m512i hi = _mm512_load_si512(start.data() + 8);
        const __m512i mul = _mm512_set1_epi64(static_cast<long long>(J16.mul));
        const __m512i inc = _mm512_set1_epi64(static_cast<long long>(J16.inc));
        const __m512i m = _mm512_set1_epi64(static_cast<long long>(d.m));
        const __m512i n = _mm512_set1_epi64(static_cast<long long>(d.n));
        const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(d.shift));
        for (; i + 16 <= count; i += 16) {
            PutAvx512(lo, out + i, residues + i, m, n, shift);
            PutAvx512(hi, out + i + 8, residues + i + 8, m, n, shift);
            lo = _mm512_add_epi64(_mm512_mullo_epi64(lo, mul), inc);
            hi = _mm512_add_epi64(_mm512_mullo_epi64(hi, mul), inc);
        }
        const Jump made = JumpOf(i);
        state = made.mul * state + made.inc;
    }
    return FillPlain(state, out + i, residues + i, count - i, d);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool HasAvx512()
{
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    return has;
}
#endif

using FillFunction = std::uint64_t (*)(
    std::uint64_t state, std::uint32_t* out, std::uint16_t* residues, std::size_t count, const Divisor& d);

std::atomic<bool> g_wideAllowed { true };

FillFunction ChosenFill()
{
#ifdef VELMORA_RESEARCH_WIDE_FILL
    if (g_wideAllowed.load() && HasAvx512())
        return FillAvx512;
#endif
    return FillPlain;
}

// --- Agents and decisions -----------------------------------------------------------
//
// An agent is one byte: bits 4..7 its strategy index. Under Local and Global memory the
// low bits are the view an opponent's decision reads of it, in pairview's bits: bit 0
// set (Met: these memories always have a move to answer), bit 3 its own latest move
// against anybody (D set), and bits 1 and 2 the latest move and the one before that its
// opponents see of it: under Local memory its own record (so bit 1 equals bit 3), under
// Global the slot's history. So A's view of B is (A & 0xF9) | (B & 6), strategy
// included: the index of A's decision. A game's move m sets bits 3 and 1 to m and bit 2
// to the old bit 1 under both memories. Under memory per pair the byte holds only the
// strategy, and the views are in the lane's matrix.
constexpr std::uint32_t StrategyShift = 4;
constexpr std::uint32_t OwnBits = 0xF9; // strategy, Met, own latest move
constexpr std::uint32_t SeenBits = 6; // what the opponent sees

std::uint8_t AgentByte(
    std::int32_t strategy, std::int32_t ownLast, std::int32_t seenLast, std::int32_t seenPrev)
{
    return static_cast<std::uint8_t>((strategy << StrategyShift) | pairview::Met
        | (ownLast == Defect ? pairview::OwnLastD : 0) | (seenLast == Defect ? pairview::OppLastD : 0)
        | (seenPrev == Defect ? pairview::OppPrevD : 0));
}

// An agent's byte after its move m, at (byte << 1) | m: a look-up rather than the five
// operations that make it.
struct Afterwards
{
    std::array<std::uint8_t, 512> byte {};
    constexpr Afterwards()
    {
        for (std::uint32_t k = 0; k < byte.size(); ++k) {
            const std::uint32_t old = k >> 1;
            const std::uint32_t move = k & 1;
            byte[k]
                = static_cast<std::uint8_t>((old & 0xF1u) | (move << 3) | (move << 1) | ((old & 2u) << 1));
        }
    }
};
constexpr Afterwards After;

// A decision by strategy and view: bits 0..31 a threshold t, bits 32..36 a shift h,
// bit 40 whether a value is drawn. The move is D when (value << h) >= t, read from the
// next value whether drawn or not: a drawn chance has h = 0 and t its ChanceBelow; a
// drawn lowest bit (Random) h = 31 and t = 2^31; a move without a draw t = 0 (D) or
// 2^31 (C, every value being below 2^31).
constexpr int DrawShift = 40;
constexpr std::uint64_t DrawBit = std::uint64_t { 1 } << DrawShift;
constexpr std::uint64_t AlwaysD = 0;
constexpr std::uint64_t AlwaysC = std::uint64_t { 1 } << 31;
constexpr std::uint64_t DrawnBit = DrawBit | (std::uint64_t { 31 } << 32) | (std::uint64_t { 1 } << 31);

constexpr std::uint64_t ChanceEntry(std::int64_t below)
{
    if (!ChanceDraws(below))
        return below == 0 ? AlwaysD : AlwaysC;
    return DrawBit | static_cast<std::uint64_t>(below);
}

// What ResearchMove decides, as entries: in the order it reads the rule.
std::uint64_t DecisionEntry(const StrategyRule& rule, std::uint32_t view)
{
    const bool met = (view & pairview::Met) != 0;
    const std::int32_t ownLast = (view & pairview::OwnLastD) != 0 ? Defect : Cooperate;
    const std::int32_t oppLast = (view & pairview::OppLastD) != 0 ? Defect : Cooperate;
    const std::int32_t oppPrev = (view & pairview::OppPrevD) != 0 ? Defect : Cooperate;
    if (!rule.memoryOne()) {
        if (rule.legacy == StrategyRandom)
            return DrawnBit;
        if (!met)
            return rule.opening() == Defect ? AlwaysD : AlwaysC;
        const unsigned situation = unsigned { ownLast == Cooperate } | (unsigned { oppLast == Defect } << 1)
            | (unsigned { oppLast == Defect && oppPrev == Defect } << 2);
        const bool defects
            = ((rules::DeterministicRules >> (8 * static_cast<unsigned>(rule.legacy) + situation)) & 1) != 0;
        return defects ? AlwaysD : AlwaysC;
    }
    if (!met)
        return ChanceEntry(rule.below[0]);
    return ChanceEntry(rule.below[static_cast<std::size_t>(1 + 2 * ownLast + oppLast)]);
}

// --- Evolve -------------------------------------------------------------------------

// The slot of the lowest of the `n` scores, of equal ones the highest: the lowest
// first, then the last slot that holds it.
std::uint32_t LastRankedPlain(const std::int32_t* scores, std::uint32_t n)
{
    std::int32_t low = scores[0];
    for (std::uint32_t i = 1; i < n; ++i)
        low = std::min(low, scores[i]);
    std::uint32_t last = n - 1;
    while (scores[last] != low)
        --last;
    return last;
}

#ifdef VELMORA_RESEARCH_WIDE_FILL
// The same eight scores at a time: under 1000 agents Evolve's look at every score would
// otherwise cost more than the games between two steps.
__attribute__((target("avx2"))) std::uint32_t LastRankedAvx2(const std::int32_t* scores, std::uint32_t n)
{
    if (n < 16)
        return LastRankedPlain(scores, n);
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(scores));
    std::uint32_t i = 8;
    for (; i + 8 <= n; i += 8)
        low = _mm256_min_epi32(low, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(scores + i)));
    // The last eight, overlapping the ones before when n is no multiple of 8.
    low = _mm256_min_epi32(low, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(scores + n - 8)));
    __m128i half = _mm_min_epi32(_mm256_castsi256_si128(low), _mm256_extracti128_si256(low, 1));
    half = _mm_min_epi32(half, _mm_shuffle_epi32(half, 0x4E));
    half = _mm_min_epi32(half, _mm_shuffle_epi32(half, 0xB1));
    const __m256i lowest = _mm256_broadcastd_epi32(half);
    // From the end, eight slots at a time (the first eight last, overlapping).
    for (std::uint32_t from = n; from > 0;) {
        const std::uint32_t at = from >= 8 ? from - 8 : 0;
        const __m256i equal
            = _mm256_cmpeq_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(scores + at)), lowest);
        const auto mask = static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(equal)));
        if (mask != 0)
            return at + 31 - static_cast<std::uint32_t>(std::countl_zero(mask));
        from = at;
    }
    return 0; // not reached: the lowest score is one of them
}
#endif

using RankFunction = std::uint32_t (*)(const std::int32_t* scores, std::uint32_t n);

RankFunction ChosenRank()
{
#ifdef VELMORA_RESEARCH_WIDE_FILL
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (g_wideAllowed.load() && avx2)
        return LastRankedAvx2;
#endif
    return LastRankedPlain;
}

// --- The Moran step's fitness -------------------------------------------------------

// Linear fitness 1 - w + w pi of `n` agents, pi = (score - base) / max(games, 1) (an
// agent without games has 0 points, and 0 / 1 is the model's 0): the model's
// operations one by one, each rounded as it rounds them, so the loop may be vector
// code but must not fuse the multiplication and the addition.
[[gnu::always_inline]] inline void LinearFitnessOf(const std::int32_t* scores, const std::int32_t* base,
    const std::int32_t* games, std::uint32_t n, double w, double* out)
{
    const double constant = 1 - w;
    for (std::uint32_t i = 0; i < n; ++i) {
        const double pi
            = static_cast<double>(scores[i] - base[i]) / static_cast<double>(std::max(games[i], 1));
        out[i] = constant + w * pi;
    }
}

void LinearFitnessPlain(const std::int32_t* scores, const std::int32_t* base, const std::int32_t* games,
    std::uint32_t n, double w, double* out)
{
    LinearFitnessOf(scores, base, games, n, w, out);
}

using FitnessFunction = void (*)(const std::int32_t* scores, const std::int32_t* base,
    const std::int32_t* games, std::uint32_t n, double w, double* out);

#ifdef VELMORA_RESEARCH_WIDE_FILL
// Four agents at a time, each operation the scalar one's on four lanes (no fused
// multiply-add); the tail by the plain loop.
__attribute__((target("avx2"))) void LinearFitnessAvx2(const std::int32_t* scores, const std::int32_t* base,
    const std::int32_t* games, std::uint32_t n, double w, double* out)
{
    const __m256d constant = _mm256_set1_pd(1 - w);
    const __m256d weight = _mm256_set1_pd(w);
    const __m128i one = _mm_set1_epi32(1);
    std::uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i points = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(scores + i)),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i)));
        const __m128i played
            = _mm_max_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(games + i)), one);
        const __m256d pi = _mm256_div_pd(_mm256_cvtepi32_pd(points), _mm256_cvtepi32_pd(played));
        _mm256_storeu_pd(out + i, _mm256_add_pd(constant, _mm256_mul_pd(weight, pi)));
    }
    LinearFitnessOf(scores + i, base + i, games + i, n - i, w, out + i);
}
#endif

// Eight agents at a time with AVX-512, whose division takes twice the agents of AVX2's
// in about the same time. The multiplication and the addition carry their rounding
// (to nearest, the default) explicitly, which keeps the compiler from fusing them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f"))) void LinearFitnessAvx512(const std::int32_t* scores,
    const std::int32_t* base, const std::int32_t* games, std::uint32_t n, double w, double* out)
{
    constexpr int Nearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    const __m512d constant = _mm512_set1_pd(1 - w);
    const __m512d weight = _mm512_set1_pd(w);
    const __m256i one = _mm256_set1_epi32(1);
    std::uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i points
            = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(scores + i)),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i)));
        const __m256i played
            = _mm256_max_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(games + i)), one);
        const __m512d pi
            = _mm512_div_round_pd(_mm512_cvtepi32_pd(points), _mm512_cvtepi32_pd(played), Nearest);
        _mm512_storeu_pd(
            out + i, _mm512_add_round_pd(constant, _mm512_mul_round_pd(weight, pi, Nearest), Nearest));
    }
    LinearFitnessOf(scores + i, base + i, games + i, n - i, w, out + i);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

FitnessFunction ChosenFitness()
{
#ifdef VELMORA_RESEARCH_WIDE_FILL
    if (g_wideAllowed.load() && __builtin_cpu_supports("avx512f"))
        return LinearFitnessAvx512;
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (g_wideAllowed.load() && avx2)
        return LinearFitnessAvx2;
#endif
    return LinearFitnessPlain;
}

// Exp fitness: FitnessExp(w pi) of each agent whose games changed since its fitness was
// last made (its games differ from fitGames, which then takes them): pi, and so the
// fitness, changes only with a game or an update, and under 1000 agents only one in
// five plays between two updates 100 games apart.
using ExpFitnessFunction = void (*)(const std::int32_t* scores, const std::int32_t* base,
    const std::int32_t* games, std::int32_t* fitGames, std::uint32_t n, double w, double* out);

void ExpFitnessPlain(const std::int32_t* scores, const std::int32_t* base, const std::int32_t* games,
    std::int32_t* fitGames, std::uint32_t n, double w, double* out)
{
    for (std::uint32_t i = 0; i < n; ++i) {
        if (fitGames[i] != games[i]) {
            const double pi
                = static_cast<double>(scores[i] - base[i]) / static_cast<double>(std::max(games[i], 1));
            out[i] = FitnessExp(w * pi);
            fitGames[i] = games[i];
        }
    }
}

#ifdef VELMORA_RESEARCH_WIDE_FILL
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// FitnessExp on the eight lanes of each of `x`'s registers, in place: its operations in
// its order, each rounded on its own (explicit rounding keeps the compiler from fusing a
// multiplication and an addition); max and min with the bound first keep a NaN as the
// scalar comparisons keep it. Step by step over the registers, whose chains are apart.
template <std::size_t Count>
__attribute__((always_inline, target("avx512f"))) inline void FitnessExpAvx512(__m512d (&x)[Count])
{
    using namespace fitnessexp;
    constexpr int Nearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    const __m512d shifter = _mm512_set1_pd(Shifter);
    const __m512i shifterBits = _mm512_set1_epi64(static_cast<long long>(std::bit_cast<std::uint64_t>(Shifter)));
    const __m512i bias = _mm512_set1_epi64(static_cast<long long>(ExponentBias));
    __m512d t[Count];
    __m512d r[Count];
    __m512d p[Count];
    for (std::size_t j = 0; j < Count; ++j) {
        const __m512d v = _mm512_min_pd(_mm512_set1_pd(Most), _mm512_max_pd(_mm512_set1_pd(Least), x[j]));
        t[j] = _mm512_add_round_pd(_mm512_mul_round_pd(v, _mm512_set1_pd(InvLn2), Nearest), shifter, Nearest);
        const __m512d kd = _mm512_sub_round_pd(t[j], shifter, Nearest);
        r[j] = _mm512_sub_round_pd(
            _mm512_sub_round_pd(v, _mm512_mul_round_pd(kd, _mm512_set1_pd(Ln2Hi), Nearest), Nearest),
            _mm512_mul_round_pd(kd, _mm512_set1_pd(Ln2Lo), Nearest), Nearest);
        p[j] = _mm512_set1_pd(Coefficient[Degree]);
    }
    for (int c = Degree - 1; c >= 0; --c) {
        const __m512d coefficient = _mm512_set1_pd(Coefficient[static_cast<std::size_t>(c)]);
        for (std::size_t j = 0; j < Count; ++j)
            p[j] = _mm512_add_round_pd(_mm512_mul_round_pd(p[j], r[j], Nearest), coefficient, Nearest);
    }
    for (std::size_t j = 0; j < Count; ++j) {
        const __m512i k = _mm512_sub_epi64(_mm512_castpd_si512(t[j]), shifterBits);
        const __m512i half = _mm512_srai_epi64(k, 1);
        const __m512d low = _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_add_epi64(half, bias), MantissaBits));
        const __m512d high = _mm512_castsi512_pd(
            _mm512_slli_epi64(_mm512_add_epi64(_mm512_sub_epi64(k, half), bias), MantissaBits));
        x[j] = _mm512_mul_round_pd(_mm512_mul_round_pd(p[j], low, Nearest), high, Nearest);
    }
}

// Sixteen agents at a time: those whose games changed are packed (slot, points, games)
// into a list; then 32 of the list at a time get FitnessExp(w pi), pi as
// LinearFitnessAvx512 makes it, in four registers whose operations interleave (one
// register's Horner chain alone would wait on each step), and are stored to their slots.
__attribute__((target("avx512f"))) void ExpFitnessAvx512(const std::int32_t* scores, const std::int32_t* base,
    const std::int32_t* games, std::int32_t* fitGames, std::uint32_t n, double w, double* out)
{
    constexpr int Nearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    constexpr std::uint32_t Group = 32;
    // Room for a whole group read past the last one packed, those entries 0 (pi 0).
    alignas(64) std::array<std::int32_t, MaxAgents + Group> slot;
    alignas(64) std::array<std::int32_t, MaxAgents + Group> points;
    alignas(64) std::array<std::int32_t, MaxAgents + Group> played;
    alignas(64) std::array<double, MaxAgents + Group> value;
    std::uint32_t count = 0;
    __m512i index = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (std::uint32_t i = 0; i < n; i += 16) {
        const __mmask16 in = n - i >= 16 ? __mmask16 { 0xFFFF } : static_cast<__mmask16>((1u << (n - i)) - 1);
        const __m512i g = _mm512_maskz_loadu_epi32(in, games + i);
        const __mmask16 changed
            = _mm512_mask_cmpneq_epi32_mask(in, g, _mm512_maskz_loadu_epi32(in, fitGames + i));
        _mm512_mask_storeu_epi32(fitGames + i, in, g);
        const __m512i pts = _mm512_sub_epi32(
            _mm512_maskz_loadu_epi32(in, scores + i), _mm512_maskz_loadu_epi32(in, base + i));
        _mm512_storeu_si512(slot.data() + count, _mm512_maskz_compress_epi32(changed, index));
        _mm512_storeu_si512(points.data() + count, _mm512_maskz_compress_epi32(changed, pts));
        _mm512_storeu_si512(played.data() + count, _mm512_maskz_compress_epi32(changed, g));
        count += static_cast<std::uint32_t>(std::popcount(static_cast<unsigned>(changed)));
        index = _mm512_add_epi32(index, _mm512_set1_epi32(16));
    }
    const __m512i zero = _mm512_setzero_si512();
    _mm512_storeu_si512(points.data() + count, zero);
    _mm512_storeu_si512(points.data() + count + 16, zero);
    _mm512_storeu_si512(played.data() + count, zero);
    _mm512_storeu_si512(played.data() + count + 16, zero);
    const __m512d weight = _mm512_set1_pd(w);
    const __m256i one = _mm256_set1_epi32(1);
    for (std::uint32_t k = 0; k < count; k += Group) {
        __m512d x[Group / 8];
        for (std::size_t j = 0; j < Group / 8; ++j) {
            const std::uint32_t at = k + 8 * static_cast<std::uint32_t>(j);
            const __m256i pts = _mm256_load_si256(reinterpret_cast<const __m256i*>(points.data() + at));
            const __m256i g
                = _mm256_max_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(played.data() + at)), one);
            const __m512d pi = _mm512_div_round_pd(_mm512_cvtepi32_pd(pts), _mm512_cvtepi32_pd(g), Nearest);
            x[j] = _mm512_mul_round_pd(weight, pi, Nearest);
        }
        FitnessExpAvx512(x);
        for (std::size_t j = 0; j < Group / 8; ++j)
            _mm512_store_pd(value.data() + k + 8 * j, x[j]);
    }
    for (std::uint32_t k = 0; k < count; ++k)
        out[slot[k]] = value[k];
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

ExpFitnessFunction ChosenExpFitness()
{
#ifdef VELMORA_RESEARCH_WIDE_FILL
    if (g_wideAllowed.load() && __builtin_cpu_supports("avx512f"))
        return ExpFitnessAvx512;
#endif
    return ExpFitnessPlain;
}

// --- Lanes --------------------------------------------------------------------------

// Games a lane plays between two looks at its events. The figures of a batch are
// counted packed in one word per strategy (points in bits 0..31, moves 32..47,
// cooperative moves 48..63), so a batch must keep every field in its bits: at most
// 2 * BatchGames moves a strategy, and 1000 points each.
constexpr std::int32_t BatchGames = 256;
static_assert(
    2 * BatchGames < (1 << 16) && std::int64_t { 2 } * BatchGames * MaxPayoff < (std::int64_t { 1 } << 32));
constexpr std::size_t BlockValues = 4096;
// The pair and one redraw, both decisions, both noise values: each read whether drawn
// or not.
constexpr std::size_t MostValuesPerGame = 7;
constexpr std::size_t Slack = 8;
static_assert(BlockValues >= MostValuesPerGame * BatchGames + Slack);

constexpr std::uint64_t MoveCounted = std::uint64_t { 1 } << 32;
constexpr std::uint64_t CooperationCounted = std::uint64_t { 1 } << 48;

} // namespace

struct ResearchEngine::Lane
{
    // Hot in the game loop.
    RankFunction lastRanked = LastRankedPlain;
    std::size_t pos = 0; // next value in the block
    std::size_t end = 0; // values made in the block
    std::int32_t noiseBelow = 0; // as the model holds it; 0 without noise
    std::uint32_t n = 0;
    std::uint8_t* pairs = nullptr; // pairMatrix's data, under memory per pair
    // By 2 * A's move + B's: the points (bits 0..31) and the packed figures of A, of B.
    std::array<std::uint64_t, 4> countA {};
    std::array<std::uint64_t, 4> countB {};
    std::array<std::uint64_t, MaxStrategies> batchFigures {}; // packed, this batch's
    alignas(64) std::array<std::uint64_t, MaxStrategies * 16> decide {};
    std::array<std::uint8_t, MaxAgents> agents {};
    std::array<std::int32_t, MaxAgents> scores {};
    // Under Moran and imitation: each agent's games since its last update (counted only
    // then), and its score at that update, so that its pi is (score - base) / games.
    std::array<std::int32_t, MaxAgents> played {};
    alignas(64) std::array<std::uint32_t, BlockValues> block {};
    alignas(64) std::array<std::uint16_t, BlockValues> residues {}; // each value's mod n
    std::uint64_t state = 0; // engine state of the last value made
    Divisor divisor;
    FillFunction fill = FillPlain;

    // The job.
    bool busy = false;
    EngineJob job;
    MemoryKind memory = MemoryKind::Local;
    std::vector<StrategyRule> rules;
    std::vector<std::int32_t> pool;
    std::vector<std::uint8_t> pairMatrix;
    std::array<StrategyFigures, MaxStrategies> figures {}; // since the last sample
    // Each strategy's agents and their summed scores, kept as games and Evolve change them.
    std::array<std::int32_t, MaxStrategies> counts {};
    std::array<std::int64_t, MaxStrategies> scoreSums {};
    std::int32_t games = 0;
    std::int32_t stop = 0;
    std::int32_t nextSample = 0;
    std::int32_t reported = 0;
    std::int64_t moves = 0;
    // The dynamics, as the model's state holds them.
    Dynamics dynamics = Dynamics::Evolve;
    Fitness fitness = Fitness::Linear;
    double selection = 0;
    std::int64_t mutationBelow = 0;
    std::array<std::int32_t, MaxAgents> baseScore {};
    // The Moran step's fitness of each agent; under exp fitness computed only when its
    // games (fitGames, -1 for none yet) changed since: pi, and so the fitness, changes
    // only with a game or an update. prefix[i] is the running sum of fitness in agent
    // order up to agent i.
    std::array<double, MaxAgents> fitnessOf {};
    std::array<std::int32_t, MaxAgents> fitGames {};
    std::array<double, MaxAgents> prefix {};
    FitnessFunction linearFitness = LinearFitnessPlain;
    ExpFitnessFunction expFitness = ExpFitnessPlain;
    // The fitness and its running sums are made for the update due now (by
    // PrepareMoran, several lanes at once); total is their sum.
    bool prepared = false;
    double total = 0;

    bool pairMemory() const { return memory == MemoryKind::Pair; }
    bool noisy() const { return noiseBelow > 0; }
    // The games of each agent are counted (for pi) only under Moran and imitation.
    bool counted() const { return dynamics != Dynamics::Evolve; }

    // At least `need` values from pos on.
    void ensure(std::size_t need)
    {
        if (end - pos < need)
            refill();
    }
    void refill()
    {
        const std::size_t left = end - pos;
        std::memmove(block.data(), block.data() + pos, left * sizeof(std::uint32_t));
        std::memmove(residues.data(), residues.data() + pos, left * sizeof(std::uint16_t));
        state = fill(state, block.data() + left, residues.data() + left, BlockValues - left, divisor);
        pos = 0;
        end = BlockValues;
    }
    std::uint32_t value() { return block[pos++]; }

    // Starts `next` the way PlayResearchReplicate starts it, through the model's own
    // start-up; its first sample is due at once.
    void start(EngineJob&& next, FillFunction fillWith, RankFunction rankWith, FitnessFunction fitnessWith,
        ExpFitnessFunction expWith)
    {
        CheckResearch(next.condition, next.every);
        ResearchState s;
        StartResearchReplicate(s, next.condition, next.seed);
        job = std::move(next);
        n = static_cast<std::uint32_t>(s.agents);
        divisor = Divisor(n);
        memory = s.memory;
        rules = s.rules;
        pool = s.pool;
        noiseBelow = s.noiseBelow;
        dynamics = s.dynamics;
        fitness = s.fitness;
        selection = s.selection;
        mutationBelow = s.mutationBelow;
        for (std::uint32_t both = 0; both < 4; ++both) {
            const auto a = static_cast<std::int32_t>(both >> 1);
            const auto b = static_cast<std::int32_t>(both & 1);
            std::int32_t payA = 0;
            std::int32_t payB = 0;
            rules::Pay(s.payoffs, a, b, payA, payB);
            countA[both]
                = MoveCounted | (a == Cooperate ? CooperationCounted : 0) | static_cast<std::uint64_t>(payA);
            countB[both]
                = MoveCounted | (b == Cooperate ? CooperationCounted : 0) | static_cast<std::uint64_t>(payB);
        }
        decide.fill(AlwaysC);
        for (std::size_t k = 0; k < rules.size(); ++k) {
            for (std::uint32_t view = 0; view < 16; ++view)
                decide[k * 16 + view] = DecisionEntry(rules[k], view);
        }
        counts.fill(0);
        scoreSums.fill(0);
        for (std::uint32_t i = 0; i < n; ++i) {
            const ResearchAgent& a = s.agent[i];
            if (memory == MemoryKind::Pair)
                agents[i] = static_cast<std::uint8_t>(a.strategy << StrategyShift);
            else if (memory == MemoryKind::Global)
                agents[i] = AgentByte(a.strategy, a.last, s.globalLast[i], s.globalPrev[i]);
            else
                agents[i] = AgentByte(a.strategy, a.last, a.last, a.prev);
            scores[i] = a.score;
            baseScore[i] = a.score;
            played[i] = a.recentGames;
            fitGames[i] = -1;
            ++counts[static_cast<std::size_t>(a.strategy)];
            scoreSums[static_cast<std::size_t>(a.strategy)] += a.score;
        }
        if (pairMemory()) {
            pairMatrix = s.pairs;
            pairs = pairMatrix.data();
        } else {
            pairs = nullptr;
        }
        figures.fill({});
        batchFigures.fill(0);
        const Jump jump = JumpOf(s.random.draws());
        state = jump.mul * job.seed + jump.inc;
        fill = fillWith;
        lastRanked = rankWith;
        linearFitness = fitnessWith;
        expFitness = expWith;
        prepared = false;
        pos = 0;
        end = 0;
        games = 0;
        reported = 0;
        moves = 0;
        nextSample = std::min(job.every, job.condition.games);
        computeStop();
        busy = true;
    }

    // The next game the batches stop at: a sample, a progress update and cancel check,
    // or an Evolve step, as PlayResearchReplicate stops.
    void computeStop()
    {
        stop = std::min(nextSample, games - games % ReportInterval + ReportInterval);
        if (job.condition.evolve)
            stop = std::min(stop, games - games % job.condition.evolveEvery + job.condition.evolveEvery);
    }

    // The packed figures of the batch into the sample's; the points also into the sums
    // of the scores of each strategy's agents, which earned them.
    void flushFigures()
    {
        for (std::size_t k = 0; k < rules.size(); ++k) {
            const std::uint64_t packed = batchFigures[k];
            const auto points = static_cast<std::int64_t>(packed & 0xFFFFFFFFu);
            figures[k].points += points;
            scoreSums[k] += points;
            figures[k].games += static_cast<std::int64_t>((packed >> 32) & 0xFFFF);
            figures[k].cooperative += static_cast<std::int64_t>(packed >> 48);
            batchFigures[k] = 0;
        }
    }

    // TakeResearchSample's sample; the cooperative moves are those the figures count.
    Sample sample()
    {
        Sample s;
        s.games = games;
        for (std::size_t k = 0; k < rules.size(); ++k) {
            s.counts[k] = counts[k];
            s.scoreSums[k] = scoreSums[k];
            s.figures[k] = figures[k];
            s.cooperativeMoves += figures[k].cooperative;
            figures[k] = {};
        }
        s.moves = moves;
        moves = 0;
        return s;
    }

    // The model's Chance for a start: drawn only strictly between 0 and 1.
    std::int32_t chanceMove(std::int64_t below)
    {
        if (!ChanceDraws(below))
            return below == 0 ? Defect : Cooperate;
        return std::int64_t { value() } < below ? Cooperate : Defect;
    }

    // EvolveResearch: the last-ranked agent takes a strategy drawn from the pool, with
    // GiveResearchStrategy's draws.
    void evolve()
    {
        const std::uint32_t slot = lastRanked(scores.data(), n);
        ensure(3);
        give(slot, poolDraw());
    }

    std::uint32_t poolDraw()
    {
        return static_cast<std::uint32_t>(pool[value() % static_cast<std::uint32_t>(pool.size())]);
    }

    // GiveResearchStrategy: `slot` takes strategy `code`, with its draws (at most two;
    // the caller ensured them); its score goes with it to the new strategy's sum.
    void give(std::uint32_t slot, std::uint32_t code)
    {
        const std::uint32_t old = agents[slot] >> StrategyShift;
        --counts[old];
        scoreSums[old] -= scores[slot];
        ++counts[code];
        scoreSums[code] += scores[slot];
        if (pairMemory()) {
            agents[slot] = static_cast<std::uint8_t>(code << StrategyShift);
            std::memset(pairs + std::size_t { slot } * n, 0, n);
            for (std::size_t j = 0; j < n; ++j)
                pairs[j * n + slot] = 0;
            return;
        }
        const StrategyRule& rule = rules[code];
        std::int32_t ownLast = 0;
        std::int32_t ownPrev = 0;
        if (!rule.memoryOne()) {
            if (rule.legacy == StrategyCooperate || rule.legacy == StrategyDefect) {
                ownLast = rule.legacy;
                ownPrev = ownLast;
            } else {
                ownLast = static_cast<std::int32_t>(value() & 1); // LastMove is drawn first
                ownPrev = static_cast<std::int32_t>(value() & 1);
            }
        } else {
            ownLast = chanceMove(rule.below[0]);
            ownPrev = chanceMove(rule.below[0]);
        }
        const auto codeOf = static_cast<std::int32_t>(code);
        if (memory == MemoryKind::Global) {
            // The slot's history stays.
            const std::uint32_t seen = agents[slot] & SeenBits;
            agents[slot] = static_cast<std::uint8_t>(AgentByte(codeOf, ownLast, Cooperate, Cooperate) | seen);
        } else {
            agents[slot] = AgentByte(codeOf, ownLast, ownLast, ownPrev);
        }
    }

    std::uint32_t strategyOf(std::uint32_t slot) const { return agents[slot] >> StrategyShift; }

    // PayoffPerGame: pi since the agent's last update, 0 before it has played.
    double payoffPerGame(std::uint32_t slot) const
    {
        const std::int32_t games = played[slot];
        return games > 0 ? static_cast<double>(std::int64_t { scores[slot] - baseScore[slot] }) / games : 0.0;
    }

    // The model's Mutates: a value drawn only for a rate strictly between 0 and 1.
    bool mutates()
    {
        if (!ChanceDraws(mutationBelow))
            return mutationBelow == ChanceOne;
        return std::int64_t { value() } < mutationBelow;
    }

    // The model's Updated: the strategy when it differs, and pi from nothing.
    void updated(std::uint32_t slot, std::uint32_t code)
    {
        if (strategyOf(slot) != code)
            give(slot, code);
        baseScore[slot] = scores[slot];
        played[slot] = 0;
        fitGames[slot] = -1;
    }

    // Each agent's fitness, as MoranStep computes it.
    void computeFitness()
    {
        const double w = selection;
        if (fitness == Fitness::Linear) {
            linearFitness(scores.data(), baseScore.data(), played.data(), n, w, fitnessOf.data());
            return;
        }
        expFitness(scores.data(), baseScore.data(), played.data(), fitGames.data(), n, w, fitnessOf.data());
    }

    // The model's sum: in agent order, one addition after the other.
    void sumFitness()
    {
        double sum = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            sum += fitnessOf[i];
            prefix[i] = sum;
        }
        total = sum;
    }

    // MoranStep, with the model's expressions: each fitness as it computes it, their sum
    // in agent order, the first agent whose running sum passes the target.
    void moran()
    {
        // The reproducer's value, the agent replaced, the mutation's, the pool's, and the
        // new strategy's two.
        ensure(6);
        if (!prepared) {
            computeFitness();
            sumFitness();
        }
        prepared = false;
        const double u = static_cast<double>(value()) / static_cast<double>(ChanceOne);
        std::uint32_t reproducer = n - 1;
        if (total > 0) {
            const double target = u * total;
            // Every fitness is at least 0, so the running sums never fall: the first that
            // passes the target is the one the model's scan stops at.
            const double* passed = std::upper_bound(prefix.data(), prefix.data() + n, target);
            if (passed != prefix.data() + n) {
                reproducer = static_cast<std::uint32_t>(passed - prefix.data());
            } else if (prefix[n - 1] <= target) {
                while (reproducer > 0 && fitnessOf[reproducer] <= 0)
                    --reproducer;
            }
        } else {
            reproducer = static_cast<std::uint32_t>(
                std::min(std::size_t { n - 1 }, static_cast<std::size_t>(u * static_cast<double>(n))));
        }
        const std::uint32_t replaced = residues[pos++];
        const std::uint32_t code = mutates() ? poolDraw() : strategyOf(reproducer);
        updated(replaced, code);
    }

    // ImitationStep.
    void imitation()
    {
        ensure(1);
        const std::uint32_t focal = residues[pos++];
        std::uint32_t model = focal;
        while (model == focal) {
            ensure(1);
            model = residues[pos++];
        }
        // The mutation's value, the pool's or the adoption's, the new strategy's two.
        ensure(4);
        std::uint32_t code = strategyOf(focal);
        if (mutates()) {
            code = poolDraw();
        } else {
            const double p = 1 / (1 + std::exp(-selection * (payoffPerGame(model) - payoffPerGame(focal))));
            const std::int64_t below = ChanceBelow(p);
            const bool adopts = ChanceDraws(below) ? std::int64_t { value() } < below : below == ChanceOne;
            if (adopts)
                code = strategyOf(model);
        }
        updated(focal, code);
    }

    // UpdateResearch.
    void update()
    {
        switch (dynamics) {
        case Dynamics::Moran:
            moran();
            return;
        case Dynamics::Imitation:
            imitation();
            return;
        case Dynamics::Evolve:
            break;
        }
        evolve();
    }

    // FixedStrategy: the strategy every agent holds, or -1.
    std::int32_t fixedStrategy() const
    {
        for (std::size_t k = 0; k < rules.size(); ++k) {
            if (counts[k] == static_cast<std::int32_t>(n))
                return static_cast<std::int32_t>(k);
        }
        return -1;
    }
};

namespace {

using Lane = ResearchEngine::Lane;

// The pair's second agent drew the first's index: draw again until it differs, as
// PlayResearchGame does, keeping room for the `games` games left in the batch (this one
// included). `p` is the position after the values drawn so far; returns the position
// after the second agent's value.
[[gnu::noinline]] std::size_t Redraw(Lane& lane, std::size_t p, std::uint32_t a, std::int32_t games)
{
    std::uint32_t b = a;
    while (b == a) {
        lane.pos = p;
        lane.ensure(MostValuesPerGame * static_cast<std::size_t>(games) + Slack);
        p = lane.pos;
        b = lane.residues[p++];
    }
    return p;
}

// One game of `lane` from position `p`, with `games` games left in the batch (this
// one included); moves `p` past the game's values. The draws in the model's order: the
// pair, A's decision if its entry draws, B's, then with noise A's flip and B's.
template <bool Pair, bool Noisy, bool Counted>
[[gnu::always_inline]] inline void PlayOne(Lane& L, std::size_t& p, std::int32_t games)
{
    // The first redraw without a branch (under ten agents one pair in ten needs it):
    // the value after B's replaces it when it equals A's.
    // Under memory per pair, whose games need more registers, the branch alone is the
    // quicker.
    const std::uint32_t a = L.residues[p];
    std::uint32_t b = L.residues[p + 1];
    if constexpr (Pair) {
        p += 2;
    } else {
        const std::uint32_t again = L.residues[p + 2];
        const std::uint32_t redrawn = a == b;
        b ^= (b ^ again) & (0u - redrawn);
        p += 2 + redrawn;
    }
    if (a == b) [[unlikely]] {
        p = Redraw(L, p, a, games);
        b = L.residues[p - 1];
    }
    const std::uint32_t* v = L.block.data();
    const std::uint32_t byteA = L.agents[a];
    const std::uint32_t byteB = L.agents[b];
    std::uint32_t viewA = 0;
    std::uint32_t viewB = 0;
    std::uint64_t eA = 0;
    std::uint64_t eB = 0;
    if constexpr (Pair) {
        viewA = L.pairs[a * L.n + b];
        viewB = L.pairs[b * L.n + a];
        eA = L.decide[byteA | viewA];
        eB = L.decide[byteB | viewB];
    } else {
        eA = L.decide[(byteA & OwnBits) | (byteB & SeenBits)];
        eB = L.decide[(byteB & OwnBits) | (byteA & SeenBits)];
    }
    std::uint32_t moveA
        = static_cast<std::uint32_t>((v[p] << ((eA >> 32) & 31)) >= static_cast<std::uint32_t>(eA));
    p += static_cast<std::size_t>(eA >> DrawShift);
    std::uint32_t moveB
        = static_cast<std::uint32_t>((v[p] << ((eB >> 32) & 31)) >= static_cast<std::uint32_t>(eB));
    p += static_cast<std::size_t>(eB >> DrawShift);
    if constexpr (Noisy) {
        const auto below = static_cast<std::uint32_t>(L.noiseBelow);
        moveA ^= static_cast<std::uint32_t>(v[p] < below);
        moveB ^= static_cast<std::uint32_t>(v[p + 1] < below);
        p += 2;
    }
    const std::uint32_t both = 2 * moveA + moveB;
    const std::uint64_t countA = L.countA[both];
    const std::uint64_t countB = L.countB[both];
    L.scores[a] += static_cast<std::int32_t>(countA & 0xFFFFFFFFu);
    L.scores[b] += static_cast<std::int32_t>(countB & 0xFFFFFFFFu);
    if constexpr (Counted) {
        ++L.played[a];
        ++L.played[b];
    }
    L.batchFigures[byteA >> StrategyShift] += countA;
    L.batchFigures[byteB >> StrategyShift] += countB;
    if constexpr (Pair) {
        // The opponent's move before this one: its latest, or C when they had not met.
        const auto remember = [](std::uint32_t view, std::uint32_t own, std::uint32_t theirs) {
            const std::uint32_t prevD = view & (view >> 1) & 1u;
            return static_cast<std::uint8_t>(pairview::Met | (theirs << 1) | (prevD << 2) | (own << 3));
        };
        L.pairs[a * L.n + b] = remember(viewA, moveA, moveB);
        L.pairs[b * L.n + a] = remember(viewB, moveB, moveA);
    } else {
        L.agents[a] = After.byte[(byteA << 1) | moveA];
        L.agents[b] = After.byte[(byteB << 1) | moveB];
    }
}

// `games` games on each lane, interleaved game by game; each lane has room for the
// batch in its block. The lanes are taken by constant index so that their positions
// stay in registers.
template <bool Pair, bool Noisy, bool Counted, std::size_t... I>
[[gnu::noinline]] void PlayBatch(Lane* const* lanes, std::int32_t games, std::index_sequence<I...>)
{
    Lane* const lane[] = { lanes[I]... };
    std::size_t at[] = { lanes[I]->pos... };
    for (std::int32_t g = 0; g < games; ++g)
        (PlayOne<Pair, Noisy, Counted>(*lane[I], at[I], games - g), ...);
    ((lane[I]->pos = at[I]), ...);
}

template <bool Pair, bool Noisy, bool Counted>
void PlayBatchOf(Lane* const* lanes, int count, std::int32_t games)
{
    switch (count) {
    case 1:
        PlayBatch<Pair, Noisy, Counted>(lanes, games, std::make_index_sequence<1>());
        break;
    case 2:
        PlayBatch<Pair, Noisy, Counted>(lanes, games, std::make_index_sequence<2>());
        break;
    case 3:
        PlayBatch<Pair, Noisy, Counted>(lanes, games, std::make_index_sequence<3>());
        break;
    default:
        PlayBatch<Pair, Noisy, Counted>(lanes, games, std::make_index_sequence<4>());
        break;
    }
}

// The Moran steps due now on several lanes: their fitness, and then their running sums
// interleaved, lane by lane for each agent: each lane's sum is one addition after the
// other, as the model adds, and the lanes' additions overlap.
void PrepareMoran(Lane* const* lanes, int count)
{
    std::uint32_t most = 0;
    for (int l = 0; l < count; ++l) {
        lanes[l]->computeFitness();
        most = std::max(most, lanes[l]->n);
    }
    if (count == 4 && lanes[0]->n == most && lanes[1]->n == most && lanes[2]->n == most
        && lanes[3]->n == most) {
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        double *p0 = lanes[0]->prefix.data(), *p1 = lanes[1]->prefix.data(), *p2 = lanes[2]->prefix.data(),
               *p3 = lanes[3]->prefix.data();
        const double *f0 = lanes[0]->fitnessOf.data(), *f1 = lanes[1]->fitnessOf.data(),
                     *f2 = lanes[2]->fitnessOf.data(), *f3 = lanes[3]->fitnessOf.data();
        for (std::uint32_t i = 0; i < most; ++i) {
            p0[i] = s0 += f0[i];
            p1[i] = s1 += f1[i];
            p2[i] = s2 += f2[i];
            p3[i] = s3 += f3[i];
        }
        lanes[0]->total = s0;
        lanes[1]->total = s1;
        lanes[2]->total = s2;
        lanes[3]->total = s3;
    } else {
        for (int l = 0; l < count; ++l)
            lanes[l]->sumFitness();
    }
    for (int l = 0; l < count; ++l)
        lanes[l]->prepared = true;
}

template <bool Pair, bool Noisy, bool Counted>
void PlayGroup(const std::array<Lane*, ResearchEngine::MaxLanes>& lanes, int count, std::int32_t games)
{
    if (count > 0)
        PlayBatchOf<Pair, Noisy, Counted>(lanes.data(), count, games);
}

} // namespace

std::uint32_t ResearchResidue(std::uint32_t v, std::uint32_t n)
{
    return Divisor(n).residue(v);
}

void ResearchExpFitness(const std::int32_t* points, const std::int32_t* games, std::int32_t* fitGames,
    std::uint32_t n, double w, double* out)
{
    const std::vector<std::int32_t> base(n, 0);
    ChosenExpFitness()(points, base.data(), games, fitGames, n, w, out);
}

ResearchEngine::ResearchEngine(int lanes)
    : m_lanes(std::clamp(lanes, 1, MaxLanes))
    , m_lane(std::make_unique<Lane[]>(static_cast<std::size_t>(m_lanes)))
{ }

ResearchEngine::~ResearchEngine() = default;

void ResearchEngine::allowWide(bool allowed)
{
    g_wideAllowed.store(allowed);
}

// SweepEngine::run's loop: start jobs on free lanes, play a batch on every busy lane
// (grouped by memory per pair and noise, each group interleaved), then do what
// PlayResearchReplicate does between its runs of games.
bool ResearchEngine::run(const EngineCallbacks& callbacks, const ReplicateHooks& hooks)
{
    const FillFunction fill = ChosenFill();
    const RankFunction rank = ChosenRank();
    const FitnessFunction fitnessOf = ChosenFitness();
    const ExpFitnessFunction expOf = ChosenExpFitness();
    // A run that was cancelled or threw leaves nothing for this one.
    for (int i = 0; i < m_lanes; ++i)
        m_lane[static_cast<std::size_t>(i)].busy = false;
    int playing = 0;
    bool ask = true; // a lane is free and the source may have a job for it
    // A lane's job has ended: its games (to the limit) counted as done, the lane free.
    const auto finish = [&](Lane& lane, std::int64_t gamesLeft) {
        if (hooks.gamesDone)
            hooks.gamesDone->fetch_add(gamesLeft, std::memory_order_relaxed);
        lane.busy = false;
        --playing;
        ask = true;
        if (callbacks.finished)
            callbacks.finished(lane.job.tag);
    };

    while (true) {
        for (int i = 0; ask && i < m_lanes; ++i) {
            Lane& lane = m_lane[static_cast<std::size_t>(i)];
            if (lane.busy)
                continue;
            std::optional<EngineJob> job = callbacks.next ? callbacks.next(playing) : std::nullopt;
            if (!job)
                break;
            lane.start(std::move(*job), fill, rank, fitnessOf, expOf);
            ++playing;
            Sample first = lane.sample();
            // With --until fixation a replicate that starts with one strategy has ended.
            const bool ended = lane.job.condition.untilFixation && lane.fixedStrategy() >= 0;
            if (ended) {
                first.last = true;
                first.fixed = lane.fixedStrategy();
            }
            if (callbacks.sample)
                callbacks.sample(lane.job.tag, i, first);
            if (ended) {
                finish(lane, lane.job.condition.games);
                --i; // the lane is free again
            }
        }
        ask = false;
        if (playing == 0)
            return true;

        // By kind: bit 0 memory per pair, bit 1 noise, bit 2 each agent's games counted.
        std::array<std::array<Lane*, MaxLanes>, 8> group {};
        std::array<int, 8> count {};
        std::int32_t games = BatchGames;
        for (int i = 0; i < m_lanes; ++i) {
            Lane& lane = m_lane[static_cast<std::size_t>(i)];
            if (!lane.busy)
                continue;
            const auto kind = static_cast<std::size_t>(
                int { lane.pairMemory() } | (int { lane.noisy() } << 1) | (int { lane.counted() } << 2));
            group[kind][static_cast<std::size_t>(count[kind]++)] = &lane;
            games = std::min(games, lane.stop - lane.games);
        }
        for (int i = 0; i < m_lanes; ++i) {
            Lane& lane = m_lane[static_cast<std::size_t>(i)];
            if (lane.busy)
                lane.ensure(MostValuesPerGame * static_cast<std::size_t>(games) + Slack);
        }
        PlayGroup<false, false, false>(group[0], count[0], games);
        PlayGroup<true, false, false>(group[1], count[1], games);
        PlayGroup<false, true, false>(group[2], count[2], games);
        PlayGroup<true, true, false>(group[3], count[3], games);
        PlayGroup<false, false, true>(group[4], count[4], games);
        PlayGroup<true, false, true>(group[5], count[5], games);
        PlayGroup<false, true, true>(group[6], count[6], games);
        PlayGroup<true, true, true>(group[7], count[7], games);

        // The Moran steps due after this batch, made ready together.
        std::array<Lane*, MaxLanes> moran {};
        int moranCount = 0;
        for (int i = 0; i < m_lanes; ++i) {
            Lane& lane = m_lane[static_cast<std::size_t>(i)];
            if (lane.busy && lane.games + games == lane.stop && lane.job.condition.evolve
                && lane.stop % lane.job.condition.evolveEvery == 0 && lane.dynamics == Dynamics::Moran)
                moran[static_cast<std::size_t>(moranCount++)] = &lane;
        }
        if (moranCount > 1)
            PrepareMoran(moran.data(), moranCount);

        // What PlayResearchReplicate does between its runs of games, in its order.
        for (int i = 0; i < m_lanes; ++i) {
            Lane& lane = m_lane[static_cast<std::size_t>(i)];
            if (!lane.busy)
                continue;
            lane.flushFigures();
            lane.games += games;
            lane.moves += 2 * std::int64_t { games };
            if (lane.games != lane.stop)
                continue;
            const std::int32_t total = lane.job.condition.games;
            bool fixedNow = false;
            if (lane.job.condition.evolve && lane.games % lane.job.condition.evolveEvery == 0) {
                lane.update();
                fixedNow = lane.job.condition.untilFixation && lane.fixedStrategy() >= 0;
            }
            if (lane.games == lane.nextSample || fixedNow) {
                Sample s = lane.sample();
                s.last = fixedNow || lane.games == total;
                s.fixed = fixedNow ? lane.fixedStrategy() : -1;
                if (callbacks.sample)
                    callbacks.sample(lane.job.tag, i, s);
                if (fixedNow) {
                    // Its games to the limit count as done, as the model's loop counts them.
                    finish(lane, total - lane.reported);
                    continue;
                }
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
                finish(lane, lane.games - lane.reported);
            } else {
                lane.computeStop();
            }
        }
    }
}

bool PlayResearchJobs(const EngineCallbacks& callbacks, const ReplicateHooks& hooks)
{
    ResearchEngine engine;
    return engine.run(callbacks, hooks);
}

} // namespace velmora::experiment
