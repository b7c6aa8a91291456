// SPDX-License-Identifier: MIT
#include "experiment/SettingTexts.h"

#include "experiment/SettingRules.h"

namespace velmora::experiment {

const std::vector<std::string> SettingOptions = [] {
    std::vector<std::string> names;
    for (const OptionEntry& e : Options()) {
        if (e.stage != OptionStage::FrontEnd)
            names.emplace_back(e.name);
    }
    return names;
}();

namespace {

const std::vector<std::string>* ValuesOf(const OptionTexts& given, std::string_view name)
{
    const auto it = given.find(name);
    return it == given.end() ? nullptr : &it->second;
}

// The entries of `stage` that were given, read in table order: the first refusal wins.
std::optional<std::string> ReadStage(const OptionTexts& given, OptionStage stage, Settings& settings)
{
    for (const OptionEntry& e : Options()) {
        if (e.stage != stage)
            continue;
        if (const std::vector<std::string>* values = ValuesOf(given, e.name)) {
            if (auto error = e.read(*values, given, settings))
                return error;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> ReadSettings(const OptionTexts& given, Settings& settings)
{
    if (auto error = ReadStage(given, OptionStage::Settings, settings))
        return error;
    // Every condition shares the strategies the options named, by index.
    settings.extras = settings.roster.shared();
    return std::nullopt;
}

std::optional<std::string> ReadChartOptions(
    const OptionTexts& given, ChartValue& value, ChartDiff& diff, std::string* strategy)
{
    Settings charts;
    if (strategy) {
        // The parts name the strategies: this one stands in the roster until they are read.
        strategy->clear();
        if (const std::vector<std::string>* values = ValuesOf(given, "--chart-value")) {
            const std::optional<std::string> canonical = CanonicalStrategyName(values->back());
            if (canonical && !StrategyForLetter(*canonical)) {
                charts.roster.indexOf(*canonical);
                *strategy = *canonical;
            }
        }
    }
    charts.chartValue = value;
    charts.chartDiff = diff;
    for (const char* name : { "--chart-value", "--chart-diff" }) {
        if (const std::vector<std::string>* values = ValuesOf(given, name)) {
            if (auto error = FindOption(name)->read(*values, given, charts))
                return error;
        }
    }
    value = charts.chartValue;
    diff = charts.chartDiff;
    return std::nullopt;
}

std::optional<std::string> ReadWindow(const OptionTexts& given, std::int32_t& window)
{
    Settings read;
    read.window = window;
    if (auto error = ReadStage(given, OptionStage::Finish, read))
        return error;
    window = read.window;
    return std::nullopt;
}

std::optional<std::string> FinishSettings(
    const OptionTexts& given, Settings& settings, std::vector<Condition>& conditions)
{
    const std::optional<std::string> badWindow = ReadStage(given, OptionStage::Finish, settings);
    conditions = ConditionsOf(settings);
    if (badWindow) // after the rule that has always come first, before the others
        return CheckChartValueGiven(settings, conditions).value_or(*badWindow);
    std::optional<std::string> refusal = CheckSettings(settings, conditions);
    // The rules name the window by its number; the refusal echoes it as typed ("010").
    const std::string window = "--window: " + Quoted(std::to_string(settings.window));
    if (const std::vector<std::string>* typed = ValuesOf(given, "--window");
        refusal && typed && refusal->rfind(window, 0) == 0)
        refusal->replace(0, window.size(), "--window: " + Quoted(typed->back()));
    return refusal;
}

} // namespace velmora::experiment
