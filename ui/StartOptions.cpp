#include "ui/StartOptions.h"

#include "model/Types.h"
#include "ui/TForm1.h"

#include <QCommandLineParser>

#include <array>
#include <limits>

using namespace velmora;

namespace {

const std::array<QString, StopAtLimits.size()> GamesCaptions = { QStringLiteral("1k"), QStringLiteral("2k"),
    QStringLiteral("5k"), QStringLiteral("10k"), QStringLiteral("20k"), QStringLiteral("50k"),
    QStringLiteral("100k"), QStringLiteral("200k"), QStringLiteral("500k") };

QString NotAllowed(const QString& name, const QString& value, const QString& allowed)
{
    return QStringLiteral("%1: '%2' is not allowed; allowed: %3").arg(name, value, allowed);
}

// Digits only, no sign, no spaces: what a person types and what a CSV holds.
std::optional<std::uint64_t> WholeNumber(const QString& text, std::uint64_t most)
{
    if (text.isEmpty() || text.size() > 20)
        return std::nullopt;
    std::uint64_t n = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c.unicode() - u'0');
        if (n > (most - digit) / 10)
            return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

std::optional<QString> ParsePopulation(const QString& text, std::vector<std::int32_t>& bySlot)
{
    const QString form = QStringLiteral("; allowed: counts per letter like C=10,D=10,TT=5 adding up to 25");
    std::array<bool, StrategyCount> seen {};
    std::vector<std::int32_t> codes;
    const QStringList items = text.split(QLatin1Char(','));
    for (const QString& raw : items) {
        const QString item = raw.trimmed();
        const qsizetype eq = item.indexOf(QLatin1Char('='));
        if (eq < 0)
            return QStringLiteral("--population: '%1' is not LETTER=COUNT").arg(item) + form;
        const QString letter = item.left(eq).trimmed();
        const QString count = item.mid(eq + 1).trimmed();
        int code = -1;
        for (int c = 0; c < StrategyCount; ++c) {
            if (letter == QLatin1String(StrategyLetters[c].data(), qsizetype(StrategyLetters[c].size())))
                code = c;
        }
        if (code < 0)
            return QStringLiteral("--population: unknown letter '%1'; allowed letters: C, D, A, R, TT, TTT")
                .arg(letter);
        if (seen[code])
            return QStringLiteral("--population: letter %1 is given twice").arg(letter);
        seen[code] = true;
        const auto n = WholeNumber(count, AgentCount);
        if (!n)
            return QStringLiteral("--population: count '%1' for %2 is not allowed; allowed: a whole number "
                                  "from 0 to 25")
                .arg(count, letter);
        // At most 6 letters of at most 25 each: the total cannot overflow.
        codes.insert(codes.end(), static_cast<std::size_t>(*n), code);
    }
    if (codes.size() != std::size_t { AgentCount })
        return QStringLiteral("--population: the counts add up to %1; they must add up to 25")
            .arg(codes.size());
    bySlot = std::move(codes);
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
    const QCommandLineOption seed(QStringLiteral("seed"),
        QStringLiteral("The random source starts from S (0 to 4294967295), and again from S as the "
                       "population is made: velmora-batch's replicate with seed S plays the same games."),
        QStringLiteral("S"));
    const QCommandLineOption population(QStringLiteral("population"),
        QStringLiteral("Fills the 25 slots in the order given, as the Create Agents clicks would: "
                       "counts per letter C, D, A, R, TT, TTT adding up to 25, like C=10,D=10,TT=5."),
        QStringLiteral("LIST"));
    const QCommandLineOption games(QStringLiteral("games"),
        QStringLiteral("The Games limit of a run: 1k, 2k, 5k, 10k, 20k, 50k, 100k, 200k or 500k "
                       "(or the number, like 50000)."),
        QStringLiteral("N"));
    const QCommandLineOption memory(
        QStringLiteral("memory"), QStringLiteral("Memory: local or global."), QStringLiteral("local|global"));
    const QCommandLineOption evolve(QStringLiteral("evolve"), QStringLiteral("Ticks Evolve."));
    const QCommandLineOption render(
        QStringLiteral("render"), QStringLiteral("Render: on or off."), QStringLiteral("on|off"));
    const QCommandLineOption companion(QStringLiteral("companion"),
        QStringLiteral("Opens the companion window beside the main window (Ctrl+L in the main window)."));
    parser.addOptions({ seed, population, games, memory, evolve, render, companion });
    // Qt's own --help-all, which would list Qt's options too, is left out: they are
    // named in the text once.
    const QCommandLineOption help(
        { QStringLiteral("h"), QStringLiteral("help") }, QStringLiteral("Shows this text."));
    const QCommandLineOption version(
        { QStringLiteral("v"), QStringLiteral("version") }, QStringLiteral("Shows the version."));
    parser.addOptions({ help, version });

    if (!parser.parse(arguments))
        return parser.errorText();
    if (!parser.positionalArguments().isEmpty())
        return QStringLiteral("unexpected argument '%1'; see --help")
            .arg(parser.positionalArguments().first());

    StartOptions o;
    o.help = parser.isSet(help);
    o.version = parser.isSet(version);
    o.helpText = parser.helpText();
    // An option given twice: the last one counts, as with velmora-batch.
    if (parser.isSet(seed)) {
        const QString v = parser.values(seed).constLast();
        const auto n = WholeNumber(v, std::numeric_limits<std::uint32_t>::max());
        if (!n)
            return NotAllowed(
                QStringLiteral("--seed"), v, QStringLiteral("a whole number from 0 to 4294967295"));
        o.seed = static_cast<std::uint32_t>(*n);
    }
    if (parser.isSet(population)) {
        if (auto error = ParsePopulation(parser.values(population).constLast(), o.population))
            return error;
    }
    if (parser.isSet(games)) {
        const QString v = parser.values(games).constLast();
        for (std::size_t i = 0; i < StopAtLimits.size(); ++i) {
            if (v == GamesCaptions[i] || v == QString::number(StopAtLimits[i]))
                o.gamesItem = static_cast<int>(i);
        }
        if (!o.gamesItem)
            return NotAllowed(QStringLiteral("--games"), v,
                QStringLiteral("1k, 2k, 5k, 10k, 20k, 50k, 100k, 200k or 500k, or the same as numbers"));
    }
    if (parser.isSet(memory)) {
        const QString v = parser.values(memory).constLast();
        if (v == QLatin1String("local"))
            o.memoryItem = 0;
        else if (v == QLatin1String("global"))
            o.memoryItem = 1;
        else
            return NotAllowed(QStringLiteral("--memory"), v, QStringLiteral("local or global"));
    }
    if (parser.isSet(render)) {
        const QString v = parser.values(render).constLast();
        if (v == QLatin1String("on"))
            o.render = true;
        else if (v == QLatin1String("off"))
            o.render = false;
        else
            return NotAllowed(QStringLiteral("--render"), v, QStringLiteral("on or off"));
    }
    o.evolve = parser.isSet(evolve);
    o.companion = parser.isSet(companion);
    options = std::move(o);
    return std::nullopt;
}

void ApplyStartOptions(TForm1& form, const StartOptions& options)
{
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
    if (options.companion)
        form.showCompanion();
}
