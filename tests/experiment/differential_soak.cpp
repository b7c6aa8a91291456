// SPDX-License-Identifier: MIT
// The differential check of the sweep engine against the model for as long as one
// asks: trials drawn one after another from a seed, each fill of the processor in
// turn, until the time is up or a difference is found (exit 1, with the trial's seed
// and command). --trial T replays one trial; --threads N plays each trial on 1 to N
// threads (drawn from the trial's seed) in place of the draw's 1 to 4.
//
//   differential_soak [--seconds N] [--seed S] [--fill plain|AVX2|AVX-512|all] [--threads N] [--trial T]
#include "tests/experiment/Differential.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using namespace velmora::experiment;
using namespace velmora::experiment::differential;

namespace {

int Usage()
{
    std::fprintf(stderr,
        "usage: differential_soak [--seconds N] [--seed S] [--fill plain|AVX2|AVX-512|all] [--threads N] "
        "[--trial T]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 60;
    std::uint64_t seed = std::random_device {}();
    std::string fillName = "all";
    int mostThreads = 0; // 0: the draw's own
    bool one = false;
    std::uint64_t trialSeed = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc)
            return Usage();
        const char* value = argv[++i];
        if (arg == "--seconds")
            seconds = std::strtod(value, nullptr);
        else if (arg == "--seed")
            seed = std::strtoull(value, nullptr, 10);
        else if (arg == "--fill")
            fillName = value;
        else if (arg == "--threads")
            mostThreads = std::atoi(value);
        else if (arg == "--trial")
            one = true, trialSeed = std::strtoull(value, nullptr, 10);
        else
            return Usage();
    }

    std::vector<SweepEngine::Fill> fills;
    for (const SweepEngine::Fill fill : SweepEngine::fillsAvailable()) {
        if (fillName == "all" || fillName == SweepEngine::fillName(fill))
            fills.push_back(fill);
    }
    if (fills.empty()) {
        std::fprintf(stderr, "differential_soak: this processor has no fill %s\n", fillName.c_str());
        return 2;
    }

    const auto check = [](std::uint64_t s, Trial trial) {
        const Outcome outcome = Check(trial);
        if (outcome.difference) {
            std::printf("DIFFERENCE in trial seed %llu: %s: %s\n", static_cast<unsigned long long>(s),
                CommandOf(trial).c_str(), outcome.difference->c_str());
        }
        return outcome;
    };
    const auto draw = [&](std::uint64_t s) {
        Trial trial = DrawTrial(s);
        if (mostThreads > 0)
            trial.settings.threads = 1 + static_cast<std::int32_t>((s >> 40) % static_cast<std::uint64_t>(mostThreads));
        return trial;
    };
    if (one) {
        const Trial trial = draw(trialSeed);
        std::printf("%s\n", CommandOf(trial).c_str());
        const Outcome outcome = check(trialSeed, trial);
        std::printf("%lld units compared\n", static_cast<long long>(outcome.units));
        return outcome.difference ? 1 : 0;
    }

    std::printf("differential soak: seed %llu, %.0f s, fills:", static_cast<unsigned long long>(seed), seconds);
    for (const SweepEngine::Fill fill : fills)
        std::printf(" %s", SweepEngine::fillName(fill));
    std::printf("\n");
    std::fflush(stdout);
    std::mt19937_64 seeds(seed);
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    std::map<std::string, std::int64_t> unitsByFill;
    std::map<std::int32_t, std::int64_t> trialsByThreads;
    std::int64_t trials = 0, units = 0, games = 0;
    // Progress every this many trials (about a minute's worth on one core).
    constexpr std::int64_t TrialsPerReport = 2000;
    while (elapsed() < seconds) {
        const std::uint64_t s = seeds();
        Trial trial = draw(s);
        // Every fill in turn, whatever the draw chose: the trial's seed alone then no
        // longer names the fill, so the message below does.
        trial.fill = fills[static_cast<std::size_t>(trials) % fills.size()];
        const Outcome outcome = check(s, trial);
        if (outcome.difference)
            return 1;
        ++trials;
        units += outcome.units;
        games += outcome.games;
        unitsByFill[SweepEngine::fillName(trial.fill)] += outcome.units;
        ++trialsByThreads[trial.settings.threads];
        if (trials % TrialsPerReport == 0) {
            std::printf("%.0f s: %lld trials, %lld units, %lld games, no difference\n", elapsed(),
                static_cast<long long>(trials), static_cast<long long>(units), static_cast<long long>(games));
            std::fflush(stdout);
        }
    }
    std::printf("done: %lld trials, %lld units, %lld games in %.0f s, no difference; units by fill:",
        static_cast<long long>(trials), static_cast<long long>(units), static_cast<long long>(games), elapsed());
    for (const auto& [name, count] : unitsByFill)
        std::printf(" %s %lld", name.c_str(), static_cast<long long>(count));
    std::printf("; trials by threads:");
    for (const auto& [threads, count] : trialsByThreads)
        std::printf(" %d: %lld", threads, static_cast<long long>(count));
    std::printf("\n");
    return 0;
}
