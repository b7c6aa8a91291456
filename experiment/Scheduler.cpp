#include "experiment/Scheduler.h"

#include "experiment/CsvFormat.h"
#include "experiment/Statistics.h"
#include "experiment/SweepEngine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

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

// The folder of the files that hold rows of units that ran ahead: TMPDIR's, as other
// programs take it, else /tmp.
std::string SpillFolder()
{
    const char* folder = std::getenv("TMPDIR");
    return folder && *folder ? std::string(folder) : std::string("/tmp");
}

// A failure of such a file, with the system's reason (what() ends with it, code() is it)
// and the variable that names another folder.
[[noreturn]] void SpillFailed(const char* doing, const std::string& folder, int error)
{
    throw HeldRowsError(error != 0 ? error : EIO, std::generic_category(),
        std::string(doing) + " a temporary file in " + Quoted(folder)
            + " (TMPDIR) for rows that finished early");
}

// A file for rows held back, gone from the folder as soon as it is made (unnamed where
// the file system allows it), so that nothing is left behind however the process ends.
std::FILE* OpenSpill()
{
    const std::string folder = SpillFolder();
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL)) {
        std::string name = folder + "/velmora-rows-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(name.c_str());
    }
    if (fd < 0)
        SpillFailed("cannot create", folder, errno);
    std::FILE* file = ::fdopen(fd, "w+b");
    if (!file) {
        const int error = errno;
        ::close(fd);
        SpillFailed("cannot create", folder, error);
    }
    return file;
}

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
    OrderedOutput(const UnitPlan& units, const UnitCallbacks& callbacks, std::atomic<bool>& cancel)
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
        ++m_counts.handOffs;
        if (!(m_heldBytes <= HeldLimit || m_cancel.load()))
            ++m_counts.waits;
        m_changed.wait(lock, [&] { return m_heldBytes <= HeldLimit || m_cancel.load(); });
    }
    // The same question without waiting.
    bool hasRoom()
    {
        std::lock_guard lock(m_mutex);
        ++m_counts.handOffs;
        return m_heldBytes <= HeldLimit;
    }

    void emit(std::size_t k, std::string& chunk)
    {
        std::unique_lock lock(m_mutex);
        ++m_counts.handOffs;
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
        ++m_counts.handOffs;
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
    SchedulerCounts counts()
    {
        std::lock_guard lock(m_mutex);
        return m_counts;
    }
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
                ++m_counts.wakes;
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
            ++m_counts.wakes;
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
        // What stdio still holds reaches the file here, or fails here: rewind() would
        // drop such a failure unsaid.
        if (std::fflush(spill) != 0) {
            const int error = errno;
            std::fclose(spill);
            SpillFailed("cannot write", SpillFolder(), error);
        }
        std::rewind(spill);
        std::string buffer(ChunkBytes, '\0');
        std::size_t n = 0;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), spill)) > 0)
            put(std::string_view(buffer.data(), n));
        const bool failed = std::ferror(spill) != 0;
        const int error = errno;
        std::fclose(spill);
        if (failed)
            SpillFailed("cannot read", SpillFolder(), error);
    }

    void hold(std::size_t k, std::string_view text)
    {
        Held& held = m_held[k];
        if (text.empty())
            return;
        if (!held.spill && held.text.size() + text.size() > HeldInMemory) {
            held.spill = OpenSpill();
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
            SpillFailed("cannot write", SpillFolder(), errno);
    }

    const UnitPlan& m_units;
    const UnitCallbacks& m_callbacks;
    std::atomic<bool>& m_cancel;
    std::atomic<bool> m_writeFailed { false };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_nextDue = 0;
    bool m_writing = false; // a thread has the write turn
    std::map<std::size_t, Held> m_held;
    std::size_t m_heldBytes = 0;
    SchedulerCounts m_counts;
};

// One call of RunUnits: the unit threads, each playing units through a sweep engine,
// and the calling thread, which reports progress and asks whether to stop until they
// have all ended. What they share lives here.
class UnitRun
{
public:
    UnitRun(const Experiment& experiment, const UnitPlan& units, std::int32_t threads,
        const UnitCallbacks& callbacks)
        : m_experiment(experiment)
        , m_units(units)
        , m_callbacks(callbacks)
        , m_count(static_cast<std::int64_t>(units.size()))
        , m_workers(static_cast<std::int32_t>(std::clamp<std::int64_t>(threads, 1, m_count)))
        // Each unit thread plays several units at a time; fewer when there are too few
        // units to keep every thread busy.
        , m_lanes(static_cast<int>(
              std::clamp<std::int64_t>((m_count + m_workers - 1) / m_workers, 1, SweepEngine::MaxLanes)))
        , m_output(units, callbacks, m_cancel)
    { }

    // `units` must not be empty. As RunUnits.
    bool run(SchedulerCounts* counts)
    {
        m_pool.reserve(static_cast<std::size_t>(m_workers));
        try {
            for (std::int32_t i = 0; i < m_workers; ++i) {
                try {
                    m_pool.emplace_back([this] { work(); });
                } catch (const std::system_error&) {
                    // No room for another thread (an address-space or process limit):
                    // the threads that started play every unit.
                    if (m_pool.empty())
                        throw;
                    m_workers = static_cast<std::int32_t>(m_pool.size());
                    break;
                }
            }
            watch();
        } catch (...) {
            stopAll();
            throw;
        }
        stopAll();
        if (counts) {
            *counts = m_output.counts();
            counts->units = counts->chunks = std::min(m_next.load(), m_count);
        }
        if (m_failure)
            std::rethrow_exception(m_failure);
        if (m_output.writeFailed() || m_stoppedEarly.load())
            return false;
        if (static_cast<std::int64_t>(m_output.written()) != m_count)
            throw std::logic_error("the unit threads ended with units missing");
        return true;
    }

private:
    class Lanes;

    // A unit thread: plays units until there are none left or the run is cancelled.
    // An exception cancels the run and is kept for the calling thread.
    void work();

    // The calling thread, until every unit thread has stopped: progress at least every
    // 20 ms, and callbacks.stop asked as often.
    void watch()
    {
        Progress p;
        // Per condition, not per unit: a sweep can hold billions of units.
        for (std::size_t c = 0; c < m_experiment.conditions.size(); ++c)
            p.gamesTotal += m_experiment.conditions[c].games * m_units.unitsOf(static_cast<std::int32_t>(c));
        p.unitsTotal = m_count;
        while (true) {
            {
                std::unique_lock lock(m_stoppedMutex);
                m_stoppedChanged.wait_for(
                    lock, std::chrono::milliseconds(20), [&] { return m_stopped.load() == m_workers; });
            }
            p.unitsDone = static_cast<std::int64_t>(m_output.written());
            p.gamesDone = m_gamesDone.load(std::memory_order_relaxed);
            if (m_callbacks.progress)
                m_callbacks.progress(p);
            if (m_callbacks.stop && !m_cancel.load() && m_callbacks.stop()) {
                m_stoppedEarly.store(true);
                m_cancel.store(true);
                m_output.wake();
            }
            if (m_stopped.load() == m_workers)
                break;
        }
    }

    // Cancels what is still running and joins every unit thread started.
    void stopAll()
    {
        m_cancel.store(true);
        m_output.wake();
        for (std::thread& t : m_pool)
            t.join();
        m_pool.clear();
    }

    const Experiment& m_experiment;
    const UnitPlan& m_units;
    const UnitCallbacks& m_callbacks;
    const std::int64_t m_count; // units, at least 1
    std::int32_t m_workers; // unit threads, 1 to m_count; fewer when no more could start
    const int m_lanes; // of each unit thread's sweep engine
    std::atomic<std::int64_t> m_next { 0 }; // the next unit to start
    std::atomic<std::int64_t> m_gamesDone { 0 };
    std::atomic<bool> m_cancel { false };
    std::atomic<bool> m_stoppedEarly { false }; // callbacks.stop asked for it
    // Unit threads that have stopped. Their condition wakes the calling thread as soon
    // as the last one stops, rather than at its next progress tick: a run of a fraction
    // of a second would otherwise end up to a tick late.
    std::atomic<std::int32_t> m_stopped { 0 };
    std::mutex m_stoppedMutex;
    std::condition_variable m_stoppedChanged;
    std::mutex m_failureMutex;
    std::exception_ptr m_failure; // the first exception of a unit thread
    OrderedOutput m_output;
    std::vector<std::thread> m_pool;
};

// A unit thread's side of its sweep engine: which unit each lane plays, and the
// engine's callbacks, which take the next unit, add each sample to the unit's record
// and text, and hand a finished unit to the output.
class UnitRun::Lanes
{
public:
    explicit Lanes(UnitRun& run)
        : m_run(run)
        , m_slots(static_cast<std::size_t>(run.m_lanes))
        , m_texts(static_cast<std::size_t>(run.m_lanes))
        , m_csv(static_cast<bool>(run.m_callbacks.write))
    { }

    // Valid while this object lives.
    EngineCallbacks callbacks()
    {
        EngineCallbacks play;
        play.next = [this](int busy) { return next(busy); };
        play.sample = [this](std::size_t slot, int, const Sample& s) { sample(slot, s); };
        play.finished = [this](std::size_t slot) { finished(slot); };
        return play;
    }

private:
    // A unit being played, in the engine's lane `slot`.
    struct Playing
    {
        Playing(std::size_t unitIndex, const Experiment& e, const Unit& unit, std::int64_t samples, bool keep,
            std::int32_t windowStart)
            : k(unitIndex)
            , rows(e, unit)
            , record(samples, keep, windowStart)
        { }
        std::size_t k;
        CsvRowWriter rows;
        UnitRecord record;
        std::int64_t samples = 0; // taken so far
    };

    std::optional<EngineJob> next(int busy)
    {
        if (m_run.m_cancel.load())
            return std::nullopt;
        // Only a thread with nothing in play may wait for room: the unit whose
        // text is due might be one of its own.
        if (busy == 0)
            m_run.m_output.waitForRoom();
        else if (!m_run.m_output.hasRoom())
            return std::nullopt;
        const std::int64_t k = m_run.m_next.fetch_add(1);
        if (k >= m_run.m_count || m_run.m_cancel.load())
            return std::nullopt;
        const Experiment& experiment = m_run.m_experiment;
        const Unit unit = m_run.m_units[static_cast<std::size_t>(k)];
        const Condition& condition = experiment.conditions[static_cast<std::size_t>(unit.condition)];
        const auto slot = static_cast<std::size_t>(
            std::find_if(m_slots.begin(), m_slots.end(), [](const auto& p) { return !p; }) - m_slots.begin());
        const bool keepCurve = experiment.conditions.size() == 1;
        Playing& p = m_slots.at(slot).emplace(static_cast<std::size_t>(k), experiment, unit,
            SampleCount(condition.games, experiment.every), keepCurve,
            WindowStart(condition.games, experiment.every, experiment.window));
        return EngineJob { condition, p.rows.seed(), experiment.every, slot };
    }

    void sample(std::size_t slot, const Sample& s)
    {
        Playing& p = *m_slots[slot];
        p.record.add(s);
        if (m_run.m_callbacks.sample)
            m_run.m_callbacks.sample(p.k, p.samples, s);
        ++p.samples;
        if (m_csv) {
            std::string& text = m_texts[slot];
            p.rows.append(text, s);
            if (text.size() >= LanePiece)
                m_run.m_output.emit(p.k, text);
        }
    }

    void finished(std::size_t slot)
    {
        Playing& p = *m_slots[slot];
        if (!m_run.m_cancel.load())
            m_run.m_output.finish(p.k, m_texts[slot], std::move(p.record));
        m_texts[slot].clear();
        m_slots[slot].reset();
    }

    UnitRun& m_run;
    std::vector<std::optional<Playing>> m_slots; // by lane
    // A slot's text not yet handed over. Kept with the slot rather than the unit, so
    // that its memory serves unit after unit, and handed over in pieces of LanePiece:
    // most units run ahead of the one whose text is due, and the text they hand over
    // is held back, which costs a copy and fresh memory per piece.
    std::vector<std::string> m_texts;
    const bool m_csv; // callbacks.write is set
};

void UnitRun::work()
{
    try {
        Lanes lanes(*this);
        SweepEngine engine(m_lanes);
        engine.run(lanes.callbacks(), { &m_gamesDone, &m_cancel });
    } catch (...) {
        std::lock_guard lock(m_failureMutex);
        if (!m_failure)
            m_failure = std::current_exception();
        m_cancel.store(true);
    }
    {
        std::lock_guard lock(m_stoppedMutex);
        m_stopped.fetch_add(1);
    }
    m_stoppedChanged.notify_all();
    m_output.wake();
}

} // namespace

bool RunUnits(const Experiment& experiment, const UnitPlan& units, std::int32_t threads,
    const UnitCallbacks& callbacks, SchedulerCounts* counts)
{
    if (counts)
        *counts = {};
    if (units.empty())
        return true;
    return UnitRun(experiment, units, threads, callbacks).run(counts);
}

} // namespace velmora::experiment
