// Engine tests of the HMC sampler: call order, exact draw paths, the leapfrog
// count and stationarity. What every classic sampler owes its caller (the
// record, counts, refusals, non-finite values, bounded runs) is in
// test_contracts.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "linalg_support.hpp"
#include "mcmc/hmc.hpp"
#include "sampler_test_support.hpp"

namespace {

using namespace quorvel_test;

algo_settings_t make_settings(size_t n_burnin, size_t n_keep, size_t n_leap, fp_t step_size,
                              std::uint64_t seed)
{
    algo_settings_t settings = seeded_settings(&algo_settings_t::hmc_settings, n_burnin, n_keep, seed);
    settings.hmc_settings.n_leap_steps = n_leap;
    settings.hmc_settings.step_size = step_size;
    return settings;
}

// ---------------------------------------------------------------------------
// Call order, call counts and the bookkeeping they reveal.

struct call_order_case_t {
    const char* name;
    size_t n_leap;
    bool bounded;
};

class HmcCallOrder : public ::testing::TestWithParam<call_order_case_t> {};

// Per iteration: two gradient calls per leapfrog step (the position shared by
// adjacent steps is asked twice), then the value at the end point; one more
// call for the start. From the recorded points the chain's path can be
// rebuilt, which pins the kept rows and the acceptance count.
TEST_P(HmcCallOrder, CallsPerIterationAndRowsFollowThePath)
{
    const call_order_case_t& p = GetParam();
    const size_t n_burnin = 3;
    const size_t n_keep = 12;
    const size_t n_total = n_burnin + n_keep;
    const size_t per_iter = 2 * p.n_leap + 1;
    algo_settings_t settings = make_settings(n_burnin, n_keep, p.n_leap, 0.45, 11);
    settings.hmc_settings.precond_mat = mat2(1.0, 0.5, 0.5, 2.0);
    if (p.bounded) {
        set_bounds(settings, vec({-1.0, -kInf}), vec({2.0, 3.0}));
    }
    settings.hmc_settings.n_accept_draws = 12345;

    recorder_t rec(gaussian_target(vec({0.5, 1.0}), mat2(0.3, 0.1, 0.1, 0.3)));
    int sentinel = 0;
    rec.expected_data = &sentinel;
    Mat_t draws;
    ASSERT_TRUE(mcmc::hmc(vec({0.2, 0.4}), rec.kernel(), draws, &sentinel, settings));

    ASSERT_EQ(rec.calls.size(), 1 + per_iter * n_total);
    EXPECT_FALSE(rec.calls[0].with_grad);

    // The point each iteration starts from: its first gradient call, or with
    // no leapfrog step its (unmoved) value call.
    auto start_of = [&](size_t i) -> const ColVec_t& { return rec.calls[1 + per_iter * i].vals; };
    std::vector<ColVec_t> state;
    std::vector<ColVec_t> proposal;
    for (size_t i = 0; i < n_total; ++i) {
        const call_t* c = &rec.calls[1 + per_iter * i];
        for (size_t k = 0; k + 1 < per_iter; ++k) {
            EXPECT_TRUE(c[k].with_grad) << "iteration " << i << " call " << k;
        }
        EXPECT_FALSE(c[per_iter - 1].with_grad) << "iteration " << i;
        // Half-steps around a position update share that position.
        for (size_t k = 1; k + 1 < per_iter; k += 2) {
            EXPECT_EQ(c[k].vals, c[k + 1].vals) << "iteration " << i << " call " << k;
        }
        state.push_back(start_of(i));
        proposal.push_back(c[per_iter - 1].vals);
    }
    if (p.n_leap > 0) {
        EXPECT_EQ(state[0], rec.calls[0].vals);
    }

    ASSERT_EQ(draws.rows(), static_cast<Eigen::Index>(n_keep));
    const size_t n_accepted = accepted_along_path(state, proposal, draws, n_burnin);
    EXPECT_EQ(settings.hmc_settings.n_accept_draws, n_accepted);
    if (p.n_leap > 0) {
        // Both branches are exercised by this path.
        EXPECT_GT(n_accepted, 0u);
        EXPECT_LT(n_accepted, n_keep);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, HmcCallOrder,
                         ::testing::Values(call_order_case_t{"NoStep", 0, false},
                                           call_order_case_t{"OneStep", 1, false},
                                           call_order_case_t{"ThreeSteps", 3, false},
                                           call_order_case_t{"ThreeStepsBounded", 3, true}),
                         case_name());

// ---------------------------------------------------------------------------
// Exact draw path: the first iterations rebuilt by hand from a generator with
// the same seed, one fresh distribution object per draw, full leapfrog steps
// written out with their products in the stated order, compared bit for bit.

struct exact_case_t {
    const char* name;
    ColVec_t x0;
    Mat_t precond;  // empty: identity
    bool bounded;
    ColVec_t lower;
    ColVec_t upper;
    size_t n_leap;
    fp_t step_size;
    std::uint64_t seed;
};

class HmcExactPath : public ::testing::TestWithParam<exact_case_t> {};

TEST_P(HmcExactPath, MatchesHandComputation)
{
    const exact_case_t& p = GetParam();
    const Eigen::Index n = p.x0.size();
    const size_t n_burnin = 2;
    const size_t n_keep = 8;
    const target_t target = gaussian_target(ColVec_t::Constant(n, 0.7), 0.64 * Mat_t::Identity(n, n));

    algo_settings_t settings = make_settings(n_burnin, n_keep, p.n_leap, p.step_size, p.seed);
    settings.hmc_settings.precond_mat = p.precond;
    if (p.bounded) {
        set_bounds(settings, p.lower, p.upper);
    }
    recorder_t rec(target);
    Mat_t draws;
    mcmc::hmc(p.x0, rec.kernel(), draws, nullptr, settings);

    // By hand, in the chain's own coordinates.
    const fp_t h = p.step_size;
    const Mat_t M = p.precond.size() == 0 ? Mat_t(Mat_t::Identity(n, n)) : p.precond;
    const Mat_t M_inv = lu_inverse(M);
    const Mat_t L = llt_lower(M);
    const hand_bounds_t bounds(p.bounded, p.lower, p.upper, n);
    auto potential = [&](const ColVec_t& t) { return -bounds.log_kernel(target, t); };
    auto half_kick = [&](const ColVec_t& t, const ColVec_t& mntm) {
        const ColVec_t g = target.grad(bounds.to_target(t));
        return p.bounded ? ColVec_t(mntm + ((h * bounds.jacobian(t)) * g) / 2.0)
                         : ColVec_t(mntm + (h * g) / 2.0);
    };
    auto kinetic = [&](const ColVec_t& mntm) { return 0.5 * mntm.dot(M_inv * mntm); };

    mirror_draws_t mirror(p.seed);
    ColVec_t t = bounds.to_chain(p.x0);
    fp_t prev_U = potential(t);
    size_t n_accept = 0;
    size_t n_reject = 0;
    for (size_t i = 0; i < n_burnin + n_keep; ++i) {
        ColVec_t mntm = L * mirror.normals(n);
        const fp_t prev_K = kinetic(mntm);
        ColVec_t pos = t;
        for (size_t k = 0; k < p.n_leap; ++k) {
            mntm = half_kick(pos, mntm);
            pos = pos + (h * M_inv) * mntm;
            mntm = half_kick(pos, mntm);
        }
        fp_t prop_U = potential(pos);
        if (!std::isfinite(prop_U)) {
            prop_U = kInf;
        }
        const fp_t comp_val = (prev_U + prev_K) - (prop_U + kinetic(mntm));
        const bool accepted = std::log(mirror.uniform()) < comp_val;
        if (accepted) {
            t = pos;
            prev_U = prop_U;
        }
        if (i >= n_burnin) {
            const Eigen::Index row = static_cast<Eigen::Index>(i - n_burnin);
            EXPECT_TRUE(same(bounds.to_target(t), draws.row(row))) << "iteration " << i;
            n_accept += accepted ? 1 : 0;
            n_reject += accepted ? 0 : 1;
        }
    }
    EXPECT_EQ(settings.hmc_settings.n_accept_draws, n_accept);
    // The chosen seed and step exercise both outcomes.
    EXPECT_GT(n_accept, 0u);
    EXPECT_GT(n_reject, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, HmcExactPath,
    ::testing::Values(
        exact_case_t{"Unbounded1D", vec({0.1}), Mat_t(), false, ColVec_t(), ColVec_t(), 3, 1.1, 42},
        exact_case_t{"TwoSidedBound1D", vec({0.1}), Mat_t(), true, vec({-1.0}), vec({3.0}), 2, 0.9, 7},
        exact_case_t{"UnboundedDensePrecond2D", vec({0.1, 1.2}), mat2(1.5, 0.4, 0.4, 0.8), false,
                     ColVec_t(), ColVec_t(), 4, 0.9, 5},
        exact_case_t{"BoundedDensePrecond2D", vec({0.1, 1.2}), mat2(1.5, 0.4, 0.4, 0.8), true,
                     vec({-1.0, 0.0}), vec({3.0, kInf}), 3, 0.8, 13}),
    case_name());

// ---------------------------------------------------------------------------
// The leapfrog count.

// With no leapfrog step the proposal is the current point with the same
// kinetic energy: comp_val is 0, every proposal is accepted and nothing moves.
TEST(HmcLeapSteps, ZeroStepsKeepTheChainStillAndAcceptAll)
{
    algo_settings_t settings = make_settings(7, 40, 0, 0.5, 3);
    recorder_t rec(gaussian_target(vec({0.0, 0.0}), Mat_t::Identity(2, 2)));
    Mat_t draws;
    mcmc::hmc(vec({0.3, -0.6}), rec.kernel(), draws, nullptr, settings);

    ASSERT_EQ(draws.rows(), 40);
    for (Eigen::Index r = 0; r < draws.rows(); ++r) {
        EXPECT_EQ(draws(r, 0), 0.3);
        EXPECT_EQ(draws(r, 1), -0.6);
    }
    EXPECT_EQ(settings.hmc_settings.n_accept_draws, 40u);
}

// The stored count is read as an unsigned 32-bit value: 2^32 + 2 runs two
// steps, 2^32 none.
TEST(HmcLeapSteps, OnlyTheLow32BitsCount)
{
    // A run that took the full count would make billions of calls: stop it
    // at a budget instead.
    const target_t target = gaussian_target(vec({0.0, 0.0}), Mat_t::Identity(2, 2));
    auto run = [&](size_t n_leap) {
        size_t n_calls = 0;
        const mcmc::grad_log_kernel_t kernel = [&](const ColVec_t& x, ColVec_t* grad_out, void*) {
            if (++n_calls > 1000) {
                throw std::runtime_error("call budget exceeded");
            }
            if (grad_out) {
                *grad_out = target.grad(x);
            }
            return target.log_dens(x);
        };
        algo_settings_t settings = make_settings(5, 20, n_leap, 0.5, 3);
        Mat_t draws;
        EXPECT_NO_THROW(mcmc::hmc(vec({0.3, -0.6}), kernel, draws, nullptr, settings));
        return draws;
    };
    const size_t two_to_32 = size_t{1} << 32;
    EXPECT_EQ(run(two_to_32 + 2), run(2));
    EXPECT_EQ(run(two_to_32), run(0));
}

// ---------------------------------------------------------------------------
// Statistics.

struct gauss_stat_case_t {
    const char* name;
    bool precond_is_target_prec;
    size_t n_leap;
    fp_t step_size;
};

class HmcGaussianMoments : public ::testing::TestWithParam<gauss_stat_case_t> {};

TEST_P(HmcGaussianMoments, MatchWithinMonteCarloError)
{
    const ColVec_t mu = vec({1.0, -2.0});
    const Mat_t cov = mat2(1.0, 0.8, 0.8, 2.0);
    recorder_t rec(gaussian_target(mu, cov));
    algo_settings_t settings = make_settings(500, 20000, GetParam().n_leap, GetParam().step_size, 2024);
    if (GetParam().precond_is_target_prec) {
        // A mass matrix equal to the target's precision whitens the dynamics.
        settings.hmc_settings.precond_mat = lu_inverse(cov);
    }
    Mat_t draws;
    mcmc::hmc(vec({0.0, 0.0}), rec.kernel(), draws, nullptr, settings);

    for (const fp_t z : moment_z_scores(draws, mu, cov, 40)) {
        EXPECT_LT(std::abs(z), 4.0);
    }
    const fp_t accept_rate = static_cast<fp_t>(settings.hmc_settings.n_accept_draws) / 20000.0;
    EXPECT_GT(accept_rate, 0.3);
    EXPECT_LT(accept_rate, 0.99);
}

INSTANTIATE_TEST_SUITE_P(Precond, HmcGaussianMoments,
                         ::testing::Values(gauss_stat_case_t{"Identity", false, 5, 0.6},
                                           gauss_stat_case_t{"TargetPrecision", true, 4, 1.0}),
                         case_name());

// Many short chains started at exact draws of a bounded target: after a few
// moves they must still be draws of that target. The bounded force is not the
// gradient of the chain-space log density, so only the energy test keeps the
// target; a fault in either shows here.
TEST(HmcBoundedStationarity, DenseMassMatrixKeepsTheTarget)
{
    const size_t n_chains = 4000;
    const size_t n_moves = 5;
    const beta_box_t box{{{2.0, 3.0, 0.0, 1.0}, {3.0, 2.0, -1.0, 3.0}}};
    recorder_t rec(box.target());
    const mcmc::grad_log_kernel_t kernel = rec.kernel();

    mcmc::rand_engine_t eng(7);
    Mat_t ends(static_cast<Eigen::Index>(n_chains), 2);
    size_t n_accept = 0;
    for (size_t c = 0; c < n_chains; ++c) {
        const ColVec_t x0 = box.draw(eng);
        algo_settings_t settings = make_settings(0, n_moves, 3, 0.3, 1000 + c);
        set_bounds(settings, box.lower(), box.upper());
        settings.hmc_settings.precond_mat = mat2(1.0, 0.6, 0.6, 1.0);
        Mat_t draws;
        mcmc::hmc(x0, kernel, draws, nullptr, settings);
        ends.row(static_cast<Eigen::Index>(c)) = draws.row(n_moves - 1);
        n_accept += settings.hmc_settings.n_accept_draws;
        rec.calls.clear();
    }

    for (const fp_t z : moment_z_scores(ends, box.mean(), box.cov(), n_chains)) {
        EXPECT_LT(std::abs(z), 4.0);
    }
    // The chains do move.
    EXPECT_GT(static_cast<fp_t>(n_accept) / static_cast<fp_t>(n_chains * n_moves), 0.3);
}

}  // namespace
