// SPDX-License-Identifier: MIT
#pragma once

#include "experiment/Statistics.h"
#include "ui/SeedsSetup.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <thread>

// Plays the replicates of a SeedsSetup on a thread of its own, through the experiment
// library's scheduler (PlayHeld, velmora-batch's engine and seeds), and reports on the
// thread that owns it, by queued calls: progress, then exactly one of finished,
// cancelled or failed. Cancel sets the flag the scheduler asks between blocks of games,
// as velmora-batch's SIGINT does; the thread ends once the units in flight have seen it.
class SeedsWorker : public QObject
{
    Q_OBJECT

public:
    explicit SeedsWorker(QObject* parent = nullptr);
    // Cancels a run in play and waits for its thread.
    ~SeedsWorker() override;

    // Starts playing `setup` on up to `threads` unit threads. Precondition: !running().
    void start(const SeedsSetup& setup, std::int32_t threads);
    void cancel();
    // From start() until the report that ends the run has been delivered.
    bool running() const { return m_running; }
    // The figures of the last run that finished.
    const velmora::experiment::ConditionFigures& figures() const { return m_figures; }

signals:
    void progressed(qint64 gamesDone, qint64 gamesTotal);
    void finished();
    void cancelled();
    void failed(const QString& message);

private:
    void end();

    std::thread m_thread;
    std::atomic<bool> m_cancel { false };
    bool m_running = false;
    velmora::experiment::ConditionFigures m_figures;
};
