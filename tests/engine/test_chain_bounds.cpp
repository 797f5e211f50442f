// Bounded chains: the chain moves in the unbounded space of the box
// transforms on the target plus its log-Jacobian. The pieces the chain adds
// to misc/ (the log-Jacobian's gradient, dx/dt) and the wrapped density's
// gradient are held to finite differences for every bound kind; draws come
// back in the caller's space as the inverse map of the unbounded ones;
// bad bounds and starts are refused; a bounded chain saves and restores
// exactly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcmc/chain.hpp"
#include "mcmc/methods.hpp"
#include "misc/determine_bounds_type.hpp"
#include "misc/log_jacobian.hpp"
#include "misc/transform_vals.hpp"
#include "sampler_test_support.hpp"

namespace {

using namespace quorvel_test;
using mcmc::ColVecInt_t;

// Central difference of f at t along coordinate i.
template <class F>
fp_t central_diff(F f, ColVec_t t, const Eigen::Index i, const fp_t h = 1e-6)
{
    // The vector is a copy, so the shifts do not reach the caller. The original entry is kept so
    // that the second point lies h below it, not below the first shifted point.
    const fp_t t0 = t(i);
    t(i) = t0 + h;
    const fp_t up = f(t);
    t(i) = t0 - h;
    const fp_t down = f(t);
    return (up - down) / (2 * h);
}

struct bound_case {
    const char* name;
    fp_t low, high;
};

// One coordinate of each kind, at points from deep in one tail to the other.
const std::vector<bound_case> kBoundCases = {
    {"none", -kInf, kInf},   {"lower", 0.5, kInf},    {"upper", -kInf, 2.0},
    {"interval", -1.0, 3.0}, {"narrow", 10.0, 10.001}};

class BoundKindPieces : public ::testing::TestWithParam<bound_case> {};

TEST_P(BoundKindPieces, DerivativesMatchFiniteDifferences)
{
    const bound_case c = GetParam();
    const ColVec_t low = vec({c.low}), high = vec({c.high});
    const ColVecInt_t kinds = mcmc::determine_bounds_type(true, 1, low, high);
    for (const fp_t t0 : {-6.0, -1.3, 0.0, 0.7, 5.0}) {
        const ColVec_t t = vec({t0});
        ColVec_t jac_grad, diag;
        // Takes no bounds, because the width of an interval enters the log-Jacobian as an added
        // constant and drops out of its gradient.
        mcmc::log_jacobian_grad(t, kinds, jac_grad);
        mcmc::jacobian_diag(t, kinds, low, high, diag);
        const fp_t fd_jac = central_diff(
            [&](const ColVec_t& u) { return mcmc::log_jacobian(u, kinds, low, high); }, t, 0);
        const fp_t fd_map = central_diff(
            [&](const ColVec_t& u) { return mcmc::inv_transform(u, kinds, low, high)(0); }, t, 0);
        EXPECT_NEAR(jac_grad(0), fd_jac, 1e-7) << "t = " << t0;
        // The narrow interval has slopes near 2.5e-6 at t = -6 while x is about 10. Rounding of
        // some 1e-15 in x divided by 2e-6 is about 1e-9, so a purely relative tolerance would be
        // too tight there.
        EXPECT_NEAR(diag(0), fd_map, 1e-6 * std::abs(fd_map) + 1e-9) << "t = " << t0;
        // dx/dt is the exponential of the log-Jacobian.
        EXPECT_NEAR(std::log(diag(0)), mcmc::log_jacobian(t, kinds, low, high), 1e-9);
    }
}

TEST(BoundKindPieces, IntervalFarTailsStayFinite)
{
    const ColVec_t low = vec({-1.0}), high = vec({3.0});
    const ColVecInt_t kinds = mcmc::determine_bounds_type(true, 1, low, high);
    // exp(800) overflows, so the slope written plainly as e^t / (1 + e^t)^2 would be infinity over
    // infinity. This checks that jacobian_diag avoids that form in the tails.
    for (const fp_t t0 : {-800.0, 800.0}) {
        ColVec_t jac_grad, diag;
        mcmc::log_jacobian_grad(vec({t0}), kinds, jac_grad);
        mcmc::jacobian_diag(vec({t0}), kinds, low, high, diag);
        EXPECT_TRUE(std::isfinite(diag(0))) << t0;
        // The gradient for an interval is 1 - 2 * e^t / (1 + e^t), which tends to 1 far to the
        // left and to -1 far to the right.
        EXPECT_EQ(jac_grad(0), t0 < 0 ? 1.0 : -1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, BoundKindPieces, ::testing::ValuesIn(kBoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A correlated Gaussian on three coordinates, so that every entry of the
// chain-space gradient mixes the others.
const grad_log_kernel_t& gauss3()
{
    // Built on the first call and shared afterwards, so the returned reference stays valid for the
    // rest of the program.
    static const grad_log_kernel_t t = [] {
        Mat_t cov(3, 3);
        cov << 1.0, 0.3, -0.2, 0.3, 2.0, 0.4, -0.2, 0.4, 1.5;
        return gaussian_target(vec({0.8, 1.2, -0.5}), cov);
    }();
    return t;
}

mcmc::chain_config_t bounded_config(const std::string& method, const ColVec_t& low,
                                    const ColVec_t& high, const std::uint64_t tune = 50)
{
    mcmc::chain_config_t config = mcmc::config_for(mcmc::find_method(method), tune, {});
    config.lower_bounds = low;
    config.upper_bounds = high;
    return config;
}

// Lower, interval, upper.
const ColVec_t kLow = vec({0.0, -1.0, -kInf});
const ColVec_t kHigh = vec({kInf, 4.0, 1.0});
// Strictly inside the box in each coordinate, as chain creation requires: 0 < 0.7, -1 < 1 < 4 and
// 0.2 < 1.
const ColVec_t kStart = vec({0.7, 1.0, 0.2});

TEST(BoundedTarget, ValueAndGradientInTheChainSpace)
{
    // The chain is not run here. It supplies the bounds through which bounded_target wraps the
    // target.
    const auto chain = mcmc::chain_t::create(bounded_config("nuts", kLow, kHigh), kStart, 1);
    const ColVecInt_t kinds = mcmc::determine_bounds_type(true, 3, kLow, kHigh);
    const auto value = [&](const ColVec_t& t) {
        return chain->bounded_target(gauss3(), nullptr, t, nullptr);
    };
    for (const ColVec_t& t : {vec({0.0, 0.0, 0.0}), vec({-2.0, 1.5, 0.8}), vec({1.2, -3.0, -2.5})}) {
        // The value is the target at the mapped point plus the log-Jacobian.
        const ColVec_t x = mcmc::inv_transform(t, kinds, kLow, kHigh);
        EXPECT_EQ(value(t), gauss3()(x, nullptr, nullptr) + mcmc::log_jacobian(t, kinds, kLow, kHigh));
        ColVec_t grad(3);
        // Asking for the gradient must not change the value, not even in the last bit.
        EXPECT_EQ(chain->bounded_target(gauss3(), nullptr, t, &grad), value(t));
        for (Eigen::Index i = 0; i < 3; ++i) {
            // By the chain rule each entry is the target's gradient at x times dx/dt, plus the
            // log-Jacobian's gradient. The tolerance grows with the entry, since a finite
            // difference loses accuracy on large slopes.
            EXPECT_NEAR(grad(i), central_diff(value, t, i), 1e-6 * (1 + std::abs(grad(i))))
                << "entry " << i << " at t = " << t.transpose();
        }
    }
}

TEST(BoundedTarget, PointsMappedOntoABoundAreOutsideTheSupport)
{
    // Interval (0, 1) and lower bound 1000: at t = 40 the interval's map
    // rounds to 1 + eps, at t = -40 the lower one's to 1000 itself.
    const auto chain = mcmc::chain_t::create(
        bounded_config("nuts", vec({0.0, 1000.0}), vec({1.0, kInf})), vec({0.5, 1001.0}), 1);
    int calls = 0;
    const grad_log_kernel_t counting = [&](const ColVec_t& x, ColVec_t* g, void*) {
        ++calls;
        if (g != nullptr) {
            g->setZero(x.size());
        }
        return 0.0;
    };
    for (const ColVec_t& t : {vec({40.0, 0.0}), vec({-40.0, 0.0}), vec({0.0, -40.0})}) {
        // Starts as NaN, so the zeros checked below can only have been written by the call.
        ColVec_t grad = vec({kNaN, kNaN});
        // A density of minus infinity makes a sampler reject the point, and the zero gradient
        // leaves the momentum finite on the way.
        EXPECT_EQ(chain->bounded_target(counting, nullptr, t, &grad), -kInf) << t.transpose();
        EXPECT_EQ(grad, vec({0.0, 0.0}));
        EXPECT_EQ(chain->bounded_target(counting, nullptr, t, nullptr), -kInf);
    }
    // The target must not be evaluated at a point on or beyond a bound, where it may be undefined.
    EXPECT_EQ(calls, 0);
    // Far out but still inside: the first coordinate is about 1e-13 below 1 and the second about
    // 2e-9 above 1000, both distinct from the bound in double precision. The target is then called
    // once.
    EXPECT_TRUE(std::isfinite(chain->bounded_target(counting, nullptr, vec({30.0, -20.0}), nullptr)));
    EXPECT_EQ(calls, 1);
}

TEST(BoundedTarget, RefusesANonFiniteTargetGradientAtTheCallersPoint)
{
    const auto chain = mcmc::chain_t::create(bounded_config("nuts", kLow, kHigh), kStart, 1);
    const grad_log_kernel_t bad = [](const ColVec_t&, ColVec_t* g, void*) {
        if (g != nullptr) {
            // The value returned is a finite 0, so the gradient is the one thing left to refuse.
            g->setConstant(kNaN);
        }
        return 0.0;
    };
    ColVec_t grad(3);
    try {
        chain->bounded_target(bad, nullptr, vec({0.0, 0.0, 0.0}), &grad);
        FAIL() << "not refused";
    } catch (const std::invalid_argument& e) {
        // x = T(0): 1 + eps above the lower bound 0, the interval's middle.
        EXPECT_NE(std::string(e.what()).find("gradient is not finite at the point"),
                  std::string::npos)
            << e.what();
        // The interval's middle is (-1 + 4) / 2 = 1.5. Finding it in the message shows that the
        // point is reported in the caller's space and not as t = 0.
        EXPECT_NE(std::string(e.what()).find("1.5"), std::string::npos) << e.what();
    }
}

struct run_out_t {
    // Flat arrays with one row per iteration: entry i of row k is at k * d + i, except in stats,
    // whose rows are as long as the list of stat names.
    std::vector<fp_t> draws, stats, unconstrained, divergence;
};

run_out_t run_chain(mcmc::chain_t& chain, const size_t n, const grad_log_kernel_t& target)
{
    const size_t d = static_cast<size_t>(chain.n_params());
    run_out_t out{std::vector<fp_t>(n * d), std::vector<fp_t>(n * mcmc::chain_t::stat_names().size()),
                  std::vector<fp_t>(n * d), std::vector<fp_t>(n * d)};
    // The chain writes through raw pointers, so the vectors must have their full size before this
    // call.
    chain.run(n, target, nullptr, out.draws.data(), out.stats.data(), nullptr,
              out.divergence.data(), out.unconstrained.data());
    return out;
}

class BoundedChain : public ::testing::TestWithParam<std::string> {};

TEST_P(BoundedChain, DrawsAreTheInverseMapOfTheChainsOwn)
{
    auto chain = mcmc::chain_t::create(bounded_config(GetParam(), kLow, kHigh), kStart, 3);
    const size_t n = 120;
    const run_out_t out = run_chain(*chain, n, gauss3());
    const ColVecInt_t kinds = mcmc::determine_bounds_type(true, 3, kLow, kHigh);
    for (size_t k = 0; k < n; ++k) {
        const ColVec_t t = Eigen::Map<const ColVec_t>(out.unconstrained.data() + 3 * k, 3);
        const ColVec_t x = Eigen::Map<const ColVec_t>(out.draws.data() + 3 * k, 3);
        // Compared by bits: a draw has to be exactly what the inverse map gives for the unbounded
        // row, not merely close to it.
        ASSERT_TRUE(mcmc::internal::same_bits(x, mcmc::inv_transform(t, kinds, kLow, kHigh))) << "row " << k;
        for (Eigen::Index i = 0; i < 3; ++i) {
            ASSERT_TRUE(kLow(i) < x(i) && x(i) < kHigh(i)) << "row " << k << " entry " << i;
        }
    }
}

TEST_P(BoundedChain, SavedAndRestoredGoesOnExactly)
{
    const mcmc::chain_config_t config = bounded_config(GetParam(), kLow, kHigh);
    // Same configuration, start and seed, so the two chains agree until one of them is saved.
    auto whole = mcmc::chain_t::create(config, kStart, 9);
    auto first = mcmc::chain_t::create(config, kStart, 9);
    const run_out_t all = run_chain(*whole, 80, gauss3());
    run_chain(*first, 50, gauss3());
    auto restored = mcmc::chain_t::restore(first->save());
    EXPECT_EQ(restored->config().lower_bounds, kLow);
    const run_out_t rest = run_chain(*restored, 30, gauss3());
    for (size_t k = 0; k < rest.draws.size(); ++k) {
        // The restored chain's row 0 is row 50 of the uninterrupted run, hence the offset of 50 *
        // 3 values.
        ASSERT_TRUE(mcmc::internal::same_bits(rest.draws[k], all.draws[50 * 3 + k])) << k;
    }
    // The restored chain's density is the bounded one.
    const auto both = restored->recheck_log_density(gauss3(), nullptr);
    ASSERT_TRUE(both.has_value());
    // Exact equality, which would fail if the restored chain evaluated the density without its
    // bounds or their Jacobian term.
    EXPECT_EQ(both->first, both->second);
}

INSTANTIATE_TEST_SUITE_P(Methods, BoundedChain,
                         ::testing::Values("nuts", "mala", "rwmh", "hmc", "nuts-slice"),
                         [](const auto& info) {
                             std::string name = info.param;
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "nuts-slice" becomes "nuts_slice".
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(BoundedChain, DivergenceStartsAreInTheCallersSpace)
{
    // Steps far too large: most iterations diverge.
    for (const std::string method : {"nuts", "hmc"}) {
        // The last argument sets tuning to 0, so that nothing adapts the step of 40 down to a
        // workable size.
        mcmc::chain_config_t config = bounded_config(method, kLow, kHigh, 0);
        config.step_size = 40.0;
        auto chain = mcmc::chain_t::create(config, kStart, 5);
        const size_t n = 40;
        const run_out_t out = run_chain(*chain, n, gauss3());
        const auto& names = mcmc::chain_t::stat_names();
        const size_t n_stats = names.size();
        // Looks the column up by name, so adding or reordering stats does not break the test.
        const size_t diverging = static_cast<size_t>(
            std::find(names.begin(), names.end(), "diverging") - names.begin());
        size_t n_diverging = 0;
        for (size_t k = 0; k < n; ++k) {
            // Rows without a divergence have no starting point to check and are passed over.
            if (out.stats[k * n_stats + diverging] == 0.0) {
                continue;
            }
            ++n_diverging;
            for (Eigen::Index i = 0; i < 3; ++i) {
                const fp_t x = out.divergence[3 * k + static_cast<size_t>(i)];
                ASSERT_TRUE(kLow(i) < x && x < kHigh(i)) << method << " row " << k;
            }
        }
        // Without this the bounds check above could pass with no diverging row at all.
        EXPECT_GT(n_diverging, 0u) << method;
    }
}

TEST(BoundedChain, UnboundedChainsKeepTheirRecordAndDraws)
{
    const mcmc::chain_config_t plain = mcmc::config_for(mcmc::find_method("nuts"), 20, {});
    auto chain = mcmc::chain_t::create(plain, kStart, 4);
    const run_out_t out = run_chain(*chain, 10, gauss3());
    // Without bounds the two spaces are the same, so both buffers must hold equal values.
    EXPECT_EQ(out.draws, out.unconstrained);
    for (const auto& field : chain->save()) {
        EXPECT_NE(field.first, "lower_bounds");
        EXPECT_NE(field.first, "upper_bounds");
    }
}

struct refusal_case {
    const char* name;
    ColVec_t low, high, x0;
    // A fragment the exception text has to contain, so that a case cannot pass by being refused
    // for some other reason.
    const char* says;
};

class BoundsRefused : public ::testing::TestWithParam<refusal_case> {};

TEST_P(BoundsRefused, AtCreateAndRestore)
{
    const refusal_case c = GetParam();
    const mcmc::chain_config_t config = bounded_config("nuts", c.low, c.high);
    const auto expect_refused = [&](auto&& make, const char* where) {
        try {
            make();
            // Records the failure without leaving the test, so the restore check still runs when
            // create wrongly succeeds.
            ADD_FAILURE() << where << ": not refused";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
                << where << ": " << e.what();
        }
    };
    expect_refused([&] { mcmc::chain_t::create(config, c.x0, 1); }, "create");
    // A record of a good chain, its bounds swapped for the bad ones.
    auto good = mcmc::chain_t::create(
        bounded_config("nuts", vec({0.0, -1.0}), vec({kInf, 1.0})), vec({0.5, 0.0}), 1);
    // Starting from a valid record leaves the swapped fields as the reason for a refusal. Fields
    // are found by name, so their order in the record does not matter.
    mcmc::chain_record_t record = good->save();
    for (auto& field : record) {
        if (field.first == "lower_bounds") {
            field.second.emplace<ColVec_t>(c.low);
        } else if (field.first == "upper_bounds") {
            field.second.emplace<ColVec_t>(c.high);
        } else if (field.first == "x0") {
            // The start is swapped as well, otherwise the cases with a bad start would not reach
            // restore.
            field.second.emplace<ColVec_t>(c.x0);
        }
    }
    expect_refused([&] { mcmc::chain_t::restore(record); }, "restore");
}

// The comparisons are strict: equal bounds (1, 1) are refused, and so is a start lying exactly on
// its bound. Messages count coordinates from zero. The wrong-length case gives one pair of bounds
// for two parameters.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoundsRefused,
    ::testing::Values(
        refusal_case{"wrong_length", vec({0.0}), vec({1.0}), vec({0.5, 0.5}), "one lower and one"},
        refusal_case{"nan", vec({0.0, kNaN}), vec({1.0, 1.0}), vec({0.5, 0.5}), "NaN"},
        refusal_case{"out_of_order", vec({0.0, 1.0}), vec({1.0, 1.0}), vec({0.5, 0.5}),
                     "coordinate 1 are (1, 1)"},
        refusal_case{"lower_inf", vec({0.0, kInf}), vec({1.0, kInf}), vec({0.5, 0.5}),
                     "must lie below"},
        refusal_case{"start_outside", vec({0.0, 0.0}), vec({1.0, kInf}), vec({0.5, -0.5}),
                     "coordinate 1 is -0.5, not strictly inside"},
        refusal_case{"start_on_bound", vec({0.0, 0.0}), vec({1.0, kInf}), vec({1.0, 0.5}),
                     "coordinate 0 is 1, not strictly inside"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoundedWarmStart, RefusesAnEarlierChainOfOtherBounds)
{
    auto earlier = mcmc::chain_t::create(bounded_config("nuts", kLow, kHigh), kStart, 2);
    run_chain(*earlier, 60, gauss3());
    // Carries the adapted state along with the bounds it was learned under, which is what lets
    // warm_start notice a mismatch.
    const mcmc::chain_record_t adapted = earlier->adaptation();
    // Its position comes back in the caller's space, inside the bounds.
    bool found = false;
    for (const auto& field : adapted) {
        if (field.first == "pos") {
            const ColVec_t& pos = std::get<ColVec_t>(field.second);
            EXPECT_TRUE(pos(0) > 0.0 && pos(1) > -1.0 && pos(1) < 4.0 && pos(2) < 1.0);
            found = true;
        }
    }
    // Guards the loop: had the record no "pos" field, the check inside would be skipped without a
    // failure.
    EXPECT_TRUE(found);
    // Same bounds: goes on.
    EXPECT_NO_THROW(mcmc::chain_t::warm_start(adapted, bounded_config("nuts", kLow, kHigh, 10),
                                              kStart, 3));
    // Differs from kHigh in one number, 4 against 5. Even that changes the map to the unbounded
    // space, so the earlier tuning would belong to a different density.
    const ColVec_t other_high = vec({kInf, 5.0, 1.0});
    // Two mismatches in turn: another box, then no bounds at all. The reverse case, a bounded
    // chain following an unbounded one, comes last.
    for (const mcmc::chain_config_t& config :
         {bounded_config("nuts", kLow, other_high, 10),
          mcmc::config_for(mcmc::find_method("nuts"), 10, {})}) {
        EXPECT_THROW(mcmc::chain_t::warm_start(adapted, config, kStart, 3), std::invalid_argument);
    }
    // An unbounded earlier chain, a bounded new one.
    auto plain = mcmc::chain_t::create(mcmc::config_for(mcmc::find_method("nuts"), 20, {}),
                                       kStart, 2);
    run_chain(*plain, 20, gauss3());
    EXPECT_THROW(mcmc::chain_t::warm_start(plain->adaptation(),
                                           bounded_config("nuts", kLow, kHigh, 10), kStart, 3),
                 std::invalid_argument);
}

}  // namespace
