// SPDX-License-Identifier: MIT
#pragma once

// The options of velmora-batch in one table: what --help prints, what the parser
// declares, what the Python module names, what the window shares, and the code that
// reads each one. Adding an option is one entry in Options.cpp and its reader; the
// test `docs_option_table` holds the manual page, the guide's table and the Python
// signatures to it.

#include "experiment/Experiment.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::experiment {

// The settings as texts, the way the command line spells them: an option's name
// ("--games") and its values over every occurrence, in the order given. An option
// given without a value (a bare --evolve) has no values; an option not given has no
// entry. Every front end turns what it was given into these texts and reads them
// through the table, so that each option is read, and refused, by one piece of code.
using OptionTexts = std::map<std::string, std::vector<std::string>, std::less<>>;

// The heading --help lists an option under.
enum class OptionSection { Conditions, Knobs, Replicates, Output };

// How the parser takes the option: one value; no value or one (--evolve); no value (a
// flag); alone, before any parsing (--help, --version).
enum class OptionForm { Value, OptionalValue, Flag, Alone };

// When the option is read. Settings: by ReadSettings, in table order. Finish: by
// FinishSettings, after whatever the front end checks of its own (--window, refused
// after the files, as the program always has). FrontEnd: the front end's own
// business (files, flags, the program's questions); `read` is empty.
enum class OptionStage { Settings, Finish, FrontEnd };

// One option. To add one: an entry in Options.cpp's table at the place --help lists it
// (entries are read in table order, so a refusal of an earlier entry wins), a reader
// for a Settings or Finish entry, and the option's paragraph in
// dist/velmora-batch.1.in, its row in docs/batch.md and, for a keyword, its parameter
// in python/velmora/__init__.py{,i}: docs_option_table and python_options fail until
// they are there.
struct OptionEntry
{
    std::string_view name; // "--games"
    // velmora.run's keyword, or a keyword of Result's to_svg, to_html and table (the
    // chart options); empty when Python has none (its files are Result's methods).
    std::string_view keyword;
    std::string_view metavar; // the value's form in --help, the manual page and the guide; empty for a flag
    OptionForm form = OptionForm::Value;
    OptionSection section = OptionSection::Output;
    // --help's text: lines of at most 55 characters joined by '\n', without indent.
    // Empty: described by the entry before (--task-count with --task-index).
    std::string help;
    // --help's left column when it is not "name metavar" ("--task-index i --task-count n").
    std::string_view label;
    bool merge = false; // velmora-batch merge takes it too
    bool window = false; // velmora, the window, takes it too (one value; ui/StartOptions.cpp)
    OptionStage stage = OptionStage::FrontEnd;
    // Reads the option's values (every occurrence, in order; empty for a bare
    // --evolve) into `settings`: nullopt, or the one-line refusal naming the option.
    // `given` holds every option given, for a reader whose meaning depends on another.
    std::function<std::optional<std::string>(
        const std::vector<std::string>& values, const OptionTexts& given, Settings& settings)>
        read;
};

// The table, in the order --help lists the options.
const std::vector<OptionEntry>& Options();
// The entry of `name` ("--games"), or null.
const OptionEntry* FindOption(std::string_view name);

// One value of an option as both programs read it. List: velmora-batch's item of a
// list, whose refusal names the list form too; Single: the window's one value. The
// refusal is the whole line, naming the option: "--noise: '0.6' is not allowed;
// allowed: a number from 0 to 0.5".
enum class ValueForm { Single, List };
std::optional<std::string> ReadSeedValue(std::string_view text, std::uint32_t& seed);
std::optional<std::string> ReadGamesValue(std::string_view item, std::int32_t& games, ValueForm form);
std::optional<std::string> ReadMemoryValue(std::string_view item, bool& global, ValueForm form);
// velmora-batch's memory: local, global or pair.
std::optional<std::string> ReadMemoryKindValue(std::string_view item, MemoryKind& memory);
std::optional<std::string> ReadPayoffsValue(std::string_view item, TPayoffs& payoffs, ValueForm form);
std::optional<std::string> ReadNoiseValue(std::string_view item, double& noise, ValueForm form);
// Evolve's pool: letters in any order and case, each once.
std::optional<std::string> ReadPoolValue(std::string_view item, StrategySet& pool, ValueForm form);
// Games between Evolve steps, 1 to `most` (velmora-batch: MaxGames; the window: its longest run).
std::optional<std::string> ReadIntervalValue(
    std::string_view item, std::int32_t most, std::int32_t& interval, ValueForm form);

// Single values of the knobs, without a message: "T,R,P,S", four whole numbers from 0
// to MaxPayoff; a plain decimal from 0 to 0.5 ("0", "0.05"), without sign, exponent or
// spaces, so that a list's text says what it plays. nullopt: refused.
std::optional<TPayoffs> PayoffsOf(std::string_view text);
std::optional<double> NoiseLevel(std::string_view text);
// A plain decimal (digits, at most one point) from 0 to `high`.
std::optional<double> PlainDecimal(std::string_view text, double high);

// The one writer of command lines: options appended as the readers above read them
// back, " --name value", a value in double quotes when a shell would split it (';',
// a space). The atlas page, the seeds panel, the companion's replay and KnobOptions
// all write through it, so that a command they show runs what they describe.
class CommandWriter
{
public:
    explicit CommandWriter(std::string program)
        : m_text(std::move(program))
    { }
    CommandWriter& add(std::string_view name, std::string_view value);
    // Quoted whatever it holds (the atlas page's --population, as it has always been written).
    CommandWriter& addQuoted(std::string_view name, std::string_view value);
    CommandWriter& flag(std::string_view name);
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

// How WriteConditionOptions writes --memory, --evolve and --games: Lists, always, each
// value of `conditions` once, in order ("--memory local,global --evolve off,on --games
// 5000"); OneCondition, velmora-batch's way for one condition as the seeds panel
// shows it ("--games 5000 --memory local", a bare --evolve only when on).
enum class ConditionStyle { Lists, OneCondition };

// Appends the options of every setting `conditions` (of one population, or the
// settings of a sweep) differ in: memory, evolve and games as `style` says, then each
// knob's list when it is not the window's game alone ("--payoffs 7,5,1,2 --noise
// 0.05", a list with ';' quoted).
void WriteConditionOptions(CommandWriter& out, const std::vector<Condition>& conditions, ConditionStyle style);
// The knobs alone, as WriteConditionOptions ends.
void WriteKnobOptions(CommandWriter& out, const std::vector<Condition>& conditions);
// The knobs a condition sets as options of both programs: " --payoffs 7,5,1,2 --noise
// 0.05"; empty for the window's game.
std::string KnobOptions(const Condition& condition);

} // namespace velmora::experiment
