// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace velmora {

// The one process-wide random source: uniformly distributed 31-bit values, the high
// 31 bits of the engine's outputs in the engine's order. The engine is the standard
// linear congruential engine modulo 2^64 with Knuth's MMIX multiplier and increment:
// one multiply-add per value, full period 2^64, and its high bits are its best ones.
// A seed s starts it at state s.
//
// Values come out of a block filled from the engine ahead of use. A draw is a load and
// an index step; the only test on the way is the block's end, which is also how
// scripted test values get in: they are put in front of the block's remaining values,
// so they cost nothing while no test scripts any. The block is never empty between
// calls, so the next value can be read before deciding whether to take it.
class RandomSource
{
public:
    using Engine
        = std::linear_congruential_engine<std::uint64_t, 6364136223846793005u, 1442695040888963407u, 0u>;
    static_assert(std::bit_width(Engine::max()) >= 31, "31-bit values come from the top of each output");

    explicit RandomSource(std::uint32_t seed = 0)
        : m_engine(seed)
    {
        refill();
    }

    // Restarts the engine; its values already in the block are dropped, scripted values
    // not yet drawn still come first.
    void seed(std::uint32_t seed)
    {
        std::vector<std::int32_t> scripted(m_values.begin() + static_cast<std::ptrdiff_t>(m_pos),
            m_values.begin() + static_cast<std::ptrdiff_t>(m_pos < m_scriptEnd ? m_scriptEnd : m_pos));
        m_engine.seed(seed);
        refill();
        if (!scripted.empty())
            script(std::move(scripted));
    }

    // Next value in 0 .. 2^31 - 1. Scripted values, if any, are used up first.
    std::int32_t next() { return nextIf(true); }

    // The value next() would return; it counts as drawn only when `take` is set, so a
    // draw that depends on data needs no branch.
    std::int32_t nextIf(bool take)
    {
        const std::int32_t value = m_values[m_pos];
        m_pos += take ? 1 : 0;
        if (m_pos == m_end) [[unlikely]]
            refill();
        return value;
    }

    // Values returned by the next draws, in order; each must be in 0 .. 2^31 - 1.
    // Replaces any scripted values not yet drawn.
    void script(std::vector<std::int32_t> values)
    {
        const std::size_t scripted = values.size();
        const std::size_t engineFrom = m_pos < m_scriptEnd ? m_scriptEnd : m_pos;
        assert(std::all_of(values.begin(), values.end(), [](std::int32_t v) { return v >= 0; }));
        values.insert(values.end(), m_values.begin() + static_cast<std::ptrdiff_t>(engineFrom),
            m_values.begin() + static_cast<std::ptrdiff_t>(m_end));
        m_drawsBefore += m_pos;
        m_values = std::move(values);
        m_pos = 0;
        m_end = m_values.size();
        m_scriptEnd = scripted;
    }
    std::size_t scriptLeft() const { return m_pos < m_scriptEnd ? m_scriptEnd - m_pos : 0; }

    // Number of values drawn since construction.
    std::uint64_t draws() const { return m_drawsBefore + m_pos; }

private:
    // Engine outputs per block: a few kB, enough that the refill is rare.
    static constexpr std::size_t BlockSize = 512;

    void refill()
    {
        m_drawsBefore += m_pos;
        m_values.resize(BlockSize);
        for (std::int32_t& v : m_values)
            v = static_cast<std::int32_t>(m_engine() >> (std::bit_width(Engine::max()) - 31));
        m_pos = 0;
        m_end = BlockSize;
        m_scriptEnd = 0;
    }

    Engine m_engine;
    std::vector<std::int32_t> m_values; // [m_pos, m_end): the next values, in order
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
    std::size_t m_scriptEnd = 0; // values before this index are scripted
    std::uint64_t m_drawsBefore = 0; // drawn before m_values[0]
};

} // namespace velmora
