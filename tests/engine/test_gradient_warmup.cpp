// The NUTS warmup whose metric comes from draws and gradients: its schedule,
// what it adapts to on Gaussians (including from starts far out in the
// tails), and chains of it saved and restored at any iteration.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <variant>
#include <string>
#include <vector>

#include "gauss_targets.hpp"
#include "linalg_support.hpp"
#include "mcmc/adapt/gradient_warmup.hpp"
#include "mcmc/chain.hpp"
#include "mcmc/methods.hpp"

namespace {

using namespace quorvel_test;
using mcmc::chain_t;

// ---------------------------------------------------------------------------
// schedule

struct schedule_case_t {
    std::uint64_t n_tune;
    std::uint64_t early_end;
    std::uint64_t term_start;
    std::vector<std::uint64_t> main_updates;  // after the early ones
};

class GradientSchedule : public ::testing::TestWithParam<schedule_case_t> {};

TEST_P(GradientSchedule, EarlyRefreshesThenGrowingWindowsThenStepOnly)
{
    const schedule_case_t& c = GetParam();
    const mn::gradient_schedule_t s = mn::compute_gradient_schedule(c.n_tune);
    EXPECT_EQ(s.early_end, c.early_end);
    EXPECT_EQ(s.term_start, c.term_start);
    std::vector<std::uint64_t> want;
    for (std::uint64_t u = 10; c.n_tune >= 20 && u <= c.early_end; u += 10) {
        want.push_back(u);
    }
    want.insert(want.end(), c.main_updates.begin(), c.main_updates.end());
    EXPECT_EQ(s.updates, want);
    // Every iteration before the step-only part collects; none after.
    EXPECT_TRUE(c.term_start == 0 || s.collects(c.term_start - 1));
    EXPECT_FALSE(s.collects(c.term_start));
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, GradientSchedule,
    ::testing::Values(schedule_case_t{0, 0, 0, {}}, schedule_case_t{19, 19, 19, {}},
                      // Too short for the early part's first refresh: one window.
                      schedule_case_t{20, 6, 17, {17}},
                      schedule_case_t{100, 30, 85, {85}},
                      // 80 draws, then a window of 120 would leave 20: it takes them.
                      schedule_case_t{400, 120, 340, {200, 340}},
                      schedule_case_t{1000, 300, 850, {380, 500, 850}}));

TEST(GradientSchedule, BadSettingsAreRefused)
{
    for (const auto& s : {mn::gradient_schedule_settings_t{0.3, 0.15, 0, 80, 1.5},
                          mn::gradient_schedule_settings_t{0.3, 0.15, 10, 0, 1.5},
                          mn::gradient_schedule_settings_t{0.3, 0.15, 10, 80, 0.5},
                          mn::gradient_schedule_settings_t{0.9, 0.15, 10, 80, 1.5}}) {
        EXPECT_THROW(mn::compute_gradient_schedule(400, s), std::invalid_argument);
    }
}

// ---------------------------------------------------------------------------
// chains

const std::vector<std::string> kKinds = {"fisher-diag", "low-rank", "auto"};

mcmc::chain_config_t nuts_config(const std::string& mass_matrix, const std::uint64_t tune)
{
    return mcmc::config_for(mcmc::find_method("nuts"), tune,
                            {{"mass_matrix", mcmc::setting_value_t(mass_matrix)}});
}

struct run_t {
    Mat_t draws;  // n x d
    std::vector<fp_t> stats;
};

void run_into(chain_t& chain, const mcmc::grad_log_kernel_t& target, const size_t n, run_t& out)
{
    const auto d = static_cast<size_t>(chain.n_params());
    const size_t n_stats = chain_t::stat_names().size();
    std::vector<fp_t> draws(n * d);
    std::vector<fp_t> stats(n * n_stats);
    chain.run(n, target, nullptr, draws.data(), stats.data());
    ASSERT_EQ(chain.n_done(), n);
    const Eigen::Index old = out.draws.rows();
    out.draws.conservativeResize(old + static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(d));
    out.draws.bottomRows(static_cast<Eigen::Index>(n)) =
        Eigen::Map<const Eigen::Matrix<fp_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
            draws.data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(d));
    out.stats.insert(out.stats.end(), stats.begin(), stats.end());
}

size_t stat_column(const std::string& name)
{
    const auto& names = chain_t::stat_names();
    return static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

class GradientChain : public ::testing::TestWithParam<std::string> {};

// Pieces ending at early refreshes, just after them, inside and at the end
// of a window and in the step-only part give the uninterrupted run.
TEST_P(GradientChain, RestoredInPiecesContinuesTheSameRun)
{
    const gauss_t g = correlated_gauss(vec({1.0, 2.0, 0.5, 3.0}), 0.8);
    const mcmc::grad_log_kernel_t target = g.target();
    const mcmc::chain_config_t config = nuts_config(GetParam(), 120);
    const ColVec_t x0 = ColVec_t::Constant(4, 0.5);

    run_t whole;
    run_into(*chain_t::create(config, x0, 11), target, 150, whole);

    run_t pieces;
    mcmc::chain_record_t saved = chain_t::create(config, x0, 11)->save();
    for (const size_t n : {size_t{1}, size_t{9}, size_t{1}, size_t{25}, size_t{50}, size_t{16},
                           size_t{18}, size_t{30}}) {
        const auto chain = chain_t::restore(saved);
        run_into(*chain, target, n, pieces);
        saved = chain->save();
    }
    ASSERT_EQ(pieces.draws.rows(), whole.draws.rows());
    EXPECT_TRUE(pieces.draws == whole.draws);
    EXPECT_EQ(std::memcmp(pieces.stats.data(), whole.stats.data(), whole.stats.size() * sizeof(fp_t)),
              0);
}

// Scales from 1e-3 to 1e3, started where the narrow coordinates are
// thousands of standard deviations off: after warmup the draws have the
// target's moments and the step is of the scale of the whitened target.
TEST_P(GradientChain, AdaptsToScalesOverSixOrdersOfMagnitude)
{
    const gauss_t g = scaled_gauss(8, 1e-3, 1e3);
    const mcmc::grad_log_kernel_t target = g.target();
    const auto chain = chain_t::create(nuts_config(GetParam(), 400), ColVec_t::Constant(8, 1.0), 3);
    run_t warm;
    run_into(*chain, target, 400, warm);
    run_t kept;
    run_into(*chain, target, 3000, kept);
    EXPECT_TRUE(z_scores_within(moment_z_scores(kept.draws, g.mu, g.cov, 30), 4.5));
    const fp_t step = kept.stats[stat_column("step_size")];
    EXPECT_GT(step, 0.3);
    EXPECT_LT(step, 2.0);
}

// A start where the log density is about -1e100 and the gradient 1e50:
// the first metric from the gradient makes the first steps of a sensible
// length, and the chain reaches the typical set within the warmup.
TEST_P(GradientChain, ReachesTheTypicalSetFromFarOutInTheTails)
{
    const gauss_t g = scaled_gauss(5, 1.0, 1.0);
    const mcmc::grad_log_kernel_t target = g.target();
    const auto chain =
        chain_t::create(nuts_config(GetParam(), 400), ColVec_t::Constant(5, 1e50), 5);
    run_t warm;
    run_into(*chain, target, 400, warm);
    run_t kept;
    run_into(*chain, target, 2000, kept);
    EXPECT_LT(kept.draws.cwiseAbs().maxCoeff(), 8.0);
    EXPECT_TRUE(z_scores_within(moment_z_scores(kept.draws, g.mu, g.cov, 20), 4.5));
}

INSTANTIATE_TEST_SUITE_P(Kinds, GradientChain, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 c = c == '-' ? '_' : c;
                             }
                             return name;
                         });

// ---------------------------------------------------------------------------
// The automatic choice on targets where one kind is plainly right, for
// several seeds: the kind a chain ends with is in its saved state.

std::string saved_metric_kind(const chain_t& chain)
{
    for (const auto& f : chain.save()) {
        if (f.first == "metric") {
            return std::get<std::string>(f.second);
        }
    }
    return "";
}

// A rotation of d coordinates from a fixed generator.
Mat_t rotation(const Eigen::Index d, const unsigned seed)
{
    mcmc::rand_engine_t eng(seed);
    std::normal_distribution<double> z(0.0, 1.0);
    Mat_t a(d, d);
    for (Eigen::Index j = 0; j < d; ++j) {
        for (Eigen::Index i = 0; i < d; ++i) {
            a(i, j) = z(eng);
        }
    }
    return householder_q(a);
}

struct choice_case_t {
    const char* name;
    gauss_t gauss;
    const char* kind;
};

gauss_t with_cov(const Mat_t& cov)
{
    return {ColVec_t::Zero(cov.rows()), 0.5 * (cov + cov.transpose())};
}

// Variances from 1e-2 to 1e2, independent.
gauss_t independent_scales() { return scaled_gauss(20, 0.1, 10.0); }

// Unit variances but for two directions of variance 100 and 1/100, in more
// dimensions than a dense metric is considered for.
gauss_t two_directions()
{
    const Eigen::Index d = 210;
    const Mat_t q = rotation(d, 5);
    ColVec_t eig = ColVec_t::Ones(d);
    eig(0) = 100.0;
    eig(1) = 0.01;
    return with_cov(q * eig.asDiagonal() * q.transpose());
}

// Eigenvalues spread over 1e-2 .. 1e2 in 40 rotated dimensions: more
// directions to correct than a low-rank metric takes.
gauss_t rotated_spread()
{
    const Eigen::Index d = 40;
    ColVec_t eig(d);
    for (Eigen::Index i = 0; i < d; ++i) {
        eig(i) = std::pow(10.0, -2.0 + 4.0 * static_cast<fp_t>(i) / static_cast<fp_t>(d - 1));
    }
    const Mat_t q = rotation(d, 9);
    return with_cov(q * eig.asDiagonal() * q.transpose());
}

class AutomaticChoice : public ::testing::TestWithParam<choice_case_t> {};

TEST_P(AutomaticChoice, SameKindForEverySeed)
{
    const choice_case_t& c = GetParam();
    const mcmc::grad_log_kernel_t target = c.gauss.target();
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        const auto chain = chain_t::create(nuts_config("auto", 400),
                                           ColVec_t::Constant(c.gauss.size(), 0.1), seed);
        run_t warm;
        run_into(*chain, target, 400, warm);
        EXPECT_EQ(saved_metric_kind(*chain), c.kind) << "seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, AutomaticChoice,
                         ::testing::Values(choice_case_t{"independent", independent_scales(), "diag"},
                                           choice_case_t{"two_directions", two_directions(), "low_rank"},
                                           choice_case_t{"rotated", rotated_spread(), "dense"}),
                         case_name());

}  // namespace
