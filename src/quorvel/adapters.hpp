// State records of the sampler objects and the adapters that turn one
// `sample` call into one engine run. Plain C++: the Python module converts
// arguments and delegates here, so everything below is testable without an
// interpreter.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "misc/mcmc_structs.hpp"
#include "misc/rand_text.hpp"

namespace quorvel {

using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;

using opt_count_t = std::optional<size_t>;

// One record per sampler object: its settings and the chain's position,
// empty until a start point arrives. Each class has its own record type.
// Create them value-initialised (`new rwmh_t()`), so every field the
// settings leave unset starts at zero.
//
// `busy` is set while a `sample` call runs on the record. The run calls back
// into its caller (a Python target can re-enter the object, or let another
// thread use it), so a second run or a change of settings in that window is
// refused rather than allowed to pull the record out from under the run.
struct sampler_state_t {
    mcmc::algo_settings_t settings;
    std::optional<ColVec_t> current_val;
    std::atomic<bool> busy{false};
};
struct rwmh_t : sampler_state_t {};
struct mala_t : sampler_state_t {};
struct hmc_t : sampler_state_t {};
struct nuts_t : sampler_state_t {};
struct automala_t : sampler_state_t {};

// The generator's text form (saved in pickled states) and its checked
// restore; std::invalid_argument for malformed text.
using mcmc::engine_from_text;
using mcmc::engine_to_text;

// Stores the seed and restarts the generator from it.
void set_seed(mcmc::algo_settings_t& settings, size_t seed);

// A start point must hold at least one coordinate, all finite: anything else
// is refused with std::invalid_argument naming `name` and the offending value.
void check_start_point(const ColVec_t& vals, const std::string& name = "x0");

// std::runtime_error naming the state when a `sample` call is running on the
// record; settings must not change under a run.
void check_idle(const sampler_state_t& sampler);

// The NUTS tuning settings a run needs to make sense: a positive finite
// step size, target_accept in (0, 1), a positive gamma, a non-negative t0,
// kappa in (0.5, 1] and at least one tree doubling. std::invalid_argument
// naming the setting and its value otherwise.
void check_nuts_settings(const mcmc::nuts_settings_t& block);

// Every adapter: refuses a running record (std::runtime_error) and an unusable
// start point or settings, then stores the counts given, refuses zero kept
// draws, runs and keeps the last draw as the new position. Refusals other than
// zero kept draws leave the record exactly as it was, counts included; so does
// a draw matrix that cannot be allocated (std::bad_alloc). An exception from
// the target or the run leaves the position and acceptance count as they were.
//
// The target is in the engine's own shape: it returns the value, and writes
// the gradient to its second argument when that is not null. RWMH asks for
// values only.
Mat_t sample_rwmh(rwmh_t& sampler, const mcmc::grad_log_kernel_t& target,
                  const std::optional<ColVec_t>& initial_val, opt_count_t n_samples,
                  opt_count_t n_burnin);
Mat_t sample_mala(mala_t& sampler, const mcmc::grad_log_kernel_t& target,
                  const std::optional<ColVec_t>& initial_val, opt_count_t n_samples,
                  opt_count_t n_burnin);
Mat_t sample_hmc(hmc_t& sampler, const mcmc::grad_log_kernel_t& target,
                 const std::optional<ColVec_t>& initial_val, opt_count_t n_samples,
                 opt_count_t n_burnin);
Mat_t sample_nuts(nuts_t& sampler, const mcmc::grad_log_kernel_t& target,
                  const std::optional<ColVec_t>& initial_val, opt_count_t n_samples,
                  opt_count_t n_burnin, opt_count_t n_adapt);
Mat_t sample_automala(automala_t& sampler, const mcmc::grad_log_kernel_t& target,
                      const std::optional<ColVec_t>& initial_val, opt_count_t n_samples,
                      opt_count_t n_burnin, opt_count_t n_adapt);

}  // namespace quorvel
