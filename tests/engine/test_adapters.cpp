// The sample adapters and state records, driven from C++ as the module
// drives them: start point, stored counts, errors, continuation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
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
using quorvel_test::std_normal_target;
using quorvel_test::target_t;

// Called by the adapters' target below at every evaluation when set: a way
// back into the adapter from inside a run.
std::function<void()> reentry_hook;

// Only the log density goes through the hook; the gradient does not. The hook is looked up at each
// evaluation, so a test can set or clear it although hooked_target is a constant shared by the
// tests.
fp_t hooked_log_dens(const ColVec_t& x)
{
    if (reentry_hook) {
        reentry_hook();
    }
    return std_normal_log_dens(x);
}

const target_t hooked_target{hooked_log_dens, std_normal_grad};

// One table of adapters with a common calling shape, so every rule shared by
// the classes is checked once for each of them.
template <class Rec>
struct adapter_of;

// Each specialisation offers the same two functions: run() forwards to the record's own sample
// function with the hooked target, and block() returns a reference to that sampler's part of the
// settings, through which the tests read the stored counts.
template <>
struct adapter_of<rwmh_t> {
    static Mat_t run(rwmh_t& r, const std::optional<ColVec_t>& x0, opt_count_t n, opt_count_t b)
    {
        return sample_rwmh(r, hooked_target, x0, n, b);
    }
    static mcmc::rwmh_settings_t& block(rwmh_t& r) { return r.settings.rwmh_settings; }
};
template <>
struct adapter_of<mala_t> {
    static Mat_t run(mala_t& r, const std::optional<ColVec_t>& x0, opt_count_t n, opt_count_t b)
    {
        return sample_mala(r, hooked_target, x0, n, b);
    }
    static mcmc::mala_settings_t& block(mala_t& r) { return r.settings.mala_settings; }
};
template <>
struct adapter_of<hmc_t> {
    static Mat_t run(hmc_t& r, const std::optional<ColVec_t>& x0, opt_count_t n, opt_count_t b)
    {
        return sample_hmc(r, hooked_target, x0, n, b);
    }
    static mcmc::hmc_settings_t& block(hmc_t& r) { return r.settings.hmc_settings; }
};
template <>
struct adapter_of<nuts_t> {
    static Mat_t run(nuts_t& r, const std::optional<ColVec_t>& x0, opt_count_t n, opt_count_t b)
    {
        // The common shape has no adaptation count, so it is left unset here and for autoMALA
        // below.
        return sample_nuts(r, hooked_target, x0, n, b, std::nullopt);
    }
    static mcmc::nuts_settings_t& block(nuts_t& r) { return r.settings.nuts_settings; }
};
template <>
struct adapter_of<automala_t> {
    static Mat_t run(automala_t& r, const std::optional<ColVec_t>& x0, opt_count_t n, opt_count_t b)
    {
        return sample_automala(r, hooked_target, x0, n, b, std::nullopt);
    }
    static mcmc::automala_settings_t& block(automala_t& r) { return r.settings.automala_settings; }
};

template <class Rec>
class AdapterTest : public ::testing::Test {};

using Records = ::testing::Types<rwmh_t, mala_t, hmc_t, nuts_t, automala_t>;
// Each TYPED_TEST below is compiled and run once per record type in Records. A new sampler needs
// its own adapter_of specialisation before it can join the list.
TYPED_TEST_SUITE(AdapterTest, Records);

TYPED_TEST(AdapterTest, ValueInitialisedRecordCountsStartAtZero)
{
    // The parentheses request value initialisation. The accept count is read before a run has
    // written to it, so it must already have a defined value.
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
    // 1000 is the value a new record holds. Seeing it here and not 5 or 3 shows that the missing
    // start is detected before the counts of the call are stored.
    EXPECT_EQ(adapter_of<TypeParam>::block(rec).n_keep_draws, 1000u);
    EXPECT_EQ(adapter_of<TypeParam>::block(rec).n_burnin_draws, 1000u);
}

TYPED_TEST(AdapterTest, ZeroSamplesRefusedButCountsStay)
{
    TypeParam rec{};
    // A stored position stands in for the missing x0, so the call gets past the starting point
    // check and fails on the count alone.
    rec.current_val = ColVec_t::Zero(2);
    try {
        adapter_of<TypeParam>::run(rec, std::nullopt, 0, 9);
        FAIL() << "expected an error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Number of samples n_samples needs to be larger equal 1.");
    }
    // Unlike the refusals that leave the record untouched, this one comes after the counts were
    // stored: 0 and 9 have replaced the defaults of 1000.
    EXPECT_EQ(adapter_of<TypeParam>::block(rec).n_keep_draws, 0u);
    EXPECT_EQ(adapter_of<TypeParam>::block(rec).n_burnin_draws, 9u);
}

TYPED_TEST(AdapterTest, RunStoresCountsAndLastDraw)
{
    TypeParam rec{};
    const ColVec_t x0 = (ColVec_t(2) << 0.5, -0.5).finished();
    const Mat_t draws = adapter_of<TypeParam>::run(rec, x0, 6, 4);
    // Of the 4 + 6 iterations only the kept 6 are returned, one per row, so row 5 is the last
    // draw.
    EXPECT_EQ(draws.rows(), 6);
    EXPECT_EQ(draws.cols(), 2);
    EXPECT_EQ(adapter_of<TypeParam>::block(rec).n_keep_draws, 6u);
    EXPECT_EQ(adapter_of<TypeParam>::block(rec).n_burnin_draws, 4u);
    // ASSERT and not EXPECT, because the next check dereferences the optional and must not run
    // when it is empty.
    ASSERT_TRUE(rec.current_val.has_value());
    EXPECT_EQ(*rec.current_val, draws.row(5).transpose());
    // The bound is the number of kept draws, so acceptances during burn-in must not be included.
    EXPECT_LE(adapter_of<TypeParam>::block(rec).n_accept_draws, 6u);
}

// Refused counts and start points change nothing: not the counts given to
// the call, not the position.
TYPED_TEST(AdapterTest, RefusalsLeaveTheRecordAsItWas)
{
    const size_t max = std::numeric_limits<size_t>::max();
    const ColVec_t good = ColVec_t::Constant(2, 0.25);
    const fp_t nan = std::numeric_limits<fp_t>::quiet_NaN();
    struct case_t {
        std::optional<ColVec_t> x0;
        opt_count_t n_samples, n_burnin;
        const char* says;
    };
    // The first case would wrap round: max + 3 is 2 in size_t arithmetic. The second adds up
    // without overflow and must be refused for n_samples itself. The coordinate in the NaN message
    // counts from 0, so the second entry is coordinate 1.
    const std::vector<case_t> cases = {
        {good, 3, max, "n_burnin + n_samples overflows"},
        {good, max / 2, 0, "n_samples = "},
        {ColVec_t(), 3, 1, "x0 must hold at least one coordinate"},
        {(ColVec_t(2) << 0.0, nan).finished(), 3, 1, "x0 must hold finite numbers; coordinate 1"},
        {(ColVec_t(1) << -std::numeric_limits<fp_t>::infinity()).finished(), 3, 1, "x0 must hold"},
    };
    for (const auto& c : cases) {
        TypeParam rec{};
        // The record already has a position, so a refused x0 that replaced it would show in the
        // check below.
        rec.current_val = good;
        try {
            adapter_of<TypeParam>::run(rec, c.x0, c.n_samples, c.n_burnin);
            ADD_FAILURE() << "expected an error: " << c.says;
        } catch (const std::invalid_argument& e) {
            // rfind with position 0 can match only at the start of the string, so this is a prefix
            // test and the rest of the message may vary.
            EXPECT_EQ(std::string(e.what()).rfind(c.says, 0), 0u) << e.what();
        }
        EXPECT_EQ(adapter_of<TypeParam>::block(rec).n_keep_draws, 1000u);
        EXPECT_EQ(adapter_of<TypeParam>::block(rec).n_burnin_draws, 1000u);
        EXPECT_EQ(*rec.current_val, good);
        // The busy mark must be released when a call ends by an exception too, or the record would
        // refuse later runs.
        EXPECT_FALSE(rec.busy.load());
    }
}

// A run refuses a second run, and checks for changes of settings, on its own
// record until it returns, whatever the way back in; it then runs as if
// nothing had been tried.
TYPED_TEST(AdapterTest, RecordInUseRefusesASecondRun)
{
    TypeParam rec{};
    TypeParam plain{};
    const ColVec_t x0 = ColVec_t::Zero(2);
    // The reference run is made on a separate record while the hook is still unset, so nothing
    // interferes with it.
    const Mat_t expected = adapter_of<TypeParam>::run(plain, x0, 4, 2);

    int refused = 0;
    // This runs inside the outer run on rec, at its log density evaluations. The inner call's
    // refusal is caught here, because an exception leaving the hook would pass through the target
    // and disturb the outer run.
    reentry_hook = [&] {
        EXPECT_TRUE(rec.busy.load());
        EXPECT_THROW(check_idle(rec), std::runtime_error);
        try {
            adapter_of<TypeParam>::run(rec, x0, 1, 0);
        } catch (const std::runtime_error&) {
            ++refused;
        }
    };
    const Mat_t draws = adapter_of<TypeParam>::run(rec, x0, 4, 2);
    // The hook is a global that refers to this test's local variables, so it must be cleared
    // before they go out of scope and before another test uses hooked_target.
    reentry_hook = nullptr;

    EXPECT_GT(refused, 0);
    // Equal draws mean that the refused calls neither advanced the generator nor moved the chain.
    EXPECT_EQ(draws, expected);
    EXPECT_FALSE(rec.busy.load());
    EXPECT_NO_THROW(check_idle(rec));
    EXPECT_EQ(*rec.current_val, *plain.current_val);
}

TEST(AutomalaAdapter, RecordKeepsItsGeneratorAndRepeats)
{
    automala_t rec{};
    rec.settings.automala_settings.n_adapt_draws = 5;
    const mcmc::rand_engine_t before = rec.settings.rand_engine;
    const Mat_t a = sample_automala(rec, std_normal_target(), ColVec_t::Zero(2), 50, 10, 5);
    EXPECT_EQ(rec.settings.rand_engine, before);
    // The omitted counts fall back on those stored by the first call, 50, 10 and 5. x0 is given
    // again because the first run moved the stored position. With the same start, the same counts
    // and an unchanged generator the draws must repeat exactly.
    const Mat_t b = sample_automala(rec, std_normal_target(), ColVec_t::Zero(2),
                                    std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(a, b);
    EXPECT_EQ(rec.settings.automala_settings.n_adapt_draws, 5u);
}

TEST(AutomalaAdapter, ContinuesFromTheStoredPosition)
{
    automala_t rec{};
    rec.current_val = ColVec_t::Zero(1);
    const Mat_t first = sample_automala(rec, std_normal_target(), std::nullopt, 10, 0, 0);
    ColVec_t seen;
    // Keeps just the first point evaluated, using the empty vector as the sign that nothing has
    // been seen yet. The capture is by reference, so the copy of the lambda held by the target
    // still writes to the local variable.
    auto recording = [&](const ColVec_t& x) {
        if (seen.size() == 0) {
            seen = x;
        }
        return std_normal_log_dens(x);
    };
    sample_automala(rec, target_t{recording, std_normal_grad}, std::nullopt, 10, 0, 0);
    // The first evaluation of the second run must be at the last of the first run's 10 draws, with
    // no x0 passed.
    EXPECT_EQ(seen, first.row(9).transpose());
}

TEST(AutomalaAdapter, BoundsRefusedWithThePositionKept)
{
    automala_t rec{};
    set_bounds(rec.settings, ColVec_t::Zero(1), ColVec_t::Ones(1));
    // The start lies inside the bounds (0, 1), so the refusal is about having bounds and not about
    // this position.
    rec.current_val = ColVec_t::Constant(1, 0.5);
    EXPECT_THROW(sample_automala(rec, std_normal_target(), std::nullopt, 10, 0, 0),
                 std::runtime_error);
    EXPECT_EQ(*rec.current_val, ColVec_t::Constant(1, 0.5));
}

// Settings that make a NUTS run meaningless are refused before anything of
// the record changes: counts of the call, generator and step size included.
TEST(NutsAdapter, UnusableSettingsRefusedWithTheRecordUnchanged)
{
    const fp_t nan = std::numeric_limits<fp_t>::quiet_NaN();
    const fp_t inf = std::numeric_limits<fp_t>::infinity();
    using block_t = mcmc::nuts_settings_t;
    // Each entry pairs the name that the message must start with and a change that spoils one
    // setting; a bad step_size is reported as scale. The values 0 and 1 for the acceptance rate
    // and 0.5 for kappa sit on the edge and are refused too. NaN has its own entries because it
    // makes ordinary comparisons false and can slip through a plain range test.
    const std::vector<std::pair<std::string, std::function<void(block_t&)>>> cases = {
        {"scale", [](block_t& b) { b.step_size = 0.0; }},
        {"scale", [](block_t& b) { b.step_size = -1.0; }},
        {"scale", [&](block_t& b) { b.step_size = nan; }},
        {"scale", [&](block_t& b) { b.step_size = inf; }},
        {"target_accept", [](block_t& b) { b.target_accept_rate = 0.0; }},
        {"target_accept", [](block_t& b) { b.target_accept_rate = 1.0; }},
        {"target_accept", [&](block_t& b) { b.target_accept_rate = nan; }},
        {"gamma", [](block_t& b) { b.gamma_val = 0.0; }},
        {"gamma", [&](block_t& b) { b.gamma_val = nan; }},
        {"t0", [](block_t& b) { b.t0_val = -1.0; }},
        {"t0", [&](block_t& b) { b.t0_val = nan; }},
        {"kappa", [](block_t& b) { b.kappa_val = 0.5; }},
        {"kappa", [](block_t& b) { b.kappa_val = 1.5; }},
        {"kappa", [&](block_t& b) { b.kappa_val = nan; }},
        {"max_tree_depth", [](block_t& b) { b.max_tree_depth = 0; }},
    };
    for (const auto& [setting, spoil] : cases) {
        nuts_t rec{};
        spoil(rec.settings.nuts_settings);
        // The snapshots are taken after the setting was spoiled, so they show what the call itself
        // changed.
        const mcmc::rand_engine_t engine = rec.settings.rand_engine;
        const fp_t step_size = rec.settings.nuts_settings.step_size;
        try {
            // The counts 5, 3 and 7 differ from the defaults of 1000, so storing even one of them
            // before the refusal would be noticed.
            sample_nuts(rec, std_normal_target(), ColVec_t::Zero(1), 5, 3, 7);
            ADD_FAILURE() << setting << ": expected an error";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).rfind(setting + " must", 0), 0u) << e.what();
        }
        const auto& b = rec.settings.nuts_settings;
        EXPECT_EQ(b.n_keep_draws, 1000u);
        EXPECT_EQ(b.n_burnin_draws, 1000u);
        EXPECT_EQ(b.n_adapt_draws, 1000u);
        EXPECT_EQ(rec.settings.rand_engine, engine);
        // NaN does not equal itself, so in the case with a NaN step size the unchanged value is
        // recognised by both being NaN.
        EXPECT_TRUE(b.step_size == step_size || (std::isnan(b.step_size) && std::isnan(step_size)));
        EXPECT_FALSE(rec.current_val.has_value());
    }
}

// ---------------------------------------------------------------------------
// Generator text form

TEST(EngineText, RoundTripContinuesTheStream)
{
    mcmc::rand_engine_t engine(99);
    // The state is renewed in blocks of 312 words. 1234 draws are three whole blocks and 298 more,
    // so the text is taken in the middle of a block and the position has to survive as well as the
    // words.
    engine.discard(1234);
    const std::string text = engine_to_text(engine);
    mcmc::rand_engine_t restored = engine_from_text(text);
    EXPECT_EQ(restored, engine);
    EXPECT_EQ(restored(), engine());
}

TEST(EngineText, FreshlySeededTextEndsAtPosition312)
{
    const std::string text = engine_to_text(mcmc::rand_engine_t(42));
    // The generator uses the seed itself as its first state word, so the text begins with 42.
    // Position 312 means that the current block is used up and the next draw makes a new one. With
    // 312 words and one position there are 313 fields, hence 312 separating spaces.
    EXPECT_EQ(text.substr(0, text.find(' ')), "42");
    EXPECT_EQ(text.substr(text.rfind(' ') + 1), "312");
    EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 312);
}

TEST(EngineText, MalformedTextRefused)
{
    const std::string good = engine_to_text(mcmc::rand_engine_t(1));
    // tail keeps the leading space and lacks only the first word; head lacks only the position.
    // Each can be joined to a replacement to give a text that is wrong in just that place.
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
    // Here the text has the right form, 312 words and a position within range, and it is refused
    // for the all-zero state alone.
    std::string zeros;
    for (int i = 0; i < 312; ++i) {
        zeros += "0 ";
    }
    EXPECT_THROW(engine_from_text(zeros + "5"), std::invalid_argument);
    // 2^64 - 1 is the largest value a word can hold, one below the number refused above.
    EXPECT_NO_THROW(engine_from_text("18446744073709551615" + tail));
}

TEST(EngineText, StateWithoutEffectiveBitsRefused)
{
    // The recurrence reads only the upper 33 bits of word 0; with those and
    // every other word zero the generator would give zeros for ever.
    const std::string zeros_after_first = [] {
        std::string text;
        // The loop starts at 1 because word 0 is supplied separately, which leaves 311 zeros.
        for (int i = 1; i < 312; ++i) {
            text += " 0";
        }
        return text;
    }();
    // 2147483647 is 2^31 - 1: the lower 31 bits are set and the upper 33 are clear, the largest
    // first word that still has no effect. The position cannot rescue such a state, so both ends
    // of its range are tried.
    for (const std::string first : {"0", "1", "2147483647"}) {
        for (const std::string position : {"0", "1", "312"}) {
            EXPECT_THROW(engine_from_text(first + zeros_after_first + " " + position),
                         std::invalid_argument)
                << first << " at " << position;
        }
    }
    // 2147483648 is 2^31, the lowest of the upper 33 bits, so this is the smallest first word that
    // must be accepted.
    const mcmc::rand_engine_t top_bit = engine_from_text("2147483648" + zeros_after_first + " 312");
    mcmc::rand_engine_t engine = top_bit;
    bool nonzero = false;
    // Single outputs may be zero while so sparse a state spreads, so one nonzero value among 2000
    // draws, more than six blocks, is enough. Once it is found the engine is not called again.
    for (int i = 0; i < 2000; ++i) {
        nonzero = nonzero || engine() != 0;
    }
    EXPECT_TRUE(nonzero);
}

TEST(Seed, RestartsTheGenerator)
{
    mcmc::algo_settings_t s;
    // Moves the generator away from its initial state, so set_seed has a used generator to
    // replace.
    s.rand_engine.discard(10);
    set_seed(s, 77);
    EXPECT_EQ(s.rng_seed_value, 77u);
    // Engine equality covers the whole state and the position in it, so set_seed must rebuild the
    // generator as well as store the seed value.
    EXPECT_EQ(s.rand_engine, mcmc::rand_engine_t(77));
}

}  // namespace
