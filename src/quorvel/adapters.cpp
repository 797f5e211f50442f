#include "quorvel/adapters.hpp"

#include <cctype>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "mcmc/automala.hpp"
#include "mcmc/entry_points.hpp"
#include "mcmc/hmc.hpp"
#include "mcmc/mala.hpp"
#include "mcmc/nuts_slice.hpp"
#include "mcmc/rwmh.hpp"
#include "misc/refuse.hpp"
#include "pyglue/busy.hpp"

namespace quorvel {

namespace {

using mcmc::format_real;
using mcmc::refuse_setting;

const char* const running_message =
    "This sampler object is already running sample(): it cannot be used again until that run "
    "returns (a call from inside its own log_density or grad_log_density, or from another "
    "thread). Use one object per chain and per thread.";

// Settings a sampler reads that could make a run meaningless; only NUTS has
// any the engine does not already check.
template <class Block>
void check_settings(const Block&)
{
}
void check_settings(const mcmc::nuts_settings_t& block)
{
    check_nuts_settings(block);
}

// Counts passed to `sample`, as they will be stored.
struct call_counts_t {
    size_t n_keep_draws;
    size_t n_burnin_draws;
};

// A draw matrix that does not fit in memory: MemoryError in Python, with a
// message that names the count.
class draws_alloc_error : public std::bad_alloc {
public:
    explicit draws_alloc_error(std::string msg) : msg_(std::move(msg)) {}
    const char* what() const noexcept override { return msg_.c_str(); }

private:
    std::string msg_;
};

// The n_keep_draws x n_vals draw matrix for a run, refusing counts whose
// total wraps around or whose matrix no index can address
// (std::invalid_argument) and reporting one that cannot be allocated.
Mat_t allocate_draws(const call_counts_t& counts, const Eigen::Index n_vals)
{
    if (counts.n_burnin_draws > std::numeric_limits<size_t>::max() - counts.n_keep_draws) {
        throw std::invalid_argument("n_burnin + n_samples overflows: "
                                    + std::to_string(counts.n_burnin_draws) + " + "
                                    + std::to_string(counts.n_keep_draws) + ".");
    }
    const size_t max_entries = static_cast<size_t>(std::numeric_limits<Eigen::Index>::max())
                               / sizeof(fp_t);
    if (counts.n_keep_draws > max_entries / static_cast<size_t>(n_vals)) {
        throw std::invalid_argument("n_samples = " + std::to_string(counts.n_keep_draws)
                                    + " is too large: " + std::to_string(counts.n_keep_draws)
                                    + " draws of " + std::to_string(n_vals)
                                    + " coordinates cannot be stored.");
    }
    Mat_t draws_out;
    try {
        draws_out.resize(static_cast<Eigen::Index>(counts.n_keep_draws), n_vals);
    } catch (const std::bad_alloc&) {
        throw draws_alloc_error("n_samples = " + std::to_string(counts.n_keep_draws) + ": "
                                + std::to_string(counts.n_keep_draws) + " draws of "
                                + std::to_string(n_vals)
                                + " coordinates need more memory than can be allocated.");
    }
    return draws_out;
}

template <class Block>
void store_counts(Block& block, const call_counts_t& counts, const opt_count_t&)
{
    block.n_keep_draws = counts.n_keep_draws;
    block.n_burnin_draws = counts.n_burnin_draws;
}
template <class Block>
void store_counts_and_adapt(Block& block, const call_counts_t& counts, const opt_count_t& n_adapt)
{
    block.n_keep_draws = counts.n_keep_draws;
    block.n_burnin_draws = counts.n_burnin_draws;
    if (n_adapt) {
        block.n_adapt_draws = *n_adapt;
    }
}
void store_counts(mcmc::nuts_settings_t& block, const call_counts_t& counts, const opt_count_t& n_adapt)
{
    store_counts_and_adapt(block, counts, n_adapt);
}
void store_counts(mcmc::automala_settings_t& block, const call_counts_t& counts,
                  const opt_count_t& n_adapt)
{
    store_counts_and_adapt(block, counts, n_adapt);
}

// The steps every adapter shares: refuse a running record, pick and check
// the start point and settings, store the counts, refuse zero kept draws,
// run, and keep the last draw as the new position.
//
// Counts the engine would refuse, and a draw matrix that cannot be
// allocated, are found before the counts are stored, so those refusals
// change nothing (the matrix is handed to the engine at its final size, which
// it keeps). An exception from the run leaves current_val as it was.
template <class Record, class Block, class EngineCall>
Mat_t run_adapter(Record& sampler, Block& block, const std::optional<ColVec_t>& initial_val,
                  const opt_count_t& n_samples, const opt_count_t& n_burnin, const opt_count_t& n_adapt,
                  EngineCall&& engine_call)
{
    const pyglue::busy_scope_t busy(sampler.busy, running_message);

    if (!initial_val && !sampler.current_val) {
        throw std::invalid_argument("No starting point supplied.");
    }
    const ColVec_t _initial_val = initial_val ? *initial_val : *sampler.current_val;
    check_start_point(_initial_val);
    check_settings(block);

    const call_counts_t counts{n_samples ? *n_samples : block.n_keep_draws,
                               n_burnin ? *n_burnin : block.n_burnin_draws};
    Mat_t draws_out;
    if (counts.n_keep_draws != 0) {
        draws_out = allocate_draws(counts, _initial_val.size());
    }

    store_counts(block, counts, n_adapt);

    if (block.n_keep_draws == 0) {
        throw std::invalid_argument("Number of samples n_samples needs to be larger equal 1.");
    }

    engine_call(_initial_val, draws_out);

    sampler.current_val = draws_out.row(draws_out.rows() - 1).transpose();
    return draws_out;
}

// One run of an engine entry on the record's settings, as run_adapter calls
// it: engine(start, target, draws_out, no target data, settings).
template <class Engine, class Kernel>
auto engine_run(Engine engine, const Kernel& target, mcmc::algo_settings_t& settings)
{
    return [engine, &target, &settings](const ColVec_t& start, Mat_t& draws_out) {
        engine(start, target, draws_out, nullptr, settings);
    };
}

}  // namespace

void set_seed(mcmc::algo_settings_t& settings, const size_t seed)
{
    settings.rng_seed_value = seed;
    settings.rand_engine = mcmc::rand_engine_t(seed);
}

void check_start_point(const ColVec_t& vals, const std::string& name)
{
    if (vals.size() == 0) {
        throw std::invalid_argument(name + " must hold at least one coordinate; got an empty vector.");
    }
    for (Eigen::Index i = 0; i < vals.size(); ++i) {
        if (!std::isfinite(vals(i))) {
            throw std::invalid_argument(name + " must hold finite numbers; coordinate "
                                        + std::to_string(i) + " is " + format_real(vals(i)) + ".");
        }
    }
}

void check_idle(const sampler_state_t& sampler)
{
    pyglue::check_idle(sampler.busy, running_message);
}

void check_nuts_settings(const mcmc::nuts_settings_t& block)
{
    // Written so that NaN fails every test.
    if (!(block.step_size > 0.0 && std::isfinite(block.step_size))) {
        refuse_setting("scale", "a positive finite step size", block.step_size);
    }
    mcmc::check_dual_averaging(mcmc::internal::adaptation_from(block));
    // Without a tree the chain could never move; say so instead of returning
    // a column of copies of x0.
    if (block.max_tree_depth == 0) {
        throw std::invalid_argument("max_tree_depth must be at least 1, got 0.");
    }
}

Mat_t sample_rwmh(rwmh_t& sampler, const mcmc::grad_log_kernel_t& target,
                  const std::optional<ColVec_t>& initial_val, opt_count_t n_samples,
                  opt_count_t n_burnin)
{
    // The engine's RWMH takes a value-only kernel.
    const mcmc::log_kernel_t values = [&target](const ColVec_t& vals_inp, void* target_data) {
        return target(vals_inp, nullptr, target_data);
    };
    return run_adapter(sampler, sampler.settings.rwmh_settings, initial_val, n_samples, n_burnin,
                       std::nullopt, engine_run(&mcmc::rwmh, values, sampler.settings));
}

Mat_t sample_mala(mala_t& sampler, const mcmc::grad_log_kernel_t& target,
                  const std::optional<ColVec_t>& initial_val, opt_count_t n_samples,
                  opt_count_t n_burnin)
{
    return run_adapter(sampler, sampler.settings.mala_settings, initial_val, n_samples, n_burnin,
                       std::nullopt, engine_run(&mcmc::mala, target, sampler.settings));
}

Mat_t sample_hmc(hmc_t& sampler, const mcmc::grad_log_kernel_t& target,
                 const std::optional<ColVec_t>& initial_val, opt_count_t n_samples,
                 opt_count_t n_burnin)
{
    return run_adapter(sampler, sampler.settings.hmc_settings, initial_val, n_samples, n_burnin,
                       std::nullopt, engine_run(&mcmc::hmc, target, sampler.settings));
}

Mat_t sample_nuts(nuts_t& sampler, const mcmc::grad_log_kernel_t& target,
                  const std::optional<ColVec_t>& initial_val, opt_count_t n_samples,
                  opt_count_t n_burnin, opt_count_t n_adapt)
{
    return run_adapter(sampler, sampler.settings.nuts_settings, initial_val, n_samples, n_burnin,
                       n_adapt, engine_run(&mcmc::nuts, target, sampler.settings));
}

Mat_t sample_automala(automala_t& sampler, const mcmc::grad_log_kernel_t& target,
                      const std::optional<ColVec_t>& initial_val, opt_count_t n_samples,
                      opt_count_t n_burnin, opt_count_t n_adapt)
{
    return run_adapter(sampler, sampler.settings.automala_settings, initial_val, n_samples,
                       n_burnin, n_adapt, engine_run(&mcmc::automala, target, sampler.settings));
}

}  // namespace quorvel
