// The NUTS chain's adaptation: the windowed warmup (metric from the draws'
// variance in doubling windows) or the warmup whose metric comes from draws
// and gradients (mcmc/adapt/gradient_warmup.hpp), in the shape of every
// adaptation (mcmc/adapt/step_size.hpp). Which one follows from the chain's
// mass_matrix setting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "mcmc/adapt/gradient_warmup.hpp"
#include "mcmc/adapt/windowed_metric.hpp"
#include "mcmc/chain_record.hpp"

namespace mcmc {
namespace adapt {

class gradient_metric_t
    : public warmup_adaptation_t<nuts_multinomial::gradient_warmup_t,
                                 nuts_multinomial::gradient_warmup_settings_t,
                                 nuts_multinomial::gradient_warmup_state_t> {
public:
    using warmup_adaptation_t::warmup_adaptation_t;

    // The start of a chain whose state holds an earlier chain's step size
    // and metric: the warmup keeps that metric, skips the early phase (whose
    // refreshes from a few draws would throw away a metric fitted from
    // many) and searches the step from the earlier one. With no
    // warmup the chain keeps both.
    void warm_start(const kernel_t& kernel, state_t& state)
    {
        if (settings_.n_tune == 0) {
            return;
        }
        warm_ = true;
        make_warm(settings_);
        state.step_size = kernel.find_step_size(state);
        run_.reset();
        warmup_ = run(kernel).fresh_state(state);
    }

    void save(chain_record_t& rec) const;
    void restore(const internal::record_reader_t& r, Eigen::Index n, std::uint64_t iteration);

private:
    static void make_warm(nuts_multinomial::gradient_warmup_settings_t& s)
    {
        s.keep_initial_metric = true;
        s.schedule.early_fraction = 0.0;
    }

    bool warm_ = false;
};

// Either warmup, behind one interface.
class nuts_adaptation_t {
public:
    using kernel_t = nuts_multinomial::kernel_t;
    using state_t = nuts_multinomial::state_t;
    using settings_t =
        std::variant<nuts_multinomial::warmup_settings_t, nuts_multinomial::gradient_warmup_settings_t>;

    explicit nuts_adaptation_t(const settings_t& settings)
        : impl_(settings.index() == 0 ? impl_t(windowed_metric_t(std::get<0>(settings)))
                                      : impl_t(gradient_metric_t(std::get<1>(settings))))
    {
    }

    void start(const kernel_t& kernel, state_t& state)
    {
        std::visit([&](auto& a) { a.start(kernel, state); }, impl_);
    }
    void warm_start(const kernel_t& kernel, state_t& state)
    {
        std::visit([&](auto& a) { a.warm_start(kernel, state); }, impl_);
    }
    void after_step(const kernel_t& kernel, state_t& state, const step_stats_t& stats,
                    const std::uint64_t iteration)
    {
        std::visit([&](auto& a) { a.after_step(kernel, state, stats, iteration); }, impl_);
    }
    fp_t step_size_bar(const state_t& state) const
    {
        return std::visit([&](const auto& a) { return a.step_size_bar(state); }, impl_);
    }
    bool may_call_target(const kernel_t& kernel, const std::uint64_t iteration)
    {
        return std::visit([&](auto& a) { return a.may_call_target(kernel, iteration); }, impl_);
    }
    void save(chain_record_t& rec) const
    {
        std::visit([&](const auto& a) { a.save(rec); }, impl_);
    }
    void restore(const internal::record_reader_t& r, const Eigen::Index n, const std::uint64_t iteration)
    {
        std::visit([&](auto& a) { a.restore(r, n, iteration); }, impl_);
    }

private:
    using impl_t = std::variant<windowed_metric_t, gradient_metric_t>;
    impl_t impl_;
};

}  // namespace adapt
}  // namespace mcmc
