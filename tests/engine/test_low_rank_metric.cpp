// The low-rank metric M^-1 = S (I + U diag(l - 1) U') S: its products
// against the full matrix, the covariance of its momenta, its refusals, and
// the multinomial NUTS kernel's stationarity under it.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "gauss_targets.hpp"
#include "linalg_support.hpp"
#include "mcmc/metric.hpp"
#include "sampler_test_support.hpp"

namespace {

using namespace quorvel_test;
using mcmc::metric_kind_t;
using mcmc::metric_t;
using mcmc::rand_engine_t;
using kernel_t = mn::kernel_t;
using state_t = mn::state_t;

// Random parts of a low-rank metric: scales and values spread over e^-3 ..
// e^3, vectors the Q factor of a Gaussian matrix.
struct parts_t {
    ColVec_t scale;
    Mat_t vectors;
    ColVec_t values;
};

ColVec_t normals(rand_engine_t& eng, Eigen::Index n)
{
    std::normal_distribution<double> dist(0.0, 1.0);
    ColVec_t out(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        out(i) = dist(eng);
    }
    return out;
}

ColVec_t log_uniform(rand_engine_t& eng, Eigen::Index n)
{
    std::uniform_real_distribution<double> dist(-3.0, 3.0);
    ColVec_t out(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        out(i) = std::exp(dist(eng));
    }
    return out;
}

Mat_t orthonormal(rand_engine_t& eng, Eigen::Index d, Eigen::Index k)
{
    Mat_t g(d, k);
    for (Eigen::Index j = 0; j < k; ++j) {
        g.col(j) = normals(eng, d);
    }
    return householder_q_thin(g);
}

parts_t random_parts(rand_engine_t& eng, Eigen::Index d, Eigen::Index k)
{
    parts_t p;
    p.scale = log_uniform(eng, d);
    p.vectors = orthonormal(eng, d, k);
    p.values = log_uniform(eng, k);
    return p;
}

// |a - b| within tol times the scale, entrywise in the max norm.
::testing::AssertionResult close(const Mat_t& a, const Mat_t& b, fp_t tol, fp_t scale)
{
    if (a.rows() != b.rows() || a.cols() != b.cols()) {
        return ::testing::AssertionFailure() << "shapes differ";
    }
    if (a.size() == 0) {
        return ::testing::AssertionSuccess();
    }
    const fp_t err = (a - b).cwiseAbs().maxCoeff();
    if (err <= tol * scale) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "max error " << err << " > " << tol << " * " << scale;
}

// ---------------------------------------------------------------------------
// Products against the full matrix, and the momenta's covariance: each
// product to rounding against the dense expression of inv_mass_matrix(),
// whose structure is checked on its own (the scaled matrix has eigenpairs
// (l_j, u_j) and leaves the complement of U alone). The momenta are a linear
// map T of the normals, read off column by column; their covariance T T' is
// M exactly when T' M^-1 T = I.

struct product_case_t {
    const char* name;
    Eigen::Index d;
    Eigen::Index k;
};

class LowRankProducts : public ::testing::TestWithParam<product_case_t> {};

TEST_P(LowRankProducts, MatchTheFullMatrix)
{
    const product_case_t c = GetParam();
    rand_engine_t eng(static_cast<unsigned>(1000 * c.d + c.k));
    const parts_t p = random_parts(eng, c.d, c.k);
    const metric_t m = metric_t::low_rank(p.scale, p.vectors, p.values);
    ASSERT_EQ(m.kind(), metric_kind_t::low_rank);
    ASSERT_EQ(m.size(), c.d);
    EXPECT_TRUE(same(m.low_rank_scale(), p.scale));
    EXPECT_TRUE(same(m.low_rank_values(), p.values));
    EXPECT_EQ(m.low_rank_vectors(), p.vectors);
    EXPECT_EQ(m.inv_mass_diag().size(), 0);
    EXPECT_EQ(m.inv_mass().size(), 0);

    const Mat_t sigma = m.inv_mass_matrix();
    const ColVec_t sd = p.scale.cwiseSqrt();
    const Mat_t scaled = sd.cwiseInverse().asDiagonal() * sigma * sd.cwiseInverse().asDiagonal();
    const fp_t big = sigma.cwiseAbs().maxCoeff();
    EXPECT_TRUE(close(sigma, sigma.transpose(), 1e-15, big));
    EXPECT_TRUE(close(scaled * p.vectors, p.vectors * p.values.asDiagonal(), 1e-12, 30.0));
    const Mat_t complement = Mat_t::Identity(c.d, c.d) - p.vectors * p.vectors.transpose();
    EXPECT_TRUE(close(scaled * complement, complement, 1e-12, 30.0));

    ColVec_t vel, work, pos_out, scratch;
    for (int trial = 0; trial < 5; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const ColVec_t mntm = normals(eng, c.d);
        const ColVec_t pos = normals(eng, c.d);
        const ColVec_t want = sigma * mntm;
        const fp_t scale = big * mntm.cwiseAbs().sum();
        m.velocity(mntm, vel);
        EXPECT_TRUE(close(vel, want, 1e-14, scale));
        m.drift(0.3, pos, mntm, pos_out, scratch);
        EXPECT_TRUE(close(pos_out, pos + 0.3 * want, 1e-14, 1.0 + scale));
        EXPECT_NEAR(m.kinetic_energy(mntm, work), 0.5 * mntm.dot(want), 1e-13 * scale * mntm.norm());
        EXPECT_TRUE(close(work, want, 1e-14, scale));
    }

    Mat_t T(c.d, c.d);
    ColVec_t col;
    for (Eigen::Index j = 0; j < c.d; ++j) {
        m.momentum_from_normals(ColVec_t(ColVec_t::Unit(c.d, j)), col);
        T.col(j) = col;
    }
    // T' M^-1 T = I through the metric's own velocity: (velocity of T) is
    // M^-1 T, and round trips z -> p -> M^-1 p must whiten.
    Mat_t vel_T(c.d, c.d);
    for (Eigen::Index j = 0; j < c.d; ++j) {
        m.velocity(ColVec_t(T.col(j)), col);
        vel_T.col(j) = col;
    }
    EXPECT_TRUE(close(T.transpose() * vel_T, Mat_t::Identity(c.d, c.d), 1e-11, 1.0));
    EXPECT_TRUE(close(T * T.transpose() * sigma, Mat_t::Identity(c.d, c.d), 1e-10, 1.0));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LowRankProducts,
    ::testing::Values(product_case_t{"d1_k0", 1, 0}, product_case_t{"d1_k1", 1, 1},
                      product_case_t{"d5_k0", 5, 0}, product_case_t{"d5_k2", 5, 2},
                      product_case_t{"d5_full_rank", 5, 5}, product_case_t{"d40_k3", 40, 3},
                      product_case_t{"d300_k7", 300, 7}),
    case_name());

// With no direction the metric is the diagonal one, and every product has
// that metric's value to rounding (the diagonal's bits are its own).
TEST(LowRankProducts, RankZeroIsTheDiagonal)
{
    rand_engine_t eng(5);
    const ColVec_t scale = log_uniform(eng, 6);
    const metric_t lr = metric_t::low_rank(scale, Mat_t(6, 0), ColVec_t(0));
    const metric_t dg = metric_t::diag(scale);
    const ColVec_t mntm = normals(eng, 6);
    ColVec_t a, b, wa, wb;
    lr.velocity(mntm, a);
    dg.velocity(mntm, b);
    EXPECT_TRUE(close(a, b, 1e-15, b.cwiseAbs().maxCoeff()));
    lr.momentum_from_normals(mntm, a);
    dg.momentum_from_normals(mntm, b);
    EXPECT_TRUE(close(a, b, 1e-15, b.cwiseAbs().maxCoeff()));
    EXPECT_NEAR(lr.kinetic_energy(mntm, wa), dg.kinetic_energy(mntm, wb),
                1e-14 * dg.kinetic_energy(mntm, wb));
    EXPECT_TRUE(close(lr.inv_mass_matrix(), dg.inv_mass_matrix(), 1e-15, scale.maxCoeff()));
}

// ---------------------------------------------------------------------------
// Refusals: each names what is wrong.

struct refusal_case_t {
    const char* name;
    ColVec_t scale;
    Mat_t vectors;
    ColVec_t values;
    const char* fragment;
};

class LowRankRefusal : public ::testing::TestWithParam<refusal_case_t> {};

TEST_P(LowRankRefusal, IsInvalidArgumentNamingTheFault)
{
    const refusal_case_t& c = GetParam();
    try {
        metric_t::low_rank(c.scale, c.vectors, c.values);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
}

const Mat_t e1 = (Mat_t(3, 1) << 1.0, 0.0, 0.0).finished();
const Mat_t e12 = (Mat_t(3, 2) << 1.0, 0.0, 0.0, 1.0, 0.0, 0.0).finished();
const ColVec_t ones3 = ColVec_t::Ones(3);

INSTANTIATE_TEST_SUITE_P(
    Cases, LowRankRefusal,
    ::testing::Values(
        refusal_case_t{"empty_scale", ColVec_t(0), Mat_t(0, 0), ColVec_t(0), "scale is empty"},
        refusal_case_t{"zero_scale", vec({1.0, 0.0, 1.0}), e1, vec({2.0}), "scale entry 1"},
        refusal_case_t{"negative_scale", vec({1.0, 1.0, -2.0}), e1, vec({2.0}), "scale entry 2"},
        refusal_case_t{"nan_scale", vec({kNaN, 1.0, 1.0}), e1, vec({2.0}), "scale entry 0"},
        refusal_case_t{"inf_scale", vec({1.0, kInf, 1.0}), e1, vec({2.0}), "scale entry 1"},
        refusal_case_t{"vectors_wrong_rows", ones3, Mat_t::Identity(2, 1), vec({2.0}), "3 x k"},
        refusal_case_t{"more_vectors_than_rows", ones3, Mat_t::Zero(3, 4), ColVec_t::Ones(4), "k <= 3"},
        refusal_case_t{"fewer_values", ones3, e12, vec({2.0}), "one low-rank value per vector (2)"},
        refusal_case_t{"more_values", ones3, e1, vec({2.0, 3.0}), "one low-rank value per vector (1)"},
        refusal_case_t{"zero_value", ones3, e12, vec({2.0, 0.0}), "value 1 must be"},
        refusal_case_t{"inf_value", ones3, e12, vec({kInf, 2.0}), "value 0 must be"},
        refusal_case_t{"nan_vector", ones3, (Mat_t(3, 1) << 1.0, kNaN, 0.0).finished(), vec({2.0}),
                       "non-finite"},
        refusal_case_t{"not_unit", ones3, (Mat_t(3, 1) << 1.0, 1e-3, 0.0).finished(), vec({2.0}),
                       "not orthonormal"},
        refusal_case_t{"not_orthogonal", ones3, (Mat_t(3, 2) << 1.0, 0.6, 0.0, 0.8, 0.0, 0.0).finished(),
                       vec({2.0, 3.0}), "not orthonormal"}),
    case_name());

// Rounding within the tolerance is accepted.
TEST(LowRankRefusal, NearlyOrthonormalIsAccepted)
{
    const Mat_t u = (Mat_t(3, 1) << 1.0 + 1e-10, 0.0, 1e-10).finished();
    EXPECT_NO_THROW(metric_t::low_rank(ones3, u, vec({2.0})));
}

// ---------------------------------------------------------------------------
// Stationarity: chains of the multinomial NUTS kernel started from exact
// draws of a correlated Gaussian stay exact draws under a low-rank metric,
// whether it fits the target or points its directions wrong. 4000 chains
// of 3 steps; the end points' means and covariances as z-scores with the
// chains as independent batches.

struct lr_stationarity_case_t {
    const char* name;
    Eigen::Index rank;   // leading eigenvectors of the target's correlation
    bool invert_values;  // their values inverted: the worst fit of that rank
    fp_t scale_factor;   // the scale: the target's variances times this
    fp_t step_size;
};

class LowRankStationarity : public ::testing::TestWithParam<lr_stationarity_case_t> {};

TEST_P(LowRankStationarity, ExactDrawsStayExact)
{
    const lr_stationarity_case_t& c = GetParam();
    const gauss_t gauss = correlated_gauss(vec({1.0, 2.0, 0.5, 3.0, 1.5}), 0.8);
    const Eigen::Index d = gauss.size();
    const ColVec_t var = gauss.cov.diagonal();
    const ColVec_t inv_sd = var.cwiseSqrt().cwiseInverse();
    const sym_eigen_t eig = sym_eigen(inv_sd.asDiagonal() * gauss.cov * inv_sd.asDiagonal());
    // Eigen sorts ascending: the last columns are the leading directions.
    Mat_t vectors = eig.vectors.rightCols(c.rank);
    ColVec_t values = eig.values.tail(c.rank);
    if (c.invert_values) {
        values = values.cwiseInverse();
    }
    const metric_t metric = metric_t::low_rank(c.scale_factor * var, vectors, values);

    const kernel_t kernel(gauss.target(), nullptr);
    const int n_chains = 4000;
    Mat_t ends(n_chains, d);
    rand_engine_t exact_eng(17);
    mn::workspace_t work;
    for (int k = 0; k < n_chains; ++k) {
        state_t state = kernel.init(gauss.draw(exact_eng), rand_engine_t(500000 + static_cast<unsigned>(k)),
                                    c.step_size, metric);
        for (int it = 0; it < 3; ++it) {
            kernel.step(state, work);
        }
        ends.row(k) = state.pos.transpose();
    }
    EXPECT_TRUE(z_scores_within(moment_z_scores(ends, gauss.mu, gauss.cov, n_chains), 4.0));
}

INSTANTIATE_TEST_SUITE_P(
    Metrics, LowRankStationarity,
    ::testing::Values(lr_stationarity_case_t{"rank2_fits_the_target", 2, false, 1.0, 0.5},
                      lr_stationarity_case_t{"rank2_inverted_values", 2, true, 1.0, 0.3},
                      lr_stationarity_case_t{"rank4_scale_too_wide", 4, false, 3.0, 0.4},
                      lr_stationarity_case_t{"rank0_scale_too_narrow", 0, false, 0.3, 0.3}),
    case_name());

}  // namespace
