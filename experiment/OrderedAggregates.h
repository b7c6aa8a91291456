// SPDX-License-Identifier: MIT
#pragma once

#include "experiment/Experiment.h"
#include "experiment/Statistics.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::experiment {

// The aggregates of the conditions a run plays, filled from the unit threads as their
// units end, from any thread and in any order. Welford's sums depend on the order of
// their values, and the reports must not depend on the threads: so each condition's
// records are added in the order of the plan, as one thread adding every unit in turn
// would add them. The thread that ends a condition's next unit adds it, and after it
// the records of that condition that ended early and were held back (a condition whose
// units lie in two chunks, played by two lanes at once).
class OrderedAggregates
{
public:
    // Unit k of `units` goes to aggregates[slotOf(its condition)]; each unit's condition
    // must have been added to before in the plan's order up to `units`' first unit
    // (what an interrupted run kept). Both must outlive this object.
    OrderedAggregates(std::vector<Aggregate>& aggregates, std::function<std::size_t(std::int32_t)> slotOf,
        const UnitPlan& units);
    // The records of units first, first + 1, ... of `units`, each unit's once; any
    // thread, one lock for each condition of the run. An exception from Aggregate::add
    // leaves its condition with the records before it only.
    void add(std::size_t first, std::vector<UnitRecord>&& records);
    void add(std::size_t k, UnitRecord&& record);
    // Records that arrived before an earlier unit of their condition and waited (an
    // event count: how often the order had to be restored).
    std::int64_t heldBack() const;
    // Records still waiting for an earlier unit: none once every unit is added.
    std::size_t waiting() const;

private:
    static constexpr std::size_t Stripes = 256; // locks, by condition
    struct Stripe
    {
        std::mutex mutex;
        std::map<std::size_t, std::vector<UnitRecord>> ahead; // runs, by their first unit
        std::int64_t heldBack = 0;
    };
    std::vector<Aggregate>& m_aggregates;
    std::function<std::size_t(std::int32_t)> m_slotOf;
    const UnitPlan& m_units;
    // By slot, under its condition's stripe: the unit whose record is added next;
    // NotYet before the condition's first unit in `m_units` has been added.
    static constexpr std::size_t NotYet = static_cast<std::size_t>(-1);
    std::vector<std::size_t> m_next;
    std::unique_ptr<Stripe[]> m_stripes;
};

} // namespace velmora::experiment
