// SPDX-License-Identifier: MIT
#include "ui/StartOptions.h"

#include "experiment/Experiment.h"
#include "experiment/Options.h"
#include "model/Types.h"
#include "ui/CompanionWindow.h"
#include "ui/TForm1.h"

#include <QCommandLineParser>

#include <algorithm>
#include <array>

using namespace velmora;

namespace {

// Runs parallel to StopAtLimits: the index found here becomes gamesItem, so both must keep the
// same order. A limit added there without a caption here still compiles and leaves an empty string
// at the end.
const std::array<QString, StopAtLimits.size()> GamesCaptions = { QStringLiteral("1k"), QStringLiteral("2k"),
    QStringLiteral("5k"), QStringLiteral("10k"), QStringLiteral("20k"), QStringLiteral("50k"),
    QStringLiteral("100k"), QStringLiteral("200k"), QStringLiteral("500k") };

// The shared readers take and give UTF-8, the program's arguments as Qt decoded them.
QString FromUtf8(const std::string& text)
{
    return QString::fromStdString(text);
}

// A value as messages show it, quoted and with its control characters escaped, as
// velmora-batch shows it: an ESC or a newline typed into a value must not reach the
// terminal raw.
QString QuotedValue(const QString& value)
{
    return FromUtf8(experiment::Quoted(value.toStdString()));
}

QString NotAllowed(const QString& name, const QString& value, const QString& allowed)
{
    return QStringLiteral("%1: %2 is not allowed; allowed: %3").arg(name, QuotedValue(value), allowed);
}

// Counts per letter, read by velmora-batch's reader (any case, spaces, zero counts),
// kept in the order given: the slots are filled in that order.
std::optional<QString> ReadPopulation(const QString& v, StartOptions& o)
{
    // velmora-batch plays a list of populations; the window shows one.
    if (v.contains(QLatin1Char(';')))
        return QStringLiteral("--population: %1 holds ';', which separates velmora-batch's lists of "
                              "populations; the window plays one, like C=10,D=10,TT=5")
            .arg(QuotedValue(v));
    std::vector<experiment::PopulationEntry> entries;
    if (const auto error = experiment::ParsePopulationEntries(v.toStdString(), entries))
        return QStringLiteral("--population: ") + FromUtf8(*error);
    o.population.clear();
    for (const experiment::PopulationEntry& entry : entries)
        o.population.insert(o.population.end(), static_cast<std::size_t>(entry.count), entry.code);
    return std::nullopt;
}

// A shared reader's refusal as the window shows it.
std::optional<QString> Refusal(const std::optional<std::string>& error)
{
    if (!error)
        return std::nullopt;
    return FromUtf8(*error);
}

// The knobs, one value each, read by velmora-batch's readers of a list's item
// (experiment/Options.h); only the refusal leaves out the list forms.
std::optional<QString> ReadPayoffs(const QString& v, StartOptions& o)
{
    TPayoffs payoffs = DefaultPayoffs;
    if (auto error = experiment::ReadPayoffsValue(v.toStdString(), payoffs, experiment::ValueForm::Single))
        return Refusal(error);
    o.payoffs = payoffs;
    return std::nullopt;
}

std::optional<QString> ReadNoise(const QString& v, StartOptions& o)
{
    double noise = 0;
    if (auto error = experiment::ReadNoiseValue(v.toStdString(), noise, experiment::ValueForm::Single))
        return Refusal(error);
    o.noise = noise;
    return std::nullopt;
}

// Letters as velmora-batch reads a pool: each refused letter named, each once.
std::optional<QString> ReadPool(const QString& v, StartOptions& o)
{
    experiment::StrategySet pool = 0;
    if (auto error = experiment::ReadPoolValue(v.toStdString(), pool, experiment::ValueForm::Single))
        return Refusal(error);
    o.evolvePool.clear();
    for (int c = 0; c < StrategyCount; ++c) {
        if (pool >> c & 1)
            o.evolvePool.push_back(c);
    }
    return std::nullopt;
}

std::optional<QString> ReadInterval(const QString& v, StartOptions& o)
{
    // At most the longest run the Games group offers: a longer interval never comes.
    std::int32_t interval = 0;
    if (auto error = experiment::ReadIntervalValue(
            v.toStdString(), StopAtLimits.back(), interval, experiment::ValueForm::Single))
        return Refusal(error);
    o.evolveEvery = interval;
    return std::nullopt;
}

// The options velmora takes, as QCommandLineParser declares them.
struct Declared
{
    QCommandLineOption seed { QStringLiteral("seed"),
        QStringLiteral("The random source starts from S (0 to 4294967295), and again from S as the "
                       "population is made: velmora-batch's replicate with seed S plays the same games."),
        QStringLiteral("S") };
    QCommandLineOption population { QStringLiteral("population"),
        QStringLiteral("Fills the 25 slots in the order given, as the Create Agents clicks would: "
                       "counts per letter C, D, A, R, TT, TTT (any case) adding up to 25, like C=10,D=10,TT=5."),
        QStringLiteral("LIST") };
    QCommandLineOption games { QStringLiteral("games"),
        QStringLiteral("The Games limit of a run: 1k, 2k, 5k, 10k, 20k, 50k, 100k, 200k or 500k "
                       "(or the number, like 50000)."),
        QStringLiteral("N") };
    QCommandLineOption memory { QStringLiteral("memory"), QStringLiteral("Memory: local or global."),
        QStringLiteral("local|global") };
    QCommandLineOption evolve { QStringLiteral("evolve"), QStringLiteral("Ticks Evolve.") };
    QCommandLineOption render { QStringLiteral("render"), QStringLiteral("Render: on or off."),
        QStringLiteral("on|off") };
    QCommandLineOption payoffs { QStringLiteral("payoffs"),
        QStringLiteral("The game's payoffs T,R,P,S, 0 to 1000 each: temptation, reward, punishment and "
                       "sucker's payoff [default 5,3,1,0]."),
        QStringLiteral("T,R,P,S") };
    QCommandLineOption noise { QStringLiteral("noise"),
        QStringLiteral("The chance, 0 to 0.5, that a move is flipped after its agent chose it [default 0]."),
        QStringLiteral("E") };
    QCommandLineOption evolveFrom { QStringLiteral("evolve-from"),
        QStringLiteral("The strategies Evolve draws a newcomer from, like C,D,TT [default all six]."),
        QStringLiteral("LETTERS") };
    QCommandLineOption evolveEvery { QStringLiteral("evolve-every"),
        QStringLiteral("Games between Evolve steps [default 100]."), QStringLiteral("K") };
    QCommandLineOption companion { QStringLiteral("companion"),
        QStringLiteral("Opens the companion window beside the main window (Ctrl+L in the main window).") };
    QCommandLineOption fullscreen { QStringLiteral("fullscreen"),
        QStringLiteral("Opens the companion window full-screen, with large type, for a projector.") };
    QCommandLineOption letters { QStringLiteral("letters"),
        QStringLiteral("Draws each token's strategy letter on the board (also a check box in the companion).") };
    QCommandLineOption palette { QStringLiteral("palette"),
        QStringLiteral("okabe-ito: rings and companion colours that stay apart under colour blindness."),
        QStringLiteral("NAME") };
    // Qt's own --help-all, which would list Qt's options too, is left out: they are
    // named in the text once.
    QCommandLineOption help { { QStringLiteral("h"), QStringLiteral("help") },
        QStringLiteral("Shows this text.") };
    QCommandLineOption version { { QStringLiteral("v"), QStringLiteral("version") },
        QStringLiteral("Shows the version.") };

    void addTo(QCommandLineParser& parser) const
    {
        parser.addOptions({ seed, population, games, memory, evolve, render, payoffs, noise, evolveFrom,
            evolveEvery, companion, fullscreen, letters, palette });
        parser.addOptions({ help, version });
    }
};

// The last value given of `option` (an option given twice: the last one counts, as
// with velmora-batch), or null when it is not given.
std::optional<QString> LastValue(const QCommandLineParser& parser, const QCommandLineOption& option)
{
    // Use this only for options that take a value: a plain switch has no values even when set, and
    // constLast() needs a list that is not empty. ReadValues asks isSet for the switches instead.
    if (!parser.isSet(option))
        return std::nullopt;
    return parser.values(option).constLast();
}

std::optional<QString> ReadSeed(const QString& v, StartOptions& o)
{
    std::uint32_t seed = 0;
    if (auto error = experiment::ReadSeedValue(v.toStdString(), seed))
        return Refusal(error);
    o.seed = seed;
    return std::nullopt;
}

// One of the Games group's items: its caption ("5k"), or its number as velmora-batch
// reads a game count ("5000", "05000").
std::optional<QString> ReadGames(const QString& v, StartOptions& o)
{
    std::int32_t games = 0;
    const bool number = !experiment::ReadGamesValue(v.toStdString(), games, experiment::ValueForm::Single);
    for (std::size_t i = 0; i < StopAtLimits.size(); ++i) {
        if (v == GamesCaptions[i] || (number && games == StopAtLimits[i]))
            o.gamesItem = static_cast<int>(i);
    }
    if (!o.gamesItem)
        return NotAllowed(QStringLiteral("--games"), v,
            QStringLiteral("1k, 2k, 5k, 10k, 20k, 50k, 100k, 200k or 500k, or the same as numbers"));
    return std::nullopt;
}

// One of two words, as item 0 or 1 (`first` gives 0).
std::optional<QString> ReadChoice(const QString& option, const QString& v, QLatin1String first,
    QLatin1String second, const QString& allowed, int& item)
{
    // On a refusal `item` keeps its old value; callers return the error before using it.
    if (v == first)
        item = 0;
    else if (v == second)
        item = 1;
    else
        return NotAllowed(option, v, allowed);
    return std::nullopt;
}

// The values of the options given, checked; the first refusal is returned.
std::optional<QString> ReadValues(const QCommandLineParser& parser, const Declared& d, StartOptions& o)
{
    if (const auto v = LastValue(parser, d.seed)) {
        if (auto error = ReadSeed(*v, o))
            return error;
    }
    if (const auto v = LastValue(parser, d.population)) {
        if (auto error = ReadPopulation(*v, o))
            return error;
    }
    if (const auto v = LastValue(parser, d.games)) {
        if (auto error = ReadGames(*v, o))
            return error;
    }
    if (const auto v = LastValue(parser, d.memory)) {
        bool global = false;
        if (auto error = experiment::ReadMemoryValue(v->toStdString(), global, experiment::ValueForm::Single))
            return Refusal(error);
        o.memoryItem = global ? 1 : 0;
    }
    if (const auto v = LastValue(parser, d.render)) {
        int item = 0;
        if (auto error = ReadChoice(QStringLiteral("--render"), *v, QLatin1String("off"), QLatin1String("on"),
                QStringLiteral("on or off"), item))
            return error;
        o.render = item == 1;
    }
    const std::pair<const QCommandLineOption*, std::optional<QString> (*)(const QString&, StartOptions&)>
        knobs[] = { { &d.payoffs, ReadPayoffs }, { &d.noise, ReadNoise }, { &d.evolveFrom, ReadPool },
            { &d.evolveEvery, ReadInterval } };
    for (const auto& [option, read] : knobs) {
        if (const auto v = LastValue(parser, *option)) {
            if (auto error = read(*v, o))
                return error;
        }
    }
    o.evolve = parser.isSet(d.evolve);
    o.companion = parser.isSet(d.companion);
    o.fullscreen = parser.isSet(d.fullscreen);
    o.letters = parser.isSet(d.letters);
    if (const auto v = LastValue(parser, d.palette)) {
        if (*v != QLatin1String("okabe-ito"))
            return NotAllowed(QStringLiteral("--palette"), *v, QStringLiteral("okabe-ito"));
        o.okabeIto = true;
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> ParseStartOptions(const QStringList& arguments, StartOptions& options)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Velmora: a population of 25 agents plays the iterated prisoner's dilemma.\n"
                       "Without options the window starts with 25 agents without strategy on random cells.\n"
                       "Qt's options for every application, such as -platform NAME, are accepted too."));
    const Declared declared;
    declared.addTo(parser);
    // Qt's messages name the option as typed: its control characters escaped too.
    if (!parser.parse(arguments))
        return FromUtf8(experiment::Escaped(parser.errorText().toStdString()));
    if (!parser.positionalArguments().isEmpty())
        return QStringLiteral("unexpected argument %1; see --help")
            .arg(QuotedValue(parser.positionalArguments().first()));

    StartOptions o;
    o.help = parser.isSet(declared.help);
    o.version = parser.isSet(declared.version);
    o.helpText = parser.helpText();
    if (auto error = ReadValues(parser, declared, o))
        return error;
    options = std::move(o);
    return std::nullopt;
}

void ApplyStartOptions(TForm1& form, const StartOptions& options)
{
    // The knobs first: nothing before the first game reads them.
    SimState& s = form.state();
    if (options.payoffs)
        s.Payoffs = *options.payoffs;
    if (options.noise) {
        s.NoiseBelow = NoiseThreshold(*options.noise);
        s.Noise = *options.noise;
    }
    if (!options.evolvePool.empty()) {
        std::copy(options.evolvePool.begin(), options.evolvePool.end(), s.EvolvePool.begin());
        s.EvolvePoolSize = static_cast<std::int32_t>(options.evolvePool.size());
    }
    if (options.evolveEvery)
        s.EvolveEvery = *options.evolveEvery;
    if (options.seed)
        form.restartRandom(*options.seed);
    for (std::int32_t code : options.population)
        form.createAgent(code);
    ControlSettings settings = form.controlSettings();
    if (options.gamesItem)
        settings.gamesItem = *options.gamesItem;
    if (options.memoryItem)
        settings.memoryItem = *options.memoryItem;
    if (options.evolve)
        settings.evolve = true;
    if (options.render)
        settings.render = *options.render;
    form.setControlSettings(settings);
    if (options.letters || options.okabeIto)
        form.setCues({ options.letters, options.okabeIto });
    if (options.companion || options.fullscreen)
        form.showCompanion();
    if (options.fullscreen) {
        form.companion()->setLargeType(true);
        form.companion()->showFullScreen();
    }
}
