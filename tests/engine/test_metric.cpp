// The metric against the Eigen expressions it stands for, bit for bit: the
// O(d) products of its identity and diagonal matrices against the dense
// products they replace, and each kind's velocity, drift, momentum and
// kinetic energy, over dimensions that take different Eigen code paths (one
// row, packet tails, column blocks from 128 on) and inputs chosen to hit
// every rounding corner: signed zeros, subnormals, huge and tiny magnitudes,
// and a few infinities and NaNs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "linalg_support.hpp"
#include "mcmc/automala.hpp"
#include "mcmc/mala.hpp"
#include "mcmc/metric.hpp"
#include "mcmc/sampler_common.hpp"
#include "misc/inv_jacobian_adjust.hpp"
#include "stats/dmvnorm.hpp"

namespace {

using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;
using mcmc::metric_kind_t;
using mcmc::metric_t;
using product_t = mcmc::metric_t::product_t;
using quorvel_test::llt_t;
using quorvel_test::lu_inverse;

constexpr fp_t kInf = std::numeric_limits<fp_t>::infinity();
constexpr fp_t kNaN = std::numeric_limits<fp_t>::quiet_NaN();

::testing::AssertionResult same_bits(const ColVec_t& got, const ColVec_t& want)
{
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size();
    }
    for (Eigen::Index i = 0; i < got.size(); ++i) {
        if (std::memcmp(&got(i), &want(i), sizeof(fp_t)) != 0) {
            return ::testing::AssertionFailure()
                   << "entry " << i << ": " << got(i) << " and " << want(i) << " differ in bits";
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_bits(const fp_t got, const fp_t want)
{
    if (std::memcmp(&got, &want, sizeof(fp_t)) != 0) {
        return ::testing::AssertionFailure() << got << " and " << want << " differ in bits";
    }
    return ::testing::AssertionSuccess();
}

// A log density: the same bits, or NaN for NaN. Which of two NaNs a sum
// keeps is the compiler's choice of operand order, which already differs
// between two dense forms of one density (dmvnorm and the MALA density's own
// solve); a NaN rejects whatever its sign.
::testing::AssertionResult same_value_bits(const fp_t got, const fp_t want)
{
    if (std::isnan(want) && std::isnan(got)) {
        return ::testing::AssertionSuccess();
    }
    return same_bits(got, want);
}

// Values that stress the arithmetic; `wild` admits infinities and NaNs.
class value_source_t {
public:
    explicit value_source_t(unsigned seed) : eng_(seed) {}

    fp_t any(bool wild)
    {
        const int pick = std::uniform_int_distribution<int>(0, wild ? 99 : 95)(eng_);
        const fp_t sign = coin() ? 1.0 : -1.0;
        if (pick < 60) {
            return std::normal_distribution<fp_t>(0.0, 1.0)(eng_);
        }
        if (pick < 68) {
            return sign * 0.0;
        }
        if (pick < 76) {
            return sign * std::ldexp(uniform(), -1022 - exponent(1, 52));  // subnormal
        }
        if (pick < 84) {
            return sign * std::ldexp(1.0 + uniform(), exponent(900, 1023));
        }
        if (pick < 92) {
            return sign * std::ldexp(1.0 + uniform(), exponent(-1022, -900));
        }
        if (pick < 96) {
            return sign * std::ldexp(1.0 + uniform(), exponent(-60, 60));
        }
        return pick < 98 ? sign * kInf : kNaN;
    }

    // Mostly tame vectors; some with extreme entries, a few with non-finite ones.
    ColVec_t vector(Eigen::Index n)
    {
        const int mode = std::uniform_int_distribution<int>(0, 9)(eng_);
        ColVec_t v(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            v(i) = mode < 4 ? std::normal_distribution<fp_t>(0.0, 1.0)(eng_) : any(mode == 9);
        }
        return v;
    }

    // Step sizes: either sign (the trajectory runs both ways), extremes, and
    // rarely a non-finite one.
    fp_t factor()
    {
        const int mode = std::uniform_int_distribution<int>(0, 19)(eng_);
        if (mode < 12) {
            const fp_t log_size = std::normal_distribution<fp_t>(-1.0, 2.0)(eng_);
            return (coin() ? 1.0 : -1.0) * std::exp(log_size);
        }
        if (mode < 14) {
            return 1.0;
        }
        return any(mode == 19);
    }

    // A positive diagonal over a wide range, with repeated entries.
    ColVec_t positive_diag(Eigen::Index n)
    {
        const fp_t spread = coin() ? 3.0 : 60.0;
        ColVec_t d(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            d(i) = (i > 0 && uniform() < 0.2)
                       ? d(i - 1)
                       : std::exp(std::uniform_real_distribution<fp_t>(-spread, spread)(eng_));
        }
        return d;
    }

    bool coin() { return std::uniform_int_distribution<int>(0, 1)(eng_) == 1; }
    int exponent(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(eng_); }
    fp_t uniform() { return std::uniform_real_distribution<fp_t>(0.0, 1.0)(eng_); }

private:
    std::mt19937_64 eng_;
};

constexpr int kTrials = 240;

enum class matrix_case_t { identity, diagonal, dense };

struct case_t {
    Eigen::Index d;
    matrix_case_t which;
};

std::string case_name(const ::testing::TestParamInfo<case_t>& info)
{
    const char* names[] = {"identity_d", "diagonal_d", "dense_d"};
    return names[static_cast<int>(info.param.which)] + std::to_string(info.param.d);
}

class ProductBits : public ::testing::TestWithParam<case_t> {
protected:
    Mat_t make_precond(value_source_t& src) const
    {
        const Eigen::Index d = GetParam().d;
        switch (GetParam().which) {
            case matrix_case_t::identity:
                // The matrix a run without one gets.
                return mcmc::internal::select_precond_matrix(Mat_t(), d);
            case matrix_case_t::diagonal:
                return Mat_t(src.positive_diag(d).asDiagonal());
            case matrix_case_t::dense:
                break;
        }
        Mat_t A(d, d);
        for (Eigen::Index i = 0; i < A.size(); ++i) {
            A(i) = src.uniform() - 0.5;
        }
        return A * A.transpose() + Mat_t::Identity(d, d);
    }

    metric_kind_t expected_kind() const
    {
        switch (GetParam().which) {
            case matrix_case_t::identity:
                return metric_kind_t::identity;
            case matrix_case_t::diagonal:
                return metric_kind_t::diag;
            case matrix_case_t::dense:
                break;
        }
        return GetParam().d == 1 ? metric_kind_t::diag : metric_kind_t::dense;
    }

    unsigned seed() const
    {
        return static_cast<unsigned>(GetParam().d * 7919 + static_cast<int>(GetParam().which));
    }
};

// What HMC and NUTS do with M^{-1} and chol(M), and what RWMH does with its
// scaled factor.
TEST_P(ProductBits, ProductsMatchTheDenseExpressions)
{
    value_source_t src(seed());
    const Eigen::Index d = GetParam().d;
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const Mat_t P = make_precond(src);
        const Mat_t inv = lu_inverse(P);
        const Mat_t chol = mcmc::internal::chol_lower(P);

        const metric_t metric = metric_t::from_mass(P);
        const product_t& fast_inv = metric.inv_mass_products();
        const product_t& fast_chol = metric.chol_products();
        ASSERT_EQ(fast_inv.shape(), expected_kind());
        ASSERT_EQ(fast_chol.shape(), expected_kind());

        for (const auto& [M, fast] :
             {std::make_pair(&inv, &fast_inv), std::make_pair(&chol, &fast_chol)}) {
            const ColVec_t v = src.vector(d);
            const ColVec_t x = src.vector(d);
            const fp_t a = src.factor();
            ColVec_t out(d);

            const ColVec_t plain = *M * v;
            fast->mul(v, out);
            ASSERT_TRUE(same_bits(out, plain));

            const ColVec_t scaled = (a * *M) * v;
            fast->scaled_mul(a, v, out);
            ASSERT_TRUE(same_bits(out, scaled));

            ColVec_t stepped = x;
            stepped = stepped + (a * *M) * v;
            ColVec_t fast_stepped = x;
            fast->add_scaled_mul(a, v, fast_stepped);
            ASSERT_TRUE(same_bits(fast_stepped, stepped));

            const fp_t kinetic = mcmc::internal::kinetic_energy(v, *M);
            ASSERT_TRUE(same_bits(fast->half_quad(v, out), kinetic));

            // RWMH: the factor scaled once, then a plain product.
            const Mat_t S = a * *M;
            const ColVec_t moved = x + S * v;
            const ColVec_t S_diag = a * fast->diag().array();
            ColVec_t fast_moved = x;
            if (fast->shape() == metric_kind_t::dense
                || !mcmc::internal::diag_add_scaled_mul(S_diag, 1.0, v, fast_moved)) {
                fast_moved.noalias() += S * v;
            }
            ASSERT_TRUE(same_bits(fast_moved, moved));
        }
    }
}

// MALA's drift and proposal density: the O(d) mean against the dense
// expression, and the density with its diagonal solve against dmvnorm on
// h^2 P, which factorises afresh.
TEST_P(ProductBits, MalaMeanAndDensityMatchTheDenseForms)
{
    value_source_t src(seed() + 2);
    const Eigen::Index d = GetParam().d;
    // dmvnorm factorises every time; fewer trials keep the large cases quick.
    const int n_trials = d > 64 ? kTrials / 6 : kTrials;
    for (int trial = 0; trial < n_trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        Mat_t P = make_precond(src);
        // A diagonal that does not grow down it factorises without column
        // swaps, which is what the O(d) solve needs.
        const bool sorted = GetParam().which == matrix_case_t::diagonal && src.coin();
        if (sorted) {
            ColVec_t diag = P.diagonal();
            std::sort(diag.data(), diag.data() + d, [](fp_t a, fp_t b) { return a > b; });
            P = diag.asDiagonal();
        }
        const fp_t h = src.coin() ? std::fabs(src.factor()) : std::exp(src.uniform() - 2.0);
        const ColVec_t g = src.vector(d);
        const mcmc::grad_log_kernel_t target = [&g](const ColVec_t&, ColVec_t* grad, void*) {
            if (grad) {
                *grad = g;
            }
            return 0.0;
        };
        const mcmc::internal::mala_mean_fn mean_fn(target, mcmc::internal::bounds_info_t(), P);

        const ColVec_t x = src.vector(d);
        ColVec_t mean(d);
        mean_fn.mean_into(x, nullptr, h, mean);
        ASSERT_TRUE(same_bits(mean, mean_fn(x, nullptr, h, nullptr)));

        const mcmc::internal::mala_prop_density_t density(h, P);
        // Pivots below eps * d of the largest count as zero (rank deficient).
        const ColVec_t cov_diag = (h * h * P).diagonal();
        const bool tame = std::isnormal(h * h) && cov_diag.allFinite()
                          && (cov_diag.array() >= 1e-290).all()
                          && cov_diag.minCoeff() > 4.0 * d * mcmc::eps_dbl * cov_diag.maxCoeff();
        if ((GetParam().which == matrix_case_t::identity || sorted) && tame) {
            ASSERT_TRUE(density.diagonal_solve());
        }
        for (int k = 0; k < 4; ++k) {
            const ColVec_t y = k == 0 ? x : src.vector(d);
            const ColVec_t mu = k == 1 ? mean : src.vector(d);
            ASSERT_TRUE(same_value_bits(density.log_density(y, mu),
                                        mcmc::stats_mcmc::dmvnorm(y, mu, h * h * P, true)));
        }
    }
}

// autoMALA's momentum density and position step with its factor M = chol(P)
// against the dense triangular solve and the Cholesky solve of M.
TEST_P(ProductBits, AutomalaSolvesMatchTheDenseForms)
{
    value_source_t src(seed() + 3);
    const Eigen::Index d = GetParam().d;
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const Mat_t M = mcmc::internal::chol_lower(make_precond(src));
        const metric_t metric = metric_t::from_mass_factor(M);
        for (int k = 0; k < 4; ++k) {
            const ColVec_t x = src.vector(d);
            const ColVec_t p = src.vector(d);
            const fp_t eps = src.factor();

            ASSERT_TRUE(same_value_bits(mcmc::internal::automala_momentum_log_density(metric, x),
                                        mcmc::internal::gaussian_log_density(x, M)));

            ColVec_t moved(d);
            ColVec_t scratch(d);
            metric.drift(eps, x, p, moved, scratch);
            ColVec_t moved_ref(d);
            moved_ref = x + eps * llt_t(M).solve(p);
            ASSERT_TRUE(same_bits(moved, moved_ref));
        }
    }
}

// The bounded momentum step: dt/dx as a diagonal vector against the dense
// matrix inv_jacobian_adjust builds, for chain-space points that make its
// entries overflow and underflow too.
class JacobianBits : public ::testing::TestWithParam<Eigen::Index> {};

TEST_P(JacobianBits, StepMatchesTheDenseMatrix)
{
    const Eigen::Index d = GetParam();
    value_source_t src(static_cast<unsigned>(d));
    mcmc::ColVecInt_t types(d);
    ColVec_t lower(d);
    ColVec_t upper(d);
    for (Eigen::Index i = 0; i < d; ++i) {
        types(i) = static_cast<int>(i % 4) + 1;
        lower(i) = -1.0 - static_cast<fp_t>(i);
        upper(i) = 2.0 + static_cast<fp_t>(i);
    }
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        ColVec_t t = src.vector(d);
        if (src.coin()) {
            t *= 800.0;  // exp(+-t) overflows and underflows
        }
        const ColVec_t g = src.vector(d);
        const ColVec_t p = src.vector(d);
        const fp_t h = src.factor();

        const Mat_t J = mcmc::inv_jacobian_adjust(t, types, lower, upper);
        const ColVec_t want = p + ((h * J) * g) / 2.0;

        ColVec_t J_diag(d);
        mcmc::inv_jacobian_diag(t, types, lower, upper, J_diag);
        ASSERT_TRUE(same_bits(J_diag, ColVec_t(J.diagonal())));

        ColVec_t scratch(d);
        ColVec_t got = p;
        if (mcmc::internal::diag_scaled_mul(J_diag, h, g, scratch)) {
            got.array() += scratch.array() / 2.0;
        } else {
            got = want;
        }
        ASSERT_TRUE(same_bits(got, want));
    }
}

const case_t kCases[] = {
    {1, matrix_case_t::identity},   {2, matrix_case_t::identity},   {3, matrix_case_t::identity},
    {4, matrix_case_t::identity},   {5, matrix_case_t::identity},   {7, matrix_case_t::identity},
    {8, matrix_case_t::identity},   {15, matrix_case_t::identity},  {16, matrix_case_t::identity},
    {17, matrix_case_t::identity},  {33, matrix_case_t::identity},  {100, matrix_case_t::identity},
    {257, matrix_case_t::identity}, {1, matrix_case_t::diagonal},   {2, matrix_case_t::diagonal},
    {3, matrix_case_t::diagonal},   {4, matrix_case_t::diagonal},   {5, matrix_case_t::diagonal},
    {7, matrix_case_t::diagonal},   {8, matrix_case_t::diagonal},   {15, matrix_case_t::diagonal},
    {16, matrix_case_t::diagonal},  {17, matrix_case_t::diagonal},  {33, matrix_case_t::diagonal},
    {100, matrix_case_t::diagonal}, {257, matrix_case_t::diagonal},
    // The dense path the fast forms fall back on, with its work buffers.
    {1, matrix_case_t::dense},      {2, matrix_case_t::dense},      {3, matrix_case_t::dense},
    {4, matrix_case_t::dense},      {5, matrix_case_t::dense},      {17, matrix_case_t::dense},
    {33, matrix_case_t::dense},
};

INSTANTIATE_TEST_SUITE_P(Dims, ProductBits, ::testing::ValuesIn(kCases), case_name);
INSTANTIATE_TEST_SUITE_P(Dims, JacobianBits,
                         ::testing::Values(1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 33, 100, 257));

// A dense matrix is left to the dense products, and a matrix with a single
// non-zero off the diagonal is dense.
TEST(ProductShape, OnlyExactZerosOffTheDiagonalMakeItDiagonal)
{
    Mat_t M = Mat_t::Identity(3, 3);
    EXPECT_EQ(product_t(M).shape(), metric_kind_t::identity);
    M(2, 2) = 2.0;
    EXPECT_EQ(product_t(M).shape(), metric_kind_t::diag);
    M(0, 1) = -0.0;
    EXPECT_EQ(product_t(M).shape(), metric_kind_t::diag);
    M(1, 0) = 1e-300;
    EXPECT_EQ(product_t(M).shape(), metric_kind_t::dense);
    M(1, 0) = 0.0;
    M(1, 1) = kInf;
    EXPECT_EQ(product_t(M).shape(), metric_kind_t::dense);
}

// Each way of making a metric, with what it was given: its velocity, drift,
// momentum and kinetic energy against the expression of that matrix. A
// metric given by a vector stands for the elementwise (diagonal-matrix)
// products, which keep the signs of zeros; one given by a full matrix for
// the dense products, whatever shape the matrix turns out to have.
enum class given_t { identity, diag, dense_inv_mass, mass, inv_mass, mass_factor };

struct metric_case_t {
    given_t given;
    matrix_case_t content;  // of the matrix handed over (unused for identity and diag)
    Eigen::Index d;
};

std::string metric_case_name(const ::testing::TestParamInfo<metric_case_t>& info)
{
    const char* given[] = {"identity", "diag", "dense", "from_mass", "from_inv_mass",
                           "from_mass_factor"};
    const char* content[] = {"_of_identity", "_of_diagonal", "_of_dense"};
    const metric_case_t& c = info.param;
    const bool by_vector = c.given == given_t::identity || c.given == given_t::diag;
    return std::string(given[static_cast<int>(c.given)])
           + (by_vector ? "" : content[static_cast<int>(c.content)]) + "_d" + std::to_string(c.d);
}

// The literal expressions of one metric.
struct literal_t {
    std::function<ColVec_t(const ColVec_t&)> velocity;
    std::function<ColVec_t(const ColVec_t&)> momentum;
    // Given a full M^-1: the classic kernels' 1/2 p' (M^-1 p), which picks
    // its NaN as that expression does; else 1/2 p'v.
    const Mat_t* inv_mass = nullptr;
};

class MetricBits : public ::testing::TestWithParam<metric_case_t> {};

TEST_P(MetricBits, MatchesTheExpressionOfWhatItWasGiven)
{
    const metric_case_t c = GetParam();
    value_source_t src(static_cast<unsigned>(c.d * 104729 + static_cast<int>(c.given) * 31
                                             + static_cast<int>(c.content)));
    const int n_trials = c.d > 64 ? 20 : 80;
    for (int trial = 0; trial < n_trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        Mat_t P;
        switch (c.content) {
            case matrix_case_t::identity:
                P = Mat_t::Identity(c.d, c.d);
                break;
            case matrix_case_t::diagonal:
                P = src.positive_diag(c.d).asDiagonal();
                break;
            case matrix_case_t::dense: {
                Mat_t A(c.d, c.d);
                for (Eigen::Index i = 0; i < A.size(); ++i) {
                    A(i) = src.uniform() - 0.5;
                }
                P = A * A.transpose() + Mat_t::Identity(c.d, c.d);
                // Exactly symmetric, as metric_t::dense asks.
                P = (0.5 * (P + P.transpose())).eval();
                break;
            }
        }

        metric_t metric;
        literal_t lit;
        const ColVec_t d = src.positive_diag(c.d);
        const Mat_t L = mcmc::internal::chol_lower(P);
        const Mat_t P_inv = lu_inverse(P);
        const llt_t mirrored(L);
        switch (c.given) {
            case given_t::identity:
                metric = metric_t::identity(c.d);
                lit.velocity = [](const ColVec_t& p) { return p; };
                lit.momentum = [](const ColVec_t& z) { return z; };
                break;
            case given_t::diag:
                metric = metric_t::diag(d);
                lit.velocity = [&d](const ColVec_t& p) { return ColVec_t(d.asDiagonal() * p); };
                lit.momentum = [&d](const ColVec_t& z) {
                    return ColVec_t(z.array() / d.array().sqrt());
                };
                break;
            case given_t::dense_inv_mass:
            case given_t::inv_mass:
                metric = c.given == given_t::inv_mass ? metric_t::from_inv_mass(P)
                                                      : metric_t::dense(P);
                lit.velocity = [&P](const ColVec_t& p) { return ColVec_t(P * p); };
                lit.inv_mass = &P;
                lit.momentum = [&L](const ColVec_t& z) {
                    return ColVec_t(L.transpose().triangularView<Eigen::Upper>().solve(z));
                };
                break;
            case given_t::mass:
                metric = metric_t::from_mass(P);
                lit.velocity = [&P_inv](const ColVec_t& p) { return ColVec_t(P_inv * p); };
                lit.inv_mass = &P_inv;
                lit.momentum = [&L](const ColVec_t& z) { return ColVec_t(L * z); };
                break;
            case given_t::mass_factor:
                metric = metric_t::from_mass_factor(L);
                lit.velocity = [&mirrored](const ColVec_t& p) {
                    return ColVec_t(mirrored.solve(p));
                };
                lit.momentum = [&L](const ColVec_t& z) { return ColVec_t(L * z); };
                break;
        }
        ASSERT_EQ(metric.size(), c.d);

        for (int k = 0; k < 4; ++k) {
            const ColVec_t p = src.vector(c.d);
            const ColVec_t pos = src.vector(c.d);
            const fp_t eps = src.factor();
            ColVec_t out(c.d);
            ColVec_t scratch(c.d);

            const ColVec_t vel = lit.velocity(p);
            metric.velocity(p, out);
            ASSERT_TRUE(same_bits(out, vel));

            metric.drift(eps, pos, p, out, scratch);
            ASSERT_TRUE(same_bits(out, ColVec_t(pos + eps * vel)));

            metric.momentum_from_normals(pos, out);
            ASSERT_TRUE(same_bits(out, lit.momentum(pos)));

            const fp_t kinetic = lit.inv_mass ? mcmc::internal::kinetic_energy(p, *lit.inv_mass)
                                              : 0.5 * p.dot(vel);
            ASSERT_TRUE(same_bits(metric.kinetic_energy(p, scratch), kinetic));
        }
    }
}

std::vector<metric_case_t> metric_cases()
{
    std::vector<metric_case_t> out;
    for (const Eigen::Index d : {1, 2, 4, 17, 130}) {
        out.push_back({given_t::identity, matrix_case_t::identity, d});
        out.push_back({given_t::diag, matrix_case_t::diagonal, d});
        for (const given_t g : {given_t::dense_inv_mass, given_t::mass, given_t::inv_mass,
                                given_t::mass_factor}) {
            for (const matrix_case_t m :
                 {matrix_case_t::identity, matrix_case_t::diagonal, matrix_case_t::dense}) {
                out.push_back({g, m, d});
            }
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, MetricBits, ::testing::ValuesIn(metric_cases()), metric_case_name);

}  // namespace
