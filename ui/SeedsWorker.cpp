// SPDX-License-Identifier: MIT
#include "ui/SeedsWorker.h"

#include "experiment/Held.h"
#include "experiment/Replicate.h"

#include <algorithm>
#include <exception>
#include <optional>

using namespace velmora::experiment;

// Plays one condition's replicates on a background thread and brings the outcome back to the
// owning thread. The thread works on moved copies of the experiment and its units, and each result
// travels inside a queued call. So m_running and m_figures are touched only by the owner's thread
// and need no lock, while m_cancel is read by both and is atomic. Each ending goes through end()
// before its signal, so a slot may call start() again.
SeedsWorker::SeedsWorker(QObject* parent)
    : QObject(parent)
{
}

SeedsWorker::~SeedsWorker()
{
    // Joined here, not by the members' destructors: the thread reads m_cancel, which
    // would be gone before m_thread. Calls it posted to this object die with it.
    m_cancel.store(true);
    if (m_thread.joinable())
        m_thread.join();
}

void SeedsWorker::start(const SeedsSetup& setup, std::int32_t threads)
{
    // Assigning to a std::thread that is still joinable would terminate the program.
    end();
    // The flag stays set after a cancel; left so, it would stop the next run too.
    m_cancel.store(false);
    m_running = true;
    Settings settings;
    settings.seed = setup.seed;
    settings.replicates = setup.replicates;
    settings.replicatesGiven = true;
    const std::vector<Condition> conditions { setup.condition };
    Experiment experiment = ExperimentOf(settings, conditions, "");
    UnitPlan units = PlanUnits(settings, conditions.size());
    m_thread = std::thread([this, experiment = std::move(experiment), units = std::move(units),
                                threads]() mutable {
        HoldCallbacks callbacks;
        callbacks.progress = [this](const Progress& p) {
            QMetaObject::invokeMethod(
                this, [this, p] { emit progressed(p.gamesDone, p.gamesTotal); }, Qt::QueuedConnection);
        };
        callbacks.stop = [this] { return m_cancel.load(); };
        try {
            std::optional<HeldResults> held
                = PlayHeld(std::move(experiment), std::move(units), std::max(threads, 1), false, callbacks);
            if (!held) {
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        end();
                        emit cancelled();
                    },
                    Qt::QueuedConnection);
                return;
            }
            // Only one condition was planned, so the first aggregate is its own.
            ConditionFigures figures = FiguresOf(held->aggregates.front());
            QMetaObject::invokeMethod(
                this,
                [this, figures] {
                    end();
                    m_figures = figures;
                    emit finished();
                },
                Qt::QueuedConnection);
        } catch (const std::exception& e) {
            // Copied out, as the exception is gone by the time the queued call runs.
            const QString message = QString::fromStdString(e.what());
            QMetaObject::invokeMethod(
                this,
                [this, message] {
                    end();
                    emit failed(message);
                },
                Qt::QueuedConnection);
        }
    });
}

void SeedsWorker::cancel()
{
    // Returns at once: running() holds until the report arrives, which is still finished() if that
    // was already posted.
    m_cancel.store(true);
}

void SeedsWorker::end()
{
    // The thread's last act posted the call that brought us here: it is returning.
    if (m_thread.joinable())
        m_thread.join();
    m_running = false;
}
