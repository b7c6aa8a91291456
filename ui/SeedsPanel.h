// SPDX-License-Identifier: MIT
#pragma once

#include "model/Types.h"

#include <QGroupBox>

#include <array>

class CompanionHost;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class SeedsWorker;

// "Play 8 seeds": the main window's setup played over several seeds at once, off the
// window's thread, as velmora-batch plays its replicates: how often each strategy ends
// most numerous, the mean cooperative share over the whole run with its 95% interval,
// and the velmora-batch command that prints the same figures. The main window's run is
// untouched: the seeds are replicates of their own.
class SeedsPanel : public QGroupBox
{
    Q_OBJECT

public:
    SeedsPanel(const CompanionHost& host, QWidget* parent);

    void PlayClick();
    void CancelClick();
    SeedsWorker& worker() { return *m_worker; }

    QSpinBox* SeedCount = nullptr; // 2 .. 100
    QPushButton* ButtonPlay = nullptr;
    QPushButton* ButtonCancel = nullptr;
    QLabel* Status = nullptr; // progress, a refusal, or what the figures are over
    std::array<QLabel*, velmora::StrategyCount> MostNumerous {}; // "3 of 8" per strategy code
    QLabel* Cooperation = nullptr; // mean whole-run share and its 95% interval
    QLineEdit* Command = nullptr; // the velmora-batch command, read-only

private:
    void showFigures();
    void setPlaying(bool playing);

    const CompanionHost& m_host;
    SeedsWorker* m_worker = nullptr;
};
