// SPDX-License-Identifier: MIT
#include "ui/SeedsPanel.h"

#include "experiment/Experiment.h"
#include "ui/Accessible.h"
#include "ui/CompanionHost.h"
#include "ui/SeedsSetup.h"
#include "ui/SeedsWorker.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSpinBox>
#include <QThread>

using namespace velmora;

namespace {

// Builds the panel that plays the window's setup over several seeds and shows the resulting
// figures. PlayClick takes a SeedsSetup from the host, shows its batch command and hands it to the
// worker; from then on the panel is driven by the worker's signals for progress, finish, cancel
// and failure. The last three each end the playing state through setPlaying, which keeps Play and
// Cancel from being enabled together. The figures are read from the worker only once it reports
// that it has finished.
QString Fraction(double value)
{
    return QString::number(value, 'f', 4);
}

QString Latin1(std::string_view text)
{
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

} // namespace

SeedsPanel::SeedsPanel(const CompanionHost& host, QWidget* parent)
    : QGroupBox(QStringLiteral("Several seeds"), parent)
    , m_host(host)
    , m_worker(new SeedsWorker(this))
{
    // Compact, as the companion's left column is short: the strategies in two columns.
    auto* grid = new QGridLayout(this);
    SeedCount = new QSpinBox(this);
    SeedCount->setRange(2, 100);
    SeedCount->setValue(8);
    SeedCount->setAccessibleName(QStringLiteral("Seeds to play"));
    ButtonPlay = new QPushButton(this);
    ButtonPlay->setToolTip(QStringLiteral(
        "Plays this population with these settings once per seed, beside the run, as velmora-batch does"));
    ButtonCancel = new QPushButton(QStringLiteral("Cancel"), this);
    ButtonCancel->setEnabled(false);
    grid->addWidget(SeedCount, 0, 0);
    grid->addWidget(ButtonPlay, 0, 1, 1, 2);
    grid->addWidget(ButtonCancel, 0, 3);

    Status = new QLabel(QStringLiteral("Most numerous at the end:"), this);
    Status->setWordWrap(true);
    MakeFigure(Status, QStringLiteral("Seeds played"));
    SetFigure(Status, Status->text());
    grid->addWidget(Status, 1, 0, 1, 4);
    constexpr int Rows = StrategyCount / 2;
    for (int code = 0; code < StrategyCount; ++code) {
        const QString name = Latin1(StrategyLetters[code]) + QLatin1Char(' ')
            + Latin1(experiment::StrategyNames[static_cast<std::size_t>(code)]);
        // Codes run down the first pair of columns and then the second, each pair holding a name
        // and its figure. With six strategies Rows is 3, so code 4 lands in row 3, column 2, and
        // its figure in column 3. An odd number of strategies would need another rule here.
        const int row = 2 + code % Rows;
        const int column = 2 * (code / Rows);
        grid->addWidget(new QLabel(name, this), row, column);
        MostNumerous[code] = new QLabel(QStringLiteral("-"), this);
        MakeFigure(MostNumerous[code], name + QStringLiteral(" most numerous"));
        SetFigure(MostNumerous[code], QStringLiteral("-"));
        grid->addWidget(MostNumerous[code], row, column + 1, Qt::AlignRight);
    }
    Cooperation = new QLabel(this);
    Cooperation->setWordWrap(true);
    Cooperation->setToolTip(QStringLiteral(
        "The share of cooperative moves over all the games of a seed: its mean over the seeds and the 95% "
        "confidence interval of that mean (Student's t), as velmora-batch's summary gives them"));
    MakeFigure(Cooperation, QStringLiteral("Cooperative share over the seeds"));
    grid->addWidget(Cooperation, 2 + Rows, 0, 1, 4);
    Command = new QLineEdit(this);
    Command->setReadOnly(true);
    Command->setAccessibleName(QStringLiteral("The same seeds from the command line"));
    grid->addWidget(Command, 3 + Rows, 0, 1, 4);

    const auto label = [this](int seeds) { ButtonPlay->setText(QStringLiteral("Play %1 seeds").arg(seeds)); };
    // The spin box got its value before the connection below existed, so the caption has to be
    // written once by hand.
    label(SeedCount->value());
    connect(SeedCount, &QSpinBox::valueChanged, this, label);
    connect(ButtonPlay, &QPushButton::clicked, this, &SeedsPanel::PlayClick);
    connect(ButtonCancel, &QPushButton::clicked, this, &SeedsPanel::CancelClick);
    // The panel is the context of these connections: the handlers run in its thread, where widgets
    // may be touched, and are dropped when the panel is destroyed.
    connect(m_worker, &SeedsWorker::progressed, this, [this](qint64 done, qint64 total) {
        const QLocale english(QLocale::English);
        SetFigure(Status, QStringLiteral("Playing: %1 of %2 games")
                            .arg(english.toString(done), english.toString(total)));
    });
    connect(m_worker, &SeedsWorker::finished, this, &SeedsPanel::showFigures);
    // After a cancel or a failure the dashes set by PlayClick and the command line stay; only the
    // status and the buttons change.
    connect(m_worker, &SeedsWorker::cancelled, this, [this] {
        setPlaying(false);
        SetFigure(Status, QStringLiteral("Cancelled."));
    });
    connect(m_worker, &SeedsWorker::failed, this, [this](const QString& message) {
        setPlaying(false);
        SetFigure(Status, message);
    });
}

void SeedsPanel::PlayClick()
{
    // PlayClick is public and can be called while the button is disabled, so the button's state
    // alone does not keep a second start out.
    if (m_worker->running())
        return;
    // The seed the window's population was drawn from, so that a lesson's start and its
    // seeds name one number; without one, the seed the random source started from.
    const std::uint32_t seed = m_host.planSeed().value_or(m_host.seed());
    std::string why;
    const std::optional<SeedsSetup> setup = SeedsSetup::of(m_host, seed, SeedCount->value(), &why);
    // A refusal returns before anything else is touched, so the figures and the command of the
    // previous play stay on show under the reason.
    if (!setup) {
        SetFigure(Status, QString::fromStdString(why));
        return;
    }
    Command->setText(QString::fromStdString(setup->batchCommand()));
    for (QLabel* count : MostNumerous)
        SetFigure(count, QStringLiteral("-"));
    Cooperation->clear();
    SetFigure(Status, QStringLiteral("Playing..."));
    // The controls are switched before the worker starts, so that a signal ending the play,
    // however early it comes, has the last word on them.
    setPlaying(true);
    m_worker->start(*setup, QThread::idealThreadCount());
}

void SeedsPanel::CancelClick()
{
    // This only asks the worker to stop. The controls change back when one of its ending signals
    // arrives, not here.
    m_worker->cancel();
}

void SeedsPanel::setPlaying(bool playing)
{
    ButtonPlay->setEnabled(!playing);
    // The seed count is locked as well, so that the number on the Play button goes on matching the
    // seeds being played.
    SeedCount->setEnabled(!playing);
    ButtonCancel->setEnabled(playing);
}

void SeedsPanel::showFigures()
{
    setPlaying(false);
    const experiment::ConditionFigures& f = m_worker->figures();
    SetFigure(Status, QStringLiteral("Most numerous at the end, over %1 seeds:").arg(f.replicates));
    for (int code = 0; code < StrategyCount; ++code)
        SetFigure(MostNumerous[code], QStringLiteral("%1 of %2")
                                        .arg(f.mostNumerousCounts[static_cast<std::size_t>(code)])
                                        .arg(f.replicates));
    const experiment::Estimate& c = f.cooperation;
    // The interval is shown only when the estimate has one; otherwise the mean stands alone,
    // instead of bounds that mean nothing.
    SetFigure(Cooperation, c.known
            ? QStringLiteral("Cooperative share, whole run: %1 (95%: %2 to %3)")
                  .arg(Fraction(c.mean), Fraction(c.low), Fraction(c.high))
            : QStringLiteral("Cooperative share, whole run: %1").arg(Fraction(c.mean)));
}
