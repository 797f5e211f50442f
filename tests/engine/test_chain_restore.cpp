// A saved chain comes back from a file that may be damaged or crafted:
// restore() checks every field against the chain's dimension, settings and
// iteration before use, and refuses a bad one naming it, as create() and
// run() refuse a new chain's. A record that passes runs on.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcmc/chain.hpp"
#include "mcmc/methods.hpp"
#include "sampler_test_support.hpp"

namespace {

using namespace quorvel_test;

// Long enough for a slow window (iterations 4 to 27 of 30), which the
// saved chains below are inside.
constexpr std::uint64_t kTune = 30;
// Ten iterations put the saved chain inside the slow window, so its accumulators hold draws, and
// the one further iteration each test runs (the 11th) is still warmup. Rows of the table lean on
// this value: gw_split_ahead sets a count of 11, which is ahead only while the chain has run fewer
// than 11 iterations.
constexpr size_t kRun = 10;

// Saving and continuing use this one target, so the log density and gradient kept in a record
// belong to the density the restored chain goes on with.
const grad_log_kernel_t& target()
{
    // Built on the first call and then shared by reference for the life of the program. The matrix
    // is positive definite: 1.0 * 2.0 - 0.6 * 0.6 = 1.64.
    static const grad_log_kernel_t t = gaussian_target(vec({0.5, -1.0}), mat2(1.0, 0.6, 0.6, 2.0));
    return t;
}

// Advances the chain by n iterations and drops the rows; callers want only the state left in the
// chain, or the absence of an exception.
void run(mcmc::chain_t& chain, const size_t n)
{
    // One row per iteration: for the two-parameter chains here, n = 10 needs 20 entries. run()
    // gets bare pointers, so the sizes must be right before the call.
    std::vector<fp_t> draws(n * static_cast<size_t>(chain.n_params()));
    std::vector<fp_t> stats(n * mcmc::chain_t::stat_names().size());
    chain.run(n, target(), nullptr, draws.data(), stats.data());
}

// A chain of the method, run kRun iterations (none for "fresh"), saved.
mcmc::chain_record_t saved(const std::string& method, const std::string& mass_matrix,
                           const size_t n_run = kRun)
{
    std::vector<std::pair<std::string, mcmc::setting_value_t>> settings;
    // The setting is passed on for nuts alone; the table's rows for other methods leave it as an
    // empty string, which is ignored here.
    if (method == "nuts") {
        settings.emplace_back("mass_matrix", mcmc::setting_value_t(mass_matrix));
    }
    const mcmc::chain_config_t config =
        mcmc::config_for(mcmc::find_method(method), kTune, settings);
    auto chain = mcmc::chain_t::create(config, vec({0.3, -0.2}), 5);
    // With n_run = 0 the record is that of a chain that was created but never run, which the
    // iteration_of_fresh_chain and initial_step_size_inf rows need.
    if (n_run > 0) {
        run(*chain, n_run);
    }
    return chain->save();
}

// Returns a reference into the record, so a mutation through it edits the record in place. It
// holds only while no field is added to or removed from the record.
mcmc::record_value_t& field(mcmc::chain_record_t& record, const std::string& name)
{
    for (auto& f : record) {
        if (f.first == name) {
            return f.second;
        }
    }
    // A plain logic_error, not the invalid_argument that counts as a refusal, so a misspelt field
    // name in the table fails its test instead of passing it.
    throw std::logic_error("no field " + name);
}

using mutation_t = std::function<void(mcmc::record_value_t&)>;

// emplace replaces whatever type the field held. That lets the same helper make a type error:
// pos_wrong_type puts a real where the vector of the position was.
mutation_t set_real(const fp_t v)
{
    return [v](mcmc::record_value_t& f) { f.emplace<fp_t>(v); };
}
mutation_t set_count(const std::int64_t v)
{
    return [v](mcmc::record_value_t& f) { f.emplace<std::int64_t>(v); };
}
mutation_t set_text(const std::string& v)
{
    return [v](mcmc::record_value_t& f) { f.emplace<std::string>(v); };
}
// A vector one entry shorter (or longer).
mutation_t resize_by(const Eigen::Index d)
{
    return [d](mcmc::record_value_t& f) {
        // std::get throws when the field holds no vector, so a row that names the wrong kind of
        // field fails. The new entries are all 0.5, finite and positive, which leaves the length
        // as the thing wrong: with two parameters, -1 gives one entry, 1 gives three and -2 an
        // empty vector.
        ColVec_t& v = std::get<ColVec_t>(f);
        v = ColVec_t::Constant(v.size() + d, 0.5);
    };
}
// Changes the first entry only and keeps the length, so the value is what gets refused. The vector
// must not be empty.
mutation_t set_entry(const fp_t x)
{
    return [x](mcmc::record_value_t& f) { std::get<ColVec_t>(f)(0) = x; };
}
mutation_t set_matrix(const Mat_t& m)
{
    return [m](mcmc::record_value_t& f) { f.emplace<Mat_t>(m); };
}
// Another count: the field's plus d.
mutation_t add_count(const std::int64_t d)
{
    // Relative to the saved count, for fields that have to agree with the chain's progress. A
    // negative d puts the count behind, as slice_iteration does with -1.
    return [d](mcmc::record_value_t& f) { std::get<std::int64_t>(f) += d; };
}

// One row of the table: which chain to save, which single field to spoil and how. The last two
// members have defaults, but initialisation is by position, so a row that sets named must also
// spell out n_run, as the da_ rows do with kRun.
struct restore_case_t {
    const char* label;
    std::string method;
    std::string mass_matrix;  // nuts only
    std::string field;
    mutation_t mutate;
    size_t n_run = kRun;
    std::string named = "";  // what the refusal names, when not the field
};

// The label becomes part of the test's name, so labels must be unique and use only letters, digits
// and underscores.
std::string case_name(const ::testing::TestParamInfo<restore_case_t>& info)
{
    return info.param.label;
}

class Restore : public ::testing::TestWithParam<restore_case_t> {};

// The same record is first restored and run unchanged, then spoiled in one field, so a refusal can
// come only from that field. An exception of another type than invalid_argument is not caught and
// fails the test.
TEST_P(Restore, RefusesTheFieldNamingIt)
{
    const restore_case_t& c = GetParam();
    mcmc::chain_record_t record = saved(c.method, c.mass_matrix, c.n_run);
    // The record as saved restores and runs.
    run(*mcmc::chain_t::restore(record), 1);
    // Kept outside the try block, so an error in the table's own row is never taken for
    // restore()'s refusal.
    c.mutate(field(record, c.field));
    try {
        mcmc::chain_t::restore(record);
        ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
        // The match is on a substring: da_ accepts a message naming any field with that prefix,
        // for settings checked together rather than one by one.
        const std::string& named = c.named.empty() ? c.field : c.named;
        EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
    }
}

// Positive definite in itself, so against a two-parameter chain only its size is wrong.
const Mat_t k1x1 = Mat_t::Identity(1, 1);
// The right size and symmetric, but with eigenvalues 3 and -1, so it fails only a check of
// definiteness.
const Mat_t kNotPositive = mat2(1.0, 2.0, 2.0, 1.0);

// Each row spoils one field of an otherwise good record. Fields the chain's settings leave unused
// are covered too, as in none_draw_mean_set, so filling one of them is also refused. A new saved
// field needs its own rows here, for its length or type and for its range.
INSTANTIATE_TEST_SUITE_P(
    Fields, Restore,
    ::testing::Values(
        // The warmup's accumulators are written n_params entries at a time.
        restore_case_t{"diag_draw_mean_short", "nuts", "diag", "window_draw_mean", resize_by(-1)},
        restore_case_t{"diag_draw_mean_long", "nuts", "diag", "window_draw_mean", resize_by(1)},
        restore_case_t{"diag_draw_m2_short", "nuts", "diag", "window_draw_m2", resize_by(-1)},
        restore_case_t{"grad_mean_short", "nuts", "grad-diag", "window_grad_mean", resize_by(-1)},
        restore_case_t{"grad_m2_short", "nuts", "grad-diag", "window_grad_m2", resize_by(-1)},
        restore_case_t{"diag_grad_m2_unused", "nuts", "diag", "window_grad_m2", resize_by(2)},
        restore_case_t{"dense_m2_small", "nuts", "dense", "window_draw_m2_dense",
                       set_matrix(k1x1)},
        restore_case_t{"dense_draw_mean_short", "nuts", "dense", "window_draw_mean",
                       resize_by(-1)},
        restore_case_t{"none_draw_mean_set", "nuts", "none", "window_draw_mean", resize_by(2)},
        // The warmup from draws and gradients: its sums and rows.
        restore_case_t{"gw_sums_short", "nuts", "fisher-diag", "gw_both_x_m2", resize_by(-1)},
        restore_case_t{"gw_sums_nan", "nuts", "fisher-diag", "gw_recent_g_m2", set_entry(kNaN)},
        restore_case_t{"gw_both_n_ahead", "nuts", "fisher-diag", "gw_both_n", set_count(1000)},
        restore_case_t{"gw_rows_wide", "nuts", "low-rank", "gw_draws", set_matrix(k1x1)},
        restore_case_t{"gw_split_ahead", "nuts", "low-rank", "gw_split", set_count(11)},
        restore_case_t{"gw_sums_for_rows", "nuts", "auto", "gw_both_x_mean", resize_by(2)},
        restore_case_t{"gw_warm_flag", "nuts", "auto", "gw_warm", set_count(2)},
        restore_case_t{"gw_chosen_unknown", "nuts", "auto", "metric_chosen", set_text("full")},
        // Counts of the warmup against the chain's iteration.
        restore_case_t{"warmup_done_ahead", "nuts", "diag", "warmup_done", add_count(1)},
        restore_case_t{"warmup_done_negative", "nuts", "diag", "warmup_done", set_count(-1)},
        restore_case_t{"window_n_ahead", "nuts", "diag", "window_n", set_count(1000)},
        restore_case_t{"nuts_da_n_iter_ahead", "nuts", "diag", "da_n_iter", set_count(1000)},
        restore_case_t{"nuts_da_mu_nan", "nuts", "diag", "da_mu", set_real(kNaN)},
        restore_case_t{"nuts_da_gamma_zero", "nuts", "diag", "da_gamma", set_real(0.0), kRun,
                       "da_"},
        // The chain point and the metric.
        restore_case_t{"pos_short", "nuts", "diag", "pos", resize_by(-1)},
        restore_case_t{"pos_nan", "mala", "", "pos", set_entry(kNaN)},
        restore_case_t{"pos_inf", "rwmh", "", "pos", set_entry(kInf)},
        restore_case_t{"gradient_short", "nuts", "diag", "gradient", resize_by(-1)},
        restore_case_t{"gradient_inf", "nuts", "diag", "gradient", set_entry(kInf)},
        restore_case_t{"log_density_nan", "hmc", "", "log_density", set_real(kNaN)},
        restore_case_t{"log_density_inf", "nuts", "diag", "log_density", set_real(-kInf)},
        restore_case_t{"step_size_nan", "nuts", "diag", "step_size", set_real(kNaN)},
        restore_case_t{"step_size_zero", "hmc", "", "step_size", set_real(0.0)},
        restore_case_t{"step_size_inf", "rwmh", "", "step_size", set_real(kInf)},
        restore_case_t{"step_size_negative", "nuts-slice", "", "step_size", set_real(-0.5)},
        restore_case_t{"inv_metric_short", "nuts", "none", "inv_metric", resize_by(-1)},
        restore_case_t{"metric_kind_foreign", "nuts", "none", "metric", set_text("diag")},
        restore_case_t{"metric_kind_unknown", "nuts", "diag", "metric", set_text("sparse")},
        restore_case_t{"x0_empty", "mala", "", "x0", resize_by(-2)},
        restore_case_t{"x0_nan", "automala", "", "x0", set_entry(kNaN)},
        // Each kernel's own fields.
        restore_case_t{"automala_iteration", "automala", "", "kernel_iteration", add_count(3)},
        restore_case_t{"automala_adapt_n", "automala", "", "adapt_n", set_count(1000)},
        restore_case_t{"automala_log_mean_inf", "automala", "", "adapt_log_mean",
                       set_real(kInf)},
        restore_case_t{"slice_iteration", "nuts-slice", "", "kernel_iteration", add_count(-1)},
        restore_case_t{"slice_da_h_nan", "nuts-slice", "", "da_h", set_real(kNaN)},
        restore_case_t{"hmc_da_n_iter_ahead", "hmc", "", "da_n_iter", add_count(1)},
        restore_case_t{"hmc_da_target", "hmc", "", "da_target", set_real(1.5), kRun, "da_"},
        // The chain's own counts and settings.
        restore_case_t{"initialised_two", "mala", "", "initialised", set_count(2)},
        restore_case_t{"iteration_of_fresh_chain", "rwmh", "", "iteration", set_count(4), 0},
        restore_case_t{"iteration_negative", "rwmh", "", "iteration", set_count(-3)},
        restore_case_t{"pos_wrong_type", "rwmh", "", "pos", set_real(1.0)},
        restore_case_t{"target_accept", "nuts", "diag", "target_accept", set_real(1.5)},
        restore_case_t{"initial_step_size_inf", "mala", "", "initial_step_size", set_real(kInf),
                       0, "step_size"},
        restore_case_t{"mass_matrix_unknown", "nuts", "diag", "mass_matrix", set_text("full")},
        restore_case_t{"max_tree_depth", "nuts-slice", "", "max_tree_depth", set_count(0)},
        restore_case_t{"precond_not_positive", "hmc", "", "precond", set_matrix(kNotPositive)},
        restore_case_t{"precond_of_automala", "automala", "", "precond",
                       set_matrix(kNotPositive)},
        restore_case_t{"rng_text", "mala", "", "rng", set_text("12 34")}),
    case_name);

}  // namespace
