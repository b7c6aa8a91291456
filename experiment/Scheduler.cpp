#include "experiment/Scheduler.h"

#include "experiment/CsvFormat.h"
#include "experiment/Statistics.h"
#include "experiment/SweepEngine.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace velmora::experiment {

namespace {

// Text of a unit handed over in pieces of about this size.
constexpr std::size_t ChunkBytes = 64 * 1024;
// Text of a unit played by the sweep engine handed over in pieces of about this size.
constexpr std::size_t LanePiece = 256 * 1024;
// A unit that runs ahead keeps this much of its text in memory, the rest in a file.
constexpr std::size_t HeldInMemory = 1024 * 1024;
// No new unit starts while units that ran ahead hold more than this in memory.
constexpr std::size_t HeldLimit = 8 * 1024 * 1024;

// Puts the units' text out in unit order, whatever order they are played in.
//
// The text of the unit whose turn it is (the due unit) goes straight out, written by
// its own thread without holding the lock; other units hold theirs back. One thread at
// a time has the write turn (m_writing): the due unit's thread while it writes a piece,
// or the thread that finished the due unit while it puts out what the units after it
// held back, calls their `finished` callbacks and moves the turn on. So the lock is
// taken once per piece of text (ChunkBytes), never per row, and never across a write.
class OrderedOutput
{
public:
    OrderedOutput(const std::vector<Unit>& units, const UnitCallbacks& callbacks, std::atomic<bool>& cancel)
        : m_units(units)
        , m_callbacks(callbacks)
        , m_cancel(cancel)
    { }
    ~OrderedOutput()
    {
        for (auto& [k, held] : m_held) {
            if (held.spill)
                std::fclose(held.spill);
        }
    }
    OrderedOutput(const OrderedOutput&) = delete;
    OrderedOutput& operator=(const OrderedOutput&) = delete;

    // Blocks while held text is over the limit, unless cancelled or all written.
    void waitForRoom()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_heldBytes <= HeldLimit || m_cancel.load(); });
    }
    // The same question without waiting.
    bool hasRoom()
    {
        std::lock_guard lock(m_mutex);
        return m_heldBytes <= HeldLimit;
    }

    void emit(std::size_t k, std::string& chunk)
    {
        std::unique_lock lock(m_mutex);
        if (k == m_nextDue && !m_writing && m_held.count(k) == 0) {
            m_writing = true;
            lock.unlock();
            put(chunk);
            lock.lock();
            m_writing = false;
            drain(lock); // text held back meanwhile by the threads of later units stays held
        } else {
            hold(k, chunk);
        }
        chunk.clear();
    }

    void finish(std::size_t k, std::string& chunk, UnitRecord&& record)
    {
        std::unique_lock lock(m_mutex);
        hold(k, chunk);
        Held& held = m_held[k];
        held.done = true;
        held.record.emplace(std::move(record));
        chunk.clear();
        if (!m_writing)
            drain(lock);
    }

    std::size_t written()
    {
        std::lock_guard lock(m_mutex);
        return m_nextDue;
    }
    bool writeFailed() const { return m_writeFailed.load(); }
    void wake() { m_changed.notify_all(); }

private:
    struct Held
    {
        std::string text;
        std::FILE* spill = nullptr; // text before `text`, when it outgrew HeldInMemory
        bool done = false;
        std::optional<UnitRecord> record;
    };

    // With the lock held and no write turn taken: takes the turn, puts out the due
    // unit's held text and every finished unit in order, and gives the turn back.
    void drain(std::unique_lock<std::mutex>& lock)
    {
        m_writing = true;
        while (true) {
            const auto it = m_held.find(m_nextDue);
            if (it == m_held.end())
                break;
            Held& held = it->second;
            if (held.spill || !held.text.empty()) {
                std::FILE* spill = std::exchange(held.spill, nullptr);
                std::string text = std::move(held.text);
                held.text.clear();
                m_heldBytes -= text.size();
                m_changed.notify_all();
                lock.unlock();
                if (spill)
                    putSpilled(spill);
                put(text);
                lock.lock();
                continue;
            }
            if (!held.done) {
                m_held.erase(it); // nothing held: the unit's thread writes its next piece itself
                break;
            }
            UnitRecord record = std::move(*held.record);
            m_held.erase(it);
            lock.unlock();
            if (m_callbacks.finished)
                m_callbacks.finished(m_units[m_nextDue], std::move(record));
            lock.lock();
            ++m_nextDue;
            m_changed.notify_all();
        }
        m_writing = false;
    }

    void put(std::string_view text)
    {
        if (text.empty() || !m_callbacks.write || m_writeFailed.load())
            return;
        if (!m_callbacks.write(text)) {
            m_writeFailed.store(true);
            m_cancel.store(true);
            m_changed.notify_all();
        }
    }

    void putSpilled(std::FILE* spill)
    {
        std::rewind(spill);
        std::string buffer(ChunkBytes, '\0');
        std::size_t n = 0;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), spill)) > 0)
            put(std::string_view(buffer.data(), n));
        std::fclose(spill);
    }

    void hold(std::size_t k, std::string_view text)
    {
        Held& held = m_held[k];
        if (text.empty())
            return;
        if (!held.spill && held.text.size() + text.size() > HeldInMemory) {
            held.spill = std::tmpfile();
            if (!held.spill)
                throw std::runtime_error("cannot create a temporary file for rows that finished early");
            spill(held, held.text);
            m_heldBytes -= held.text.size();
            std::string().swap(held.text);
        }
        if (held.spill) {
            spill(held, text);
        } else {
            held.text += text;
            m_heldBytes += text.size();
        }
    }

    static void spill(Held& held, std::string_view text)
    {
        if (std::fwrite(text.data(), 1, text.size(), held.spill) != text.size())
            throw std::runtime_error("cannot write a temporary file for rows that finished early");
    }

    const std::vector<Unit>& m_units;
    const UnitCallbacks& m_callbacks;
    std::atomic<bool>& m_cancel;
    std::atomic<bool> m_writeFailed { false };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_nextDue = 0;
    bool m_writing = false; // a thread has the write turn
    std::map<std::size_t, Held> m_held;
    std::size_t m_heldBytes = 0;
};

} // namespace

bool RunUnits(const Experiment& experiment, const std::vector<Unit>& units, std::int32_t threads,
    const UnitCallbacks& callbacks)
{
    const auto count = static_cast<std::int64_t>(units.size());
    if (count == 0)
        return true;
    const auto workers = static_cast<std::int32_t>(std::clamp<std::int64_t>(threads, 1, count));
    const bool keepCurve = experiment.conditions.size() == 1;

    std::atomic<std::int64_t> next { 0 }; // the next unit to start
    std::atomic<std::int64_t> gamesDone { 0 };
    std::atomic<bool> cancel { false };
    std::atomic<std::int32_t> stopped { 0 };
    std::atomic<bool> stoppedEarly { false }; // callbacks.stop asked for it
    // Wakes the calling thread as soon as the last unit thread stops, rather than at its
    // next progress tick: a run of a fraction of a second would otherwise end up to a
    // tick late.
    std::mutex stoppedMutex;
    std::condition_variable stoppedChanged;
    std::mutex failureMutex;
    std::exception_ptr failure;
    OrderedOutput output(units, callbacks, cancel);

    // Each unit thread plays its units through a sweep engine, several at a time; fewer
    // when there are too few units to keep every thread busy.
    const auto lanes = static_cast<int>(
        std::clamp<std::int64_t>((count + workers - 1) / workers, 1, SweepEngine::MaxLanes));
    const auto work = [&] {
        try {
            // A unit being played, in the engine's lane `slot`.
            struct Playing
            {
                Playing(std::size_t unitIndex, const Experiment& e, const Unit& unit, std::int64_t samples,
                    bool keep, std::int32_t windowStart)
                    : k(unitIndex)
                    , rows(e, unit)
                    , record(samples, keep, windowStart)
                { }
                std::size_t k;
                CsvRowWriter rows;
                UnitRecord record;
            };
            std::vector<std::optional<Playing>> slots(static_cast<std::size_t>(lanes));
            // A slot's text not yet handed over. Kept with the slot rather than the unit,
            // so that its memory serves unit after unit, and handed over in pieces of
            // LanePiece: most units run ahead of the one whose text is due, and the text
            // they hand over is held back, which costs a copy and fresh memory per piece.
            std::vector<std::string> texts(static_cast<std::size_t>(lanes));
            const bool csv = static_cast<bool>(callbacks.write);
            EngineCallbacks play;
            play.next = [&](int busy) -> std::optional<EngineJob> {
                if (cancel.load())
                    return std::nullopt;
                // Only a thread with nothing in play may wait for room: the unit whose
                // text is due might be one of its own.
                if (busy == 0)
                    output.waitForRoom();
                else if (!output.hasRoom())
                    return std::nullopt;
                const std::int64_t k = next.fetch_add(1);
                if (k >= count || cancel.load())
                    return std::nullopt;
                const Unit& unit = units[static_cast<std::size_t>(k)];
                const Condition& condition = experiment.conditions[static_cast<std::size_t>(unit.condition)];
                const auto slot = static_cast<std::size_t>(
                    std::find_if(slots.begin(), slots.end(), [](const auto& p) { return !p; })
                    - slots.begin());
                Playing& p = slots.at(slot).emplace(static_cast<std::size_t>(k), experiment, unit,
                    SampleCount(condition.games, experiment.every), keepCurve,
                    WindowStart(condition.games, experiment.every, experiment.window));
                return EngineJob { condition, p.rows.seed(), experiment.every, slot };
            };
            play.sample = [&](std::size_t slot, int, const Sample& s) {
                Playing& p = *slots[slot];
                p.record.add(s);
                if (csv) {
                    std::string& text = texts[slot];
                    p.rows.append(text, s);
                    if (text.size() >= LanePiece)
                        output.emit(p.k, text);
                }
            };
            play.finished = [&](std::size_t slot) {
                Playing& p = *slots[slot];
                if (!cancel.load())
                    output.finish(p.k, texts[slot], std::move(p.record));
                texts[slot].clear();
                slots[slot].reset();
            };
            SweepEngine engine(lanes);
            engine.run(play, { &gamesDone, &cancel });
        } catch (...) {
            std::lock_guard lock(failureMutex);
            if (!failure)
                failure = std::current_exception();
            cancel.store(true);
        }
        {
            std::lock_guard lock(stoppedMutex);
            stopped.fetch_add(1);
        }
        stoppedChanged.notify_all();
        output.wake();
    };

    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(workers));
    const auto stopAll = [&] {
        cancel.store(true);
        output.wake();
        for (std::thread& t : pool)
            t.join();
        pool.clear();
    };
    try {
        for (std::int32_t i = 0; i < workers; ++i)
            pool.emplace_back(work);
        Progress p;
        for (const Unit& u : units)
            p.gamesTotal += experiment.conditions[static_cast<std::size_t>(u.condition)].games;
        p.unitsTotal = count;
        while (true) {
            {
                std::unique_lock lock(stoppedMutex);
                stoppedChanged.wait_for(
                    lock, std::chrono::milliseconds(20), [&] { return stopped.load() == workers; });
            }
            p.unitsDone = static_cast<std::int64_t>(output.written());
            p.gamesDone = gamesDone.load(std::memory_order_relaxed);
            if (callbacks.progress)
                callbacks.progress(p);
            if (callbacks.stop && !cancel.load() && callbacks.stop()) {
                stoppedEarly.store(true);
                cancel.store(true);
                output.wake();
            }
            if (stopped.load() == workers)
                break;
        }
    } catch (...) {
        stopAll();
        throw;
    }
    stopAll();
    if (failure)
        std::rethrow_exception(failure);
    if (output.writeFailed() || stoppedEarly.load())
        return false;
    if (static_cast<std::int64_t>(output.written()) != count)
        throw std::logic_error("the unit threads ended with units missing");
    return true;
}

} // namespace velmora::experiment
