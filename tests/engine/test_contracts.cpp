// What every classic sampler owes its caller, checked once for all of them:
// what a run writes back to the settings record, what a null record does,
// draw counts and shapes, refused and ill-sized preconditioners, non-finite
// starts and proposals, exceptions from the target and bounded runs.
//
// The samplers differ in two ways that matter here, and say so in their
// traits: NUTS works on the caller's record in place (its generator advances
// and its step size is written back, so it needs a record and cannot be
// handed a null one), while the others work on a copy; and RWMH, MALA and
// HMC make a fixed number of target calls per iteration, which pins where
// each iteration's proposal is asked about.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "mcmc/automala.hpp"
#include "mcmc/hmc.hpp"
#include "mcmc/mala.hpp"
#include "mcmc/nuts_slice.hpp"
#include "mcmc/rwmh.hpp"
#include "sampler_test_support.hpp"

namespace {

using namespace quorvel_test;

// ---------------------------------------------------------------------------
// One traits record per sampler.

// RWMH takes a value-only kernel: the gradient kernels of these tests are
// handed to it without their gradient.
mcmc::log_kernel_t value_only(grad_log_kernel_t k)
{
    return [k](const ColVec_t& x, void* data) { return k(x, nullptr, data); };
}

// Non-square, non-symmetric, not positive definite or not a number: no
// sampler can factor these.
std::vector<precond_case_t> unusable_matrices()
{
    return {
        {"Indefinite", mat2(1.0, 2.0, 2.0, 1.0)},
        {"Singular", mat2(1.0, 1.0, 1.0, 1.0)},
        {"NotSymmetric", mat2(2.0, 0.5, -0.5, 2.0)},
        {"UpperTriangleOnly", mat2(1.0, 0.5, 0.0, 1.0)},
        {"NaNEntry", mat2(1.0, kNaN, kNaN, 1.0)},
        {"NaNOnDiagonal", mat2(1.0, 0.0, 0.0, kNaN)},
        {"OneByFour", Mat_t::Constant(1, 4, 1.0)},
    };
}

struct rwmh_traits {
    static constexpr const char* name = "Rwmh";
    static constexpr bool fixed_path = true;
    static constexpr bool in_place = false;
    static constexpr bool nan_start_is_left = true;  // min(0, NaN) compares as 0
    static mcmc::rwmh_settings_t& block(algo_settings_t& s) { return s.rwmh_settings; }
    static Mat_t& precond(algo_settings_t& s) { return s.rwmh_settings.cov_mat; }
    static fp_t& step_size(algo_settings_t& s) { return s.rwmh_settings.par_scale; }
    static void tune(algo_settings_t& s) { s.rwmh_settings.par_scale = 1.0; }
    static size_t calls_per_iteration(const algo_settings_t&) { return 1; }
    static size_t proposal_call(const algo_settings_t&) { return 0; }
    static size_t min_grad_calls(const algo_settings_t&) { return 0; }
    static std::vector<precond_case_t> refused_preconds() { return unusable_matrices(); }
    static bool run(const ColVec_t& x0, grad_log_kernel_t k, Mat_t& draws, void* data, algo_settings_t& s)
    {
        return mcmc::rwmh(x0, value_only(std::move(k)), draws, data, s);
    }
    static bool run_null(const ColVec_t& x0, grad_log_kernel_t k, Mat_t& draws)
    {
        return mcmc::internal::rwmh_impl(x0, value_only(std::move(k)), draws, nullptr, nullptr);
    }
};

struct mala_traits {
    static constexpr const char* name = "Mala";
    static constexpr bool fixed_path = true;
    static constexpr bool in_place = false;
    static constexpr bool nan_start_is_left = false;
    static mcmc::mala_settings_t& block(algo_settings_t& s) { return s.mala_settings; }
    static Mat_t& precond(algo_settings_t& s) { return s.mala_settings.precond_mat; }
    static fp_t& step_size(algo_settings_t& s) { return s.mala_settings.step_size; }
    static void tune(algo_settings_t& s) { s.mala_settings.step_size = 0.8; }
    // Gradient at the current point, value at the proposal, gradients at the
    // proposal and the current point.
    static size_t calls_per_iteration(const algo_settings_t&) { return 4; }
    static size_t proposal_call(const algo_settings_t&) { return 1; }
    static size_t min_grad_calls(const algo_settings_t& s) { return 3 * s.mala_settings.n_burnin_draws; }
    static std::vector<precond_case_t> refused_preconds() { return unusable_matrices(); }
    static bool run(const ColVec_t& x0, grad_log_kernel_t k, Mat_t& draws, void* data, algo_settings_t& s)
    {
        return mcmc::mala(x0, std::move(k), draws, data, s);
    }
    static bool run_null(const ColVec_t& x0, grad_log_kernel_t k, Mat_t& draws)
    {
        return mcmc::internal::mala_impl(x0, std::move(k), draws, nullptr, nullptr);
    }
};

struct hmc_traits {
    static constexpr const char* name = "Hmc";
    static constexpr bool fixed_path = true;
    static constexpr bool in_place = false;
    static constexpr bool nan_start_is_left = false;
    static mcmc::hmc_settings_t& block(algo_settings_t& s) { return s.hmc_settings; }
    static Mat_t& precond(algo_settings_t& s) { return s.hmc_settings.precond_mat; }
    static fp_t& step_size(algo_settings_t& s) { return s.hmc_settings.step_size; }
    static void tune(algo_settings_t& s)
    {
        s.hmc_settings.n_leap_steps = 2;
        s.hmc_settings.step_size = 0.6;
    }
    // Two gradient calls per leapfrog step, then the value at the end point.
    static size_t calls_per_iteration(const algo_settings_t& s) { return 2 * s.hmc_settings.n_leap_steps + 1; }
    static size_t proposal_call(const algo_settings_t& s) { return 2 * s.hmc_settings.n_leap_steps; }
    static size_t min_grad_calls(const algo_settings_t& s)
    {
        return 2 * s.hmc_settings.n_leap_steps * s.hmc_settings.n_burnin_draws;
    }
    static std::vector<precond_case_t> refused_preconds() { return unusable_matrices(); }
    static bool run(const ColVec_t& x0, grad_log_kernel_t k, Mat_t& draws, void* data, algo_settings_t& s)
    {
        return mcmc::hmc(x0, std::move(k), draws, data, s);
    }
    static bool run_null(const ColVec_t& x0, grad_log_kernel_t k, Mat_t& draws)
    {
        return mcmc::internal::hmc_impl(x0, std::move(k), draws, nullptr, nullptr);
    }
};

struct automala_traits {
    static constexpr const char* name = "Automala";
    static constexpr bool fixed_path = false;
    static constexpr bool in_place = false;
    static constexpr bool nan_start_is_left = false;
    static mcmc::automala_settings_t& block(algo_settings_t& s) { return s.automala_settings; }
    static Mat_t& precond(algo_settings_t& s) { return s.automala_settings.precond_mat; }
    static fp_t& step_size(algo_settings_t& s) { return s.automala_settings.step_size; }
    static void tune(algo_settings_t& s)
    {
        s.automala_settings.step_size = 1.0;
        s.automala_settings.n_adapt_draws = 2;
    }
    // An adapting iteration makes one selection, a later one two; each
    // selection takes at least one leapfrog step of two gradient calls.
    static size_t min_grad_calls(const algo_settings_t& s)
    {
        const size_t n = s.automala_settings.n_burnin_draws;
        const size_t n_adapt = std::min(n, s.automala_settings.n_adapt_draws);
        return 2 * (n_adapt + 2 * (n - n_adapt));
    }
    // autoMALA reads the preconditioner's lower triangle only, so a matrix
    // is refused when its factor's lower triangle mirrors into an indefinite
    // one, which a positive definite matrix can do: [[1, .99], [.99, .14]].
    static std::vector<precond_case_t> refused_preconds()
    {
        return {{"Indefinite", mat2(1.0, 2.0, 2.0, 1.0)}, {"MirrorIndefinite", mat2(1.0, 0.99, 0.99, 1.0)}};
    }
    static bool run(const ColVec_t& x0, grad_log_kernel_t k, Mat_t& draws, void* data, algo_settings_t& s)
    {
        return mcmc::automala(x0, std::move(k), draws, data, s);
    }
    static bool run_null(const ColVec_t& x0, grad_log_kernel_t k, Mat_t& draws)
    {
        return mcmc::internal::automala_impl(x0, std::move(k), draws, nullptr, nullptr);
    }
};

struct nuts_traits {
    static constexpr const char* name = "Nuts";
    static constexpr bool fixed_path = false;
    static constexpr bool in_place = true;
    static constexpr bool nan_start_is_left = false;
    static mcmc::nuts_settings_t& block(algo_settings_t& s) { return s.nuts_settings; }
    static Mat_t& precond(algo_settings_t& s) { return s.nuts_settings.precond_mat; }
    static fp_t& step_size(algo_settings_t& s) { return s.nuts_settings.step_size; }
    static void tune(algo_settings_t& s)
    {
        s.nuts_settings.step_size = 0.5;
        s.nuts_settings.n_adapt_draws = 5;
        s.nuts_settings.max_tree_depth = 5;
    }
    // Every iteration builds at least one leaf: one leapfrog step.
    static size_t min_grad_calls(const algo_settings_t& s) { return 2 * s.nuts_settings.n_burnin_draws; }
    static std::vector<precond_case_t> refused_preconds() { return unusable_matrices(); }
    static bool run(const ColVec_t& x0, grad_log_kernel_t k, Mat_t& draws, void* data, algo_settings_t& s)
    {
        return mcmc::nuts(x0, std::move(k), draws, data, s);
    }
    static bool run_null(const ColVec_t& x0, grad_log_kernel_t k, Mat_t& draws)
    {
        return mcmc::internal::nuts_impl(x0, std::move(k), draws, nullptr, nullptr);
    }
};

// A record with the generator seeded, the draw counts set and the sampler's
// own settings tuned for the small targets below.
template <class Traits>
algo_settings_t settings_for(size_t n_burnin, size_t n_keep, std::uint64_t seed)
{
    algo_settings_t s;
    s.rand_engine.seed(seed);
    Traits::block(s).n_burnin_draws = n_burnin;
    Traits::block(s).n_keep_draws = n_keep;
    Traits::tune(s);
    return s;
}

// Each iteration's proposal is asked about at a fixed call: RWMH, MALA and
// HMC.
template <class Traits>
class FixedPathSampler : public ::testing::Test {};
using FixedPathSamplers = ::testing::Types<rwmh_traits, mala_traits, hmc_traits>;
TYPED_TEST_SUITE(FixedPathSampler, FixedPathSamplers, traits_name);

template <class Traits>
class ClassicSampler : public ::testing::Test {};
using ClassicSamplers = ::testing::Types<rwmh_traits, mala_traits, hmc_traits, automala_traits, nuts_traits>;
TYPED_TEST_SUITE(ClassicSampler, ClassicSamplers, traits_name);

// The samplers that take bounds (autoMALA refuses them).
template <class Traits>
class BoundedSampler : public ::testing::Test {};
using BoundedSamplers = ::testing::Types<rwmh_traits, mala_traits, hmc_traits, nuts_traits>;
TYPED_TEST_SUITE(BoundedSampler, BoundedSamplers, traits_name);

const ColVec_t kCorrMean = vec({1.0, -1.0});
const Mat_t kCorrCov = mat2(1.0, 0.5, 0.5, 2.0);

target_t corr_target()
{
    return gaussian_target(kCorrMean, kCorrCov);
}

// The same samplers behind a common face, for the suites that cross each
// sampler with a table of cases: the traits' functions taken by address.
struct sampler_t {
    const char* name;
    algo_settings_t (*settings)(size_t n_burnin, size_t n_keep, std::uint64_t seed);
    bool (*run)(const ColVec_t&, grad_log_kernel_t, Mat_t&, void*, algo_settings_t&);
    size_t& (*n_accept)(algo_settings_t&);
    Mat_t& (*precond)(algo_settings_t&);
    fp_t& (*step_size)(algo_settings_t&);
    std::vector<precond_case_t> (*refused_preconds)();
    // Fixed-path samplers only.
    size_t (*calls_per_iteration)(const algo_settings_t&);
    size_t (*proposal_call)(const algo_settings_t&);
};

template <class Traits>
sampler_t describe()
{
    return {Traits::name,
            &settings_for<Traits>,
            &Traits::run,
            [](algo_settings_t& s) -> size_t& { return Traits::block(s).n_accept_draws; },
            &Traits::precond,
            &Traits::step_size,
            &Traits::refused_preconds,
            nullptr,
            nullptr};
}

template <class Traits>
sampler_t describe_fixed_path()
{
    sampler_t out = describe<Traits>();
    out.calls_per_iteration = &Traits::calls_per_iteration;
    out.proposal_call = &Traits::proposal_call;
    return out;
}

std::vector<sampler_t> fixed_path_samplers()
{
    return {describe_fixed_path<rwmh_traits>(), describe_fixed_path<mala_traits>(),
            describe_fixed_path<hmc_traits>()};
}

std::vector<sampler_t> classic_samplers()
{
    std::vector<sampler_t> out = fixed_path_samplers();
    out.push_back(describe<automala_traits>());
    out.push_back(describe<nuts_traits>());
    return out;
}

// Every sampler crossed with a table of cases.
template <class Case>
std::vector<std::tuple<sampler_t, Case>> crossed(const std::vector<sampler_t>& samplers,
                                                 const std::vector<Case>& cases)
{
    std::vector<std::tuple<sampler_t, Case>> out;
    for (const sampler_t& smp : samplers) {
        for (const Case& c : cases) {
            out.emplace_back(smp, c);
        }
    }
    return out;
}

std::string label(const precond_case_t& c)
{
    return c.name;
}

std::string label(const count_case_t& c)
{
    return "Burnin" + std::to_string(c.n_burnin) + "Keep" + std::to_string(c.n_keep);
}

struct value_case_t {
    const char* name;
    fp_t value;
};

std::string label(const value_case_t& c)
{
    return c.name;
}

struct crossed_name {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const
    {
        return std::string(std::get<0>(info.param).name) + "_" + label(std::get<1>(info.param));
    }
};

// ---------------------------------------------------------------------------
// The record.

// A null record runs as a default record would (seed 5489, 1000 + 1000
// draws, the default tuning) and has nowhere to write its count. NUTS keeps
// its step size in the record between runs, so it needs one and refuses null.
TYPED_TEST(ClassicSampler, NullRecordRunsTheDefaultRecord)
{
    recorder_t rec(std_normal_target());
    Mat_t from_null;
    if (TypeParam::in_place) {
        EXPECT_THROW(TypeParam::run_null(vec({0.1, 0.2}), rec.kernel(), from_null), std::invalid_argument);
        EXPECT_TRUE(rec.calls.empty());
        return;
    }
    ASSERT_TRUE(TypeParam::run_null(vec({0.1, 0.2}), rec.kernel(), from_null));
    const size_t n_null_calls = rec.calls.size();

    algo_settings_t defaults;
    Mat_t from_default;
    ASSERT_TRUE(TypeParam::run(vec({0.1, 0.2}), rec.kernel(), from_default, nullptr, defaults));
    EXPECT_EQ(from_null.rows(), 1000);
    EXPECT_EQ(from_null, from_default);
    if constexpr (TypeParam::fixed_path) {
        // RWMH 1, MALA 4 and HMC (one leapfrog step) 3 calls per iteration.
        EXPECT_EQ(n_null_calls, 1u + TypeParam::calls_per_iteration(defaults) * 2000u);
    }
}

// The copying samplers leave the caller's generator as it was, so the same
// record gives the same run (and the draws do come from that generator).
// NUTS draws from the caller's generator and writes its step size back, so a
// second run continues the stream: it is the run of a fresh record set up
// with the advanced generator and the last step size.
TYPED_TEST(ClassicSampler, RunOnTheCallersRecord)
{
    algo_settings_t s = settings_for<TypeParam>(20, 50, 99);
    TypeParam::precond(s) = mat2(2.0, 0.4, 0.4, 1.0);
    const mcmc::rand_engine_t engine_before = s.rand_engine;
    const ColVec_t x0 = vec({0.5, -0.5});

    Mat_t first;
    Mat_t second;
    ASSERT_TRUE(TypeParam::run(x0, corr_target(), first, nullptr, s));
    const size_t accept_first = TypeParam::block(s).n_accept_draws;
    EXPECT_GT(accept_first, 0u);

    if (!TypeParam::in_place) {
        EXPECT_TRUE(s.rand_engine == engine_before);
        ASSERT_TRUE(TypeParam::run(x0, corr_target(), second, nullptr, s));
        EXPECT_EQ(first, second);
        EXPECT_EQ(TypeParam::block(s).n_accept_draws, accept_first);

        s.rand_engine.discard(1);
        Mat_t third;
        ASSERT_TRUE(TypeParam::run(x0, corr_target(), third, nullptr, s));
        EXPECT_NE(first, third);
        return;
    }

    EXPECT_FALSE(s.rand_engine == engine_before);
    algo_settings_t replay = settings_for<TypeParam>(20, 50, 0);
    TypeParam::precond(replay) = TypeParam::precond(s);
    TypeParam::step_size(replay) = TypeParam::step_size(s);
    replay.rand_engine = s.rand_engine;
    Mat_t from_replay;
    ASSERT_TRUE(TypeParam::run(x0, corr_target(), second, nullptr, s));
    ASSERT_TRUE(TypeParam::run(x0, corr_target(), from_replay, nullptr, replay));
    EXPECT_FALSE(first == second);
    EXPECT_TRUE(second == from_replay);
    EXPECT_TRUE(s.rand_engine == replay.rand_engine);
    EXPECT_EQ(TypeParam::step_size(s), TypeParam::step_size(replay));
    EXPECT_EQ(TypeParam::block(s).n_accept_draws, TypeParam::block(replay).n_accept_draws);
}

// An exception from the target ends the run and reaches the caller, with
// the count not written (and, for the copying samplers, the generator as it
// was).
TYPED_TEST(ClassicSampler, TargetExceptionLeavesTheCount)
{
    algo_settings_t s = settings_for<TypeParam>(2, 30, 2);
    TypeParam::block(s).n_accept_draws = 777;
    const mcmc::rand_engine_t engine_before = s.rand_engine;
    auto n = std::make_shared<int>(0);
    const grad_log_kernel_t target = [n](const ColVec_t& x, ColVec_t* grad, void*) {
        if (++*n > 20) {
            throw std::runtime_error("target failed");
        }
        if (grad) {
            *grad = -x;
        }
        return -0.5 * x.dot(x);
    };
    Mat_t draws;
    EXPECT_THROW(TypeParam::run(vec({0.0, 0.0}), target, draws, nullptr, s), std::runtime_error);
    EXPECT_EQ(*n, 21);
    EXPECT_EQ(TypeParam::block(s).n_accept_draws, 777u);
    if (!TypeParam::in_place) {
        EXPECT_TRUE(s.rand_engine == engine_before);
    }
}

// A matrix with n^2 entries that is no usable preconditioner is refused
// before the target is called or anything is drawn, and the record and the
// output are left as they were.
class UnusablePreconditioner : public ::testing::TestWithParam<std::tuple<sampler_t, precond_case_t>> {};

TEST_P(UnusablePreconditioner, IsRefusedBeforeAnyCall)
{
    const sampler_t& smp = std::get<0>(GetParam());
    auto calls = std::make_shared<call_log_t>();
    algo_settings_t s = smp.settings(10, 30, 17);
    smp.precond(s) = std::get<1>(GetParam()).precond;
    smp.n_accept(s) = 12345;
    const mcmc::rand_engine_t engine_before = s.rand_engine;
    const fp_t step_before = smp.step_size(s);
    Mat_t draws = Mat_t::Constant(2, 2, 7.0);

    EXPECT_THROW(smp.run(vec({0.1, 0.2}), counted(corr_target(), calls), draws, nullptr, s),
                 std::invalid_argument);
    EXPECT_EQ(calls->total(), 0u);
    EXPECT_EQ(draws, Mat_t::Constant(2, 2, 7.0));
    EXPECT_EQ(smp.n_accept(s), 12345u);
    EXPECT_TRUE(s.rand_engine == engine_before);
    EXPECT_EQ(smp.step_size(s), step_before);
}

std::vector<std::tuple<sampler_t, precond_case_t>> refused_by_each_sampler()
{
    std::vector<std::tuple<sampler_t, precond_case_t>> out;
    for (const sampler_t& smp : classic_samplers()) {
        for (const precond_case_t& c : smp.refused_preconds()) {
            out.emplace_back(smp, c);
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(ClassicSamplers, UnusablePreconditioner, ::testing::ValuesIn(refused_by_each_sampler()),
                         crossed_name());

// A matrix whose entry count is not n^2 is no preconditioner for this run:
// it is replaced by the identity.
class WrongSizePreconditioner : public ::testing::TestWithParam<std::tuple<sampler_t, precond_case_t>> {};

TEST_P(WrongSizePreconditioner, IsTheIdentity)
{
    const sampler_t& smp = std::get<0>(GetParam());
    const target_t target = gaussian_target(vec({0.0, 0.0, 0.0}), Mat_t::Identity(3, 3));
    algo_settings_t s = smp.settings(10, 30, 17);
    Mat_t with_empty;
    ASSERT_TRUE(smp.run(vec({0.1, 0.2, 0.3}), target, with_empty, nullptr, s));

    algo_settings_t other = smp.settings(10, 30, 17);
    smp.precond(other) = std::get<1>(GetParam()).precond;
    Mat_t with_other;
    ASSERT_TRUE(smp.run(vec({0.1, 0.2, 0.3}), target, with_other, nullptr, other));
    EXPECT_EQ(with_empty, with_other);
}

INSTANTIATE_TEST_SUITE_P(ClassicSamplers, WrongSizePreconditioner,
                         ::testing::ValuesIn(crossed<precond_case_t>(
                             classic_samplers(), {{"TwoByTwo", mat2(4.0, 1.0, 1.0, 4.0)},
                                                  {"TwoByTwoSevens", Mat_t::Constant(2, 2, 7.0)},
                                                  {"ThreeByTwo", Mat_t::Constant(3, 2, 0.5)}})),
                         crossed_name());

// ---------------------------------------------------------------------------
// Draw counts.

// On a flat target every proposal keeps its energy and is accepted, so the
// count equals n_keep_draws: burn-in acceptances are not counted. The output
// is resized whatever it held, and the target is called once for the start
// and a fixed number of times per iteration.
class DrawCounts : public ::testing::TestWithParam<std::tuple<sampler_t, count_case_t>> {};

TEST_P(DrawCounts, ShapeCallsAndKeptAcceptances)
{
    const sampler_t& smp = std::get<0>(GetParam());
    const count_case_t& p = std::get<1>(GetParam());
    algo_settings_t s = smp.settings(p.n_burnin, p.n_keep, 3);
    smp.n_accept(s) = 12345;
    recorder_t rec(flat_target());
    Mat_t draws = Mat_t::Constant(4, 4, 9.0);

    EXPECT_TRUE(smp.run(vec({0.0, 1.0, 2.0}), rec.kernel(), draws, nullptr, s));
    EXPECT_EQ(draws.rows(), static_cast<Eigen::Index>(p.n_keep));
    EXPECT_EQ(draws.cols(), 3);
    EXPECT_EQ(rec.calls.size(), 1 + smp.calls_per_iteration(s) * (p.n_burnin + p.n_keep));
    EXPECT_EQ(smp.n_accept(s), p.n_keep);
}

INSTANTIATE_TEST_SUITE_P(FixedPathSamplers, DrawCounts,
                         ::testing::ValuesIn(crossed<count_case_t>(
                             fixed_path_samplers(), {{0, 0}, {6, 0}, {0, 6}, {4, 7}, {40, 25}, {200, 10}})),
                         crossed_name());

// With no kept draw the output is empty with one column per parameter, the
// count is 0 whatever it held, and burn-in still runs.
TYPED_TEST(ClassicSampler, NoKeptDrawsStillRunsBurnIn)
{
    algo_settings_t s = settings_for<TypeParam>(6, 0, 2);
    TypeParam::block(s).n_accept_draws = 777;
    auto calls = std::make_shared<call_log_t>();
    Mat_t draws(3, 3);
    ASSERT_TRUE(TypeParam::run(vec({0.0, 0.0}), counted(corr_target(), calls), draws, nullptr, s));
    EXPECT_EQ(draws.rows(), 0);
    EXPECT_EQ(draws.cols(), 2);
    EXPECT_EQ(TypeParam::block(s).n_accept_draws, 0u);
    EXPECT_GT(calls->total(), 6u);
    EXPECT_GE(calls->with_grad, TypeParam::min_grad_calls(s));
}

// ---------------------------------------------------------------------------
// Non-finite target values.

// The target gives a non-finite value right of 0.25; such proposals must be
// rejected while the chain still moves elsewhere.
class NonFiniteProposal : public ::testing::TestWithParam<std::tuple<sampler_t, value_case_t>> {};

TEST_P(NonFiniteProposal, IsRejected)
{
    const sampler_t& smp = std::get<0>(GetParam());
    const fp_t bad = std::get<1>(GetParam()).value;
    const target_t target = normal_1d_with_value([](const ColVec_t& x) { return x(0) > 0.25; }, bad);
    algo_settings_t s = smp.settings(0, 300, 5);
    recorder_t rec(target);
    Mat_t draws;
    ASSERT_TRUE(smp.run(vec({0.0}), rec.kernel(), draws, nullptr, s));

    const size_t per_iter = smp.calls_per_iteration(s);
    ASSERT_EQ(rec.calls.size(), 1 + per_iter * 300);
    size_t n_bad_proposals = 0;
    for (size_t i = 0; i < 300; ++i) {
        const call_t& c = rec.calls[1 + per_iter * i + smp.proposal_call(s)];
        EXPECT_FALSE(c.with_grad);
        n_bad_proposals += std::isfinite(c.ret) ? 0 : 1;
    }
    EXPECT_GT(n_bad_proposals, 10u);
    EXPECT_LE(draws.maxCoeff(), 0.25);
    EXPECT_GT(smp.n_accept(s), 50u);
}

INSTANTIATE_TEST_SUITE_P(FixedPathSamplers, NonFiniteProposal,
                         ::testing::ValuesIn(crossed<value_case_t>(
                             fixed_path_samplers(), {{"PlusInf", kInf}, {"NaN", kNaN}, {"MinusInf", -kInf}})),
                         crossed_name());

// A +inf start is never left: every difference from it is -inf.
TYPED_TEST(FixedPathSampler, PlusInfStartIsNeverLeft)
{
    const fp_t x0 = 0.3;
    algo_settings_t s = settings_for<TypeParam>(5, 50, 8);
    recorder_t rec(with_start_value(x0, kInf));
    Mat_t draws;
    ASSERT_TRUE(TypeParam::run(vec({x0}), rec.kernel(), draws, nullptr, s));
    EXPECT_TRUE((draws.array() == x0).all());
    EXPECT_EQ(TypeParam::block(s).n_accept_draws, 0u);
}

// A -inf start has every finite proposal beat it: the first one is taken.
TYPED_TEST(FixedPathSampler, MinusInfStartIsLeftAtFirstFiniteProposal)
{
    const fp_t x0 = 0.3;
    algo_settings_t s = settings_for<TypeParam>(0, 20, 8);
    recorder_t rec(with_start_value(x0, -kInf));
    Mat_t draws;
    ASSERT_TRUE(TypeParam::run(vec({x0}), rec.kernel(), draws, nullptr, s));
    const call_t& first_proposal = rec.calls.at(1 + TypeParam::proposal_call(s));
    ASSERT_FALSE(first_proposal.with_grad);
    ASSERT_TRUE(std::isfinite(first_proposal.ret));
    EXPECT_EQ(draws(0, 0), first_proposal.vals(0));
    EXPECT_NE(draws(0, 0), x0);
    EXPECT_GE(TypeParam::block(s).n_accept_draws, 1u);
}

// Every comparison with a NaN start value is NaN, so the chain stays put and
// the step size stays defined. RWMH clips the log ratio with min(0, .),
// which turns the NaN into 0: its first proposal is taken.
TYPED_TEST(ClassicSampler, NaNStart)
{
    const fp_t x0 = 0.3;
    algo_settings_t s = settings_for<TypeParam>(5, 50, 8);
    recorder_t rec(with_start_value(x0, kNaN));
    Mat_t draws;
    ASSERT_TRUE(TypeParam::run(vec({x0}), rec.kernel(), draws, nullptr, s));
    EXPECT_TRUE(std::isfinite(TypeParam::step_size(s)));
    if (TypeParam::nan_start_is_left) {
        EXPECT_GT(TypeParam::block(s).n_accept_draws, 0u);
        EXPECT_FALSE((draws.array() == x0).any());
        return;
    }
    EXPECT_TRUE((draws.array() == x0).all());
    EXPECT_EQ(TypeParam::block(s).n_accept_draws, 0u);
}

// ---------------------------------------------------------------------------
// Bounds.

// Lower-only, upper-only and two-sided bounds with a dense preconditioner:
// the target only ever sees points inside the box, and so do the kept rows.
TYPED_TEST(BoundedSampler, TargetAndRowsStayInsideBounds)
{
    const mixed_bounds_case_t box;
    recorder_t rec(box.target());
    size_t n_outside = 0;
    rec.point_check = [&](const ColVec_t& x) { n_outside += box.inside(x) ? 0 : 1; };

    algo_settings_t s = settings_for<TypeParam>(100, 1000, 23);
    set_bounds(s, box.lower, box.upper);
    TypeParam::precond(s) = box.dense_precond;

    Mat_t draws;
    ASSERT_TRUE(TypeParam::run(vec({2.0, 0.0, 0.5}), rec.kernel(), draws, nullptr, s));

    EXPECT_EQ(n_outside, 0u);
    for (Eigen::Index r = 0; r < draws.rows(); ++r) {
        EXPECT_TRUE(box.inside(draws.row(r).transpose())) << "row " << r;
    }
    EXPECT_GT(TypeParam::block(s).n_accept_draws, 200u);
}

// Bounds that are infinite on both sides are no bounds: the run is the
// unbounded one, bit for bit.
TYPED_TEST(BoundedSampler, InfiniteBoundsGiveTheUnboundedChain)
{
    const algo_settings_t plain = settings_for<TypeParam>(5, 40, 42);
    algo_settings_t bounded = plain;
    set_bounds(bounded, ColVec_t::Constant(2, -kInf), ColVec_t::Constant(2, kInf));
    algo_settings_t plain_copy = plain;
    Mat_t a, b;
    ASSERT_TRUE(TypeParam::run(vec({0.0, 0.0}), std_normal_target(), a, nullptr, plain_copy));
    ASSERT_TRUE(TypeParam::run(vec({0.0, 0.0}), std_normal_target(), b, nullptr, bounded));
    EXPECT_EQ(a, b);
}

}  // namespace
