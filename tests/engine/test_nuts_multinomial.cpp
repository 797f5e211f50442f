// The multinomial NUTS kernel: exact paths against hand computations and
// against a second, deliberately plain construction of the trajectory;
// divergences; stationarity from exact draws; moments judged by Monte Carlo
// standard errors; refusals, call counts and exception safety.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gauss_targets.hpp"
#include "mcmc/nuts_multinomial.hpp"
#include "misc/interrupt.hpp"
#include "sampler_test_support.hpp"

namespace {

using namespace quorvel_test;
using mcmc::metric_kind_t;
using mcmc::metric_t;
using mcmc::rand_engine_t;
using mcmc::step_stats_t;
using mn::kernel_t;
using mn::state_t;

// ---------------------------------------------------------------------------
// Depth-1 trees on a 1-D Gaussian, computed by hand from the same draws: one
// leapfrog step, the two states' weights exp(-H), and the choice between them.

struct depth_one_case_t {
    const char* name;
    fp_t sd;         // target standard deviation
    fp_t inv_mass;   // diagonal metric entry
    fp_t step_size;
    fp_t x0;
    bool expect_stays;  // some steps keep the start point
};

class DepthOneTree : public ::testing::TestWithParam<depth_one_case_t> {};

TEST_P(DepthOneTree, ProposalAndStatisticsMatchTheHandComputation)
{
    const depth_one_case_t c = GetParam();
    const target_t target = gaussian_target(vec({0.0}), Mat_t::Constant(1, 1, c.sd * c.sd));
    mn::settings_t settings;
    settings.max_tree_depth = 1;
    const kernel_t kernel(target, nullptr, settings);
    state_t state = kernel.init(vec({c.x0}), rand_engine_t(77), c.step_size, metric_t::diag(vec({c.inv_mass})));

    size_t n_moved = 0;
    size_t n_forward = 0;
    for (int it = 0; it < 40; ++it) {
        mirror_draws_t draws(0);
        draws.eng = state.rand_engine;
        const fp_t q0 = state.pos(0);
        const fp_t logp0 = state.log_density;
        const fp_t g0 = state.gradient(0);

        const fp_t z = draws.normals(1)(0);
        const fp_t p0 = z / std::sqrt(c.inv_mass);
        const fp_t h0 = -logp0 + 0.5 * p0 * (c.inv_mass * p0);
        const bool forward = !(draws.uniform() <= 0.5);
        const fp_t eps = forward ? c.step_size : -c.step_size;

        fp_t p = p0 + (0.5 * eps) * g0;
        const fp_t q1 = q0 + eps * (c.inv_mass * p);
        ColVec_t g1(1);
        const fp_t logp1 = target(vec({q1}), &g1, nullptr);
        p = p + (0.5 * eps) * g1(0);
        const fp_t h1 = -logp1 + 0.5 * p * (c.inv_mass * p);

        // The old trajectory is the start alone, of weight exp(-h0); the new
        // subtree is the new state, taken with probability min(1, w1 / w0).
        const fp_t log_w1 = -(h1 - h0);
        const bool take_new = std::log(draws.uniform()) < log_w1 - 0.0;

        const step_stats_t stats = kernel.step(state);

        EXPECT_EQ(stats.tree_depth, 1u);
        EXPECT_EQ(stats.n_steps, 1u);
        EXPECT_EQ(stats.n_grad_evals, 1u);
        EXPECT_FALSE(stats.diverging);
        EXPECT_EQ(stats.accept_stat, h1 - h0 > 0.0 ? std::exp(-(h1 - h0)) : 1.0);
        EXPECT_EQ(stats.step_size, c.step_size);
        EXPECT_EQ(stats.accepted, take_new && q1 != q0);
        EXPECT_EQ(state.pos(0), take_new ? q1 : q0);
        EXPECT_EQ(state.log_density, take_new ? logp1 : logp0);
        EXPECT_EQ(state.gradient(0), take_new ? g1(0) : g0);
        EXPECT_EQ(stats.energy, take_new ? h1 : h0);
        EXPECT_EQ(stats.log_density, state.log_density);
        EXPECT_TRUE(state.rand_engine == draws.eng) << "the kernel drew more or fewer numbers";
        n_moved += take_new ? 1 : 0;
        n_forward += forward ? 1 : 0;
    }
    // The path went both ways and both choices occurred where expected (a
    // small step hardly changes the energy, so its new state is all but
    // always taken).
    EXPECT_GT(n_moved, 0u);
    if (c.expect_stays) {
        EXPECT_LT(n_moved, 40u);
    }
    EXPECT_GT(n_forward, 0u);
    EXPECT_LT(n_forward, 40u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DepthOneTree,
    ::testing::Values(depth_one_case_t{"unit_metric_small_step", 1.0, 1.0, 0.3, 0.5, false},
                      depth_one_case_t{"unit_metric_large_step", 1.0, 1.0, 1.7, -1.2, true},
                      depth_one_case_t{"narrow_target_wide_metric", 0.1, 4.0, 0.05, 0.02, true},
                      depth_one_case_t{"wide_target_matched_metric", 20.0, 400.0, 0.9, 15.0, true}),
    case_name());

// ---------------------------------------------------------------------------
// A second construction of the whole transition, written for plainness
// rather than speed: every state is kept in time order, and a span's summed
// momentum and weight are recomputed from its states. Subtrees are ranges of
// build order; the U-turn test of a join looks at the whole range and, with
// join checks on, at the two ranges that reach one state across the join.

struct ref_point_t {
    ColVec_t pos, mntm, grad, vel;
    fp_t log_density = 0.0;
    fp_t energy = 0.0;
};

struct ref_result_t {
    ColVec_t pos;
    fp_t log_density = 0.0;
    fp_t energy = 0.0;
    size_t depth = 0;
    size_t n_steps = 0;
    fp_t accept_stat = 0.0;
    bool diverging = false;
    fp_t start_energy = 0.0;
    fp_t max_abs_energy_error = 0.0;  // over every state built, a NaN error as +inf
    bool reached_max_depth = false;   // no divergence or U-turn ended the tree
};

class reference_nuts_t {
public:
    reference_nuts_t(grad_log_kernel_t target, const metric_t& metric, fp_t step_size,
                     size_t max_depth, bool join_checks)
        : target_(std::move(target)),
          metric_(metric),
          step_size_(step_size),
          max_depth_(max_depth),
          join_checks_(join_checks)
    {
    }

    ref_result_t step(const state_t& from, mirror_draws_t& draws)
    {
        ref_result_t res;
        const Eigen::Index n = from.pos.size();
        ref_point_t start;
        start.pos = from.pos;
        start.grad = from.gradient;
        start.log_density = from.log_density;
        start.mntm.resize(n);
        start.vel.resize(n);
        metric_.momentum_from_normals(draws.normals(n), start.mntm);
        metric_.velocity(start.mntm, start.vel);
        start.energy = -start.log_density + 0.5 * start.mntm.dot(start.vel);
        h0_ = start.energy;
        n_steps_ = 0;
        sum_accept_ = 0.0;
        diverging_ = false;
        max_abs_error_ = 0.0;
        res.reached_max_depth = true;

        std::deque<ref_point_t> traj{start};
        ref_point_t sample = start;
        size_t depth = 0;
        while (depth < max_depth_) {
            const bool forward = !(draws.uniform() <= 0.5);
            eps_ = forward ? step_size_ : -step_size_;
            fresh_.clear();
            edge_ = forward ? traj.back() : traj.front();
            const size_t len = size_t{1} << depth;
            size_t pick = 0;
            const bool valid = node(0, len, pick, draws);
            ++depth;
            if (!valid) {
                res.reached_max_depth = false;
                break;
            }
            const fp_t log_w_old = log_weight(traj.begin(), traj.end());
            const fp_t log_w_new = log_weight(fresh_.begin(), fresh_.end());
            if (std::log(draws.uniform()) < log_w_new - log_w_old) {
                sample = fresh_[pick];
            }
            const size_t n_old = traj.size();
            for (const ref_point_t& pt : fresh_) {
                if (forward) {
                    traj.push_back(pt);
                } else {
                    traj.push_front(pt);
                }
            }
            // Time-ordered indices: the old part, then the join's neighbours.
            const size_t total = traj.size();
            bool ok = free_span(traj, 0, total);
            if (join_checks_) {
                if (forward) {
                    ok = ok && free_span(traj, 0, n_old + 1) && free_span(traj, n_old - 1, total);
                } else {
                    const size_t old_front = total - n_old;
                    ok = ok && free_span(traj, old_front - 1, total) && free_span(traj, 0, old_front + 1);
                }
            }
            if (!ok) {
                res.reached_max_depth = false;
                break;
            }
        }
        res.start_energy = h0_;
        res.max_abs_energy_error = max_abs_error_;
        res.pos = sample.pos;
        res.log_density = sample.log_density;
        res.energy = sample.energy;
        res.depth = depth;
        res.n_steps = n_steps_;
        res.accept_stat = sum_accept_ / static_cast<fp_t>(n_steps_);
        res.diverging = diverging_;
        return res;
    }

private:
    // Build-order range [a, b) of the new subtree; computes states on demand,
    // in order, and stops at the first fault as the kernel does.
    bool node(size_t a, size_t b, size_t& pick, mirror_draws_t& draws)
    {
        if (b - a == 1) {
            pick = a;
            return leaf();
        }
        const size_t mid = (a + b) / 2;
        size_t pick_a = 0;
        size_t pick_b = 0;
        if (!node(a, mid, pick_a, draws) || !node(mid, b, pick_b, draws)) {
            return false;
        }
        const fp_t log_w_b = log_weight(fresh_.begin() + static_cast<long>(mid), fresh_.begin() + static_cast<long>(b));
        const fp_t log_w_all = log_weight(fresh_.begin() + static_cast<long>(a), fresh_.begin() + static_cast<long>(b));
        pick = std::log(draws.uniform()) < log_w_b - log_w_all ? pick_b : pick_a;
        bool ok = free_span(fresh_, a, b);
        if (join_checks_) {
            ok = ok && free_span(fresh_, a, mid + 1) && free_span(fresh_, mid - 1, b);
        }
        return ok;
    }

    bool leaf()
    {
        ref_point_t pt = fresh_.empty() ? edge_ : fresh_.back();
        const fp_t half = 0.5 * eps_;
        pt.mntm += half * pt.grad;
        metric_.velocity(pt.mntm, pt.vel);
        pt.pos += eps_ * pt.vel;
        pt.log_density = target_(pt.pos, &pt.grad, nullptr);
        pt.mntm += half * pt.grad;
        metric_.velocity(pt.mntm, pt.vel);
        pt.energy = -pt.log_density + 0.5 * pt.mntm.dot(pt.vel);
        ++n_steps_;
        const fp_t err = pt.energy - h0_;
        max_abs_error_ = std::max(max_abs_error_, std::isnan(err) ? mcmc::posinf : std::abs(err));
        if (!std::isfinite(pt.energy) || err > 1000.0) {
            diverging_ = true;
            return false;
        }
        sum_accept_ += std::min(1.0, std::exp(-err));
        fresh_.push_back(pt);
        return true;
    }

    template <class It>
    fp_t log_weight(It first, It last) const
    {
        fp_t top = mcmc::neginf;
        for (It it = first; it != last; ++it) {
            top = std::max(top, h0_ - it->energy);
        }
        fp_t sum = 0.0;
        for (It it = first; it != last; ++it) {
            sum += std::exp((h0_ - it->energy) - top);
        }
        return top + std::log(sum);
    }

    // No U-turn over the states [a, b) of a sequence.
    template <class Seq>
    static bool free_span(const Seq& seq, size_t a, size_t b)
    {
        ColVec_t rho = ColVec_t::Zero(seq[a].mntm.size());
        for (size_t i = a; i < b; ++i) {
            rho += seq[i].mntm;
        }
        return seq[a].vel.dot(rho) > 0 && seq[b - 1].vel.dot(rho) > 0;
    }

    grad_log_kernel_t target_;
    metric_t metric_;
    fp_t step_size_;
    size_t max_depth_;
    bool join_checks_;

    fp_t h0_ = 0.0;
    fp_t eps_ = 0.0;
    size_t n_steps_ = 0;
    fp_t sum_accept_ = 0.0;
    bool diverging_ = false;
    fp_t max_abs_error_ = 0.0;
    ref_point_t edge_;
    std::vector<ref_point_t> fresh_;
};

struct path_case_t {
    const char* name;
    gauss_t gauss;
    metric_kind_t kind;
    Mat_t inv_mass;
    fp_t step_size;
    size_t max_depth;
    bool expect_divergences;
    bool expect_join_decisive;  // the checks across joins change some trees
};

class ReferencePath : public ::testing::TestWithParam<path_case_t> {};

// The kernel of a case, a chain of it from an exact draw, and the plain
// construction on the same target and metric.
struct path_setup_t {
    target_t target;
    kernel_t kernel;
    metric_t metric;
    state_t state;
    reference_nuts_t ref;

    path_setup_t(const path_case_t& c, const unsigned seed)
        : target(c.gauss.target()),
          kernel(target, nullptr, depth_settings(c.max_depth)),
          metric(make_metric(c.kind, c.inv_mass)),
          state(start(c, kernel, metric, seed)),
          ref(target, metric, c.step_size, c.max_depth, true)
    {
    }

    static mn::settings_t depth_settings(const size_t max_depth)
    {
        mn::settings_t settings;
        settings.max_tree_depth = max_depth;
        return settings;
    }
    static state_t start(const path_case_t& c, const kernel_t& kernel, const metric_t& metric,
                         const unsigned seed)
    {
        rand_engine_t start_eng(5);
        return kernel.init(c.gauss.draw(start_eng), rand_engine_t(seed), c.step_size, metric);
    }
};

TEST_P(ReferencePath, EveryStepMatchesThePlainConstruction)
{
    const path_case_t& c = GetParam();
    path_setup_t setup(c, 2024);
    const kernel_t& kernel = setup.kernel;
    state_t& state = setup.state;
    reference_nuts_t& ref = setup.ref;
    reference_nuts_t ends_only(setup.target, setup.metric, c.step_size, c.max_depth, false);
    mn::workspace_t work;

    const int n_iter = 300;
    size_t n_deep = 0;
    size_t n_div = 0;
    size_t n_join_decided = 0;
    for (int it = 0; it < n_iter; ++it) {
        mirror_draws_t draws(0);
        draws.eng = state.rand_engine;
        mirror_draws_t draws_ends(0);
        draws_ends.eng = state.rand_engine;
        const ref_result_t want = ref.step(state, draws);
        const ref_result_t loose = ends_only.step(state, draws_ends);

        const step_stats_t got = kernel.step(state, work);
        ASSERT_TRUE(same(state.pos, want.pos)) << "iteration " << it;
        ASSERT_EQ(got.tree_depth, want.depth) << "iteration " << it;
        ASSERT_EQ(got.n_steps, want.n_steps) << "iteration " << it;
        ASSERT_EQ(got.diverging, want.diverging) << "iteration " << it;
        ASSERT_EQ(state.log_density, want.log_density) << "iteration " << it;
        ASSERT_EQ(got.energy, want.energy) << "iteration " << it;
        ASSERT_NEAR(got.accept_stat, want.accept_stat, 1e-12) << "iteration " << it;
        ASSERT_TRUE(state.rand_engine == draws.eng) << "iteration " << it;

        n_deep += got.tree_depth >= 3 ? 1 : 0;
        n_div += got.diverging ? 1 : 0;
        n_join_decided += loose.n_steps != want.n_steps ? 1 : 0;
    }
    // The case exercises what it is meant to.
    EXPECT_GT(n_deep, 0u);
    if (c.expect_divergences) {
        EXPECT_GT(n_div, 0u);
    } else {
        EXPECT_EQ(n_div, 0u);
    }
    if (c.expect_join_decisive) {
        EXPECT_GT(n_join_decided, 0u) << "the checks across joins never changed a tree here";
    }
}

// The statistics beyond the draw: the chosen state's energy error, the
// trajectory's largest one and whether the depth limit ended the tree.
TEST_P(ReferencePath, EnergyErrorsAndDepthLimitMatchThePlainConstruction)
{
    const path_case_t& c = GetParam();
    path_setup_t setup(c, 99);
    const kernel_t& kernel = setup.kernel;
    state_t& state = setup.state;
    reference_nuts_t& ref = setup.ref;

    size_t n_reached = 0;
    size_t n_moved = 0;
    for (int it = 0; it < 200; ++it) {
        mirror_draws_t draws(0);
        draws.eng = state.rand_engine;
        const ref_result_t want = ref.step(state, draws);
        const step_stats_t got = kernel.step(state);
        ASSERT_EQ(got.energy, want.energy) << "iteration " << it;
        ASSERT_EQ(got.energy_error, want.energy - want.start_energy) << "iteration " << it;
        ASSERT_EQ(got.max_abs_energy_error, want.max_abs_energy_error) << "iteration " << it;
        ASSERT_EQ(got.reached_max_treedepth, want.reached_max_depth) << "iteration " << it;
        ASSERT_GE(got.max_abs_energy_error, std::abs(got.energy_error)) << "iteration " << it;
        if (!got.accepted) {
            ASSERT_EQ(got.energy_error, 0.0) << "the start state was kept, iteration " << it;
        }
        n_reached += got.reached_max_treedepth ? 1 : 0;
        n_moved += got.accepted ? 1 : 0;
    }
    EXPECT_GT(n_moved, 0u);
    // Only the small steps under a low cap run into it.
    EXPECT_EQ(n_reached > 0, c.max_depth < 10) << n_reached << " trees reached the cap";
}

const gauss_t normal1{vec({0.0}), Mat_t::Identity(1, 1)};
const gauss_t corr2 = correlated_gauss(vec({1.0, 3.0}), 0.8);
const gauss_t corr4 = correlated_gauss(vec({0.5, 1.0, 2.0, 4.0}), 0.9);

INSTANTIATE_TEST_SUITE_P(
    Cases, ReferencePath,
    ::testing::Values(
        path_case_t{"normal_1d", normal1, metric_kind_t::identity, Mat_t::Identity(1, 1), 0.4, 10, false, false},
        path_case_t{"corr_2d_identity", corr2, metric_kind_t::identity, Mat_t::Identity(2, 2), 0.35, 10, false, true},
        path_case_t{"corr_2d_diag", corr2, metric_kind_t::diag, mat2(2.0, 0.0, 0.0, 0.5), 0.3, 10, false, true},
        path_case_t{"corr_4d_dense", corr4, metric_kind_t::dense, corr4.cov * 0.7 + Mat_t::Identity(4, 4) * 0.2, 0.5, 10, false, true},
        path_case_t{"corr_2d_unstable_step", corr2, metric_kind_t::identity, Mat_t::Identity(2, 2), 1.5, 10, true, false},
        path_case_t{"corr_4d_depth_cap", corr4, metric_kind_t::identity, Mat_t::Identity(4, 4), 0.05, 4, false, false}),
    case_name());

// ---------------------------------------------------------------------------
// Divergences. With a zero gradient the momentum never changes, so every
// new state has the same energy error, set by the log density there; the
// trajectory never turns and runs to the maximum depth unless it diverges.

struct divergence_case_t {
    const char* name;
    target_t target;
    fp_t step_size;
    fp_t max_energy_error;
    bool diverging;
    size_t n_steps;  // 0: not fixed in advance; diverging then means "at times"
    size_t tree_depth;
};

// Log density 0 at x = 0.25 and `away` elsewhere, zero gradient.
target_t plateau(fp_t away)
{
    return zero_grad_target([away](const ColVec_t& x) { return x(0) == 0.25 ? 0.0 : away; });
}

class Divergence : public ::testing::TestWithParam<divergence_case_t> {};

TEST_P(Divergence, StopsTheTreeAndLeavesAConsistentState)
{
    const divergence_case_t& c = GetParam();
    mn::settings_t settings;
    settings.max_tree_depth = 3;
    settings.max_energy_error = c.max_energy_error;
    if (c.n_steps == 0) {
        settings.max_tree_depth = 10;
    }
    const kernel_t kernel(c.target, nullptr, settings);
    state_t state = kernel.init(vec({0.25}), rand_engine_t(3), c.step_size, metric_t::identity(1));
    size_t n_div = 0;
    for (int it = 0; it < 20; ++it) {
        const ColVec_t before = state.pos;
        const step_stats_t stats = kernel.step(state);
        n_div += stats.diverging ? 1 : 0;
        if (c.n_steps > 0) {
            EXPECT_EQ(stats.diverging, c.diverging) << "iteration " << it;
            EXPECT_EQ(stats.n_steps, c.n_steps) << "iteration " << it;
            EXPECT_EQ(stats.tree_depth, c.tree_depth) << "iteration " << it;
        } else {
            // Either the path turns back first or it diverges: the tree
            // never runs to its maximum.
            EXPECT_LT(stats.n_steps, 1023u) << "iteration " << it;
        }
        EXPECT_EQ(stats.n_grad_evals, stats.n_steps);
        // The kept state is a real one: its cached values are the target's.
        ColVec_t grad(1);
        EXPECT_EQ(state.log_density, c.target(state.pos, &grad, nullptr));
        EXPECT_TRUE(same(state.gradient, grad));
        EXPECT_TRUE(std::isfinite(state.log_density));
        if (c.diverging && c.n_steps == 1) {
            // Nothing valid was built: the chain stays, with statistic 0.
            EXPECT_TRUE(same(state.pos, before));
            EXPECT_FALSE(stats.accepted);
            EXPECT_EQ(stats.accept_stat, 0.0);
        }
    }
    EXPECT_EQ(n_div > 0, c.diverging);
}

// What ended each tree and how far its energy strayed, where the table says
// how it ends: with a zero gradient a path never turns, so a tree that does
// not diverge runs to the depth limit.
TEST_P(Divergence, ReportsTheLargestEnergyErrorAndWhatEndedTheTree)
{
    const divergence_case_t& c = GetParam();
    mn::settings_t settings;
    settings.max_tree_depth = c.n_steps == 0 ? 10 : 3;
    settings.max_energy_error = c.max_energy_error;
    const kernel_t kernel(c.target, nullptr, settings);
    state_t state = kernel.init(vec({0.25}), rand_engine_t(3), c.step_size, metric_t::identity(1));
    for (int it = 0; it < 20; ++it) {
        const step_stats_t stats = kernel.step(state);
        // Beyond the bound exactly when diverging (no energy here falls far
        // below the start's, which would be a large error that is not a
        // divergence); NaN never.
        EXPECT_EQ(stats.diverging, !(stats.max_abs_energy_error <= c.max_energy_error))
            << "iteration " << it << ": " << stats.max_abs_energy_error;
        EXPECT_FALSE(std::isnan(stats.max_abs_energy_error));
        EXPECT_GE(stats.max_abs_energy_error, std::abs(stats.energy_error));
        EXPECT_TRUE(std::isfinite(stats.energy_error));
        if (c.n_steps > 0) {
            EXPECT_EQ(stats.reached_max_treedepth, !c.diverging) << "iteration " << it;
        } else if (stats.reached_max_treedepth) {
            EXPECT_EQ(stats.tree_depth, settings.max_tree_depth);
            EXPECT_FALSE(stats.diverging);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Divergence,
    ::testing::Values(
        // Energy error 999: valid but weightless states; the chain stays.
        divergence_case_t{"error_below_bound", plateau(-999.0), 0.5, 1000.0, false, 7, 3},
        divergence_case_t{"error_above_bound", plateau(-1001.0), 0.5, 1000.0, true, 1, 1},
        divergence_case_t{"error_above_own_bound", plateau(-11.0), 0.5, 10.0, true, 1, 1},
        divergence_case_t{"error_below_own_bound", plateau(-9.0), 0.5, 10.0, false, 7, 3},
        divergence_case_t{"nan_density", plateau(kNaN), 0.5, 1000.0, true, 1, 1},
        divergence_case_t{"pos_inf_density", plateau(kInf), 0.5, 1000.0, true, 1, 1},
        divergence_case_t{"nan_gradient",
                          target_t{[](const ColVec_t&) { return 0.0; },
                                   [](const ColVec_t& x) { return vec({x(0) == 0.25 ? 0.0 : kNaN}); }},
                          0.5, 1000.0, true, 1, 1},
        // A quartic well: a long step lands where the force overshoots, and
        // the energy error explodes unless the path turns back first. (A
        // Gaussian stepped beyond its stability limit in one dimension turns
        // back at once; the 2-D cases above and below diverge.)
        divergence_case_t{"quartic_well",
                          target_t{[](const ColVec_t& x) { return -std::pow(x(0), 4); },
                                   [](const ColVec_t& x) { return vec({-4.0 * std::pow(x(0), 3)}); }},
                          1.5, 1000.0, true, 0, 0}),
    case_name());

// ---------------------------------------------------------------------------
// Stationarity: chains started from exact draws of the target stay exact
// draws, whatever the metric, step size and depth cap. Each case runs 4000
// chains for 3 steps and compares the end states' means and covariances with
// the target's (z-scores with independent chains as batches).

struct stationarity_case_t {
    const char* name;
    metric_kind_t kind;
    Mat_t inv_mass;
    fp_t step_size;
    size_t max_depth;
    bool expect_divergences;
};

class Stationarity : public ::testing::TestWithParam<stationarity_case_t> {};

TEST_P(Stationarity, ExactDrawsStayExact)
{
    const stationarity_case_t& c = GetParam();
    const gauss_t gauss = correlated_gauss(vec({1.0, 3.0}), 0.8);
    mn::settings_t settings;
    settings.max_tree_depth = c.max_depth;
    const kernel_t kernel(gauss.target(), nullptr, settings);
    const metric_t metric = make_metric(c.kind, c.inv_mass);

    const int n_chains = 4000;
    Mat_t ends(n_chains, 2);
    rand_engine_t exact_eng(11);
    mn::workspace_t work;
    size_t n_div = 0;
    for (int k = 0; k < n_chains; ++k) {
        state_t state = kernel.init(gauss.draw(exact_eng), rand_engine_t(100000 + static_cast<unsigned>(k)),
                                    c.step_size, metric);
        for (int it = 0; it < 3; ++it) {
            n_div += kernel.step(state, work).diverging ? 1 : 0;
        }
        ends.row(k) = state.pos.transpose();
    }
    EXPECT_TRUE(z_scores_within(moment_z_scores(ends, gauss.mu, gauss.cov, n_chains), 4.0));
    EXPECT_EQ(n_div > 0, c.expect_divergences) << n_div << " divergences";
}

INSTANTIATE_TEST_SUITE_P(
    Metrics, Stationarity,
    ::testing::Values(
        stationarity_case_t{"identity", metric_kind_t::identity, Mat_t::Identity(2, 2), 0.6, 10, false},
        stationarity_case_t{"diag_crossed_scales", metric_kind_t::diag, mat2(4.0, 0.0, 0.0, 0.5), 0.3, 10, false},
        stationarity_case_t{"dense_wrong_correlation", metric_kind_t::dense, mat2(1.0, -0.3, -0.3, 2.0), 0.5, 10,
                            false},
        stationarity_case_t{"dense_near_target", metric_kind_t::dense, mat2(1.2, 2.0, 2.0, 8.0), 1.1, 10, false},
        stationarity_case_t{"unstable_step_diverges", metric_kind_t::identity, Mat_t::Identity(2, 2), 1.5, 10,
                            true},
        stationarity_case_t{"depth_cap_two", metric_kind_t::diag, mat2(0.5, 0.0, 0.0, 2.0), 0.2, 2, false}),
    case_name());

// ---------------------------------------------------------------------------
// Long runs on correlated and badly scaled Gaussians with a fixed metric
// that is not the target's covariance: means and covariances within Monte
// Carlo error (standard errors from 50 batch means of 20000 draws).

struct moments_case_t {
    const char* name;
    gauss_t gauss;
    metric_kind_t kind;
    Mat_t inv_mass;
    fp_t step_size;
};

class Moments : public ::testing::TestWithParam<moments_case_t> {};

TEST_P(Moments, MeansAndCovariancesWithinMonteCarloError)
{
    const moments_case_t& c = GetParam();
    const kernel_t kernel(c.gauss.target(), nullptr);
    rand_engine_t exact_eng(21);
    state_t state = kernel.init(c.gauss.draw(exact_eng), rand_engine_t(8), c.step_size,
                                make_metric(c.kind, c.inv_mass));
    const int n_draws = 20000;
    Mat_t draws(n_draws, c.gauss.size());
    mn::workspace_t work;
    for (int i = 0; i < n_draws; ++i) {
        kernel.step(state, work);
        draws.row(i) = state.pos.transpose();
    }
    EXPECT_TRUE(z_scores_within(moment_z_scores(draws, c.gauss.mu, c.gauss.cov, 50), 4.0));
    // The chain mixes: every coordinate has many effective draws.
    for (Eigen::Index j = 0; j < c.gauss.size(); ++j) {
        EXPECT_GT(batch_means_ess(column(draws, j), 50), 1000.0) << "coordinate " << j;
    }
}

// Diagonal off by factors of two in alternating directions.
Mat_t skewed_diag(const gauss_t& g)
{
    ColVec_t d = g.cov.diagonal();
    for (Eigen::Index i = 0; i < d.size(); ++i) {
        d(i) *= i % 2 == 0 ? 2.0 : 0.5;
    }
    return d.asDiagonal();
}

const gauss_t scaled10 = scaled_gauss(10, 1e-2, 1e2);
const gauss_t corr6 = correlated_gauss(vec({1.0, 2.0, 3.0, 4.0, 5.0, 6.0}), 0.95);

INSTANTIATE_TEST_SUITE_P(
    Targets, Moments,
    ::testing::Values(moments_case_t{"scales_1em2_to_1e2_diag", scaled10, metric_kind_t::diag, skewed_diag(scaled10), 0.45},
                      moments_case_t{"corr_095_dense", corr6, metric_kind_t::dense,
                                     corr6.cov + 0.3 * Mat_t(corr6.cov.diagonal().asDiagonal()), 0.6},
                      moments_case_t{"corr_095_diag", corr6, metric_kind_t::diag, Mat_t(corr6.cov.diagonal().asDiagonal()),
                                     0.2}),
    case_name());

// ---------------------------------------------------------------------------
// The heuristic first step size.

struct step_search_case_t {
    const char* name;
    fp_t sd;
    fp_t start;
};

class StepSearch : public ::testing::TestWithParam<step_search_case_t> {};

TEST_P(StepSearch, LandsNearTheTargetScaleAndDrawsOneMomentum)
{
    const step_search_case_t& c = GetParam();
    const gauss_t gauss = scaled_gauss(3, c.sd, c.sd);
    const kernel_t kernel(gauss.target(), nullptr);
    state_t state = kernel.init(vec({0.3, -0.2, 0.1}) * c.sd, rand_engine_t(4), c.start, metric_t::identity(3));
    const state_t before = state;
    const fp_t found = kernel.find_step_size(state);
    EXPECT_GT(found / c.sd, 0.1);
    EXPECT_LT(found / c.sd, 4.0);
    // Only the generator moved, by three normal draws.
    mirror_draws_t draws(0);
    draws.eng = before.rand_engine;
    draws.normals(3);
    EXPECT_TRUE(state.rand_engine == draws.eng);
    EXPECT_TRUE(same(state.pos, before.pos));
    EXPECT_EQ(state.step_size, c.start);
}

INSTANTIATE_TEST_SUITE_P(Cases, StepSearch,
                         ::testing::Values(step_search_case_t{"unit_from_tiny", 1.0, 1e-6},
                                           step_search_case_t{"unit_from_huge", 1.0, 1e6},
                                           step_search_case_t{"narrow_from_unit", 1e-3, 1.0},
                                           step_search_case_t{"wide_from_unit", 1e3, 1.0}),
                         case_name());

TEST(StepSearchFlat, GivesUpAfterAHundredDoublings)
{
    const kernel_t kernel(flat_target(), nullptr);
    state_t state = kernel.init(vec({0.0, 0.0}), rand_engine_t(1), 0.5, metric_t::identity(2));
    EXPECT_EQ(kernel.find_step_size(state), std::ldexp(0.5, 100));
}

// ---------------------------------------------------------------------------
// Calls, workspaces and failures.

TEST(Calls, OneGradientCallPerLeapfrogStepAndNoneForTheStart)
{
    const gauss_t gauss = correlated_gauss(vec({1.0, 2.0}), 0.5);
    auto log = std::make_shared<call_log_t>();
    const kernel_t kernel(counted(gauss.target(), log), nullptr);
    state_t state = kernel.init(gauss.mu, rand_engine_t(9), 0.7, metric_t::identity(2));
    EXPECT_EQ(log->with_grad, 1u);
    size_t expected = 1;
    for (int it = 0; it < 50; ++it) {
        const step_stats_t stats = kernel.step(state);
        expected += stats.n_steps;
        EXPECT_EQ(stats.n_grad_evals, stats.n_steps);
        EXPECT_EQ(log->with_grad, expected);
    }
    EXPECT_EQ(log->value_only, 0u);
}

TEST(Workspace, ReusedAcrossStatesGivesTheSameStream)
{
    const gauss_t small = correlated_gauss(vec({1.0, 2.0}), 0.5);
    const gauss_t big = corr6;
    const kernel_t kernel_small(small.target(), nullptr);
    mn::settings_t shallow;
    shallow.max_tree_depth = 2;
    const kernel_t kernel_big(big.target(), nullptr, shallow);

    // A workspace that served a larger, shallower problem first.
    mn::workspace_t shared;
    state_t other = kernel_big.init(big.mu, rand_engine_t(1), 0.3, metric_t::diag(big.cov.diagonal()));
    for (int it = 0; it < 5; ++it) {
        kernel_big.step(other, shared);
    }

    state_t a = kernel_small.init(small.mu, rand_engine_t(2), 0.8, metric_t::dense(small.cov));
    state_t b = a;
    for (int it = 0; it < 100; ++it) {
        kernel_small.step(a, shared);
        kernel_small.step(b);
        ASSERT_TRUE(same(a.pos, b.pos)) << "iteration " << it;
    }
}

// Throws on its n-th call (counting from 1).
grad_log_kernel_t throwing_on_call(target_t target, std::shared_ptr<size_t> count, size_t n)
{
    return [target, count, n](const ColVec_t& x, ColVec_t* grad, void* data) {
        if (++*count == n) {
            throw std::runtime_error("target failed");
        }
        return target(x, grad, data);
    };
}

class ThrowingTarget : public ::testing::TestWithParam<size_t> {};

TEST_P(ThrowingTarget, StateIsUnchangedAndTheRunContinuesAsIfNothingHappened)
{
    const gauss_t gauss = correlated_gauss(vec({1.0, 2.0}), 0.5);
    const kernel_t kernel(gauss.target(), nullptr);
    auto count = std::make_shared<size_t>(0);
    const kernel_t failing(throwing_on_call(gauss.target(), count, GetParam()), nullptr);

    state_t state = kernel.init(gauss.mu, rand_engine_t(12), 0.3, metric_t::dense(gauss.cov));
    kernel.step(state);
    const state_t saved = state;
    EXPECT_THROW(failing.step(state), std::runtime_error);
    EXPECT_TRUE(same(state.pos, saved.pos));
    EXPECT_TRUE(same(state.gradient, saved.gradient));
    EXPECT_EQ(state.log_density, saved.log_density);
    EXPECT_TRUE(state.rand_engine == saved.rand_engine);

    state_t untouched = saved;
    for (int it = 0; it < 5; ++it) {
        kernel.step(state);
        kernel.step(untouched);
        EXPECT_TRUE(same(state.pos, untouched.pos));
    }
}

INSTANTIATE_TEST_SUITE_P(CallNumbers, ThrowingTarget, ::testing::Values(1u, 2u, 3u, 5u, 8u));

void always_stop(void*)
{
    throw std::runtime_error("stop requested");
}

TEST(Interrupt, StopRequestEndsTheStepAndKeepsTheState)
{
    const gauss_t gauss = correlated_gauss(vec({1.0, 2.0}), 0.5);
    const kernel_t kernel(gauss.target(), nullptr);
    state_t state = kernel.init(gauss.mu, rand_engine_t(12), 0.3, metric_t::identity(2));
    const state_t saved = state;
    {
        const mcmc::interrupt_scope_t scope(always_stop, nullptr);
        EXPECT_THROW(kernel.step(state), std::runtime_error);
    }
    EXPECT_TRUE(same(state.pos, saved.pos));
    EXPECT_TRUE(state.rand_engine == saved.rand_engine);
}

// ---------------------------------------------------------------------------
// Refusals.

struct refusal_case_t {
    const char* name;
    std::function<void()> act;
};

class Refusal : public ::testing::TestWithParam<refusal_case_t> {};

TEST_P(Refusal, IsInvalidArgument)
{
    EXPECT_THROW(GetParam().act(), std::invalid_argument);
}

const target_t std2 = std_normal_target();

void init_with(const ColVec_t& x0, fp_t step, const metric_t& metric, const target_t& target = std2)
{
    const kernel_t kernel(target, nullptr);
    kernel.init(x0, rand_engine_t(1), step, metric);
}

mn::settings_t with_depth(size_t depth, fp_t max_err = 1000.0)
{
    mn::settings_t s;
    s.max_tree_depth = depth;
    s.max_energy_error = max_err;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    ::testing::Values(
        refusal_case_t{"depth_zero", [] { kernel_t(std2, nullptr, with_depth(0)); }},
        refusal_case_t{"depth_too_large", [] { kernel_t(std2, nullptr, with_depth(64)); }},
        refusal_case_t{"energy_bound_zero", [] { kernel_t(std2, nullptr, with_depth(10, 0.0)); }},
        refusal_case_t{"energy_bound_nan", [] { kernel_t(std2, nullptr, with_depth(10, kNaN)); }},
        refusal_case_t{"no_target", [] { kernel_t(grad_log_kernel_t(), nullptr); }},
        refusal_case_t{"empty_start", [] { init_with(ColVec_t(0), 0.1, metric_t::identity(1)); }},
        refusal_case_t{"nan_start", [] { init_with(vec({0.0, kNaN}), 0.1, metric_t::identity(2)); }},
        refusal_case_t{"metric_size", [] { init_with(vec({0.0, 1.0}), 0.1, metric_t::identity(3)); }},
        refusal_case_t{"default_metric", [] { init_with(vec({0.0, 1.0}), 0.1, metric_t()); }},
        refusal_case_t{"step_zero", [] { init_with(vec({0.0}), 0.0, metric_t::identity(1)); }},
        refusal_case_t{"step_inf", [] { init_with(vec({0.0}), kInf, metric_t::identity(1)); }},
        refusal_case_t{"start_density_neg_inf",
                       [] { init_with(vec({0.0}), 0.1, metric_t::identity(1), with_start_value(0.0, -kInf)); }},
        refusal_case_t{"start_gradient_nan",
                       [] {
                           init_with(vec({0.0}), 0.1, metric_t::identity(1),
                                     target_t{[](const ColVec_t&) { return 0.0; },
                                              [](const ColVec_t&) { return vec({kNaN}); }});
                       }},
        refusal_case_t{"identity_empty", [] { metric_t::identity(0); }},
        refusal_case_t{"diag_empty", [] { metric_t::diag(ColVec_t(0)); }},
        refusal_case_t{"diag_zero", [] { metric_t::diag(vec({1.0, 0.0})); }},
        refusal_case_t{"diag_nan", [] { metric_t::diag(vec({kNaN, 1.0})); }},
        refusal_case_t{"diag_inf", [] { metric_t::diag(vec({kInf, 1.0})); }},
        refusal_case_t{"dense_not_square", [] { metric_t::dense(Mat_t::Identity(2, 3)); }},
        refusal_case_t{"dense_asymmetric", [] { metric_t::dense(mat2(1.0, 0.1, 0.2, 1.0)); }},
        refusal_case_t{"dense_indefinite", [] { metric_t::dense(mat2(1.0, 2.0, 2.0, 1.0)); }},
        refusal_case_t{"dense_inf", [] { metric_t::dense(mat2(kInf, 0.0, 0.0, 1.0)); }}),
    case_name());

}  // namespace
