// SPDX-License-Identifier: MIT
#include "batch/TournamentCommand.h"

#include "batch/Outputs.h"
#include "batch/PartialLock.h"
#include "experiment/Tournament.h"
#include "report/TournamentChart.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <sstream>
#include <string_view>

#include <sys/stat.h>

namespace velmora::batch {

namespace {

// Runs the tournament subcommand: it either plays matches and reports on them, or merges the CSV
// files of separately played tasks into the same outputs. TournamentMain parses the words into one
// options object and hands it to RunTournament or MergeTournament. Both check the paths, open the
// outputs, write the match rows, print the ranking table and end in ReportFiles::finish, which
// writes and commits the reports and then commits the CSV. A run to a regular CSV file also locks
// a partial file beside it before reading it, so that an interrupted tournament can go on from its
// finished matches. Problems found before the work starts go through Refuse.
struct TournamentOptions
{
    TournamentSettings settings;
    bool merge = false;
    // The words after "merge" that do not start with "--", in the order given; a plain run refuses
    // such words, so it leaves this empty.
    std::vector<std::string> parts;
    // Empty means the file was not asked for; "-" means standard output, which CheckFiles allows
    // for this path alone.
    std::string csvPath;
    std::string summaryPath;
    std::string matrixPath;
    std::string svgPath;
    bool resume = false;
    bool help = false;
};

// Prints the message and returns 2, the status for bad options or parts, so that a caller can
// refuse and leave in one return statement.
int Refuse(std::ostream& err, const std::string& message)
{
    err << Program << "tournament: " << message << "\n";
    return 2;
}

// "--name VALUE" and "--name=VALUE"; the file options and --resume are the command's,
// the others the tournament's settings (SetTournamentOption), read in the order given.
std::optional<std::string> ParseTournament(const std::vector<std::string>& args, TournamentOptions& o)
{
    std::size_t k = 0;
    if (!args.empty() && args[0] == "merge") {
        o.merge = true;
        k = 1;
    }
    const std::map<std::string_view, std::string*> files
        = { { "--csv", &o.csvPath }, { "--summary", &o.summaryPath }, { "--matrix", &o.matrixPath },
              { "--svg", &o.svgPath } };
    // Help is looked for before anything is parsed, so "--bogus --help" prints the help instead of
    // refusing "--bogus". The scan compares whole words wherever they stand, even where an
    // option's value would be.
    for (; k < args.size(); ++k) {
        const std::string& word = args[k];
        if (word == "--help" || word == "-h") {
            o.help = true;
            return std::nullopt;
        }
    }
    // The scan above has moved k to the end; parsing starts again at the first word, or after
    // "merge".
    k = o.merge ? 1 : 0;
    for (; k < args.size(); ++k) {
        std::string name = args[k];
        // Stays unset for "--csv" and holds an empty string for "--csv=". The first takes the next
        // word as its value, the second is refused as lacking a file name.
        std::optional<std::string> value;
        if (name.rfind("--", 0) != 0) {
            if (!o.merge)
                return Quoted(name) + " is not an option; a tournament takes --strategies LIST and the options of "
                                      "velmora-batch tournament --help";
            o.parts.push_back(name);
            continue;
        }
        // The split is at the first '=', so "--csv=a=b.csv" gives the name "--csv" and the value
        // "a=b.csv". The value must be copied out before the resize cuts it off the name.
        if (const std::size_t equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        // In a merge this test fails and --resume falls through to the unknown-option refusal
        // below, since a merge plays nothing that could be resumed.
        if (name == "--resume" && !o.merge) {
            if (value)
                return std::string("--resume: takes no value");
            o.resume = true;
            continue;
        }
        const auto file = files.find(name);
        // A merge takes the file options and no settings: "merge a.csv --turns 100" is refused,
        // because the parts already say which tournament they belong to.
        const bool setting = !o.merge && KnowsTournamentOption(name);
        if (file == files.end() && !setting)
            return Quoted(name) + " is not an option of velmora-batch tournament" + (o.merge ? " merge" : "")
                + "; see velmora-batch tournament --help";
        if (!value) {
            if (k + 1 >= args.size())
                return name + ": needs a value";
            // The next word is taken whatever it looks like, which is what lets "--csv -" work.
            // The increment keeps the loop from reading it again as an option.
            value = args[++k];
        }
        // Naming a file option twice is no error: the later value replaces the earlier one.
        if (file != files.end()) {
            if (value->empty())
                return name + ": needs a file name";
            *file->second = *value;
            continue;
        }
        if (auto error = SetTournamentOption(o.settings, name, *value))
            return error;
    }
    // A merge returns before FinishTournamentSettings, as its settings were never filled in; the
    // tournament's id and match count come from the parts.
    if (o.merge) {
        if (o.parts.empty())
            return std::string("merge: no parts given; allowed: the CSV files of a tournament's tasks");
        return std::nullopt;
    }
    return FinishTournamentSettings(o.settings);
}

// The four files, checked as a run's: links resolved, no two of them (or a part) one file.
std::optional<std::string> CheckFiles(TournamentOptions& o)
{
    // The paths are passed by pointer so that the resolved names replace the given ones. It must
    // run before the callers derive the partial path or compare the files, since both work on the
    // resolved names.
    if (auto error = ResolveLinks({ { "--csv", &o.csvPath }, { "--summary", &o.summaryPath },
            { "--matrix", &o.matrixPath }, { "--svg", &o.svgPath } }))
        return error;
    for (const std::string* path : { &o.summaryPath, &o.matrixPath, &o.svgPath }) {
        if (*path == "-")
            return std::string("only --csv may be '-' (standard output)");
    }
    return std::nullopt;
}

std::string ReadWhole(std::istream& in)
{
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The three report files, handled together by both commands: open() before the work to find bad
// paths early, finish() after it. A report that was not asked for has an empty path and is passed
// over when writing.
struct ReportFiles
{
    OutputFile summary;
    OutputFile matrix;
    OutputFile svg;
    ReportFiles(const Environment& env, std::ostream& out)
        : summary(env, "--summary", out)
        , matrix(env, "--matrix", out)
        , svg(env, "--svg", out)
    { }
    // Opens the three files before the matches are played or the merged rows written, so that a
    // path that cannot be opened is refused at the start and not after a long run. They are then
    // closed until finish() reopens them. On failure `message` holds the text for the caller to
    // print.
    bool open(const TournamentOptions& o, std::string& message)
    {
        if (!summary.open(o.summaryPath, message) || !matrix.open(o.matrixPath, message)
            || !svg.open(o.svgPath, message))
            return false;
        summary.closeUntilNeeded();
        matrix.closeUntilNeeded();
        svg.closeUntilNeeded();
        return true;
    }
    // Writes the three reports and commits them, then `csv`: 0, or 1 with the message.
    int finish(const TournamentSummary& summary, OutputFile& csv, std::ostream& err)
    {
        std::string message;
        // The three texts are built here whether or not their files were asked for; isOpen() below
        // decides which are written.
        const std::pair<OutputFile*, std::string> reports[] = {
            { &this->summary, TournamentSummaryCsv(summary) },
            { &matrix, TournamentMatrixCsv(summary) },
            { &svg, report::TournamentSvg(summary, TournamentDescription(summary)) },
        };
        for (const auto& [file, text] : reports) {
            if (!file->reopen(message)) {
                err << Program << "tournament: " << message << "\n";
                return 1;
            }
            if (file->isOpen())
                file->write(text);
        }
        // Committing is a second loop so that a report that cannot be reopened stops the command
        // before the first commit. A commit that fails here still leaves the reports before it
        // committed.
        for (const auto& [file, text] : reports) {
            if (!file->commit(message)) {
                err << Program << "tournament: " << message << "\n";
                return 1;
            }
        }
        // The CSV comes last, so a report that fails leaves it uncommitted. When the reader of the
        // output has gone away, the command ends with that status and no message.
        if (!csv.commit(message)) {
            if (csv.readerGone())
                return Outputs::ReaderGoneStatus;
            err << Program << "tournament: " << message << "\n";
            return 1;
        }
        return 0;
    }
};

// Plays this command's matches, from the start or after those a partial file already holds, and
// returns the exit status. The steps go from checks that touch nothing, through the lock and the
// reading of old rows, to opening the outputs, so that a refusal comes as early as possible.
int RunTournament(TournamentOptions& o, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
    const Environment& env)
{
    if (auto error = CheckFiles(o))
        return Refuse(err, *error);
    // Stays empty when there is nothing to resume from: no --csv, standard output, or an existing
    // path that is not a regular file, such as a pipe or /dev/null. Later code tests it for being
    // empty to tell the two ways of writing apart.
    std::string partial;
    if (!o.csvPath.empty() && o.csvPath != "-") {
        struct stat st = {};
        const bool exists = ::stat(o.csvPath.c_str(), &st) == 0;
        if (exists && S_ISDIR(st.st_mode))
            return Refuse(err, "--csv: cannot write " + Quoted(o.csvPath) + ": is a directory");
        if (!exists || S_ISREG(st.st_mode))
            partial = o.csvPath + ".partial";
    }
    if (o.resume && partial.empty())
        return Refuse(err, "--resume: needs --csv FILE, whose partial file keeps the finished matches");
    // The partial file takes part in the comparison too, so "--csv a.csv --summary a.csv.partial"
    // is refused before the two outputs can overwrite each other.
    if (auto error = SameFiles({ { "--csv", o.csvPath }, { "--csv (while it runs)", partial },
                                   { "--summary", o.summaryPath }, { "--matrix", o.matrixPath }, { "--svg", o.svgPath } },
            {}))
        return Refuse(err, *error);

    const TournamentSettings& s = o.settings;
    const TournamentPlan plan = PlanTournament(s);
    std::vector<MatchResult> results;
    // How many bytes of the partial file to keep; -1 means none, and then the header has to be
    // written again.
    std::int64_t keepBytes = -1;
    // Declared at function level because the lock must last until the outputs are committed; its
    // destructor releases it on each way out.
    PartialLock lock;
    if (!partial.empty()) {
        // The lock has to be taken before the file is looked at, or two runs could both find it
        // free. Unavailable is no refusal: the run goes on without a lock.
        const PartialLock::Outcome taken = lock.take(partial);
        if (taken == PartialLock::Outcome::HeldByOther)
            return Refuse(err, "--csv: " + Quoted(partial) + " is being written by another process; wait for it to "
                                   "end, or stop it and go on with --resume");
        std::error_code ec;
        // Once locked, the file is there in any case, because take() creates it when it is
        // missing; so only existed() can tell an old file from a new one. Without the lock the
        // file system is asked, and an error counts as "not there".
        const bool existed = taken == PartialLock::Outcome::Locked ? lock.existed() : std::filesystem::exists(partial, ec);
        // With --resume and no old file this block is skipped and the tournament simply starts
        // from its first match.
        if (existed) {
            if (!o.resume)
                return Refuse(err, "--csv: " + Quoted(partial) + " holds the matches of an unfinished run; to go on "
                                       "with it, run the same command with --resume; to start again, remove it");
            std::unique_ptr<std::istream> in = taken == PartialLock::Outcome::Locked
                ? lock.read()
                : std::make_unique<std::ifstream>(partial, std::ios::binary);
            const std::string text = ReadWhole(*in);
            TournamentRows rows;
            if (auto error = ReadTournamentRows(text, partial, true, rows))
                return Refuse(err, "--resume: " + *error);
            // A file without a complete match has nothing that ties it to a tournament, so the
            // comparison is made only when there are rows.
            if (!rows.results.empty() && (rows.id != plan.id || rows.matches != plan.matches))
                return Refuse(err, "--resume: " + Quoted(partial) + " holds the matches of another tournament ("
                        + rows.id + "); this command's is " + plan.id);
            // Counts how many rows agree, from the first on, with the order the plan plays in. If
            // the plan starts 1, 4, 7 and the file holds 1, 4, 8, kept ends at 2 and the run is
            // refused over match 8. Playing goes on at position `kept`, so a gap or a foreign row
            // would leave matches out or play them twice.
            std::size_t kept = 0;
            while (kept < rows.results.size() && static_cast<std::int64_t>(kept) < plan.count
                && rows.results[kept].match == plan.matchAt(static_cast<std::int64_t>(kept)))
                ++kept;
            if (kept < rows.results.size())
                return Refuse(err, "--resume: " + Quoted(partial) + " holds matches this command does not play first ("
                        + "match " + std::to_string(rows.results[kept].match) + "); remove it to start again");
            results.assign(rows.results.begin(), rows.results.end());
            // The pair is worked out again from the match number, since the repetitions of a pair
            // are numbered one after another: with 3 repetitions, matches 6, 7 and 8 belong to
            // pair 2.
            for (MatchResult& r : results)
                r.pair = static_cast<std::int32_t>(r.match / s.repetitions);
            // Keeps the bytes up to the end of the last kept row: with 5 rows kept that is
            // rowEnds[4]. With no rows but a whole header the header is kept; with neither, -1
            // starts the file afresh.
            keepBytes = kept > 0 ? static_cast<std::int64_t>(rows.rowEnds[kept - 1])
                : rows.headerEnd > 0 ? static_cast<std::int64_t>(rows.headerEnd)
                                     : -1;
            err << Program << "tournament: resuming from " << Quoted(partial) << ": " << kept << " of " << plan.count
                << " matches kept, " << plan.count - static_cast<std::int64_t>(kept) << " to play\n";
        }
    }
    RemoveStaleTemporaries({ o.csvPath, o.summaryPath, o.matrixPath, o.svgPath }, err);
    OutputFile csv(env, "--csv", out);
    ReportFiles reports(env, out);
    std::string message;
    // The reports are opened first, and the || stops at a failure, so a bad report path is refused
    // before the partial file is opened for writing.
    if (!reports.open(o, message)
        || !(partial.empty() ? csv.open(o.csvPath, message) : csv.openPartial(o.csvPath, partial, keepBytes, message)))
        return Refuse(err, message);
    // Up to here a refusal lets the lock remove a partial file that take() had just created. From
    // now on the file may hold matches and must outlive the process.
    lock.keep();

    bool writeFailed = false;
    // A resumed file that kept its header has keepBytes of 0 or more and must not get a second
    // one.
    if (csv.isOpen() && keepBytes < 0 && !csv.write(TournamentCsvHeader()))
        writeFailed = true;
    // The length of the partial file up to its last completely written block. It moves only after
    // a successful write, so a block cut short by a full disk lies beyond it and is left out of
    // what is kept.
    std::int64_t completeBytes = csv.isOpen() && !partial.empty() ? csv.size() : 0;
    // The number of the signal received, or 0 for none or when the environment has no such flag.
    // It is a function because the value can change while the matches are played.
    const auto interrupted = [&] { return env.interrupted ? env.interrupted->load() : 0; };
    const std::int32_t threads = s.threads > 0 ? s.threads : std::max(1, env.cores);
    std::string text;
    // Playing starts at the plan position equal to the number of kept results. The callback writes
    // a block before adding it to `results`, so the two agree on what is finished. A false return
    // asks to stop, after a failed write or a signal; in the signal's case the block just written
    // still counts.
    const bool played = !writeFailed
        && PlayTournament(s, plan, static_cast<std::int64_t>(results.size()), threads,
            [&](const std::vector<MatchResult>& block) {
                if (csv.isOpen()) {
                    text.clear();
                    for (const MatchResult& r : block)
                        AppendMatchRow(text, s, plan, r);
                    if (!csv.write(text)) {
                        writeFailed = true;
                        return false;
                    }
                    if (!partial.empty())
                        completeBytes = csv.size();
                }
                results.insert(results.end(), block.begin(), block.end());
                return interrupted() == 0;
            });
    // The signal is asked about again because it may arrive after the last block; the reports are
    // then not written, though the matches are all there for --resume.
    if (!played || interrupted() != 0) {
        // A failed write is dealt with before a signal, so if both happened the status is 1 and
        // the message names the write error.
        if (writeFailed) {
            if (csv.readerGone())
                return Outputs::ReaderGoneStatus;
            int error = csv.writeError();
            if (!partial.empty() && csv.keepAfterFailure(completeBytes, error))
                err << Program << "tournament: --csv: writing " << Quoted(o.csvPath) << " failed: " << Reason(error)
                    << "; the finished matches are kept in " << Quoted(partial) << " for --resume\n";
            else
                err << Program << "tournament: --csv: writing " << Quoted(o.csvPath) << " failed: " << Reason(error)
                    << "\n";
            return 1;
        }
        const int sig = interrupted();
        err << Program << "tournament: interrupted by "
            << (sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "a signal") << ": ";
        if (!partial.empty() && csv.keepOnly(completeBytes)) {
            err << results.size() << " of " << plan.count << " matches are kept in " << Quoted(partial)
                << "; to go on with them, run the same command with --resume\n";
        } else {
            err << "nothing is kept (--csv FILE keeps the finished matches for --resume)\n";
        }
        (void)args;
        // The shell's convention for a process ended by a signal: SIGINT, which is 2, gives 130
        // and SIGTERM, 15, gives 143.
        return 128 + sig;
    }
    // The summary is made from kept and newly played results together. When the CSV goes to
    // standard output the table is printed to `err`, so that the two do not mix.
    const TournamentSummary summary = SummaryOfPlayed(s, plan, results);
    (o.csvPath == "-" ? err : out) << TournamentTable(summary, TournamentHeading(s, plan, static_cast<std::int64_t>(results.size())));
    return reports.finish(summary, csv, err);
}

// Joins the parts into the outputs of one whole tournament without playing anything. The parts may
// come in any order, but together they must hold each match exactly once; this is checked before
// an output is opened.
int MergeTournament(TournamentOptions& o, std::ostream& out, std::ostream& err, const Environment& env)
{
    if (auto error = CheckFiles(o))
        return Refuse(err, *error);
    if (auto error = SameFiles({ { "--csv", o.csvPath }, { "--summary", o.summaryPath },
                                   { "--matrix", o.matrixPath }, { "--svg", o.svgPath } },
            o.parts))
        return Refuse(err, *error);
    // `texts`, `parts` and `names` share one index: the rows are later cut out of texts[p] with
    // the offsets in parts[p]. That is why a part without matches takes its text out again.
    std::vector<std::string> texts;
    std::vector<TournamentRows> parts;
    std::vector<std::string> names; // of `parts`, which leave out the parts without matches
    for (const std::string& name : o.parts) {
        std::ifstream in(name, std::ios::binary);
        if (!in)
            return Refuse(err, "merge: cannot read " + Quoted(name) + ": " + std::strerror(errno));
        texts.push_back(ReadWhole(in));
        TournamentRows rows;
        if (auto error = ReadTournamentRows(texts.back(), name, false, rows))
            return Refuse(err, "merge: " + *error);
        // A task with no match to play (more tasks than matches) writes a header alone.
        if (rows.results.empty()) {
            texts.pop_back();
            continue;
        }
        // The first part with matches sets the id and the match count that later ones must share.
        // Without this, equal match numbers of different tournaments would be mixed.
        if (!parts.empty() && (rows.id != parts.front().id || rows.matches != parts.front().matches))
            return Refuse(err, "merge: " + Quoted(name) + " is a part of tournament " + rows.id + ", "
                    + Quoted(names.front()) + " of " + parts.front().id);
        parts.push_back(std::move(rows));
        names.push_back(name);
    }
    if (parts.empty())
        return Refuse(err, "merge: the parts hold no matches");
    const std::int64_t matches = parts.front().matches;
    // Where each match is: (part, row).
    std::vector<std::pair<std::int32_t, std::int32_t>> at(static_cast<std::size_t>(matches), { -1, -1 });
    // Fills the table from match number to place. If part 0 holds matches 0 and 2 and part 1 holds
    // 1 and 3, it becomes (0,0), (1,0), (0,1), (1,1). A slot already taken means a match given
    // twice, as when the same file is named twice.
    for (std::size_t p = 0; p < parts.size(); ++p) {
        for (std::size_t k = 0; k < parts[p].results.size(); ++k) {
            auto& slot = at[static_cast<std::size_t>(parts[p].results[k].match)];
            if (slot.first >= 0)
                return Refuse(err, "merge: match " + std::to_string(parts[p].results[k].match) + " is in both "
                        + Quoted(names[static_cast<std::size_t>(slot.first)]) + " and " + Quoted(names[p]));
            slot = { static_cast<std::int32_t>(p), static_cast<std::int32_t>(k) };
        }
    }
    // A slot still at -1 is a match found in no part. After this check the loops below can use the
    // table's entries as indexes without testing them.
    const auto missing = std::count_if(at.begin(), at.end(), [](const auto& slot) { return slot.first < 0; });
    if (missing > 0) {
        const auto first = std::find_if(at.begin(), at.end(), [](const auto& slot) { return slot.first < 0; });
        return Refuse(err, "merge: " + std::to_string(missing) + " of the " + std::to_string(matches)
                + " matches are in no part (the first: match " + std::to_string(first - at.begin())
                + "); give the parts of every task");
    }
    // One list of strategy names over all parts.
    std::vector<std::string> strategies;
    // Gives a name its index in the common list, adding it when new, so the order is that of first
    // appearance by match number. A part's own indexes cannot be used across parts: where one
    // lists C, D and another D, C, index 0 means two different strategies.
    const auto nameIndex = [&](const std::string& name) {
        const auto found = std::find(strategies.begin(), strategies.end(), name);
        if (found != strategies.end())
            return static_cast<std::int32_t>(found - strategies.begin());
        strategies.push_back(name);
        return static_cast<std::int32_t>(strategies.size() - 1);
    };
    std::vector<MatchResult> results;
    std::vector<std::pair<std::int32_t, std::int32_t>> pairNames;
    results.reserve(static_cast<std::size_t>(matches));
    // Walks the matches in number order, whatever part they are in, and keeps `results` and
    // `pairNames` in step: entry i of both belongs to match i.
    for (const auto& [p, k] : at) {
        const TournamentRows& part = parts[static_cast<std::size_t>(p)];
        results.push_back(part.results[static_cast<std::size_t>(k)]);
        const auto& [a, b] = part.pairNames[static_cast<std::size_t>(k)];
        pairNames.emplace_back(nameIndex(part.names[static_cast<std::size_t>(a)]),
            nameIndex(part.names[static_cast<std::size_t>(b)]));
    }
    RemoveStaleTemporaries({ o.csvPath, o.summaryPath, o.matrixPath, o.svgPath }, err);
    OutputFile csv(env, "--csv", out);
    ReportFiles reports(env, out);
    std::string message;
    if (!csv.open(o.csvPath, message) || !reports.open(o, message))
        return Refuse(err, message);
    if (csv.isOpen()) {
        // The rows byte for byte as the parts hold them, in match order: one run's file.
        bool ok = csv.write(TournamentCsvHeader());
        for (const auto& [p, k] : at) {
            if (!ok)
                break;
            const TournamentRows& part = parts[static_cast<std::size_t>(p)];
            // A row runs from the end of the one before it, or of the header, to its own end. With
            // headerEnd 100 and rowEnds 150 and 210, row 0 is bytes 100 to 149 and row 1 is the 60
            // bytes from 150.
            const std::uint64_t begin = k == 0 ? part.headerEnd : part.rowEnds[static_cast<std::size_t>(k) - 1];
            const std::uint64_t end = part.rowEnds[static_cast<std::size_t>(k)];
            ok = csv.write(std::string_view(texts[static_cast<std::size_t>(p)]).substr(begin, end - begin));
        }
        if (!ok) {
            if (csv.readerGone())
                return Outputs::ReaderGoneStatus;
            err << Program << "tournament: --csv: writing " << Quoted(o.csvPath)
                << " failed: " << Reason(csv.writeError()) << "\n";
            return 1;
        }
    }
    const TournamentSummary summary = SummarizeTournament(parts.front().id, matches, strategies, results, pairNames);
    (o.csvPath == "-" ? err : out) << TournamentTable(summary,
        "Tournament " + summary.id + ": " + std::to_string(summary.standings.size()) + " strategies, "
            + std::to_string(matches) + " matches (merged from " + std::to_string(parts.size())
            + (parts.size() == 1 ? " part)" : " parts)"));
    return reports.finish(summary, csv, err);
}

} // namespace

std::string TournamentUsageText()
{
    return R"(Usage: velmora-batch tournament --strategies LIST [options]
       velmora-batch tournament merge PART... [--csv FILE] [--summary FILE] [--matrix FILE] [--svg FILE]

A round-robin tournament: every strategy of LIST plays every other, and itself unless
--self-play off, in matches of two players under memory per pair, with the research
model's rules and openings. Prints the strategies ranked by mean score per turn.

Options:
  --strategies LIST   comma-separated names: C, D, A, R, TT, TTT, WSLS, GTFT, STFT, GRIM
                      or M(p0;pCC,pCD,pDC,pDD); at least two, each once
  --turns N           turns of each match (default 200)
  --prob-end P        instead of --turns: before each turn after the first a value v is
                      drawn, and the match ends when v < round(P * 2^31); 0 < P <= 1
  --repetitions R     matches of each pair (default 1)
  --noise E           chance that a move is flipped, 0 to 0.5 (default 0)
  --payoffs T,R,P,S   the payoffs (default 5,3,1,0)
  --self-play on|off  whether each strategy also plays itself (default on)
  --seed S            base seed (default 1); each match's seed follows from it, the
                      pair, the repetition and the match settings
  --threads N         threads (default: one per core); the files do not depend on it
  --task-index I --task-count N
                      play only the matches m with m % N == I; merge the parts after
  --csv FILE          one row per match ('-': standard output)
  --summary FILE      one row per strategy: rank, mean score per turn with its 95%
                      interval, wins, draws, losses, cooperation rate
  --matrix FILE       the mean score per turn of each strategy against each
  --svg FILE          the ranking beside the payoff heat map
  --resume            go on from the finished matches of an interrupted run's
                      FILE.partial (the same command, with --csv FILE)

Exit status: 0 done, 1 a write failed, 2 bad options or parts, 128 + the signal when
stopped by one.
)";
}

// Looks at the raw command line, where argv[0] is the program, so "merge" is the third word; the
// argc test comes first to keep argv[2] within bounds.
bool IsTournamentMerge(int argc, char** argv)
{
    return argc >= 3 && std::string_view(argv[1]) == "tournament" && std::string_view(argv[2]) == "merge";
}

// Returns the process's exit status. Help is answered before the choice between merging and
// playing, so it works for both and touches no file.
int TournamentMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Environment& env)
{
    TournamentOptions o;
    if (auto error = ParseTournament(args, o))
        return Refuse(err, *error);
    if (o.help) {
        out << TournamentUsageText();
        return 0;
    }
    if (o.merge)
        return MergeTournament(o, out, err, env);
    return RunTournament(o, args, out, err, env);
}

} // namespace velmora::batch
