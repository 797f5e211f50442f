// autoMALA: the leapfrog step, the step-size selection and the sampler.
//
// The selection is driven through a target whose log ratio is known exactly:
// log density -|y| with zero gradient, started at 0 with momentum 1, makes a
// step of size eps land at eps with ratio exactly -eps.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "linalg_support.hpp"
#include "mcmc/automala.hpp"
#include "mcmc/mala.hpp"
#include "sampler_test_support.hpp"
#include "stats/rnorm.hpp"
#include "stats/runif.hpp"

namespace {

using namespace quorvel_test;
using mcmc::rand_engine_t;
using mcmc::internal::automala_leap_frog_fn;
using mcmc::internal::automala_select_step_size_fn;
using mcmc::internal::gaussian_log_density;

// Two tests compare this with what() in full, one through the leapfrog functor and one through the
// sampler, so changing the wording of the thrown message breaks both.
const std::string kBoundsMessage = "Bounds not yet supported for autoMALA.";

// ---------------------------------------------------------------- helpers

grad_log_kernel_t abs_target()
{
    // With a zero gradient neither half kick changes the momentum, so the kinetic terms cancel and
    // the log ratio is just the change in -|x|. From 0 with momentum 1 and eps = 0.25, the step
    // lands at 0.25 with ratio -0.25.
    return zero_grad_target([](const ColVec_t& x) { return -x.cwiseAbs().sum(); });
}

algo_settings_t automala_settings(size_t n_burnin, size_t n_keep, size_t n_adapt, fp_t step_size,
                                  unsigned seed)
{
    algo_settings_t s = seeded_settings(&algo_settings_t::automala_settings, n_burnin, n_keep, seed);
    // Adaptation is counted from the first iteration, burn-in included, so it can run on into the
    // kept draws. With n_burnin = 2 and n_adapt = 5, the first three kept rows belong to
    // adaptation.
    s.automala_settings.n_adapt_draws = n_adapt;
    s.automala_settings.step_size = step_size;
    return s;
}

// Mean and covariance serve twice: they define the target, and the statistical test compares the
// sample moments with them.
const ColVec_t kMean = vec({1.0, -1.0});
const Mat_t kCov = mat2(1.0, 0.5, 0.5, 2.0);

grad_log_kernel_t corr_target()
{
    return gaussian_target(kMean, kCov);
}

// ------------------------------------------------------ Gaussian density

TEST(AutomalaGaussianDensity, IdentityFactorGivesStandardNormal)
{
    // Dimensions 1, 2 and 3 show that the normalising term grows with the length of x. At x = 0 in
    // one dimension the expected value is -0.5 * log(2 * pi), about -0.919.
    for (const ColVec_t& x : {vec({0.0}), vec({1.5, -2.0}), vec({0.1, 0.2, -3.0})}) {
        fp_t expected = 0.0;
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            expected += -0.5 * x(i) * x(i) - 0.5 * std::log(2.0 * std::acos(-1.0));
        }
        EXPECT_NEAR(gaussian_log_density(x, Mat_t::Identity(x.size(), x.size())), expected, 1e-13);
    }
}

// ------------------------------------------------------------- leapfrog

class AutomalaLeapFrog : public ::testing::TestWithParam<fp_t> {};

// With the identity the step is the plain leapfrog, bit for bit.
TEST_P(AutomalaLeapFrog, IdentityIsPlainLeapfrog)
{
    const fp_t eps = GetParam();
    const grad_log_kernel_t target = gaussian_target_prec(vec({0.5, -0.25}), mat2(2.0, 0.3, 0.3, 1.0));
    auto calls = std::make_shared<call_log_t>();
    // The second constructor argument says whether bounds are in force; false lets the leap run.
    const automala_leap_frog_fn leap(counted(target, calls), false);
    const ColVec_t x = vec({0.7, 1.1});
    const ColVec_t p = vec({-0.4, 0.9});

    const auto [x_prime, p_out, logp] = leap(x, nullptr, p, Mat_t::Identity(2, 2), eps);

    ColVec_t g_x(2), g_x_prime(2);
    target(x, &g_x, nullptr);
    // The half-kicked momentum moves the position, and with the identity no solve changes it
    // first. The results are compared exactly, so the grouping of these expressions matters: an
    // algebraically equal rearrangement could round differently.
    const ColVec_t expected_x = x + eps * (p + (0.5 * eps) * g_x);
    const fp_t expected_logp = target(expected_x, &g_x_prime, nullptr);
    const ColVec_t expected_p = (p + (0.5 * eps) * g_x) + (0.5 * eps) * g_x_prime;

    EXPECT_TRUE(same(x_prime, expected_x));
    // Reversing the momentum makes the step its own inverse in exact arithmetic: leaping again
    // from the result leads back to the start. The reverse selection in the hand-driven test
    // depends on this and passes the returned momentum on without negating it.
    EXPECT_TRUE(same(p_out, -expected_p));  // returned reversed
    EXPECT_EQ(logp, expected_logp);
    // One gradient is taken at x and one at x_prime. The log density at x_prime comes out of that
    // second call, so no separate value call is made.
    EXPECT_EQ(calls->with_grad, 2u);
    EXPECT_EQ(calls->value_only, 0u);
}

// These sizes are powers of two, so multiplying by them adds no rounding error of its own.
INSTANTIATE_TEST_SUITE_P(StepSizes, AutomalaLeapFrog, ::testing::Values(1.0, 0.5, 0.125, 2.0));

// Whatever sits above the diagonal is ignored: the solve uses the matrix
// mirrored from the lower triangle.
TEST(AutomalaLeapFrogMatrix, ReadsOnlyLowerTriangle)
{
    const grad_log_kernel_t target = gaussian_target_prec(vec({0.0, 0.0}), Mat_t::Identity(2, 2));
    const automala_leap_frog_fn leap(target, false);
    const ColVec_t x = vec({0.3, -0.6});
    const ColVec_t p = vec({1.0, 0.2});
    // The three matrices share the lower triangle 2, 0.5, 1.5 and differ in the upper entry: 0,
    // 123 and the mirrored 0.5.
    const Mat_t lower = mat2(2.0, 0.0, 0.5, 1.5);
    const Mat_t garbage_upper = mat2(2.0, 123.0, 0.5, 1.5);
    const Mat_t mirrored = mat2(2.0, 0.5, 0.5, 1.5);

    const auto [x1, p1, l1] = leap(x, nullptr, p, lower, 0.4);
    const auto [x2, p2, l2] = leap(x, nullptr, p, garbage_upper, 0.4);
    const auto [x3, p3, l3] = leap(x, nullptr, p, mirrored, 0.4);
    EXPECT_TRUE(same(x1, x2));
    EXPECT_TRUE(same(x1, x3));
    EXPECT_TRUE(same(p1, p2));
    EXPECT_EQ(l1, l2);

    // And it is a solve with the mirrored matrix, not a product with it.
    ColVec_t g(2);
    target(x, &g, nullptr);
    // The factor 0.2 is half of the step 0.4. Here g = (-0.3, 0.6), so the half-kicked momentum is
    // (0.94, 0.32). Solving gives v of about (0.455, 0.062), while a product with the matrix would
    // give (2.04, 0.95), far outside the tolerance.
    const ColVec_t v = lu_inverse(mirrored) * (p + 0.2 * g);
    // The reference goes through an explicit inverse, so it may differ from the solve in the last
    // bits and gets a tolerance instead of an exact comparison.
    EXPECT_NEAR((x1 - (x + 0.4 * v)).norm(), 0.0, 1e-14);
}

TEST(AutomalaLeapFrogMatrix, BoundsAreRefusedBeforeAnyTargetCall)
{
    auto calls = std::make_shared<call_log_t>();
    // Constructing the functor with bounds switched on is allowed. It stands outside the try
    // block, so a throw here would fail the test; the refusal has to come from the call.
    const automala_leap_frog_fn leap(counted(abs_target(), calls), true);
    try {
        leap(vec({0.0}), nullptr, vec({1.0}), Mat_t::Identity(1, 1), 1.0);
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), kBoundsMessage);
    }
    EXPECT_EQ(calls->total(), 0u);
}

// ------------------------------------------------------ step selection

enum class move_t { stay, grow, shrink };

struct select_case_t {
    const char* name;
    move_t move;
    // Counts the moves made before the exit test is met, so for a growing case it is one more than
    // the exponent that comes back.
    int k;  // doublings or halvings
    fp_t eps_init;
};

class AutomalaSelect : public ::testing::TestWithParam<select_case_t> {};

// ratio(eps) = -eps. Thresholds are placed between consecutive powers of two
// so that the selection must double (halve) exactly k times.
TEST_P(AutomalaSelect, ExponentRules)
{
    const select_case_t c = GetParam();
    const fp_t e0 = c.eps_init;
    fp_t log_a = 0.0;
    fp_t log_b = 0.0;
    int expected_j = 0;
    size_t expected_leaps = 0;
    switch (c.move) {
        case move_t::stay:
            // The ratio -e0 lies strictly between the two thresholds, so the first leap is kept as
            // it is. For e0 = 1 that is -2 < -1 < -0.5.
            log_a = -2.0 * e0;
            log_b = -0.5 * e0;
            expected_j = 0;
            expected_leaps = 1;
            break;
        case move_t::grow:
            // Far below the ratios tested here, so shrinking cannot start. exp(-700) is still a
            // positive normal double, so taking its logarithm again gives a finite threshold
            // instead of minus infinity.
            log_a = -700.0;
            // Lies between the ratios after k - 1 and after k doublings. For e0 = 1 and k = 2 it
            // is -3: the ratios -1 and -2 still reach it, while -4 falls below and ends the
            // doubling.
            log_b = -1.5 * e0 * std::ldexp(1.0, c.k - 1);
            expected_j = c.k - 1;              // k doublings, then one step back
            // The first leap, k doublings, and one more leap at the size stepped back to. With k =
            // 2 the sizes tried are 1, 2, 4 and then 2 again, which makes four leaps and eight
            // gradient calls.
            expected_leaps = 1 + c.k + 1;
            break;
        case move_t::shrink:
            // Lies between the ratios after k - 1 and after k halvings. For e0 = 1 and k = 3 it is
            // -0.1875: -1, -0.5 and -0.25 are below it, and -0.125 is the first above.
            log_a = -0.75 * e0 * std::ldexp(1.0, -(c.k - 1));
            // Just under zero and above the ratios these cases produce, so growth cannot start.
            log_b = -1e-9;
            expected_j = -c.k;
            // Halving ends on the first acceptable size and keeps that leap, so unlike growth it
            // needs no extra one to step back.
            expected_leaps = 1 + c.k;
            break;
    }

    auto calls = std::make_shared<call_log_t>();
    const automala_select_step_size_fn select(automala_leap_frog_fn(counted(abs_target(), calls), false));
    // The thresholds go in as probabilities and are turned into logarithms inside. The 0.0 after
    // e0 is the log density at the start, which has to agree with the target's value at 0.
    const auto [eps, j, x_prime, p_prime, logp_prime] =
        select(vec({0.0}), vec({1.0}), std::exp(log_a), std::exp(log_b), e0, 0.0, nullptr,
               Mat_t::Identity(1, 1));

    // Scaling by a power of two is exact, so even the base 0.3 can be compared with EXPECT_EQ
    // after several doublings or halvings.
    const fp_t expected_eps = std::ldexp(e0, expected_j);
    EXPECT_EQ(j, expected_j);
    EXPECT_EQ(eps, expected_eps);
    // The returned step is the one taken at the returned size.
    EXPECT_EQ(x_prime(0), expected_eps);
    EXPECT_EQ(p_prime(0), -1.0);
    EXPECT_EQ(logp_prime, -expected_eps);
    EXPECT_EQ(calls->with_grad, 2 * expected_leaps);
    EXPECT_EQ(calls->value_only, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, AutomalaSelect,
    ::testing::Values(select_case_t{"stay", move_t::stay, 0, 1.0},
                      select_case_t{"stay_small_base", move_t::stay, 0, 0.3},
                      select_case_t{"grow_1", move_t::grow, 1, 1.0},
                      select_case_t{"grow_2", move_t::grow, 2, 1.0},
                      select_case_t{"grow_5_small_base", move_t::grow, 5, 0.3},
                      select_case_t{"shrink_1", move_t::shrink, 1, 1.0},
                      select_case_t{"shrink_3", move_t::shrink, 3, 1.0},
                      select_case_t{"shrink_6_small_base", move_t::shrink, 6, 0.3}),
    case_name());

// Selections that never meet their exit test stop at the pass limit with
// the last step tried.
struct limit_case_t {
    const char* name;
    grad_log_kernel_t target;
    // Momentum at the start. The targets have zero gradient, so the position reached is eps times
    // this value.
    fp_t p;
    fp_t log_a;
    fp_t log_b;
    int expected_j;
};

class AutomalaSelectLimit : public ::testing::TestWithParam<limit_case_t> {};

TEST_P(AutomalaSelectLimit, StopsAtPassLimitWithLastStep)
{
    const limit_case_t c = GetParam();
    auto calls = std::make_shared<call_log_t>();
    const automala_select_step_size_fn select(automala_leap_frog_fn(counted(c.target, calls), false));
    const fp_t e0 = 1.0;
    const auto [eps, j, x_prime, p_prime, logp_prime] =
        select(vec({0.0}), vec({c.p}), std::exp(c.log_a), std::exp(c.log_b), e0, 0.0, nullptr,
               Mat_t::Identity(1, 1));

    // Pins the limit because the expected exponents of 100 and -100 and the call count below are
    // written for it.
    EXPECT_EQ(mcmc::internal::automala_max_select_passes, 100u);
    EXPECT_EQ(j, c.expected_j);
    EXPECT_EQ(eps, std::ldexp(e0, c.expected_j));
    EXPECT_EQ(x_prime(0), eps * c.p);
    // One leap at the initial size and one in each of the 100 passes, with two gradient calls
    // apiece, 202 in total. Growth that runs into the limit does not step back, so no further leap
    // follows.
    EXPECT_EQ(calls->with_grad, 2u * (1u + 100u));
}

// In the cliff case even a step of 2^-100 leaves x different from zero, so the ratio stays at
// -1e6, far below ln a = -5, and halving goes on until the limit.
INSTANTIATE_TEST_SUITE_P(
    Targets, AutomalaSelectLimit,
    ::testing::Values(
        // ratio 0 always reaches ln b < 0: doubles for ever
        limit_case_t{"flat", zero_grad_target([](const ColVec_t&) { return 0.0; }), 1.0, -5.0, -1.0, 100},
        // first ratio grows the step, every later one is NaN
        limit_case_t{"nan_further_out",
                     zero_grad_target([](const ColVec_t& x) {
                         // With momentum 0.5 the first leap lands at 0.5, whose ratio -0.5 reaches
                         // ln b = -0.6, so the step doubles. The next lands at 1.0 and yields NaN.
                         // Comparisons with NaN are false, so "fell below ln b" is not met and
                         // doubling goes on.
                         return std::abs(x(0)) <= 0.6 ? -std::abs(x(0)) : kNaN;
                     }),
                     0.5, -5.0, -0.6, 100},
        // any move falls off a cliff: halves for ever
        limit_case_t{"cliff",
                     zero_grad_target([](const ColVec_t& x) { return x(0) == 0.0 ? 0.0 : -1e6; }),
                     1.0, -5.0, -1.0, -100}),
    case_name());

// ------------------------------------------------------------- the sampler

TEST(AutomalaRun, BoundsRefusedAfterExactlyOneTargetCall)
{
    algo_settings_t s = automala_settings(2, 3, 1, 1.0, 4);
    set_bounds(s, vec({0.0, -kInf}), vec({kInf, kInf}));
    // A marker value that no run this short could produce. It still stands after the throw, which
    // shows that a refused run leaves the caller's count alone.
    s.automala_settings.n_accept_draws = 777;
    auto calls = std::make_shared<call_log_t>();
    Mat_t draws;
    try {
        mcmc::automala(vec({1.0, 0.5}), counted(corr_target(), calls), draws, nullptr, s);
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), kBoundsMessage);
    }
    // The log density at the start is evaluated before the first leap, and that leap then throws.
    EXPECT_EQ(calls->value_only, 1u);
    EXPECT_EQ(calls->with_grad, 0u);
    // The start value was taken at the start mapped there and back.
    EXPECT_NEAR(calls->all_points.at(0)(0), 1.0, 1e-15);
    // The output has already been sized to kept draws by parameters when the refusal comes.
    EXPECT_EQ(draws.rows(), 3);
    EXPECT_EQ(draws.cols(), 2);
    EXPECT_EQ(s.automala_settings.n_accept_draws, 777u);
}

TEST(AutomalaRun, BoundedRunWithoutIterationsCompletes)
{
    // With no iterations there is no leap, and the leap is what refuses bounds, so the run
    // succeeds. It still resizes the 4 by 4 output to 0 by 2 and sets the count to zero.
    algo_settings_t s = automala_settings(0, 0, 0, 1.0, 4);
    set_bounds(s, vec({0.0, -1.0}), vec({kInf, 1.0}));
    s.automala_settings.n_accept_draws = 777;
    Mat_t draws(4, 4);
    EXPECT_TRUE(mcmc::automala(vec({1.0, 0.5}), corr_target(), draws, nullptr, s));
    EXPECT_EQ(draws.rows(), 0);
    EXPECT_EQ(draws.cols(), 2);
    EXPECT_EQ(s.automala_settings.n_accept_draws, 0u);
}

TEST(AutomalaRun, DensePrecondWithDefiniteMirrorRuns)
{
    algo_settings_t s = automala_settings(20, 50, 10, 0.5, 4);
    // Symmetric with determinant 4 * 2 - 1 * 1 = 7 and a positive diagonal, hence positive
    // definite; mirroring its lower triangle changes nothing.
    s.automala_settings.precond_mat = mat2(4.0, 1.0, 1.0, 2.0);
    Mat_t draws;
    ASSERT_TRUE(mcmc::automala(vec({0.0, 0.0}), corr_target(), draws, nullptr, s));
    EXPECT_TRUE(draws.allFinite());
    EXPECT_GT(s.automala_settings.n_accept_draws, 0u);
}

struct adapt_case_t {
    size_t n_burnin;
    size_t n_keep;
    size_t n_adapt;
};

class AutomalaAdaptOnly : public ::testing::TestWithParam<adapt_case_t> {};

// Adaptation iterations leave the chain where it is; a run that is all
// adaptation never moves and accepts nothing, yet every kept row is set.
TEST_P(AutomalaAdaptOnly, NeverMovesAndEveryRowIsTheStart)
{
    const adapt_case_t c = GetParam();
    algo_settings_t s = automala_settings(c.n_burnin, c.n_keep, c.n_adapt, 1.0, 12);
    s.automala_settings.n_accept_draws = 777;
    const ColVec_t x0 = vec({0.4, -0.2});
    // Filled with NaN at its final size. Eigen leaves the contents alone when a resize keeps the
    // dimensions, so a row the sampler skipped would still hold NaN and fail the comparison.
    Mat_t draws = Mat_t::Constant(static_cast<Eigen::Index>(c.n_keep), 2, kNaN);
    ASSERT_TRUE(mcmc::automala(x0, corr_target(), draws, nullptr, s));
    ASSERT_EQ(draws.rows(), static_cast<Eigen::Index>(c.n_keep));
    for (Eigen::Index r = 0; r < draws.rows(); ++r) {
        EXPECT_TRUE(same(draws.row(r).transpose(), x0)) << "row " << r;
    }
    EXPECT_EQ(s.automala_settings.n_accept_draws, 0u);
}

// Adaptation ends exactly with the run (3 + 5 = 8), reaches far past its end (50), or covers a run
// without burn-in (6 of 6).
INSTANTIATE_TEST_SUITE_P(Counts, AutomalaAdaptOnly,
                         ::testing::Values(adapt_case_t{3, 5, 8}, adapt_case_t{3, 5, 50},
                                           adapt_case_t{0, 6, 6}));

// Adaptation running into the kept rows: those rows hold the unmoved start,
// the later ones are real draws.
TEST(AutomalaRun, KeptRowsDuringAdaptationHoldTheStart)
{
    algo_settings_t s = automala_settings(2, 6, 5, 1.0, 13);
    const ColVec_t x0 = vec({0.4, -0.2});
    Mat_t draws = Mat_t::Constant(6, 2, kNaN);
    ASSERT_TRUE(mcmc::automala(x0, corr_target(), draws, nullptr, s));
    // Iterations 0 to 4 adapt and row 0 is written at iteration 2, so rows 0 to 2 are the unmoved
    // ones.
    for (Eigen::Index r = 0; r < 3; ++r) {
        EXPECT_TRUE(same(draws.row(r).transpose(), x0)) << "row " << r;
    }
    EXPECT_TRUE(draws.allFinite());
    // Three kept iterations remain after adaptation, and burn-in moves are not counted, so three
    // is the ceiling.
    EXPECT_LE(s.automala_settings.n_accept_draws, 3u);
}

// Hand-driven reproduction from a copy of the generator: n normals, two
// uniforms, then (after adaptation) one more uniform drawn before the
// accept tests. The seeds must include moves that only the exponent check
// refuses, or the check would go untested.
class AutomalaHandDriven : public ::testing::TestWithParam<fp_t> {};

TEST_P(AutomalaHandDriven, RunMatchesHandDrivenGenerator)
{
    const fp_t eps_init = GetParam();
    const grad_log_kernel_t target = corr_target();
    const automala_select_step_size_fn select(automala_leap_frog_fn(target, false));
    // The identity is its own Cholesky factor, so L can both scale the normals and stand in for
    // the matrix that select and the density take.
    const Mat_t L = Mat_t::Identity(2, 2);
    const ColVec_t x0 = vec({0.5, 0.5});
    const size_t n_burnin = 3, n_keep = 12, n_adapt = 2;

    size_t n_refused_by_exponent = 0;
    size_t n_accepted = 0;
    size_t n_rejected = 0;

    for (unsigned seed = 1; seed <= 12; ++seed) {
        algo_settings_t s = automala_settings(n_burnin, n_keep, n_adapt, eps_init, seed);

        // Copied before the sampler runs, so that both sequences start from the same state. From
        // here the draws must be taken in the sampler's order and number, or the later rows drift
        // apart.
        rand_engine_t eng = s.rand_engine;
        ColVec_t prev = x0;
        fp_t prev_LP = target(x0, nullptr, nullptr);
        Mat_t expected(static_cast<Eigen::Index>(n_keep), 2);
        size_t n_accept = 0;
        ColVec_t rv(2);
        for (size_t d = 0; d < n_burnin + n_keep; ++d) {
            bmo::stats::internal::rnorm_vec_inplace(2, eng, rv);
            const ColVec_t pm = L * rv;
            const fp_t u1 = bmo::stats::runif(eng);
            const fp_t u2 = bmo::stats::runif(eng);
            // The two uniforms arrive unordered, while select expects the lower threshold first.
            const fp_t a = std::min(u1, u2), b = std::max(u1, u2);
            const auto [eps, j, nd, nm, plp] = select(prev, pm, a, b, eps_init, prev_LP, nullptr, L);
            const bool keep = d >= n_burnin;
            const Eigen::Index row = keep ? static_cast<Eigen::Index>(d - n_burnin) : 0;
            // Adaptation iterations use up the normals and two uniforms but no third. Drawing z
            // before this branch would shift the generator for the rest of the run.
            if (d < n_adapt) {
                if (keep) {
                    expected.row(row) = prev.transpose();
                }
                continue;
            }
            // Selects again from the proposal with the same thresholds; nm is already reversed, so
            // this is the way back. The move is reversible only if the return trip picks the same
            // exponent, otherwise it is refused.
            const fp_t j_rev = std::get<1>(select(nd, nm, a, b, eps_init, plp, nullptr, L));
            // Log acceptance ratio: the change in target density plus the change in momentum
            // density. The normalising constants of the two momentum terms cancel.
            const fp_t alpha = (plp - prev_LP) + gaussian_log_density(nm, L) - gaussian_log_density(pm, L);
            // Drawn before looking at the exponents, so a move refused for its exponent consumes
            // as many random numbers as an accepted one.
            const fp_t z = bmo::stats::runif(eng);
            const bool mh_ok = alpha > std::log(z);
            if (j != j_rev && mh_ok) {
                ++n_refused_by_exponent;
            }
            if (j == j_rev && mh_ok) {
                ++n_accepted;
                prev = nd;
                prev_LP = plp;
                // Adds 1 for a kept iteration and 0 during burn-in, which is how the reported
                // count is defined.
                n_accept += keep;
            } else {
                ++n_rejected;
            }
            if (keep) {
                // Written after a rejection too, so a refused move repeats the previous position
                // as a draw.
                expected.row(row) = prev.transpose();
            }
        }

        Mat_t draws;
        ASSERT_TRUE(mcmc::automala(x0, target, draws, nullptr, s));
        ASSERT_EQ(draws.rows(), expected.rows());
        for (Eigen::Index r = 0; r < draws.rows(); ++r) {
            EXPECT_TRUE(same(draws.row(r).transpose(), expected.row(r).transpose()))
                << "seed " << seed << " row " << r;
        }
        EXPECT_EQ(s.automala_settings.n_accept_draws, n_accept) << "seed " << seed;
    }
    EXPECT_GT(n_refused_by_exponent, 0u);
    EXPECT_GT(n_accepted, 0u);
    // Rejections include the moves refused by exponent alone, so a strictly larger total proves
    // that the density test also refused some.
    EXPECT_GT(n_rejected, n_refused_by_exponent);
}

INSTANTIATE_TEST_SUITE_P(BaseSteps, AutomalaHandDriven, ::testing::Values(1.0, 0.2, 3.0));

// ------------------------------------------------ statistical sanity

struct stat_case_t {
    const char* name;
    fp_t eps_init;
    bool diag_precond;
    unsigned seed;
};

class AutomalaGaussian : public ::testing::TestWithParam<stat_case_t> {};

TEST_P(AutomalaGaussian, MeanAndCovarianceMatch)
{
    const stat_case_t c = GetParam();
    // Adaptation takes 100 of the 500 burn-in iterations. The other 400 let the chain travel from
    // (3, 3) to the mean at (1, -1) before rows are kept.
    algo_settings_t s = automala_settings(500, 5000, 100, c.eps_init, c.seed);
    if (c.diag_precond) {
        s.automala_settings.precond_mat = mat2(1.0, 0.0, 0.0, 0.5);
    }
    Mat_t draws;
    ASSERT_TRUE(mcmc::automala(vec({3.0, 3.0}), corr_target(), draws, nullptr, s));

    const auto [mean, cov] = sample_moments(draws);

    EXPECT_NEAR(mean(0), kMean(0), 0.15);
    EXPECT_NEAR(mean(1), kMean(1), 0.2);
    EXPECT_NEAR(cov(0, 0), kCov(0, 0), 0.2);
    EXPECT_NEAR(cov(1, 1), kCov(1, 1), 0.35);
    EXPECT_NEAR(cov(0, 1), kCov(0, 1), 0.2);
    // Demands that more than a fifth of the kept iterations move; a chain that hardly moved could
    // otherwise come close to the moments by luck.
    EXPECT_GT(s.automala_settings.n_accept_draws, 1000u);
    EXPECT_LE(s.automala_settings.n_accept_draws, 5000u);
}

INSTANTIATE_TEST_SUITE_P(Settings, AutomalaGaussian,
                         ::testing::Values(stat_case_t{"unit_base", 1.0, false, 201},
                                           stat_case_t{"small_base", 0.05, false, 202},
                                           stat_case_t{"diag_precond", 1.0, true, 203}),
                         case_name());

}  // namespace
