// Warmup of the multinomial NUTS kernel: the window schedule, dual
// averaging, the metric estimators, adapted chains on badly scaled and
// correlated Gaussians, and resuming a saved warmup bit for bit.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gauss_targets.hpp"
#include "linalg_support.hpp"
#include "mcmc/adapt/dual_averaging.hpp"
#include "mcmc/nuts_multinomial.hpp"
#include "mcmc/adapt/warmup.hpp"
#include "sampler_test_support.hpp"

namespace {

using namespace quorvel_test;
using mcmc::metric_kind_t;
using mcmc::metric_t;
using mcmc::rand_engine_t;
using mcmc::step_stats_t;
using mn::diag_estimator_t;
using mn::kernel_t;
using mn::metric_adapt_t;
using mn::state_t;
using mn::warmup_settings_t;
using mn::warmup_state_t;
using mn::warmup_t;

// ---------------------------------------------------------------------------
// Schedule.

struct schedule_case_t {
    const char* name;
    std::uint64_t n_tune, init_buffer, term_buffer, base_window;
    // Ends are exclusive iteration counts: the first slow window runs from init_end to
    // slow_ends[0], and what follows the last entry is the final step-size phase.
    std::uint64_t init_end;
    // Empty when the tuning is too short for a metric window, as with 19 iterations.
    std::vector<std::uint64_t> slow_ends;
};

class Schedule : public ::testing::TestWithParam<schedule_case_t> {};

TEST_P(Schedule, WindowsForTuneLength)
{
    const schedule_case_t& c = GetParam();
    const mcmc::window_schedule_t s =
        mcmc::compute_window_schedule(c.n_tune, c.init_buffer, c.term_buffer, c.base_window);
    EXPECT_EQ(s.init_end, c.init_end);
    EXPECT_EQ(s.slow_ends, c.slow_ends);
}

// Added to the other two lengths in 64 bits this wraps: 2^64 - 1 + 50 + 25 becomes 74, which would
// seem to fit into 100 iterations. The case expects the same scaled schedule as an ordinary run of
// 100.
constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();

// Below 75 + 50 + 25 = 150 iterations the buffers scale to 15% and 10%, rounded down: 149 gives 22
// and 14, so the slow window ends at 149 - 14 = 135. From 150 on, windows double from the base
// width, and one is stretched to the final buffer when its successor would not fit. With 2000
// iterations the window from 850 would end at 1650, but the next, 1600 wide, would pass 1950, so
// it ends at 1950 instead.
INSTANTIATE_TEST_SUITE_P(
    TuneLengths, Schedule,
    ::testing::Values(
        schedule_case_t{"none", 0, 75, 50, 25, 0, {}},
        schedule_case_t{"n19_step_only", 19, 75, 50, 25, 19, {}},
        schedule_case_t{"n20_scaled", 20, 75, 50, 25, 3, {18}},
        schedule_case_t{"n100_scaled", 100, 75, 50, 25, 15, {90}},
        schedule_case_t{"n149_scaled", 149, 75, 50, 25, 22, {135}},
        schedule_case_t{"n150_one_window", 150, 75, 50, 25, 75, {100}},
        schedule_case_t{"n200", 200, 75, 50, 25, 75, {100, 150}},
        schedule_case_t{"n300_last_absorbs", 300, 75, 50, 25, 75, {100, 150, 250}},
        schedule_case_t{"n500", 500, 75, 50, 25, 75, {100, 150, 250, 450}},
        schedule_case_t{"n1000", 1000, 75, 50, 25, 75, {100, 150, 250, 450, 950}},
        schedule_case_t{"n2000", 2000, 75, 50, 25, 75, {100, 150, 250, 450, 850, 1950}},
        schedule_case_t{"n1000_grad_windows", 1000, 25, 50, 10, 25, {35, 55, 95, 175, 335, 950}},
        schedule_case_t{"no_final_window", 200, 75, 0, 25, 75, {100, 200}},
        schedule_case_t{"huge_buffer_no_wrap", 100, kHuge, 50, 25, 15, {90}}),
    case_name());

TEST(Schedule, ZeroBaseWindowIsRefused)
{
    // Window widths grow by doubling, and zero doubled is still zero, so such a schedule could not
    // advance.
    EXPECT_THROW(mcmc::compute_window_schedule(1000, 75, 50, 0), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Dual averaging on a known, noiseless acceptance curve exp(-step): the
// averaged step converges to -log(target).

fp_t run_dual_averaging(fp_t target, fp_t kappa, int n_updates)
{
    mcmc::dual_averaging_t da(target, 1.0);
    // Set before the first update, so that the whole run uses one decay exponent.
    da.kappa = kappa;
    fp_t step = da.current_step_size();
    for (int i = 0; i < n_updates; ++i) {
        // The update takes the acceptance observed at the current step and returns the next step
        // to try. Feeding exp(-step) closes the loop without noise: a step that is too long gives
        // a low acceptance, which pushes the next one down.
        step = da.update(std::exp(-step));
    }
    return da.final_step_size();
}

TEST(DualAveraging, AveragedStepMeetsTheTargetAndKappaMatters)
{
    // The iterate still carries the start's pull, of order 1 / sqrt(updates).
    for (const fp_t target : {0.6, 0.8, 0.95}) {
        // The ratio makes the tolerance relative, which matters because the fixed points differ
        // tenfold: -log(0.6) is 0.51 and -log(0.95) is 0.051.
        EXPECT_NEAR(run_dual_averaging(target, 0.75, 10000) / -std::log(target), 1.0, 0.05) << target;
    }
    // After only 30 updates the averaging weights still leave a visible mark, so equal results
    // would mean that kappa is ignored.
    EXPECT_NE(run_dual_averaging(0.8, 0.75, 30), run_dual_averaging(0.8, 1.0, 30));
}

TEST(DualAveraging, RestartForgetsThePast)
{
    mcmc::dual_averaging_t a(0.8, 1.0);
    for (int i = 0; i < 50; ++i) {
        // A constant 0.3, well below the target of 0.8, drives the state far from its start, so
        // anything that survives the restart shows in the comparison.
        a.update(0.3);
    }
    a.restart(0.25);
    mcmc::dual_averaging_t b(0.8, 0.25);
    for (const fp_t stat : {0.9, 0.1, 0.7}) {
        // Both the iterate and the average are compared after each update, exactly: a leftover
        // counter or error sum would alter the arithmetic even where the steps stay close.
        EXPECT_EQ(a.update(stat), b.update(stat));
        EXPECT_EQ(a.final_step_size(), b.final_step_size());
    }
}

// ---------------------------------------------------------------------------
// Estimators.

TEST(Estimators, WelfordAgreesWithTwoPassMoments)
{
    const gauss_t g = correlated_gauss(vec({1e-3, 1.0, 1e3}), 0.6);
    rand_engine_t eng(3);
    const int n = 500;
    Mat_t draws(n, 3);
    // The running mean and the sum of squared deviations start from zero, the state that the first
    // call, with count 1, builds on.
    ColVec_t mean = ColVec_t::Zero(3);
    ColVec_t m2 = ColVec_t::Zero(3);
    ColVec_t mean_d = ColVec_t::Zero(3);
    Mat_t m2_d = Mat_t::Zero(3, 3);
    for (int i = 0; i < n; ++i) {
        const ColVec_t x = g.draw(eng) + ColVec_t::Constant(3, 1e6);  // far from 0: cancellation-prone
        draws.row(i) = x.transpose();
        // The count includes the draw being added, hence i + 1; passing i would give a count of 0
        // on the first draw.
        mn::welford_add(x, static_cast<std::uint64_t>(i + 1), mean, m2);
        mn::welford_add_dense(x, static_cast<std::uint64_t>(i + 1), mean_d, m2_d);
    }
    const moments_t m = sample_moments(draws);
    for (Eigen::Index i = 0; i < 3; ++i) {
        // The draws themselves are only stored to about 1e-10 near 1e6, so
        // deviations of 1e-3 agree to about 1e-7; summing squares instead
        // would lose every digit.
        EXPECT_NEAR(m2(i) / (n - 1) / m.cov(i, i), 1.0, 1e-6);
        for (Eigen::Index j = 0; j < 3; ++j) {
            // The tolerance is scaled by both coordinates' standard deviations, because an entry
            // pairing the narrowest with the widest is far smaller than the largest variance, and
            // one absolute tolerance could not suit both.
            EXPECT_NEAR(m2_d(i, j) / (n - 1), m.cov(i, j), 1e-6 * std::sqrt(m.cov(i, i) * m.cov(j, j)));
        }
    }
    const Mat_t reg = mn::regularised_covariance(m2_d, n);
    // A precision of 0 turns isApprox into an equality test, so even a last-bit difference between
    // mirrored entries fails.
    EXPECT_TRUE(reg.isApprox(reg.transpose(), 0.0)) << "not exactly symmetric";
}

TEST(Estimators, GradientEstimateIsExactOnGaussiansFromFewDraws)
{
    // For N(0, s^2) the gradient is -x / s^2, so var(x) / var(grad) = s^4
    // from any draws at all: the estimate is s^2, then shrunk.
    const gauss_t g = scaled_gauss(5, 1e-2, 1e2);
    const target_t target = g.target();
    rand_engine_t eng(8);
    const std::uint64_t n = 6;
    ColVec_t mx = ColVec_t::Zero(5), m2x = ColVec_t::Zero(5), mg = ColVec_t::Zero(5), m2g = ColVec_t::Zero(5);
    for (std::uint64_t i = 1; i <= n; ++i) {
        const ColVec_t x = g.draw(eng);
        mn::welford_add(x, i, mx, m2x);
        // The gradient is taken at the very draw that was just added, under the same count. The
        // ratio of the variances is free of sampling noise only when both accumulators see the
        // same points.
        mn::welford_add(target.grad(x), i, mg, m2g);
    }
    const ColVec_t est = mn::regularised_grad_estimate(m2x, m2g, n);
    const fp_t nn = static_cast<fp_t>(n);
    for (Eigen::Index i = 0; i < 5; ++i) {
        // With n = 6 the estimate keeps 6/11 of the variance and adds 1e-3 * 5/11. A true variance
        // of 1 therefore gives about 0.5459, and a tiny variance is lifted towards the small
        // constant.
        const fp_t want = (nn / (nn + 5.0)) * g.cov(i, i) + 1e-3 * (5.0 / (nn + 5.0));
        EXPECT_NEAR(est(i) / want, 1.0, 1e-9) << i;
    }
}

// ---------------------------------------------------------------------------
// Adapted chains: warmup from a poor start, then draws with the adapted
// step and metric. The metric approaches the target's covariance, the draws'
// moments are right within Monte Carlo error (40 batch means), and the step
// meets the acceptance target.

struct adapted_case_t {
    const char* name;
    gauss_t gauss;
    warmup_settings_t settings;
    // False where no metric is adapted; the test then requires the metric to have stayed the
    // identity.
    bool check_metric;
};

warmup_settings_t with(metric_adapt_t metric, diag_estimator_t est, bool restart_last)
{
    // The gradient estimator starts from its own settings for 1000 iterations, since its window
    // schedule differs. The metric and restart choices are written afterwards so that they apply
    // to either base.
    warmup_settings_t s = est == diag_estimator_t::grad ? mn::grad_estimator_settings(1000) : warmup_settings_t();
    s.metric = metric;
    s.restart_step_at_last_window = restart_last;
    return s;
}

// The largest factor by which the adapted inverse mass and the covariance
// differ along any direction: max |log eigenvalue| of cov^-1/2 M^-1 cov^-1/2.
fp_t metric_mismatch(const Mat_t& inv_mass, const Mat_t& cov)
{
    // The Cholesky factor stands in for the symmetric square root: L^-1 M^-1 L^-T has the same
    // eigenvalues and needs only triangular solves. The first solve gives L^-1 M^-1, and solving
    // again on its transpose applies the factor to the other side.
    const Mat_t l = llt_lower(cov);
    const Mat_t whitened = l.triangularView<Eigen::Lower>().solve(
        l.triangularView<Eigen::Lower>().solve(inv_mass).transpose());
    // Rounding leaves the two halves slightly unequal, so they are averaged before the symmetric
    // eigenvalue routine sees them.
    const ColVec_t ev = sym_eigen(0.5 * (whitened + whitened.transpose())).values;
    // Taking absolute logs treats too large and too small alike: eigenvalues from 0.5 to 1.6 give
    // a factor of 2, set by the 0.5. A perfect match gives 1.
    return std::exp(std::max(std::abs(std::log(ev.minCoeff())), std::abs(std::log(ev.maxCoeff()))));
}

class AdaptedChain : public ::testing::TestWithParam<adapted_case_t> {};

TEST_P(AdaptedChain, MetricStepAndMomentsAfterWarmup)
{
    const adapted_case_t& c = GetParam();
    const kernel_t kernel(c.gauss.target(), nullptr);
    const Eigen::Index dim = c.gauss.size();
    // Start one standard deviation of the widest coordinate off in every
    // coordinate: thousands of standard deviations for the narrow ones.
    const ColVec_t x0 = c.gauss.mu + ColVec_t::Constant(dim, c.gauss.sd().maxCoeff());
    // The step of 1 and the identity metric are deliberately poor for the scaled targets, so the
    // later checks can pass only if warmup adapts.
    state_t chain = kernel.init(x0, rand_engine_t(31), 1.0, metric_t::identity(dim));
    const int n_draws = 4000;
    Mat_t draws;
    std::vector<step_stats_t> stats;
    mn::run_chain(kernel, c.settings, chain, n_draws, draws, &stats);
    // The statistics hold the tuning iterations first and the kept draws after them; the index
    // arithmetic below relies on this.
    ASSERT_EQ(stats.size(), c.settings.n_tune + n_draws);

    if (c.check_metric) {
        // Within a factor of 2 along the worst direction, a tight demand when the chain began from
        // the identity on a badly scaled target.
        EXPECT_LT(metric_mismatch(chain.metric.inv_mass_matrix(), c.gauss.cov), 2.0);
    } else {
        EXPECT_EQ(chain.metric.kind(), metric_kind_t::identity);
    }

    // Forty batches of 100 consecutive draws let the standard errors account for autocorrelation,
    // which a formula for independent draws would understate.
    EXPECT_TRUE(z_scores_within(moment_z_scores(draws, c.gauss.mu, c.gauss.cov, 40), 4.0));

    fp_t after = 0.0;
    size_t n_div = 0;
    for (size_t i = c.settings.n_tune; i < stats.size(); ++i) {
        after += stats[i].accept_stat;
        n_div += stats[i].diverging ? 1 : 0;
        // The step must be frozen once tuning ends: a kept draw made with another step would mean
        // that adaptation leaked into sampling.
        ASSERT_EQ(stats[i].step_size, chain.step_size);
    }
    after /= n_draws;
    const fp_t target = c.settings.step_adapt.target_stat;
    // Fewer than 20 of 4000 draws, or half a percent, may diverge.
    EXPECT_LT(n_div, 20u);
    if (c.settings.restart_step_at_last_window) {
        // A 50-iteration average of a noisy iterate: the final window's
        // mean statistic meets the target, the averaged step errs small.
        fp_t last_window = 0.0;
        // The length of the final phase comes from the schedule instead of being assumed: a last
        // slow window that ends at 950 of 1000 leaves 50 iterations.
        const std::uint64_t n_last = c.settings.n_tune - warmup_t(kernel, c.settings).schedule().slow_ends.back();
        for (size_t i = c.settings.n_tune - n_last; i < c.settings.n_tune; ++i) {
            last_window += stats[i].accept_stat;
        }
        EXPECT_NEAR(last_window / static_cast<fp_t>(n_last), target, 0.05);
        EXPECT_GT(after, target - 0.05);
        // The band is wider above the target than below it, since an averaged step that comes out
        // small raises acceptance.
        EXPECT_LT(after, target + 0.12);
    } else {
        // Without the restart the average runs on past the last window, so it rests on more
        // iterations and the tighter symmetric tolerance applies.
        EXPECT_NEAR(after, target, 0.05);
    }
}

const gauss_t scaled10 = scaled_gauss(10, 1e-2, 1e2);
const gauss_t corr6 = correlated_gauss(vec({1.0, 2.0, 3.0, 4.0, 5.0, 6.0}), 0.95);
const gauss_t normal5 = scaled_gauss(5, 1.0, 1.0);

// Targets are paired with metrics able to fit them: the diagonal metric gets differing scales, the
// dense one strong correlation, and the standard normal needs no metric, leaving only the step to
// tune. The keep_step variants skip the restart at the last window.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdaptedChain,
    ::testing::Values(
        adapted_case_t{"scaled_diag_draws", scaled10, with(metric_adapt_t::diag, diag_estimator_t::draws, true), true},
        adapted_case_t{"scaled_diag_draws_keep_step", scaled10,
                       with(metric_adapt_t::diag, diag_estimator_t::draws, false), true},
        adapted_case_t{"scaled_diag_grad", scaled10, with(metric_adapt_t::diag, diag_estimator_t::grad, true), true},
        adapted_case_t{"scaled_diag_grad_keep_step", scaled10,
                       with(metric_adapt_t::diag, diag_estimator_t::grad, false), true},
        adapted_case_t{"corr_dense", corr6, with(metric_adapt_t::dense, diag_estimator_t::draws, true), true},
        adapted_case_t{"corr_dense_keep_step", corr6, with(metric_adapt_t::dense, diag_estimator_t::draws, false),
                       true},
        adapted_case_t{"normal_step_only", normal5, with(metric_adapt_t::none, diag_estimator_t::draws, true),
                       false}),
    case_name());

// A last slow window that ends the warmup leaves no iteration to average
// over after it: the chain keeps the searched step (or, when the adaptation
// runs on, the averaged one), never the empty average's exp(0) = 1. The
// target's narrow direction (sd 0.07) is one a diagonal metric cannot
// widen, so a step of 1 would reject nearly everything.
class NoFinalWindow : public ::testing::TestWithParam<bool> {};

TEST_P(NoFinalWindow, KeepsAStepOfTheTargetsScale)
{
    const gauss_t gauss = correlated_gauss(vec({1.0, 1.0}), 0.995);
    const kernel_t kernel(gauss.target(), nullptr);
    warmup_settings_t settings;
    settings.n_tune = 200;
    // With no final buffer the last window closes on iteration 200 itself; the assertion below
    // confirms that the schedule really takes this shape.
    settings.term_buffer = 0;
    settings.restart_step_at_last_window = GetParam();
    ASSERT_EQ(warmup_t(kernel, settings).schedule().slow_ends.back(), 200u);
    // Starting at the mean keeps a long approach to the target out of the result, so the step's
    // scale is what is tested.
    state_t chain = kernel.init(gauss.mu, rand_engine_t(4), 1.0, metric_t::identity(2));
    Mat_t draws;
    std::vector<step_stats_t> stats;
    mn::run_chain(kernel, settings, chain, 500, draws, &stats);
    // The narrow direction has standard deviation sqrt(1 - 0.995) = 0.07. The accepted range
    // reaches up to about twice that and excludes 1, the value an empty average would give.
    EXPECT_GT(chain.step_size, 0.01);
    EXPECT_LT(chain.step_size, 0.15);
    fp_t accept = 0.0;
    // The first 200 entries belong to warmup; the 500 that follow were drawn with the final step.
    for (size_t i = 200; i < stats.size(); ++i) {
        accept += stats[i].accept_stat;
    }
    EXPECT_GT(accept / 500.0, 0.5);
}

INSTANTIATE_TEST_SUITE_P(RestartAtLastWindow, NoFinalWindow, ::testing::Bool());

// ---------------------------------------------------------------------------
// Resuming. The chain and warmup records are written out as numbers (every
// double as its bit pattern), the kernel and warmup are built afresh from
// the settings, and the run continues exactly as the uninterrupted one.

void put(std::ostream& os, fp_t v)
{
    // Copying the bits into an integer makes the text exact, including NaN and negative zero,
    // which decimal output could round or lose. The trailing space separates the value from the
    // next.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    os << bits << ' ';
}

fp_t get(std::istream& is)
{
    std::uint64_t bits = 0;
    is >> bits;
    fp_t v = 0.0;
    // The inverse of the bitwise put; the integer has to be read as 64 bits for the pattern to
    // come back whole.
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

void put(std::ostream& os, const Mat_t& m)
{
    // The shape goes first so that the reader can allocate before it meets the values. An empty
    // matrix writes its shape and nothing else.
    os << m.rows() << ' ' << m.cols() << ' ';
    for (Eigen::Index i = 0; i < m.size(); ++i) {
        put(os, m.data()[i]);
    }
}

Mat_t get_mat(std::istream& is)
{
    Eigen::Index r = 0, c = 0;
    is >> r >> c;
    // Elements are filled in storage order, the order in which they were written, so no row or
    // column convention enters the text.
    Mat_t m(r, c);
    for (Eigen::Index i = 0; i < m.size(); ++i) {
        m.data()[i] = get(is);
    }
    return m;
}

ColVec_t get_vec(std::istream& is)
{
    const Mat_t m = get_mat(is);
    // Vectors are written as one-column matrices. An empty one comes back as a default vector,
    // which avoids mapping a buffer that holds no elements.
    return m.size() == 0 ? ColVec_t() : ColVec_t(Eigen::Map<const ColVec_t>(m.data(), m.size()));
}

// The text carries no field names, so the order here is the format: a field added or moved must
// change in load at the same place.
std::string save(const state_t& c, const warmup_state_t& w)
{
    std::ostringstream os;
    put(os, Mat_t(c.pos));
    put(os, c.log_density);
    put(os, Mat_t(c.gradient));
    // The generator streams its full internal state, so the resumed run continues the random
    // sequence where it stopped instead of starting again from the seed.
    os << c.rand_engine << ' ';
    put(os, c.step_size);
    os << static_cast<int>(c.metric.kind()) << ' ';
    // A dense metric is written as the full matrix and the others by their diagonal. The dimension
    // follows separately because load rebuilds an identity metric from its size alone.
    put(os, c.metric.kind() == metric_kind_t::dense ? c.metric.inv_mass() : Mat_t(c.metric.inv_mass_diag()));
    os << c.metric.size() << ' ';

    os << w.n_done << ' ';
    const mcmc::dual_averaging_t& d = w.step_adapt;
    // The counter n_iter is an integer and is written apart, since this loop handles only
    // floating-point fields.
    for (const fp_t v : {d.target_stat, d.gamma, d.t0, d.kappa, d.mu, d.h, d.log_step, d.log_step_bar}) {
        put(os, v);
    }
    os << d.n_iter << ' ' << w.n_window << ' ';
    put(os, Mat_t(w.draw_mean));
    put(os, Mat_t(w.draw_m2));
    // Written whatever the metric kind, so the layout does not depend on the settings.
    put(os, w.draw_m2_dense);
    put(os, Mat_t(w.grad_mean));
    put(os, Mat_t(w.grad_m2));
    return os.str();
}

void load(const std::string& text, state_t& c, warmup_state_t& w)
{
    std::istringstream is(text);
    c.pos = get_vec(is);
    c.log_density = get(is);
    c.gradient = get_vec(is);
    is >> c.rand_engine;
    c.step_size = get(is);
    int kind = 0;
    is >> kind;
    // Read before the kind is acted on, and for the identity as well, because skipping it would
    // leave the stream out of step for every later field.
    const Mat_t inv_mass = get_mat(is);
    Eigen::Index size = 0;
    is >> size;
    switch (static_cast<metric_kind_t>(kind)) {
        case metric_kind_t::dense:
            c.metric = metric_t::dense(inv_mass);
            break;
        case metric_kind_t::diag:
            // The saved diagonal arrives as a one-column matrix and is flattened back into the
            // vector that the metric is built from.
            c.metric = metric_t::diag(ColVec_t(Eigen::Map<const ColVec_t>(inv_mass.data(), inv_mass.size())));
            break;
        case metric_kind_t::identity:
            c.metric = metric_t::identity(size);
            break;
        case metric_kind_t::low_rank:
            ADD_FAILURE() << "the windowed warmup never gives a low-rank metric";
            break;
    }

    is >> w.n_done;
    mcmc::dual_averaging_t& d = w.step_adapt;
    // Pointers let the loop assign to the fields themselves; the order repeats the one in save.
    for (fp_t* v : {&d.target_stat, &d.gamma, &d.t0, &d.kappa, &d.mu, &d.h, &d.log_step, &d.log_step_bar}) {
        *v = get(is);
    }
    is >> d.n_iter >> w.n_window;
    w.draw_mean = get_vec(is);
    w.draw_m2 = get_vec(is);
    w.draw_m2_dense = get_mat(is);
    w.grad_mean = get_vec(is);
    w.grad_m2 = get_vec(is);
    // The stream is still good only because save ends with a space: without it, reading the last
    // number would touch the end of the text and set the end flag. The check also catches text
    // that is too short or misaligned.
    ASSERT_TRUE(is.good());
}

struct resume_case_t {
    const char* name;
    warmup_settings_t settings;
    // Tuning iterations done before saving. It may equal n_tune, which resumes into the draws
    // alone, but not exceed it, since a further warmup step is an error.
    std::uint64_t stop_after;
};

warmup_settings_t short_tune(metric_adapt_t metric, diag_estimator_t est)
{
    warmup_settings_t s = est == diag_estimator_t::grad ? mn::grad_estimator_settings(300) : warmup_settings_t();
    // Needed for the draw-based settings, which start from the defaults; the gradient settings
    // were already built for 300.
    s.n_tune = 300;
    s.metric = metric;
    return s;
}

class Resume : public ::testing::TestWithParam<resume_case_t> {};

TEST_P(Resume, SavedRecordsContinueBitForBit)
{
    const resume_case_t& c = GetParam();
    const gauss_t gauss = correlated_gauss(vec({0.1, 1.0, 10.0, 3.0}), 0.7);
    const int n_draws = 50;
    const ColVec_t x0 = ColVec_t::Constant(4, 2.0);

    // Uninterrupted.
    std::vector<step_stats_t> want;
    // Declared outside the block so that the final records outlive the kernel and warmup that
    // produced them and can be compared at the end.
    state_t want_chain;
    warmup_state_t want_warmup;
    {
        const kernel_t kernel(gauss.target(), nullptr);
        const warmup_t warmup(kernel, c.settings);
        want_chain = kernel.init(x0, rand_engine_t(17), 0.5, metric_t::identity(4));
        want_warmup = warmup.start(want_chain);
        while (!warmup.done(want_warmup)) {
            // The iteration's statistics are kept as well as the final state, so a mismatch can be
            // traced to the iteration where the runs part.
            want.push_back(warmup.step(want_warmup, want_chain));
        }
        for (int i = 0; i < n_draws; ++i) {
            want.push_back(kernel.step(want_chain));
        }
    }

    // Stopped after stop_after tuning iterations, saved, and resumed by a
    // fresh kernel and warmup.
    std::string saved;
    std::vector<step_stats_t> got;
    {
        const kernel_t kernel(gauss.target(), nullptr);
        const warmup_t warmup(kernel, c.settings);
        // The same start, seed and initial step as the uninterrupted run, so any difference can
        // come only from the save and the resumption.
        state_t chain = kernel.init(x0, rand_engine_t(17), 0.5, metric_t::identity(4));
        warmup_state_t progress = warmup.start(chain);
        while (progress.n_done < c.stop_after) {
            got.push_back(warmup.step(progress, chain));
        }
        saved = save(chain, progress);
    }
    // Default-built and filled from the text alone. A field that save forgets keeps its default
    // here and makes the runs diverge.
    state_t chain;
    warmup_state_t progress;
    load(saved, chain, progress);
    ASSERT_EQ(progress.n_done, c.stop_after);
    {
        const kernel_t kernel(gauss.target(), nullptr);
        const warmup_t warmup(kernel, c.settings);
        // When the save came after iteration 300 this loop has nothing to do, and the draws follow
        // at once.
        while (!warmup.done(progress)) {
            got.push_back(warmup.step(progress, chain));
        }
        for (int i = 0; i < n_draws; ++i) {
            got.push_back(kernel.step(chain));
        }
    }

    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        // Comparisons are exact, since a rounding difference in a restored field would grow along
        // the chain. Asserting stops at the first iteration that differs instead of reporting
        // every later one.
        ASSERT_EQ(got[i].step_size, want[i].step_size) << "iteration " << i;
        ASSERT_EQ(got[i].accept_stat, want[i].accept_stat) << "iteration " << i;
        ASSERT_EQ(got[i].n_steps, want[i].n_steps) << "iteration " << i;
        ASSERT_EQ(got[i].energy, want[i].energy) << "iteration " << i;
    }
    EXPECT_TRUE(same(chain.pos, want_chain.pos));
    EXPECT_EQ(chain.step_size, want_chain.step_size);
    EXPECT_TRUE(chain.metric.inv_mass_matrix() == want_chain.metric.inv_mass_matrix());
    EXPECT_TRUE(chain.rand_engine == want_chain.rand_engine);
    // Comparing the saved texts covers fields not compared above, such as the gradient, the
    // averaging state and the estimators' accumulators, bit for bit.
    EXPECT_EQ(save(chain, progress), save(want_chain, want_warmup));
}

// 300 tuning iterations: windows end after 100, 150 and 250 (after 35, 55,
// 95 and 250 for the gradient estimate's schedule).
INSTANTIATE_TEST_SUITE_P(
    StopPoints, Resume,
    ::testing::Values(resume_case_t{"diag_draws_first_window", short_tune(metric_adapt_t::diag, diag_estimator_t::draws), 40},
                      resume_case_t{"diag_draws_at_window_end", short_tune(metric_adapt_t::diag, diag_estimator_t::draws), 100},
                      resume_case_t{"diag_draws_mid_window", short_tune(metric_adapt_t::diag, diag_estimator_t::draws), 120},
                      resume_case_t{"diag_draws_final_window", short_tune(metric_adapt_t::diag, diag_estimator_t::draws), 275},
                      resume_case_t{"diag_draws_warmup_done", short_tune(metric_adapt_t::diag, diag_estimator_t::draws), 300},
                      resume_case_t{"diag_grad_at_window_end", short_tune(metric_adapt_t::diag, diag_estimator_t::grad), 55},
                      resume_case_t{"diag_grad_mid_window", short_tune(metric_adapt_t::diag, diag_estimator_t::grad), 170},
                      resume_case_t{"dense_mid_window", short_tune(metric_adapt_t::dense, diag_estimator_t::draws), 133},
                      resume_case_t{"dense_at_window_end", short_tune(metric_adapt_t::dense, diag_estimator_t::draws), 150}),
    case_name());

// A target that fails once, on a given call, anywhere in the warmup: the
// iteration is retried, and the run ends exactly as one that never failed.
// The calls probed include all of a window-end iteration's, whose step-size
// search works on copies of the records.
TEST(ResumeAfterFailure, AFailedIterationRetriedGivesTheSameRun)
{
    const gauss_t gauss = correlated_gauss(vec({0.1, 1.0, 10.0}), 0.5);
    warmup_settings_t settings;
    // Being under 150, the schedule scales: 18 iterations first, then the slow window up to 120 -
    // 12 = 108.
    settings.n_tune = 120;  // one slow window, ending after iteration 108
    const ColVec_t x0 = ColVec_t::Constant(3, 1.0);

    // Shared pointers, because the target may be copied into the kernel and its copies have to
    // advance the same counter that the test reads.
    auto count = std::make_shared<std::uint64_t>(0);
    auto fail_at = std::make_shared<std::uint64_t>(0);
    const target_t inner = gauss.target();
    const grad_log_kernel_t target = [inner, count, fail_at](const ColVec_t& x, ColVec_t* grad, void* data) {
        // The count rises before the comparison, so the first call is number 1 and a fail_at of 0
        // means no failure. The count has moved past the chosen value when the retry comes, so the
        // failure fires once.
        if (++*count == *fail_at) {
            throw std::runtime_error("target failed");
        }
        return inner(x, grad, data);
    };

    // One run; returns the final records and, through calls_at, the call
    // count before each tuning iteration.
    const auto run = [&](std::vector<std::uint64_t>* calls_at, size_t* n_failures) {
        *count = 0;
        const kernel_t kernel(target, nullptr);
        const warmup_t warmup(kernel, settings);
        // Outside the retry blocks: an exception here would leave the run, which is why the probed
        // calls begin at 2.
        state_t chain = kernel.init(x0, rand_engine_t(5), 1.0, metric_t::identity(3));
        warmup_state_t progress;
        for (;;) {
            try {
                // A failed start is repeated with the same chain, which gives the same run only if
                // the failed attempt left the chain as it was.
                progress = warmup.start(chain);
                break;
            } catch (const std::runtime_error&) {
                ++*n_failures;
            }
        }
        while (!warmup.done(progress)) {
            if (calls_at) {
                // Recorded before the step, so the calls of iteration i are calls_at[i] + 1 up to
                // calls_at[i + 1].
                calls_at->push_back(*count);
            }
            try {
                // The loop calls step again with the same two records after a failure. A
                // half-applied iteration, such as an advanced generator or an updated mean, would
                // therefore show in the saved text.
                warmup.step(progress, chain);
            } catch (const std::runtime_error&) {
                ++*n_failures;
            }
        }
        return save(chain, progress);
    };

    std::vector<std::uint64_t> calls_at;
    size_t n_failures = 0;
    *fail_at = 0;
    const std::string want = run(&calls_at, &n_failures);
    ASSERT_EQ(n_failures, 0u);
    // One entry per tuning iteration, which also makes indices 107 and 108 valid below.
    ASSERT_EQ(calls_at.size(), 120u);

    // Two early calls, the first call of iteration index 10 and the second of index 60 sample the
    // ordinary stretches before the window's end is probed in full.
    std::vector<std::uint64_t> probes = {2, 3, calls_at[10] + 1, calls_at[60] + 2};
    // Every call of the iteration that ends the window (index 107).
    for (std::uint64_t k = calls_at[107] + 1; k <= calls_at[108]; ++k) {
        probes.push_back(k);
    }
    for (const std::uint64_t k : probes) {
        *fail_at = k;
        size_t failures = 0;
        EXPECT_EQ(run(nullptr, &failures), want) << "failure at call " << k;
        // Exactly one failure proves that the probe was reached; without this, a call number
        // beyond the run would let the comparison pass for nothing.
        EXPECT_EQ(failures, 1u) << "failure at call " << k;
    }
}

// ---------------------------------------------------------------------------
// Refusals and misuse.

struct bad_settings_case_t {
    const char* name;
    warmup_settings_t settings;
};

warmup_settings_t changed(void (*f)(warmup_settings_t&))
{
    // One field of otherwise default settings is altered, so the refusal can be put down to that
    // field.
    warmup_settings_t s;
    f(s);
    return s;
}

class BadSettings : public ::testing::TestWithParam<bad_settings_case_t> {};

TEST_P(BadSettings, AreRefused)
{
    const kernel_t kernel(std_normal_target(), nullptr);
    // Construction itself must throw, so bad settings are caught before there is a chain to
    // disturb.
    EXPECT_THROW(warmup_t(kernel, GetParam().settings), std::invalid_argument);
}

// The limits themselves are tried where they are excluded: target statistics of 0 and 1, and a
// kappa of 0.5. NaN has its own case because it compares false with everything and slips through a
// check written as below or above a limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSettings,
    ::testing::Values(
        bad_settings_case_t{"target_zero", changed([](warmup_settings_t& s) { s.step_adapt.target_stat = 0.0; })},
        bad_settings_case_t{"target_one", changed([](warmup_settings_t& s) { s.step_adapt.target_stat = 1.0; })},
        bad_settings_case_t{"target_nan", changed([](warmup_settings_t& s) { s.step_adapt.target_stat = kNaN; })},
        bad_settings_case_t{"gamma_zero", changed([](warmup_settings_t& s) { s.step_adapt.gamma = 0.0; })},
        bad_settings_case_t{"t0_negative", changed([](warmup_settings_t& s) { s.step_adapt.t0 = -1.0; })},
        bad_settings_case_t{"kappa_half", changed([](warmup_settings_t& s) { s.step_adapt.kappa = 0.5; })},
        bad_settings_case_t{"kappa_above_one", changed([](warmup_settings_t& s) { s.step_adapt.kappa = 1.5; })},
        bad_settings_case_t{"base_window_zero", changed([](warmup_settings_t& s) { s.base_window = 0; })}),
    case_name());

TEST(Misuse, StepAfterTheLastTuningIterationIsALogicError)
{
    const kernel_t kernel(std_normal_target(), nullptr);
    warmup_settings_t settings;
    // Three iterations are too few for a slow window, so this warmup tunes the step size alone.
    settings.n_tune = 3;
    const warmup_t warmup(kernel, settings);
    state_t chain = kernel.init(vec({0.5}), rand_engine_t(1), 1.0, metric_t::identity(1));
    warmup_state_t progress = warmup.start(chain);
    for (int i = 0; i < 3; ++i) {
        warmup.step(progress, chain);
    }
    EXPECT_TRUE(warmup.done(progress));
    // The step must refuse instead of quietly making an untuned draw, so a loop that forgets to
    // ask done() fails at once.
    EXPECT_THROW(warmup.step(progress, chain), std::logic_error);
}

}  // namespace
