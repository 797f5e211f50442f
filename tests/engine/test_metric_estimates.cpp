// Metric estimates from draws and gradients, held to closed forms on
// Gaussians: with exact draws x ~ N(mu, C) and exact gradients g = -C^-1 (x -
// mu), the Fisher fits recover C, the score is log cond of the whitened
// covariance, and the choice picks the kind that the covariance has.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "linalg_support.hpp"
#include "mcmc/adapt/metric_estimates.hpp"
#include "mcmc/metric.hpp"
#include "sampler_test_support.hpp"

namespace {

using namespace quorvel_test;
using mcmc::metric_kind_t;
using mcmc::metric_t;
using mcmc::rand_engine_t;
namespace ad = mcmc::adapt;

Mat_t normal_matrix(rand_engine_t& eng, Eigen::Index rows, Eigen::Index cols)
{
    std::normal_distribution<double> dist(0.0, 1.0);
    Mat_t out(rows, cols);
    for (Eigen::Index j = 0; j < cols; ++j) {
        for (Eigen::Index i = 0; i < rows; ++i) {
            out(i, j) = dist(eng);
        }
    }
    return out;
}

Mat_t orthonormal(rand_engine_t& eng, Eigen::Index d, Eigen::Index k)
{
    return householder_q_thin(normal_matrix(eng, d, k));
}

// A window of n exact draws of N(mu, C) with their exact gradients.
struct window_t {
    Mat_t X;
    Mat_t G;
};

window_t gauss_window(const Mat_t& cov, Eigen::Index n, rand_engine_t& eng)
{
    const Eigen::Index d = cov.rows();
    const Mat_t L = llt_lower(cov);
    const Mat_t prec = lu_inverse(cov);
    ColVec_t mu(d);
    for (Eigen::Index i = 0; i < d; ++i) {
        mu(i) = 0.5 * static_cast<fp_t>(i) - 1.0;
    }
    window_t w;
    const Mat_t centred = normal_matrix(eng, n, d) * L.transpose();
    w.X = centred.rowwise() + mu.transpose();
    w.G = -centred * prec;
    return w;
}

// D^1/2 (I + V diag(lambda - 1) V') D^1/2: a diagonal with a correction in
// the directions V.
Mat_t diag_plus_low_rank(const ColVec_t& var, const Mat_t& V, const ColVec_t& lambda)
{
    Mat_t inner = V * (lambda.array() - 1.0).matrix().asDiagonal() * V.transpose();
    inner.diagonal().array() += 1.0;
    const ColVec_t sd = var.cwiseSqrt();
    const Mat_t c = sd.asDiagonal() * inner * sd.asDiagonal();
    return 0.5 * (c + c.transpose());
}

ColVec_t log_spaced(Eigen::Index d, fp_t lo, fp_t hi)
{
    ColVec_t out(d);
    for (Eigen::Index i = 0; i < d; ++i) {
        const fp_t t = d == 1 ? 0.0 : static_cast<fp_t>(i) / static_cast<fp_t>(d - 1);
        out(i) = std::exp(std::log(lo) + t * (std::log(hi) - std::log(lo)));
    }
    return out;
}

// Condition number of the covariance whitened by the metric:
// cond(M^-1/2 C M^-1/2), from the generalised eigenvalues of (C, M^-1).
fp_t whitened_cond(const metric_t& m, const Mat_t& cov)
{
    const ColVec_t ev = generalized_eigenvalues(cov, m.inv_mass_matrix());
    return ev.maxCoeff() / ev.minCoeff();
}

fp_t rel_error(const Mat_t& a, const Mat_t& b)
{
    return (a - b).norm() / b.norm();
}

// ---------------------------------------------------------------------------
// The first metric from one gradient.

struct first_case_t {
    const char* name;
    fp_t grad;
    fp_t want;
};

class FirstMetric : public ::testing::TestWithParam<first_case_t> {};

TEST_P(FirstMetric, IsOneOverTheGradientWithinBounds)
{
    const first_case_t& c = GetParam();
    // The entry in the middle of others, so a mix-up of entries shows.
    const ColVec_t got = ad::first_metric_from_gradient(vec({2.0, c.grad, -0.25}));
    EXPECT_TRUE(same(got, vec({0.5, c.want, 4.0})));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, FirstMetric,
    ::testing::Values(first_case_t{"positive", 4.0, 0.25}, first_case_t{"negative", -8.0, 0.125},
                      first_case_t{"zero", 0.0, 1.0}, first_case_t{"negative_zero", -0.0, 1.0},
                      first_case_t{"nan", kNaN, 1.0}, first_case_t{"inf", -kInf, 1.0},
                      first_case_t{"tiny_is_capped", 1e-200, 1e100},
                      first_case_t{"huge_is_floored", 1e200, 1e-100}),
    case_name());

// ---------------------------------------------------------------------------
// The diagonal fit from variances: the ratio where both sides moved, the
// fallbacks where one did not, the bounds.

struct fisher_case_t {
    const char* name;
    fp_t var_x;
    fp_t var_g;
    std::uint64_t n;
    fp_t want;
};

class FisherDiagEntries : public ::testing::TestWithParam<fisher_case_t> {};

TEST_P(FisherDiagEntries, FollowTheRatioOrItsFallback)
{
    const fisher_case_t& c = GetParam();
    const ColVec_t got = ad::fisher_diag(vec({4.0, c.var_x, 9.0}), vec({0.25, c.var_g, 1.0}), c.n);
    const ColVec_t want = c.n < 2 ? vec({1.0, 1.0, 1.0}) : vec({4.0, c.want, 3.0});
    for (Eigen::Index i = 0; i < 3; ++i) {
        EXPECT_NEAR(got(i), want(i), 1e-15 * want(i)) << "entry " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, FisherDiagEntries,
    ::testing::Values(fisher_case_t{"ratio", 8.0, 0.5, 10, 4.0},
                      fisher_case_t{"ratio_from_two_draws", 2.0, 8.0, 2, 0.5},
                      fisher_case_t{"draws_never_moved", 0.0, 4.0, 10, 0.25},
                      fisher_case_t{"gradient_never_varied", 5.0, 0.0, 10, 5.0},
                      fisher_case_t{"neither_varied", 0.0, 0.0, 10, 1.0},
                      fisher_case_t{"nan_draw_variance", kNaN, 4.0, 10, 0.25},
                      fisher_case_t{"inf_gradient_variance", 5.0, kInf, 10, 5.0},
                      fisher_case_t{"huge_ratio_capped", 1e300, 1e-300, 10, 1e20},
                      fisher_case_t{"tiny_ratio_floored", 1e-300, 1e300, 10, 1e-20},
                      fisher_case_t{"one_draw_is_neutral", 8.0, 0.5, 1, 1.0},
                      fisher_case_t{"no_draw_is_neutral", 8.0, 0.5, 0, 1.0}),
    case_name());

TEST(FisherDiag, RefusesMismatchedShapes)
{
    EXPECT_THROW(ad::fisher_diag(vec({1.0, 2.0}), vec({1.0}), 5), std::invalid_argument);
    EXPECT_THROW(ad::fisher_diag(Mat_t::Ones(4, 2), Mat_t::Ones(4, 3)), std::invalid_argument);
    EXPECT_THROW(ad::fisher_diag(Mat_t::Ones(4, 2), Mat_t::Ones(3, 2)), std::invalid_argument);
}

// From a window: sqrt(var x / var g) per coordinate, and for independent
// coordinates the exact variance from as few as 3 draws (each gradient is a
// multiple of its coordinate).
TEST(FisherDiag, FromAWindowIsTheVarianceRatio)
{
    rand_engine_t eng(3);
    const Mat_t V = orthonormal(eng, 6, 2);
    const Mat_t cov = diag_plus_low_rank(log_spaced(6, 0.01, 100.0), V, vec({20.0, 0.1}));
    const window_t w = gauss_window(cov, 50, eng);
    const ColVec_t got = ad::fisher_diag(w.X, w.G);
    for (Eigen::Index i = 0; i < 6; ++i) {
        const ColVec_t x = w.X.col(i).array() - w.X.col(i).mean();
        const ColVec_t g = w.G.col(i).array() - w.G.col(i).mean();
        EXPECT_NEAR(got(i), std::sqrt(x.squaredNorm() / g.squaredNorm()), 1e-13 * got(i)) << i;
    }

    const ColVec_t var = log_spaced(6, 1e-4, 1e4);
    const window_t small = gauss_window(Mat_t(var.asDiagonal()), 3, eng);
    const ColVec_t exact = ad::fisher_diag(small.X, small.G);
    for (Eigen::Index i = 0; i < 6; ++i) {
        EXPECT_NEAR(exact(i), var(i), 1e-12 * var(i)) << i;
    }
}

// ---------------------------------------------------------------------------
// The low-rank and dense fits on a Gaussian whose covariance is a diagonal
// with a rank-2 correction.

struct fit_case_t {
    const char* name;
    Eigen::Index d;
    unsigned seed;
};

class GaussianFits : public ::testing::TestWithParam<fit_case_t> {
protected:
    void SetUp() override
    {
        const fit_case_t& c = GetParam();
        rand_engine_t eng(c.seed);
        cov = diag_plus_low_rank(log_spaced(c.d, 0.1, 10.0), orthonormal(eng, c.d, 2), vec({50.0, 0.02}));
        w = gauss_window(cov, 3 * c.d + 10, eng);
        few = gauss_window(cov, 3, eng);
        eng_ = eng;
    }
    Mat_t cov;
    window_t w;
    window_t few;
    rand_engine_t eng_;
};

// With more draws than coordinates, no regularisation and nothing left to
// the diagonal, both fits are C itself: S B S = A is solved by S = C.
TEST_P(GaussianFits, RecoverTheCovarianceWhenNothingIsTruncated)
{
    const Eigen::Index d = GetParam().d;
    ad::low_rank_options_t opt;
    opt.gamma = 0.0;
    opt.threshold = 1.0;
    opt.max_rank = d;
    const metric_t lr = ad::fit_low_rank(w.X, w.G, opt);
    EXPECT_EQ(lr.kind(), metric_kind_t::low_rank);
    EXPECT_LT(rel_error(lr.inv_mass_matrix(), cov), 1e-8);

    const metric_t dense = ad::fit_dense(w.X, w.G, 0.0);
    ASSERT_EQ(dense.kind(), metric_kind_t::dense);
    const Mat_t& m = dense.inv_mass();
    EXPECT_TRUE((m.array() == m.transpose().array()).all());
    EXPECT_LT(rel_error(m, cov), 1e-8);
}

// With the default options the two strong directions are kept and whatever
// is left to the diagonal lies in the band [1/2, 2], so the whitened
// condition number is at most 4 (plus the effect of gamma).
TEST_P(GaussianFits, DefaultsKeepTheStrongDirections)
{
    const metric_t lr = ad::fit_low_rank(w.X, w.G);
    const Eigen::Index k = lr.low_rank_vectors().cols();
    EXPECT_GE(k, 2);
    EXPECT_LE(k, 20);
    EXPECT_LT(whitened_cond(lr, cov), 4.0 * 1.01);
    for (Eigen::Index j = 0; j < k; ++j) {
        const fp_t v = lr.low_rank_values()(j);
        EXPECT_TRUE(v > 2.0 || v < 0.5) << "value " << j << " is " << v;
    }
    // Furthest from 1 first.
    for (Eigen::Index j = 1; j < k; ++j) {
        EXPECT_GE(std::abs(std::log(lr.low_rank_values()(j - 1))),
                  std::abs(std::log(lr.low_rank_values()(j))));
    }

    const metric_t dense = ad::fit_dense(w.X, w.G);
    EXPECT_LT(whitened_cond(dense, cov), 1.01);
}

// Three draws of many coordinates: the fits are still valid metrics (the
// constructors check them), of bounded rank and with finite products.
TEST_P(GaussianFits, FewDrawsStillGiveValidMetrics)
{
    const Eigen::Index d = GetParam().d;
    ad::low_rank_options_t opt;
    opt.max_rank = d;
    const metric_t lr = ad::fit_low_rank(few.X, few.G, opt);
    EXPECT_LE(lr.low_rank_vectors().cols(), 4);  // the span of 2 centred draws and 2 gradients
    const metric_t dense = ad::fit_dense(few.X, few.G);
    ColVec_t v;
    ColVec_t p;
    const ColVec_t z = normal_matrix(eng_, d, 1);
    for (const metric_t* m : {&lr, &dense}) {
        m->momentum_from_normals(z, p);
        m->velocity(p, v);
        EXPECT_TRUE(p.allFinite() && v.allFinite());
        EXPECT_GT(p.dot(v), 0.0);
        EXPECT_TRUE(std::isfinite(ad::metric_score(*m, w.X, w.G)));
    }
}

INSTANTIATE_TEST_SUITE_P(Gaussians, GaussianFits,
                         ::testing::Values(fit_case_t{"d2", 2, 1}, fit_case_t{"d12", 12, 2},
                                           fit_case_t{"d60", 60, 3}),
                         case_name());

TEST(Fits, RefuseBadInput)
{
    const Mat_t X = Mat_t::Ones(5, 3);
    EXPECT_THROW(ad::fit_low_rank(X, Mat_t::Ones(5, 2)), std::invalid_argument);
    EXPECT_THROW(ad::fit_dense(X, Mat_t::Ones(4, 3)), std::invalid_argument);
    EXPECT_THROW(ad::fit_dense(X, X, -1.0), std::invalid_argument);
    EXPECT_THROW(ad::fit_low_rank(Mat_t(5, 0), Mat_t(5, 0)), std::invalid_argument);
    for (const auto set : std::vector<void (*)(ad::low_rank_options_t&)>{
             [](ad::low_rank_options_t& o) { o.gamma = -1.0; },
             [](ad::low_rank_options_t& o) { o.gamma = kNaN; },
             [](ad::low_rank_options_t& o) { o.threshold = 0.5; },
             [](ad::low_rank_options_t& o) { o.max_rank = -1; },
             [](ad::low_rank_options_t& o) { o.basis_tol = 1.0; }}) {
        ad::low_rank_options_t opt;
        set(opt);
        EXPECT_THROW(ad::fit_low_rank(X, X, opt), std::invalid_argument);
    }
}

// ---------------------------------------------------------------------------
// The score.

// Draws ±a along e_0 and gradients ±b along e_1: one direction each, with
// variance 2a^2 and 2b^2 (divisor n - 1 = 1), whether the covariance or the
// Gram matrix is the smaller.
struct score_case_t {
    const char* name;
    Eigen::Index d;
};

class ScoreClosedForm : public ::testing::TestWithParam<score_case_t> {};

TEST_P(ScoreClosedForm, IsTheLogOfTheTopVariances)
{
    const Eigen::Index d = GetParam().d;
    const fp_t a = 3.0;
    const fp_t b = 0.5;
    Mat_t X = Mat_t::Zero(2, d);
    Mat_t G = Mat_t::Zero(2, d);
    X(0, 0) = a;
    X(1, 0) = -a;
    G(0, d - 1) = b;
    G(1, d - 1) = -b;
    const fp_t want = std::log(2 * a * a) + std::log(2 * b * b);
    EXPECT_NEAR(ad::metric_score(metric_t::identity(d), X, G), want, 1e-14);
    // A diagonal metric with scale s on e_0 divides its variance by s.
    ColVec_t s = ColVec_t::Ones(d);
    s(0) = 4.0;
    if (d > 1) {
        EXPECT_NEAR(ad::metric_score(metric_t::diag(s), X, G), want - std::log(4.0), 1e-14);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ScoreClosedForm,
                         ::testing::Values(score_case_t{"one_coordinate", 1}, score_case_t{"fewer_draws_than_coordinates", 7}),
                         case_name());

// One inverse mass in every form gives one score; for a Gaussian window and
// a diagonal metric with ratios r_i = C_ii / M^-1_ii, it is near log(max r /
// min r) (a sample of 20000: the top variances within a few per cent).
TEST(Score, IsTheWhitenedConditionNumberWhateverTheForm)
{
    rand_engine_t eng(8);
    const Eigen::Index d = 5;
    const ColVec_t var = log_spaced(d, 0.1, 10.0);
    const window_t w = gauss_window(Mat_t(var.asDiagonal()), 20000, eng);
    const ColVec_t inv_mass = vec({0.2, 0.3, 1.0, 3.0, 5.0});
    const fp_t want = std::log(((var.array() / inv_mass.array()).maxCoeff())
                               / ((var.array() / inv_mass.array()).minCoeff()));
    const fp_t diag_score = ad::metric_score(metric_t::diag(inv_mass), w.X, w.G);
    EXPECT_NEAR(diag_score, want, 0.06);
    EXPECT_NEAR(ad::metric_score(metric_t::dense(Mat_t(inv_mass.asDiagonal())), w.X, w.G), diag_score,
                1e-10);
    EXPECT_NEAR(ad::metric_score(metric_t::low_rank(inv_mass, Mat_t(d, 0), ColVec_t(0)), w.X, w.G),
                diag_score, 1e-10);

    // A rotated one as dense and as low-rank (full rank): the same score.
    const Mat_t U = orthonormal(eng, d, d);
    const ColVec_t values = vec({0.3, 0.5, 2.0, 4.0, 9.0});
    const metric_t lr = metric_t::low_rank(inv_mass, U, values);
    Mat_t full = lr.inv_mass_matrix();
    full = (0.5 * (full + full.transpose())).eval();
    EXPECT_NEAR(ad::metric_score(metric_t::dense(full), w.X, w.G), ad::metric_score(lr, w.X, w.G), 1e-9);

    EXPECT_THROW(ad::metric_score(metric_t::identity(d + 1), w.X, w.G), std::invalid_argument);
    EXPECT_THROW(ad::metric_score(metric_t::identity(d), w.X.topRows(1), w.G.topRows(1)),
                 std::invalid_argument);
}

// ---------------------------------------------------------------------------
// The choice, on Gaussians whose covariance clearly has one shape, for
// several windows of each. The rank-2 window is too short for the dense fit
// to be a candidate (n < 2d): with it, the dense fit, exact for a Gaussian,
// also beats the low-rank one, whose in-band remainder it does not leave.

enum class shape_t { diagonal, rank_two, dense_rotated };

struct choice_case_t {
    const char* name;
    shape_t shape;
    Eigen::Index d;
    Eigen::Index n;
    metric_kind_t want;
};

class Choice : public ::testing::TestWithParam<choice_case_t> {};

TEST_P(Choice, PicksTheShapeOfTheCovariance)
{
    const choice_case_t& c = GetParam();
    for (unsigned seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        rand_engine_t eng(seed);
        Mat_t cov;
        switch (c.shape) {
            case shape_t::diagonal:
                cov = log_spaced(c.d, 1e-2, 1e2).asDiagonal();
                break;
            case shape_t::rank_two:
                cov = diag_plus_low_rank(log_spaced(c.d, 0.1, 10.0), orthonormal(eng, c.d, 2),
                                         vec({100.0, 0.01}));
                break;
            case shape_t::dense_rotated: {
                const Mat_t R = orthonormal(eng, c.d, c.d);
                cov = R * log_spaced(c.d, 1e-2, 1e2).asDiagonal() * R.transpose();
                cov = (0.5 * (cov + cov.transpose())).eval();
                break;
            }
        }
        const window_t w = gauss_window(cov, c.n, eng);
        const ad::metric_choice_t got = ad::choose_metric(w.X, w.G);
        EXPECT_EQ(got.kind, c.want) << "scores: diag " << got.diag_score << ", low rank "
                                    << got.low_rank_score << ", dense " << got.dense_score;
        EXPECT_EQ(got.metric.kind(), c.want);
        // The refit on the whole window whitens well.
        EXPECT_LT(whitened_cond(got.metric, cov), c.shape == shape_t::diagonal ? 1.01 : 10.0);

        const ad::metric_choice_t again = ad::choose_metric(w.X, w.G);
        EXPECT_EQ(again.kind, got.kind);
        EXPECT_TRUE(same(vec({again.diag_score, again.low_rank_score}),
                         vec({got.diag_score, got.low_rank_score})));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Choice,
    ::testing::Values(choice_case_t{"diagonal", shape_t::diagonal, 10, 200, metric_kind_t::diag},
                      choice_case_t{"rank_two_d100", shape_t::rank_two, 100, 150, metric_kind_t::low_rank},
                      choice_case_t{"dense_d10_cond_1e4", shape_t::dense_rotated, 10, 200, metric_kind_t::dense}),
    case_name());

// Too few rows to split: the diagonal fit, with no scores.
TEST(Choice, FewerThanFourRowsGiveTheDiagonal)
{
    rand_engine_t eng(4);
    const window_t w = gauss_window(Mat_t::Identity(3, 3) * 2.0, 3, eng);
    const ad::metric_choice_t got = ad::choose_metric(w.X, w.G);
    EXPECT_EQ(got.kind, metric_kind_t::diag);
    EXPECT_TRUE(same(got.metric.inv_mass_diag(), ad::fisher_diag(w.X, w.G)));
    EXPECT_TRUE(std::isnan(got.diag_score) && std::isnan(got.low_rank_score) && std::isnan(got.dense_score));
}

}  // namespace
