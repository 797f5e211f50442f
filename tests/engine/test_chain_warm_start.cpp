// A chain warm started from an earlier chain begins with the earlier step
// size and metric, of whatever kind, saves them before its first iteration,
// and saves and restores bit for bit like any other chain.

#include <gtest/gtest.h>

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcmc/chain.hpp"
#include "mcmc/methods.hpp"
#include "mcmc/nuts_multinomial.hpp"
#include "sampler_test_support.hpp"

namespace {

using namespace quorvel_test;

const grad_log_kernel_t& target()
{
    static const grad_log_kernel_t t = [] {
        Mat_t cov(3, 3);
        cov << 1.0, 0.6, 0.0, 0.6, 2.0, 0.3, 0.0, 0.3, 0.5;
        return gaussian_target(vec({0.5, -1.0, 2.0}), cov);
    }();
    return t;
}

struct run_t {
    std::vector<fp_t> draws;
    std::vector<fp_t> stats;
};

run_t run(mcmc::chain_t& chain, const size_t n)
{
    run_t out{std::vector<fp_t>(n * static_cast<size_t>(chain.n_params())),
              std::vector<fp_t>(n * mcmc::chain_t::stat_names().size())};
    chain.run(n, target(), nullptr, out.draws.data(), out.stats.data());
    return out;
}

mcmc::chain_config_t nuts_config(const std::string& mass_matrix, const std::uint64_t tune)
{
    return mcmc::config_for(mcmc::find_method("nuts"), tune,
                            {{"mass_matrix", mcmc::setting_value_t(mass_matrix)}});
}

// A nuts chain after its warmup (long enough for a dense estimate) and a few
// draws.
std::unique_ptr<mcmc::chain_t> earlier_chain(const std::string& mass_matrix)
{
    auto chain = mcmc::chain_t::create(nuts_config(mass_matrix, 150), vec({0.3, -0.2, 1.0}), 5);
    run(*chain, 160);
    return chain;
}

const mcmc::record_value_t& field(const mcmc::chain_record_t& record, const std::string& name)
{
    for (const auto& f : record) {
        if (f.first == name) {
            return f.second;
        }
    }
    throw std::logic_error("no field " + name);
}

bool has(const mcmc::chain_record_t& record, const std::string& name)
{
    for (const auto& f : record) {
        if (f.first == name) {
            return true;
        }
    }
    return false;
}

// Records as text: NaN settings ("chosen") compare equal.
std::string text(const mcmc::chain_record_t& record)
{
    std::ostringstream out;
    out << std::setprecision(17);
    for (const auto& f : record) {
        out << f.first << '=';
        std::visit([&out](const auto& v) { out << v; }, f.second);
        out << ';';
    }
    return out.str();
}

fp_t stat(const run_t& r, const size_t iteration, const std::string& name)
{
    const auto& names = mcmc::chain_t::stat_names();
    const auto at = std::find(names.begin(), names.end(), name);
    const size_t col = static_cast<size_t>(at - names.begin());
    return r.stats[iteration * names.size() + col];
}

struct warm_case_t {
    const char* label;
    std::string earlier_mass_matrix;
    std::string mass_matrix;
    std::uint64_t tune;
};

class WarmStart : public ::testing::TestWithParam<warm_case_t> {};

TEST_P(WarmStart, StartsFromTheEarlierAdaptationAndRestoresBitForBit)
{
    const warm_case_t& c = GetParam();
    const auto earlier = earlier_chain(c.earlier_mass_matrix);
    const mcmc::chain_record_t adapted = earlier->adaptation();
    const mcmc::chain_record_t whole = earlier->save();
    for (const char* name : {"pos", "step_size", "metric", "inv_metric"}) {
        EXPECT_EQ(field(adapted, name), field(whole, name)) << name;
    }
    const ColVec_t& x0 = std::get<ColVec_t>(field(adapted, "pos"));
    const mcmc::chain_config_t config = nuts_config(c.mass_matrix, c.tune);

    // From the whole record or its adaptation alike; a state saved before
    // the first iteration carries the step size and metric it starts with.
    auto warm = mcmc::chain_t::warm_start(whole, config, x0, 11);
    const mcmc::chain_record_t fresh = warm->save();
    EXPECT_EQ(text(mcmc::chain_t::warm_start(adapted, config, x0, 11)->save()), text(fresh));
    EXPECT_EQ(text(warm->adaptation()), text(adapted));
    EXPECT_EQ(std::get<std::int64_t>(field(fresh, "warm_start")), 1);
    EXPECT_FALSE(has(fresh, "pos"));

    // Run straight through, and again with a save and restore before the
    // first iteration and in the middle.
    const size_t n_first = 7;
    const size_t n_second = c.tune + 20 - n_first;
    const run_t first = run(*warm, n_first);
    const mcmc::chain_record_t middle = warm->save();
    const run_t second = run(*warm, n_second);

    auto restored = mcmc::chain_t::restore(fresh);
    const run_t again_first = run(*restored, n_first);
    EXPECT_EQ(text(restored->save()), text(middle));
    auto restored_middle = mcmc::chain_t::restore(middle);
    const run_t again_second = run(*restored_middle, n_second);
    EXPECT_EQ(again_first.draws, first.draws);
    EXPECT_EQ(again_first.stats, first.stats);
    EXPECT_EQ(again_second.draws, second.draws);
    EXPECT_EQ(again_second.stats, second.stats);
    EXPECT_EQ(text(restored_middle->save()), text(warm->save()));

    // The earlier metric is the chain's until a window gives one (the first
    // slow window of a 40-iteration warmup ends after 36); without warmup
    // the earlier step is the chain's too.
    EXPECT_EQ(field(middle, "metric"), field(adapted, "metric"));
    EXPECT_EQ(field(middle, "inv_metric"), field(adapted, "inv_metric"));
    if (c.tune == 0) {
        EXPECT_EQ(stat(first, 0, "step_size"), std::get<fp_t>(field(adapted, "step_size")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WarmStart,
    ::testing::Values(warm_case_t{"diag_no_warmup", "diag", "diag", 0},
                      warm_case_t{"diag_warmup", "diag", "diag", 40},
                      warm_case_t{"dense_no_warmup", "dense", "dense", 0},
                      warm_case_t{"dense_into_diag", "dense", "diag", 40},
                      warm_case_t{"dense_kept", "dense", "none", 40},
                      warm_case_t{"identity_into_dense", "none", "dense", 40},
                      warm_case_t{"dense_into_auto", "dense", "auto", 40},
                      warm_case_t{"low_rank_warmup", "low-rank", "low-rank", 40},
                      warm_case_t{"low_rank_no_warmup", "low-rank", "diag", 0}),
    [](const ::testing::TestParamInfo<warm_case_t>& info) { return info.param.label; });

TEST(WarmStart, AWarmupSearchesTheStepFromTheEarlierOne)
{
    // The first iteration's step is the kernel's search from the earlier
    // step (here far too small) and metric at the start point, with the
    // chain's generator.
    const auto earlier = earlier_chain("dense");
    mcmc::chain_record_t adapted = earlier->adaptation();
    const ColVec_t x0 = std::get<ColVec_t>(field(adapted, "pos"));
    for (auto& f : adapted) {
        if (f.first == "step_size") {
            f.second = fp_t{1e-3};
        }
    }
    auto warm = mcmc::chain_t::warm_start(adapted, nuts_config("dense", 40), x0, 3);
    const run_t w = run(*warm, 1);

    const mcmc::nuts_multinomial::kernel_t kernel(target(), nullptr);
    auto state = kernel.init(x0, mcmc::rand_engine_t(3), 1e-3,
                             mcmc::metric_t::dense(std::get<Mat_t>(field(adapted, "inv_metric"))));
    const fp_t searched = kernel.find_step_size(state);
    EXPECT_GT(searched, 0.1);
    EXPECT_EQ(stat(w, 0, "step_size"), searched);
}

struct refusal_t {
    const char* label;
    std::string method;           // of the new chain
    std::string earlier_method;   // "" : a nuts chain that has not started
    Eigen::Index n_params;        // of the new chain
    std::string named;
};

class WarmStartRefusal : public ::testing::TestWithParam<refusal_t> {};

TEST_P(WarmStartRefusal, NamesWhatIsWrong)
{
    const refusal_t& p = GetParam();
    mcmc::chain_record_t earlier;
    if (p.earlier_method.empty()) {
        earlier = mcmc::chain_t::create(nuts_config("diag", 10), vec({0.0, 0.0, 0.0}), 1)->save();
    } else if (p.earlier_method == "nuts") {
        earlier = earlier_chain("diag")->save();
    } else {
        const auto config = mcmc::config_for(mcmc::find_method(p.earlier_method), 10, {});
        auto chain = mcmc::chain_t::create(config, vec({0.0, 0.0, 0.0}), 1);
        run(*chain, 5);
        earlier = chain->save();
        EXPECT_TRUE(chain->adaptation().empty());
    }
    const mcmc::chain_config_t config = mcmc::config_for(mcmc::find_method(p.method), 10, {});
    try {
        mcmc::chain_t::warm_start(earlier, config, ColVec_t::Constant(p.n_params, 0.1), 2);
        ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(p.named), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WarmStartRefusal,
    ::testing::Values(refusal_t{"method_without_metric", "hmc", "nuts", 3, "method 'hmc'"},
                      refusal_t{"other_dimension", "nuts", "nuts", 2, "'inv_metric' has length 3"},
                      refusal_t{"earlier_not_started", "nuts", "", 3, "'step_size' is missing"},
                      refusal_t{"earlier_of_mala", "nuts", "mala", 3, "'metric' is missing"}),
    [](const ::testing::TestParamInfo<refusal_t>& info) { return info.param.label; });

TEST(WarmStart, AMarkOnAChainOfAMethodWithoutMetricIsRefused)
{
    auto chain = mcmc::chain_t::create(mcmc::config_for(mcmc::find_method("mala"), 10, {}),
                                       vec({0.0, 0.0, 0.0}), 1);
    mcmc::chain_record_t record = chain->save();
    record.emplace_back("warm_start", std::int64_t{1});
    EXPECT_THROW(
        {
            try {
                mcmc::chain_t::restore(record);
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find("'warm_start'"), std::string::npos);
                throw;
            }
        },
        std::invalid_argument);
}

}  // namespace
