// The sample adapters and state records, driven from C++ as the module
// drives them: start point, stored counts, errors, continuation.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>
#include <string>

#include "quorvel/adapters.hpp"
#include "sampler_test_support.hpp"

namespace {

using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;
using namespace quorvel;
using quorvel_test::set_bounds;
using quorvel_test::std_normal_grad;
using quorvel_test::std_normal_log_dens;

// One table of adapters with a common calling shape, so every rule shared by
// the classes is checked once for each of them.
template <class Rec>
struct adapter_of;

template <>
struct adapter_of<rwmh_t> {
    static Mat_t run(rwmh_t& r, const std::optional<ColVec_t>& x0, opt_count_t n, opt_count_t b)
    {
        return sample_rwmh(r, std_normal_log_dens, std::nullopt, x0, n, b);
    }
    static mcmc::rwmh_settings_t& block(rwmh_t& r) { return r.settings.rwmh_settings; }
};
template <>
struct adapter_of<mala_t> {
    static Mat_t run(mala_t& r, const std::optional<ColVec_t>& x0, opt_count_t n, opt_count_t b)
    {
        return sample_mala(r, std_normal_log_dens, std_normal_grad, x0, n, b);
    }
    static mcmc::mala_settings_t& block(mala_t& r) { return r.settings.mala_settings; }
};
template <>
struct adapter_of<hmc_t> {
    static Mat_t run(hmc_t& r, const std::optional<ColVec_t>& x0, opt_count_t n, opt_count_t b)
    {
        return sample_hmc(r, std_normal_log_dens, std_normal_grad, x0, n, b);
    }
    static mcmc::hmc_settings_t& block(hmc_t& r) { return r.settings.hmc_settings; }
};
template <>
struct adapter_of<nuts_t> {
    static Mat_t run(nuts_t& r, const std::optional<ColVec_t>& x0, opt_count_t n, opt_count_t b)
    {
        return sample_nuts(r, std_normal_log_dens, std_normal_grad, x0, n, b, std::nullopt);
    }
    static mcmc::nuts_settings_t& block(nuts_t& r) { return r.settings.nuts_settings; }
};
template <>
struct adapter_of<automala_t> {
    static Mat_t run(automala_t& r, const std::optional<ColVec_t>& x0, opt_count_t n, opt_count_t b)
    {
        return sample_automala(r, std_normal_log_dens, std_normal_grad, x0, n, b, std::nullopt);
    }
    static mcmc::automala_settings_t& block(automala_t& r) { return r.settings.automala_settings; }
};

template <class Rec>
class AdapterTest : public ::testing::Test {};

using Records = ::testing::Types<rwmh_t, mala_t, hmc_t, nuts_t, automala_t>;
TYPED_TEST_SUITE(AdapterTest, Records);

TYPED_TEST(AdapterTest, ValueInitialisedRecordCountsStartAtZero)
{
    std::unique_ptr<TypeParam> rec(new TypeParam());
    EXPECT_EQ(adapter_of<TypeParam>::block(*rec).n_accept_draws, 0u);
    EXPECT_FALSE(rec->current_val.has_value());
}

TYPED_TEST(AdapterTest, NoStartingPointChangesNothing)
{
    TypeParam rec{};
    try {
        adapter_of<TypeParam>::run(rec, std::nullopt, 5, 3);
        FAIL() << "expected an error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "No starting point supplied.");
    }
    EXPECT_EQ(adapter_of<TypeParam>::block(rec).n_keep_draws, 1000u);
    EXPECT_EQ(adapter_of<TypeParam>::block(rec).n_burnin_draws, 1000u);
}

TYPED_TEST(AdapterTest, ZeroSamplesRefusedButCountsStay)
{
    TypeParam rec{};
    rec.current_val = ColVec_t::Zero(2);
    try {
        adapter_of<TypeParam>::run(rec, std::nullopt, 0, 9);
        FAIL() << "expected an error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Number of samples n_samples needs to be larger equal 1.");
    }
    EXPECT_EQ(adapter_of<TypeParam>::block(rec).n_keep_draws, 0u);
    EXPECT_EQ(adapter_of<TypeParam>::block(rec).n_burnin_draws, 9u);
}

TYPED_TEST(AdapterTest, RunStoresCountsAndLastDraw)
{
    TypeParam rec{};
    const ColVec_t x0 = (ColVec_t(2) << 0.5, -0.5).finished();
    const Mat_t draws = adapter_of<TypeParam>::run(rec, x0, 6, 4);
    EXPECT_EQ(draws.rows(), 6);
    EXPECT_EQ(draws.cols(), 2);
    EXPECT_EQ(adapter_of<TypeParam>::block(rec).n_keep_draws, 6u);
    EXPECT_EQ(adapter_of<TypeParam>::block(rec).n_burnin_draws, 4u);
    ASSERT_TRUE(rec.current_val.has_value());
    EXPECT_EQ(*rec.current_val, draws.row(5).transpose());
    EXPECT_LE(adapter_of<TypeParam>::block(rec).n_accept_draws, 6u);
}

TEST(AutomalaAdapter, RecordKeepsItsGeneratorAndRepeats)
{
    automala_t rec{};
    rec.settings.automala_settings.n_adapt_draws = 5;
    const mcmc::rand_engine_t before = rec.settings.rand_engine;
    const Mat_t a = sample_automala(rec, std_normal_log_dens, std_normal_grad, ColVec_t::Zero(2), 50, 10, 5);
    EXPECT_EQ(rec.settings.rand_engine, before);
    const Mat_t b = sample_automala(rec, std_normal_log_dens, std_normal_grad, ColVec_t::Zero(2),
                                    std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(a, b);
    EXPECT_EQ(rec.settings.automala_settings.n_adapt_draws, 5u);
}

TEST(AutomalaAdapter, ContinuesFromTheStoredPosition)
{
    automala_t rec{};
    rec.current_val = ColVec_t::Zero(1);
    const Mat_t first = sample_automala(rec, std_normal_log_dens, std_normal_grad, std::nullopt, 10, 0, 0);
    ColVec_t seen;
    auto recording = [&](const ColVec_t& x) {
        if (seen.size() == 0) {
            seen = x;
        }
        return std_normal_log_dens(x);
    };
    sample_automala(rec, recording, std_normal_grad, std::nullopt, 10, 0, 0);
    EXPECT_EQ(seen, first.row(9).transpose());
}

TEST(AutomalaAdapter, BoundsRefusedWithThePositionKept)
{
    automala_t rec{};
    set_bounds(rec.settings, ColVec_t::Zero(1), ColVec_t::Ones(1));
    rec.current_val = ColVec_t::Constant(1, 0.5);
    EXPECT_THROW(sample_automala(rec, std_normal_log_dens, std_normal_grad, std::nullopt, 10, 0, 0),
                 std::runtime_error);
    EXPECT_EQ(*rec.current_val, ColVec_t::Constant(1, 0.5));
}

TEST(GradientKernel, WrongGradientLengthNamesBoth)
{
    mala_t rec{};
    auto short_grad = [](const ColVec_t&) { return ColVec_t::Zero(1); };
    try {
        sample_mala(rec, std_normal_log_dens, short_grad, ColVec_t::Zero(3), 5, 0);
        FAIL() << "expected an error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "grad_log_density returned a vector of length 1 for a point of length 3.");
    }
    EXPECT_FALSE(rec.current_val.has_value());
}

TEST(GradientKernel, GradientFirstThenValueAtTheSamePoint)
{
    hmc_t rec{};
    rec.settings.hmc_settings.n_leap_steps = 2;
    std::vector<std::pair<char, ColVec_t>> calls;
    auto value = [&](const ColVec_t& x) {
        calls.emplace_back('v', x);
        return std_normal_log_dens(x);
    };
    auto grad = [&](const ColVec_t& x) {
        calls.emplace_back('g', x);
        return std_normal_grad(x);
    };
    sample_hmc(rec, value, grad, ColVec_t::Zero(2), 1, 0);
    // start value; per leapfrog step two (gradient, value) pairs; end value
    ASSERT_EQ(calls.size(), 1u + 2 * 2 * 2 + 1);
    for (size_t i = 1; i + 1 < calls.size(); i += 2) {
        EXPECT_EQ(calls[i].first, 'g');
        EXPECT_EQ(calls[i + 1].first, 'v');
        EXPECT_EQ(calls[i].second, calls[i + 1].second);
    }
}

TEST(NutsAdapter, ZeroTreeDepthRefused)
{
    nuts_t rec{};
    rec.settings.nuts_settings.max_tree_depth = 0;
    EXPECT_THROW(sample_nuts(rec, std_normal_log_dens, std_normal_grad, ColVec_t::Zero(1), 5, 0, 7),
                 std::invalid_argument);
    EXPECT_EQ(rec.settings.nuts_settings.n_adapt_draws, 7u);
    EXPECT_EQ(rec.settings.nuts_settings.step_size, 1.0);
}

// ---------------------------------------------------------------------------
// Generator text form

TEST(EngineText, RoundTripContinuesTheStream)
{
    mcmc::rand_engine_t engine(99);
    engine.discard(1234);
    const std::string text = engine_to_text(engine);
    mcmc::rand_engine_t restored = engine_from_text(text);
    EXPECT_EQ(restored, engine);
    EXPECT_EQ(restored(), engine());
}

TEST(EngineText, FreshlySeededTextEndsAtPosition312)
{
    const std::string text = engine_to_text(mcmc::rand_engine_t(42));
    EXPECT_EQ(text.substr(0, text.find(' ')), "42");
    EXPECT_EQ(text.substr(text.rfind(' ') + 1), "312");
    EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 312);
}

TEST(EngineText, MalformedTextRefused)
{
    const std::string good = engine_to_text(mcmc::rand_engine_t(1));
    const std::string tail = good.substr(good.find(' '));
    const std::string head = good.substr(0, good.rfind(' '));
    const std::vector<std::string> bad = {
        "",
        head,                                   // 312 words
        good + " 7",                            // 314 words
        "+1" + tail,                            // sign
        "18446744073709551616" + tail,          // 2^64
        "0x10" + tail,
        head + " 313",                          // position out of range
        std::string(312 * 2, ' ') + "0",        // too few after all
    };
    for (const auto& text : bad) {
        EXPECT_THROW(engine_from_text(text), std::invalid_argument) << text.substr(0, 60);
    }
    std::string zeros;
    for (int i = 0; i < 312; ++i) {
        zeros += "0 ";
    }
    EXPECT_THROW(engine_from_text(zeros + "5"), std::invalid_argument);
    EXPECT_NO_THROW(engine_from_text("18446744073709551615" + tail));
}

TEST(Counts, NegativeRefusedWithTheName)
{
    EXPECT_EQ(checked_count(0, "n_samples"), 0u);
    EXPECT_EQ(checked_count(2147483647, "n_samples"), 2147483647u);
    try {
        checked_count(-3, "n_burnin");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "n_burnin must be a non-negative integer, got -3.");
    }
}

TEST(Seed, RestartsTheGenerator)
{
    mcmc::algo_settings_t s;
    s.rand_engine.discard(10);
    set_seed(s, 77);
    EXPECT_EQ(s.rng_seed_value, 77u);
    EXPECT_EQ(s.rand_engine, mcmc::rand_engine_t(77));
}

}  // namespace
