// Step-size adaptations of a chain's warmup, behind the one shape every
// adaptation has:
//
//   start(kernel, state)            once, when the chain has its first state;
//   after_step(kernel, state, stats, i)
//                                   after warmup iteration i (0-based); may
//                                   set the state's step size (and metric)
//                                   for the next;
//   step_size_bar(state)            after after_step: the step size the chain
//                                   would keep if warmup ended now (state
//                                   is the chain's, as after_step left it);
//                                   after the last warmup iteration, the
//                                   step the chain keeps;
//   may_call_target(kernel, i)      whether after_step at iteration i may
//                                   call the target (and so throw part way:
//                                   the chain then goes back to its state
//                                   before the iteration, and the
//                                   adaptation's own record is unchanged);
//   save(record) / restore(reader, n, iteration)
//                                   its progress as named plain values, so
//                                   that a restored chain continues exactly;
//                                   restore checks them against the chain's
//                                   dimension n and iteration.
//
// The chain calls after_step only for its first n_tune iterations; the last
// of them leaves the step size the chain keeps. The windowed metric
// adaptation of the multinomial NUTS is in mcmc/adapt/windowed_metric.hpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "mcmc/adapt/dual_averaging.hpp"
#include "mcmc/chain_record.hpp"
#include "mcmc/kernel.hpp"

namespace mcmc {
namespace adapt {

// Nothing to tune here: the kernel adapts itself (the slice NUTS) or the
// chain runs as configured.
class none_t {
public:
    template <class Kernel>
    void start(const Kernel&, const chain_point_t&)
    {
    }
    template <class Kernel>
    void after_step(const Kernel&, chain_point_t&, const step_stats_t&, std::uint64_t)
    {
    }
    fp_t step_size_bar(const chain_point_t& state) const { return state.step_size; }
    template <class Kernel>
    bool may_call_target(const Kernel&, std::uint64_t) const
    {
        return false;
    }
    void save(chain_record_t&) const {}
    void restore(const internal::record_reader_t&, Eigen::Index, std::uint64_t) {}
};

// Dual averaging of the step size towards a mean acceptance statistic; the
// last warmup iteration takes the averaged step.
class dual_averaging_step_t {
public:
    dual_averaging_step_t(const dual_averaging_settings_t& settings, const std::uint64_t n_tune)
        : da_(settings, 1.0), n_tune_(n_tune)
    {
    }

    template <class Kernel>
    void start(const Kernel&, const chain_point_t& state)
    {
        da_ = dual_averaging_t(static_cast<const dual_averaging_settings_t&>(da_), state.step_size);
    }

    template <class Kernel>
    void after_step(const Kernel&, chain_point_t& state, const step_stats_t& stats,
                    const std::uint64_t i)
    {
        fp_t step = da_.update(stats.accept_stat);
        if (i + 1 == n_tune_) {
            step = da_.finish();
        }
        state.step_size = step;
    }

    // The averaged step; after the last warmup iteration it is the chain's.
    fp_t step_size_bar(const chain_point_t& state) const
    {
        return da_.n_iter > 0 ? da_.final_step_size() : state.step_size;
    }

    template <class Kernel>
    bool may_call_target(const Kernel&, std::uint64_t) const
    {
        return false;
    }
    void save(chain_record_t& rec) const { internal::write_dual_averaging(da_, rec); }
    void restore(const internal::record_reader_t& r, Eigen::Index, const std::uint64_t iteration)
    {
        internal::read_dual_averaging(r, da_, std::min(iteration, n_tune_));
    }

private:
    dual_averaging_t da_;
    std::uint64_t n_tune_;
};

// For a kernel that picks each iteration's step itself from a base step
// (autoMALA): the base becomes the geometric mean of the steps picked so far,
// so that the search starts where it usually ends.
class selected_step_mean_t {
public:
    template <class Kernel>
    void start(const Kernel&, const chain_point_t&)
    {
        n_ = 0;
        log_mean_ = 0.0;
    }

    template <class Kernel>
    void after_step(const Kernel&, chain_point_t& state, const step_stats_t& stats, std::uint64_t)
    {
        if (!(stats.step_size > 0.0 && std::isfinite(stats.step_size))) {
            return;
        }
        ++n_;
        log_mean_ += (std::log(stats.step_size) - log_mean_) / static_cast<fp_t>(n_);
        state.step_size = std::exp(log_mean_);
    }
    // The base step is the mean already.
    fp_t step_size_bar(const chain_point_t& state) const { return state.step_size; }

    template <class Kernel>
    bool may_call_target(const Kernel&, std::uint64_t) const
    {
        return false;
    }
    void save(chain_record_t& rec) const
    {
        rec.emplace_back("adapt_n", static_cast<std::int64_t>(n_));
        rec.emplace_back("adapt_log_mean", log_mean_);
    }
    // Warmup iterations are at most the chain's; each counts a step at most.
    void restore(const internal::record_reader_t& r, Eigen::Index, const std::uint64_t iteration)
    {
        n_ = r.get_count("adapt_n", iteration);
        log_mean_ = r.get_finite("adapt_log_mean");
    }

private:
    std::uint64_t n_ = 0;
    fp_t log_mean_ = 0.0;
};

}  // namespace adapt
}  // namespace mcmc
