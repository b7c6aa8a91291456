// SPDX-License-Identifier: MIT
// The start-up options of velmora: good ones and the window they give, bad ones and the
// one line and status 2 the real program answers with; and the window against
// velmora-batch: a replicate's seed and condition, given to the window, play the
// replicate's games.

#include "experiment/Experiment.h"
#include "experiment/Replicate.h"
#include "experiment/SettingTexts.h"
#include "model/Model.h"
#include "run/RunController.h"
#include "ui/CircleShape.h"
#include "ui/CompanionWindow.h"
#include "ui/StartOptions.h"
#include "ui/TForm1.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QtTest>

#include <array>
#include <cmath>
#include <memory>
#include <optional>

using namespace velmora;

namespace {

// The program name goes first because the parser takes an argument list as main() gets it.
// splitCommand() splits at white space and lets double quotes hold a value together, so
// --population " D = 20 , R=5, A=0" becomes two arguments with the inner spaces kept. There is no
// shell between, so a ';' in a line is plain text. An empty line leaves just the program name.
QStringList Arguments(const QString& line)
{
    return QStringList { QStringLiteral("velmora") } + QProcess::splitCommand(line);
}

// The window as main() makes it for `line`.
std::unique_ptr<TForm1> WindowFor(const QString& line)
{
    // The lines given here must be good ones: a refused line ends the whole test program through
    // qFatal(), not just the current row.
    StartOptions options;
    const auto error = ParseStartOptions(Arguments(line), options);
    if (error)
        qFatal("unexpected error for %s: %s", qPrintable(line), qPrintable(*error));
    // The seed is an optional, so its presence chooses the constructor, not its value: --seed 0 is
    // a seed like another. Without one the window is built by its default constructor.
    auto form = options.seed ? std::make_unique<TForm1>(*options.seed) : std::make_unique<TForm1>();
    form->show();
    ApplyStartOptions(*form, options);
    return form;
}

// Writes the board as one text, slot by slot, so that a single comparison checks both the
// strategies and the order in which the slots were filled. An empty slot is "-", which stands in
// no strategy's letters; goodOptionsGiveTheirWindow() relies on that to tell a full board from an
// empty one.
QString Strategies(const SimState& s)
{
    QStringList letters;
    // Unset is tested before the lookup, so it is not used as an index into StrategyLetters. The
    // letters are passed with their length instead of as a terminated string.
    for (const TAgent& a : s.Agents)
        letters << (a.Strategy == Unset ? QStringLiteral("-")
                                        : QString::fromLatin1(StrategyLetters[a.Strategy].data(),
                                            qsizetype(StrategyLetters[a.Strategy].size())));
    return letters.join(QLatin1Char(' '));
}

// Keeps the state a run shows at one game count: the counts and summed scores per
// strategy that velmora-batch's sample holds.
class StateAt : public RunObserver
{
public:
    // The game count is fixed for the observer's life; the caller hands it to setRunObserver()
    // before the run starts.
    explicit StateAt(std::int32_t games)
        : m_games(games)
    { }
    void sampleRun(const SimState& s) override
    {
        // The comparison is for equality, so a state at another count is passed over. If the run
        // reports the same count more than once, the last report stays, since the assignment
        // overwrites the earlier one.
        if (s.GamesPlayed == m_games)
            sample = SampleOf(s);
    }
    // Static, so that a test can also sum up a window's state after the run, without an observer.
    // The strategy is used directly as an index, so the board must be full: an agent still Unset
    // has no place in the counts.
    static experiment::Sample SampleOf(const SimState& s)
    {
        experiment::Sample out;
        out.games = s.GamesPlayed;
        for (const TAgent& a : s.Agents) {
            ++out.counts[static_cast<std::size_t>(a.Strategy)];
            out.scoreSums[static_cast<std::size_t>(a.Strategy)] += a.Score;
        }
        return out;
    }
    // Empty until the run has shown the wanted game count, so a test checks it before reading the
    // sums; an empty one means that the run did not report that count.
    std::optional<experiment::Sample> sample;

private:
    std::int32_t m_games;
};

// What a child process left behind. The default status of -1 is the answer for a program that did
// not start, crashed or ran too long; it differs from the 0, 1 and 2 the tests expect, so such a
// run fails the comparison of status without a check of its own.
struct Finished
{
    int status = -1;
    QString out;
    QString err;
};

// Runs `program` with `arguments` in the test's environment changed by `set` (an empty
// value removes the variable), in a runtime folder of its own (Qt warns about none).
Finished Run(const QString& program, const QStringList& arguments, const QList<QPair<QString, QString>>& set)
{
    QProcess process;
    // The folder lives until Run() returns, by which time the child has ended or has been killed,
    // and is then deleted with what the child put in it.
    const QTemporaryDir runtime;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    // These changes come after XDG_RUNTIME_DIR was set, so an entry of `set` with that name would
    // win over the folder above. Removing a variable is not the same as setting it empty: the
    // child then finds it not set, which is what the rows without DISPLAY need.
    for (const auto& [name, value] : set) {
        if (value.isEmpty())
            env.remove(name);
        else
            env.insert(name, value);
    }
    // The environment must be in place before start(); a later change would not reach the running
    // child.
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    // False after 20 seconds, but also if the program could not be started. The second wait lets
    // the killed child be collected before the QProcess is destroyed. The empty result carries
    // status -1.
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    // A crash, such as the abort Qt makes when it finds no platform, also counts as finished. Its
    // exit code means nothing, so the default -1 is returned in its place.
    if (process.exitStatus() != QProcess::NormalExit)
        return {};
    return { process.exitCode(), QString::fromLocal8Bit(process.readAllStandardOutput()),
        QString::fromLocal8Bit(process.readAllStandardError()) };
}

// A display number no X server listens on: no socket file, no lock file and no
// abstract socket of that name (/proc/net/unix lists those).
int ClosedDisplayNumber()
{
    // Where this list cannot be opened, the text is empty and the two file checks below decide
    // alone.
    QFile unixSockets(QStringLiteral("/proc/net/unix"));
    const QByteArray sockets = unixSockets.open(QIODevice::ReadOnly) ? unixSockets.readAll() : QByteArray();
    for (int n = 177; n < 1000; ++n) {
        // The path an X server for display n listens on; the abstract socket has the same name, so
        // one search in the list finds both kinds.
        const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(n);
        // The path ends its line in the list, so the newline makes the match exact: without it, a
        // server on display 1770 would make 177 look taken.
        if (!QFileInfo::exists(socket) && !QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))
            && !sockets.contains(socket.toLatin1() + '\n'))
            return n;
    }
    // No number in the range was free. The caller checks for a negative result before it builds a
    // display name from it.
    return -1;
}

} // namespace

namespace {

// What a colour-blind reader sees: Machado, Oliveira and Fernandes' simulations of full
// protanopia, deuteranopia and tritanopia (2009), on linear sRGB; and how far apart
// two colours look, CIEDE2000.
using Matrix = std::array<std::array<double, 3>, 3>;
// Each matrix turns linear red, green and blue into what is seen, one row per output channel. The
// rows sum to 1 within rounding, so white and greys stay as they are. Normal vision is the
// identity, which lets it go through the same code as the others. The order matters:
// lettersAndPaletteAreCuesBeyondColour() takes protanopia as Visions[1].
const std::array<std::pair<const char*, Matrix>, 4> Visions = { {
    { "normal vision", { { { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } } } },
    { "protanopia", { { { 0.152286, 1.052583, -0.204868 }, { 0.114503, 0.786281, 0.099216 }, { -0.003882, -0.048116, 1.051998 } } } },
    { "deuteranopia", { { { 0.367322, 0.860646, -0.227968 }, { 0.280085, 0.672501, 0.047413 }, { -0.011820, 0.042940, 0.968881 } } } },
    { "tritanopia", { { { 1.255528, -0.076749, -0.178779 }, { -0.078411, 0.930809, 0.147602 }, { 0.004733, 0.691367, 0.303900 } } } },
} };

// Turns a screen colour, as `vision` sees it, into CIE L*a*b*, the space DeltaE2000() measures in.
// The steps are: undo the sRGB curve, apply the matrix, go to XYZ relative to the D65 white, then
// to Lab. White under normal vision gives x, y and z of 1 and so L 100 with a and b of 0; black
// gives L 0.
std::array<double, 3> Lab(const QColor& colour, const Matrix& vision)
{
    // The sRGB curve undone: a straight line near black, a power above it. A channel of 0.5
    // becomes about 0.214. The matrices hold for linear light, so applying them to the encoded
    // values would give other colours.
    const auto linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    const std::array<double, 3> rgb { linear(colour.redF()), linear(colour.greenF()), linear(colour.blueF()) };
    std::array<double, 3> seen {};
    // The matrices have negative entries and entries above 1, so a saturated colour can leave the
    // range a screen shows. Pure blue under protanopia gives red -0.204868, which is cut to 0, and
    // pure green gives red 1.052583, which is cut to 1.
    for (std::size_t i = 0; i < 3; ++i)
        seen[i] = std::clamp(vision[i][0] * rgb[0] + vision[i][1] * rgb[1] + vision[i][2] * rgb[2], 0.0, 1.0);
    // The divisors here and for z are the X and Z of the white point. The Y of white is 1, so y
    // needs none.
    const double x = (0.4124564 * seen[0] + 0.3575761 * seen[1] + 0.1804375 * seen[2]) / 0.95047;
    const double y = 0.2126729 * seen[0] + 0.7151522 * seen[1] + 0.0721750 * seen[2];
    const double z = (0.0193339 * seen[0] + 0.1191920 * seen[1] + 0.9503041 * seen[2]) / 1.08883;
    // The cube root is too steep near 0, so a line replaces it there. The two meet at 216/24389:
    // the cube root is 6/29, and the line gives (8 + 16) / 116, the same value.
    const auto f = [](double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; };
    return { 116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z)) };
}

// The CIEDE2000 distance of two Lab colours, with the three weighting factors at 1. It is 0 for
// equal colours and does not depend on which of the two comes first. Angles are kept in degrees
// and go through rad() just before a sine or cosine.
double DeltaE2000(const std::array<double, 3>& p, const std::array<double, 3>& q)
{
    const double pi = 3.14159265358979323846;
    const auto rad = [pi](double deg) { return deg * pi / 180; };
    const auto deg = [pi](double r) { return r * 180 / pi; };
    const double c1 = std::hypot(p[1], p[2]), c2 = std::hypot(q[1], q[2]);
    const double cMean = (c1 + c2) / 2;
    // Stretches the a axis for colours near grey. With a mean chroma of 0, g is 0.5 and a grows by
    // half; at 25 it is about 0.15; for strong colours it nears 0 and a stays as it was.
    const double g = 0.5 * (1 - std::sqrt(std::pow(cMean, 7) / (std::pow(cMean, 7) + std::pow(25.0, 7))));
    const double a1 = (1 + g) * p[1], a2 = (1 + g) * q[1];
    const double c1p = std::hypot(a1, p[2]), c2p = std::hypot(a2, q[2]);
    // atan2() gives -180 to 180 degrees; negative angles are turned into 0 to 360, so -90 becomes
    // 270. A grey has a and b of 0 and gets hue 0, which the mean hue below counts on.
    const auto hue = [&deg](double b, double a) { double h = deg(std::atan2(b, a)); return h < 0 ? h + 360 : h; };
    const double h1 = hue(p[2], a1), h2 = hue(q[2], a2);
    double dh = 0;
    // The hue difference taken the short way round the circle. From 350 to 10 the plain difference
    // is -340, which becomes 20. If one of the colours is grey, its hue says nothing and the
    // difference stays 0.
    if (c1p * c2p != 0)
        dh = h2 - h1 > 180 ? h2 - h1 - 360 : h2 - h1 < -180 ? h2 - h1 + 360 : h2 - h1;
    const double dL = q[0] - p[0], dC = c2p - c1p;
    // Turns the angle into a length comparable with dL and dC: the same angle counts for more
    // between strong colours than between pale ones.
    const double dH = 2 * std::sqrt(c1p * c2p) * std::sin(rad(dh) / 2);
    const double lMean = (p[0] + q[0]) / 2, cpMean = (c1p + c2p) / 2;
    // The sum itself is right when one colour is grey: the grey's hue is 0, so what remains is the
    // other colour's hue.
    double hMean = h1 + h2;
    // The mean also has to lie on the short arc. For 340 and 10 the plain mean would be 175, on
    // the far side; the sum of 350 is below 360, so 360 is added and the half is 355. For 350 and
    // 20 the sum is 370, so 360 is taken away and the half is 5.
    if (c1p * c2p != 0)
        hMean = std::abs(h1 - h2) <= 180 ? (h1 + h2) / 2 : h1 + h2 < 360 ? (h1 + h2 + 360) / 2 : (h1 + h2 - 360) / 2;
    // Makes the hue term's divisor depend on the mean hue, because equal hue steps do not look
    // equally large around the circle.
    const double t = 1 - 0.17 * std::cos(rad(hMean - 30)) + 0.24 * std::cos(rad(2 * hMean)) + 0.32 * std::cos(rad(3 * hMean + 6))
        - 0.20 * std::cos(rad(4 * hMean - 63));
    // A bump around hue 275, in the blues: 30 at its top, about 11 at hue 300, and close to 0 far
    // from it. It switches on the rotation term rt for that region.
    const double dTheta = 30 * std::exp(-std::pow((hMean - 275) / 25, 2));
    const double rc = 2 * std::sqrt(std::pow(cpMean, 7) / (std::pow(cpMean, 7) + std::pow(25.0, 7)));
    // Lightness steps count in full at a mean lightness of 50 and for less towards black and
    // white: at 100 the divisor is about 1.75.
    const double sl = 1 + 0.015 * std::pow(lMean - 50, 2) / std::sqrt(20 + std::pow(lMean - 50, 2));
    // The divisors grow with chroma, so strong colours must differ by more to look as far apart.
    // At a mean chroma of 40, sc is 2.8, and a chroma difference of 28 counts as 10.
    const double sc = 1 + 0.045 * cpMean, sh = 1 + 0.015 * cpMean * t;
    // Zero or negative. The doubled angle is at most 60 degrees and rc stays below 2, so rt stays
    // above -1.74. With a factor smaller than 2 in size, the mixed term below cannot outweigh the
    // two squares, and the root's argument does not become negative.
    const double rt = -std::sin(rad(2 * dTheta)) * rc;
    return std::sqrt(std::pow(dL / sl, 2) + std::pow(dC / sc, 2) + std::pow(dH / sh, 2) + rt * (dC / sc) * (dH / sh));
}

// The smallest distance between two of `colours` as `vision` sees them, and the pair.
std::pair<double, QString> Closest(const std::array<QColor, StrategyCount>& colours, const Matrix& vision)
{
    // Starts far above a distance two colours can have, so the first pair replaces it. The second
    // index starts after the first, which visits each pair once and leaves out a colour against
    // itself. The comparison is strict, so of equally close pairs the first is named.
    std::pair<double, QString> closest { 1e9, QString() };
    for (int i = 0; i < StrategyCount; ++i)
        for (int j = i + 1; j < StrategyCount; ++j) {
            // The pair is named by its strategy codes, which are the indexes into `colours`; the
            // text goes into the message of a failed check.
            const double d = DeltaE2000(Lab(colours[std::size_t(i)], vision), Lab(colours[std::size_t(j)], vision));
            if (d < closest.first)
                closest = { d, QStringLiteral("%1 and %2").arg(i).arg(j) };
        }
    return closest;
}

} // namespace

// The tests come in two kinds: some parse options and build windows in this process, through
// WindowFor(), and others start the real programs and read their status and output. Qt Test calls
// a test once per row of the function with the same name and _data at its end. The class holds no
// fields, so the tests pass nothing to one another.
class TestStartOptions : public QObject
{
    Q_OBJECT

private slots:
    void goodOptionsGiveTheirWindow_data();
    void goodOptionsGiveTheirWindow();
    void aSeedGivesThePlacesAndTheDrawsOfClicks();
    void badOptionsEndWithOneLineAndStatusTwo_data();
    void badOptionsEndWithOneLineAndStatusTwo();
    void helpAndVersion();
    void companionShowsTheCommandThatReplaysTheStart();
    void companionShowsTheGameItPlays();
    void noiseLevelsAsTheBatchWritesThem_data();
    void noiseLevelsAsTheBatchWritesThem();
    void withoutAWindowSystem_data();
    void withoutAWindowSystem();
    void withADisplayThatIsNotThere_data();
    void withADisplayThatIsNotThere();
    void populationTextsReadAsVelmoraBatchReadsThem_data();
    void populationTextsReadAsVelmoraBatchReadsThem();
    void windowRunPlaysTheBatchReplicate_data();
    void windowRunPlaysTheBatchReplicate();
    void lettersAndPaletteAreCuesBeyondColour();
};

void TestStartOptions::goodOptionsGiveTheirWindow_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("strategies"); // slot by slot
    // The id of the checked item in the list of game counts, from 0 for 1k to 8 for 500k. The
    // window's own choice, 50k, is 5.
    QTest::addColumn<int>("gamesItem");
    QTest::addColumn<int>("memoryItem");
    QTest::addColumn<bool>("evolve");
    QTest::addColumn<bool>("render");
    QTest::addColumn<bool>("companion");

    const QString none = QStringLiteral("- - - - - - - - - - - - - - - - - - - - - - - - -");
    // The window as it comes up by itself: an empty board, 50k games, local memory, Render on, no
    // Evolve and no companion. The other rows change some of these and so also check that the rest
    // stays as it is.
    QTest::newRow("nothing") << QString() << none << 5 << 0 << false << true << false;
    // The slots follow the text, TT first, and not the order of the strategy codes; the counts 2 +
    // 10 + 10 + 3 fill the 25 slots.
    QTest::newRow("slots in the order given")
        << QStringLiteral("--population TT=2,C=10,D=10,TTT=3")
        << QStringLiteral("TT TT C C C C C C C C C C D D D D D D D D D D TTT TTT TTT") << 5 << 0 << false
        << true << false;
    // The quotes keep the text one argument, so the spaces reach the population reader. A=0 is
    // allowed and fills no slot.
    QTest::newRow("spaces and a zero count")
        << QStringLiteral("--population \" D = 20 , R=5, A=0\"")
        << QStringLiteral("D D D D D D D D D D D D D D D D D D D D R R R R R") << 5 << 0 << false << true
        << false;
    QTest::newRow("every setting") << QStringLiteral("--games 500k --memory global --evolve --render off")
                                   << none << 8 << 1 << true << false << false;
    // Two things at once: an option given again replaces the earlier one, and 20000 chooses the
    // same item as 20k, id 4.
    QTest::newRow("games as a number, the last of two counts")
        << QStringLiteral("--games 1k --games 20000 --memory local --render on") << none << 4 << 0 << false
        << true << false;
    QTest::newRow("companion") << QStringLiteral("--companion --games 1000") << none << 0 << 0 << false
                               << true << true;
    // --fullscreen brings the companion with it, although --companion is not given.
    QTest::newRow("companion full-screen, for a projector")
        << QStringLiteral("--fullscreen") << none << 5 << 0 << false << true << true;
}

void TestStartOptions::goodOptionsGiveTheirWindow()
{
    QFETCH(QString, line);
    QFETCH(QString, strategies);
    QFETCH(int, gamesItem);
    QFETCH(int, memoryItem);
    QFETCH(bool, evolve);
    QFETCH(bool, render);
    QFETCH(bool, companion);
    auto form = WindowFor(line);
    QCOMPARE(Strategies(form->state()), strategies);
    // The expected board tells which case the row is: one with a "-" in it was given no
    // population.
    const bool full = !strategies.contains(QLatin1Char('-'));
    // The field counts on to the next free slot: "0" for an empty board, "FULL" when no slot is
    // left.
    QCOMPARE(form->EditNextAgent->text(), full ? QStringLiteral("FULL") : QStringLiteral("0"));
    QCOMPARE(form->StopAtItems->checkedId(), gamesItem);
    QCOMPARE(form->MemoryItems->checkedId(), memoryItem);
    QCOMPARE(form->CheckBoxEvolve->isChecked(), evolve);
    QCOMPARE(form->CheckBoxRender->isChecked(), render);
    // A window started without the option may have no companion at all, so the pointer is tested
    // before its visibility.
    QCOMPARE(form->companion() != nullptr && form->companion()->isVisible(), companion);
    if (companion) {
        // Full-screen with type larger than the desktop's, or a window of desktop type.
        const bool projector = line.contains(QStringLiteral("--fullscreen"));
        QCOMPARE(form->companion()->isFullScreen(), projector);
        QCOMPARE(form->companion()->font().pointSizeF() > QApplication::font().pointSizeF(), projector);
    }
    // A population from the options leaves a plan with one entry for each agent, just as many as
    // the board has slots.
    if (full)
        QCOMPARE(form->slotPlan().size(), std::size_t { AgentCount });
}

// With a seed, the tokens' places and the agents' draws are the seed's: the same as a
// window built with that seed whose buttons are clicked.
void TestStartOptions::aSeedGivesThePlacesAndTheDrawsOfClicks()
{
    // Built from options, to be compared with two others: byClicks for the agents' moves and the
    // random numbers, plain for the places of the tokens.
    auto byOptions = WindowFor(QStringLiteral("--seed 77 --population R=20,A=5"));
    TForm1 byClicks(77);
    byClicks.show();
    // Starts the random numbers from the seed again before the first click, so that the agents'
    // first moves come from the start of the seed's sequence.
    byClicks.restartRandom(77);
    // The clicks follow the order of the option's text, 20 for R and then 5 for A. The agents draw
    // from one sequence, so another order would hand the same numbers to other agents.
    for (int i = 0; i < 20; ++i)
        QTest::mouseClick(byClicks.ButtonRandom, Qt::LeftButton);
    for (int i = 0; i < 5; ++i)
        QTest::mouseClick(byClicks.ButtonAlternate, Qt::LeftButton);
    TForm1 plain(77); // no options: the seed's places, no agents
    for (int i = 0; i < AgentCount; ++i) {
        QCOMPARE(byOptions->Tokens[i]->pos(), plain.Tokens[i]->pos());
        QCOMPARE(byOptions->state().Agents[i].LastMove, byClicks.state().Agents[i].LastMove);
        QCOMPARE(byOptions->state().Agents[i].PrevMove, byClicks.state().Agents[i].PrevMove);
        QCOMPARE(plain.state().Agents[i].Strategy, Unset);
    }
    // Equal moves could still hide a draw too many or too few. That the next number agrees shows
    // that both ways have used up the same part of the sequence. It comes after the comparisons of
    // moves because it takes a number itself.
    QCOMPARE(byOptions->state().Random.next(), byClicks.state().Random.next());
    QCOMPARE(byOptions->seed(), 77u);
}

// Each row is a command line and the whole line expected on standard error, without its newline.
// The rows say which option is at fault, show the value as typed and name what is allowed, so a
// change of wording in the program has to be made here too.
void TestStartOptions::badOptionsEndWithOneLineAndStatusTwo_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("message");
    QTest::newRow("seed not a number")
        << QStringLiteral("--seed x")
        << QStringLiteral("velmora: --seed: 'x' is not allowed; allowed: a whole "
                          "number from 0 to 4294967295");
    // One more than the largest 32-bit number, 4294967295; it must be refused and not wrap round
    // to 0.
    QTest::newRow("seed past 32 bits")
        << QStringLiteral("--seed 4294967296")
        << QStringLiteral("velmora: --seed: '4294967296' is not allowed; allowed: "
                          "a whole number from 0 to 4294967295");
    QTest::newRow("negative seed") << QStringLiteral("--seed -1")
                                   << QStringLiteral("velmora: --seed: '-1' is not allowed; allowed: a whole "
                                                     "number from 0 to 4294967295");
    // The wording is that of Qt's command-line parser, with the program's name in front; so it is
    // for the unknown options further down.
    QTest::newRow("seed without value")
        << QStringLiteral("--seed") << QStringLiteral("velmora: Missing value after '--seed'.");
    QTest::newRow("population short of 25")
        << QStringLiteral("--population C=10,D=10")
        << QStringLiteral("velmora: --population: the counts add up to 20; they must add up to 25");
    // Each count is within 0 to 25 by itself; the sum of 26 is what is refused.
    QTest::newRow("population past 25")
        << QStringLiteral("--population C=25,D=1")
        << QStringLiteral("velmora: --population: the counts add up to 26; they must add up to 25");
    QTest::newRow("unknown letter")
        << QStringLiteral("--population C=10,D=10,T=5")
        << QStringLiteral("velmora: --population: unknown letter 'T'; allowed letters: C, D, A, R, TT, TTT");
    // The counts add up to 25, so the repeated letter is the one reason to refuse the text.
    QTest::newRow("letter twice") << QStringLiteral("--population C=10,D=10,C=5")
                                  << QStringLiteral("velmora: --population: letter C is given twice");
    QTest::newRow("count not a number")
        << QStringLiteral("--population C=ten,D=15")
        << QStringLiteral("velmora: --population: count 'ten' for C is not allowed; allowed: a whole number "
                          "from 0 to 25");
    // Both items lack the sign; the first one is named.
    QTest::newRow("no equals sign") << QStringLiteral("--population C10,D15")
                                    << QStringLiteral("velmora: --population: 'C10' is not LETTER=COUNT; "
                                                      "allowed: counts per letter like C=5,D=5,A=3,R=3,TT=5,"
                                                      "TTT=4 adding up to 25");
    QTest::newRow("games not an item")
        << QStringLiteral("--games 3k")
        << QStringLiteral("velmora: --games: '3k' is not allowed; allowed: 1k, "
                          "2k, 5k, 10k, 20k, 50k, 100k, 200k or 500k, or the same "
                          "as numbers");
    // The words of --memory are taken in lower case, unlike strategy letters, which may be in
    // either case.
    QTest::newRow("memory") << QStringLiteral("--memory Global")
                            << QStringLiteral("velmora: --memory: 'Global' is not allowed; allowed: local or "
                                              "global");
    QTest::newRow("render") << QStringLiteral("--render yes")
                            << QStringLiteral("velmora: --render: 'yes' is not allowed; allowed: on or off");
    QTest::newRow("payoffs") << QStringLiteral("--payoffs 5,3,1")
                             << QStringLiteral("velmora: --payoffs: '5,3,1' is not allowed; allowed: four whole "
                                               "numbers from 0 to 1000, T,R,P,S like 5,3,1,0");
    QTest::newRow("noise") << QStringLiteral("--noise 0.6")
                           << QStringLiteral("velmora: --noise: '0.6' is not allowed; allowed: a number from 0 to 0.5");
    // Read as velmora-batch reads a pool: the letter refused is named.
    QTest::newRow("pool") << QStringLiteral("--evolve-from C,X")
                          << QStringLiteral("velmora: --evolve-from: unknown letter 'X'; allowed letters: C, D, "
                                            "A, R, TT, TTT");
    // The '=' form passes an empty value to the option. A bare --evolve-from at the end of the
    // line would be a missing value, as with --seed above.
    QTest::newRow("empty pool") << QStringLiteral("--evolve-from=")
                                << QStringLiteral("velmora: --evolve-from: '' is not allowed; allowed: strategy "
                                                  "letters like C,D,TT");
    // The lower-case tt is read as TT and passes; the second C is what is refused.
    QTest::newRow("pool letter twice") << QStringLiteral("--evolve-from C,tt,C")
                                       << QStringLiteral("velmora: --evolve-from: letter C is given twice");
    QTest::newRow("interval") << QStringLiteral("--evolve-every 0")
                              << QStringLiteral("velmora: --evolve-every: '0' is not allowed; allowed: a whole "
                                                "number from 1 to 500000");
    QTest::newRow("palette") << QStringLiteral("--palette viridis")
                             << QStringLiteral("velmora: --palette: 'viridis' is not allowed; allowed: okabe-ito");
    QTest::newRow("unknown option") << QStringLiteral("--speed 3")
                                    << QStringLiteral("velmora: Unknown option 'speed'.");
    // --evolve takes no value, so the word after it is left over as an argument of its own.
    QTest::newRow("a word left over") << QStringLiteral("--evolve lesson")
                                      << QStringLiteral("velmora: unexpected argument 'lesson'; see --help");
    QTest::newRow("a list of populations")
        << QStringLiteral("--population C=25;D=25")
        << QStringLiteral(
               "velmora: --population: 'C=25;D=25' holds ';', which separates velmora-batch's lists "
               "of populations; the window plays one, like C=10,D=10,TT=5");
    // What was typed reaches the terminal with its control characters escaped, as
    // velmora-batch shows them: an ESC sequence that would clear the screen, a newline
    // that would start a second line.
    QTest::newRow("an ESC sequence in a value")
        << QStringLiteral("--seed 7\x1b[2J")
        << QStringLiteral("velmora: --seed: '7\\x1b[2J' is not allowed; allowed: a whole number from 0 to "
                          "4294967295");
    // The newline is inside quotes, so splitCommand() keeps it in the value; outside them it would
    // separate two arguments. The message shows it as a backslash and an n and so stays one line.
    QTest::newRow("a newline in a value")
        << QStringLiteral("--memory \"glo\nbal\"")
        << QStringLiteral("velmora: --memory: 'glo\\nbal' is not allowed; allowed: local or global");
    // The ESC sits between the digits and is shown escaped within the count. The carriage return
    // at the end does not turn up in the expected message.
    QTest::newRow("control characters in a population")
        << QStringLiteral("--population \"C=2\x1b[31m5\r\"")
        << QStringLiteral("velmora: --population: count '2\\x1b[31m5' for C is not allowed; allowed: a whole "
                          "number from 0 to 25");
    // The literal is cut in two after \x1b because a hexadecimal escape in C++ takes in as many
    // hex digits as follow, and "eed" consists of such digits. The expected text is cut at the
    // same place for the reader; there the backslash is a plain character.
    QTest::newRow("an ESC in an unknown option") << QStringLiteral("--sp\x1b"
                                                                   "eed 3")
                                                 << QStringLiteral("velmora: Unknown option 'sp\\x1b"
                                                                   "eed'.");
    QTest::newRow("a bell and a newline in a word left over")
        << QStringLiteral("--evolve \"les\a\nson\"")
        << QStringLiteral("velmora: unexpected argument 'les\\x07\\nson'; see --help");
}

// The real program: one line on standard error, nothing on standard output, status 2,
// and no window (it ends without one under a platform that would show it).
void TestStartOptions::badOptionsEndWithOneLineAndStatusTwo()
{
    QFETCH(QString, line);
    QFETCH(QString, message);
    QProcess velmora;
    const QTemporaryDir runtime;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A platform that can show windows without a display. A wrong option that slipped through
    // would open the window and keep the program running, and the wait below would fail.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path()); // Qt warns about none
    velmora.setProcessEnvironment(env);
    // The program name is not in the list here, unlike in Arguments(): QProcess passes it to the
    // child itself.
    velmora.start(QStringLiteral(VELMORA_PROGRAM), QProcess::splitCommand(line));
    QVERIFY(velmora.waitForFinished(20000));
    QCOMPARE(velmora.exitStatus(), QProcess::NormalExit);
    QCOMPARE(velmora.exitCode(), 2);
    // Compares the whole stream, so a warning from Qt before or after the message fails the test
    // as well. That is why the child gets a runtime folder of its own.
    QCOMPARE(QString::fromLocal8Bit(velmora.readAllStandardError()), message + QLatin1Char('\n'));
    QCOMPARE(velmora.readAllStandardOutput(), QByteArray());
}

// Without a window system (no display, no platform named) the options are still
// answered, and a start that needs the window ends with one line, not an abort.
void TestStartOptions::withoutAWindowSystem_data()
{
    // The texts of `out` and `err` are beginnings; an empty one demands that the stream be empty.
    // Status 2 stands for a wrong option, status 1 for good options that find no place for the
    // window.
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out"); // the start of standard output
    QTest::addColumn<QString>("err"); // the start of standard error

    QTest::newRow("help") << QStringLiteral("--help") << 0 << QStringLiteral("Usage: ") << QString();
    QTest::newRow("version") << QStringLiteral("--version") << 0 << QStringLiteral("velmora " VELMORA_VERSION "\n")
                             << QString();
    QTest::newRow("a wrong option") << QStringLiteral("--games 7") << 2 << QString()
                                    << QStringLiteral("velmora: --games: '7' is not allowed;");
    // The options are good, so the status is 1 and not 2.
    QTest::newRow("the window") << QStringLiteral("--seed 7 --population TT=25") << 1 << QString()
                                << QStringLiteral("velmora: no window system to show the window on");
}

void TestStartOptions::withoutAWindowSystem()
{
    QFETCH(QString, line);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);

    QProcess velmora;
    const QTemporaryDir runtime;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With these three gone, Qt has neither a platform named nor a display to find one by. The
    // machine that runs the tests may have them set, so they must be removed and not just left
    // alone.
    for (const char* name : { "QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY" })
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    velmora.setProcessEnvironment(env);
    velmora.start(QStringLiteral(VELMORA_PROGRAM), QProcess::splitCommand(line));
    QVERIFY(velmora.waitForFinished(20000));
    QCOMPARE(velmora.exitStatus(), QProcess::NormalExit);
    QCOMPARE(velmora.exitCode(), status);
    const QString stdoutText = QString::fromLocal8Bit(velmora.readAllStandardOutput());
    const QString stderrText = QString::fromLocal8Bit(velmora.readAllStandardError());
    // Each text starts with the empty string, so startsWith() alone would accept any output where
    // none is expected. The second half of the condition demands an empty stream there.
    QVERIFY2(stdoutText.startsWith(out) && (!out.isEmpty() || stdoutText.isEmpty()), qPrintable(stdoutText));
    QVERIFY2(stderrText.startsWith(err) && (!err.isEmpty() || stderrText.isEmpty()), qPrintable(stderrText));
    QCOMPARE(stderrText.count(QLatin1Char('\n')), err.isEmpty() ? 0 : 1); // one line
}

// DISPLAY names an X display no server listens on (one that has gone, a mistyped
// number, a forwarded display whose ssh session ended): the options are answered as
// without a window system, and a start that needs the window ends with one line and
// status 1 instead of Qt's abort. So with a platform named explicitly whose display is
// not there, alone or in a list.
void TestStartOptions::withADisplayThatIsNotThere_data()
{
    QTest::addColumn<QString>("platform"); // QT_QPA_PLATFORM; empty: not set
    QTest::addColumn<QString>("wayland"); // WAYLAND_DISPLAY; empty: not set
    QTest::addColumn<QString>("display"); // DISPLAY; %1: the closed display's number
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out"); // the start of standard output
    QTest::addColumn<QString>("err"); // standard error, one line; %1 as above

    // The number is not known when the rows are made; ClosedDisplayNumber() finds it in the test,
    // which then fills in %1 in the arguments, in DISPLAY and in the expected error.
    const QString closed = QStringLiteral(":%1");
    const QString help = QStringLiteral("Usage: ");
    const QString version = QStringLiteral("velmora " VELMORA_VERSION "\n");
    const QString tail
        = QStringLiteral(" to show the window on (velmora-batch plays the model without a window)");
    QTest::newRow("help") << QString() << QString() << closed << QStringLiteral("--help") << 0 << help
                          << QString();
    QTest::newRow("version") << QString() << QString() << closed << QStringLiteral("--version") << 0
                             << version << QString();
    QTest::newRow("a wrong option") << QString() << QString() << closed << QStringLiteral("--games 7") << 2
                                    << QString()
                                    << QStringLiteral(
                                           "velmora: --games: '7' is not allowed; allowed: 1k, 2k, 5k, "
                                           "10k, 20k, 50k, 100k, 200k or 500k, or the same as numbers");
    // An empty command line: the plain start, which needs the window.
    QTest::newRow("the window") << QString() << QString() << closed << QString() << 1 << QString()
                                << QStringLiteral("velmora: cannot open the X display ':%1'") + tail;
    QTest::newRow("the window with options")
        << QString() << QString() << closed << QStringLiteral("--seed 7 --population TT=25 --companion") << 1
        << QString() << QStringLiteral("velmora: cannot open the X display ':%1'") + tail;
    // -platform, -style and -reverse belong to Qt and must not be refused as unknown options of
    // velmora; --version is still answered although the platform named cannot open its display.
    QTest::newRow("Qt's own options are Qt's")
        << QString() << QString() << closed
        << QStringLiteral("-platform xcb -style Fusion -reverse --version") << 0 << version << QString();
    // The option wins over the variable: DISPLAY names :0, but the message names the display given
    // on the command line.
    QTest::newRow("-display names the display")
        << QString() << QString() << QStringLiteral(":0") << QStringLiteral("-display :%1 --seed 3") << 1
        << QString() << QStringLiteral("velmora: cannot open the X display ':%1'") + tail;
    QTest::newRow("xcb named") << QStringLiteral("xcb") << QString() << closed << QString() << 1 << QString()
                               << QStringLiteral("velmora: cannot open the X display ':%1'") + tail;
    // No display name at all. Help does not need one, so the answer is the same; the row after
    // this one shows what the window says in that case.
    QTest::newRow("xcb named, no DISPLAY") << QStringLiteral("xcb") << QString() << QString()
                                           << QStringLiteral("--help") << 0 << help << QString();
    QTest::newRow("xcb named, no DISPLAY, the window")
        << QStringLiteral("xcb") << QString() << QString() << QString() << 1 << QString()
        << QStringLiteral("velmora: cannot open an X display (DISPLAY is not set)") + tail;
    // With WAYLAND_DISPLAY not set, the name falls back to wayland-0. Run() gives the child an
    // empty runtime folder, so no socket of that name is found there even if the tests run on a
    // Wayland desktop.
    QTest::newRow("wayland named, no compositor")
        << QStringLiteral("wayland") << QString() << closed << QString() << 1 << QString()
        << QStringLiteral("velmora: cannot open the Wayland display 'wayland-0'") + tail;
    QTest::newRow("a list of platforms, none there")
        << QStringLiteral("wayland;xcb") << QStringLiteral("wayland-9") << closed
        << QStringLiteral("--version") << 0 << version << QString();
    // The platforms are tried in the order of the list, and the one line names both displays that
    // failed.
    QTest::newRow("a list of platforms, none there, the window")
        << QStringLiteral("wayland;xcb") << QStringLiteral("wayland-9") << closed << QString() << 1
        << QString()
        << QStringLiteral("velmora: cannot open the Wayland display 'wayland-9' nor the X display ':%1'")
            + tail;
    // Here no platform is named, so both displays come from their own variables.
    QTest::newRow("both displays named, neither there")
        << QString() << QStringLiteral("wayland-9") << closed << QString() << 1 << QString()
        << QStringLiteral("velmora: cannot open the Wayland display 'wayland-9' nor the X display ':%1'")
            + tail;
    // What the environment holds is escaped like what was typed. The newline at the end of DISPLAY
    // is shown as a backslash and an n, so the message stays one line.
    QTest::newRow("control characters in DISPLAY")
        << QString() << QString() << QStringLiteral(":%1\x1b[2J\n") << QString() << 1 << QString()
        << QStringLiteral("velmora: cannot open the X display ':%1\\x1b[2J\\n'") + tail;
}

void TestStartOptions::withADisplayThatIsNotThere()
{
    QFETCH(QString, platform);
    QFETCH(QString, wayland);
    QFETCH(QString, display);
    QFETCH(QString, line);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);

    const int number = ClosedDisplayNumber();
    QVERIFY(number >= 0);
    // arg() on a text without a %1 would print a warning of Qt's, so texts without a place for the
    // number are passed through.
    const auto withNumber = [number](const QString& text) {
        return text.contains(QLatin1String("%1")) ? text.arg(number) : text;
    };
    // WAYLAND_SOCKET is removed in each row: a Wayland client takes an inherited connection from
    // it before it looks at WAYLAND_DISPLAY, and could so reach a compositor after all.
    const Finished run = Run(QStringLiteral(VELMORA_PROGRAM), QProcess::splitCommand(withNumber(line)),
        { { QStringLiteral("DISPLAY"), withNumber(display) }, { QStringLiteral("QT_QPA_PLATFORM"), platform },
            { QStringLiteral("WAYLAND_DISPLAY"), wayland },
            { QStringLiteral("WAYLAND_SOCKET"), QString() } });
    QCOMPARE(run.status, status); // -1: it crashed (Qt's abort) or did not end
    // As in the test above, an empty expectation means an empty stream. Standard error is compared
    // in full on the next line, which also rules out further lines from Qt.
    QVERIFY2(run.out.startsWith(out) && (!out.isEmpty() || run.out.isEmpty()), qPrintable(run.out));
    QCOMPARE(run.err, err.isEmpty() ? QString() : withNumber(err) + QLatin1Char('\n'));
}

// velmora and velmora-batch read a population with one reader: any case of letter,
// spaces around letters and counts, zero counts and leading zeros; and they refuse the
// same texts with the same words, after their own name. (velmora fills the slots in
// the order given; the order is the other tests' business.)
void TestStartOptions::populationTextsReadAsVelmoraBatchReadsThem_data()
{
    // Each row gives either `read` or `refusal`; the test tells good texts from bad ones by
    // whether `read` is empty.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("read"); // the population in canonical text; empty: refused
    QTest::addColumn<QString>("refusal"); // after "PROGRAM: --population: "

    const QString form
        = QStringLiteral("; allowed: counts per letter like C=5,D=5,A=3,R=3,TT=5,TTT=4 adding up to 25");
    QTest::newRow("upper case") << QStringLiteral("C=25") << QStringLiteral("C=25") << QString();
    QTest::newRow("lower case") << QStringLiteral("c=25") << QStringLiteral("C=25") << QString();
    // The canonical text has the letters in upper case and in the order of the strategy codes, C,
    // D, A, R, TT, TTT, whatever order was typed.
    QTest::newRow("mixed case, any order")
        << QStringLiteral("tT=5,c=10,D=10") << QStringLiteral("C=10,D=10,TT=5") << QString();
    QTest::newRow("TTT in any case") << QStringLiteral("tTt=20,a=5") << QStringLiteral("A=5,TTT=20")
                                     << QString();
    QTest::newRow("spaces and a zero count")
        << QStringLiteral(" d = 20 , r=5, A=0") << QStringLiteral("D=20,R=5") << QString();
    // The first count has 25 digits and is still 10: the value counts, not the length of the text.
    QTest::newRow("leading zeros") << QStringLiteral("C=0000000000000000000000010,D=015")
                                   << QStringLiteral("C=10,D=15") << QString();
    QTest::newRow("every letter") << QStringLiteral("C=5,D=5,A=3,R=3,TT=5,TTT=4")
                                  << QStringLiteral("C=5,D=5,A=3,R=3,TT=5,TTT=4") << QString();
    QTest::newRow("empty") << QString() << QString() << QStringLiteral("no counts given") + form;
    QTest::newRow("short of 25") << QStringLiteral("c=10,d=10") << QString()
                                 << QStringLiteral("the counts add up to 20; they must add up to 25");
    QTest::newRow("past 25") << QStringLiteral("C=25,D=1") << QString()
                             << QStringLiteral("the counts add up to 26; they must add up to 25");
    // The counts would add up to 25; c and C are one letter, and the message names it in upper
    // case.
    QTest::newRow("a letter twice in two cases")
        << QStringLiteral("C=20,c=5") << QString() << QStringLiteral("letter C is given twice");
    QTest::newRow("unknown letter") << QStringLiteral("C=20,t=5") << QString()
                                    << QStringLiteral(
                                           "unknown letter 't'; allowed letters: C, D, A, R, TT, TTT");
    QTest::newRow("a letter outside ASCII")
        << QStringLiteral("C=20,\u00c7=5") << QString()
        << QStringLiteral("unknown letter '\u00c7'; allowed letters: C, D, A, R, TT, TTT");
    QTest::newRow("count not a number")
        << QStringLiteral("C=ten,D=15") << QString()
        << QStringLiteral("count 'ten' for C is not allowed; allowed: a whole number from 0 to 25");
    // The message gives the letter in its canonical form, D for the d that was typed, but the
    // count as typed.
    QTest::newRow("count past 25") << QStringLiteral("d=26") << QString()
                                   << QStringLiteral(
                                          "count '26' for D is not allowed; allowed: a whole number "
                                          "from 0 to 25");
    // The value would be 25, but a count consists of digits and nothing else.
    QTest::newRow("a sign") << QStringLiteral("C=+25") << QString()
                            << QStringLiteral(
                                   "count '+25' for C is not allowed; allowed: a whole number from 0 to "
                                   "25");
    QTest::newRow("a no-break space is not a space")
        << QStringLiteral("C=25\u00a0") << QString()
        << QStringLiteral("count '25\u00a0' for C is not allowed; allowed: a whole number from 0 to 25");
    QTest::newRow("no equals sign") << QStringLiteral("C25") << QString()
                                    << QStringLiteral("'C25' is not LETTER=COUNT") + form;
    // The comma opens another item, which is empty and therefore has no equals sign.
    QTest::newRow("a comma at the end")
        << QStringLiteral("C=25,") << QString() << QStringLiteral("'' is not LETTER=COUNT") + form;
    // The literal is cut before the 5 because 5 is a hex digit and would otherwise become part of
    // the escape \x1b.
    QTest::newRow("a control character")
        << QStringLiteral("C=2\x1b"
                          "5")
        << QString()
        << QStringLiteral("count '2\\x1b"
                          "5' for C is not allowed; allowed: a whole number from 0 to 25");
    // U+009B, CSI: a UTF-8 terminal takes it for ESC [.
    QTest::newRow("a C1 control character")
        << QStringLiteral("C=2\u009b"
                          "5")
        << QString()
        << QStringLiteral("count '2\\xc2\\x9b"
                          "5' for C is not allowed; allowed: a whole number from 0 to 25");
}

void TestStartOptions::populationTextsReadAsVelmoraBatchReadsThem()
{
    QFETCH(QString, text);
    QFETCH(QString, read);
    QFETCH(QString, refusal);

    // The window: its parser in-process (a good population would open the window).
    StartOptions options;
    // The text goes in as an argument of its own and not through Arguments(), so its spaces need
    // no quotes and its control characters reach the reader unchanged.
    const auto error
        = ParseStartOptions({ QStringLiteral("velmora"), QStringLiteral("--population"), text }, options);
    // velmora-batch, the real program: one game, its summary names the population.
    const Finished batch = Run(QStringLiteral(VELMORA_BATCH_PROGRAM),
        { QStringLiteral("--population"), text, QStringLiteral("--games"), QStringLiteral("1") }, {});
    if (read.isEmpty()) {
        // The parser's error begins with the option; the program's name is put in front by the
        // program itself, as the comparisons of standard error below show.
        QCOMPARE(error, std::optional<QString>(QStringLiteral("--population: ") + refusal));
        QCOMPARE(batch.status, 2);
        // velmora-batch knows the research model's strategies too, and says so.
        QString batchRefusal = refusal;
        // Just the message about unknown letters differs between the two programs. The other
        // refusals hold neither phrase, so replace() leaves them alone and they must agree word
        // for word.
        batchRefusal.replace(QStringLiteral("unknown letter"), QStringLiteral("unknown strategy"))
            .replace(QStringLiteral("allowed letters: C, D, A, R, TT, TTT"),
                QStringLiteral("allowed: C, D, A, R, TT, TTT, WSLS, GTFT, STFT, GRIM or M(p0;pCC,pCD,pDC,pDD)"));
        QCOMPARE(batch.err, QStringLiteral("velmora-batch: --population: ") + batchRefusal + QLatin1Char('\n'));
        // And the real window says it in the same words.
        const Finished window = Run(QStringLiteral(VELMORA_PROGRAM), { QStringLiteral("--population"), text },
            { { QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen") } });
        // The offscreen platform lets the window's program get as far as it can; it must still end
        // with status 2 instead of opening a window.
        QCOMPARE(window.status, 2);
        QCOMPARE(window.err, QStringLiteral("velmora: --population: ") + refusal + QLatin1Char('\n'));
        return;
    }
    QVERIFY2(!error, qPrintable(error.value_or(QString())));
    // The parser returns one strategy code per slot. Counting them per code drops the order of the
    // slots, and PopulationText() writes the counts in canonical order, so the result can be
    // compared with `read`.
    experiment::Population counts {};
    for (std::int32_t code : options.population)
        ++counts[static_cast<std::size_t>(code)];
    QCOMPARE(QString::fromStdString(experiment::PopulationText(counts)), read);
    QCOMPARE(batch.status, 0);
    const QString summary = batch.out.section(QLatin1Char('\n'), 0, 0); // "population C=25, 1 games, ..."
    // The text after the population is part of the comparison, so a summary with a further letter
    // behind the expected ones does not pass.
    QVERIFY2(summary.startsWith(QStringLiteral("population ") + read + QStringLiteral(", 1 games")),
        qPrintable(summary));
}

void TestStartOptions::helpAndVersion()
{
    // One QProcess serves both runs. The second start is allowed because the first has finished,
    // and the output of the first has been read by then.
    QProcess velmora;
    const QTemporaryDir runtime;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path()); // Qt warns about none
    velmora.setProcessEnvironment(env);
    velmora.start(QStringLiteral(VELMORA_PROGRAM), { QStringLiteral("--version") });
    QVERIFY(velmora.waitForFinished(20000));
    QCOMPARE(velmora.exitCode(), 0);
    QCOMPARE(velmora.readAllStandardOutput(), QByteArray("velmora " VELMORA_VERSION "\n"));
    velmora.start(QStringLiteral(VELMORA_PROGRAM), { QStringLiteral("--help") });
    QVERIFY(velmora.waitForFinished(20000));
    QCOMPARE(velmora.exitCode(), 0);
    const QString help = QString::fromLocal8Bit(velmora.readAllStandardOutput());
    // Just the presence of the option names is checked, so the wording of the help is free to
    // change.
    for (const char* option : { "--seed", "--population", "--games", "--memory", "--evolve", "--render",
             "--companion", "--help", "--version" })
        QVERIFY2(help.contains(QLatin1String(option)), option);
}

// The knobs of a start: in the companion's command line, and said in one sentence.
void TestStartOptions::companionShowsTheGameItPlays()
{
    auto form = WindowFor(QStringLiteral("--seed 9 --population C=10,D=10,TT=5 --payoffs 7,5,1,2 --noise 0.05 "
                                         "--evolve-from tt,c,d --evolve-every 50 --companion"));
    // The command line has --companion, so the pointer is set; without that option the dereference
    // would not be allowed.
    CompanionWindow& companion = *form->companion();
    // Lets the companion handle its pending events, so that its title and labels show the start
    // before they are read.
    QCoreApplication::processEvents();
    QCOMPARE(companion.windowTitle(), QStringLiteral("Velmora companion: seed 9, local memory"));
    const QStringList lines = companion.Seed->text().split(QLatin1Char('\n'));
    // A title line, the command and a sentence about the game. The sentence is there because the
    // start has payoffs, noise or a pool of its own; a start without them has no third line.
    QCOMPARE(lines.size(), 3);
    // The command writes out the choices that were not typed, 50k games and local memory, and
    // gives the pool tt,c,d in the canonical order C,D,TT.
    QCOMPARE(lines[1],
        QStringLiteral("velmora --seed 9 --population C=10,D=10,TT=5 --games 50k --memory local --payoffs 7,5,1,2 "
                       "--noise 0.05 --evolve-from C,D,TT --evolve-every 50 --companion"));
    // The option's order is T,R,P,S, so 7,5,1,2 makes P 1 and S 2. With T > R > S > P the game is
    // a snowdrift and not a prisoner's dilemma, in which P is above S.
    QCOMPARE(lines[2],
        QStringLiteral("The game: snowdrift (T 7, R 5, P 1, S 2); a move is flipped with chance 0.05; Evolve draws "
                       "newcomers from C,D,TT, every 50 games."));
}

void TestStartOptions::noiseLevelsAsTheBatchWritesThem_data()
{
    QTest::addColumn<double>("level");
    QTest::addColumn<QString>("text");
    // Below 0.001 the shortest text of a double has an exponent ("1e-06", "1e-04").
    QTest::newRow("0.000001") << 0.000001 << QStringLiteral("0.000001");
    QTest::newRow("0.0001") << 0.0001 << QStringLiteral("0.0001");
    QTest::newRow("0.001") << 0.001 << QStringLiteral("0.001");
    QTest::newRow("0.5") << 0.5 << QStringLiteral("0.5");
}

// The text velmora-batch writes for a noise level (its rows, summaries, charts and the
// atlas page's command lines) starts the window with that level, and the companion
// writes the same text in its command line and its sentence, which start it again.
void TestStartOptions::noiseLevelsAsTheBatchWritesThem()
{
    QFETCH(double, level);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(experiment::NoiseText(level)), text);
    StartOptions options;
    QCOMPARE(ParseStartOptions(Arguments(QStringLiteral("--noise ") + text), options), std::nullopt);
    // Compared exactly, without a tolerance: the text must lead back to the very same double, or a
    // run started from it could flip other moves.
    QCOMPARE(options.noise, std::optional<double>(level));

    auto form = WindowFor(QStringLiteral("--seed 9 --population C=10,D=10,TT=5 --noise %1 --companion").arg(text));
    QCOMPARE(form->state().Noise, level);
    QCoreApplication::processEvents();
    const QStringList lines = form->companion()->Seed->text().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[1],
        QStringLiteral("velmora --seed 9 --population C=10,D=10,TT=5 --games 50k --memory local --noise %1 "
                       "--companion")
            .arg(text));
    QVERIFY2(lines[2].contains(QStringLiteral("a move is flipped with chance %1;").arg(text)), qPrintable(lines[2]));
    // section() drops the word before the first space, the program's name, because WindowFor()
    // puts it in front again.
    auto again = WindowFor(lines[1].section(QLatin1Char(' '), 1));
    QCOMPARE(again->state().Noise, level);
    // The state keeps NoiseBelow beside Noise; both must come out the same in the window started
    // from the companion's own command.
    QCOMPARE(again->state().NoiseBelow, form->state().NoiseBelow);
}

// The companion's command line for the start it shows, and for a Start again with a new
// seed: a window started with it plays the same games.
void TestStartOptions::companionShowsTheCommandThatReplaysTheStart()
{
    // The population is given out of code order on purpose. The command must keep it, since the
    // slots are filled in that order and the agents' first moves depend on it.
    const QString line
        = QStringLiteral("--seed 9 --population TT=5,C=10,D=10 --games 2k --memory global --evolve "
                         "--render off --companion");
    auto form = WindowFor(line);
    CompanionWindow& companion = *form->companion();
    QCoreApplication::processEvents(); // the companion draws
    QCOMPARE(companion.windowTitle(), QStringLiteral("Velmora companion: seed 9, global memory"));
    // Takes everything after the first line, so the comparison also shows that no sentence about
    // the game follows when the start has no payoffs, noise or pool of its own.
    const QString command = companion.Seed->text().section(QLatin1Char('\n'), 1);
    QCOMPARE(command,
        QStringLiteral("velmora --seed 9 --population TT=5,C=10,D=10 --games 2k --memory global --evolve "
                       "--render off --companion"));

    // With the box off, Start again chooses a new seed; the check for a seed other than 9 below
    // makes sure that it did.
    companion.KeepSeed->setChecked(false);
    QTest::mouseClick(companion.ButtonStartAgain, Qt::LeftButton);
    QCoreApplication::processEvents();
    // Read before Run is clicked: the command describes the start, and the replay has to begin
    // from there.
    const QString again = companion.Seed->text().section(QLatin1Char('\n'), 1);
    QVERIFY(
        again.startsWith(QStringLiteral("velmora --seed %1 --population TT=5,C=10,D=10 ").arg(form->seed())));
    QVERIFY(form->seed() != 9);
    // The click returns when the run is over, so the scores can be compared without waiting.
    QTest::mouseClick(form->ButtonRun, Qt::LeftButton);
    // Start again set Render back as the run began: the command starts without it too.
    QVERIFY2(again.endsWith(QStringLiteral(" --render off --companion")), qPrintable(again));
    auto replay = WindowFor(again.section(QLatin1Char(' '), 1));
    QTest::mouseClick(replay->ButtonRun, Qt::LeftButton);
    // Evolve is on, so strategies may change during the run. Equal strategies and scores in each
    // slot mean that both windows drew and played alike to the end.
    for (int i = 0; i < AgentCount; ++i) {
        QCOMPARE(replay->state().Agents[i].Strategy, form->state().Agents[i].Strategy);
        QCOMPARE(replay->state().Agents[i].Score, form->state().Agents[i].Score);
    }
}

void TestStartOptions::windowRunPlaysTheBatchReplicate_data()
{
    QTest::addColumn<QString>("population"); // in strategy-code order, as the CSV writes it
    QTest::addColumn<int>("games");
    QTest::addColumn<bool>("global");
    QTest::addColumn<bool>("evolve");
    QTest::addColumn<bool>("render");
    QTest::addColumn<std::uint32_t>("seed");
    QTest::addColumn<int>("replicate"); // >= 0: the seed of that replicate of base seed `seed`
    QTest::addColumn<QString>("knobs"); // start-up options, read by the batch from the same texts

    // Each of the three populations adds up to 25 and keeps to the code order. The window fills
    // its slots in the order of the text, so another order would put the strategies in other slots
    // than the replicate has.
    const QString lesson = QStringLiteral("C=10,D=10,TT=5");
    const QString mixed = QStringLiteral("C=5,D=5,A=3,R=3,TT=5,TTT=4");
    const QString reactive = QStringLiteral("D=5,R=5,TT=5,TTT=10");
    QTest::newRow("lesson, local") << lesson << 5000 << false << false << false << 1u << -1 << QString();
    QTest::newRow("lesson, global, evolve") << lesson << 20000 << true << true << false << 2026u << -1 << QString();
    QTest::newRow("mixed, local, evolve, rendered") << mixed << 1000 << false << true << true << 7u << -1 << QString();
    // The largest seed there is; a later row has 0, the smallest. Both must pass through the
    // option's text unchanged.
    QTest::newRow("mixed, global") << mixed << 10000 << true << false << false << 4294967295u << -1 << QString();
    QTest::newRow("reactive, local, evolve") << reactive << 20000 << false << true << false << 0u << -1 << QString();
    QTest::newRow("reactive, global, evolve, rendered")
        << reactive << 2000 << true << true << true << 99u << -1 << QString();
    // With a replicate number the seed is a base seed. The seed of the replicate is worked out by
    // the batch code, and that one is given to the window.
    QTest::newRow("CSV seed of replicate 3, evolve") << mixed << 5000 << false << true << false << 1u << 3 << QString();
    QTest::newRow("CSV seed of replicate 0, global") << lesson << 10000 << true << false << false << 42u << 0 << QString();
    QTest::newRow("knobs: snowdrift, noise, a pool and an interval, evolve")
        << lesson << 5000 << false << true << false << 3u << -1
        << QStringLiteral("--payoffs 7,5,1,2 --noise 0.05 --evolve-from C,D,TT --evolve-every 50");
    // The condition's text, and so the seed of its replicate, names the noise level.
    QTest::newRow("knobs: noise 0.000001, CSV seed of replicate 0")
        << lesson << 5000 << false << false << false << 8u << 0 << QStringLiteral("--noise 0.000001");
    QTest::newRow("knobs: noise 0.0001, CSV seed of replicate 2, evolve")
        << mixed << 5000 << false << true << false << 8u << 2 << QStringLiteral("--noise 0.0001");
    // The upper limits of both options, 1000 for a payoff and 0.5 for noise, must be accepted and
    // played alike.
    QTest::newRow("knobs: large payoffs, the most noise, global, rendered")
        << mixed << 2000 << true << false << true << 5u << -1 << QStringLiteral("--payoffs 1000,999,10,1 --noise 0.5");
}

// velmora-batch's replicate with seed S, and the window started with --seed S and the
// replicate's condition: after Run has played G games (and the Evolve step at G) the
// counts and summed scores per strategy are the batch's row at G. The closing game
// that Run adds is then the replicate's game G + 1.
void TestStartOptions::windowRunPlaysTheBatchReplicate()
{
    QFETCH(QString, population);
    QFETCH(int, games);
    QFETCH(bool, global);
    QFETCH(bool, evolve);
    QFETCH(bool, render);
    QFETCH(std::uint32_t, seed);
    QFETCH(int, replicate);
    QFETCH(QString, knobs);

    experiment::Condition condition;
    // A result that holds something is an error text, hence the negation.
    QVERIFY(!experiment::ParsePopulation(population.toStdString(), condition.population));
    // One more than the window is told, because Run adds a closing game. For 5000 the replicate
    // plays 5001 games, and with samples every 5000 there are rows at 0, 5000 and 5001.
    condition.games = games + 1;
    condition.memory = global ? MemoryKind::Global : MemoryKind::Local;
    condition.evolve = evolve;
    // The knobs as velmora-batch reads them.
    experiment::OptionTexts texts;
    // The words come in pairs of option and value. A row without knobs gives an empty list, and
    // the settings then keep their defaults.
    const QStringList words = knobs.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (qsizetype i = 0; i + 1 < words.size(); i += 2)
        texts[words[i].toStdString()] = { words[i + 1].toStdString() };
    experiment::Settings settings;
    QVERIFY(!experiment::ReadSettings(texts, settings));
    // The batch reads a list for each setting, and a knob here names one value, so the first entry
    // is the whole list.
    condition.payoffs = settings.payoffs.front();
    condition.noise = settings.noises.front();
    condition.evolveFrom = settings.evolveFroms.front();
    condition.evolveEvery = settings.evolveEverys.front();
    std::vector<experiment::Sample> rows;
    // The condition must be complete before this point, since the replicate's seed depends on it
    // as well as on the base seed and the replicate's number.
    if (replicate >= 0) {
        // The seed the CSV's `seed` column shows for that replicate.
        const experiment::ReplicateResult result = experiment::RunReplicate(condition, seed, games, replicate);
        // From here on `seed` is the replicate's own, and the window's command line below is built
        // with it.
        seed = result.seed;
        rows = result.samples;
    } else {
        // Here the seed is used as it stands, and the samples arrive one by one through the
        // callback instead of in a result.
        experiment::PlayReplicate(condition, seed, games, [&rows](const experiment::Sample& s) { rows.push_back(s); });
    }
    QCOMPARE(rows.size(), std::size_t { 3 }); // at 0, at G and at G + 1
    QCOMPARE(rows[1].games, games);

    // An empty place for --evolve or the knobs leaves extra spaces, which splitCommand() skips.
    const QString line = QStringLiteral("--seed %1 --population %2 --games %3 --memory %4 %5 --render %6 %7")
                             .arg(seed)
                             .arg(population)
                             .arg(games)
                             .arg(global ? QStringLiteral("global") : QStringLiteral("local"))
                             .arg(evolve ? QStringLiteral("--evolve") : QString())
                             .arg(render ? QStringLiteral("on") : QStringLiteral("off"))
                             .arg(knobs);
    auto form = WindowFor(line);
    StateAt atG(games);
    // Must be set before the click: the run goes on to game G + 1, and the state at G cannot be
    // had afterwards.
    form->setRunObserver(&atG);
    QTest::mouseClick(form->ButtonRun, Qt::LeftButton);
    // Comes before the sample is read; it fails if the run passed G without reporting it.
    QVERIFY(atG.sample);
    QCOMPARE(atG.sample->counts, rows[1].counts);
    QCOMPARE(atG.sample->scoreSums, rows[1].scoreSums);
    // The state after the closing game is read from the window itself, as the observer keeps just
    // the one at G.
    const experiment::Sample after = StateAt::SampleOf(form->state());
    QCOMPARE(after.games, games + 1);
    QCOMPARE(after.counts, rows[2].counts);
    QCOMPARE(after.scoreSums, rows[2].scoreSums);
}

// --letters draws each token's letter and --palette okabe-ito its ring in colours that
// stay apart for colour-blind readers too, read off the screen: each strategy's ring
// pixels at least 10 apart (CIEDE2000) under every simulation, where the specified
// colours come as close as about 4 under protanopia. Without them, the window is the
// specified one, pixel for pixel; the companion's check box takes the letters off again.
void TestStartOptions::lettersAndPaletteAreCuesBeyondColour()
{
    // All the strategies are in this population, so each entry of the two ring arrays below gets a
    // colour. The shared seed puts the tokens of both windows in the same places.
    const QString population = QStringLiteral("--seed 7 --population C=5,D=5,A=5,R=4,TT=3,TTT=3");
    auto cued = WindowFor(population + QStringLiteral(" --letters --palette okabe-ito --companion"));
    auto plain = WindowFor(population);
    QVERIFY(QTest::qWaitForWindowExposed(cued.get()));
    QVERIFY(QTest::qWaitForWindowExposed(plain.get()));
    // Both pictures are brought to one format without transparency, so that comparing them
    // compares colours and not storage.
    const auto picture = [](TForm1& form) { return form.grab().toImage().convertToFormat(QImage::Format_RGB32); };
    const QImage withCues = picture(*cued);
    const QImage without = picture(*plain);
    // Indexed by strategy code. Tokens of the same strategy write to the same entry, and the last
    // one stays.
    std::array<QColor, StrategyCount> cuedRings, plainRings;
    for (int i = 0; i < AgentCount; ++i) {
        const std::size_t code = std::size_t(cued->state().Agents[i].Strategy);
        const QPoint token = cued->Tokens[i]->geometry().topLeft();
        // The pixels of the two pictures are compared at the same points, which makes sense just
        // if the tokens lie in the same places.
        QCOMPARE(token, plain->Tokens[i]->geometry().topLeft());
        // The ring's band: 4 pixels in from the token's left edge, at its middle.
        cuedRings[code] = withCues.pixelColor(token + QPoint(4, 24));
        plainRings[code] = without.pixelColor(token + QPoint(4, 24));
        // The letter: dark or light pixels on the plain fill inside the ring.
        const QColor fill = without.pixelColor(token + QPoint(24, 14));
        // Counts the pixels of a box 15 wide and 13 high, 195 in all, that are not the fill. More
        // than 15 of them must differ, so a stray pixel does not pass for a letter.
        int lettered = 0;
        for (int y = 18; y < 31; ++y)
            for (int x = 17; x < 32; ++x)
                lettered += int { withCues.pixelColor(token + QPoint(x, y)) != fill };
        QVERIFY2(lettered > 15, qPrintable(QStringLiteral("token %1").arg(i)));
        // The same box without --letters must be plain fill throughout; otherwise the count above
        // would prove nothing about the letter.
        for (int y = 18; y < 31; ++y)
            for (int x = 17; x < 32; ++x)
                QCOMPARE(without.pixelColor(token + QPoint(x, y)), fill);
    }
    // Normal vision is among them, so the palette has to keep its distance there too.
    for (const auto& [name, vision] : Visions) {
        const auto [distance, pair] = Closest(cuedRings, vision);
        QVERIFY2(distance >= 10, qPrintable(QStringLiteral("%1: strategies %2 only %3 apart").arg(QLatin1String(name), pair).arg(distance)));
    }
    // Protanopia. If the specified colours passed as well, the limit of 10 would not tell the two
    // palettes apart.
    QVERIFY(Closest(plainRings, Visions[1].second).first < 10); // what the palette mends
    // The specified rings are the model's colours.
    for (int code = 0; code < StrategyCount; ++code)
        QCOMPARE(plainRings[std::size_t(code)], QtWindowPort::toQColor(StrategyRingColors[std::size_t(code)]));

    // The companion's check box: letters off, and the board as without --letters.
    cued->companion()->Letters->setChecked(false);
    // Taking the letters off must leave no trace: the picture has to equal that of a window that
    // was started with the palette and without letters. The companion stays open, but the picture
    // is of the main window alone.
    auto paletteOnly = WindowFor(population + QStringLiteral(" --palette okabe-ito"));
    QCOMPARE(picture(*cued), picture(*paletteOnly));
    // Cues set back to none: the specified window again, pixel for pixel.
    cued->setCues(Cues {});
    QCOMPARE(picture(*cued), without);
}

// Supplies main() with a QApplication, which the windows built in this process need, and runs the
// slots. The moc file is included after it because the Q_OBJECT class is declared in this source
// file and not in a header.
QTEST_MAIN(TestStartOptions)
#include "tst_startoptions.moc"
