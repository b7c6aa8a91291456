// SPDX-License-Identifier: MIT
#include "experiment/Scheduler.h"

#include "experiment/CsvFormat.h"
#include "experiment/Statistics.h"
#include "experiment/ResearchEngine.h"
#include "experiment/SweepEngine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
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

// Held text read back from its file in pieces of this size.
constexpr std::size_t ChunkBytes = 64 * 1024;
// The text of a lane's chunk handed over in pieces of about this size.
constexpr std::size_t LanePiece = 256 * 1024;
// More than the longest row.
constexpr std::size_t RowRoom = 4096;
// A chunk that runs ahead keeps this much of its text in memory, the rest in a file.
constexpr std::size_t HeldInMemory = 1024 * 1024;
// No new chunk starts while chunks that ran ahead hold more than this in memory, and
// LanePiece more for each lane: every lane may have run ahead by a chunk whose text is
// about that size, and with many lanes a fixed limit would stop most of them each
// time the due chunk is slow.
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

// A unit played, as its lane hands it over: its record, and where its text ends among
// the text of its chunk.
struct Played
{
    std::size_t end = 0; // bytes of the chunk's text up to the end of the unit's
    UnitRecord record;
};

// Puts the units' text out in unit order, whatever order they are played in.
//
// Work is handed out in chunks: runs of consecutive units, each played by one lane of
// a unit thread, unit after unit, so that a chunk's text is in unit order as it is made
// and its units finish in order. The output takes a chunk's text, with the records of
// the units played in it, in pieces of LanePiece and when the chunk ends, never per
// unit or per row. Each unit's text goes to `write` up to its own end before its
// `finished` call, so that whatever is written before a failure is whole units.
//
// The chunk whose turn it is (the due chunk, the one holding the first unit not yet
// finished) writes its pieces straight out, from its own thread without holding the
// lock; later chunks hold theirs back. One thread at a time has the write turn
// (m_writing): the due chunk's thread while it writes a piece, or the thread that
// finished the due chunk while it puts out what the chunks after it held back and
// moves the turn on. No thread waits for another to write: a chunk that ends while it
// is not due is held, and its thread goes on with the next.
//
// Memory: a chunk that runs ahead keeps up to HeldInMemory of its text in memory and
// the rest in a temporary file, and no lane takes a new chunk while more than
// HeldLimit and LanePiece a lane is held in memory; so at most HeldLimit plus
// HeldInMemory and LanePiece for each lane.
class OrderedOutput
{
public:
    OrderedOutput(const UnitPlan& units, const UnitCallbacks& callbacks, std::atomic<bool>& cancel, int lanes)
        : m_units(units)
        , m_callbacks(callbacks)
        , m_cancel(cancel)
        , m_heldLimit(HeldLimit + static_cast<std::size_t>(lanes) * LanePiece)
        , m_sparesMost(static_cast<std::size_t>(lanes))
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

    // Whether held text leaves room for a new chunk; without the lock, so it may be a
    // moment late, which moves the bound by at most one chunk's text per lane.
    bool hasRoom() const { return m_heldBytes.load(std::memory_order_relaxed) <= m_heldLimit; }

    // Blocks while held text is over the limit, unless cancelled.
    void waitForRoom()
    {
        std::unique_lock lock(m_mutex);
        ++m_counts.handOffs;
        const auto room = [&] { return hasRoom() || m_cancel.load(); };
        if (room())
            return;
        ++m_counts.waits;
        ++m_waiting;
        m_changed.wait(lock, room);
        --m_waiting;
    }

    // Text of the chunk that starts at unit `first`, from byte `at` of the chunk's text
    // on, with the units whose text ends in it; both are emptied. `done`: the chunk
    // ends with it, at unit `end`.
    void handOver(std::size_t first, std::size_t at, std::string& text, std::vector<Played>& played,
        bool done, std::size_t end)
    {
        std::unique_lock lock(m_mutex);
        ++m_counts.handOffs;
        if (first == m_dueChunk && !m_writing && m_held.count(first) == 0) {
            m_writing = true;
            lock.unlock();
            putUnits(text, at, played);
            lock.lock();
            if (done)
                m_dueChunk = end;
        } else {
            Held& held = hold(first, at, text);
            std::move(played.begin(), played.end(), std::back_inserter(held.played));
            held.done = done;
            held.end = end;
            if (m_writing) {
                text.clear();
                played.clear();
                return; // the thread with the turn puts this out when the chunk is due
            }
            m_writing = true;
        }
        text.clear();
        played.clear();
        drain(lock);
    }

    // Units finished so far, in order.
    std::size_t written() const { return m_written.load(std::memory_order_relaxed); }
    bool writeFailed() const { return m_writeFailed.load(); }
    // Wakes a thread waiting for room, to see that the run is cancelled. Under the lock,
    // so that a thread about to wait sees the cancel or gets the wake.
    void wake()
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_counts.wakes;
        }
        m_changed.notify_all();
    }
    SchedulerCounts counts()
    {
        std::lock_guard lock(m_mutex);
        return m_counts;
    }

private:
    // What a chunk that is not due has handed over: its text from byte `at` of the
    // chunk's on, first what is in `spill` (`spilled` bytes), then `text`.
    struct Held
    {
        std::size_t at = 0;
        std::FILE* spill = nullptr; // when the text outgrew HeldInMemory
        std::size_t spilled = 0;
        std::string text;
        std::vector<Played> played;
        bool done = false;
        std::size_t end = 0; // one past the chunk's last unit, once done
    };

    // With the lock held and the write turn taken: puts out the due chunk's held text
    // and every chunk after it that has ended, in order, and gives the turn back.
    void drain(std::unique_lock<std::mutex>& lock)
    {
        while (true) {
            const auto it = m_held.find(m_dueChunk);
            if (it == m_held.end())
                break;
            Held& held = it->second;
            if (held.spill || !held.text.empty() || !held.played.empty()) {
                std::FILE* spill = std::exchange(held.spill, nullptr);
                const std::size_t at = held.at;
                const std::size_t spilled = std::exchange(held.spilled, 0);
                std::string text = std::move(held.text);
                held.text.clear();
                std::vector<Played> played = std::move(held.played);
                held.played.clear();
                held.at = at + spilled + text.size();
                m_heldBytes.fetch_sub(text.size(), std::memory_order_relaxed);
                wakeWaiting();
                lock.unlock();
                if (spill)
                    putSpilled(spill, at, played);
                putUnits(text, at + spilled, played);
                lock.lock();
                giveSpare(std::move(text));
                continue;
            }
            if (held.done)
                m_dueChunk = held.end;
            // Not done, nothing held: the chunk's thread writes its next piece itself.
            m_held.erase(it);
        }
        m_writing = false;
    }

    // With the write turn: puts out `text`, bytes [at, at + size) of a chunk's text, and
    // finishes each unit of `played` (the first ones not yet finished, in order) once
    // its text is out; `played` keeps those whose text ends later.
    void putUnits(std::string_view text, std::size_t at, std::vector<Played>& played)
    {
        std::size_t from = 0;
        std::size_t n = 0;
        for (; n < played.size() && played[n].end <= at + text.size(); ++n) {
            const std::size_t to = played[n].end - at;
            put(text.substr(from, to - from));
            from = to;
            if (m_callbacks.finished)
                m_callbacks.finished(m_units[m_nextUnit], std::move(played[n].record));
            ++m_nextUnit;
            m_written.store(m_nextUnit, std::memory_order_relaxed);
        }
        put(text.substr(from));
        played.erase(played.begin(), played.begin() + static_cast<std::ptrdiff_t>(n));
    }

    // With the lock held: wakes the threads waiting for room, if any and if there is.
    void wakeWaiting()
    {
        if (m_waiting > 0 && hasRoom()) {
            ++m_counts.wakes;
            m_changed.notify_all();
        }
    }

    void put(std::string_view text)
    {
        if (text.empty() || !m_callbacks.write || m_writeFailed.load())
            return;
        if (!m_callbacks.write(text)) {
            m_writeFailed.store(true);
            m_cancel.store(true);
            wake();
        }
    }

    void putSpilled(std::FILE* spill, std::size_t at, std::vector<Played>& played)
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
        while ((n = std::fread(buffer.data(), 1, buffer.size(), spill)) > 0) {
            putUnits(std::string_view(buffer.data(), n), at, played);
            at += n;
        }
        const bool failed = std::ferror(spill) != 0;
        const int error = errno;
        std::fclose(spill);
        if (failed)
            SpillFailed("cannot read", SpillFolder(), error);
    }

    // With the lock held: adds `text`, from byte `at` of the chunk's text on, to what
    // the chunk that starts at `first` holds. `text` may be left with another buffer.
    Held& hold(std::size_t first, std::size_t at, std::string& text)
    {
        Held& held = m_held[first];
        if (!held.spill && held.text.empty())
            held.at = at;
        if (text.empty())
            return held;
        if (!held.spill && held.text.size() + text.size() > HeldInMemory) {
            held.spill = OpenSpill();
            spill(held, held.text);
            m_heldBytes.fetch_sub(held.text.size(), std::memory_order_relaxed);
            std::string().swap(held.text);
            wakeWaiting();
        }
        m_heldBytes.fetch_add(held.spill ? 0 : text.size(), std::memory_order_relaxed);
        if (held.spill) {
            spill(held, text);
        } else if (held.text.empty()) {
            held.text.swap(text); // the lane's buffer, whole: it takes a spare one
            takeSpare(text);
        } else {
            held.text.reserve(HeldInMemory); // at once: growing it by doubling copies it again
            held.text += text;
        }
        return held;
    }

    // Held text passes through buffers of up to a megabyte. Fresh ones would come from
    // the system each time, and their first touch of each page costs a fault (half
    // again the time of a small sweep on one thread): those written out are kept, a
    // few, for the lanes' next pieces. With the lock held.
    void takeSpare(std::string& text)
    {
        if (!m_spares.empty()) {
            text.swap(m_spares.back());
            m_spares.pop_back();
        }
        text.clear();
    }
    void giveSpare(std::string&& text)
    {
        if (text.capacity() >= LanePiece && m_spares.size() < m_sparesMost) {
            text.clear();
            m_spares.push_back(std::move(text));
        }
    }

    static void spill(Held& held, std::string_view text)
    {
        if (std::fwrite(text.data(), 1, text.size(), held.spill) != text.size())
            SpillFailed("cannot write", SpillFolder(), errno);
        held.spilled += text.size();
    }

    const UnitPlan& m_units;
    const UnitCallbacks& m_callbacks;
    std::atomic<bool>& m_cancel;
    const std::size_t m_heldLimit; // in memory, for a new chunk to start
    std::atomic<bool> m_writeFailed { false };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_dueChunk = 0; // the first unit of the due chunk
    std::size_t m_nextUnit = 0; // the first unit not yet finished; with the write turn
    std::atomic<std::size_t> m_written { 0 }; // m_nextUnit, for progress
    bool m_writing = false; // a thread has the write turn
    std::map<std::size_t, Held> m_held; // by the chunk's first unit
    // Text held in memory; changed under the lock, read without it by hasRoom.
    std::atomic<std::size_t> m_heldBytes { 0 };
    int m_waiting = 0; // threads in waitForRoom
    const std::size_t m_sparesMost; // one a lane
    std::vector<std::string> m_spares; // empty buffers of held text, for reuse
    SchedulerCounts m_counts; // under the lock
};

// What a unit costs, in games, to size the chunks handed out: its games, and for each
// sample its record and row (formatting a row takes about as long as 40 games on one
// lane), and its start (the model's start-up, seed and record: about 400 games).
constexpr std::int64_t SampleCost = 40;
constexpr std::int64_t UnitCost = 400;
// A chunk is about 1/ShareOfLeft of the work left per lane, so that the lanes end close
// together, and between these costs: at most about 4 ms of a lane's play (1 << 20
// games), so that even the first chunks end well before the run; at least 16,384 games
// (about 70 us), so that even the last ones cost far more than their hand-over. And at
// most MostChunkUnits units, whose records it holds until it ends.
constexpr std::int64_t ShareOfLeft = 4;
constexpr std::int64_t MostChunkCost = std::int64_t { 1 } << 20;
constexpr std::int64_t LeastChunkCost = std::int64_t { 1 } << 14;
constexpr std::int64_t MostChunkUnits = 4096;
// With rows written, a chunk also has at most this many rows (about 130 kB of text at
// their usual length), so that its text is most often one lane buffer: held, it is
// handed over by a swap of buffers, never copied or grown. Larger chunks of rows cost
// a small sweep on one thread 10% more in copies and first touches of fresh memory.
constexpr std::int64_t MostChunkRows = 1024;
// With callbacks.records, a lane hands its records over in runs of at most this many
// units (and at the end of each chunk): one lock per run rather than per unit, while
// what a run holds stays small.
constexpr std::size_t RecordRun = 64;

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
        , m_games(std::make_unique<ThreadGames[]>(static_cast<std::size_t>(m_workers)))
        , m_output(units, callbacks, m_cancel, m_workers * m_lanes)
    {
        // Per condition, not per unit: a sweep can hold billions of units.
        m_unitCost.reserve(experiment.conditions.size());
        m_unitRows.reserve(experiment.conditions.size());
        for (std::size_t c = 0; c < experiment.conditions.size(); ++c) {
            const Condition& condition = experiment.conditions[c];
            const std::int64_t samples = SampleCount(condition.games, experiment.every);
            m_unitCost.push_back(condition.games + SampleCost * samples + UnitCost);
            m_unitRows.push_back(callbacks.write ? samples : 0);
            m_costLeft += m_unitCost.back() * units.unitsOf(static_cast<std::int32_t>(c));
        }
    }

    // `units` must not be empty. As RunUnits.
    bool run(SchedulerCounts* counts)
    {
        m_pool.reserve(static_cast<std::size_t>(m_workers));
        try {
            for (std::int32_t i = 0; i < m_workers; ++i) {
                try {
                    m_pool.emplace_back([this, i] { work(i); });
                } catch (const std::exception&) { // system_error, or bad_alloc for its state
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
            counts->units = std::min(m_next.load(), m_count);
            counts->chunks = m_chunks.load();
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

    // A chunk: units [first, end).
    struct Chunk
    {
        std::size_t first = 0;
        std::size_t end = 0;
    };

    // Takes the next chunk, sized to its units' cost (see ShareOfLeft); false when no
    // unit is left. Without a lock: the units are claimed by moving m_next on.
    bool take(Chunk& chunk)
    {
        std::int64_t first = m_next.load(std::memory_order_relaxed);
        while (first < m_count) {
            const std::int64_t left = m_costLeft.load(std::memory_order_relaxed);
            const std::int64_t want = std::clamp<std::int64_t>(
                left / (ShareOfLeft * m_workers * m_lanes), LeastChunkCost, MostChunkCost);
            std::int64_t end = first;
            std::int64_t cost = 0;
            std::int64_t rows = 0;
            while (end < m_count && end - first < MostChunkUnits && cost < want && rows < MostChunkRows) {
                const auto c = static_cast<std::size_t>(m_units[static_cast<std::size_t>(end)].condition);
                cost += m_unitCost[c];
                rows += m_unitRows[c];
                ++end;
            }
            if (m_next.compare_exchange_weak(first, end, std::memory_order_relaxed)) {
                m_costLeft.fetch_sub(cost, std::memory_order_relaxed);
                chunk = { static_cast<std::size_t>(first), static_cast<std::size_t>(end) };
                return true;
            }
        }
        return false;
    }

    // Unit thread `i`: plays units until there are none left or the run is cancelled.
    // An exception cancels the run and is kept for the calling thread.
    void work(std::int32_t i);

    // The calling thread, until every unit thread has stopped: progress at least every
    // 20 ms, and callbacks.stop asked as often.
    void watch()
    {
        Progress p;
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
            p.gamesDone = 0;
            for (std::int32_t i = 0; i < m_workers; ++i)
                p.gamesDone += m_games[static_cast<std::size_t>(i)].games.load(std::memory_order_relaxed);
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

    // The games a unit thread has played, on a cache line of its own: each lane adds
    // to it every ReportInterval games, and one line for all would pass between the
    // processors' caches that often.
    struct alignas(64) ThreadGames
    {
        std::atomic<std::int64_t> games { 0 };
    };

    const Experiment& m_experiment;
    const UnitPlan& m_units;
    const UnitCallbacks& m_callbacks;
    const std::int64_t m_count; // units, at least 1
    std::int32_t m_workers; // unit threads, 1 to m_count; fewer when no more could start
    const int m_lanes; // of each unit thread's sweep engine
    std::vector<std::int64_t> m_unitCost; // by condition, in games (see SampleCost)
    std::vector<std::int64_t> m_unitRows; // by condition, 0 without rows written
    std::atomic<std::int64_t> m_costLeft { 0 }; // of the units not yet handed out
    std::atomic<std::int64_t> m_next { 0 }; // the first unit not yet handed out
    std::atomic<std::int64_t> m_chunks { 0 }; // handed out, added as each thread ends
    std::unique_ptr<ThreadGames[]> m_games; // by unit thread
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

// A unit thread's side of its sweep engine: the chunk each lane plays and the unit it
// plays of it, and the engine's callbacks, which take the next unit (and the next chunk
// when a lane's is used up), add each sample to the unit's record and the chunk's text,
// and hand a finished chunk to the output.
class UnitRun::Lanes
{
public:
    explicit Lanes(UnitRun& run)
        : m_run(run)
        , m_slots(static_cast<std::size_t>(run.m_lanes))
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

    std::int64_t chunks() const { return m_chunks; }

private:
    // A unit being played.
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

    // The engine's lane `slot`: its chunk, units [first, end), of which [next, end)
    // have not started.
    struct Slot
    {
        std::size_t first = 0;
        std::size_t next = 0;
        std::size_t end = 0;
        std::optional<Playing> playing;
        // The chunk's text not yet handed over, handed over in pieces of LanePiece: its
        // memory serves chunk after chunk.
        std::string text;
        std::size_t handedOver = 0; // bytes of the chunk's text before `text`
        std::vector<Played> played; // units played whose records are not yet handed over
        // With callbacks.records: the records of the chunk's last units, from recordsFirst on.
        std::vector<UnitRecord> records;
        std::size_t recordsFirst = 0;
    };

    std::optional<EngineJob> next(int busy)
    {
        if (m_run.m_cancel.load(std::memory_order_relaxed))
            return std::nullopt;
        // A free lane with units of its chunk left goes first; else a free lane takes a
        // new chunk, if held text leaves room for it.
        Slot* slot = nullptr;
        for (Slot& s : m_slots) {
            if (!s.playing && (!slot || s.next < s.end))
                slot = &s;
        }
        if (!slot)
            return std::nullopt;
        if (slot->next == slot->end) {
            // Only a thread with nothing in play may wait for room: the chunk whose
            // text is due might be one of its own.
            if (!m_run.m_output.hasRoom()) {
                if (busy > 0)
                    return std::nullopt;
                m_run.m_output.waitForRoom();
            }
            Chunk chunk;
            if (m_run.m_cancel.load() || !m_run.take(chunk))
                return std::nullopt;
            ++m_chunks;
            slot->first = slot->next = chunk.first;
            slot->end = chunk.end;
            slot->handedOver = 0;
            if (m_csv)
                slot->text.reserve(LanePiece + RowRoom);
        }
        const std::size_t k = slot->next++;
        const Experiment& experiment = m_run.m_experiment;
        const Unit unit = m_run.m_units[k];
        const Condition& condition = experiment.conditions[static_cast<std::size_t>(unit.condition)];
        // Fixation ends replicates on their own schedules: no curve to average.
        const bool keepCurve = experiment.conditions.size() == 1 && !experiment.fixation;
        Playing& p
            = slot->playing.emplace(k, experiment, unit, SampleCount(condition.games, experiment.every),
                keepCurve, WindowStart(condition.games, experiment.every, experiment.window));
        return EngineJob { condition, p.rows.seed(), experiment.every,
            static_cast<std::size_t>(slot - m_slots.data()) };
    }

    void sample(std::size_t tag, const Sample& s)
    {
        Slot& slot = m_slots[tag];
        Playing& p = *slot.playing;
        p.record.add(s);
        if (m_run.m_callbacks.sample)
            m_run.m_callbacks.sample(p.k, p.samples, s);
        ++p.samples;
        if (m_csv) {
            p.rows.append(slot.text, s);
            if (slot.text.size() >= LanePiece)
                handOver(slot, false);
        }
    }

    void finished(std::size_t tag)
    {
        Slot& slot = m_slots[tag];
        if (m_run.m_callbacks.records) {
            // The lane plays its chunk's units in order: its records are one run.
            if (slot.records.empty())
                slot.recordsFirst = slot.playing->k;
            slot.records.push_back(std::move(slot.playing->record));
            if (slot.records.size() >= RecordRun || slot.next == slot.end)
                handOverRecords(slot);
            slot.played.push_back({ slot.handedOver + slot.text.size(), UnitRecord(0, false) });
        } else {
            slot.played.push_back({ slot.handedOver + slot.text.size(), std::move(slot.playing->record) });
        }
        slot.playing.reset();
        if (slot.next == slot.end && !m_run.m_cancel.load())
            handOver(slot, true);
    }

    void handOverRecords(Slot& slot)
    {
        m_run.m_callbacks.records(slot.recordsFirst, std::move(slot.records));
        slot.records.clear();
    }

    void handOver(Slot& slot, bool done)
    {
        const std::size_t bytes = slot.text.size();
        m_run.m_output.handOver(slot.first, slot.handedOver, slot.text, slot.played, done, slot.end);
        slot.handedOver += bytes;
    }

    UnitRun& m_run;
    std::vector<Slot> m_slots; // by the engine's tag
    const bool m_csv; // callbacks.write is set
    std::int64_t m_chunks = 0; // taken
};

void UnitRun::work(std::int32_t i)
{
    try {
        Lanes lanes(*this);
        try {
            const ReplicateHooks hooks { &m_games[static_cast<std::size_t>(i)].games, &m_cancel };
            if (m_experiment.research) {
                ResearchEngine engine(m_lanes);
                engine.run(lanes.callbacks(), hooks);
            } else {
                SweepEngine engine(m_lanes);
                engine.run(lanes.callbacks(), hooks);
            }
        } catch (...) {
            m_chunks.fetch_add(lanes.chunks());
            throw;
        }
        m_chunks.fetch_add(lanes.chunks());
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

std::int32_t ThreadsWorthStarting(const Experiment& experiment, const UnitPlan& units, std::int32_t most)
{
    // Work, in games (see SampleCost), for which another thread pays: about 8 ms of one
    // thread's play. Starting one, its engine and its first touches of its buffers
    // cost a few hundred microseconds, and the last of its units may end that late.
    constexpr std::int64_t ThreadLeastCost = std::int64_t { 1 } << 21;
    std::int64_t cost = 0;
    for (std::size_t c = 0; c < experiment.conditions.size() && cost / ThreadLeastCost < most; ++c) {
        const Condition& condition = experiment.conditions[c];
        cost += (condition.games + SampleCost * SampleCount(condition.games, experiment.every) + UnitCost)
            * units.unitsOf(static_cast<std::int32_t>(c));
    }
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(cost / ThreadLeastCost, 1, std::max(1, most)));
}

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
