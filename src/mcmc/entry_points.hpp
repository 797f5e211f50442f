// The entry points over a settings record (mcmc::rwmh, mala, hmc, nuts,
// automala and their internal::*_impl) are thin calls of one driver; this is
// the one place where a record's blocks are read into kernel settings.
//
// Everything else in the engine (the kernels, the multi-chain driver) works
// from the kernels' own settings_t and never sees a record.
#pragma once

#include <algorithm>
#include <type_traits>

#include "mcmc/automala.hpp"
#include "mcmc/hmc.hpp"
#include "mcmc/mala.hpp"
#include "mcmc/nuts_slice.hpp"
#include "mcmc/rwmh.hpp"
#include "misc/mcmc_structs.hpp"

namespace mcmc {
namespace internal {

// The record's bounds, as they are (checked when a kernel is built).
box_bounds_t bounds_from(const algo_settings_t& record);

// The NUTS block's step-size adaptation settings.
inline dual_averaging_settings_t adaptation_from(const nuts_settings_t& block)
{
    dual_averaging_settings_t adapt;
    adapt.target_stat = block.target_accept_rate;
    adapt.gamma = block.gamma_val;
    adapt.t0 = block.t0_val;
    adapt.kappa = block.kappa_val;
    return adapt;
}

// The block of the record that holds a kernel's settings, draw counts and
// acceptance count.
template <class Kernel>
constexpr auto record_block = nullptr;
template <>
constexpr auto record_block<rwmh_kernel_t> = &algo_settings_t::rwmh_settings;
template <>
constexpr auto record_block<mala_kernel_t> = &algo_settings_t::mala_settings;
template <>
constexpr auto record_block<hmc_kernel_t> = &algo_settings_t::hmc_settings;
template <>
constexpr auto record_block<automala_kernel_t> = &algo_settings_t::automala_settings;
template <>
constexpr auto record_block<nuts_slice_kernel_t> = &algo_settings_t::nuts_settings;

// A kernel's settings from its block of the record and the record's bounds,
// for a run of n_vals parameters. NUTS caps n_adapt_draws at the run's
// length, so it refuses counts that checked_total_draws refuses.
template <class Kernel>
typename Kernel::settings_t settings_from(const algo_settings_t& record, const Eigen::Index n_vals)
{
    const auto& block = record.*record_block<Kernel>;
    typename Kernel::settings_t settings;
    if constexpr (std::is_same_v<Kernel, rwmh_kernel_t>) {
        settings.step_size = block.par_scale;
        settings.precond = block.cov_mat;
    } else {
        settings.step_size = block.step_size;
        settings.precond = block.precond_mat;
    }
    settings.bounds = bounds_from(record);

    if constexpr (std::is_same_v<Kernel, hmc_kernel_t>) {
        // Only the low 32 bits of the stored count are used.
        settings.n_leap_steps = static_cast<uint_t>(block.n_leap_steps);
    }
    if constexpr (std::is_same_v<Kernel, automala_kernel_t>) {
        settings.n_adapt_draws = block.n_adapt_draws;
    }
    if constexpr (std::is_same_v<Kernel, nuts_slice_kernel_t>) {
        settings.n_adapt_draws =
            std::min(checked_total_draws(block.n_burnin_draws, block.n_keep_draws, n_vals),
                     block.n_adapt_draws);
        settings.max_tree_depth = block.max_tree_depth;
        settings.adapt = adaptation_from(block);
    }
    static_cast<void>(n_vals);
    return settings;
}

}  // namespace internal
}  // namespace mcmc
