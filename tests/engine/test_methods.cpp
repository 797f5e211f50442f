// Every method of the method table as a chain: made from its defaults, run
// in pieces with a save and restore between them (warmup included), it gives
// the stream of one uninterrupted run; and its config takes only its own
// settings.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcmc/methods.hpp"
#include "sampler_test_support.hpp"

namespace {

using namespace quorvel_test;

constexpr std::uint64_t kTune = 12;
constexpr size_t kTotal = 30;

struct rows_t {
    std::vector<fp_t> draws;
    std::vector<fp_t> stats;
};

// Runs the chain for n iterations, appending its rows.
void run_into(mcmc::chain_t& chain, const size_t n, rows_t& rows)
{
    const size_t n_stats = mcmc::chain_t::stat_names().size();
    std::vector<fp_t> draws(n * static_cast<size_t>(chain.n_params()));
    std::vector<fp_t> stats(n * n_stats);
    const mcmc::grad_log_kernel_t target =
        gaussian_target(vec({0.5, -1.0}), mat2(1.0, 0.6, 0.6, 2.0));
    chain.run(n, target, nullptr, draws.data(), stats.data());
    ASSERT_EQ(chain.n_done(), n);
    rows.draws.insert(rows.draws.end(), draws.begin(), draws.end());
    rows.stats.insert(rows.stats.end(), stats.begin(), stats.end());
}

bool same_bits(const std::vector<fp_t>& a, const std::vector<fp_t>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(fp_t)) == 0;
}

class Method : public ::testing::TestWithParam<mcmc::method_def_t> {};

TEST_P(Method, RestoredInPiecesContinuesTheSameRun)
{
    const mcmc::method_def_t& method = GetParam();
    const mcmc::chain_config_t config = mcmc::config_for(method, kTune, {});
    const ColVec_t x0 = vec({0.3, -0.2});

    rows_t whole;
    run_into(*mcmc::chain_t::create(config, x0, 7), kTotal, whole);

    // Pieces that end before the first run, inside warmup, at its last
    // iteration and after it.
    rows_t pieces;
    mcmc::chain_record_t saved = mcmc::chain_t::create(config, x0, 7)->save();
    for (const size_t n : {size_t{5}, kTune - 6, size_t{1}, kTotal - kTune}) {
        const auto chain = mcmc::chain_t::restore(saved);
        run_into(*chain, n, pieces);
        saved = chain->save();
        // A record restores to a chain that saves the same record.
        ASSERT_EQ(mcmc::chain_t::restore(saved)->save().size(), saved.size());
    }
    EXPECT_TRUE(same_bits(pieces.draws, whole.draws));
    EXPECT_TRUE(same_bits(pieces.stats, whole.stats));
}

TEST_P(Method, TakesItsOwnSettingsOnly)
{
    const mcmc::method_def_t& method = GetParam();
    try {
        mcmc::config_for(method, 0, {{"no_such_setting", mcmc::setting_value_t(1.0)}});
        ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("no_such_setting"), std::string::npos) << e.what();
    }
    // Every setting of its own is accepted with its default's kind.
    for (const mcmc::setting_def_t& def : method.settings) {
        if (def.default_value) {
            EXPECT_NO_THROW(mcmc::config_for(method, 0, {{def.name, *def.default_value}}))
                << def.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Method, ::testing::ValuesIn(mcmc::method_table()),
                         [](const ::testing::TestParamInfo<mcmc::method_def_t>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 c = c == '-' ? '_' : c;
                             }
                             return name;
                         });

TEST(MethodTable, UnknownMethodIsRefusedNamingTheKnownOnes)
{
    try {
        mcmc::find_method("gibbs");
        ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        for (const mcmc::method_def_t& method : mcmc::method_table()) {
            EXPECT_NE(what.find("'" + method.name + "'"), std::string::npos) << what;
        }
    }
}

}  // namespace
