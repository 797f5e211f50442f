// Bound kinds, transforms, log-Jacobian and the diagonal dt/dx matrix.
#include <gtest/gtest.h>

#include <cmath>

#include "misc/determine_bounds_type.hpp"
#include "misc/inv_jacobian_adjust.hpp"
#include "misc/log_jacobian.hpp"
#include "misc/transform_vals.hpp"

namespace {

using mcmc::ColVec_t;
using mcmc::ColVecInt_t;
using mcmc::RowVec_t;

const double inf = mcmc::posinf;

ColVec_t vec1(double v)
{
    return ColVec_t::Constant(1, v);
}

ColVecInt_t kind1(int k)
{
    return ColVecInt_t::Constant(1, k);
}

struct kind_case {
    double lb, ub;
    // 1 means no finite bound, 2 a lower bound only, 3 an upper bound only, and 4 both.
    int kind;
};

class BoundKindTest : public ::testing::TestWithParam<kind_case> {};

TEST_P(BoundKindTest, ClassifiesFiniteBoundsOnly)
{
    const auto c = GetParam();
    EXPECT_EQ(mcmc::determine_bounds_type(true, 1, vec1(c.lb), vec1(c.ub))(0), c.kind);
    // With bounds switched off even finite values are ignored and the coordinate counts as
    // unbounded.
    EXPECT_EQ(mcmc::determine_bounds_type(false, 1, vec1(c.lb), vec1(c.ub))(0), 1);
}

// NaN is treated like a missing bound. The pair (2, 1) still counts as an interval, because
// classification does not look at the order of the bounds.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BoundKindTest,
    ::testing::Values(kind_case{-inf, inf, 1}, kind_case{NAN, NAN, 1}, kind_case{0.0, inf, 2},
                      kind_case{0.0, NAN, 2}, kind_case{-inf, 5.0, 3}, kind_case{NAN, 5.0, 3},
                      kind_case{0.0, 1.0, 4}, kind_case{2.0, 1.0, 4}));

TEST(BoundKind, UnboundedWithEmptyVectors)
{
    // Unbounded coordinates do not read the bound vectors, so empty ones are accepted in each of
    // the calls below.
    const ColVec_t empty;
    const ColVecInt_t kinds = mcmc::determine_bounds_type(false, 3, empty, empty);
    EXPECT_EQ(kinds, ColVecInt_t::Ones(3));
    const ColVec_t x = (ColVec_t(3) << 1.0, -2.0, 3.5).finished();
    EXPECT_EQ(mcmc::transform(x, kinds, empty, empty), x);
    EXPECT_EQ(mcmc::inv_transform(x, kinds, empty, empty), x);
    EXPECT_EQ(mcmc::log_jacobian(x, kinds, empty, empty), 0.0);
    EXPECT_EQ(mcmc::inv_jacobian_adjust(x, kinds, empty, empty), mcmc::Mat_t::Identity(3, 3));
}

TEST(Transform, IntervalMidpoint)
{
    const ColVec_t lb = vec1(0.0), ub = vec1(1.0);
    const ColVec_t t = mcmc::transform(vec1(0.5), kind1(4), lb, ub);
    // The midpoint is 0.5 from both ends, so the log of the ratio of the distances is zero.
    EXPECT_EQ(t(0), 0.0);
    EXPECT_EQ(mcmc::inv_transform(t, kind1(4), lb, ub)(0), 0.5);
    // At t = 0 the slope dx/dt is (1 - 0) / 4, so its logarithm is -log(4); the matrix below holds
    // the reciprocal, 4.
    EXPECT_EQ(mcmc::log_jacobian(t, kind1(4), lb, ub), -1.3862943611198906);
    EXPECT_EQ(mcmc::inv_jacobian_adjust(t, kind1(4), lb, ub)(0, 0), 4.0);
}

TEST(Transform, LowerBoundRoundTripMovesByTwoEps)
{
    const ColVec_t lb = vec1(0.0), ub = vec1(inf);
    const ColVec_t t = mcmc::transform(vec1(1.0), kind1(2), lb, ub);
    // The forward map is log(x - lb + eps), here log(1 + eps), which rounds to eps. The inverse
    // adds eps once more, giving 1 + 2 * eps.
    EXPECT_EQ(t(0), 2.2204460492503128e-16);
    EXPECT_EQ(mcmc::inv_transform(t, kind1(2), lb, ub)(0), 1.0000000000000004);
}

TEST(Transform, ValuesOnTheirBound)
{
    const ColVec_t t_low = mcmc::transform(vec1(0.0), kind1(2), vec1(0.0), vec1(inf));
    // The added eps keeps the logarithm finite on the bound: log(eps) is about -36.04. Coming back
    // gives 2 * eps, just inside. The upper bound below mirrors this with the opposite sign.
    EXPECT_EQ(t_low(0), -36.04365338911715);
    EXPECT_EQ(mcmc::inv_transform(t_low, kind1(2), vec1(0.0), vec1(inf))(0), 4.440892098500632e-16);

    const ColVec_t t_up = mcmc::transform(vec1(5.0), kind1(3), vec1(-inf), vec1(5.0));
    EXPECT_EQ(t_up(0), 36.04365338911715);
}

TEST(Transform, OutsideBoundIsNaN)
{
    // The distance to the bound is -1, and the logarithm of a negative number is NaN; values
    // outside are not clamped.
    EXPECT_TRUE(std::isnan(mcmc::transform(vec1(-1.0), kind1(2), vec1(0.0), vec1(inf))(0)));
    EXPECT_TRUE(std::isnan(mcmc::transform(vec1(6.0), kind1(3), vec1(-inf), vec1(5.0))(0)));
}

TEST(Transform, IntervalOverflowAndInfinities)
{
    const ColVec_t lb = vec1(-1.0), ub = vec1(3.0);
    const double eps = mcmc::eps_dbl;
    // exp(800) overflows, so the inverse map falls back to the upper end less eps. The
    // log-Jacobian survives because it works with logarithms: log(4) + 800 - 2 * 800. The diagonal
    // entry divides infinity by infinity and becomes NaN.
    EXPECT_EQ(mcmc::inv_transform(vec1(800.0), kind1(4), lb, ub)(0), 3.0 - eps);
    EXPECT_EQ(mcmc::log_jacobian(vec1(800.0), kind1(4), lb, ub), std::log(4.0) - 800.0);
    EXPECT_TRUE(std::isnan(mcmc::inv_jacobian_adjust(vec1(800.0), kind1(4), lb, ub)(0, 0)));
    EXPECT_EQ(mcmc::inv_transform(vec1(-inf), kind1(4), lb, ub)(0), -1.0 + eps);
    EXPECT_EQ(mcmc::inv_transform(vec1(inf), kind1(4), lb, ub)(0), 3.0 - eps);
}

TEST(Transform, NonFiniteOneSided)
{
    const double eps = mcmc::eps_dbl;
    // A one-sided result that is not finite is replaced by the point eps inside the finite bound.
    EXPECT_EQ(mcmc::inv_transform(vec1(NAN), kind1(2), vec1(1.0), vec1(inf))(0), 1.0 + eps);
    EXPECT_EQ(mcmc::inv_transform(vec1(-inf), kind1(3), vec1(-inf), vec1(2.0))(0), 2.0 - eps);
}

// A NaN chain value in an interval coordinate has no meaningful place in the
// interval: it comes back as NaN.
TEST(Transform, NaNInIntervalStaysNaN)
{
    EXPECT_TRUE(std::isnan(mcmc::inv_transform(vec1(NAN), kind1(4), vec1(0.0), vec1(1.0))(0)));
    EXPECT_TRUE(std::isnan(mcmc::log_jacobian(vec1(NAN), kind1(4), vec1(0.0), vec1(1.0))));
}

TEST(Transform, RowFormMatchesColumnForm)
{
    const ColVecInt_t kinds = (ColVecInt_t(4) << 1, 2, 3, 4).finished();
    const ColVec_t lb = (ColVec_t(4) << -inf, 0.0, -inf, -2.0).finished();
    const ColVec_t ub = (ColVec_t(4) << inf, inf, 1.0, 2.0).finished();
    const ColVec_t t = (ColVec_t(4) << 0.3, -1.2, 2.5, 0.7).finished();
    const RowVec_t row = t.transpose();
    EXPECT_EQ(mcmc::inv_transform(row, kinds, lb, ub), mcmc::inv_transform(t, kinds, lb, ub).transpose());
}

TEST(Transform, JacobianTermsPerKind)
{
    const ColVecInt_t kinds = (ColVecInt_t(3) << 2, 3, 4).finished();
    const ColVec_t lb = (ColVec_t(3) << 0.0, -inf, 0.0).finished();
    const ColVec_t ub = (ColVec_t(3) << inf, 0.0, 2.0).finished();
    const ColVec_t t = (ColVec_t(3) << 0.5, 0.25, 1.0).finished();
    const double e = std::exp(1.0);
    // One term per kind: t for the lower bound, -t for the upper, and log(width) + t - 2 * log(1 +
    // e^t) for the interval of width 2.
    const double expected = 0.5 + (-0.25) + ((1.0 + std::log(2.0)) - (std::log(e + 1) + std::log(e + 1)));
    EXPECT_DOUBLE_EQ(mcmc::log_jacobian(t, kinds, lb, ub), expected);

    const mcmc::Mat_t J = mcmc::inv_jacobian_adjust(t, kinds, lb, ub);
    // The matrix holds dt/dx. For a lower bound dx/dt is e^t, so the entry is e^-0.5; for an upper
    // bound dx/dt is e^-t, hence e^0.25 in the next check.
    EXPECT_DOUBLE_EQ(J(0, 0), std::exp(-0.5));
    EXPECT_DOUBLE_EQ(J(1, 1), std::exp(0.25));
    EXPECT_DOUBLE_EQ(J(2, 2), ((e + 1) * (e + 1)) / (2.0 * e));
    EXPECT_EQ(J(0, 1), 0.0);

    // dt/dx against a finite difference of the forward transform.
    const ColVec_t x = mcmc::inv_transform(t, kinds, lb, ub);
    for (int i = 0; i < 3; ++i) {
        ColVec_t xp = x, xm = x;
        // Tiny next to the distances from the bounds, since x is about (1.65, -0.78, 1.46), so
        // both shifted points stay inside and the logarithms stay defined.
        const double h = 1e-6;
        xp(i) += h;
        xm(i) -= h;
        const double fd = (mcmc::transform(xp, kinds, lb, ub)(i) - mcmc::transform(xm, kinds, lb, ub)(i)) / (2 * h);
        EXPECT_NEAR(J(i, i), fd, 1e-5 * std::abs(fd));
    }
}

}  // namespace
