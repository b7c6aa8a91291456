#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace velmora {

// The one process-wide random source: uniformly distributed 31-bit values.
// Tests can seed it or script the exact values it returns next.
class RandomSource
{
public:
    explicit RandomSource(std::uint32_t seed = 0)
        : m_engine(seed)
    { }

    void seed(std::uint32_t seed) { m_engine.seed(seed); }

    // Next value in 0 .. 2^31 - 1. Scripted values, if any, are used up first.
    std::int32_t next()
    {
        ++m_draws;
        if (m_scriptPos < m_script.size())
            return m_script[m_scriptPos++];
        return static_cast<std::int32_t>(m_engine() >> 1);
    }

    // Values returned by the next draws, in order; each must be in 0 .. 2^31 - 1.
    void script(std::vector<std::int32_t> values)
    {
        m_script = std::move(values);
        m_scriptPos = 0;
    }
    std::size_t scriptLeft() const { return m_script.size() - m_scriptPos; }

    // Number of values drawn since construction.
    std::uint64_t draws() const { return m_draws; }

private:
    std::mt19937 m_engine;
    std::vector<std::int32_t> m_script;
    std::size_t m_scriptPos = 0;
    std::uint64_t m_draws = 0;
};

} // namespace velmora
