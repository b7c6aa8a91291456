// SPDX-License-Identifier: MIT
// The table of options, the one writer of command lines and the named list of columns:
// a command written for conditions reads back, through the same readers, as those
// conditions; the columns' names and places are the files'.

#include "experiment/Columns.h"
#include "experiment/CsvFormat.h"
#include "experiment/Options.h"
#include "experiment/SettingTexts.h"

#include <QtTest>

#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::experiment;

Q_DECLARE_METATYPE(velmora::experiment::Settings)

namespace {

// A written command's words as a shell splits them: at spaces, a "quoted" value whole;
// an unquoted ';' would end the command.
std::vector<std::string> Words(const std::string& command)
{
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool any = false;
    for (char c : command) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ';' && !quoted) {
            qFatal("%s: a shell ends the command at the ';'", command.c_str());
        } else if (c == ' ' && !quoted) {
            if (any)
                words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any)
        words.push_back(word);
    return words;
}

// The words after the program as the parser hands them on: each option and its value
// (none for a flag followed by another option).
OptionTexts TextsOf(const std::vector<std::string>& words)
{
    OptionTexts texts;
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::vector<std::string>& values = texts[words[i]];
        if (i + 1 < words.size() && words[i + 1].rfind("--", 0) != 0)
            values.push_back(words[++i]);
    }
    return texts;
}

// The conditions `command` plays, read by the readers every front end reads with.
std::vector<Condition> ConditionsRead(const std::string& command)
{
    Settings settings;
    std::vector<Condition> conditions;
    const OptionTexts texts = TextsOf(Words(command));
    if (auto error = ReadSettings(texts, settings))
        qFatal("%s: %s", command.c_str(), error->c_str());
    if (auto error = FinishSettings(texts, settings, conditions))
        qFatal("%s: %s", command.c_str(), error->c_str());
    return conditions;
}

std::string PopulationList(const std::vector<Condition>& conditions)
{
    std::string list;
    for (const Condition& c : conditions) {
        const std::string text = PopulationText(c.population, c.extras);
        if (list.find(text) == std::string::npos)
            list += (list.empty() ? "" : ";") + text;
    }
    return list;
}

Settings Sweep()
{
    Settings s;
    s.populations = { { 10, 10, 0, 0, 5, 0 }, { 0, 0, 5, 5, 15, 0 } };
    s.memories = { MemoryKind::Global, MemoryKind::Local };
    s.evolves = { false, true };
    s.games = { 2000, 100 };
    s.payoffs = { TPayoffs::Of(7, 5, 1, 2), DefaultPayoffs };
    s.noises = { 0, 0.000001, 5e-324 };
    s.evolveFroms = { AllStrategies, 0b010011 };
    s.evolveEverys = { 7, DefaultEvolveEvery };
    return s;
}

} // namespace

class TestOptions : public QObject
{
    Q_OBJECT

private slots:
    void writtenCommandsReadBackAsTheirConditions_data();
    void writtenCommandsReadBackAsTheirConditions();
    void knobOptionsAreEmptyForTheWindowsGame();
    void everyOptionIsInTheTableOnce();
    void columnsStandWhereTheFilesHaveThem();
};

// Every setting and knob, one condition and a sweep of all of them at once; the least
// noise level (its text has 324 digits) and a pool of three.
void TestOptions::writtenCommandsReadBackAsTheirConditions_data()
{
    QTest::addColumn<Settings>("settings");
    QTest::newRow("the window's game") << Settings {};
    Settings one;
    one.populations = { { 0, 10, 0, 0, 10, 5 } };
    one.games = { 777 };
    one.memories = { MemoryKind::Global };
    one.evolves = { true };
    one.payoffs = { TPayoffs::Of(1000, 0, 3, 1) };
    one.noises = { 0.5 };
    one.evolveFroms = { 0b110000 };
    one.evolveEverys = { 1 };
    QTest::newRow("one condition setting everything") << one;
    Settings tiny;
    tiny.noises = { 5e-324 };
    tiny.evolveFroms = { 0b000001 };
    QTest::newRow("the least noise, a pool of one") << tiny;
    QTest::newRow("a sweep of every list") << Sweep();
    // The research model: strategies beyond the six (a memory-one name holds ';' and ','),
    // another population size, memory per pair, a pool that names them.
    Settings research;
    research.agents = 10;
    research.extras = std::make_shared<const std::vector<std::string>>(
        std::vector<std::string> { "WSLS", "M(0.5;1,0,0.25,0)" });
    research.populations = { { 0, 2, 0, 0, 3, 0, 4, 1 }, { 0, 0, 0, 0, 0, 0, 0, 10 } };
    research.memories = { MemoryKind::Pair, MemoryKind::Local, MemoryKind::Global };
    research.evolves = { true };
    research.noises = { 0.05 };
    research.evolveFroms = { 0b11000010, AllStrategies };
    research.evolveEverys = { 7 };
    QTest::newRow("the research model") << research;
    // The dynamics: each list, Evolve's own rule among them, and fixation.
    Settings dynamics = research;
    dynamics.dynamics = { Dynamics::Evolve, Dynamics::Moran, Dynamics::Imitation };
    dynamics.selections = { 0.05, 0.2 };
    dynamics.fitnesses = { Fitness::Linear, Fitness::Exp };
    dynamics.mutations = { 0, 0.01 };
    QTest::newRow("the dynamics") << dynamics;
    Settings fixation = research;
    fixation.dynamics = { Dynamics::Imitation };
    fixation.selections = { 3 };
    fixation.untilFixation = true;
    QTest::newRow("imitation until fixation") << fixation;
}

// The atlas page's way (lists of every setting) and the seeds panel's (one condition,
// a bare --evolve), for each condition of the sweep too.
void TestOptions::writtenCommandsReadBackAsTheirConditions()
{
    QFETCH(Settings, settings);
    const std::vector<Condition> conditions = ConditionsOf(settings);
    CommandWriter lists("velmora-batch");
    lists.addQuoted("--population", PopulationList(conditions));
    WriteConditionOptions(lists, conditions, ConditionStyle::Lists);
    const std::vector<Condition> readBack = ConditionsRead(lists.text());
    if (readBack != conditions) {
        qWarning("%s", lists.text().c_str());
        for (const Condition& c : readBack)
            qWarning("read %s", ConditionText(c).c_str());
        for (const Condition& c : conditions)
            qWarning("want %s", ConditionText(c).c_str());
    }
    QCOMPARE(readBack, conditions);

    for (const Condition& c : conditions) {
        CommandWriter one("velmora-batch");
        one.add("--population", PopulationText(c.population, c.extras));
        WriteConditionOptions(one, { c }, ConditionStyle::OneCondition);
        QCOMPARE(ConditionsRead(one.text()), std::vector<Condition> { c });
        // The knobs alone, as the window's replay and the atlas page's cards end.
        Condition plain = c;
        plain.payoffs = DefaultPayoffs;
        plain.noise = 0;
        plain.evolveFrom = AllStrategies;
        plain.evolveEvery = DefaultEvolveEvery;
        CommandWriter withKnobs("velmora-batch");
        withKnobs.add("--population", PopulationText(c.population, c.extras))
            .add("--agents", std::to_string(c.agents))
            .add("--games", std::to_string(c.games))
            .add("--memory", std::string(MemoryName(c.memory)))
            .add("--evolve", c.evolve ? "on" : "off");
        QCOMPARE(ConditionsRead(withKnobs.text() + KnobOptions(c)), std::vector<Condition> { c });
        QCOMPARE(KnobOptions(c).empty(), !c.knobsSet());
    }
}

void TestOptions::knobOptionsAreEmptyForTheWindowsGame()
{
    QCOMPARE(KnobOptions(Condition {}), std::string());
    Condition c;
    c.payoffs = TPayoffs::Of(7, 5, 1, 2);
    c.noise = 0.05;
    QCOMPARE(KnobOptions(c), std::string(" --payoffs 7,5,1,2 --noise 0.05"));
    CommandWriter sweep("velmora-batch");
    WriteKnobOptions(sweep, ConditionsOf(Sweep()));
    QCOMPARE(sweep.text().substr(0, 46), std::string("velmora-batch --payoffs \"7,5,1,2;5,3,1,0\" --no"));
}

// Each option once, a reader exactly for those read in a stage, a keyword spelled as
// the option ("--evolve-from", evolve_from), and --help's order of sections.
void TestOptions::everyOptionIsInTheTableOnce()
{
    std::vector<std::string_view> names;
    int section = 0;
    for (const OptionEntry& e : Options()) {
        QVERIFY2(std::find(names.begin(), names.end(), e.name) == names.end(), e.name.data());
        names.push_back(e.name);
        QCOMPARE(FindOption(e.name), &e);
        QCOMPARE(bool(e.read), e.stage != OptionStage::FrontEnd);
        if (!e.keyword.empty()) {
            std::string spelled(e.name.substr(2));
            std::replace(spelled.begin(), spelled.end(), '-', '_');
            QCOMPARE(std::string(e.keyword), spelled);
        }
        QCOMPARE(e.metavar.empty(), e.form == OptionForm::Flag || e.form == OptionForm::Alone);
        QVERIFY(static_cast<int>(e.section) >= section);
        section = static_cast<int>(e.section);
        QVERIFY2(e.help.empty() || e.help.find("\n\n") == std::string::npos, e.name.data());
    }
    QCOMPARE(FindOption("--speed"), nullptr);
}

// The headers the list makes are the files' own (a change to them is a new version of
// the files), and each named place holds its name.
void TestOptions::columnsStandWhereTheFilesHaveThem()
{
    QCOMPARE(CsvHeader(),
        std::string("replicate,seed,games,count_C,count_D,count_A,count_R,count_TT,count_TTT,mean_score_C,"
                    "mean_score_D,mean_score_A,mean_score_R,mean_score_TT,mean_score_TTT,cooperative_share,"
                    "population,memory,evolve,game_limit,base_seed,every,condition,conditions,replicates,"
                    "experiment,version,digest,start_C,start_D,start_A,start_R,start_TT,start_TTT\n"));
    QVERIFY(CsvHeader(true, true).ends_with(",start_TTT,payoffs,noise,evolve_from,evolve_every,window\n"));
    QVERIFY(CsvHeader(false, true).ends_with(",start_TTT,window\n"));
    const std::vector<std::string> names = ColumnNames(RowGroups, true, true);
    for (std::size_t g = 0; g < RowGroups.size(); ++g) {
        const auto column = static_cast<RowColumn>(g);
        const int strategies = RowGroups[g].perStrategy ? StrategyCount : 1;
        for (int s = 0; s < strategies; ++s)
            QCOMPARE(names[static_cast<std::size_t>(RowIndex(column, s))], RowColumnName(column, s));
    }
    QCOMPARE(RowColumnName(RowColumn::MeanScore, 4), std::string("mean_score_TT"));
    QCOMPARE(static_cast<int>(names.size()), CsvColumns + KnobColumns + 1);
    const std::vector<std::string> summary = ColumnNames(SummaryGroups, true, false);
    QCOMPARE(summary[static_cast<std::size_t>(SummaryIndex(SummaryColumn::ShareCiHigh, 5))],
        std::string("share_ci_high_TTT"));
    QCOMPARE(summary.back(), std::string("evolve_every"));
    QCOMPARE(ColumnNames(SummaryGroups, false, false).back(), std::string("version"));
}

QTEST_APPLESS_MAIN(TestOptions)
#include "tst_options.moc"
