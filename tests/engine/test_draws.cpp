// The generator, the uniform and normal draws, and the settings record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>

#include "misc/mcmc_structs.hpp"
#include "stats/rnorm.hpp"
#include "stats/runif.hpp"

namespace {

using mcmc::rand_engine_t;

// The published 64-bit Mersenne Twister, written out independently of the
// standard library, to pin the generator the engine uses.
class reference_mt64 {
public:
    explicit reference_mt64(std::uint64_t seed)
    {
        mt_[0] = seed;
        for (mti_ = 1; mti_ < nn; ++mti_) {
            mt_[mti_] = 6364136223846793005ULL * (mt_[mti_ - 1] ^ (mt_[mti_ - 1] >> 62)) + mti_;
        }
    }

    std::uint64_t next()
    {
        static const std::uint64_t mag01[2] = {0ULL, 0xB5026F5AA96619E9ULL};
        const std::uint64_t um = 0xFFFFFFFF80000000ULL, lm = 0x7FFFFFFFULL;
        if (mti_ >= nn) {
            int i = 0;
            for (; i < nn - mm; ++i) {
                const std::uint64_t x = (mt_[i] & um) | (mt_[i + 1] & lm);
                mt_[i] = mt_[i + mm] ^ (x >> 1) ^ mag01[x & 1ULL];
            }
            for (; i < nn - 1; ++i) {
                const std::uint64_t x = (mt_[i] & um) | (mt_[i + 1] & lm);
                mt_[i] = mt_[i + (mm - nn)] ^ (x >> 1) ^ mag01[x & 1ULL];
            }
            const std::uint64_t x = (mt_[nn - 1] & um) | (mt_[0] & lm);
            mt_[nn - 1] = mt_[mm - 1] ^ (x >> 1) ^ mag01[x & 1ULL];
            mti_ = 0;
        }
        std::uint64_t x = mt_[mti_++];
        x ^= (x >> 29) & 0x5555555555555555ULL;
        x ^= (x << 17) & 0x71D67FFFEDA60000ULL;
        x ^= (x << 37) & 0xFFF7EEE000000000ULL;
        x ^= (x >> 43);
        return x;
    }

private:
    static constexpr int nn = 312, mm = 156;
    std::uint64_t mt_[nn];
    int mti_;
};

// A generator whose next output is 0: tempering maps a zero word to zero.
rand_engine_t engine_with_zero_next_output()
{
    std::ostringstream text;
    for (int i = 0; i < 312; ++i) {
        text << (i == 1 ? 1 : 0) << ' ';
    }
    text << 0;
    rand_engine_t engine;
    std::istringstream is(text.str());
    is >> engine;
    return engine;
}

class GeneratorTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(GeneratorTest, MatchesPublishedAlgorithm)
{
    rand_engine_t engine(GetParam());
    reference_mt64 reference(GetParam());
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(engine(), reference.next()) << "output " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, GeneratorTest, ::testing::Values(5489ULL, 42ULL, 0ULL, ~0ULL));

TEST(Generator, KnownOutputsOfDefaultSeed)
{
    rand_engine_t engine;
    EXPECT_EQ(engine(), 14514284786278117030ULL);
    engine.discard(9998);
    EXPECT_EQ(engine(), 9981545732273789042ULL);  // the 10000th output
}

TEST(SettingsRecord, FreshRecordsShareTheDefaultStream)
{
    mcmc::algo_settings_t a, b;
    EXPECT_EQ(a.rand_engine, rand_engine_t(5489));
    EXPECT_EQ(a.rand_engine, b.rand_engine);
    EXPECT_LE(a.rng_seed_value, 0xFFFFFFFFULL);  // one 32-bit read
}

TEST(SettingsRecord, DefaultsOfEveryBlock)
{
    const mcmc::algo_settings_t s;
    EXPECT_FALSE(s.vals_bound);
    EXPECT_EQ(s.lower_bounds.size(), 0);
    EXPECT_EQ(s.rwmh_settings.n_burnin_draws, 1000u);
    EXPECT_EQ(s.rwmh_settings.n_keep_draws, 1000u);
    EXPECT_EQ(s.rwmh_settings.omp_n_threads, -1);
    EXPECT_EQ(s.rwmh_settings.par_scale, 1.0);
    EXPECT_EQ(s.rwmh_settings.cov_mat.size(), 0);
    EXPECT_EQ(s.mala_settings.step_size, 1.0);
    EXPECT_EQ(s.hmc_settings.n_leap_steps, 1u);
    EXPECT_EQ(s.automala_settings.n_adapt_draws, 100u);
    EXPECT_EQ(s.nuts_settings.n_adapt_draws, 1000u);
    EXPECT_EQ(s.nuts_settings.target_accept_rate, 0.55);
    EXPECT_EQ(s.nuts_settings.max_tree_depth, 10u);
    EXPECT_EQ(s.nuts_settings.gamma_val, 0.05);
    EXPECT_EQ(s.nuts_settings.t0_val, 10.0);
    EXPECT_EQ(s.nuts_settings.kappa_val, 0.75);
    EXPECT_EQ(s.rmhmc_settings.n_fp_steps, 5u);
    EXPECT_EQ(s.de_settings.n_pop, 100u);
    EXPECT_EQ(s.de_settings.par_b, 0.0001);
    EXPECT_EQ(s.aees_settings.n_rings, 5u);
    EXPECT_EQ(s.aees_settings.ee_prob_par, 0.1);
    EXPECT_EQ(s.aees_settings.n_initial_draws, 1000u);
}

TEST(SettingsRecord, AssignmentIsDeep)
{
    mcmc::algo_settings_t source;
    source.rand_engine.seed(7);
    source.rand_engine.discard(13);
    source.rwmh_settings.cov_mat = mcmc::Mat_t::Identity(2, 2);

    mcmc::algo_settings_t copy;
    copy = source;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(bmo::stats::runif(source.rand_engine), bmo::stats::runif(copy.rand_engine));
        EXPECT_EQ(bmo::stats::rnorm(0.0, 1.0, source.rand_engine),
                  bmo::stats::rnorm(0.0, 1.0, copy.rand_engine));
    }
    copy.rwmh_settings.cov_mat(0, 0) = 5.0;
    EXPECT_EQ(source.rwmh_settings.cov_mat(0, 0), 1.0);
}

TEST(UniformDraw, MatchesFreshStandardDistribution)
{
    rand_engine_t engine(42), mirror(42);
    for (int i = 0; i < 200; ++i) {
        std::uniform_real_distribution<double> dist(std::nextafter(0.0, 1.0), 1.0);
        const double expected = dist(mirror);
        ASSERT_EQ(bmo::stats::runif(engine), expected);
    }
    EXPECT_EQ(engine, mirror);
}

TEST(UniformDraw, ConsumesOneOutputAndIsTheCanonicalValue)
{
    rand_engine_t engine(5489), raw(5489);
    const double u = bmo::stats::runif(engine);
    EXPECT_EQ(u, static_cast<double>(raw()) * 0x1p-64);
    EXPECT_EQ(engine, raw);
}

TEST(UniformDraw, ZeroOutputGivesSmallestPositiveDouble)
{
    rand_engine_t engine = engine_with_zero_next_output();
    EXPECT_EQ(bmo::stats::runif(engine), 4.9406564584124654e-324);
}

TEST(UniformDraw, BetweenBounds)
{
    rand_engine_t engine(3);
    for (int i = 0; i < 100; ++i) {
        const double x = bmo::stats::runif(-2.0, 5.0, engine);
        ASSERT_GT(x, -2.0);
        ASSERT_LT(x, 5.0);
    }
}

struct invalid_pair {
    double a, b;
};

class InvalidUniformTest : public ::testing::TestWithParam<invalid_pair> {};

TEST_P(InvalidUniformTest, NaNAndGeneratorUntouched)
{
    rand_engine_t engine(11);
    const rand_engine_t before = engine;
    EXPECT_TRUE(std::isnan(bmo::stats::runif(GetParam().a, GetParam().b, engine)));
    EXPECT_EQ(engine, before);
}

INSTANTIATE_TEST_SUITE_P(Pairs, InvalidUniformTest,
                         ::testing::Values(invalid_pair{1.0, 1.0}, invalid_pair{2.0, 1.0},
                                           invalid_pair{NAN, 1.0}, invalid_pair{0.0, NAN}));

class InvalidNormalTest : public ::testing::TestWithParam<invalid_pair> {};

TEST_P(InvalidNormalTest, NaNAndGeneratorUntouched)
{
    rand_engine_t engine(11);
    const rand_engine_t before = engine;
    EXPECT_TRUE(std::isnan(bmo::stats::rnorm(GetParam().a, GetParam().b, engine)));
    EXPECT_EQ(engine, before);
}

INSTANTIATE_TEST_SUITE_P(Pairs, InvalidNormalTest,
                         ::testing::Values(invalid_pair{0.0, -1.0}, invalid_pair{NAN, 1.0},
                                           invalid_pair{0.0, NAN}));

TEST(NormalDraw, MatchesFreshStandardDistribution)
{
    rand_engine_t engine(42), mirror(42);
    for (int i = 0; i < 200; ++i) {
        std::normal_distribution<double> dist(0.0, 1.0);
        const double z = dist(mirror);
        ASSERT_EQ(bmo::stats::rnorm(1.5, 2.0, engine), z * 2.0 + 1.5);
    }
    EXPECT_EQ(engine, mirror);
}

TEST(NormalDraw, PolarMethodByHand)
{
    // Marsaglia's polar method over canonical values, partner value dropped.
    rand_engine_t engine(42), raw(42);
    for (int i = 0; i < 50; ++i) {
        double x, y, r2;
        do {
            x = 2.0 * (static_cast<double>(raw()) * 0x1p-64) - 1.0;
            y = 2.0 * (static_cast<double>(raw()) * 0x1p-64) - 1.0;
            r2 = x * x + y * y;
        } while (r2 > 1.0 || r2 == 0.0);
        const double expected = y * std::sqrt(-2.0 * std::log(r2) / r2);
        ASSERT_EQ(bmo::stats::rnorm(0.0, 1.0, engine), expected);
    }
    EXPECT_EQ(engine, raw);
}

TEST(NormalDraw, ZeroSdReturnsMeanAndAdvances)
{
    rand_engine_t engine(9);
    const rand_engine_t before = engine;
    EXPECT_EQ(bmo::stats::rnorm(3.0, 0.0, engine), 3.0);
    EXPECT_NE(engine, before);
}

TEST(NormalVector, SameAsSingleDrawsInIndexOrder)
{
    rand_engine_t engine(123), mirror(123);
    mcmc::ColVec_t vec(3);
    bmo::stats::internal::rnorm_vec_inplace(3, engine, vec);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(vec(i), bmo::stats::rnorm(0.0, 1.0, mirror));
    }
    EXPECT_EQ(engine, mirror);

    mcmc::ColVec_t empty(0);
    const rand_engine_t before = engine;
    bmo::stats::internal::rnorm_vec_inplace(0, engine, empty);
    EXPECT_EQ(engine, before);
}

}  // namespace
