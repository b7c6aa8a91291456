// SPDX-License-Identifier: MIT
#include "batch/CommandLine.h"

#include "batch/Outputs.h"
#include "experiment/Options.h"
#include "experiment/SettingTexts.h"
#include "report/TriangleChart.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string_view>

namespace velmora::batch {

namespace {

// The name must have been declared on this app: CLI11's get_option throws for one it does not
// know.
bool Given(const CLI::App& app, const std::string& name)
{
    return app.get_option(name)->count() > 0;
}

// The name is a view: a `const std::string&` given a `const char*` (ApplyPaths' table)
// would be a temporary made at the call, and a reference kept into the results would
// look as if it might point into that temporary (GCC 14's -Wdangling-reference). The
// results live in `app`, as long as it does.
const std::vector<std::string>& Values(const CLI::App& app, std::string_view name)
{
    return app.get_option(std::string(name))->results();
}

// Takes exactly one value per use, so in '--csv a b' the b is left over rather than swallowed.
// TakeAll keeps the values of a repeated option in the order given, where CLI11's default would
// refuse the repeat; this is what lets --population be repeated.
CLI::Option* ValueOption(CLI::App& app, const std::string& name)
{
    return app.add_option(name)->expected(1)->allow_extra_args(false)->multi_option_policy(
        CLI::MultiOptionPolicy::TakeAll);
}

// What the parser took of `names`, as the settings are read (ReadSettings).
OptionTexts TextsOf(const CLI::App& app, const std::vector<std::string>& names)
{
    OptionTexts texts;
    for (const std::string& name : names) {
        // An option that was not given gets no entry, which keeps it distinct from one given with
        // an empty value.
        if (Given(app, name))
            texts[name] = Values(app, name);
    }
    return texts;
}

// The output files: a path each, no two spelled the same (SameFiles compares the
// files themselves once the links are resolved).
std::optional<std::string> ApplyPaths(
    const CLI::App& app, std::string& csv, std::string& svg, std::string& summary, std::string& html)
{
    // The order of this table decides which option's mistake is reported first, and which option
    // of a clashing pair is named as already holding the file.
    const std::array<std::pair<const char*, std::string*>, 4> files
        = { { { "--csv", &csv }, { "--svg", &svg }, { "--summary", &summary }, { "--html", &html } } };
    std::vector<const char*> names;
    std::vector<std::string> given;
    for (const auto& [name, target] : files) {
        if (!Given(app, name))
            continue;
        // ValueOption keeps all values of a repeated option; for a path the last one counts.
        const std::string& value = Values(app, name).back();
        if (value.empty())
            return std::string(name) + ": the file name is empty; allowed: a path to a file to write";
        if (value == "-" && std::string_view(name) != "--csv")
            return std::string(name)
                + ": '-' (standard output) is only for --csv, whose rows can stream; allowed: a path to a "
                  "file to write";
        *target = value;
        // names and given grow together and skip absent options, so an index into one fits the
        // other but not the files table.
        names.push_back(name);
        given.push_back(value);
    }
    // Reported by the first option of the pair, then the second.
    const auto same = SamePaths(given, given.size(), Sameness::Spelling);
    if (same.empty())
        return std::nullopt;
    // Pairs compare by first index, then by second: out of (0, 2) and (0, 1) the pair (0, 1) is
    // chosen, and the message blames the later option, names[1], for repeating the file of
    // names[0].
    const auto [first, second] = *std::min_element(same.begin(), same.end());
    return std::string(names[second]) + ": " + Quoted(given[second]) + " is also the " + names[first]
        + " file; allowed: a different file";
}

// Every option of the table but those that stand alone (--help, --version, taken
// before the parser), as its form says; `merge`: only those merge takes too.
void DeclareOptions(CLI::App& app, bool merge)
{
    for (const OptionEntry& e : Options()) {
        if (merge && !e.merge)
            continue;
        const std::string name(e.name);
        switch (e.form) {
        case OptionForm::Value:
            ValueOption(app, name);
            break;
        case OptionForm::OptionalValue: // a bare --evolve means on; --evolve off,on makes it a list
            app.add_option(name)->expected(0, 1)->allow_extra_args(false)->multi_option_policy(
                CLI::MultiOptionPolicy::TakeAll);
            break;
        case OptionForm::Flag:
            app.add_flag(name);
            break;
        case OptionForm::Alone:
            break;
        }
    }
}

void DeclareRun(CLI::App& app, ParseResult&)
{
    DeclareOptions(app, false);
}

// The output files and --resume, which keeps its replicates in the CSV file's partial.
std::optional<std::string> ApplyRunFiles(const CLI::App& app, RunOptions& o)
{
    // Must run before the --resume check, which reads the CSV path this fills in.
    if (auto error = ApplyPaths(app, o.csvPath, o.svgPath, o.summaryPath, o.htmlPath))
        return error;
    o.resume = app.count("--resume") > 0;
    // Standard output is refused as well as a missing path, because the finished replicates are
    // kept in a file named after the CSV.
    if (o.resume && (o.csvPath.empty() || o.csvPath == "-"))
        return std::string(
            "--resume: needs --csv FILE, where an interrupted run keeps its finished replicates");
    // Recorded here so that the settings already carry it when ApplyRun passes them to
    // FinishSettings.
    o.settings.atlas = !o.htmlPath.empty();
    o.flow = app.count("--flow") > 0;
    return std::nullopt;
}

// --flow draws on the chart: it needs --svg, then triangle maps (report::CheckFlow).
std::optional<std::string> CheckFlowFile(bool flow, const std::string& svgPath)
{
    if (flow && svgPath.empty())
        return std::string("--flow: draws on the chart; allowed: with --svg FILE");
    return std::nullopt;
}

// The settings, the files, then the rules across settings (CheckSettings), on the
// conditions built once here and handed on in `result`.
std::optional<std::string> ApplyRun(const CLI::App& app, ParseResult& result)
{
    const OptionTexts settings = TextsOf(app, SettingOptions);
    // The order of the three steps is the order in which mistakes are reported: single settings,
    // then files, then rules that need the finished conditions.
    if (auto error = ReadSettings(settings, result.options.settings))
        return error;
    if (auto error = ApplyRunFiles(app, result.options))
        return error;
    // Fills result.conditions, which CheckFlow reads further down, so the flow checks cannot move
    // above this call.
    if (auto error = FinishSettings(settings, result.options.settings, result.conditions))
        return error;
    if (!result.options.flow)
        return std::nullopt;
    // The missing --svg is reported before the shape of the sweep, as the simpler mistake to mend.
    if (auto error = CheckFlowFile(true, result.options.svgPath))
        return error;
    return report::CheckFlow(result.conditions, result.options.settings.chartDiff);
}

void DeclareMerge(CLI::App& app, ParseResult& result)
{
    app.add_option("parts", result.merge.parts);
    DeclareOptions(app, true);
}

std::optional<std::string> ApplyMerge(const CLI::App& app, ParseResult& result)
{
    MergeOptions& m = result.merge;
    if (m.parts.empty())
        return std::string("merge: no parts given; allowed: one or more CSV files written by velmora-batch");
    // Standard input cannot be read twice, and merge reads each part twice: through to
    // check it, then the ranges of its units to copy them in unit order.
    if (std::find(m.parts.begin(), m.parts.end(), "-") != m.parts.end())
        return std::string(
            "merge: '-' (standard input) is not read, as each part is read twice (checked, then "
            "copied); allowed: the part's file (./- for a file named -)");
    const OptionTexts settings = TextsOf(app, { "--chart-value", "--chart-diff", "--window" });
    if (auto error = ReadChartOptions(settings, m.chartValue, m.chartDiff, &m.chartStrategy))
        return error;
    if (auto error = ApplyPaths(app, m.csvPath, m.svgPath, m.summaryPath, m.htmlPath))
        return error;
    if (auto error = ReadWindow(settings, m.window))
        return error;
    // --threads as a run reads it (the same range, the same refusal).
    Settings threads;
    if (auto error = ReadSettings(TextsOf(app, { "--threads" }), threads))
        return error;
    m.threads = threads.threads;
    m.flow = app.count("--flow") > 0;
    if (auto error = CheckFlowFile(m.flow, m.svgPath))
        return error;
    // Reported by the first part that is also an output, then by the first such output.
    std::vector<std::string> paths { m.csvPath, m.svgPath, m.summaryPath, m.htmlPath };
    paths.insert(paths.end(), m.parts.begin(), m.parts.end());
    for (const auto& [output, part] : SamePaths(paths, 4, Sameness::Spelling)) {
        if (part >= 4)
            return "merge: " + Quoted(paths[part])
                + " is both a part and an output file; allowed: a different file";
    }
    return std::nullopt;
}

// The subcommands: the name that selects one (the first argument), what it does
// with the parsed options, and its help.
struct Subcommand
{
    std::string_view name;
    ParseOutcome outcome;
    // Runs before the parse and registers the option names. It may bind fields of the ParseResult,
    // which must then outlive the parse.
    void (*declare)(CLI::App&, ParseResult&);
    // Runs after a successful parse with no leftovers; it returns the refusal, or nothing when the
    // result is ready to use.
    std::optional<std::string> (*apply)(const CLI::App&, ParseResult&);
    std::string (*usage)();
};

// The first row is the default that ParseArguments falls back on when the first argument names no
// subcommand, so run has to stay first.
const std::array<Subcommand, 2> Subcommands = { {
    { "run", ParseOutcome::Run, DeclareRun, ApplyRun, UsageText },
    { "merge", ParseOutcome::Merge, DeclareMerge, ApplyMerge, MergeUsageText },
} };

// Starts from a fresh result, so options that were half filled before the mistake do not reach the
// caller.
ParseResult Failure(std::string message)
{
    ParseResult r;
    r.outcome = ParseOutcome::Error;
    r.error = std::move(message);
    return r;
}

} // namespace

// The subcommand, then --help and --version before anything else, then CLI11's parse
// and the settings from it, in the order a person reads the refusals.
ParseResult ParseArguments(const std::vector<std::string>& arguments)
{
    std::vector<std::string> args = arguments;
    const Subcommand* command = &Subcommands[0];
    if (!args.empty()) {
        for (const Subcommand& s : Subcommands) {
            // Only the first argument can select a subcommand. In '--seed 1 merge' the default run
            // stays selected, and merge is later refused as an unexpected argument.
            if (args.front() == s.name) {
                command = &s;
                // The name is removed so that --help can stand alone after it, and so that it is
                // not taken for a positional argument.
                args.erase(args.begin());
                break;
            }
        }
    }
    // --help and --version stand alone (after the subcommand, for --help).
    for (const char* alone : { "--help", "--version" }) {
        // Looks for the whole argument anywhere in the list, even where it would be another
        // option's value, so '--csv --help' is refused here. --help is tried first, so when both
        // are given the message is about --help.
        if (std::find(args.begin(), args.end(), alone) == args.end())
            continue;
        if (args.size() > 1) {
            // When the same flag is given twice no other argument is found, and the message names
            // the flag itself.
            const auto other
                = std::find_if(args.begin(), args.end(), [&](const std::string& a) { return a != alone; });
            return Failure(std::string(alone) + " takes nothing else, but "
                + Quoted(other == args.end() ? alone : *other) + " was given too; allowed: " + alone
                + " alone");
        }
        ParseResult r;
        r.outcome = std::string_view(alone) == "--help" ? ParseOutcome::Help : ParseOutcome::Version;
        // The text comes from the selected row, so 'merge --help' shows the merge options. For
        // --version only the outcome is set.
        if (r.outcome == ParseOutcome::Help)
            r.text = command->usage();
        return r;
    }

    // "--name=" is an empty value, which the checks below name better than the parser.
    std::vector<std::string> split;
    for (const std::string& a : args) {
        // Splits '--csv=' into '--csv' and an empty string. The first '=' must also be the last
        // character, so '--population=C=5,D=' is left whole, and the length test leaves out a bare
        // '--='.
        if (a.size() > 3 && a.compare(0, 2, "--") == 0 && a.back() == '=' && a.find('=') == a.size() - 1) {
            split.push_back(a.substr(0, a.size() - 1));
            split.emplace_back();
        } else {
            split.push_back(a);
        }
    }

    // Declared before the app, so it is destroyed after it: the app's options may refer to fields
    // in here.
    ParseResult result;
    result.outcome = command->outcome;
    CLI::App app;
    // Removes CLI11's built-in help flag, since --help has been answered above with the program's
    // own text.
    app.set_help_flag();
    // Leaves unknown arguments in remaining() instead of throwing, so the loop after the parse can
    // word the refusals.
    app.allow_extras(true);
    command->declare(app, result);
    std::vector<std::string> reversed(split.rbegin(), split.rend()); // the parser takes them last first
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        const std::string what = e.what();
        const std::size_t colon = what.find(':');
        // For an option without its value, CLI11's message begins with the option name and a
        // colon; the name is kept and the rest replaced. Other parse errors are passed on in
        // CLI11's words.
        if (e.get_name() == "ArgumentMismatch" && colon != std::string::npos && what.compare(0, 2, "--") == 0)
            return Failure(what.substr(0, colon) + " needs a value; see --help");
        return Failure(what);
    }
    // Both paths return, so only the first leftover is reported.
    for (const std::string& extra : app.remaining()) {
        // The name is cut at '=', so '--foo=3' is reported as '--foo'; without an '=' the whole
        // argument is shown.
        if (extra.compare(0, 1, "-") == 0)
            return Failure("unknown option " + Quoted(extra.substr(0, extra.find('=')))
                + "; see --help for the options");
        return Failure("unexpected argument " + Quoted(extra) + "; options start with --, see --help");
    }
    // Reached only when nothing is left over, so a misspelt option is reported before any bad
    // value. The app has to be alive here, as apply reads the values from it.
    if (auto error = command->apply(app, result))
        return Failure(std::move(*error));
    return result;
}

namespace {

// The table's entries of `section` as --help lists them: the label ("--name metavar")
// in a column of 25, its text beside it when the label leaves room, else on the next
// line, and the text's further lines indented to the column.
std::string OptionLines(OptionSection section)
{
    constexpr std::size_t Column = 25;
    std::string text;
    for (const OptionEntry& e : Options()) {
        if (e.section != section || e.help.empty())
            continue;
        std::string label = "  ";
        if (!e.label.empty())
            label += e.label;
        else
            label += std::string(e.name) + (e.metavar.empty() ? "" : " " + std::string(e.metavar));
        text += label;
        if (label.size() < Column)
            text += std::string(Column - label.size(), ' ');
        else
            text += '\n' + std::string(Column, ' ');
        std::size_t start = 0;
        while (true) {
            const std::size_t end = e.help.find('\n', start);
            text += e.help.substr(start, end == std::string::npos ? std::string::npos : end - start) + '\n';
            if (end == std::string::npos)
                break;
            start = end + 1;
            text += std::string(Column, ' ');
        }
    }
    return text;
}

} // namespace

// The whole text of --help: its frame here, the options from the table.
std::string UsageText()
{
    return R"(Usage: velmora-batch [run] [options]
       velmora-batch merge PART... [--csv FILE] [--svg FILE] [--summary FILE]
       velmora-batch tournament --strategies LIST [options]

Plays the Velmora prisoner's dilemma model without a window, in independent
replicates of one or many conditions, and reports how the strategies fare.

Subcommands:
  run (the default)      play an experiment; the options below
  merge                  check and combine the CSV parts of an experiment's tasks
                         (velmora-batch merge --help)
  tournament             a round robin of strategies in matches under memory per
                         pair (velmora-batch tournament --help)

Settings (a list gives one condition per value; the conditions are all combinations):
)" + OptionLines(OptionSection::Conditions)
        + R"(
The model's knobs (defaults: the window's game; rows of conditions that set one
end with their four columns, and the files' version is v1.1):
)" + OptionLines(OptionSection::Knobs)
        + R"(
Replicates and tasks:
)" + OptionLines(OptionSection::Replicates)
        + R"(
Output:
)" + OptionLines(OptionSection::Output)
        + R"(
The summary tables go to standard output (to standard error with --csv -).
Files are written under a temporary name and renamed when complete; the CSV as
FILE.partial, which a run stopped by SIGINT, SIGTERM or SIGHUP keeps with its
finished replicates for --resume. Exit status: 0 done, 1 a file could not be
written, 2 bad options, an output path that cannot be written, or parts that
merge refuses, 128 + the signal when stopped by one.
)";
}

std::string MergeUsageText()
{
    return R"(Usage: velmora-batch merge PART... [--csv FILE] [--svg FILE] [--summary FILE]
                           [--html FILE] [--chart-value V] [--chart-diff S] [--window W]
                           [--flow] [--threads T]

Checks that the CSV parts written by the tasks of one experiment belong together
(the same version, base seed, sampling interval and conditions; every unit once
and complete) and writes the CSV, summary and chart that one run of the whole
experiment writes; the summary tables go to standard output.

  --csv FILE             the combined CSV; - for standard output
  --summary FILE         one row per condition
  --svg FILE             the chart
  --html FILE            the atlas page, as for a run
  --chart-value V        coop, window, most or a strategy letter, as for a run
                         [default coop]
  --chart-diff S         memory, evolve, games, noise, payoffs or evolve-from, as
                         for a run
  --window W             the final window in games, as for a run [default: the
                         one the parts record, else the last sampling interval]
  --flow                 arrows of the direction of change on the triangle maps,
                         as for a run
  --threads T            threads that read and check the parts (a large part is
                         split among them) and make the reports [default: one per
                         core]

Each unit's last row carries a digest of its rows: a part whose rows were
changed, added, dropped or reordered is refused. Exit status: 0 done, 1 a file
could not be written, 2 bad options or parts that do not make up one experiment
(the message names the file and line).
)";
}

} // namespace velmora::batch
