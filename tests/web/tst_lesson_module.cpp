// SPDX-License-Identifier: MIT
// The lesson page's model (web/LessonModule.cpp) built natively, so that it runs under
// the sanitizers too: driven as the page drives it, in uneven slices, it plays a batch
// replicate's games, its samples every 100 games are the replicate's, and its texts
// are the experiment's and the lesson's.
#include "experiment/Replicate.h"
#include "experiment/Statistics.h"
#include "lesson/LessonTexts.h"
#include "web/LessonModule.h"

#include <QtTest>

#include <cstring>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::experiment;

namespace {

std::string Text(std::int32_t length)
{
    return std::string(vm_text(), static_cast<std::size_t>(length));
}

std::int32_t PutText(const std::string& text)
{
    std::memcpy(vm_text(), text.data(), text.size());
    return static_cast<std::int32_t>(text.size());
}

// The page's start: the source from the seed, tokens on random cells, the source from
// the seed again, the slots in strategy-code order, as velmora-batch fills them.
void StartAsThePage(const Condition& c, std::uint32_t seed)
{
    vm_clear_global();
    vm_restart_random(seed);
    vm_reset();
    vm_arrange(0);
    vm_restart_random(seed);
    for (std::int32_t code = 0; code < StrategyCount; ++code) {
        for (std::int32_t k = 0; k < c.population[static_cast<std::size_t>(code)]; ++k)
            vm_create_agent(code);
    }
    vm_set_knobs(c.payoffs.T(), c.payoffs.R(), c.payoffs.P(), c.payoffs.S(), c.noise,
        static_cast<std::int32_t>(c.evolveFrom), c.evolveEvery);
}

} // namespace

class TestLessonModule : public QObject
{
    Q_OBJECT

private slots:
    void playsTheReplicate_data()
    {
        QTest::addColumn<QString>("population");
        QTest::addColumn<bool>("global");
        QTest::addColumn<bool>("evolve");
        QTest::addColumn<QString>("payoffs");
        QTest::addColumn<double>("noise");
        QTest::addColumn<int>("pool");
        QTest::addColumn<int>("every");
        QTest::addColumn<int>("games");
        QTest::newRow("Lesson 1") << "C=5,D=10,TT=10" << false << true << "5,3,1,0" << 0.0 << 63 << 100 << 20000;
        QTest::newRow("global tit for tat") << "TT=25" << true << false << "5,3,1,0" << 0.0 << 63 << 100 << 5000;
        QTest::newRow("every knob") << "C=3,D=7,A=5,R=5,TT=3,TTT=2" << true << true << "7,5,1,2" << 0.05 << 0b010011
                                    << 50 << 10000;
        QTest::newRow("noise, pool, interval 1") << "D=5,TT=10,TTT=10" << false << true << "3,5,1,0" << 0.1
                                                 << 0b101010 << 1 << 3000;
    }
    void playsTheReplicate()
    {
        QFETCH(QString, population);
        QFETCH(bool, global);
        QFETCH(bool, evolve);
        QFETCH(QString, payoffs);
        QFETCH(double, noise);
        QFETCH(int, pool);
        QFETCH(int, every);
        QFETCH(int, games);
        Condition c;
        QVERIFY(!ParsePopulation(population.toStdString(), c.population));
        c.memory = global ? MemoryKind::Global : MemoryKind::Local;
        c.evolve = evolve;
        const QStringList trps = payoffs.split(QLatin1Char(','));
        c.payoffs = TPayoffs::Of(trps[0].toInt(), trps[1].toInt(), trps[2].toInt(), trps[3].toInt());
        c.noise = noise;
        c.evolveFrom = static_cast<StrategySet>(pool);
        c.evolveEvery = every;
        c.games = games;
        const std::uint32_t seed = ReplicateSeed(2026, ConditionText(c), 0);
        std::vector<Sample> want;
        PlayReplicate(c, seed, 100, [&want](const Sample& s) { want.push_back(s); });

        StartAsThePage(c, seed);
        QCOMPARE(vm_begin_run(global ? 1 : 0, games), 1);
        vm_samples_taken();
        std::int32_t played = 0;
        // Uneven slices, as the page's pieces fall: the games must not depend on them.
        for (std::int32_t slice = 1; played < games; slice = slice * 3 + 1)
            played += vm_run_games(slice % 4999, evolve ? 1 : 0);
        QCOMPARE(played, games);
        QCOMPARE(vm_run_games(10, evolve ? 1 : 0), 0); // the limit holds

        // Every sample of the page is the replicate's at the same count.
        QCOMPARE(vm_sample_count(), static_cast<std::int32_t>(want.size() - 1));
        const double* samples = vm_samples();
        std::int64_t cooperative = 0;
        for (std::size_t k = 1; k < want.size(); ++k) {
            const double* p = samples + lesson_module::SampleFields * (k - 1);
            const Sample& s = want[k];
            cooperative += s.cooperativeMoves;
            QCOMPARE(p[0], double(s.games));
            for (std::size_t code = 0; code < StrategyCount; ++code) {
                QCOMPARE(p[1 + code], double(s.counts[code]));
                QCOMPARE(p[7 + code], double(s.scoreSums[code]));
            }
            QCOMPARE(p[13], double(cooperative));
        }

        // Run's closing steps: the sum of the scores at the limit, then one more game.
        std::int64_t sum = 0;
        for (std::size_t code = 0; code < StrategyCount; ++code)
            sum += want.back().scoreSums[code];
        vm_close_run();
        const std::int32_t* view = vm_view();
        const auto total = static_cast<std::int64_t>(static_cast<std::uint32_t>(view[lesson_module::ViewTotalLow]))
            + (std::int64_t { view[lesson_module::ViewTotalHigh] } << 32);
        QCOMPARE(total, sum);
        QCOMPARE(view[lesson_module::ViewGames], games + 1);
        QCOMPARE(view[lesson_module::ViewLatestCount], 10);
        QCOMPARE(view[lesson_module::ViewGamesAt], games + 1); // the newest game first
    }

    // The seeds (vm_play_seeds, on the sweep engine, in calls of up to four) give the
    // figures of the same replicates played one by one by RunReplicate, as the summary
    // aggregates them, however the seeds are split between calls.
    void seedsAreTheReplicates_data() { playsTheReplicate_data(); }
    void seedsAreTheReplicates()
    {
        QFETCH(QString, population);
        QFETCH(bool, global);
        QFETCH(bool, evolve);
        QFETCH(QString, payoffs);
        QFETCH(double, noise);
        QFETCH(int, pool);
        QFETCH(int, every);
        QFETCH(int, games);
        Condition c;
        QVERIFY(!ParsePopulation(population.toStdString(), c.population));
        c.memory = global ? MemoryKind::Global : MemoryKind::Local;
        c.evolve = evolve;
        const QStringList trps = payoffs.split(QLatin1Char(','));
        c.payoffs = TPayoffs::Of(trps[0].toInt(), trps[1].toInt(), trps[2].toInt(), trps[3].toInt());
        c.noise = noise;
        c.evolveFrom = static_cast<StrategySet>(pool);
        c.evolveEvery = every;
        c.games = games;
        constexpr std::int32_t Seeds = 7;
        Aggregate want(false);
        for (std::int32_t r = 0; r < Seeds; ++r)
            want.add(RunReplicate(c, 2026, games, r));
        const ConditionFigures f = FiguresOf(want);

        std::copy(c.population.begin(), c.population.begin() + StrategyCount, vm_input());
        vm_condition(games, global ? 1 : 0, evolve ? 1 : 0, c.payoffs.T(), c.payoffs.R(), c.payoffs.P(),
            c.payoffs.S(), noise, pool, every);
        for (const std::vector<std::int32_t>& split : { std::vector { 4, 3 }, std::vector { 1, 2, 4 } }) {
            std::int32_t first = 0;
            for (const std::int32_t count : split) {
                QCOMPARE(vm_play_seeds(2026, first, count), 0);
                first += count;
            }
            const double* got = vm_seed_figures();
            QCOMPARE(got[0], double { Seeds });
            for (std::size_t k = 0; k < StrategyCount; ++k)
                QCOMPARE(got[1 + k], double(f.mostNumerousCounts[k]));
            QCOMPARE(got[7], f.cooperation.mean);
            QCOMPARE(got[8], f.cooperation.low);
            QCOMPARE(got[9], f.cooperation.high);
            QCOMPARE(got[10], 1.0);
        }
        // More seeds in one call than the engine has lanes are refused.
        QCOMPARE(vm_play_seeds(2026, 0, 5), -1);
    }

    // The texts the page shows are the library's: the refusal of a population, the
    // verdict, the game told and a condition's seeds.
    void textsAreTheLibrarys()
    {
        std::vector<PopulationEntry> entries;
        for (const std::string text : { "C=5,D=10", "X=25", "TT=20,tt=5", "" }) {
            const auto error = ParsePopulationEntries(text, entries);
            QVERIFY(error);
            QCOMPARE(vm_parse_population(PutText(text)), -1);
            QCOMPARE(std::string(vm_text()), *error);
        }
        QCOMPARE(vm_parse_population(PutText("TT=5, c=20")), 2);
        QCOMPARE(vm_input()[0], std::int32_t { StrategyTitForTat });
        QCOMPARE(vm_input()[1], 5);
        QCOMPARE(vm_input()[2], std::int32_t { StrategyCooperate });
        QCOMPARE(vm_input()[3], 20);
        QCOMPARE(Text(vm_quote(PutText("a\x1b[31m"))), Quoted("a\x1b[31m"));

        Condition c;
        c.population = { 5, 10, 0, 0, 10, 0 };
        c.games = 100000;
        c.evolve = true;
        std::copy(c.population.begin(), c.population.begin() + StrategyCount, vm_input());
        QCOMPARE(Text(vm_condition(100000, 0, 1, 5, 3, 1, 0, 0.0, 63, 100)), ConditionText(c));
        QCOMPARE(vm_replicate_seed(2026, 0), std::uint32_t { 711228423 }); // Lesson 1's seed

        StartAsThePage(c, 711228423);
        vm_begin_run(0, 1000);
        vm_run_games(1000, 1);
        const std::int32_t* view = vm_view();
        lesson::RunPoint end;
        end.games = view[lesson_module::ViewGames];
        end.cooperativeMoves = view[lesson_module::ViewCoopLow];
        for (int i = 0; i < AgentCount; ++i)
            ++end.counts[static_cast<std::size_t>(view[lesson_module::ViewAgents + 4 * i])];
        lesson::RunPoint start;
        start.counts = { 5, 10, 0, 0, 10, 0 };
        std::copy(start.counts.begin(), start.counts.end(), vm_input());
        QCOMPARE(Text(vm_verdict(end.games, double(end.cooperativeMoves), 1)), lesson::RunVerdict(end, start));
        QCOMPARE(Text(vm_game_told(0, 0)).rfind("Game 1,000: ", 0), std::size_t { 0 });
        QCOMPARE(Text(vm_game_told(10, 0)), std::string("No game since the last reset."));
    }
};

QTEST_APPLESS_MAIN(TestLessonModule)
#include "tst_lesson_module.moc"
