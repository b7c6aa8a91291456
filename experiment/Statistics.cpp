// SPDX-License-Identifier: MIT
#include "experiment/Statistics.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace velmora::experiment {

// Gives the game count after which the window begins. A window as long as the limit or longer
// starts at 0.
std::int32_t WindowStart(std::int32_t gameLimit, std::int32_t every, std::int32_t window)
{
    if (window > 0)
        return std::max(0, gameLimit - window);
    // Integer division rounds down to a multiple of the interval. The - 1 keeps a limit that is
    // itself a multiple from being its own start: with every 1000, limits 5000 and 4500 both give
    // 4000.
    return (gameLimit - 1) / every * every; // the last sample before the limit
}

// Returns nullopt if the window fits every limit, else only the description of what is allowed;
// CheckSettings puts the option and the typed value before it.
std::optional<std::string> CheckWindow(
    std::int32_t window, std::int32_t every, const std::vector<std::int32_t>& gameLimits)
{
    for (std::int32_t limit : gameLimits) {
        // The window has to begin on a sample, a multiple of the interval. For limit 4500 and
        // every 1000, window 1500 begins at 3000 and fits, while 1000 would begin at 3500 and is
        // refused.
        if (window > limit || (limit - window) % every != 0) {
            // The windows that fit this limit, as examples.
            const std::int32_t first = limit % every == 0 ? every : limit % every;
            std::string allowed
                = "the last games of whole sampling intervals, at most the game limit (with --every "
                + std::to_string(every) + " and " + std::to_string(limit)
                + " games: " + std::to_string(first);
            // The second example is left out when it would exceed the limit, as it does if the
            // limit is no longer than one interval.
            if (first + every <= limit)
                allowed += ", " + std::to_string(first + every);
            allowed += ", ... " + std::to_string(limit) + ")";
            return allowed;
        }
    }
    return std::nullopt;
}

// The sample count is needed up front, since add picks the curve's points from it while the
// samples stream past.
UnitRecord::UnitRecord(std::int64_t sampleCount, bool keepCurve, std::int32_t windowStart)
    : m_sampleCount(sampleCount)
    , m_keepCurve(keepCurve)
    , m_windowStart(windowStart)
{ }

// Takes the samples one by one in the order they were played: the last one sets the final state,
// and the position decides which ones the curve keeps. No sample is stored whole.
void UnitRecord::add(const Sample& s)
{
    if (m_keepCurve) {
        const bool all = m_sampleCount <= ChartPoints;
        // With more samples than chart points, pick j is sample j * (count - 1) / (points - 1),
        // which spreads the picks evenly and includes both the first and the last. For 101 samples
        // and 11 points that would be 0, 10, 20 up to 100.
        if (all
            || (m_nextPick < ChartPoints
                && m_index == m_nextPick * (m_sampleCount - 1) / (ChartPoints - 1))) {
            m_curveGames.push_back(s.games);
            m_curveCounts.push_back(s.counts);
            ++m_nextPick;
        }
    }
    // Overwritten by each sample, so after the last one these hold the end of the replicate.
    m_final = s.counts;
    m_endGames = s.games;
    m_fixed = s.fixed;
    const auto some = [](const StrategyFigures& f) { return f.games != 0 || f.cooperative != 0 || f.points != 0; };
    // The vector serves as an optional: the large array is allocated at the first sample with a
    // figure other than zero, and a record without figures stays small.
    if (m_figures.empty() && std::any_of(s.figures.begin(), s.figures.end(), some))
        m_figures.emplace_back();
    if (!m_figures.empty()) {
        std::array<StrategyFigures, MaxStrategies>& figures = m_figures.front();
        for (std::size_t k = 0; k < figures.size(); ++k) {
            figures[k].games += s.figures[k].games;
            figures[k].cooperative += s.figures[k].cooperative;
            figures[k].points += s.figures[k].points;
        }
    }
    m_cooperative += s.cooperativeMoves;
    m_moves += s.moves;
    // The sample covers the games since the one before it, moves / 2 of them.
    if (s.moves > 0 && s.games - s.moves / 2 >= m_windowStart) {
        m_windowCooperative += s.cooperativeMoves;
        m_windowMoves += s.moves;
    }
    // Counts every sample, kept for the curve or not, since the picks are positions in the full
    // sequence.
    ++m_index;
}

const std::array<StrategyFigures, MaxStrategies>& UnitRecord::figures() const
{
    // One shared array of zeros, static so that the returned reference stays valid.
    static const std::array<StrategyFigures, MaxStrategies> none {};
    return m_figures.empty() ? none : m_figures.front();
}

// Folds one replicate into running sums, so the record need not be kept afterwards. Both
// exceptions come before any sum changes, so a refused replicate leaves the totals as they were.
void Aggregate::add(const UnitRecord& record)
{
    if (record.samples() == 0)
        throw std::invalid_argument("a replicate without samples");
    if (m_keepCurve) {
        // The first replicate sets the schedule of games; later ones must match it exactly,
        // because the counts are summed point by point.
        if (m_replicates == 0) {
            m_games = record.curveGames();
            m_countSums.assign(m_games.size(), {});
        } else if (record.curveGames() != m_games) {
            throw std::invalid_argument("replicates sampled on different schedules");
        }
        for (std::size_t i = 0; i < m_games.size(); ++i) {
            for (std::size_t k = 0; k < MaxStrategies; ++k)
                m_countSums[i][k] += record.curveCounts()[i][k];
        }
    }
    const Population& counts = record.finalCounts();
    // On a tie, each strategy that holds the maximum is credited, so these counts can add up to
    // more than the replicates.
    const std::int32_t most = *std::max_element(counts.begin(), counts.end());
    std::int32_t agents = 0;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        m_finalSums[k] += counts[k];
        // Widened before the multiplication, which would otherwise be done in 32 bits.
        m_finalSquares[k] += std::int64_t { counts[k] } * counts[k];
        agents += counts[k];
        // A strategy nobody holds is never the most numerous, not even of an empty record.
        if (counts[k] == most && (k < StrategyCount || counts[k] > 0))
            ++m_mostNumerous[k];
        const StrategyFigures& f = record.figures()[k];
        // A strategy that played no game in this replicate is left out rather than counted as 0,
        // so the number of values behind its mean can be below the replicate count.
        if (f.games > 0) {
            if (m_played.empty())
                m_played.emplace_back();
            m_played.front().payoff[k].add(static_cast<double>(f.points) / static_cast<double>(f.games));
            m_played.front().rate[k].add(static_cast<double>(f.cooperative) / static_cast<double>(f.games));
        }
    }
    if (m_replicates == 0 && agents > 0)
        m_agents = agents;
    // A negative value means that no strategy took over; otherwise it is the index of the one that
    // did.
    if (record.fixed() >= 0) {
        ++m_fixedCounts[static_cast<std::size_t>(record.fixed())];
        m_fixationGames.push_back(record.endGames());
    }
    // Each replicate contributes its own share once, so a long replicate weighs no more than a
    // short one.
    if (record.moves() > 0)
        m_share.add(static_cast<double>(record.cooperativeMoves()) / static_cast<double>(record.moves()));
    if (record.windowMoves() > 0) {
        m_window.add(
            static_cast<double>(record.windowCooperativeMoves()) / static_cast<double>(record.windowMoves()));
        // Each game has two moves, hence the halving. The latest replicate with moves in the
        // window sets this value.
        m_windowGames = static_cast<std::int32_t>(record.windowMoves() / 2);
    }
    // Comes last, because the tests for the first replicate above rely on the count still being 0.
    ++m_replicates;
}

const Aggregate::Played& Aggregate::played() const
{
    static const Played none;
    return m_played.empty() ? none : m_played.front();
}

// Welford's method: mean and sum of squared deviations without storing the values. The second
// factor must use the updated mean. Values 2 and 4 give mean 3 and squares 2 * (4 - 3) = 2, so the
// sample variance is 2 / 1 = 2.
void Aggregate::Running::add(double value)
{
    ++count;
    const double delta = value - mean;
    mean += delta / count;
    squares += delta * (value - mean);
}

// Replays a result held in memory through a UnitRecord, so both ways of adding share the same
// arithmetic.
void Aggregate::add(const ReplicateResult& result)
{
    UnitRecord record(static_cast<std::int64_t>(result.samples.size()), m_keepCurve);
    for (const Sample& s : result.samples)
        record.add(s);
    add(record);
}

std::array<StrategySummary, MaxStrategies> Summarize(const Aggregate& a)
{
    std::array<StrategySummary, MaxStrategies> summary {};
    const std::int64_t n = a.replicates();
    // Without replicates the summary stays all zero; the divisions below need n above 0.
    if (n == 0)
        return summary;
    const std::int32_t agents = a.agents();
    for (std::size_t k = 0; k < summary.size(); ++k) {
        const double sum = static_cast<double>(a.finalSums()[k]);
        summary[k].meanShare = sum / static_cast<double>(n * agents);
        if (n > 1) {
            // Exact integer spread of the counts: n * sum(x^2) - (sum x)^2.
            const std::int64_t spread = n * a.finalSquareSums()[k] - a.finalSums()[k] * a.finalSums()[k];
            // Counts 40 and 60 among 100 agents give a spread of 2 * 5200 - 100^2 = 400, a
            // variance of 400 / (2 * 1) = 200 and a deviation of 14.14 agents, a share of 0.1414.
            // Staying in integers until here avoids cancellation between two large rounded
            // numbers.
            summary[k].sdShare
                = std::sqrt(static_cast<double>(spread) / static_cast<double>(n * (n - 1))) / agents;
        }
        summary[k].mostNumerous = a.mostNumerous()[k];
    }
    return summary;
}

double StudentT975(std::int64_t df)
{
    // Up to 30 degrees of freedom from a table; beyond, the Cornish-Fisher expansion
    // around the normal quantile, whose error there is below 3e-8.
    static constexpr std::array<double, 30> Table = { 12.706204736174707, 4.302652729749464,
        3.182446305284263, 2.7764451051977934, 2.570581835636314, 2.4469118511449692, 2.3646242515927844,
        2.306004135204166, 2.2621571628540993, 2.2281388519862744, 2.200985160082949, 2.1788128296634177,
        2.1603686564627926, 2.1447866879169273, 2.131449545559323, 2.1199052992210112, 2.1098155778331806,
        2.10092204024096, 2.093024054408263, 2.0859634472658364, 2.079613844727662, 2.0738730679040147,
        2.0686576104190406, 2.0638985616280205, 2.059538552753294, 2.055529438642871, 2.0518305164802833,
        2.048407141795244, 2.045229642132703, 2.0422724563012373 };
    // Degrees of freedom below 1 are read as 1, the widest entry; entry i of the table holds i + 1
    // degrees.
    if (df <= 30)
        return Table[static_cast<std::size_t>(std::max<std::int64_t>(df, 1) - 1)];
    const double z = 1.959963984540054; // the normal distribution's 97.5% quantile
    const double n = static_cast<double>(df);
    const double z2 = z * z;
    const double z3 = z2 * z, z5 = z3 * z2, z7 = z5 * z2, z9 = z7 * z2;
    // Each further term divides by one more power of n. For 31 degrees the partial sums run
    // 1.9600, 2.0365, 2.0394, 2.0395.
    return z + (z3 + z) / (4 * n) + (5 * z5 + 16 * z3 + 3 * z) / (96 * n * n)
        + (3 * z7 + 19 * z5 + 17 * z3 - 15 * z) / (384 * n * n * n)
        + (79 * z9 + 776 * z7 + 1482 * z5 - 1920 * z3 - 945 * z) / (92160 * n * n * n * n);
}

namespace {

// The continued fraction of I_x(a, b) (Numerical Recipes' betacf, by the modified
// Lentz method), which converges fast for x < (a + 1) / (a + b + 2): in some
// sqrt(max(a, b)) steps.
double BetaFraction(double x, double a, double b)
{
    constexpr double Tiny = 1e-300; // keeps a denominator off zero
    constexpr double Epsilon = 1e-15;
    const double sum = a + b;
    double c = 1;
    double d = 1 - sum * x / (a + 1);
    d = 1 / (std::abs(d) < Tiny ? Tiny : d);
    double h = d;
    // Advances both running ratios and returns the factor by which the fraction changes. It alters
    // c and d through the capture, so the calls must follow the order of the terms.
    const auto step = [&](double term) {
        d = 1 + term * d;
        d = 1 / (std::abs(d) < Tiny ? Tiny : d);
        c = 1 + term / c;
        c = std::abs(c) < Tiny ? Tiny : c;
        return d * c;
    };
    // The bound only guarantees an end; normally the test on the last factor leaves the loop far
    // earlier.
    for (int m = 1; m <= 100000; ++m) {
        const double m2 = 2.0 * m;
        // Each round takes two terms of the fraction, the even one here and then the odd one,
        // which have different formulas.
        h *= step(m * (b - m) * x / ((a + m2 - 1) * (a + m2)));
        const double last = step(-(a + m) * (sum + m) * x / ((a + m2) * (a + m2 + 1)));
        h *= last;
        if (std::abs(last - 1) < Epsilon)
            break;
    }
    return h;
}

} // namespace

double RegularizedBeta(double x, double a, double b)
{
    // The ends are answered directly, since the logarithms below would be infinite there.
    if (x <= 0)
        return 0;
    if (x >= 1)
        return 1;
    // x^a (1 - x)^b / (a B(a, b)), in logarithms so that large a and b do not overflow.
    const double front
        = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x));
    // The fraction is used on the side where it converges fast; otherwise the symmetry I_x(a, b) =
    // 1 - I_(1-x)(b, a) swaps the arguments. For x 0.9 and a = b = 1 the bound is 0.5, so it is
    // evaluated at 0.1: 1 - 0.09 * 1.1111 = 0.9.
    if (x < (a + 1) / (a + b + 2))
        return front * BetaFraction(x, a, b) / a;
    return 1 - front * BetaFraction(1 - x, b, a) / b;
}

double StudentTCdf(double t, double df)
{
    // P(|T| > |t|) = I_x(df / 2, 1 / 2) with x = df / (df + t^2).
    const double tails = RegularizedBeta(df / (df + t * t), df / 2, 0.5);
    // The two tails are equal by symmetry, so half of them lies below a negative t. At t = 0 the
    // tails are 1 and the result is 0.5.
    return t < 0 ? tails / 2 : 1 - tails / 2;
}

// Needs n above 0, which FiguresOf ensures by returning early.
void WilsonInterval(std::int64_t k, std::int64_t n, double& share, double& low, double& high)
{
    constexpr double z = 1.959963984540054; // the 97.5% normal quantile
    const double nn = static_cast<double>(n);
    share = static_cast<double>(k) / nn;
    const double z2 = z * z;
    const double centre = (share + z2 / (2 * nn)) / (1 + z2 / nn);
    // Unlike mean plus or minus error, this width does not collapse at a share of 0 or 1. For k 0
    // and n 10, centre and half are both 0.139, giving an interval from 0 to 0.277.
    const double half = z * std::sqrt(share * (1 - share) / nn + z2 / (4 * nn * nn)) / (1 + z2 / nn);
    // At the ends the interval ends there exactly, whatever the rounding.
    low = k == 0 ? 0.0 : std::max(0.0, centre - half);
    high = k == n ? 1.0 : std::min(1.0, centre + half);
}

Estimate EstimateOf(double mean, double sd, std::int64_t n)
{
    Estimate e;
    e.mean = mean;
    e.sd = sd;
    // One value says nothing about spread, so the estimate keeps its mean but is not marked known,
    // and DifferenceOf then draws no interval.
    if (n < 2)
        return e;
    e.known = true;
    e.se = sd / std::sqrt(static_cast<double>(n));
    // Mean 0.5, sd 0.1 and n 4 give a standard error of 0.05 and, with t 3.182 for 3 degrees, an
    // interval from 0.341 to 0.659.
    const double half = StudentT975(n - 1) * e.se;
    e.low = mean - half;
    e.high = mean + half;
    return e;
}

namespace {

// The share of cooperative moves among all moves of a replicate, mean and sample
// standard deviation over the replicates (sd 0 for one replicate).
struct ShareSummary
{
    double mean = 0;
    double sd = 0;
};

ShareSummary CooperativeShare(const Aggregate& a)
{
    ShareSummary s;
    s.mean = a.shareMean();
    // Dividing by count - 1 gives the sample deviation, and the guard avoids 0 / 0 for a single
    // value.
    s.sd = a.shareCount() > 1 ? std::sqrt(a.shareSquares() / (a.shareCount() - 1)) : 0.0;
    return s;
}

// The count here covers only replicates with moves in the window, so it can be smaller than the
// replicate count.
ShareSummary WindowShare(const Aggregate& a)
{
    const Aggregate::Running& w = a.windowShare();
    ShareSummary s;
    s.mean = w.mean;
    s.sd = w.count > 1 ? std::sqrt(w.squares / (w.count - 1)) : 0.0;
    return s;
}

} // namespace

// Turns the sums of an Aggregate into everything reported for a condition. Without replicates it
// returns the defaults before any division by their number.
ConditionFigures FiguresOf(const Aggregate& a)
{
    ConditionFigures f;
    f.replicates = a.replicates();
    if (f.replicates == 0)
        return f;
    const ShareSummary cooperation = CooperativeShare(a);
    f.cooperation = EstimateOf(cooperation.mean, cooperation.sd, a.shareCount());
    const ShareSummary window = WindowShare(a);
    f.window = EstimateOf(window.mean, window.sd, a.windowShare().count);
    f.windowGames = a.windowGames();
    const auto strategies = Summarize(a);
    for (std::size_t k = 0; k < f.shares.size(); ++k) {
        f.shares[k] = EstimateOf(strategies[k].meanShare, strategies[k].sdShare, a.replicates());
        f.mostNumerousCounts[k] = strategies[k].mostNumerous;
    }
    const auto& most = f.mostNumerousCounts;
    // max_element returns the first maximum, so a tie goes to the strategy with the lowest index.
    f.mostNumerous = static_cast<int>(std::max_element(most.begin(), most.end()) - most.begin());
    const auto sdOf = [](const Aggregate::Running& r) {
        return r.count > 1 ? std::sqrt(r.squares / (r.count - 1)) : 0.0;
    };
    for (std::size_t k = 0; k < f.strategies.size(); ++k) {
        ConditionFigures::PerStrategy& s = f.strategies[k];
        s.share = EstimateOf(strategies[k].meanShare, strategies[k].sdShare, a.replicates());
        s.mostNumerous = strategies[k].mostNumerous;
        const Aggregate::Running& payoff = a.payoffPerGame()[k];
        const Aggregate::Running& rate = a.cooperationRate()[k];
        s.played = payoff.count;
        // A strategy that never played keeps the default estimates; played tells that apart from a
        // measured zero.
        if (payoff.count > 0) {
            s.payoffPerGame = EstimateOf(payoff.mean, sdOf(payoff), payoff.count);
            s.cooperationRate = EstimateOf(rate.mean, sdOf(rate), rate.count);
        }
        ConditionFigures::Proportion& fixed = f.fixation[k];
        // The share is taken over all replicates, those that ended without fixation included.
        WilsonInterval(a.fixedCounts()[k], a.replicates(), fixed.share, fixed.low, fixed.high);
    }
    // A copy, because it is sorted below while the aggregate is const.
    std::vector<std::int32_t> times = a.fixationGames();
    f.fixedReplicates = static_cast<std::int32_t>(times.size());
    f.reachedLimit = static_cast<double>(a.replicates() - f.fixedReplicates) / a.replicates();
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        const std::size_t n = times.size();
        double sum = 0;
        for (std::int32_t t : times)
            sum += t;
        f.fixationGamesMean = sum / static_cast<double>(n);
        // An even count takes the mean of the middle two, added as doubles so that the sum cannot
        // overflow.
        f.fixationGamesMedian = n % 2 == 1 ? times[n / 2] : (static_cast<double>(times[n / 2 - 1]) + times[n / 2]) / 2;
        // The nearest-rank 90th percentile: (9n + 9) / 10 is 0.9n rounded up, and - 1 makes it an
        // index. For n 10 that is the ninth time, for n 11 the tenth, for n 1 the only one.
        f.fixationGames90 = times[(9 * n + 9) / 10 - 1];
    }
    return f;
}

std::optional<Estimate> ConditionFigures::of(ChartValue chartValue) const
{
    if (replicates == 0)
        return std::nullopt;
    switch (chartValue.kind) {
    case ChartValue::Kind::Cooperation:
        return cooperation;
    case ChartValue::Kind::Window:
        return window;
    case ChartValue::Kind::Strategy:
        return strategies[static_cast<std::size_t>(chartValue.strategy)].share; // the six's are `shares`
    // The most numerous strategy is a category and has no mean or interval, so the caller gets
    // nullopt, as it does without replicates.
    case ChartValue::Kind::MostNumerous:
        break;
    }
    return std::nullopt;
}

std::optional<Estimate> ChartEstimate(const Aggregate& a, ChartValue chartValue)
{
    return FiguresOf(a).of(chartValue);
}

int MostNumerous(const Aggregate& a)
{
    return FiguresOf(a).mostNumerous;
}

// The difference is b minus a, so a positive value means that b is higher. na and nb are the
// numbers of values behind each estimate.
Difference DifferenceOf(const Estimate& a, std::int64_t na, const Estimate& b, std::int64_t nb)
{
    Difference d;
    d.value = b.mean - a.mean;
    d.low = d.high = d.value;
    if (!a.known || !b.known)
        return d; // no interval: it cannot be told from noise
    const double va = a.se * a.se;
    const double vb = b.se * b.se;
    const double se = std::sqrt(va + vb);
    d.tested = true;
    // Neither side varies, so the means are compared directly. Going on would divide 0 by 0 in the
    // degrees of freedom.
    if (se == 0) {
        d.noise = d.value == 0;
        d.p = d.noise ? 1 : 0;
        return d;
    }
    // Welch-Satterthwaite degrees of freedom, rounded down: the interval errs wide.
    const double df = (va + vb) * (va + vb)
        / (va * va / static_cast<double>(na - 1) + vb * vb / static_cast<double>(nb - 1));
    const std::int64_t whole = std::max<std::int64_t>(1, static_cast<std::int64_t>(df));
    const double half = StudentT975(whole) * se;
    d.low = d.value - half;
    d.high = d.value + half;
    d.noise = d.low <= 0 && d.high >= 0;
    // Two-sided: the lower tail at -|t|, doubled. It uses the same whole degrees as the interval,
    // so p and noise rest on one distribution.
    d.p = std::min(1.0, 2 * StudentTCdf(-std::abs(d.value) / se, static_cast<double>(whole)));
    return d;
}

// Returns one flag per p-value, in the order given. An empty list skips the loops and gives an
// empty result.
std::vector<bool> BenjaminiHochberg(const std::vector<double>& p, double q)
{
    const std::size_t m = p.size();
    std::vector<std::size_t> order(m);
    for (std::size_t i = 0; i < m; ++i)
        order[i] = i;
    // Sorts indexes rather than values, so that the flags can be put back in their places.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return p[a] < p[b]; });
    // The largest rank k (1-based) whose p-value is at most k q / m; 0 for none.
    std::size_t k = m;
    // The search runs down from the largest rank, so a small p-value that misses its own bound
    // still counts if a larger one meets its bound. With q 0.05 and p 0.03, 0.04, 0.045, the first
    // misses 0.0167, but 0.045 is within 0.05 and all three are discoveries.
    while (k > 0 && p[order[k - 1]] > static_cast<double>(k) * q / static_cast<double>(m))
        --k;
    std::vector<bool> discovery(m, false);
    for (std::size_t i = 0; i < k; ++i)
        discovery[order[i]] = true;
    return discovery;
}

} // namespace velmora::experiment
