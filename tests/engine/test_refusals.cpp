// What every sampler does with settings it cannot honour and with a stop
// request: malformed bounds and draw counts are refused before the first
// draw or target call and leave the caller's record as it was; a stop check
// that throws ends a run within a few target calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "mcmc/automala.hpp"
#include "mcmc/hmc.hpp"
#include "mcmc/mala.hpp"
#include "mcmc/nuts_slice.hpp"
#include "mcmc/rwmh.hpp"
#include "misc/interrupt.hpp"
#include "sampler_test_support.hpp"

namespace {

using namespace quorvel_test;
using mcmc::rand_engine_t;

// ------------------------------------------------------------ samplers

// One sampler behind a common face: its entry point (a gradient kernel is
// handed to RWMH as a value-only kernel) and its block of the record.
struct sampler_case_t {
    const char* name;
    std::function<bool(const ColVec_t&, grad_log_kernel_t, Mat_t&, algo_settings_t&)> run;
    std::function<void(algo_settings_t&, size_t n_burnin, size_t n_keep)> set_counts;
};

template <class Block>
std::function<void(algo_settings_t&, size_t, size_t)> counts_of(Block algo_settings_t::*block)
{
    return [block](algo_settings_t& s, size_t n_burnin, size_t n_keep) {
        (s.*block).n_burnin_draws = n_burnin;
        (s.*block).n_keep_draws = n_keep;
    };
}

const std::vector<sampler_case_t>& samplers()
{
    static const std::vector<sampler_case_t> cases = {
        {"rwmh",
         [](const ColVec_t& x0, grad_log_kernel_t f, Mat_t& out, algo_settings_t& s) {
             const mcmc::log_kernel_t value_only = [f](const ColVec_t& x, void* d) {
                 return f(x, nullptr, d);
             };
             return mcmc::rwmh(x0, value_only, out, nullptr, s);
         },
         counts_of(&algo_settings_t::rwmh_settings)},
        {"mala",
         [](const ColVec_t& x0, grad_log_kernel_t f, Mat_t& out, algo_settings_t& s) {
             return mcmc::mala(x0, f, out, nullptr, s);
         },
         counts_of(&algo_settings_t::mala_settings)},
        {"hmc",
         [](const ColVec_t& x0, grad_log_kernel_t f, Mat_t& out, algo_settings_t& s) {
             return mcmc::hmc(x0, f, out, nullptr, s);
         },
         counts_of(&algo_settings_t::hmc_settings)},
        {"nuts",
         [](const ColVec_t& x0, grad_log_kernel_t f, Mat_t& out, algo_settings_t& s) {
             return mcmc::nuts(x0, f, out, nullptr, s);
         },
         counts_of(&algo_settings_t::nuts_settings)},
        {"automala",
         [](const ColVec_t& x0, grad_log_kernel_t f, Mat_t& out, algo_settings_t& s) {
             return mcmc::automala(x0, f, out, nullptr, s);
         },
         counts_of(&algo_settings_t::automala_settings)},
    };
    return cases;
}

// Everything of the caller's record that a refused run must leave alone.
struct record_view_t {
    explicit record_view_t(const algo_settings_t& s)
        : eng(s.rand_engine),
          nuts_step(s.nuts_settings.step_size),
          nuts_accepts(s.nuts_settings.n_accept_draws),
          lower(s.lower_bounds),
          upper(s.upper_bounds)
    {
    }

    bool operator==(const record_view_t& o) const
    {
        // Bounds may hold NaN on purpose: compare them bit for bit.
        const auto same_bits = [](const ColVec_t& a, const ColVec_t& b) {
            return a.size() == b.size()
                   && std::equal(a.data(), a.data() + a.size(), b.data(), [](fp_t x, fp_t y) {
                          return x == y || (std::isnan(x) && std::isnan(y));
                      });
        };
        return eng == o.eng && nuts_step == o.nuts_step && nuts_accepts == o.nuts_accepts
               && same_bits(lower, o.lower) && same_bits(upper, o.upper);
    }

    rand_engine_t eng;
    fp_t nuts_step;
    size_t nuts_accepts;
    ColVec_t lower;
    ColVec_t upper;
};

// ------------------------------------------------------------ refusals

constexpr size_t kMaxSize = std::numeric_limits<size_t>::max();
constexpr size_t kMaxIndex = static_cast<size_t>(std::numeric_limits<Eigen::Index>::max());

// A malformation of a two-parameter run's record, and a word the message
// must carry so that the caller knows which setting was refused.
struct refusal_case_t {
    const char* name;
    std::function<void(algo_settings_t&, const sampler_case_t&)> spoil;
    const char* message_part;
};

const std::vector<refusal_case_t>& refusals()
{
    static const std::vector<refusal_case_t> cases = {
        {"lower_bounds_too_short",
         [](algo_settings_t& s, const sampler_case_t&) { set_bounds(s, vec({0.0}), vec({1.0, 1.0})); },
         "bound"},
        {"upper_bounds_too_long",
         [](algo_settings_t& s, const sampler_case_t&) {
             set_bounds(s, vec({0.0, 0.0}), vec({1.0, 1.0, 1.0}));
         },
         "bound"},
        {"bounds_empty",
         [](algo_settings_t& s, const sampler_case_t&) { set_bounds(s, ColVec_t(), ColVec_t()); },
         "bound"},
        {"lower_equals_upper",
         [](algo_settings_t& s, const sampler_case_t&) {
             set_bounds(s, vec({0.0, 1.0}), vec({1.0, 1.0}));
         },
         "coordinate 1"},
        {"lower_above_upper",
         [](algo_settings_t& s, const sampler_case_t&) {
             set_bounds(s, vec({2.0, 0.0}), vec({1.0, 1.0}));
         },
         "coordinate 0"},
        // 2^64 - 1 + 3 wraps to 2: no kept row would ever be written.
        {"total_wraps",
         [](algo_settings_t& s, const sampler_case_t& smp) { smp.set_counts(s, kMaxSize, 3); },
         "overflows"},
        {"total_wraps_to_zero",
         [](algo_settings_t& s, const sampler_case_t& smp) { smp.set_counts(s, 2, kMaxSize - 1); },
         "overflows"},
        // 2^63 rows: the row count alone does not fit an Eigen index.
        {"keep_beyond_index",
         [](algo_settings_t& s, const sampler_case_t& smp) {
             smp.set_counts(s, 0, size_t{1} << 63);
         },
         "n_keep_draws"},
        // Rows that fit, times two columns that do not.
        {"keep_times_columns_beyond_index",
         [](algo_settings_t& s, const sampler_case_t& smp) {
             smp.set_counts(s, 0, kMaxIndex / 2 + 1);
         },
         "n_keep_draws"},
    };
    return cases;
}

class Refusal : public ::testing::TestWithParam<std::tuple<sampler_case_t, refusal_case_t>> {};

TEST_P(Refusal, RefusedBeforeAnyCallLeavingTheRecord)
{
    const sampler_case_t& smp = std::get<0>(GetParam());
    const refusal_case_t& c = std::get<1>(GetParam());

    algo_settings_t s;
    s.rand_engine.seed(5);
    smp.set_counts(s, 3, 4);
    s.nuts_settings.step_size = 0.37;
    s.nuts_settings.n_accept_draws = 777;
    c.spoil(s, smp);
    const record_view_t before(s);

    auto calls = std::make_shared<call_log_t>();
    const Mat_t untouched = Mat_t::Constant(3, 3, 9.0);
    Mat_t draws = untouched;
    try {
        smp.run(vec({0.5, 0.5}), counted(std_normal_target(), calls), draws, s);
        ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
    EXPECT_EQ(calls->total(), 0u);
    EXPECT_TRUE(record_view_t(s) == before);
    EXPECT_TRUE(draws == untouched);
}

std::string refusal_name(const ::testing::TestParamInfo<Refusal::ParamType>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(AllSamplers, Refusal,
                         ::testing::Combine(::testing::ValuesIn(samplers()),
                                            ::testing::ValuesIn(refusals())),
                         refusal_name);

// ------------------------------------------------- bounds that are none

// A bound that is not finite, NaN included, is no bound on that side: the
// run's draws are those of the same run with -inf / +inf there, and a pair
// in which one side is not finite is never out of order.
struct open_bound_case_t {
    const char* name;
    fp_t lower;
    fp_t upper;
    fp_t as_lower;  // the same bounds written with infinities
    fp_t as_upper;
};

class NonFiniteBound
    : public ::testing::TestWithParam<std::tuple<sampler_case_t, open_bound_case_t>> {};

TEST_P(NonFiniteBound, RunsAsTheOpenSide)
{
    const sampler_case_t& smp = std::get<0>(GetParam());
    const open_bound_case_t& c = std::get<1>(GetParam());
    const auto run = [&smp](fp_t lower, fp_t upper) {
        algo_settings_t s;
        s.rand_engine.seed(11);
        smp.set_counts(s, 5, 20);
        // Coordinate 0 keeps a finite box, so the run is a bounded one.
        set_bounds(s, vec({-1.0, lower}), vec({3.0, upper}));
        Mat_t draws;
        EXPECT_TRUE(smp.run(vec({0.5, 0.5}), std_normal_target(), draws, s));
        return draws;
    };
    const Mat_t got = run(c.lower, c.upper);
    const Mat_t want = run(c.as_lower, c.as_upper);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(std::equal(got.data(), got.data() + got.size(), want.data(),
                           [](fp_t a, fp_t b) { return a == b || (a != a && b != b); }));
}

const std::vector<open_bound_case_t>& open_bounds()
{
    static const std::vector<open_bound_case_t> cases = {
        {"nan_lower", kNaN, 1.0, -kInf, 1.0},
        {"nan_upper", 0.0, kNaN, 0.0, kInf},
        {"both_nan", kNaN, kNaN, -kInf, kInf},
        {"nan_lower_above_nothing", kNaN, -5.0, -kInf, -5.0},
        {"both_plus_inf", kInf, kInf, -kInf, kInf},
        {"lower_plus_inf_upper_finite", kInf, 2.0, -kInf, 2.0},
    };
    return cases;
}

// autoMALA refuses bounds of any kind, so it has no open side to compare.
std::vector<sampler_case_t> bounded_samplers()
{
    std::vector<sampler_case_t> out;
    for (const sampler_case_t& smp : samplers()) {
        if (std::string(smp.name) != "automala") {
            out.push_back(smp);
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    BoundedSamplers, NonFiniteBound,
    ::testing::Combine(::testing::ValuesIn(bounded_samplers()), ::testing::ValuesIn(open_bounds())),
    [](const ::testing::TestParamInfo<NonFiniteBound::ParamType>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// ---------------------------------------------------------- stop checks

using clock_type = std::chrono::steady_clock;

struct stop_requested_t {};

// Throws once `after` has passed since its first poll, so that a slow set-up
// (a loaded machine, a sanitizer build) does not eat into the run's time.
struct deadline_check_t {
    std::chrono::milliseconds after;
    clock_type::time_point deadline{};
    size_t n_checks = 0;

    explicit deadline_check_t(std::chrono::milliseconds after_in) : after(after_in) {}

    static void check(void* data)
    {
        auto* self = static_cast<deadline_check_t*>(data);
        const clock_type::time_point now = clock_type::now();
        if (self->n_checks++ == 0) {
            self->deadline = now + self->after;
        }
        if (now >= self->deadline) {
            throw stop_requested_t{};
        }
    }
};

// Counts its polls and never stops anything.
void count_check(void* data)
{
    ++*static_cast<size_t*>(data);
}

// A standard normal that takes a millisecond per call, so that wall time
// and call counts go together.
grad_log_kernel_t slow_target(std::shared_ptr<size_t> n_calls)
{
    return [n_calls](const ColVec_t& x, ColVec_t* grad, void*) {
        ++*n_calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (grad) {
            *grad = -x;
        }
        return -0.5 * x.dot(x);
    };
}

class EverySampler : public ::testing::TestWithParam<sampler_case_t> {};

// The refusals' record, unspoilt, runs: what they refuse is the malformation.
TEST_P(EverySampler, SoundRecordRunsWithoutACheck)
{
    const sampler_case_t& smp = GetParam();
    algo_settings_t s;
    s.rand_engine.seed(5);
    smp.set_counts(s, 3, 4);
    auto calls = std::make_shared<call_log_t>();
    Mat_t draws;
    ASSERT_TRUE(smp.run(vec({0.5, 0.5}), counted(std_normal_target(), calls), draws, s));
    EXPECT_EQ(draws.rows(), 4);
    EXPECT_GT(calls->total(), 0u);
}

// A run of a million iterations (over an hour at a millisecond a call) must
// end with the check's own exception within a few calls of its deadline:
// 20 ms is at most about 20 calls, and the samplers poll at least once per
// iteration and per leapfrog step. Polls are 2 ms apart, with target calls
// between them, so the check runs more than once and the run gets going.
TEST_P(EverySampler, ThrowingCheckEndsTheRunPromptly)
{
    const sampler_case_t& smp = GetParam();
    algo_settings_t s;
    s.rand_engine.seed(3);
    smp.set_counts(s, 1000000, 10);

    auto n_calls = std::make_shared<size_t>(0);
    deadline_check_t check(std::chrono::milliseconds(20));
    Mat_t draws;
    {
        mcmc::interrupt_scope_t scope(&deadline_check_t::check, &check);
        EXPECT_THROW(smp.run(vec({0.5, 0.5}), slow_target(n_calls), draws, s), stop_requested_t);
    }
    EXPECT_GE(check.n_checks, 2u);
    EXPECT_GE(*n_calls, 2u);
    EXPECT_LT(*n_calls, 200u);
}

// Scopes nest: the inner check replaces the outer one while it lives, the
// outer one is back afterwards, and none is left once both are gone.
TEST_P(EverySampler, ScopesNestAndRestore)
{
    const sampler_case_t& smp = GetParam();
    const auto run_once = [&smp]() {
        algo_settings_t s;
        s.rand_engine.seed(4);
        smp.set_counts(s, 0, 50);
        Mat_t draws;
        return smp.run(vec({0.5, 0.5}), std_normal_target(), draws, s);
    };

    size_t outer_polls = 0;
    {
        mcmc::interrupt_scope_t outer(&count_check, &outer_polls);
        {
            deadline_check_t inner(std::chrono::milliseconds(0));
            mcmc::interrupt_scope_t scope(&deadline_check_t::check, &inner);
            EXPECT_THROW(run_once(), stop_requested_t);
            EXPECT_EQ(inner.n_checks, 1u);
        }
        EXPECT_EQ(outer_polls, 0u);
        EXPECT_TRUE(run_once());
        EXPECT_GT(outer_polls, 0u);
    }
    const size_t polls_then = outer_polls;
    EXPECT_TRUE(run_once());
    EXPECT_EQ(outer_polls, polls_then);
}

// A check belongs to the thread that installed it.
TEST_P(EverySampler, CheckStaysOnItsThread)
{
    const sampler_case_t& smp = GetParam();
    deadline_check_t check(std::chrono::milliseconds(0));
    mcmc::interrupt_scope_t scope(&deadline_check_t::check, &check);

    bool finished = false;
    std::thread other([&smp, &finished]() {
        algo_settings_t s;
        s.rand_engine.seed(6);
        smp.set_counts(s, 0, 20);
        Mat_t draws;
        finished = smp.run(vec({0.5, 0.5}), std_normal_target(), draws, s);
    });
    other.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(check.n_checks, 0u);
}

std::string sampler_name(const ::testing::TestParamInfo<sampler_case_t>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(AllSamplers, EverySampler, ::testing::ValuesIn(samplers()), sampler_name);

}  // namespace
