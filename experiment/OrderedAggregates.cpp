// SPDX-License-Identifier: MIT
#include "experiment/OrderedAggregates.h"

#include <utility>

namespace velmora::experiment {

OrderedAggregates::OrderedAggregates(
    std::vector<Aggregate>& aggregates, std::function<std::size_t(std::int32_t)> slotOf, const UnitPlan& units)
    : m_aggregates(aggregates)
    , m_slotOf(std::move(slotOf))
    , m_units(units)
    , m_next(aggregates.size(), NotYet)
    , m_stripes(std::make_unique<Stripe[]>(Stripes))
{ }

void OrderedAggregates::add(std::size_t k, UnitRecord&& record)
{
    std::vector<UnitRecord> one;
    one.push_back(std::move(record));
    add(k, std::move(one));
}

void OrderedAggregates::add(std::size_t first, std::vector<UnitRecord>&& records)
{
    // The plan lists a condition's units one after the other: a run of units is one
    // condition's records after another's, and the unit before a condition's first is
    // of another condition.
    std::size_t from = 0;
    while (from < records.size()) {
        std::size_t k = first + from;
        const std::int32_t condition = m_units[k].condition;
        std::size_t to = from + 1;
        while (to < records.size() && m_units[first + to].condition == condition)
            ++to;
        const std::size_t slot = m_slotOf(condition);
        const bool starts = k == 0 || m_units[k - 1].condition != condition;
        Stripe& stripe = m_stripes[static_cast<std::size_t>(condition) % Stripes];
        const std::lock_guard lock(stripe.mutex);
        if (!starts && m_next[slot] != k) {
            std::vector<UnitRecord>& held = stripe.ahead[k];
            held.assign(std::make_move_iterator(records.begin() + static_cast<std::ptrdiff_t>(from)),
                std::make_move_iterator(records.begin() + static_cast<std::ptrdiff_t>(to)));
            stripe.heldBack += static_cast<std::int64_t>(to - from);
            from = to;
            continue;
        }
        Aggregate& aggregate = m_aggregates[slot];
        for (std::size_t i = from; i < to; ++i)
            aggregate.add(records[i]);
        k += to - from;
        // The runs of this condition that ended early and now follow on. A run held under
        // unit k is of k's condition: the first unit of a condition is never held.
        while (k < m_units.size() && m_units[k].condition == condition) {
            const auto it = stripe.ahead.find(k);
            if (it == stripe.ahead.end())
                break;
            const std::vector<UnitRecord> held = std::move(it->second);
            stripe.ahead.erase(it);
            for (const UnitRecord& r : held)
                aggregate.add(r);
            k += held.size();
        }
        m_next[slot] = k;
        from = to;
    }
}

std::int64_t OrderedAggregates::heldBack() const
{
    std::int64_t count = 0;
    for (std::size_t i = 0; i < Stripes; ++i) {
        const std::lock_guard lock(m_stripes[i].mutex);
        count += m_stripes[i].heldBack;
    }
    return count;
}

std::size_t OrderedAggregates::waiting() const
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < Stripes; ++i) {
        const std::lock_guard lock(m_stripes[i].mutex);
        for (const auto& [k, run] : m_stripes[i].ahead)
            count += run.size();
    }
    return count;
}

} // namespace velmora::experiment
