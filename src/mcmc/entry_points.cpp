#include "mcmc/entry_points.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace mcmc {
namespace internal {

box_bounds_t bounds_from(const algo_settings_t& record)
{
    box_bounds_t bounds;
    bounds.vals_bound = record.vals_bound;
    bounds.lower_bounds = record.lower_bounds;
    bounds.upper_bounds = record.upper_bounds;
    return bounds;
}

namespace {

// ---------------------------------------------------------------------------
// the driver

// How a run treats the record it runs on.
enum class record_use_t {
    // The record is the run's own copy: the kernel's state starts from a
    // copy of its generator, and nothing but the acceptances goes back.
    copy,
    // The record follows the run: the state starts from its generator and
    // step size, and both are written back as they stand after the run, or
    // when the target throws part way.
    in_place,
};

// n_burnin_draws + n_keep_draws iterations of the kernel from initial_vals:
// row k of draws_out (resized to n_keep_draws x n) receives the state after
// iteration n_burnin_draws + k, mapped to the caller's space at the end.
// Returns the acceptances in the kept iterations.
template <class Kernel, record_use_t use>
size_t run_kernel(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
                  Mat_t& draws_out, void* target_data, algo_settings_t& settings,
                  std::vector<step_stats_t>* stats_out)
{
    const Eigen::Index n_vals = initial_vals.size();
    auto& block = settings.*record_block<Kernel>;

    // working values

    const size_t n_burnin_draws = block.n_burnin_draws;
    const size_t n_keep_draws = block.n_keep_draws;
    const size_t n_total_draws = checked_total_draws(n_burnin_draws, n_keep_draws, n_vals);

    // per-run callables

    Kernel kernel(std::move(target_log_kernel), target_data,
                  settings_from<Kernel>(settings, n_vals), n_vals);

    // the loop

    draws_out.resize(static_cast<Eigen::Index>(n_keep_draws), n_vals);
    if (stats_out) {
        stats_out->clear();
        stats_out->reserve(n_total_draws);
    }
    kept_draws_t kept(draws_out, n_burnin_draws);

    typename Kernel::state_t state;
    const auto write_back = [&settings, &block, &state]() {
        if constexpr (use == record_use_t::in_place) {
            settings.rand_engine = state.rand_engine;
            block.step_size = state.step_size;
        }
    };
    try {
        if constexpr (use == record_use_t::in_place) {
            state.rand_engine = settings.rand_engine;
            state.step_size = block.step_size;
            kernel.init(state, initial_vals);
        } else {
            state = kernel.init(initial_vals, settings.rand_engine);
        }
        for (size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
            const step_stats_t stats = kernel.step(state);
            if (stats_out) {
                stats_out->push_back(stats);
            }
            kept.record(draw_ind, state.pos, stats.accepted);
        }
    } catch (...) {
        write_back();
        throw;
    }

    // write-back

    write_back();
    kernel.bounds().rows_to_target_space(draws_out);
    return kept.n_accept();
}

// The copying samplers: a null record runs with a default one and writes
// nothing back.
template <class Kernel>
bool run_on_copy(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
                 Mat_t& draws_out, void* target_data, algo_settings_t* settings_inp)
{
    algo_settings_t settings = run_settings_copy(settings_inp);
    const size_t n_accept = run_kernel<Kernel, record_use_t::copy>(
        initial_vals, std::move(target_log_kernel), draws_out, target_data, settings, nullptr);
    if (settings_inp) {
        ((*settings_inp).*record_block<Kernel>).n_accept_draws = n_accept;
    }
    return true;
}

// The value-only target RWMH is given, in the engine's one target shape.
grad_log_kernel_t value_only(log_kernel_t target_log_kernel)
{
    return [target_log_kernel = std::move(target_log_kernel)](const ColVec_t& vals_inp, ColVec_t*,
                                                              void* target_data) {
        return target_log_kernel(vals_inp, target_data);
    };
}

}  // namespace

bool rwmh_impl(const ColVec_t& initial_vals, log_kernel_t target_log_kernel, Mat_t& draws_out,
               void* target_data, algo_settings_t* settings_inp)
{
    return run_on_copy<rwmh_kernel_t>(initial_vals, value_only(std::move(target_log_kernel)),
                                      draws_out, target_data, settings_inp);
}

bool mala_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
               void* target_data, algo_settings_t* settings_inp)
{
    return run_on_copy<mala_kernel_t>(initial_vals, std::move(target_log_kernel), draws_out,
                                      target_data, settings_inp);
}

bool hmc_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
              void* target_data, algo_settings_t* settings_inp)
{
    return run_on_copy<hmc_kernel_t>(initial_vals, std::move(target_log_kernel), draws_out,
                                     target_data, settings_inp);
}

bool automala_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
                   Mat_t& draws_out, void* target_data, algo_settings_t* settings_inp)
{
    return run_on_copy<automala_kernel_t>(initial_vals, std::move(target_log_kernel), draws_out,
                                          target_data, settings_inp);
}

bool nuts_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
               Mat_t& draws_out, void* target_data, algo_settings_t* settings_inp,
               std::vector<step_stats_t>* stats_out)
{
    // The run lives in the caller's record (generator, step size), so there
    // is no default record to fall back on.
    if (!settings_inp) {
        throw std::invalid_argument("nuts_impl needs a settings record; got a null pointer.");
    }
    settings_inp->nuts_settings.n_accept_draws = run_kernel<nuts_slice_kernel_t, record_use_t::in_place>(
        initial_vals, std::move(target_log_kernel), draws_out, target_data, *settings_inp,
        stats_out);
    return true;
}

}  // namespace internal

bool rwmh(const ColVec_t& initial_vals, log_kernel_t target_log_kernel, Mat_t& draws_out,
          void* target_data, algo_settings_t& settings)
{
    return internal::rwmh_impl(initial_vals, std::move(target_log_kernel), draws_out, target_data,
                               &settings);
}

bool mala(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
          void* target_data, algo_settings_t& settings)
{
    return internal::mala_impl(initial_vals, std::move(target_log_kernel), draws_out, target_data,
                               &settings);
}

bool hmc(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
         void* target_data, algo_settings_t& settings)
{
    return internal::hmc_impl(initial_vals, std::move(target_log_kernel), draws_out, target_data,
                              &settings);
}

bool automala(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
              Mat_t& draws_out, void* target_data, algo_settings_t& settings)
{
    return internal::automala_impl(initial_vals, std::move(target_log_kernel), draws_out,
                                   target_data, &settings);
}

bool nuts(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
          void* target_data, algo_settings_t& settings)
{
    return internal::nuts_impl(initial_vals, std::move(target_log_kernel), draws_out, target_data,
                               &settings, nullptr);
}

}  // namespace mcmc
