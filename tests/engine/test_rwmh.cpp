// Random-walk Metropolis-Hastings engine: exact steps, the proposal factor,
// bounds and moments. What every classic sampler owes its caller (the
// record, counts, refusals, non-finite values, bounded runs) is in
// test_contracts.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "mcmc/rwmh.hpp"
#include "sampler_test_support.hpp"
#include "stats/rnorm.hpp"
#include "stats/runif.hpp"

namespace {

using namespace quorvel_test;

// Records every point the target is asked about.
struct recording_target {
    // Kept in call order. With one kept iteration and no burn-in, index 0 is the start and index 1
    // the first proposal.
    std::vector<ColVec_t> points;
    // The returned kernel captures this object by address, so the recorder has to outlive the run
    // and must not be moved while the sampler holds the kernel.
    mcmc::log_kernel_t kernel()
    {
        return [this](const ColVec_t& x, void*) {
            points.push_back(x);
            return std_normal_log_dens(x);
        };
    }
};

// The default seed of 42 is the one the mirror engines in these tests use; changing it here alone
// breaks every test that replays the random stream.
algo_settings_t small_run(size_t n_burnin, size_t n_keep, std::uint64_t seed = 42)
{
    return seeded_settings(&algo_settings_t::rwmh_settings, n_burnin, n_keep, seed);
}

TEST(Rwmh, FirstIterationsByHand)
{
    auto settings = small_run(3, 6);
    settings.rwmh_settings.par_scale = 0.8;
    const ColVec_t x0 = (ColVec_t(2) << 0.5, -1.0).finished();

    Mat_t draws;
    ASSERT_TRUE(mcmc::rwmh(x0, std_normal_target(), draws, nullptr, settings));

    // A second generator on the same seed replays the sampler's stream. The comparison holds only
    // if numbers are taken in the sampler's order: two normals for the step, then one uniform for
    // the decision, drawn on accepted and rejected iterations alike.
    mirror_draws_t mirror(42);
    ColVec_t prev = x0;
    fp_t prev_lp = std_normal_log_dens(prev);
    size_t accepted = 0;
    for (size_t it = 0; it < 9; ++it) {
        const ColVec_t step = mirror.normals(2);
        const ColVec_t prop = prev + 0.8 * step;
        const fp_t prop_lp = std_normal_log_dens(prop);
        // Capping at 0 keeps the exponential at or below 1. A log density that falls by 0.5 gives
        // exp(-0.5) = 0.61, so the move is taken when z is below 0.61; an uphill move gives
        // exactly 1.
        const fp_t comp = std::min(0.0, prop_lp - prev_lp);
        const double z = mirror.uniform();
        if (std::exp(comp) > z) {
            prev = prop;
            prev_lp = prop_lp;
            // The comparison adds 0 or 1, so acceptances during the three burn-in iterations move
            // the chain but are left out of the count.
            accepted += it >= 3;
        }
        if (it >= 3) {
            // Iteration 3 fills row 0 and iteration 8 fills row 5. A rejected proposal repeats the
            // previous point, and the equality is exact because both sides perform the same
            // arithmetic.
            ASSERT_EQ(draws.row(static_cast<Eigen::Index>(it - 3)), prev.transpose()) << "iteration " << it;
        }
    }
    EXPECT_EQ(settings.rwmh_settings.n_accept_draws, accepted);
}

// From a finite start, a proposal whose value is +inf, NaN or -inf is never taken.
class NonFiniteProposalTest : public ::testing::TestWithParam<double> {};

TEST_P(NonFiniteProposalTest, Rejected)
{
    const double bad = GetParam();
    auto settings = small_run(0, 30);
    const ColVec_t x0 = ColVec_t::Zero(2);
    Mat_t draws;
    // A tolerance of 0 makes isZero an exact test, so only the start has a finite value and every
    // point away from it returns the bad one. One wrong acceptance would show in both the count
    // and the rows.
    mcmc::rwmh(
        x0, [&](const ColVec_t& x, void*) { return x.isZero(0) ? 0.0 : bad; }, draws, nullptr, settings);
    EXPECT_EQ(settings.rwmh_settings.n_accept_draws, 0u);
    for (Eigen::Index r = 0; r < draws.rows(); ++r) {
        EXPECT_EQ(draws.row(r), x0.transpose());
    }
}

INSTANTIATE_TEST_SUITE_P(Values, NonFiniteProposalTest, ::testing::Values(kInf, -kInf, NAN));

TEST(Rwmh, StepIsScaledCholeskyFactorTimesNormals)
{
    // The expected factor is the scale times the lower Cholesky factor. For {4, 2; 2, 2} that
    // factor is {2, 0; 1, 1}, since 2 * 1 = 2 and 1 + 1 = 2; for diag(4, 9) at scale 0.5 it is
    // diag(1, 1.5).
    struct cov_case {
        Mat_t cov;
        double scale;
        Mat_t expected_factor;
    };
    const std::vector<cov_case> cases = {
        {(Mat_t(2, 2) << 4, 0, 0, 9).finished(), 0.5, (Mat_t(2, 2) << 1.0, 0, 0, 1.5).finished()},
        {(Mat_t(2, 2) << 4, 2, 2, 2).finished(), 1.0, (Mat_t(2, 2) << 2, 0, 1, 1).finished()},
    };
    for (const auto& c : cases) {
        recording_target target;
        auto settings = small_run(0, 1);
        settings.rwmh_settings.cov_mat = c.cov;
        settings.rwmh_settings.par_scale = c.scale;
        Mat_t draws;
        mcmc::rwmh(ColVec_t::Zero(2), target.kernel(), draws, nullptr, settings);

        // The chain starts at zero, so the first proposal is the step itself and can be compared
        // with the factor times the replayed normals.
        mcmc::rand_engine_t mirror(42);
        ColVec_t xi(2);
        bmo::stats::internal::rnorm_vec_inplace(2, mirror, xi);
        ASSERT_EQ(target.points.size(), 2u);
        EXPECT_EQ(target.points[1], c.expected_factor * xi);
    }
}

TEST(Rwmh, BoundedRowsAndTargetPointsStayInside)
{
    auto settings = small_run(50, 500);
    settings.rwmh_settings.par_scale = 2.0;
    // One coordinate is bounded below, one above and one on both sides, so a single run goes
    // through three kinds of bound.
    set_bounds(settings, vec({0.0, -kInf, -1.0}), vec({kInf, 2.0, 1.0}));
    const double eps = mcmc::eps_dbl;

    size_t outside = 0;
    auto kernel = [&](const ColVec_t& x, void*) {
        // Negating the whole conjunction also counts a NaN coordinate as outside, which separate
        // tests for being below or above a bound would miss.
        outside += !(x(0) >= eps && x(1) <= 2.0 - eps && x(2) > -1.0 && x(2) < 1.0);
        return -0.5 * x.squaredNorm();
    };
    Mat_t draws;
    mcmc::rwmh((ColVec_t(3) << 1.0, 0.0, 0.5).finished(), kernel, draws, nullptr, settings);
    EXPECT_EQ(outside, 0u);
    EXPECT_GE(draws.col(0).minCoeff(), eps);
    EXPECT_LE(draws.col(1).maxCoeff(), 2.0 - eps);
    EXPECT_GT(draws.col(2).minCoeff(), -1.0);
    EXPECT_LT(draws.col(2).maxCoeff(), 1.0);
    EXPECT_GT(settings.rwmh_settings.n_accept_draws, 0u);
}

TEST(Rwmh, StartOutsideOneSidedBoundDriftsFreely)
{
    auto settings = small_run(0, 25);
    // The start's first coordinate, 0, lies below its lower bound of 1. The assertions pin what
    // follows: all 25 proposals are accepted while the reported value stays at 1 plus eps.
    set_bounds(settings, vec({1.0, -kInf}), vec({kInf, kInf}));
    Mat_t draws;
    mcmc::rwmh((ColVec_t(2) << 0.0, 0.0).finished(), std_normal_target(), draws, nullptr, settings);
    EXPECT_EQ(settings.rwmh_settings.n_accept_draws, 25u);
    for (Eigen::Index r = 0; r < draws.rows(); ++r) {
        EXPECT_EQ(draws(r, 0), 1.0 + mcmc::eps_dbl);
    }
}

TEST(Rwmh, SamplesCorrelatedGaussian)
{
    const Mat_t cov = mat2(1.0, 0.8, 0.8, 2.0);
    const ColVec_t mu = vec({1.0, -2.0});
    auto settings = small_run(1000, 40000, 7);
    settings.rwmh_settings.par_scale = 1.2;
    settings.rwmh_settings.cov_mat = cov;
    Mat_t draws;
    mcmc::rwmh(mu, gaussian_target(mu, cov), draws, nullptr, settings);

    const auto [mean, sample_cov] = sample_moments(draws);
    // About 4000 effective draws: 5 standard errors is well above the noise.
    EXPECT_NEAR(mean(0), 1.0, 0.08);
    EXPECT_NEAR(mean(1), -2.0, 0.11);
    EXPECT_NEAR(sample_cov(0, 0), 1.0, 0.12);
    EXPECT_NEAR(sample_cov(1, 1), 2.0, 0.25);
    EXPECT_NEAR(sample_cov(0, 1), 0.8, 0.15);
    // Dividing by the kept draws alone is right because the acceptance count leaves out the 1000
    // burn-in iterations.
    const double rate = static_cast<double>(settings.rwmh_settings.n_accept_draws) / 40000.0;
    EXPECT_GT(rate, 0.2);
    EXPECT_LT(rate, 0.7);
}

}  // namespace
