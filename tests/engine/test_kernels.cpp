// Sampler kernels run one iteration at a time: the classic entry points are
// loops over them, a chain stopped after any number of steps continues from
// its state (or a copy of it rebuilt from plain numbers) with the very same
// stream, a step depends on the state alone (the step size included), and
// each step's report matches what the step did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "mcmc/automala.hpp"
#include "mcmc/entry_points.hpp"
#include "mcmc/hmc.hpp"
#include "mcmc/kernel.hpp"
#include "mcmc/mala.hpp"
#include "mcmc/nuts_slice.hpp"
#include "mcmc/rwmh.hpp"
#include "sampler_test_support.hpp"

namespace {

using namespace quorvel_test;
using mcmc::rand_engine_t;
using mcmc::step_stats_t;

// ---------------------------------------------------------------------------
// Plain-number round trips: what a checkpoint file would hold.

std::vector<fp_t> to_numbers(const ColVec_t& v)
{
    return std::vector<fp_t>(v.data(), v.data() + v.size());
}

ColVec_t from_numbers(const std::vector<fp_t>& v)
{
    ColVec_t out(static_cast<Eigen::Index>(v.size()));
    for (size_t i = 0; i < v.size(); ++i) {
        out(static_cast<Eigen::Index>(i)) = v[i];
    }
    return out;
}

rand_engine_t engine_round_trip(const rand_engine_t& engine)
{
    std::stringstream text;
    text << engine;
    rand_engine_t out;
    text >> out;
    return out;
}

// The fields every state has, rebuilt from numbers and generator text.
template <class State>
State restored_common(const State& state)
{
    State out;
    out.pos = from_numbers(to_numbers(state.pos));
    out.log_density = state.log_density;
    out.step_size = state.step_size;
    out.rand_engine = engine_round_trip(state.rand_engine);
    return out;
}

// RWMH, MALA and HMC keep nothing more.
mcmc::chain_point_t restored(const mcmc::chain_point_t& s) { return restored_common(s); }
mcmc::automala_state_t restored(const mcmc::automala_state_t& s)
{
    mcmc::automala_state_t out = restored_common(s);
    out.iteration = s.iteration;
    return out;
}
mcmc::nuts_slice_state_t restored(const mcmc::nuts_slice_state_t& s)
{
    mcmc::nuts_slice_state_t out = restored_common(s);
    out.iteration = s.iteration;
    const std::vector<fp_t> adapt = {s.adapt.target_stat, s.adapt.gamma, s.adapt.t0,
                                     s.adapt.kappa, s.adapt.mu, s.adapt.h,
                                     s.adapt.log_step, s.adapt.log_step_bar};
    out.adapt.target_stat = adapt[0];
    out.adapt.gamma = adapt[1];
    out.adapt.t0 = adapt[2];
    out.adapt.kappa = adapt[3];
    out.adapt.mu = adapt[4];
    out.adapt.h = adapt[5];
    out.adapt.log_step = adapt[6];
    out.adapt.log_step_bar = adapt[7];
    out.adapt.n_iter = s.adapt.n_iter;
    return out;
}

// Every field, bit for bit.
::testing::AssertionResult same_stats(const step_stats_t& a, const step_stats_t& b)
{
    using mcmc::internal::same_bits;
    if (a.accepted != b.accepted || !same_bits(a.accept_stat, b.accept_stat)
        || !same_bits(a.log_density, b.log_density) || !same_bits(a.step_size, b.step_size)
        || a.n_grad_evals != b.n_grad_evals || !same_bits(a.energy, b.energy)
        || a.n_steps != b.n_steps || a.diverging != b.diverging || a.tree_depth != b.tree_depth) {
        return ::testing::AssertionFailure()
               << "accepted " << a.accepted << "/" << b.accepted << ", accept_stat "
               << a.accept_stat << "/" << b.accept_stat << ", log_density " << a.log_density << "/"
               << b.log_density << ", step_size " << a.step_size << "/" << b.step_size;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_calls(const std::vector<call_t>& a, const std::vector<call_t>& b)
{
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << a.size() << " vs " << b.size() << " calls";
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i].vals, b[i].vals) || a[i].with_grad != b[i].with_grad) {
            return ::testing::AssertionFailure() << "call " << i << " differs";
        }
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// One traits record per kernel: how to set its block of the settings, build
// it and run its classic entry point.

// A kernel built from a record, as its entry point builds it.
template <class Kernel>
Kernel kernel_from(grad_log_kernel_t k, const algo_settings_t& s, Eigen::Index n)
{
    return Kernel(std::move(k), nullptr, mcmc::internal::settings_from<Kernel>(s, n), n);
}

struct rwmh_traits {
    static constexpr const char* name = "Rwmh";
    // The state's step size stays as set, and init takes the configured one.
    static constexpr bool keeps_step_size = true;
    using kernel_t = mcmc::rwmh_kernel_t;
    static constexpr bool takes_bounds = true;
    static mcmc::rwmh_settings_t& block(algo_settings_t& s) { return s.rwmh_settings; }
    static void configure(algo_settings_t& s, const Mat_t& precond)
    {
        s.rwmh_settings.par_scale = 0.9;
        s.rwmh_settings.cov_mat = precond;
    }
    static fp_t& step_size(algo_settings_t& s) { return s.rwmh_settings.par_scale; }
    static kernel_t make(grad_log_kernel_t k, const algo_settings_t& s, Eigen::Index n)
    {
        return kernel_from<kernel_t>(std::move(k), s, n);
    }
    static void run(const ColVec_t& x0, grad_log_kernel_t k, Mat_t& draws, algo_settings_t& s)
    {
        const mcmc::log_kernel_t value_only = [k](const ColVec_t& x, void* data) {
            return k(x, nullptr, data);
        };
        mcmc::rwmh(x0, value_only, draws, nullptr, s);
    }
};

struct mala_traits {
    static constexpr const char* name = "Mala";
    // The state's step size stays as set, and init takes the configured one.
    static constexpr bool keeps_step_size = true;
    using kernel_t = mcmc::mala_kernel_t;
    static constexpr bool takes_bounds = true;
    static mcmc::mala_settings_t& block(algo_settings_t& s) { return s.mala_settings; }
    static void configure(algo_settings_t& s, const Mat_t& precond)
    {
        s.mala_settings.step_size = 0.7;
        s.mala_settings.precond_mat = precond;
    }
    static fp_t& step_size(algo_settings_t& s) { return s.mala_settings.step_size; }
    static kernel_t make(grad_log_kernel_t k, const algo_settings_t& s, Eigen::Index n)
    {
        return kernel_from<kernel_t>(std::move(k), s, n);
    }
    static void run(const ColVec_t& x0, grad_log_kernel_t k, Mat_t& draws, algo_settings_t& s)
    {
        mcmc::mala(x0, std::move(k), draws, nullptr, s);
    }
};

struct hmc_traits {
    static constexpr const char* name = "Hmc";
    // The state's step size stays as set, and init takes the configured one.
    static constexpr bool keeps_step_size = true;
    using kernel_t = mcmc::hmc_kernel_t;
    static constexpr bool takes_bounds = true;
    static mcmc::hmc_settings_t& block(algo_settings_t& s) { return s.hmc_settings; }
    static void configure(algo_settings_t& s, const Mat_t& precond)
    {
        s.hmc_settings.step_size = 0.3;
        s.hmc_settings.n_leap_steps = 4;
        s.hmc_settings.precond_mat = precond;
    }
    static fp_t& step_size(algo_settings_t& s) { return s.hmc_settings.step_size; }
    static kernel_t make(grad_log_kernel_t k, const algo_settings_t& s, Eigen::Index n)
    {
        return kernel_from<kernel_t>(std::move(k), s, n);
    }
    static void run(const ColVec_t& x0, grad_log_kernel_t k, Mat_t& draws, algo_settings_t& s)
    {
        mcmc::hmc(x0, std::move(k), draws, nullptr, s);
    }
};

struct automala_traits {
    static constexpr const char* name = "Automala";
    // The state's step size stays as set, and init takes the configured one.
    static constexpr bool keeps_step_size = true;
    using kernel_t = mcmc::automala_kernel_t;
    static constexpr bool takes_bounds = false;
    static mcmc::automala_settings_t& block(algo_settings_t& s) { return s.automala_settings; }
    static void configure(algo_settings_t& s, const Mat_t& precond)
    {
        s.automala_settings.step_size = 0.5;
        // The stay-put iterations straddle the stopping points below.
        s.automala_settings.n_adapt_draws = 5;
        s.automala_settings.precond_mat = precond;
    }
    static fp_t& step_size(algo_settings_t& s) { return s.automala_settings.step_size; }
    static kernel_t make(grad_log_kernel_t k, const algo_settings_t& s, Eigen::Index n)
    {
        return kernel_from<kernel_t>(std::move(k), s, n);
    }
    static void run(const ColVec_t& x0, grad_log_kernel_t k, Mat_t& draws, algo_settings_t& s)
    {
        mcmc::automala(x0, std::move(k), draws, nullptr, s);
    }
};

struct nuts_traits {
    static constexpr const char* name = "Nuts";
    // NUTS sets its step size after every iteration (adapting or not), and
    // init takes its search's result.
    static constexpr bool keeps_step_size = false;
    using kernel_t = mcmc::nuts_slice_kernel_t;
    static constexpr bool takes_bounds = true;
    static mcmc::nuts_settings_t& block(algo_settings_t& s) { return s.nuts_settings; }
    static void configure(algo_settings_t& s, const Mat_t& precond)
    {
        s.nuts_settings.step_size = 0.4;
        s.nuts_settings.max_tree_depth = 5;
        s.nuts_settings.target_accept_rate = 0.8;
        // Adaptation ends between the stopping points below.
        s.nuts_settings.n_adapt_draws = 7;
        s.nuts_settings.precond_mat = precond;
    }
    static fp_t& step_size(algo_settings_t& s) { return s.nuts_settings.step_size; }
    static kernel_t make(grad_log_kernel_t k, const algo_settings_t& s, Eigen::Index n)
    {
        return kernel_from<kernel_t>(std::move(k), s, n);
    }
    static void run(const ColVec_t& x0, grad_log_kernel_t k, Mat_t& draws, algo_settings_t& s)
    {
        mcmc::nuts(x0, std::move(k), draws, nullptr, s);
    }
};

// The cases every kernel runs: a correlated Gaussian with and without a
// dense preconditioner, and a bounded Beta box with one (for the kernels
// that take bounds).
struct config_t {
    const char* name;
    bool bounded;
    bool dense;
};

const config_t kConfigs[] = {
    {"Plain", false, false},
    {"DensePrecond", false, true},
    {"BoundedDensePrecond", true, true},
};

const beta_box_t kBox{{{2.0, 3.0, 0.0, 1.0}, {3.0, 2.0, -1.0, 2.0}}};

target_t config_target(const config_t& c)
{
    return c.bounded ? kBox.target() : gaussian_target(vec({0.5, -1.0}), mat2(1.0, 0.6, 0.6, 2.0));
}

ColVec_t config_start(const config_t& c)
{
    return c.bounded ? vec({0.4, 0.5}) : vec({0.3, 0.2});
}

template <class Traits>
algo_settings_t config_settings(const config_t& c, size_t n_burnin, size_t n_keep, std::uint64_t seed)
{
    algo_settings_t s;
    s.rand_engine.seed(seed);
    Traits::block(s).n_burnin_draws = n_burnin;
    Traits::block(s).n_keep_draws = n_keep;
    Traits::configure(s, c.dense ? mat2(1.2, 0.4, 0.4, 0.7) : Mat_t());
    if (c.bounded) {
        set_bounds(s, kBox.lower(), kBox.upper());
    }
    return s;
}

template <class Traits>
std::vector<config_t> configs()
{
    std::vector<config_t> out;
    for (const config_t& c : kConfigs) {
        if (Traits::takes_bounds || !c.bounded) {
            out.push_back(c);
        }
    }
    return out;
}

template <class Traits>
class KernelTest : public ::testing::Test {};

using Kernels =
    ::testing::Types<rwmh_traits, mala_traits, hmc_traits, automala_traits, nuts_traits>;
TYPED_TEST_SUITE(KernelTest, Kernels, traits_name);

// A loop over init and step gives the classic run's rows, acceptance count
// and target calls, in order, bit for bit.
TYPED_TEST(KernelTest, StepLoopIsTheClassicRun)
{
    for (const config_t& c : configs<TypeParam>()) {
        SCOPED_TRACE(c.name);
        const size_t n_burnin = 6;
        const size_t n_keep = 14;
        algo_settings_t settings = config_settings<TypeParam>(c, n_burnin, n_keep, 21);

        recorder_t classic_rec(config_target(c));
        Mat_t draws;
        algo_settings_t classic_settings = settings;
        TypeParam::run(config_start(c), classic_rec.kernel(), draws, classic_settings);

        recorder_t kernel_rec(config_target(c));
        auto kernel = TypeParam::make(kernel_rec.kernel(), settings, 2);
        rand_engine_t engine = settings.rand_engine;
        auto state = kernel.init(config_start(c), engine);
        size_t n_accept = 0;
        for (size_t i = 0; i < n_burnin + n_keep; ++i) {
            const step_stats_t stats = kernel.step(state);
            if (i >= n_burnin) {
                const Eigen::Index r = static_cast<Eigen::Index>(i - n_burnin);
                EXPECT_TRUE(same(kernel.to_target_space(state.pos), draws.row(r))) << "row " << r;
                n_accept += stats.accepted ? 1 : 0;
            }
        }
        EXPECT_EQ(n_accept, TypeParam::block(classic_settings).n_accept_draws);
        EXPECT_TRUE(same_calls(kernel_rec.calls, classic_rec.calls));
        EXPECT_GT(n_accept, 0u);
        if (std::is_same<TypeParam, nuts_traits>::value) {
            // NUTS runs on the caller's record: it ends with the chain's
            // generator and step size.
            EXPECT_TRUE(classic_settings.rand_engine == state.rand_engine);
            EXPECT_EQ(TypeParam::step_size(classic_settings), state.step_size);
        }
    }
}

// Stopping after any number of steps and continuing from a copy of the state
// rebuilt from plain numbers, with a kernel built afresh, gives the states,
// reports and target calls of the uninterrupted run.
TYPED_TEST(KernelTest, StopAndContinueFromRestoredState)
{
    const size_t n_total = 16;
    for (const config_t& c : configs<TypeParam>()) {
        for (const size_t n_first : {size_t{0}, size_t{3}, size_t{9}}) {
            SCOPED_TRACE(std::string(c.name) + ", stop after " + std::to_string(n_first));
            const algo_settings_t settings = config_settings<TypeParam>(c, 0, n_total, 33);

            recorder_t whole_rec(config_target(c));
            auto whole_kernel = TypeParam::make(whole_rec.kernel(), settings, 2);
            rand_engine_t engine = settings.rand_engine;
            auto state = whole_kernel.init(config_start(c), engine);
            using state_t = decltype(state);

            std::vector<state_t> whole_states;
            std::vector<step_stats_t> whole_stats;
            std::vector<size_t> calls_before;
            for (size_t i = 0; i < n_total; ++i) {
                calls_before.push_back(whole_rec.calls.size());
                whole_stats.push_back(whole_kernel.step(state));
                whole_states.push_back(state);
            }

            recorder_t first_rec(config_target(c));
            auto first_kernel = TypeParam::make(first_rec.kernel(), settings, 2);
            engine = settings.rand_engine;
            state_t part = first_kernel.init(config_start(c), engine);
            for (size_t i = 0; i < n_first; ++i) {
                first_kernel.step(part);
            }

            recorder_t rest_rec(config_target(c));
            auto rest_kernel = TypeParam::make(rest_rec.kernel(), settings, 2);
            state_t resumed = restored(part);
            ASSERT_TRUE(resumed == part);
            for (size_t i = n_first; i < n_total; ++i) {
                EXPECT_TRUE(same_stats(rest_kernel.step(resumed), whole_stats[i])) << "step " << i;
                EXPECT_TRUE(resumed == whole_states[i]) << "step " << i;
            }
            const std::vector<call_t> whole_tail(
                whole_rec.calls.begin() + static_cast<std::ptrdiff_t>(calls_before[n_first]),
                whole_rec.calls.end());
            EXPECT_TRUE(same_calls(rest_rec.calls, whole_tail));
        }
    }
}

// The step size is read from the state: changing it between steps on one
// kernel gives what a kernel built for any other step size does from the
// same state, including changing it back (RWMH's cached factor follows).
TYPED_TEST(KernelTest, StepSizeLivesInTheState)
{
    for (const config_t& c : configs<TypeParam>()) {
        SCOPED_TRACE(c.name);
        const algo_settings_t settings = config_settings<TypeParam>(c, 0, 20, 45);
        const target_t target = config_target(c);

        auto kernel = TypeParam::make(target, settings, 2);
        algo_settings_t other_settings = settings;
        TypeParam::step_size(other_settings) = 7.5;
        auto other = TypeParam::make(target, other_settings, 2);

        rand_engine_t engine = settings.rand_engine;
        auto state = kernel.init(config_start(c), engine);
        const fp_t base = state.step_size;
        if (TypeParam::keeps_step_size) {
            algo_settings_t read_back = settings;
            EXPECT_EQ(base, TypeParam::step_size(read_back));
        }

        const fp_t schedule[] = {base, base, 0.5 * base, 0.5 * base, 1.7 * base, base, base};
        for (size_t i = 0; i < std::size(schedule); ++i) {
            state.step_size = schedule[i];
            auto copy = state;
            const step_stats_t got = kernel.step(state);
            const step_stats_t want = other.step(copy);
            EXPECT_TRUE(same_stats(got, want)) << "step " << i;
            EXPECT_TRUE(state == copy) << "step " << i;
            if (TypeParam::keeps_step_size) {
                EXPECT_EQ(state.step_size, schedule[i]);
            }
        }
    }
}

// n_grad_evals is the number of target calls with a gradient the step made,
// and log_density the target's own value at the new state.
TYPED_TEST(KernelTest, ReportsCountGradientsAndGiveTheTargetsValue)
{
    for (const config_t& c : configs<TypeParam>()) {
        SCOPED_TRACE(c.name);
        const algo_settings_t settings = config_settings<TypeParam>(c, 0, 20, 57);
        const target_t target = config_target(c);
        auto calls = std::make_shared<call_log_t>();
        auto kernel = TypeParam::make(counted(target, calls), settings, 2);
        rand_engine_t engine = settings.rand_engine;
        auto state = kernel.init(config_start(c), engine);

        for (size_t i = 0; i < 20; ++i) {
            const size_t grad_before = calls->with_grad;
            const step_stats_t stats = kernel.step(state);
            EXPECT_EQ(stats.n_grad_evals, calls->with_grad - grad_before) << "step " << i;

            const fp_t target_value = target.log_dens(kernel.to_target_space(state.pos));
            if (c.bounded) {
                EXPECT_NEAR(stats.log_density, target_value, 1e-12 * (1.0 + std::abs(target_value)));
            } else {
                EXPECT_EQ(stats.log_density, target_value);
                EXPECT_EQ(stats.log_density, state.log_density);
            }
        }
    }
}

TYPED_TEST(KernelTest, InitRefusesAStartOfTheWrongLength)
{
    const config_t c = kConfigs[0];
    const algo_settings_t settings = config_settings<TypeParam>(c, 0, 5, 1);
    auto calls = std::make_shared<call_log_t>();
    auto kernel = TypeParam::make(counted(config_target(c), calls), settings, 2);
    rand_engine_t engine;
    EXPECT_THROW(kernel.init(vec({0.1, 0.2, 0.3}), engine), std::invalid_argument);
    EXPECT_EQ(calls->total(), 0u);
}

// ---------------------------------------------------------------------------
// Reports on cases worked by hand.

// 1-D standard normal: the acceptance probability is exp(min(0, lp' - lp))
// for the proposal x + s xi, and the step accepts exactly when it beats u.
TEST(RwmhKernelReport, AcceptanceProbabilityByHand)
{
    algo_settings_t settings = seeded_settings(&algo_settings_t::rwmh_settings, 0, 0, 8);
    settings.rwmh_settings.par_scale = 1.8;
    auto kernel = kernel_from<mcmc::rwmh_kernel_t>(std_normal_target(), settings, 1);
    rand_engine_t engine = settings.rand_engine;
    mcmc::rwmh_state_t state = kernel.init(vec({0.4}), engine);

    mirror_draws_t mirror(8);
    fp_t x = 0.4;
    size_t n_accepted = 0;
    for (int i = 0; i < 40; ++i) {
        const fp_t prop = x + 1.8 * mirror.normals(1)(0);
        const fp_t prob = std::min(1.0, std::exp(-0.5 * prop * prop + 0.5 * x * x));
        const fp_t u = mirror.uniform();
        const step_stats_t stats = kernel.step(state);
        EXPECT_NEAR(stats.accept_stat, prob, 1e-15) << "step " << i;
        EXPECT_EQ(stats.accepted, prob > u) << "step " << i;
        if (prob > u) {
            x = prop;
            ++n_accepted;
        }
        EXPECT_EQ(state.pos(0), x);
        EXPECT_EQ(stats.log_density, -0.5 * x * x);
        EXPECT_EQ(stats.step_size, 1.8);
        EXPECT_EQ(stats.n_grad_evals, 0u);
        EXPECT_TRUE(std::isnan(stats.energy));
    }
    // Both outcomes occur.
    EXPECT_GT(n_accepted, 3u);
    EXPECT_LT(n_accepted, 37u);
}

// 1-D standard normal: MALA proposes y = x + (h^2 / 2)(-x) + h xi, and the
// acceptance probability is min(1, pi(y) q(x | y) / (pi(x) q(y | x))).
TEST(MalaKernelReport, AcceptanceProbabilityByHand)
{
    const fp_t h = 1.7;
    algo_settings_t settings = seeded_settings(&algo_settings_t::mala_settings, 0, 0, 12);
    settings.mala_settings.step_size = h;
    auto kernel = kernel_from<mcmc::mala_kernel_t>(std_normal_target(), settings, 1);
    rand_engine_t engine = settings.rand_engine;
    mcmc::mala_state_t state = kernel.init(vec({-0.7}), engine);

    auto log_q = [h](fp_t to, fp_t from) {
        const fp_t mean = from + 0.5 * h * h * (-from);
        return -0.5 * (to - mean) * (to - mean) / (h * h);
    };
    mirror_draws_t mirror(12);
    fp_t x = -0.7;
    size_t n_accepted = 0;
    for (int i = 0; i < 40; ++i) {
        const fp_t y = x + 0.5 * h * h * (-x) + h * mirror.normals(1)(0);
        const fp_t log_ratio = (-0.5 * y * y + 0.5 * x * x) + log_q(x, y) - log_q(y, x);
        const fp_t prob = std::min(1.0, std::exp(log_ratio));
        const fp_t u = mirror.uniform();
        const step_stats_t stats = kernel.step(state);
        EXPECT_NEAR(stats.accept_stat, prob, 1e-12) << "step " << i;
        EXPECT_EQ(stats.accepted, log_ratio > std::log(u)) << "step " << i;
        if (stats.accepted) {
            x = y;
            ++n_accepted;
        }
        EXPECT_NEAR(state.pos(0), x, 1e-15);
        x = state.pos(0);
        EXPECT_EQ(stats.step_size, h);
        EXPECT_EQ(stats.n_grad_evals, 3u);
    }
    // Both outcomes occur.
    EXPECT_GT(n_accepted, 3u);
    EXPECT_LT(n_accepted, 37u);
}

// 1-D standard normal, one leapfrog step: the energies and the acceptance
// probability written out; the report gives the new state's total energy.
TEST(HmcKernelReport, OneLeapfrogStepByHand)
{
    const fp_t h = 1.4;
    algo_settings_t settings = seeded_settings(&algo_settings_t::hmc_settings, 0, 0, 3);
    settings.hmc_settings.step_size = h;
    settings.hmc_settings.n_leap_steps = 1;
    auto kernel = kernel_from<mcmc::hmc_kernel_t>(std_normal_target(), settings, 1);
    rand_engine_t engine = settings.rand_engine;
    mcmc::hmc_state_t state = kernel.init(vec({1.1}), engine);

    mirror_draws_t mirror(3);
    fp_t x = 1.1;
    size_t n_accepted = 0;
    for (int i = 0; i < 40; ++i) {
        const fp_t p = mirror.normals(1)(0);
        const fp_t p_half = p + h * (-x) / 2.0;
        const fp_t x1 = x + h * p_half;
        const fp_t p1 = p_half + h * (-x1) / 2.0;
        const fp_t H0 = 0.5 * x * x + 0.5 * p * p;
        const fp_t H1 = 0.5 * x1 * x1 + 0.5 * p1 * p1;
        const fp_t u = mirror.uniform();
        const step_stats_t stats = kernel.step(state);
        EXPECT_NEAR(stats.accept_stat, std::min(1.0, std::exp(H0 - H1)), 1e-14) << "step " << i;
        EXPECT_EQ(stats.accepted, std::log(u) < H0 - H1) << "step " << i;
        EXPECT_NEAR(stats.energy, stats.accepted ? H1 : H0, 1e-14) << "step " << i;
        if (stats.accepted) {
            x = x1;
            ++n_accepted;
        }
        EXPECT_NEAR(state.pos(0), x, 1e-15);
        x = state.pos(0);
        EXPECT_EQ(stats.n_steps, 1u);
        EXPECT_EQ(stats.n_grad_evals, 2u);
        EXPECT_FALSE(stats.diverging);
    }
    // Both outcomes occur.
    EXPECT_GT(n_accepted, 3u);
    EXPECT_LT(n_accepted, 37u);
}

struct divergence_case_t {
    const char* name;
    target_t target;
    fp_t step_size;
    bool diverging;
};

class HmcKernelDivergence : public ::testing::TestWithParam<divergence_case_t> {};

// A trajectory whose energy error exceeds 1000 (or is not a number) is
// reported as diverging and rejected; a sound one on a gentle target is not.
TEST_P(HmcKernelDivergence, EnergyErrorAboveTheLimit)
{
    const divergence_case_t& c = GetParam();
    algo_settings_t settings = seeded_settings(&algo_settings_t::hmc_settings, 0, 0, 19);
    settings.hmc_settings.step_size = c.step_size;
    settings.hmc_settings.n_leap_steps = 3;
    auto kernel = kernel_from<mcmc::hmc_kernel_t>(c.target, settings, 1);
    rand_engine_t engine = settings.rand_engine;
    mcmc::hmc_state_t state = kernel.init(vec({1.5}), engine);
    for (int i = 0; i < 10; ++i) {
        const step_stats_t stats = kernel.step(state);
        EXPECT_EQ(stats.diverging, c.diverging) << "step " << i;
        if (c.diverging) {
            EXPECT_FALSE(stats.accepted);
            EXPECT_EQ(stats.accept_stat, 0.0);
            EXPECT_EQ(state.pos(0), 1.5);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, HmcKernelDivergence,
    ::testing::Values(
        // log density -x^4: a long step overshoots and the force explodes.
        divergence_case_t{"QuarticLongStep",
                          {[](const ColVec_t& x) { return -std::pow(x(0), 4); },
                           [](const ColVec_t& x) { return vec({-4.0 * std::pow(x(0), 3)}); }},
                          1.0, true},
        // Non-finite away from the start: infinite energy error.
        divergence_case_t{"NaNAwayFromStart",
                          normal_1d_with_value([](const ColVec_t& x) { return x(0) != 1.5; }, kNaN),
                          0.5, true},
        divergence_case_t{"NormalShortStep", std_normal_target(), 0.2, false}),
    case_name());

// While adapting, autoMALA's step only selects a step size: the chain stays,
// no acceptance test runs, and the report says so; the reported step is the
// base step times a power of two.
TEST(AutomalaKernelReport, StayPutIterationsAndChosenStep)
{
    algo_settings_t settings = seeded_settings(&algo_settings_t::automala_settings, 0, 0, 4);
    settings.automala_settings.step_size = 0.75;
    settings.automala_settings.n_adapt_draws = 6;
    auto kernel = kernel_from<mcmc::automala_kernel_t>(
        gaussian_target(vec({0.0, 0.0}), mat2(1.0, 0.3, 0.3, 0.5)), settings, 2);
    rand_engine_t engine = settings.rand_engine;
    mcmc::automala_state_t state = kernel.init(vec({0.4, -0.2}), engine);

    size_t n_accepted = 0;
    for (std::uint64_t i = 0; i < 30; ++i) {
        const ColVec_t before = state.pos;
        const step_stats_t stats = kernel.step(state);
        EXPECT_EQ(state.iteration, i + 1);
        const fp_t j = std::log2(stats.step_size / 0.75);
        EXPECT_EQ(j, std::round(j)) << "step " << i;
        if (i < 6) {
            EXPECT_FALSE(stats.accepted);
            EXPECT_EQ(stats.accept_stat, 0.0);
            EXPECT_TRUE(same(state.pos, before));
            EXPECT_EQ(stats.n_grad_evals % 2, 0u);
        } else {
            n_accepted += stats.accepted ? 1 : 0;
            // Two selections of at least one leapfrog step each.
            EXPECT_GE(stats.n_grad_evals, 4u);
        }
    }
    EXPECT_GT(n_accepted, 3u);
}

// max_tree_depth 1: each iteration is one leapfrog step of the iteration's
// step size, forwards or backwards, taken exactly when it lands inside the
// slice without diverging; the report's statistic is that one state's
// acceptance probability, its energy the new state's.
TEST(NutsKernelReport, DepthOneIsOneLeapfrogStepByHand)
{
    algo_settings_t settings = seeded_settings(&algo_settings_t::nuts_settings, 0, 0, 6);
    settings.nuts_settings.step_size = 0.9;
    settings.nuts_settings.max_tree_depth = 1;
    settings.nuts_settings.n_adapt_draws = 0;
    auto kernel = kernel_from<mcmc::nuts_slice_kernel_t>(std_normal_target(), settings, 1);
    rand_engine_t engine = settings.rand_engine;
    mcmc::nuts_slice_state_t state = kernel.init(vec({0.8}), engine);

    mirror_draws_t mirror(6);
    mirror.normals(1);  // init's search momentum
    fp_t x = 0.8;
    size_t n_accepted = 0;
    for (int i = 0; i < 40; ++i) {
        const fp_t h = state.step_size;
        const fp_t p = mirror.normals(1)(0);
        const fp_t H0 = 0.5 * x * x + 0.5 * p * p;
        const fp_t log_slice = std::log(mirror.uniform()) - H0;
        const fp_t e = mirror.uniform() <= 0.5 ? -h : h;
        const fp_t p_half = p + e * (-x) / 2.0;
        const fp_t x1 = x + e * p_half;
        const fp_t p1 = p_half + e * (-x1) / 2.0;
        const fp_t H1 = 0.5 * x1 * x1 + 0.5 * p1 * p1;
        const bool in_slice = -H1 >= log_slice;
        // Not divergent, so a uniform is drawn; 0 or 1 states of 1 in the slice.
        const bool taken = mirror.uniform() < (in_slice ? 1.0 : 0.0);

        const step_stats_t stats = kernel.step(state);
        EXPECT_EQ(stats.step_size, h);
        EXPECT_EQ(stats.tree_depth, 1u);
        EXPECT_EQ(stats.n_steps, 1u);
        EXPECT_EQ(stats.n_grad_evals, 2u);
        EXPECT_FALSE(stats.diverging);
        EXPECT_EQ(stats.accepted, taken) << "step " << i;
        EXPECT_NEAR(stats.accept_stat, std::min(1.0, std::exp(H0 - H1)), 1e-14) << "step " << i;
        EXPECT_NEAR(stats.energy, taken ? H1 : H0, 1e-14) << "step " << i;
        if (taken) {
            x = x1;
            ++n_accepted;
        }
        EXPECT_NEAR(state.pos(0), x, 1e-15);
        x = state.pos(0);
        EXPECT_EQ(stats.log_density, -0.5 * x * x);
    }
    EXPECT_GT(n_accepted, 5u);
    EXPECT_LT(n_accepted, 39u);
}

class NutsKernelDivergence : public ::testing::TestWithParam<divergence_case_t> {};

// A state far above the slice stops its tree and the iteration reports a
// divergence; a gentle target with a short step never does.
TEST_P(NutsKernelDivergence, ReportedWhenATreeStopsOnADivergentState)
{
    const divergence_case_t& c = GetParam();
    algo_settings_t settings = seeded_settings(&algo_settings_t::nuts_settings, 0, 0, 23);
    settings.nuts_settings.step_size = c.step_size;
    settings.nuts_settings.n_adapt_draws = 0;
    settings.nuts_settings.max_tree_depth = 6;
    auto kernel = kernel_from<mcmc::nuts_slice_kernel_t>(c.target, settings, 1);
    rand_engine_t engine = settings.rand_engine;
    mcmc::nuts_slice_state_t state = kernel.init(vec({1.5}), engine);
    for (int i = 0; i < 10; ++i) {
        // The search would grow a gentle step; keep the case's own.
        state.step_size = c.step_size;
        const step_stats_t stats = kernel.step(state);
        EXPECT_EQ(stats.diverging, c.diverging) << "step " << i;
        if (c.diverging) {
            EXPECT_EQ(state.pos(0), 1.5);
            EXPECT_FALSE(stats.accepted);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, NutsKernelDivergence,
    ::testing::Values(
        divergence_case_t{"QuarticLongStep",
                          {[](const ColVec_t& x) { return -std::pow(x(0), 4); },
                           [](const ColVec_t& x) { return vec({-4.0 * std::pow(x(0), 3)}); }},
                          2.0, true},
        divergence_case_t{"NaNAwayFromStart",
                          normal_1d_with_value([](const ColVec_t& x) { return x(0) != 1.5; }, kNaN),
                          0.5, true},
        divergence_case_t{"NormalShortStep", std_normal_target(), 0.1, false}),
    case_name());

}  // namespace
