// NUTS: the tree builder, the step-size search and the driver.
//
// Most checks are exact: the sampler's results are a pure function of the
// generator state, so hand-driven reproductions compare with EXPECT_EQ.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "linalg_support.hpp"
#include "mcmc/nuts_slice.hpp"
#include "mcmc/sampler_common.hpp"
#include "misc/interrupt.hpp"
#include "sampler_test_support.hpp"
#include "stats/rnorm.hpp"
#include "stats/runif.hpp"

namespace {

using namespace quorvel_test;
using mcmc::rand_engine_t;
using mcmc::internal::box_log_kernel_fn;
using mcmc::internal::bounds_info_t;
using mcmc::internal::kinetic_energy;
using mcmc::internal::leap_frog_fn;
using mcmc::internal::mntm_update_fn;

// ---------------------------------------------------------------- helpers

// The callables of an unbounded run with identity preconditioning. The
// counted pair goes to the code under test; the plain pair lets a test
// compute expected values without disturbing the counts.
struct kit_t {
    std::shared_ptr<call_log_t> calls = std::make_shared<call_log_t>();
    Mat_t inv_precond;
    box_log_kernel_fn box;
    leap_frog_fn leap;
    box_log_kernel_fn plain_box;
    leap_frog_fn plain_leap;

    kit_t(const grad_log_kernel_t& target, Eigen::Index n_vals)
        : inv_precond(Mat_t::Identity(n_vals, n_vals)),
          box(counted(target, calls), bounds_info_t{}),
          leap(mntm_update_fn(counted(target, calls), bounds_info_t{}), inv_precond),
          plain_box(target, bounds_info_t{}),
          plain_leap(mntm_update_fn(target, bounds_info_t{}), inv_precond)
    {
    }

    fp_t U(const ColVec_t& x) const
    {
        const fp_t u = -plain_box(x, nullptr, nullptr);
        return std::isfinite(u) ? u : kInf;
    }
    fp_t K(const ColVec_t& p) const { return kinetic_energy(p, inv_precond); }
};

struct state_t {
    ColVec_t x;
    ColVec_t p;
};

state_t leap_once(const kit_t& kit, const state_t& s, fp_t eps)
{
    state_t out = s;
    kit.plain_leap(eps, 1, out.x, out.p, nullptr);
    return out;
}

fp_t alpha_of(fp_t h_ref, fp_t h_new)
{
    const fp_t diff = h_ref - h_new;
    return std::exp(diff < 0.0 ? diff : 0.0);
}

struct tree_out_t {
    ColVec_t draw, draw_pos, draw_neg, mntm_pos, mntm_neg;
    size_t n_val = 99;
    size_t s_val = 99;
    fp_t alpha_val = kNaN;
    size_t n_alpha_val = 99;
};

tree_out_t build(const kit_t& kit, int dir, fp_t eps, fp_t log_rand_val, fp_t prev_U, fp_t prev_K,
                 const state_t& start, size_t depth, rand_engine_t& eng)
{
    tree_out_t t;
    mcmc::internal::nuts_build_tree(dir, eps, log_rand_val, prev_U, prev_K, start.x, start.p,
                                    kit.inv_precond, kit.box, kit.leap, depth, t.draw,
                                    t.draw_pos, t.draw_neg, t.mntm_pos, t.mntm_neg, t.n_val,
                                    t.s_val, t.alpha_val, t.n_alpha_val, eng, nullptr);
    return t;
}

// Number of outputs the generator moved from `before` to `after` (bounded
// search; returns max_steps + 1 when not found).
size_t outputs_between(rand_engine_t before, const rand_engine_t& after, size_t max_steps = 10000)
{
    for (size_t k = 0; k <= max_steps; ++k) {
        if (before == after) {
            return k;
        }
        before();
    }
    return max_steps + 1;
}

const state_t kStart2{vec({0.3, -0.2}), vec({1.0, 0.5})};

// Names a case of the trajectory direction: -1 backward, +1 forward.
std::string direction_name(const ::testing::TestParamInfo<int>& info)
{
    return info.param < 0 ? std::string("backward") : std::string("forward");
}

// ---------------------------------------------------------- tree: leaves

class NutsTreeLeaf : public ::testing::TestWithParam<int> {};

TEST_P(NutsTreeLeaf, DepthZeroIsOneLeapfrogStepWithBothEdgesOnIt)
{
    const int dir = GetParam();
    const kit_t kit(std_normal_target(), 2);
    const fp_t eps = 0.25;
    const state_t expected = leap_once(kit, kStart2, dir * eps);

    const fp_t prev_U = kit.U(kStart2.x);
    const fp_t prev_K = kit.K(kStart2.p);
    rand_engine_t eng(7);
    const rand_engine_t eng_before = eng;

    const tree_out_t t = build(kit, dir, eps, -(prev_U + prev_K) - 1.0, prev_U, prev_K, kStart2, 0, eng);

    EXPECT_TRUE(same(t.draw, expected.x));
    EXPECT_TRUE(same(t.draw_pos, expected.x));
    EXPECT_TRUE(same(t.draw_neg, expected.x));
    EXPECT_TRUE(same(t.mntm_pos, expected.p));
    EXPECT_TRUE(same(t.mntm_neg, expected.p));
    EXPECT_EQ(t.n_val, 1u);
    EXPECT_EQ(t.s_val, 1u);
    EXPECT_EQ(t.n_alpha_val, 1u);
    EXPECT_EQ(t.alpha_val, alpha_of(prev_U + prev_K, kit.U(expected.x) + kit.K(expected.p)));
    // A leaf draws nothing; it costs one leapfrog step and one value call.
    EXPECT_TRUE(eng == eng_before);
    EXPECT_EQ(kit.calls->with_grad, 2u);
    EXPECT_EQ(kit.calls->value_only, 1u);
}

INSTANTIATE_TEST_SUITE_P(BothDirections, NutsTreeLeaf, ::testing::Values(-1, 1), direction_name);

// The slice level is H_leaf - offset: a leaf above it by less than 1000 is
// outside the slice but keeps the tree going; 1000 or more stops the tree.
struct slice_case_t {
    const char* name;
    fp_t offset;  // how far the leaf's total energy lies above the slice level
    size_t n_val;
    size_t s_val;
};

class NutsTreeSlice : public ::testing::TestWithParam<slice_case_t> {};

TEST_P(NutsTreeSlice, LeafCountsAndStopFlagFollowItsEnergy)
{
    const slice_case_t c = GetParam();
    const kit_t kit(std_normal_target(), 2);
    const fp_t eps = 0.25;
    const state_t leaf = leap_once(kit, kStart2, eps);
    const fp_t h_leaf = kit.U(leaf.x) + kit.K(leaf.p);
    const fp_t log_rand_val = c.offset - h_leaf;

    rand_engine_t eng(1);
    const tree_out_t t = build(kit, 1, eps, log_rand_val, kit.U(kStart2.x), kit.K(kStart2.p), kStart2, 0, eng);

    EXPECT_EQ(t.n_val, c.n_val);
    EXPECT_EQ(t.s_val, c.s_val);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, NutsTreeSlice,
    ::testing::Values(slice_case_t{"below_level", -1.0, 1, 1},
                      slice_case_t{"on_level", 0.0, 1, 1},  // in the slice is non-strict
                      slice_case_t{"just_above", 0.5, 0, 1},
                      slice_case_t{"far_above", 999.5, 0, 1},
                      slice_case_t{"divergent", 1000.5, 0, 0},
                      slice_case_t{"very_divergent", 1e6, 0, 0}),
    case_name());

// ------------------------------------------- tree: stopping first halves

// A first half that stops ends its whole tree: no second half, no uniform.
struct stop_case_t {
    const char* name;
    fp_t leaf_log_density;  // returned everywhere but at the start point
    bool divergent_slice;   // slice level far below the leaf instead
};

class NutsTreeStop : public ::testing::TestWithParam<stop_case_t> {};

TEST_P(NutsTreeStop, StoppedFirstLeafBuildsNothingMoreAndDrawsNothing)
{
    const stop_case_t c = GetParam();
    const ColVec_t start_x = kStart2.x;
    const grad_log_kernel_t target = zero_grad_target([c, start_x](const ColVec_t& x) {
        if (x == start_x || c.divergent_slice) {
            return -0.5 * x.dot(x);
        }
        return c.leaf_log_density;
    });
    const kit_t kit(target, 2);
    const fp_t eps = 0.1;
    const fp_t prev_U = kit.U(kStart2.x);
    const fp_t prev_K = kit.K(kStart2.p);
    const fp_t log_rand_val = c.divergent_slice ? 5000.0 : -(prev_U + prev_K) - 1.0;

    rand_engine_t eng(3);
    const rand_engine_t eng_before = eng;
    const tree_out_t t = build(kit, 1, eps, log_rand_val, prev_U, prev_K, kStart2, 3, eng);

    const state_t leaf = leap_once(kit, kStart2, eps);
    EXPECT_TRUE(eng == eng_before);
    EXPECT_EQ(kit.calls->with_grad, 2u);
    EXPECT_EQ(kit.calls->value_only, 1u);
    EXPECT_EQ(t.n_val, 0u);
    EXPECT_EQ(t.s_val, 0u);
    EXPECT_EQ(t.n_alpha_val, 1u);
    EXPECT_TRUE(same(t.draw, leaf.x));
    EXPECT_TRUE(same(t.draw_pos, leaf.x));
    EXPECT_TRUE(same(t.draw_neg, leaf.x));
    if (c.divergent_slice) {
        EXPECT_EQ(t.alpha_val, alpha_of(prev_U + prev_K, kit.U(leaf.x) + kit.K(leaf.p)));
    } else {
        EXPECT_EQ(t.alpha_val, 0.0);  // impossible states never count as acceptable
    }
}

INSTANTIATE_TEST_SUITE_P(Causes, NutsTreeStop,
                         ::testing::Values(stop_case_t{"neg_inf_density", -kInf, false},
                                           stop_case_t{"nan_density", kNaN, false},
                                           stop_case_t{"pos_inf_density", kInf, false},
                                           stop_case_t{"divergent", 0.0, true}),
                         case_name());

// A leaf whose energy difference from the reference is NaN is a divergence:
// it counts 0 in the statistic (a plain exp(min(0, NaN)) would give 1 and
// push the adapted step size up), and it is neither in the slice nor lets
// the tree go on.
struct nan_leaf_case_t {
    const char* name;
    grad_log_kernel_t target;
    fp_t prev_U;        // the reference potential energy passed in
    fp_t log_rand_val;  // the slice level the driver would pass with it
    size_t n_val;
};

class NutsTreeNaNLeaf : public ::testing::TestWithParam<nan_leaf_case_t> {};

TEST_P(NutsTreeNaNLeaf, ContributesZeroToTheStatistic)
{
    const nan_leaf_case_t c = GetParam();
    const kit_t kit(c.target, 2);
    const fp_t eps = 0.25;
    const fp_t prev_K = kit.K(kStart2.p);

    // The case must really give a NaN difference.
    const state_t leaf = leap_once(kit, kStart2, eps);
    ASSERT_TRUE(std::isnan((c.prev_U + prev_K) - (kit.U(leaf.x) + kit.K(leaf.p))));

    rand_engine_t eng(4);
    const tree_out_t t = build(kit, 1, eps, c.log_rand_val, c.prev_U, prev_K, kStart2, 0, eng);
    EXPECT_EQ(t.alpha_val, 0.0);
    EXPECT_EQ(t.n_alpha_val, 1u);
    EXPECT_EQ(t.n_val, c.n_val);
    EXPECT_EQ(t.s_val, 0u);
}

// An overflowing force: the momentum, then the position, turn NaN.
grad_log_kernel_t nan_gradient_target()
{
    return [](const ColVec_t& x, ColVec_t* grad, void*) {
        if (grad) {
            *grad = ColVec_t::Constant(x.size(), kNaN);
        }
        return -0.5 * x.dot(x);
    };
}

// Density 0 everywhere: from a start of infinite energy (slice level -inf)
// to a leaf of infinite energy, inf - inf.
grad_log_kernel_t impossible_everywhere_target()
{
    return zero_grad_target([](const ColVec_t&) { return -kInf; });
}

INSTANTIATE_TEST_SUITE_P(
    Causes, NutsTreeNaNLeaf,
    ::testing::Values(nan_leaf_case_t{"nan_momentum", nan_gradient_target(), 0.065, -10.0, 0},
                      nan_leaf_case_t{"infinite_reference_and_leaf", impossible_everywhere_target(),
                                      kInf, -kInf, 1},
                      nan_leaf_case_t{"nan_reference", std_normal_target(), kNaN, kNaN, 0}),
    case_name());

// ------------------------------------------- tree: growth and draw order

class NutsTreeGrowth : public ::testing::TestWithParam<int> {};

// Depth 2 = four leaves in a row; the proposal is chosen by three uniforms in
// depth-first order: first half's, second half's, then the root's.
TEST_P(NutsTreeGrowth, DepthTwoFollowsTravelEdgeAndDrawOrder)
{
    const int dir = GetParam();
    const kit_t kit(std_normal_target(), 2);
    const fp_t eps = 1e-3;  // short path: every leaf in the slice, no U-turn
    const fp_t prev_U = kit.U(kStart2.x);
    const fp_t prev_K = kit.K(kStart2.p);
    const fp_t h_ref = prev_U + prev_K;

    std::vector<state_t> leaves;
    state_t s = kStart2;
    for (int i = 0; i < 4; ++i) {
        s = leap_once(kit, s, dir * eps);
        leaves.push_back(s);
    }
    fp_t alpha[4];
    for (int i = 0; i < 4; ++i) {
        alpha[i] = alpha_of(h_ref, kit.U(leaves[i].x) + kit.K(leaves[i].p));
    }

    std::vector<bool> picked(4, false);
    for (unsigned seed = 1; seed <= 24; ++seed) {
        rand_engine_t eng(seed);
        rand_engine_t hand = eng;
        const fp_t z1 = bmo::stats::runif(hand);
        const fp_t z2 = bmo::stats::runif(hand);
        const fp_t z3 = bmo::stats::runif(hand);
        const int first = z1 < 0.5 ? 1 : 0;
        const int second = z2 < 0.5 ? 3 : 2;
        const int expected = z3 < 0.5 ? second : first;
        picked[static_cast<size_t>(expected)] = true;

        kit.calls->with_grad = kit.calls->value_only = 0;
        const tree_out_t t = build(kit, dir, eps, -h_ref - 1.0, prev_U, prev_K, kStart2, 2, eng);

        EXPECT_TRUE(same(t.draw, leaves[static_cast<size_t>(expected)].x)) << "seed " << seed;
        EXPECT_TRUE(eng == hand) << "seed " << seed;
        EXPECT_EQ(t.n_val, 4u);
        EXPECT_EQ(t.s_val, 1u);
        EXPECT_EQ(t.n_alpha_val, 4u);
        EXPECT_EQ(t.alpha_val, (alpha[0] + alpha[1]) + (alpha[2] + alpha[3]));
        EXPECT_EQ(kit.calls->value_only, 4u);
        EXPECT_EQ(kit.calls->with_grad, 8u);

        // The earliest leaf in time is the backward edge.
        const state_t& near = leaves[0];
        const state_t& far = leaves[3];
        const state_t& fwd = dir > 0 ? far : near;
        const state_t& bwd = dir > 0 ? near : far;
        EXPECT_TRUE(same(t.draw_pos, fwd.x));
        EXPECT_TRUE(same(t.mntm_pos, fwd.p));
        EXPECT_TRUE(same(t.draw_neg, bwd.x));
        EXPECT_TRUE(same(t.mntm_neg, bwd.p));
    }
    // Otherwise the seeds would not tell a wrong draw order from the right one.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(picked[static_cast<size_t>(i)]) << "leaf " << i << " never expected";
    }
    // With so small a step the statistic is close to 1 per leaf.
    EXPECT_NEAR((alpha[0] + alpha[1] + alpha[2] + alpha[3]) / 4.0, 1.0, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(BothDirections, NutsTreeGrowth, ::testing::Values(-1, 1), direction_name);

// Outside the slice on both halves: the 0/0 choice keeps the first half's
// proposal, yet the root's uniform is still drawn.
TEST(NutsTree, EmptySliceKeepsFirstProposalButStillDraws)
{
    const kit_t kit(std_normal_target(), 2);
    const fp_t eps = 1e-3;
    const fp_t prev_U = kit.U(kStart2.x);
    const fp_t prev_K = kit.K(kStart2.p);
    const fp_t log_rand_val = -(prev_U + prev_K) + 500.0;  // above every leaf, not divergent

    rand_engine_t eng(11);
    const rand_engine_t before = eng;
    const tree_out_t t = build(kit, 1, eps, log_rand_val, prev_U, prev_K, kStart2, 1, eng);

    EXPECT_TRUE(same(t.draw, leap_once(kit, kStart2, eps).x));
    EXPECT_EQ(t.n_val, 0u);
    EXPECT_EQ(t.s_val, 1u);
    EXPECT_EQ(outputs_between(before, eng), 1u);
}

// 1-D standard normal from x = 1, p = 0 with step 1.5: the second leaf's
// momentum points back across the path, a U-turn.
TEST(NutsTree, UTurnStopsTreeAndItsParent)
{
    const kit_t kit(std_normal_target(), 1);
    const state_t start{vec({1.0}), vec({0.0})};
    const fp_t eps = 1.5;
    const state_t l1 = leap_once(kit, start, eps);
    const state_t l2 = leap_once(kit, l1, eps);
    ASSERT_GE((l2.x - l1.x).dot(l1.p), 0.0);
    ASSERT_LT((l2.x - l1.x).dot(l2.p), 0.0);

    const fp_t prev_U = kit.U(start.x);
    const fp_t prev_K = kit.K(start.p);
    const fp_t log_rand_val = -(prev_U + prev_K) - 10.0;

    rand_engine_t eng(5);
    rand_engine_t before = eng;
    const tree_out_t t1 = build(kit, 1, eps, log_rand_val, prev_U, prev_K, start, 1, eng);
    EXPECT_EQ(t1.n_val, 2u);
    EXPECT_EQ(t1.s_val, 0u);
    EXPECT_EQ(outputs_between(before, eng), 1u);

    // As the first half of a depth-2 tree it stops the parent: two leaves,
    // one uniform (the first half's), no second half.
    kit.calls->with_grad = kit.calls->value_only = 0;
    before = eng;
    const tree_out_t t2 = build(kit, 1, eps, log_rand_val, prev_U, prev_K, start, 2, eng);
    EXPECT_EQ(t2.n_val, 2u);
    EXPECT_EQ(t2.s_val, 0u);
    EXPECT_EQ(t2.n_alpha_val, 2u);
    EXPECT_EQ(kit.calls->value_only, 2u);
    EXPECT_EQ(outputs_between(before, eng), 1u);
    EXPECT_TRUE(same(t2.draw_pos, l2.x));
    EXPECT_TRUE(same(t2.draw_neg, l1.x));
}

// -------------------------------------------------- step-size search

class NutsStepSearch : public ::testing::TestWithParam<fp_t> {};

// The search only doubles, each trial costing one leapfrog step and one
// value call after the start's value call.
TEST_P(NutsStepSearch, NeverShrinksAndCountsItsTrials)
{
    const fp_t start_step = GetParam();
    const kit_t kit(gaussian_target_prec(vec({0.0, 0.0}), mat2(2.0, 0.5, 0.5, 1.0)), 2);

    const fp_t found = mcmc::internal::nuts_find_initial_step_size(
        kStart2.x, kStart2.p, kit.inv_precond, kit.box, kit.leap, nullptr, start_step);

    const fp_t doublings = std::log2(found / start_step);
    const fp_t k = std::round(doublings);
    EXPECT_GE(k, 0.0);
    EXPECT_NEAR(doublings, k, 1e-9);
    EXPECT_EQ(kit.calls->value_only, 1u + (static_cast<size_t>(k) + 1u));
    EXPECT_EQ(kit.calls->with_grad, 2u * (static_cast<size_t>(k) + 1u));
    if (k == 0.0) {
        EXPECT_EQ(found, std::exp(std::log(start_step)));
    }
}

INSTANTIATE_TEST_SUITE_P(StartSizes, NutsStepSearch,
                         ::testing::Values(1e-4, 1e-2, 0.3, 4.0, 50.0));

TEST(NutsStepSearchPath, TrialsContinueFromTheStateReached)
{
    const kit_t kit(std_normal_target(), 2);
    const fp_t start_step = 1e-3;
    const fp_t found = mcmc::internal::nuts_find_initial_step_size(
        kStart2.x, kStart2.p, kit.inv_precond, kit.box, kit.leap, nullptr, start_step);
    ASSERT_GT(found, 4 * start_step);

    // value_points[0] is the start; trial t is evaluated where a chain of
    // steps of sizes exp(log(s) + i ln 2), i = 0..t, ends.
    const auto& pts = kit.calls->value_points;
    ASSERT_GE(pts.size(), 3u);
    EXPECT_TRUE(same(pts[0], kStart2.x));
    fp_t log_step = std::log(start_step);
    state_t s = kStart2;
    for (size_t t = 1; t < pts.size(); ++t) {
        s = leap_once(kit, s, std::exp(log_step));
        EXPECT_TRUE(same(pts[t], s.x)) << "trial " << t;
        log_step = log_step + std::log(2.0);
    }
}

// A flat target never lowers the acceptance ratio: the doubling bound ends
// the search, and the step reached comes back.
TEST(NutsStepSearchPath, FlatTargetStopsAtDoublingBound)
{
    const kit_t kit(flat_target(), 2);
    const fp_t start_step = 0.5;
    const fp_t found = mcmc::internal::nuts_find_initial_step_size(
        kStart2.x, kStart2.p, kit.inv_precond, kit.box, kit.leap, nullptr, start_step);

    fp_t log_step = std::log(start_step);
    for (size_t i = 0; i < mcmc::internal::nuts_max_step_size_doublings; ++i) {
        log_step = log_step + std::log(2.0);
    }
    EXPECT_EQ(mcmc::internal::nuts_max_step_size_doublings, 100u);
    EXPECT_EQ(found, std::exp(log_step));
    EXPECT_NEAR(std::log2(found / start_step), 100.0, 1e-9);
    EXPECT_EQ(kit.calls->value_only, 1u + 101u);
}

struct search_stopped_t {};

// The search polls the stop check through its leapfrog steps. On a flat
// target it would make 101 trials (303 calls, a millisecond each); a check
// that throws 20 ms after its first poll ends it within a few calls.
TEST(NutsStepSearchPath, StopCheckEndsTheSearch)
{
    auto n_calls = std::make_shared<size_t>(0);
    const grad_log_kernel_t slow_flat = [n_calls](const ColVec_t& x, ColVec_t* grad, void*) {
        ++*n_calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (grad) {
            *grad = ColVec_t::Zero(x.size());
        }
        return 0.0;
    };
    const kit_t kit(slow_flat, 2);
    struct deadline_t {
        std::chrono::steady_clock::time_point at{};
        size_t n_checks = 0;
        static void check(void* data)
        {
            auto* self = static_cast<deadline_t*>(data);
            const auto now = std::chrono::steady_clock::now();
            if (self->n_checks++ == 0) {
                self->at = now + std::chrono::milliseconds(20);
            }
            if (now >= self->at) {
                throw search_stopped_t{};
            }
        }
    } deadline;

    mcmc::interrupt_scope_t scope(&deadline_t::check, &deadline);
    EXPECT_THROW(mcmc::internal::nuts_find_initial_step_size(kStart2.x, kStart2.p, kit.inv_precond,
                                                             kit.box, kit.leap, nullptr, 0.5),
                 search_stopped_t);
    EXPECT_GE(deadline.n_checks, 2u);
    EXPECT_LT(*n_calls, 100u);
}

// ------------------------------------------------------------ the driver

algo_settings_t nuts_settings(size_t n_burnin, size_t n_keep, size_t n_adapt, size_t max_depth,
                              fp_t step_size, unsigned seed)
{
    algo_settings_t s = seeded_settings(&algo_settings_t::nuts_settings, n_burnin, n_keep, seed);
    s.nuts_settings.n_adapt_draws = n_adapt;
    s.nuts_settings.max_tree_depth = max_depth;
    s.nuts_settings.step_size = step_size;
    return s;
}

const ColVec_t kCorrMean = vec({1.0, -1.0});
const Mat_t kCorrCov = mat2(1.0, 0.8, 0.8, 1.0);

grad_log_kernel_t corr_target()
{
    return gaussian_target(kCorrMean, kCorrCov);
}

// The step size of a hand-driven run: the initial search from the first
// momentum draw, then dual averaging after each iteration while the run
// adapts, with the averaged iterate taken at the last adapted iteration, and
// the driver's guard against a runaway size.
struct hand_step_size_t {
    hand_step_size_t(const kit_t& kit, const ColVec_t& x0, fp_t cfg_step, const mcmc::nuts_settings_t& cfg,
                     rand_engine_t& eng)
        : delta(cfg.target_accept_rate), gamma(cfg.gamma_val), t0(cfg.t0_val), kappa(cfg.kappa_val)
    {
        ColVec_t rv(x0.size());
        bmo::stats::internal::rnorm_vec_inplace(static_cast<size_t>(x0.size()), eng, rv);
        step = mcmc::internal::nuts_find_initial_step_size(x0, rv, kit.inv_precond, kit.plain_box,
                                                           kit.plain_leap, nullptr, cfg_step);
        search_result = step;
        mu = std::log(10 * step);
        log_step = std::log(cfg_step);
    }

    // After iteration d, whose trees' acceptance statistics sum to alpha
    // over n_alpha states; n_adapt is already capped at the run's length.
    void update(size_t d, size_t n_adapt, fp_t alpha, fp_t n_alpha)
    {
        const fp_t m = static_cast<fp_t>(d + 1);
        if (d < n_adapt) {
            h = h + ((delta - alpha / n_alpha) - h) * 1.0 / (m + t0);
            log_step = mu - (std::sqrt(m) * h) / gamma;
            const fp_t w = std::pow(m, -kappa);
            log_step_bar = w * log_step + (1.0 - w) * log_step_bar;
            if (d + 1 == n_adapt) {
                log_step = log_step_bar;
            }
        }
        step = std::exp(log_step);
        if (step > 1e10) {
            step = 1.0;
            log_step = 0.0;
            h = 0.0;
            log_step_bar = 0.0;
        }
    }

    const fp_t delta, gamma, t0, kappa;
    fp_t step = 0.0;  // the size the next iteration uses
    fp_t search_result = 0.0;
    fp_t mu = 0.0;
    fp_t h = 0.0;
    fp_t log_step = 0.0;
    fp_t log_step_bar = 0.0;
};

// Hand-driven reproduction of whole runs with max_tree_depth 1: a single
// leaf per iteration, taken exactly when it lies in the slice. The hand
// version also fixes the order of every random draw and the dual-averaging
// arithmetic, and the generator must end in the same state.
struct hand_case_t {
    unsigned seed;
    size_t n_burnin;
    size_t n_keep;
    size_t n_adapt;
    fp_t kappa = 0.75;
};

class NutsHandDriven : public ::testing::TestWithParam<hand_case_t> {};

TEST_P(NutsHandDriven, DepthOneRunMatchesHandDrivenGenerator)
{
    const hand_case_t c = GetParam();
    const fp_t cfg_step = 0.9;
    algo_settings_t s = nuts_settings(c.n_burnin, c.n_keep, c.n_adapt, 1, cfg_step, c.seed);
    s.nuts_settings.kappa_val = c.kappa;
    const kit_t kit(corr_target(), 2);
    const ColVec_t x0 = vec({2.0, 0.5});

    // by hand
    rand_engine_t eng = s.rand_engine;
    const size_t n_total = c.n_burnin + c.n_keep;
    const size_t n_adapt = std::min(n_total, c.n_adapt);
    hand_step_size_t adapt(kit, x0, cfg_step, s.nuts_settings, eng);
    ColVec_t rv(2);
    fp_t prev_U = -kit.plain_box(x0, nullptr, nullptr);
    ColVec_t prev = x0;
    Mat_t expected(static_cast<Eigen::Index>(c.n_keep), 2);
    size_t n_accept = 0;
    size_t n_taken = 0, n_refused = 0, n_fwd = 0;

    for (size_t d = 0; d < n_total; ++d) {
        bmo::stats::internal::rnorm_vec_inplace(2, eng, rv);
        const ColVec_t p = rv;
        const fp_t K = kit.K(p);
        const fp_t log_rand = (std::log(bmo::stats::runif(eng)) - prev_U) - K;
        const int dir = bmo::stats::runif(eng) <= 0.5 ? -1 : 1;
        n_fwd += dir > 0;
        const state_t leaf = leap_once(kit, state_t{prev, p}, dir * adapt.step);
        const fp_t U1 = kit.U(leaf.x);
        const fp_t K1 = kit.K(leaf.p);
        const bool in_slice = (-U1) - K1 >= log_rand;
        const bool not_div = (1000.0 - U1) - K1 > log_rand;
        const fp_t alpha = alpha_of(prev_U + K, U1 + K1);
        bool good = false;
        if (not_div) {
            const fp_t z = bmo::stats::runif(eng);
            if (z < (in_slice ? 1.0 : 0.0)) {
                prev_U = U1;
                prev = leaf.x;
                good = true;
            }
        }
        ASSERT_EQ(good, in_slice);  // taken exactly when inside the slice
        (good ? n_taken : n_refused) += 1;

        adapt.update(d, n_adapt, alpha, 1.0);
        if (d >= c.n_burnin) {
            expected.row(static_cast<Eigen::Index>(d - c.n_burnin)) = prev.transpose();
            n_accept += good;
        }
    }

    // by the sampler
    Mat_t draws;
    ASSERT_TRUE(mcmc::nuts(x0, corr_target(), draws, nullptr, s));

    ASSERT_EQ(draws.rows(), expected.rows());
    ASSERT_EQ(draws.cols(), 2);
    for (Eigen::Index r = 0; r < draws.rows(); ++r) {
        EXPECT_TRUE(same(draws.row(r).transpose(), expected.row(r).transpose())) << "row " << r;
    }
    EXPECT_EQ(s.nuts_settings.step_size, n_total == 0 ? adapt.search_result : adapt.step);
    EXPECT_EQ(s.nuts_settings.n_accept_draws, n_accept);
    EXPECT_TRUE(s.rand_engine == eng);
    // The cases must see both outcomes and both directions to mean anything.
    if (n_total >= 20) {
        EXPECT_GT(n_taken, 0u);
        EXPECT_GT(n_refused, 0u);
        EXPECT_GT(n_fwd, 0u);
        EXPECT_LT(n_fwd, n_total);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, NutsHandDriven,
    ::testing::Values(hand_case_t{1, 0, 0, 0},      // search only
                      hand_case_t{2, 10, 30, 10},   // adapt through burn-in
                      hand_case_t{3, 5, 25, 0},     // no adaptation
                      hand_case_t{4, 0, 40, 1000},  // adapts every iteration
                      hand_case_t{5, 20, 20, 35},   // adaptation runs into kept draws
                      hand_case_t{6, 10, 30, 30, 1.0},     // plain average of the iterates
                      hand_case_t{7, 10, 30, 30, 0.51}),  // weighted towards late iterates
    [](const ::testing::TestParamInfo<hand_case_t>& info) {
        // Named by value: the record's padding would otherwise show in the name.
        const hand_case_t& c = info.param;
        return "seed" + std::to_string(c.seed) + "_burnin" + std::to_string(c.n_burnin) + "_keep"
               + std::to_string(c.n_keep) + "_adapt" + std::to_string(c.n_adapt) + "_kappa"
               + std::to_string(static_cast<int>(std::lround(c.kappa * 100)));
    });

// Deeper trajectories, hand-driven with the (separately tested) tree
// builder: the direction uniform per doubling, growth from the chosen edge,
// acceptance against the states so far, the slice energy refreshed on
// acceptance while every tree's statistic is judged against the energy the
// iteration started from and summed over the iteration, and the U-turn test
// over the whole trajectory.
class NutsHandDrivenDeep : public ::testing::TestWithParam<unsigned> {};

TEST_P(NutsHandDrivenDeep, DoublingLoopMatchesHandDrivenGenerator)
{
    const unsigned seed = GetParam();
    const size_t n_burnin = 5, n_keep = 20, n_adapt = 10, max_depth = 4;
    const fp_t cfg_step = 0.3;
    algo_settings_t s = nuts_settings(n_burnin, n_keep, n_adapt, max_depth, cfg_step, seed);
    const kit_t kit(corr_target(), 2);
    const ColVec_t x0 = vec({1.5, 0.0});

    rand_engine_t eng = s.rand_engine;
    hand_step_size_t adapt(kit, x0, cfg_step, s.nuts_settings, eng);
    ColVec_t rv(2);
    fp_t prev_U = -kit.plain_box(x0, nullptr, nullptr);
    ColVec_t prev = x0;
    Mat_t expected(static_cast<Eigen::Index>(n_keep), 2);
    size_t n_accept = 0;
    size_t n_late_accepts = 0, n_u_turns = 0, n_trees_after_accept = 0;
    std::vector<mcmc::step_stats_t> expected_stats;

    for (size_t d = 0; d < n_burnin + n_keep; ++d) {
        bmo::stats::internal::rnorm_vec_inplace(2, eng, rv);
        const ColVec_t p = rv;
        const fp_t K = kit.K(p);
        const fp_t log_rand = (std::log(bmo::stats::runif(eng)) - prev_U) - K;
        const fp_t start_U = prev_U;
        ColVec_t draw_pos = prev, draw_neg = prev, mntm_pos = p, mntm_neg = p;
        size_t depth = 0, n_val = 1, s_val = 1, n_alpha = 0;
        fp_t alpha = 0.0;
        bool good = false;
        while (s_val == 1 && depth < max_depth) {
            n_trees_after_accept += good;
            const int dir = bmo::stats::runif(eng) <= 0.5 ? -1 : 1;
            const state_t start = dir < 0 ? state_t{draw_neg, mntm_neg} : state_t{draw_pos, mntm_pos};
            const tree_out_t t = build(kit, dir, adapt.step, log_rand, start_U, K, start, depth, eng);
            if (dir < 0) {
                draw_neg = t.draw_neg;
                mntm_neg = t.mntm_neg;
            } else {
                draw_pos = t.draw_pos;
                mntm_pos = t.mntm_pos;
            }
            alpha = alpha + t.alpha_val;
            n_alpha = n_alpha + t.n_alpha_val;
            if (t.s_val == 1 && bmo::stats::runif(eng) < static_cast<fp_t>(t.n_val) / static_cast<fp_t>(n_val)) {
                prev_U = kit.U(t.draw);
                prev = t.draw;
                good = true;
                n_late_accepts += depth > 0;
            }
            n_val += t.n_val;
            ++depth;
            const ColVec_t span = draw_pos - draw_neg;
            s_val = (span.dot(mntm_neg) >= 0.0 ? 1 : 0) * t.s_val * (span.dot(mntm_pos) >= 0.0 ? 1 : 0);
            n_u_turns += (t.s_val == 1 && s_val == 0);
        }

        mcmc::step_stats_t st;
        st.accepted = good;
        st.accept_stat = alpha / static_cast<fp_t>(n_alpha);
        st.step_size = adapt.step;
        st.n_steps = n_alpha;
        st.n_grad_evals = 2 * n_alpha;
        st.tree_depth = depth;
        expected_stats.push_back(st);

        adapt.update(d, n_adapt, alpha, static_cast<fp_t>(n_alpha));
        if (d >= n_burnin) {
            expected.row(static_cast<Eigen::Index>(d - n_burnin)) = prev.transpose();
            n_accept += good;
        }
    }

    Mat_t draws;
    std::vector<mcmc::step_stats_t> stats;
    ASSERT_TRUE(mcmc::internal::nuts_impl(x0, corr_target(), draws, nullptr, &s, &stats));
    ASSERT_EQ(draws.rows(), expected.rows());
    for (Eigen::Index r = 0; r < draws.rows(); ++r) {
        EXPECT_TRUE(same(draws.row(r).transpose(), expected.row(r).transpose())) << "row " << r;
    }
    // One record per iteration, burn-in included, with the statistic the
    // adaptation used.
    ASSERT_EQ(stats.size(), expected_stats.size());
    for (size_t d = 0; d < stats.size(); ++d) {
        const mcmc::step_stats_t& got = stats[d];
        const mcmc::step_stats_t& want = expected_stats[d];
        EXPECT_EQ(got.accepted, want.accepted) << "iteration " << d;
        EXPECT_EQ(got.accept_stat, want.accept_stat) << "iteration " << d;
        EXPECT_EQ(got.step_size, want.step_size) << "iteration " << d;
        EXPECT_EQ(got.n_steps, want.n_steps) << "iteration " << d;
        EXPECT_EQ(got.n_grad_evals, want.n_grad_evals) << "iteration " << d;
        EXPECT_EQ(got.tree_depth, want.tree_depth) << "iteration " << d;
    }
    EXPECT_EQ(s.nuts_settings.step_size, adapt.step);
    EXPECT_EQ(s.nuts_settings.n_accept_draws, n_accept);
    EXPECT_TRUE(s.rand_engine == eng);
    // The runs must exercise what this test is about.
    EXPECT_GT(n_late_accepts, 0u);
    EXPECT_GT(n_u_turns, 0u);
    EXPECT_GT(n_trees_after_accept, 0u);  // where start_U and prev_U differ
}

INSTANTIATE_TEST_SUITE_P(Seeds, NutsHandDrivenDeep, ::testing::Values(61u, 62u, 63u, 64u, 65u));

// After adaptation the step size stays where the last adapted iteration
// left it, and n_adapt_draws beyond the run's length is the run's length.
TEST(NutsAdaptation, LastAdaptedStepSizeStaysFixed)
{
    const ColVec_t x0 = vec({0.0, 0.0});
    algo_settings_t a = nuts_settings(0, 20, 20, 5, 0.7, 42);
    algo_settings_t b = nuts_settings(0, 21, 20, 5, 0.7, 42);
    algo_settings_t c = nuts_settings(0, 20, 1000, 5, 0.7, 42);
    Mat_t da, db, dc;
    mcmc::nuts(x0, corr_target(), da, nullptr, a);
    mcmc::nuts(x0, corr_target(), db, nullptr, b);
    mcmc::nuts(x0, corr_target(), dc, nullptr, c);

    EXPECT_NE(a.nuts_settings.step_size, 0.7);
    EXPECT_EQ(b.nuts_settings.step_size, a.nuts_settings.step_size);
    EXPECT_TRUE(db.topRows(20) == da);
    EXPECT_TRUE(dc == da);
    EXPECT_EQ(c.nuts_settings.step_size, a.nuts_settings.step_size);
    EXPECT_TRUE(c.rand_engine == a.rand_engine);
}

class NutsNoAdaptation : public ::testing::TestWithParam<fp_t> {};

TEST_P(NutsNoAdaptation, ConfiguredStepSizeComesBack)
{
    const fp_t cfg = GetParam();
    algo_settings_t s = nuts_settings(3, 7, 0, 4, cfg, 9);
    Mat_t draws;
    mcmc::nuts(vec({0.5, 0.5}), corr_target(), draws, nullptr, s);
    EXPECT_EQ(s.nuts_settings.step_size, std::exp(std::log(cfg)));
    EXPECT_NEAR(s.nuts_settings.step_size, cfg, 4 * cfg * mcmc::eps_dbl);
}

INSTANTIATE_TEST_SUITE_P(Configured, NutsNoAdaptation, ::testing::Values(0.05, 0.37, 1.0, 2.5));

// ------------------------------------------- the adaptation statistic

// A 1-D target with zero gradient whose log densities are scripted: each
// position gets the next value of the script the first time it is asked
// about, and the same value again later. The momentum never changes, so
// every state's kinetic energy is the start's and its energy is set by the
// script alone.
grad_log_kernel_t scripted_target(const std::vector<fp_t>& script)
{
    auto seen = std::make_shared<std::vector<std::pair<fp_t, fp_t>>>();
    return [script, seen](const ColVec_t& x, ColVec_t* grad, void*) {
        if (grad) {
            *grad = ColVec_t::Zero(x.size());
        }
        for (const auto& [pos, val] : *seen) {
            if (pos == x(0)) {
                return val;
            }
        }
        const fp_t val = script.at(seen->size());
        seen->push_back({x(0), val});
        return val;
    };
}

// One iteration of two trees. The start has energy 5; the search's one
// trial has energy 6, so the search keeps the configured step. The first
// tree's leaf (energy 1) is accepted, and the second tree's two leaves
// (energy 3) lie above it but below the start. Judged against the start,
// every leaf has a difference above 0 and the statistic is exactly 1 (3/3);
// against the accepted leaf the second tree's would be exp(-2) each.
TEST(NutsStatistic, EveryTreeIsJudgedAgainstTheIterationsStart)
{
    const fp_t cfg = 0.5;
    algo_settings_t s = nuts_settings(0, 1, 1, 2, cfg, 19);
    const grad_log_kernel_t target = scripted_target({-5.0, -6.0, -1.0, -3.0, -3.0});
    Mat_t draws;
    std::vector<mcmc::step_stats_t> stats;
    ASSERT_TRUE(mcmc::internal::nuts_impl(vec({0.0}), target, draws, nullptr, &s, &stats));

    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].tree_depth, 2u);
    EXPECT_EQ(stats[0].n_steps, 3u);
    EXPECT_TRUE(stats[0].accepted);
    EXPECT_EQ(stats[0].accept_stat, 1.0);
    // The chain ends on a leaf of the second tree: energy 3.
    EXPECT_EQ(target(draws.row(0).transpose(), nullptr, nullptr), -3.0);

    // One adapted iteration with statistic 1: the averaged iterate is the
    // iterate itself (weight 1^-kappa = 1) and becomes the run's step size.
    const mcmc::nuts_settings_t& ns = s.nuts_settings;
    const fp_t search_result = std::exp(std::log(cfg));
    const fp_t mu = std::log(10 * search_result);
    const fp_t h = 0.0 + ((ns.target_accept_rate - 1.0) - 0.0) * 1.0 / (1.0 + ns.t0_val);
    const fp_t log_step = mu - (std::sqrt(1.0) * h) / ns.gamma_val;
    EXPECT_EQ(ns.step_size, std::exp(1.0 * log_step + (1.0 - 1.0) * 0.0));
}

// From a start where the force is NaN, every leaf is NaN: each iteration's
// statistic is 0, so the adaptation shrinks the step instead of pushing it
// up to the runaway guard again and again.
TEST(NutsStatistic, NaNLeavesShrinkTheStep)
{
    const fp_t cfg = 0.5;
    algo_settings_t s = nuts_settings(0, 30, 30, 5, cfg, 23);
    Mat_t draws;
    std::vector<mcmc::step_stats_t> stats;
    ASSERT_TRUE(mcmc::internal::nuts_impl(vec({0.3, 0.1}), nan_gradient_target(), draws, nullptr,
                                          &s, &stats));
    for (size_t d = 0; d < stats.size(); ++d) {
        EXPECT_EQ(stats[d].accept_stat, 0.0) << "iteration " << d;
        EXPECT_EQ(stats[d].n_steps, 1u) << "iteration " << d;
    }
    EXPECT_LT(s.nuts_settings.step_size, cfg);
    EXPECT_GT(s.nuts_settings.step_size, 0.0);
}

struct adapt_case_t {
    const char* name;
    fp_t target_accept;
    unsigned seed;
};

class NutsAdaptationQuality : public ::testing::TestWithParam<adapt_case_t> {};

// 10-D standard normal, 1000 adapted iterations then 1000 fixed ones. The
// step size known to work there is near 0.9 for a target of 0.8; the mean
// of 1000 statistics has a Monte Carlo error below 0.01, so 0.05 leaves room
// for the gap between the averaged step and the last iterates.
TEST_P(NutsAdaptationQuality, AdaptedStepHitsTheTargetStatistic)
{
    const adapt_case_t c = GetParam();
    const size_t n_adapt = 1000, n_after = 1000;
    algo_settings_t s = nuts_settings(n_adapt, n_after, n_adapt, 10, 1.0, c.seed);
    s.nuts_settings.target_accept_rate = c.target_accept;
    Mat_t draws;
    std::vector<mcmc::step_stats_t> stats;
    ASSERT_TRUE(mcmc::internal::nuts_impl(ColVec_t::Constant(10, 0.5), std_normal_target(), draws,
                                          nullptr, &s, &stats));
    ASSERT_EQ(stats.size(), n_adapt + n_after);

    const fp_t step = s.nuts_settings.step_size;
    EXPECT_GT(step, 0.3);
    EXPECT_LT(step, 1.5);

    fp_t sum_stat = 0.0;
    std::vector<size_t> depths;
    for (size_t d = n_adapt; d < stats.size(); ++d) {
        EXPECT_EQ(stats[d].step_size, step);
        sum_stat += stats[d].accept_stat;
        depths.push_back(stats[d].tree_depth);
    }
    EXPECT_NEAR(sum_stat / static_cast<fp_t>(n_after), c.target_accept, 0.05);
    // Short trees: a step adapted far too small runs every tree to the
    // depth limit.
    std::nth_element(depths.begin(), depths.begin() + depths.size() / 2, depths.end());
    EXPECT_LE(depths[depths.size() / 2], 4u);
}

INSTANTIATE_TEST_SUITE_P(
    StdNormal10, NutsAdaptationQuality,
    ::testing::Values(adapt_case_t{"target_0_8_a", 0.8, 1}, adapt_case_t{"target_0_8_b", 0.8, 2},
                      adapt_case_t{"target_0_8_c", 0.8, 3}, adapt_case_t{"target_0_9", 0.9, 4},
                      adapt_case_t{"target_0_65", 0.65, 5}),
    case_name());

// kappa sets how the iterates are averaged, so it moves the adapted step:
// the same run with three kappas ends on three step sizes.
TEST(NutsAdaptation, KappaChangesTheAdaptedStep)
{
    std::vector<fp_t> steps;
    for (const fp_t kappa : {0.6, 0.75, 1.0}) {
        algo_settings_t s = nuts_settings(200, 0, 200, 10, 1.0, 77);
        s.nuts_settings.kappa_val = kappa;
        s.nuts_settings.target_accept_rate = 0.8;
        Mat_t draws;
        ASSERT_TRUE(mcmc::nuts(ColVec_t::Constant(10, 0.5), std_normal_target(), draws, nullptr, s));
        EXPECT_GT(s.nuts_settings.step_size, 0.3) << "kappa " << kappa;
        EXPECT_LT(s.nuts_settings.step_size, 1.5) << "kappa " << kappa;
        steps.push_back(s.nuts_settings.step_size);
    }
    EXPECT_NE(steps[0], steps[1]);
    EXPECT_NE(steps[1], steps[2]);
    EXPECT_NE(steps[0], steps[2]);
}

// A flat target drives the search to its bound (about 1.3e30 times the
// start); the first adapted step size is then far above 1e10 and the guard
// resets it to exactly 1.
TEST(NutsAdaptation, FlatTargetSearchIsCaughtByGuard)
{
    algo_settings_t s = nuts_settings(0, 1, 1, 3, 0.5, 8);
    Mat_t draws;
    ASSERT_TRUE(mcmc::nuts(vec({0.0, 0.0}), flat_target(), draws, nullptr, s));
    EXPECT_EQ(s.nuts_settings.step_size, 1.0);
    EXPECT_EQ(draws.rows(), 1);
    EXPECT_TRUE(draws.allFinite());
}

class NutsDepthZero : public ::testing::TestWithParam<size_t> {};

// No tree means no move and no adaptation information: the step size must
// stay defined and finite. Each iteration still draws its momentum and slice.
TEST_P(NutsDepthZero, ChainStaysAndStepSizeStaysFinite)
{
    const size_t n_adapt = GetParam();
    const fp_t cfg = 0.6;
    algo_settings_t s = nuts_settings(4, 6, n_adapt, 0, cfg, 21);
    const ColVec_t x0 = vec({0.4, -0.3});
    rand_engine_t hand = s.rand_engine;
    ColVec_t rv(2);
    for (int i = 0; i < 1 + 10; ++i) {
        bmo::stats::internal::rnorm_vec_inplace(2, hand, rv);
        if (i > 0) {
            bmo::stats::runif(hand);
        }
    }
    Mat_t draws;
    ASSERT_TRUE(mcmc::nuts(x0, corr_target(), draws, nullptr, s));
    EXPECT_TRUE(std::isfinite(s.nuts_settings.step_size));
    EXPECT_EQ(s.nuts_settings.step_size, std::exp(std::log(cfg)));
    EXPECT_EQ(s.nuts_settings.n_accept_draws, 0u);
    for (Eigen::Index r = 0; r < draws.rows(); ++r) {
        EXPECT_TRUE(same(draws.row(r).transpose(), x0));
    }
    EXPECT_TRUE(s.rand_engine == hand);
}

INSTANTIATE_TEST_SUITE_P(AdaptCounts, NutsDepthZero, ::testing::Values(0u, 5u, 100u));

// ------------------------------------------------- non-finite starts

// Density -inf beyond x0 = 3: a start there has infinite energy, every finite
// state is in its slice, and the chain leaves at the first accepted proposal,
// never to return.
TEST(NutsNonFiniteStart, NegInfStartIsLeftAtFirstAcceptance)
{
    const grad_log_kernel_t target = [](const ColVec_t& x, ColVec_t* grad, void*) {
        if (grad) {
            *grad = -x;
        }
        return x(0) > 3.0 ? -kInf : -0.5 * x.dot(x);
    };
    algo_settings_t s = nuts_settings(0, 40, 0, 6, 0.5, 31);
    const ColVec_t x0 = vec({4.0, 0.0});
    Mat_t draws;
    ASSERT_TRUE(mcmc::nuts(x0, target, draws, nullptr, s));

    Eigen::Index r = 0;
    while (r < draws.rows() && same(draws.row(r).transpose(), x0)) {
        ++r;
    }
    ASSERT_LT(r, draws.rows()) << "the chain never left its impossible start";
    for (; r < draws.rows(); ++r) {
        EXPECT_LE(draws(r, 0), 3.0) << "row " << r;
    }
    EXPECT_GT(s.nuts_settings.n_accept_draws, 0u);
}

// ------------------------------------------------------------- bounds

// x0 > 0 (gamma-like), -1 < x1 < 2 (normal centred near the upper end). A
// callback that saw chain-space values would see negative x0 or x1 beyond 2.
// A divergent trajectory early in adaptation can reach chain values so far
// out that the inverse transform rounds them onto a bound itself, so the
// callback's points are checked against the closed box; kept rows, which are
// accepted states, lie strictly inside.
TEST(NutsBounds, RowsAndCallbackPointsStayInBounds)
{
    auto calls = std::make_shared<call_log_t>();
    size_t outside = 0;
    const grad_log_kernel_t target = [&outside](const ColVec_t& x, ColVec_t* grad, void*) {
        if (!(x(0) >= 0.0) || !(x(1) >= -1.0 && x(1) <= 2.0)) {
            ++outside;
        }
        if (grad) {
            *grad = vec({2.0 / x(0) - 1.0, -(x(1) - 1.5)});
        }
        return 2.0 * std::log(x(0)) - x(0) - 0.5 * (x(1) - 1.5) * (x(1) - 1.5);
    };
    algo_settings_t s = nuts_settings(200, 400, 200, 6, 0.5, 55);
    set_bounds(s, vec({0.0, -1.0}), vec({kInf, 2.0}));
    const ColVec_t x0 = vec({1.0, 0.0});
    Mat_t draws;
    ASSERT_TRUE(mcmc::nuts(x0, counted(target, calls), draws, nullptr, s));

    EXPECT_EQ(outside, 0u);
    ASSERT_FALSE(calls->all_points.empty());
    // The very first call is the start, mapped there and back.
    EXPECT_NEAR(calls->all_points.front()(0), 1.0, 1e-15);
    EXPECT_NEAR(calls->all_points.front()(1), 0.0, 1e-15);
    for (Eigen::Index r = 0; r < draws.rows(); ++r) {
        EXPECT_GT(draws(r, 0), 0.0);
        EXPECT_GT(draws(r, 1), -1.0);
        EXPECT_LT(draws(r, 1), 2.0);
    }
    // The chain moved and went where the density is: x0 has mean 3.
    EXPECT_GT(s.nuts_settings.n_accept_draws, 100u);
    EXPECT_NEAR(draws.col(0).mean(), 3.0, 0.6);
}

// ------------------------------------------------ statistical sanity

struct stat_case_t {
    const char* name;
    size_t n_adapt;
    fp_t step_size;
    bool precond;
    unsigned seed;
};

class NutsGaussian : public ::testing::TestWithParam<stat_case_t> {};

// 2-D correlated Gaussian; 3000 kept draws of NUTS have an effective size in
// the thousands, so the tolerances are several Monte Carlo errors wide.
TEST_P(NutsGaussian, MeanAndCovarianceMatch)
{
    const stat_case_t c = GetParam();
    algo_settings_t s = nuts_settings(500, 3000, c.n_adapt, 10, c.step_size, c.seed);
    if (c.precond) {
        s.nuts_settings.precond_mat = lu_inverse(kCorrCov);
    }
    Mat_t draws;
    ASSERT_TRUE(mcmc::nuts(vec({3.0, 3.0}), corr_target(), draws, nullptr, s));

    const auto [mean, cov] = sample_moments(draws);

    EXPECT_NEAR(mean(0), kCorrMean(0), 0.12);
    EXPECT_NEAR(mean(1), kCorrMean(1), 0.12);
    EXPECT_NEAR(cov(0, 0), 1.0, 0.15);
    EXPECT_NEAR(cov(1, 1), 1.0, 0.15);
    EXPECT_NEAR(cov(0, 1), 0.8, 0.15);
    // The chain must move: an adapted step size at which few trees are
    // accepted would show here.
    EXPECT_GT(s.nuts_settings.n_accept_draws, 300u);
    EXPECT_LE(s.nuts_settings.n_accept_draws, 3000u);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, NutsGaussian,
    ::testing::Values(stat_case_t{"adapted", 500, 1.0, false, 101},
                      stat_case_t{"fixed_step", 0, 0.3, false, 102},
                      stat_case_t{"dense_precond", 500, 1.0, true, 103}),
    case_name());

}  // namespace
