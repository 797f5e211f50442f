// Engine tests of the MALA sampler: call order, exact draw paths, refused
// bounds, the proposal-density ratio, and the stationarity of the bounded
// kernel with a dense preconditioner. What every classic sampler owes its
// caller (the record, counts, refusals, non-finite values, bounded runs) is
// in test_contracts.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "linalg_support.hpp"
#include "mcmc/entry_points.hpp"
#include "mcmc/mala.hpp"
#include "sampler_test_support.hpp"
#include "stats/dmvnorm.hpp"
#include "stats/rnorm.hpp"
#include "stats/runif.hpp"

namespace {

using namespace quorvel_test;

algo_settings_t make_settings(size_t n_burnin, size_t n_keep, fp_t step_size, std::uint64_t seed)
{
    algo_settings_t settings = seeded_settings(&algo_settings_t::mala_settings, n_burnin, n_keep, seed);
    settings.mala_settings.step_size = step_size;
    return settings;
}

// ---------------------------------------------------------------------------
// Call order, call counts and the bookkeeping they reveal.

struct call_order_case_t {
    const char* name;
    bool bounded;
};

class MalaCallOrder : public ::testing::TestWithParam<call_order_case_t> {};

// Four calls per iteration: gradient at the current point (proposal mean),
// value at the proposal, gradient at the proposal and again at the current
// point (the two means of the proposal-density ratio); one more for the start.
// From the recorded points the chain's path can be rebuilt, which pins the
// kept rows and the acceptance count.
TEST_P(MalaCallOrder, FourCallsPerIterationAndRowsFollowThePath)
{
    const size_t n_burnin = 3;
    const size_t n_keep = 9;
    algo_settings_t settings = make_settings(n_burnin, n_keep, 1.3, 11);
    settings.mala_settings.precond_mat = mat2(1.0, 0.5, 0.5, 2.0);
    if (GetParam().bounded) {
        set_bounds(settings, vec({-1.0, -kInf}), vec({2.0, 3.0}));
    }
    settings.mala_settings.n_accept_draws = 12345;

    recorder_t rec(gaussian_target(vec({0.5, 1.0}), mat2(1.0, 0.3, 0.3, 1.0)));
    int sentinel = 0;
    rec.expected_data = &sentinel;

    const ColVec_t x0 = vec({0.2, 0.4});
    Mat_t draws;
    ASSERT_TRUE(mcmc::mala(x0, rec.kernel(), draws, &sentinel, settings));

    const size_t n_total = n_burnin + n_keep;
    ASSERT_EQ(rec.calls.size(), 1 + 4 * n_total);
    EXPECT_FALSE(rec.calls[0].with_grad);

    std::vector<ColVec_t> state{rec.calls[0].vals};  // state before iteration i
    std::vector<ColVec_t> proposal;
    for (size_t i = 0; i < n_total; ++i) {
        const call_t* c = &rec.calls[1 + 4 * i];
        EXPECT_TRUE(c[0].with_grad);
        EXPECT_FALSE(c[1].with_grad);
        EXPECT_TRUE(c[2].with_grad);
        EXPECT_TRUE(c[3].with_grad);
        EXPECT_EQ(c[0].vals, c[3].vals) << "iteration " << i;
        EXPECT_EQ(c[1].vals, c[2].vals) << "iteration " << i;
        if (i > 0) {
            EXPECT_EQ(c[0].vals, state.back()) << "iteration " << i;
        }
        proposal.push_back(c[1].vals);
        if (i + 1 < n_total) {
            const ColVec_t& next = rec.calls[1 + 4 * (i + 1)].vals;
            EXPECT_TRUE(next == c[0].vals || next == c[1].vals) << "iteration " << i;
            state.push_back(next);
        }
    }

    ASSERT_EQ(draws.rows(), static_cast<Eigen::Index>(n_keep));
    ASSERT_EQ(draws.cols(), 2);
    const size_t n_accepted = accepted_along_path(state, proposal, draws, n_burnin);
    EXPECT_EQ(settings.mala_settings.n_accept_draws, n_accepted);
    // Both branches are exercised by this path.
    EXPECT_GT(n_accepted, 0u);
    EXPECT_LT(n_accepted, n_keep);
}

INSTANTIATE_TEST_SUITE_P(Paths, MalaCallOrder,
                         ::testing::Values(call_order_case_t{"Unbounded", false},
                                           call_order_case_t{"Bounded", true}),
                         case_name());

// ---------------------------------------------------------------------------
// Exact draw path: the first iterations rebuilt by hand from a generator with
// the same seed, one fresh distribution object per draw, each formula written
// out with its products in the stated order, compared bit for bit.

struct exact_case_t {
    const char* name;
    ColVec_t x0;
    Mat_t precond;  // empty: identity
    bool bounded;
    ColVec_t lower;
    ColVec_t upper;
    fp_t step_size;
    std::uint64_t seed;
};

class MalaExactPath : public ::testing::TestWithParam<exact_case_t> {};

TEST_P(MalaExactPath, MatchesHandComputation)
{
    const exact_case_t& p = GetParam();
    const Eigen::Index n = p.x0.size();
    const size_t n_burnin = 2;
    const size_t n_keep = 8;
    const target_t target = gaussian_target(ColVec_t::Constant(n, 0.7), 0.64 * Mat_t::Identity(n, n));

    algo_settings_t settings = make_settings(n_burnin, n_keep, p.step_size, p.seed);
    settings.mala_settings.precond_mat = p.precond;
    if (p.bounded) {
        set_bounds(settings, p.lower, p.upper);
    }
    recorder_t rec(target);
    Mat_t draws;
    mcmc::mala(p.x0, rec.kernel(), draws, nullptr, settings);

    // By hand, in the chain's own coordinates.
    const fp_t h = p.step_size;
    const Mat_t P = p.precond.size() == 0 ? Mat_t(Mat_t::Identity(n, n)) : p.precond;
    const Mat_t L = llt_lower(P);
    const bool dense = !P.isDiagonal(0.0);
    const hand_bounds_t bounds(p.bounded, p.lower, p.upper, n);
    auto jac = [&](const ColVec_t& t) { return bounds.jacobian(t); };
    auto chol = [](const Mat_t& m) { return llt_lower(m); };
    auto mean = [&](const ColVec_t& t) {
        const ColVec_t g = target.grad(bounds.to_target(t));
        return p.bounded ? ColVec_t(t + ((h * h * jac(t)) * P * g) / 2.0)
                         : ColVec_t(t + ((h * h * P) * g) / 2.0);
    };
    auto noise = [&](const ColVec_t& t, const ColVec_t& xi) {
        return p.bounded ? ColVec_t(((h * chol(jac(t))) * L) * xi) : ColVec_t((h * L) * xi);
    };
    // The covariance each proposal is drawn with, h^2 C P C, which for a
    // diagonal P is written (h^2 J) P.
    auto cov = [&](const ColVec_t& t) {
        if (!p.bounded) {
            return Mat_t((h * h) * P);
        }
        return dense ? Mat_t(((h * h * chol(jac(t))) * P) * chol(jac(t))) : Mat_t((h * h * jac(t)) * P);
    };

    mirror_draws_t mirror(p.seed);
    ColVec_t t = bounds.to_chain(p.x0);
    fp_t prev_lp = bounds.log_kernel(target, t);
    size_t n_accept = 0;
    size_t n_reject = 0;
    for (size_t i = 0; i < n_burnin + n_keep; ++i) {
        const ColVec_t xi = mirror.normals(n);
        const ColVec_t prop = mean(t) + noise(t, xi);
        fp_t prop_lp = bounds.log_kernel(target, prop);
        if (!std::isfinite(prop_lp)) {
            prop_lp = -kInf;
        }
        const fp_t adj = mcmc::stats_mcmc::dmvnorm(t, mean(prop), cov(prop), true)
                         - mcmc::stats_mcmc::dmvnorm(prop, mean(t), cov(t), true);
        const fp_t comp_val = (prop_lp - prev_lp) + adj;
        const bool accepted = comp_val > std::log(mirror.uniform());
        if (accepted) {
            t = prop;
            prev_lp = prop_lp;
        }
        if (i >= n_burnin) {
            const Eigen::Index row = static_cast<Eigen::Index>(i - n_burnin);
            EXPECT_TRUE(same(bounds.to_target(t), draws.row(row))) << "iteration " << i;
            n_accept += accepted ? 1 : 0;
            n_reject += accepted ? 0 : 1;
        }
    }
    EXPECT_EQ(settings.mala_settings.n_accept_draws, n_accept);
    // The chosen seed and step exercise both outcomes.
    EXPECT_GT(n_accept, 0u);
    EXPECT_GT(n_reject, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, MalaExactPath,
    ::testing::Values(
        exact_case_t{"Unbounded1D", vec({0.1}), Mat_t(), false, ColVec_t(), ColVec_t(), 1.5, 42},
        exact_case_t{"TwoSidedBound1D", vec({0.1}), Mat_t(), true, vec({-1.0}), vec({3.0}), 1.2, 7},
        exact_case_t{"UnboundedDensePrecond2D", vec({0.1, 1.2}), mat2(1.5, 0.4, 0.4, 0.8), false,
                     ColVec_t(), ColVec_t(), 1.1, 5},
        exact_case_t{"BoundedDiagonalPrecond2D", vec({0.1, 1.2}), mat2(2.0, 0.0, 0.0, 0.5), true,
                     vec({-1.0, 0.0}), vec({3.0, kInf}), 1.1, 9},
        exact_case_t{"BoundedDensePrecond2D", vec({0.1, 1.2}), mat2(1.5, 0.4, 0.4, 0.8), true,
                     vec({-1.0, 0.0}), vec({3.0, kInf}), 0.9, 13}),
    case_name());

// ---------------------------------------------------------------------------
// Bounds.

struct bad_bounds_case_t {
    const char* name;
    fp_t lower;
    fp_t upper;
};

class MalaBadBounds : public ::testing::TestWithParam<bad_bounds_case_t> {};

// A two-sided bound whose lower end is not below its upper end has no
// proposal scale; the run refuses it up front and names the coordinate.
TEST_P(MalaBadBounds, ThrowsNamingTheCoordinate)
{
    recorder_t rec(gaussian_target(vec({0.0, 0.0, 0.0}), Mat_t::Identity(3, 3)));
    algo_settings_t settings = make_settings(10, 30, 0.8, 17);
    set_bounds(settings, vec({0.0, GetParam().lower, -kInf}), vec({1.0, GetParam().upper, 5.0}));
    const mcmc::rand_engine_t engine_before = settings.rand_engine;

    try {
        Mat_t draws;
        mcmc::mala(vec({0.5, 1.0, 0.0}), rec.kernel(), draws, nullptr, settings);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("coordinate 1"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_TRUE(settings.rand_engine == engine_before);
}

INSTANTIATE_TEST_SUITE_P(Bounds, MalaBadBounds,
                         ::testing::Values(bad_bounds_case_t{"Equal", 2.0, 2.0},
                                           bad_bounds_case_t{"Reversed", 3.0, 1.0}),
                         case_name());

// ---------------------------------------------------------------------------
// The proposal-density ratio.

// log N(x; mu, S) computed independently of dmvnorm.
fp_t log_normal(const ColVec_t& x, const ColVec_t& mu, const Mat_t& cov)
{
    return mcmc::internal::gaussian_log_density(x - mu, llt_lower(cov));
}

struct adjustment_fixture_t {
    target_t target = beta_box_t{{{2.0, 3.0, 0.0, 1.0}, {3.0, 2.0, -1.0, 3.0}}}.target();
    algo_settings_t settings;
    mcmc::internal::bounds_info_t bounds;
    const fp_t h = 0.4;
    const ColVec_t prev_t = vec({-0.8, 1.1});
    const ColVec_t prop_t = vec({0.3, 0.2});

    adjustment_fixture_t()
    {
        set_bounds(settings, vec({0.0, -1.0}), vec({1.0, 3.0}));
        bounds = mcmc::internal::bounds_info_t(mcmc::internal::bounds_from(settings), 2);
    }

    fp_t adjustment(const Mat_t& P, recorder_t& rec) const
    {
        const mcmc::internal::mala_mean_fn mean_fn(rec.kernel(), bounds, P);
        return mcmc::internal::mala_prop_adjustment(prop_t, prev_t, h, true, P, mean_fn, nullptr);
    }

    // The ratio with covariances (h^2 J) P, taken literally.
    fp_t literal_adjustment(const Mat_t& P) const
    {
        recorder_t rec(target);
        const mcmc::internal::mala_mean_fn mean_fn(rec.kernel(), bounds, P);
        Mat_t j_prop;
        Mat_t j_prev;
        const ColVec_t m_prop = mean_fn(prop_t, nullptr, h, &j_prop);
        const ColVec_t m_prev = mean_fn(prev_t, nullptr, h, &j_prev);
        return mcmc::stats_mcmc::dmvnorm(prev_t, m_prop, (h * h * j_prop) * P, true)
               - mcmc::stats_mcmc::dmvnorm(prop_t, m_prev, (h * h * j_prev) * P, true);
    }
};

TEST(MalaPropAdjustment, UnboundedIsTheNormalDensityRatio)
{
    recorder_t rec(gaussian_target(vec({0.5, -0.5}), mat2(1.0, 0.6, 0.6, 2.0)));
    const Mat_t P = mat2(1.5, 0.4, 0.4, 0.8);
    const fp_t h = 0.7;
    const ColVec_t prev = vec({0.1, 0.2});
    const ColVec_t prop = vec({0.9, -0.4});
    const mcmc::internal::mala_mean_fn mean_fn(rec.kernel(), mcmc::internal::bounds_info_t(), P);

    const fp_t got = mcmc::internal::mala_prop_adjustment(prop, prev, h, false, P, mean_fn, nullptr);

    // Two gradient calls: at the proposal first, then at the current point.
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_TRUE(rec.calls[0].with_grad && rec.calls[1].with_grad);
    EXPECT_EQ(rec.calls[0].vals, prop);
    EXPECT_EQ(rec.calls[1].vals, prev);

    const ColVec_t m_prop = mean_fn(prop, nullptr, h, nullptr);
    const ColVec_t m_prev = mean_fn(prev, nullptr, h, nullptr);
    EXPECT_EQ(got, mcmc::stats_mcmc::dmvnorm(prev, m_prop, (h * h) * P, true)
                       - mcmc::stats_mcmc::dmvnorm(prop, m_prev, (h * h) * P, true));
    EXPECT_NEAR(got, log_normal(prev, m_prop, (h * h) * P) - log_normal(prop, m_prev, (h * h) * P),
                1e-12);
}

// With a diagonal preconditioner the bounded ratio is the plain (h^2 J) P
// formula, bit for bit.
TEST(MalaPropAdjustment, BoundedDiagonalPrecondKeepsPlainFormula)
{
    const adjustment_fixture_t fx;
    for (const Mat_t& P : {Mat_t(Mat_t::Identity(2, 2)), mat2(2.0, 0.0, 0.0, 0.5)}) {
        recorder_t rec(fx.target);
        EXPECT_EQ(fx.adjustment(P, rec), fx.literal_adjustment(P));
    }
}

// With a dense preconditioner each density uses the covariance its move is
// drawn with, h^2 C P C with C = sqrt(J) at that move's start.
TEST(MalaPropAdjustment, BoundedDensePrecondUsesTheProposalCovariance)
{
    const adjustment_fixture_t fx;
    const Mat_t P = mat2(1.0, 0.9, 0.9, 1.0);
    recorder_t rec(fx.target);
    const fp_t got = fx.adjustment(P, rec);

    const mcmc::internal::mala_mean_fn mean_fn(rec.kernel(), fx.bounds, P);
    Mat_t j_prop;
    Mat_t j_prev;
    const ColVec_t m_prop = mean_fn(fx.prop_t, nullptr, fx.h, &j_prop);
    const ColVec_t m_prev = mean_fn(fx.prev_t, nullptr, fx.h, &j_prev);
    auto cov = [&](const Mat_t& J) {
        const ColVec_t c = J.diagonal().array().sqrt();
        return Mat_t(fx.h * fx.h * c.asDiagonal() * P * c.asDiagonal());
    };
    const fp_t expected = log_normal(fx.prev_t, m_prop, cov(j_prop)) - log_normal(fx.prop_t, m_prev, cov(j_prev));

    EXPECT_NEAR(got, expected, 1e-10);
    // The plain formula is off by far more than rounding here.
    EXPECT_GT(std::abs(fx.literal_adjustment(P) - expected), 0.05);
}

// ---------------------------------------------------------------------------
// Statistics.

struct gauss_stat_case_t {
    const char* name;
    bool precond_is_target_cov;
    fp_t step_size;
};

class MalaGaussianMoments : public ::testing::TestWithParam<gauss_stat_case_t> {};

TEST_P(MalaGaussianMoments, MatchWithinMonteCarloError)
{
    const ColVec_t mu = vec({1.0, -2.0});
    const Mat_t cov = mat2(1.0, 0.8, 0.8, 2.0);
    recorder_t rec(gaussian_target(mu, cov));
    algo_settings_t settings = make_settings(500, 40000, GetParam().step_size, 2024);
    if (GetParam().precond_is_target_cov) {
        settings.mala_settings.precond_mat = cov;
    }
    Mat_t draws;
    mcmc::mala(vec({0.0, 0.0}), rec.kernel(), draws, nullptr, settings);

    for (const fp_t z : moment_z_scores(draws, mu, cov, 40)) {
        EXPECT_LT(std::abs(z), 4.0);
    }
    const fp_t accept_rate = static_cast<fp_t>(settings.mala_settings.n_accept_draws) / 40000.0;
    EXPECT_GT(accept_rate, 0.3);
    EXPECT_LT(accept_rate, 0.95);
}

INSTANTIATE_TEST_SUITE_P(Precond, MalaGaussianMoments,
                         ::testing::Values(gauss_stat_case_t{"Identity", false, 0.9},
                                           gauss_stat_case_t{"TargetCovariance", true, 1.0}),
                         case_name());

// Many short chains started at exact draws of a bounded target: after a few
// moves they must still be draws of that target. This is what a wrong
// proposal-density ratio breaks, and a dense preconditioner with two-sided
// bounds of different widths is where the ratio is hardest to get right.
class MalaBoundedStationarity : public ::testing::Test {
protected:
    static constexpr size_t kChains = 4000;
    static constexpr size_t kMoves = 10;
    const beta_box_t box{{{2.0, 3.0, 0.0, 1.0}, {3.0, 2.0, -1.0, 3.0}}};
    const target_t target = box.target();
    const Mat_t P = mat2(1.0, 0.9, 0.9, 1.0);
    const fp_t h = 0.3;

    algo_settings_t chain_settings(size_t chain) const
    {
        algo_settings_t settings = make_settings(0, kMoves, h, 1000 + chain);
        set_bounds(settings, box.lower(), box.upper());
        settings.mala_settings.precond_mat = P;
        return settings;
    }

    std::vector<ColVec_t> exact_starts() const
    {
        mcmc::rand_engine_t eng(7);
        std::vector<ColVec_t> starts;
        for (size_t c = 0; c < kChains; ++c) {
            starts.push_back(box.draw(eng));
        }
        return starts;
    }

    std::vector<fp_t> z_scores(const Mat_t& ends) const
    {
        return moment_z_scores(ends, box.mean(), box.cov(), static_cast<size_t>(ends.rows()));
    }

    // The bounded move rebuilt from the sampler's own pieces with the
    // proposal-density ratio supplied by the caller, so another ratio can be
    // tried on the same chains.
    using ratio_fn = std::function<fp_t(const ColVec_t& prop, const ColVec_t& prev,
                                        const mcmc::internal::mala_mean_fn& mean_fn)>;

    ColVec_t rebuilt_chain_end(const ColVec_t& x0, algo_settings_t settings, const ratio_fn& ratio) const
    {
        const mcmc::internal::bounds_info_t bounds(mcmc::internal::bounds_from(settings), 2);
        const mcmc::grad_log_kernel_t kernel = target;
        const mcmc::internal::box_log_kernel_fn box_log_kernel(kernel, bounds);
        const mcmc::internal::mala_mean_fn mean_fn(kernel, bounds, P);
        const Mat_t L = mcmc::internal::chol_lower(P);

        ColVec_t t = bounds.to_chain_space(x0);
        fp_t prev_lp = box_log_kernel(t, nullptr, nullptr);
        ColVec_t xi(2);
        for (size_t m = 0; m < kMoves; ++m) {
            bmo::stats::internal::rnorm_vec_inplace(2, settings.rand_engine, xi);
            Mat_t J;
            const ColVec_t mean_vec = mean_fn(t, nullptr, h, &J);
            const ColVec_t prop = mean_vec + ((h * mcmc::internal::chol_lower(J)) * L) * xi;
            fp_t prop_lp = box_log_kernel(prop, nullptr, nullptr);
            if (!std::isfinite(prop_lp)) {
                prop_lp = -kInf;
            }
            const fp_t comp_val = (prop_lp - prev_lp) + ratio(prop, t, mean_fn);
            if (comp_val > std::log(bmo::stats::runif(settings.rand_engine))) {
                t = prop;
                prev_lp = prop_lp;
            }
        }
        return bounds.to_target_space(t);
    }
};

TEST_F(MalaBoundedStationarity, DensePrecondKeepsTheTarget)
{
    const std::vector<ColVec_t> starts = exact_starts();
    Mat_t ends(static_cast<Eigen::Index>(kChains), 2);
    size_t n_accept = 0;
    for (size_t c = 0; c < kChains; ++c) {
        algo_settings_t settings = chain_settings(c);
        Mat_t draws;
        mcmc::mala(starts[c], target, draws, nullptr, settings);
        ends.row(static_cast<Eigen::Index>(c)) = draws.row(kMoves - 1);
        n_accept += settings.mala_settings.n_accept_draws;
    }

    for (const fp_t z : z_scores(ends)) {
        EXPECT_LT(std::abs(z), 4.0);
    }
    // The chains do move.
    EXPECT_GT(static_cast<fp_t>(n_accept) / static_cast<fp_t>(kChains * kMoves), 0.3);
}

// The same chains with the plain (h^2 J) P covariances drift off the target.
// The rebuilt move is first checked against the sampler, so the drift is the
// ratio's doing.
TEST_F(MalaBoundedStationarity, PlainCovarianceFormulaWouldNot)
{
    const std::vector<ColVec_t> starts = exact_starts();
    const fp_t hh = h * h;
    const Mat_t& P_ref = P;
    const ratio_fn sampler_ratio = [&](const ColVec_t& prop, const ColVec_t& prev,
                                       const mcmc::internal::mala_mean_fn& mean_fn) {
        return mcmc::internal::mala_prop_adjustment(prop, prev, h, true, P_ref, mean_fn, nullptr);
    };
    const ratio_fn plain_ratio = [&](const ColVec_t& prop, const ColVec_t& prev,
                                     const mcmc::internal::mala_mean_fn& mean_fn) {
        Mat_t j_prop;
        Mat_t j_prev;
        const ColVec_t m_prop = mean_fn(prop, nullptr, h, &j_prop);
        const ColVec_t m_prev = mean_fn(prev, nullptr, h, &j_prev);
        return mcmc::stats_mcmc::dmvnorm(prev, m_prop, (hh * j_prop) * P_ref, true)
               - mcmc::stats_mcmc::dmvnorm(prop, m_prev, (hh * j_prev) * P_ref, true);
    };

    for (size_t c = 0; c < 20; ++c) {
        algo_settings_t settings = chain_settings(c);
        Mat_t draws;
        mcmc::mala(starts[c], target, draws, nullptr, settings);
        EXPECT_TRUE(same(rebuilt_chain_end(starts[c], settings, sampler_ratio), draws.row(kMoves - 1)))
            << "chain " << c;
    }

    Mat_t ends(static_cast<Eigen::Index>(kChains), 2);
    for (size_t c = 0; c < kChains; ++c) {
        ends.row(static_cast<Eigen::Index>(c)) = rebuilt_chain_end(starts[c], chain_settings(c), plain_ratio).transpose();
    }
    fp_t worst = 0.0;
    for (const fp_t z : z_scores(ends)) {
        worst = std::max(worst, std::abs(z));
    }
    EXPECT_GT(worst, 6.0);
}

}  // namespace
