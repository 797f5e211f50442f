// Chains of the method table on inputs that used to give silent wrong or
// runaway runs: a gradient that is not finite where the log density is, a
// starting step size far out of scale, and a dense metric from a warmup
// window with fewer draws than the metric has parameters.

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcmc/methods.hpp"
#include "sampler_test_support.hpp"

namespace {

using namespace quorvel_test;

std::string dashless(std::string name)
{
    for (char& c : name) {
        c = c == '-' ? '_' : c;
    }
    return name;
}

std::vector<std::string> method_names(const bool gradient_only)
{
    std::vector<std::string> out;
    for (const mcmc::method_def_t& method : mcmc::method_table()) {
        if (method.needs_gradient || !gradient_only) {
            out.push_back(method.name);
        }
    }
    return out;
}

// The rows of one run of a chain.
struct run_t {
    std::vector<fp_t> draws;
    std::vector<fp_t> stats;
    Eigen::Index n_params;

    fp_t stat(const size_t iter, const std::string& name) const
    {
        const std::vector<std::string>& names = mcmc::chain_t::stat_names();
        size_t col = 0;
        while (names[col] != name) {
            ++col;
        }
        return stats[iter * names.size() + col];
    }
};

run_t run_chain(mcmc::chain_t& chain, const size_t n, const grad_log_kernel_t& target)
{
    run_t out{std::vector<fp_t>(n * static_cast<size_t>(chain.n_params())),
              std::vector<fp_t>(n * mcmc::chain_t::stat_names().size()), chain.n_params()};
    chain.run(n, target, nullptr, out.draws.data(), out.stats.data());
    return out;
}

// ---------------------------------------------------------------------------
// A gradient that is not finite where the log density is finite

// A standard normal whose gradient's entry 1 is NaN right of x0 = 0.3; left
// of x0 = -0.5 its log density is -inf and its gradient NaN, a support
// boundary.
target_t bad_gradient_target()
{
    return {[](const ColVec_t& x) {
                return x(0) <= -0.5 ? -kInf : -0.5 * x.squaredNorm();
            },
            [](const ColVec_t& x) {
                ColVec_t g = -x;
                if (x(0) <= -0.5) {
                    g.setConstant(kNaN);
                } else if (x(0) > 0.3) {
                    g(1) = kNaN;
                }
                return g;
            }};
}

class GradientMethod : public ::testing::TestWithParam<std::string> {};

TEST_P(GradientMethod, RefusesANonFiniteGradientWhereTheLogDensityIsFinite)
{
    const mcmc::chain_config_t config = mcmc::config_for(mcmc::find_method(GetParam()), 20, {});
    const auto chain = mcmc::chain_t::create(config, vec({0.0, 0.1}), 5);
    const size_t n = 300;
    std::vector<fp_t> draws(2 * n);
    std::vector<fp_t> stats(n * mcmc::chain_t::stat_names().size());
    const grad_log_kernel_t target = bad_gradient_target();
    try {
        chain->run(n, target, nullptr, draws.data(), stats.data());
        ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("The target's gradient is not finite at the point ["), std::string::npos)
            << what;
        EXPECT_NE(what.find("where its log density is finite"), std::string::npos) << what;
        EXPECT_NE(what.find("entry 1 is nan."), std::string::npos) << what;
    }
    // The chain is as after its last completed iteration, which never
    // stood right of the line.
    EXPECT_LT(chain->n_done(), n);
    for (size_t k = 0; k < chain->n_done(); ++k) {
        EXPECT_LE(draws[2 * k], 0.3);
    }
}

TEST_P(GradientMethod, ANanGradientOutsideTheSupportIsNoFault)
{
    const mcmc::chain_config_t config = mcmc::config_for(mcmc::find_method(GetParam()), 20, {});
    const auto chain = mcmc::chain_t::create(config, vec({-0.3, 0.0}), 5);
    target_t target = bad_gradient_target();
    // Only the support's boundary, not the faulty region.
    target.log_dens = [](const ColVec_t& x) { return x(0) <= -0.5 ? -kInf : -0.5 * x.squaredNorm(); };
    const auto inner = target.grad;
    target.grad = [inner](const ColVec_t& x) {
        ColVec_t g = inner(x);
        return x(0) > 0.3 ? ColVec_t(-x) : g;
    };
    const run_t run = run_chain(*chain, 200, target);
    EXPECT_EQ(chain->n_done(), 200u);
    bool moved = false;
    for (size_t k = 0; k < 200; ++k) {
        EXPECT_GT(run.draws[2 * k], -0.5);
        moved = moved || (k > 0 && run.draws[2 * k] != run.draws[2 * k - 2]);
    }
    EXPECT_TRUE(moved);
}

INSTANTIATE_TEST_SUITE_P(Table, GradientMethod, ::testing::ValuesIn(method_names(true)),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return dashless(info.param);
                         });

// ---------------------------------------------------------------------------
// A starting step size far out of scale

struct start_case_t {
    std::string method;
    fp_t step_size;
};

void PrintTo(const start_case_t& c, std::ostream* os)
{
    *os << c.method << " from " << c.step_size;
}

class StartStep : public ::testing::TestWithParam<start_case_t> {};

// From a start 1e300 times too small or too large, a warmup of 300
// iterations ends at a step of the target's scale (about 1 for a standard
// normal in 3 dimensions), and the chain then moves.
TEST_P(StartStep, WarmupRecoversFromAStepFarOutOfScale)
{
    const start_case_t& c = GetParam();
    const std::uint64_t tune = 300;
    mcmc::chain_config_t config = mcmc::config_for(mcmc::find_method(c.method), tune, {});
    config.step_size = c.step_size;
    const auto chain = mcmc::chain_t::create(config, vec({0.1, -0.2, 0.3}), 9);
    const size_t n_kept = 100;
    const run_t run = run_chain(*chain, tune + n_kept, std_normal_target());

    const fp_t final_step = run.stat(tune, "step_size");
    EXPECT_GT(final_step, 0.1);
    EXPECT_LT(final_step, 10.0);
    size_t accepted = 0;
    fp_t grad_evals = 0.0;
    for (size_t k = tune; k < tune + n_kept; ++k) {
        accepted += run.stat(k, "accepted") != 0.0 ? 1 : 0;
        grad_evals += run.stat(k, "n_grad_evals");
    }
    // RWMH, whose target acceptance is 0.234, included.
    EXPECT_GT(accepted, n_kept / 20);
    // Trajectories of a few steps, not the maximum depth's 1023.
    EXPECT_LT(grad_evals / static_cast<fp_t>(n_kept), 100.0);
}

std::vector<start_case_t> start_cases()
{
    std::vector<start_case_t> out;
    for (const std::string& method : method_names(false)) {
        for (const fp_t step : {1e-300, 1e300}) {
            out.push_back({method, step});
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, StartStep, ::testing::ValuesIn(start_cases()),
                         [](const ::testing::TestParamInfo<start_case_t>& info) {
                             return dashless(info.param.method)
                                    + (info.param.step_size < 1.0 ? "_tiny" : "_huge");
                         });

}  // namespace

// ---------------------------------------------------------------------------
// A dense metric from a window with too few draws

// 60 tuning iterations have one slow window, of 45 draws (iterations 9 to
// 53): too few for a dense estimate in 30 dimensions, enough in 20.
constexpr std::uint64_t kDenseTune = 60;
constexpr std::uint64_t kWindowDraws = 45;
constexpr size_t kWindowEnd = 54;

mcmc::chain_config_t dense_config()
{
    return mcmc::config_for(mcmc::find_method("nuts"), kDenseTune,
                            {{"mass_matrix", mcmc::setting_value_t(std::string("dense"))}});
}

mcmc::internal::record_reader_t reader(const mcmc::chain_record_t& rec)
{
    return mcmc::internal::record_reader_t(rec);
}

struct dense_case_t {
    const char* name;
    Eigen::Index dim;
    bool falls_back;
};

class DenseWindow : public ::testing::TestWithParam<dense_case_t> {};

TEST_P(DenseWindow, TooFewDrawsPerParameterGiveTheDiagonalEstimate)
{
    const dense_case_t& c = GetParam();
    const auto chain = mcmc::chain_t::create(dense_config(), ColVec_t::Constant(c.dim, 0.2), 3);
    run_chain(*chain, kDenseTune + 20, std_normal_target());
    const mcmc::chain_record_t rec = chain->save();
    const auto r = reader(rec);
    EXPECT_EQ(r.get<std::string>("metric"), c.falls_back ? "diag" : "dense");
    EXPECT_EQ(r.get_count("metric_fallback_draws"), c.falls_back ? kWindowDraws : 0u);
    if (c.falls_back) {
        // The variances of a standard normal from 45 draws, not the near
        // zero eigenvalues of a rank-44 covariance.
        const ColVec_t& inv_mass = r.get_vec("inv_metric", c.dim);
        EXPECT_GT(inv_mass.minCoeff(), 0.3);
        EXPECT_LT(inv_mass.maxCoeff(), 3.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Dims, DenseWindow,
                         ::testing::Values(dense_case_t{"d30_falls_back", 30, true},
                                           dense_case_t{"d20_dense", 20, false}),
                         case_name());

// Stopped and restored anywhere, a chain whose window fell back continues
// bit for bit and keeps saying so; a state saved before the field existed
// still restores.
TEST(DenseWindowState, RestoredInPiecesContinuesTheSameRunAndKeepsTheFallback)
{
    const Eigen::Index dim = 30;
    const ColVec_t x0 = ColVec_t::Constant(dim, 0.2);
    const size_t n_total = kDenseTune + 20;
    const run_t whole = run_chain(*mcmc::chain_t::create(dense_config(), x0, 3), n_total,
                                  std_normal_target());

    std::vector<fp_t> draws;
    std::vector<fp_t> stats;
    mcmc::chain_record_t saved = mcmc::chain_t::create(dense_config(), x0, 3)->save();
    for (const size_t n : {kWindowEnd - 1, size_t{1}, size_t{3}, n_total - kWindowEnd - 3}) {
        const auto chain = mcmc::chain_t::restore(saved);
        const run_t part = run_chain(*chain, n, std_normal_target());
        draws.insert(draws.end(), part.draws.begin(), part.draws.end());
        stats.insert(stats.end(), part.stats.begin(), part.stats.end());
        saved = chain->save();
    }
    EXPECT_EQ(draws, whole.draws);
    EXPECT_EQ(stats, whole.stats);
    EXPECT_EQ(reader(saved).get_count("metric_fallback_draws"), kWindowDraws);

    mcmc::chain_record_t old;
    for (const auto& field : saved) {
        if (field.first != "metric_fallback_draws") {
            old.push_back(field);
        }
    }
    const mcmc::chain_record_t resaved = mcmc::chain_t::restore(old)->save();
    EXPECT_EQ(reader(resaved).get_count("metric_fallback_draws"), 0u);
}
