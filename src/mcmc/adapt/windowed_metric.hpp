// The multinomial NUTS's warmup (mcmc/adapt/warmup.hpp: the step size by dual
// averaging, the metric from windows of draws) in the shape of every
// adaptation (mcmc/adapt/step_size.hpp); warmup_adaptation_t is the part
// it shares with the warmup from draws and gradients (nuts_adaptation.hpp).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "mcmc/chain_record.hpp"
#include "mcmc/adapt/warmup.hpp"

namespace mcmc {
namespace adapt {

// What the NUTS's warmups share as adaptations: a warmup object on the
// chain's kernel (made once: the chain keeps its kernel for its life), its
// progress, and the calls every adaptation answers. Warmup is
// nuts_multinomial::warmup_t or gradient_warmup_t.
template <class Warmup, class Settings, class Progress>
class warmup_adaptation_t {
public:
    using kernel_t = nuts_multinomial::kernel_t;
    using state_t = nuts_multinomial::state_t;

    explicit warmup_adaptation_t(const Settings& settings) : settings_(settings) {}

    // With no warmup the chain keeps its step size, or searches one when
    // none was given.
    void start(const kernel_t& kernel, state_t& state)
    {
        if (settings_.n_tune > 0) {
            warmup_ = run(kernel).start(state);
        } else if (settings_.find_initial_step) {
            state.step_size = kernel.find_step_size(state);
        }
    }

    void after_step(const kernel_t& kernel, state_t& state, const step_stats_t& stats,
                    std::uint64_t)
    {
        run(kernel).after_step(warmup_, state, stats);
    }

    // The dual averaging's averaged step, which the warmup's end would give
    // the chain; right after a metric update, before any averaging, the
    // step searched for it (the chain's).
    fp_t step_size_bar(const chain_point_t& state) const
    {
        const dual_averaging_t& da = warmup_.step_adapt;
        return da.n_iter > 0 ? da.final_step_size() : state.step_size;
    }

    bool may_call_target(const kernel_t& kernel, std::uint64_t)
    {
        return run(kernel).may_call_target(warmup_);
    }

protected:
    const Warmup& run(const kernel_t& kernel)
    {
        if (!run_ || &run_->kernel() != &kernel) {
            run_.emplace(kernel, settings_);
        }
        return *run_;
    }

    Settings settings_;
    std::optional<Warmup> run_;
    Progress warmup_;
};

class windowed_metric_t
    : public warmup_adaptation_t<nuts_multinomial::warmup_t, nuts_multinomial::warmup_settings_t,
                                 nuts_multinomial::warmup_state_t> {
public:
    using warmup_adaptation_t::warmup_adaptation_t;

    // The start of a chain whose state holds an earlier chain's step size
    // and metric (chain_t::warm_start): the warmup goes on from them, its
    // step searched from the earlier one and its metric kept until the
    // first slow window gives one. With no warmup the chain keeps both.
    void warm_start(const kernel_t& kernel, state_t& state)
    {
        if (settings_.n_tune == 0) {
            return;
        }
        // The search from the state's step, which start() would skip for a
        // configured one.
        if (!settings_.find_initial_step) {
            state.step_size = kernel.find_step_size(state);
        }
        warmup_ = run(kernel).start(state);
    }

    void save(chain_record_t& rec) const
    {
        const nuts_multinomial::warmup_state_t& w = warmup_;
        rec.emplace_back("warmup_done", static_cast<std::int64_t>(w.n_done));
        internal::write_dual_averaging(w.step_adapt, rec);
        rec.emplace_back("window_n", static_cast<std::int64_t>(w.n_window));
        rec.emplace_back("window_draw_mean", w.draw_mean);
        rec.emplace_back("window_draw_m2", w.draw_m2);
        rec.emplace_back("window_draw_m2_dense", w.draw_m2_dense);
        rec.emplace_back("window_grad_mean", w.grad_mean);
        rec.emplace_back("window_grad_m2", w.grad_m2);
        rec.emplace_back("metric_fallback_draws", static_cast<std::int64_t>(w.diag_fallback_draws));
    }

    // Every accumulator has the size the settings give it (reset_window),
    // since the warmup's updates write n_params entries into them; with no
    // warmup they stay empty. The warmup has done min(iteration, n_tune) of
    // its iterations.
    void restore(const internal::record_reader_t& r, const Eigen::Index n,
                 const std::uint64_t iteration)
    {
        using nuts_multinomial::diag_estimator_t;
        using nuts_multinomial::metric_adapt_t;
        nuts_multinomial::warmup_state_t& w = warmup_;
        const std::uint64_t n_done = std::min(iteration, settings_.n_tune);
        w.n_done = r.get_count("warmup_done", n_done);
        if (w.n_done != n_done) {
            internal::record_reader_t::refuse(
                "warmup_done", "is " + std::to_string(w.n_done) + ", expected " + std::to_string(n_done));
        }
        internal::read_dual_averaging(r, w.step_adapt, n_done);
        w.n_window = r.get_count("window_n", n_done);
        const bool used = settings_.n_tune > 0 && settings_.metric != metric_adapt_t::none;
        const bool dense = used && settings_.metric == metric_adapt_t::dense;
        const bool diag = used && !dense;
        const bool grad = diag && settings_.diag_estimator == diag_estimator_t::grad;
        const Eigen::Index n_m2 = dense ? n : 0;
        w.draw_mean = r.get_vec("window_draw_mean", used ? n : 0);
        w.draw_m2 = r.get_vec("window_draw_m2", diag ? n : 0);
        w.draw_m2_dense = r.get_mat("window_draw_m2_dense", n_m2, n_m2);
        w.grad_mean = r.get_vec("window_grad_mean", grad ? n : 0);
        w.grad_m2 = r.get_vec("window_grad_m2", grad ? n : 0);
        // Absent from the states of earlier versions, which had no fallback.
        w.diag_fallback_draws =
            r.has("metric_fallback_draws") ? r.get_count("metric_fallback_draws", n_done) : 0;
    }
};

}  // namespace adapt
}  // namespace mcmc
