#include "mcmc/adapt/gradient_warmup.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "mcmc/adapt/metric_estimates.hpp"
#include "mcmc/adapt/warmup.hpp"

namespace mcmc {
namespace nuts_multinomial {

// ---------------------------------------------------------------------------
// schedule

bool gradient_schedule_t::is_update(const std::uint64_t n_done) const
{
    return std::binary_search(updates.begin(), updates.end(), n_done);
}

std::uint64_t gradient_schedule_t::max_rows() const
{
    // An estimate holds the draws since the update before last.
    std::uint64_t out = 0;
    std::uint64_t prev2 = 0;
    std::uint64_t prev = 0;
    for (const std::uint64_t u : updates) {
        out = std::max(out, u - prev2);
        prev2 = prev;
        prev = u;
    }
    return std::max(out, term_start - prev2);
}

gradient_schedule_t compute_gradient_schedule(const std::uint64_t n_tune,
                                              const gradient_schedule_settings_t& s)
{
    if (s.early_every == 0 || s.first_window == 0 || !(s.growth >= 1.0)
        || !(s.early_fraction >= 0.0 && s.term_fraction >= 0.0
             && s.early_fraction + s.term_fraction <= 1.0)) {
        throw std::invalid_argument("warmup: schedule settings out of range");
    }
    gradient_schedule_t out;
    out.n_tune = n_tune;
    if (n_tune < 20) {
        out.early_end = n_tune;
        out.term_start = n_tune;
        return out;
    }
    const auto part = [n_tune](const double f) {
        return static_cast<std::uint64_t>(std::floor(f * static_cast<double>(n_tune)));
    };
    out.term_start = n_tune - std::max<std::uint64_t>(part(s.term_fraction), 1);
    out.early_end = std::min(part(s.early_fraction), out.term_start);
    for (std::uint64_t u = s.early_every; u <= out.early_end; u += s.early_every) {
        out.updates.push_back(u);
    }
    std::uint64_t start = out.updates.empty() ? 0 : out.updates.back();
    double size = static_cast<double>(s.first_window);
    while (start < out.term_start) {
        const auto len = static_cast<std::uint64_t>(size);
        std::uint64_t end = start + len;
        // The next window would not fit: this one takes the rest.
        if (end >= out.term_start
            || static_cast<double>(out.term_start - end) < s.growth * size) {
            end = out.term_start;
        }
        out.updates.push_back(end);
        start = end;
        size *= s.growth;
    }
    return out;
}

// ---------------------------------------------------------------------------
// warmup

namespace {

std::string kind_name(const metric_t& metric)
{
    switch (metric.kind()) {
    case metric_kind_t::identity:
    case metric_kind_t::diag:
        return "diag";
    case metric_kind_t::dense:
        return "dense";
    case metric_kind_t::low_rank:
        return "low_rank";
    }
    return "diag";
}

// A low-rank fit with no correction is the diagonal it scales by, and is
// kept as one: the diagonal's products are the cheaper.
metric_t plain(metric_t m)
{
    if (m.kind() == metric_kind_t::low_rank && m.low_rank_vectors().cols() == 0) {
        return metric_t::diag(m.low_rank_scale());
    }
    return m;
}

}  // namespace

gradient_warmup_t::gradient_warmup_t(const kernel_t& kernel, const gradient_warmup_settings_t& settings)
    : kernel_(kernel), settings_(settings), schedule_(compute_gradient_schedule(settings.n_tune, settings.schedule))
{
    check_dual_averaging(settings_.step_adapt);
}

gradient_warmup_state_t gradient_warmup_t::fresh_state(const state_t& chain) const
{
    gradient_warmup_state_t w;
    static_cast<dual_averaging_settings_t&>(w.step_adapt) = settings_.step_adapt;
    w.step_adapt.restart(chain.step_size);
    const Eigen::Index n = chain.pos.size();
    if (stores_rows()) {
        const auto rows = static_cast<Eigen::Index>(schedule_.max_rows());
        w.draws.resize(rows, n);
        w.grads.resize(rows, n);
    } else {
        for (ColVec_t* v : {&w.both_x_mean, &w.both_x_m2, &w.both_g_mean, &w.both_g_m2,
                            &w.recent_x_mean, &w.recent_x_m2, &w.recent_g_mean, &w.recent_g_m2}) {
            *v = ColVec_t::Zero(n);
        }
    }
    w.chosen = kind_name(chain.metric);
    return w;
}

gradient_warmup_state_t gradient_warmup_t::start(state_t& chain) const
{
    if (!settings_.keep_initial_metric) {
        chain.metric = metric_t::diag(adapt::first_metric_from_gradient(chain.gradient));
    }
    if (settings_.find_initial_step) {
        chain.step_size = kernel_.find_step_size(chain);
    }
    return fresh_state(chain);
}

bool gradient_warmup_t::may_call_target(const gradient_warmup_state_t& w) const
{
    return schedule_.is_update(w.n_done + 1);
}

void gradient_warmup_t::collect(gradient_warmup_state_t& w, const state_t& chain) const
{
    if (stores_rows()) {
        const auto row = static_cast<Eigen::Index>(w.n_rows);
        w.draws.row(row) = chain.pos.transpose();
        w.grads.row(row) = chain.gradient.transpose();
        ++w.n_rows;
        return;
    }
    ++w.both_n;
    welford_add(chain.pos, w.both_n, w.both_x_mean, w.both_x_m2);
    welford_add(chain.gradient, w.both_n, w.both_g_mean, w.both_g_m2);
    ++w.recent_n;
    welford_add(chain.pos, w.recent_n, w.recent_x_mean, w.recent_x_m2);
    welford_add(chain.gradient, w.recent_n, w.recent_g_mean, w.recent_g_m2);
}

void gradient_warmup_t::roll(gradient_warmup_state_t& w) const
{
    // What came after the last update is what the next estimate starts from.
    if (stores_rows()) {
        const auto keep = static_cast<Eigen::Index>(w.n_rows - w.split);
        if (keep > 0 && w.split > 0) {
            const Mat_t draws = w.draws.middleRows(static_cast<Eigen::Index>(w.split), keep);
            const Mat_t grads = w.grads.middleRows(static_cast<Eigen::Index>(w.split), keep);
            w.draws.topRows(keep) = draws;
            w.grads.topRows(keep) = grads;
        }
        w.n_rows = static_cast<std::uint64_t>(keep);
        w.split = w.n_rows;
        return;
    }
    w.both_n = w.recent_n;
    w.both_x_mean = w.recent_x_mean;
    w.both_x_m2 = w.recent_x_m2;
    w.both_g_mean = w.recent_g_mean;
    w.both_g_m2 = w.recent_g_m2;
    w.recent_n = 0;
    for (ColVec_t* v : {&w.recent_x_mean, &w.recent_x_m2, &w.recent_g_mean, &w.recent_g_m2}) {
        v->setZero();
    }
}

metric_t gradient_warmup_t::estimate(const gradient_warmup_state_t& w, const metric_t& current) const
{
    // An estimate that is not a usable metric leaves the current one.
    try {
        if (!stores_rows()) {
            if (w.both_n < 3) {
                return current;
            }
            const fp_t dof = static_cast<fp_t>(w.both_n - 1);
            return metric_t::diag(
                adapt::fisher_diag(w.both_x_m2 / dof, w.both_g_m2 / dof, w.both_n));
        }
        if (w.n_rows < 3) {
            return current;
        }
        const auto n = static_cast<Eigen::Index>(w.n_rows);
        const Mat_t x = w.draws.topRows(n);
        const Mat_t g = w.grads.topRows(n);
        adapt::choice_options_t opt;
        opt.max_dense_dim = static_cast<Eigen::Index>(settings_.max_dense_dim);
        return plain(settings_.metric == gradient_metric_t::low_rank
                         ? adapt::fit_low_rank(x, g, opt.low_rank)
                         : adapt::choose_metric(x, g, opt).metric);
    } catch (const std::invalid_argument&) {
        return current;
    }
}

void gradient_warmup_t::after_step(gradient_warmup_state_t& w, state_t& chain,
                                   const step_stats_t& stats) const
{
    if (done(w)) {
        throw std::logic_error("warmup: all " + std::to_string(settings_.n_tune)
                               + " tuning iterations are done");
    }
    const std::uint64_t i = w.n_done;
    const bool update = schedule_.is_update(i + 1);
    // Only an update calls the target (the step search), so only then is
    // the state worked on in a copy, kept when everything succeeded.
    gradient_warmup_state_t copy;
    if (update) {
        copy = w;
    }
    gradient_warmup_state_t& next = update ? copy : w;
    // A draw where the chain stayed put tells nothing of the spread; early
    // divergences come from a chain still finding its way.
    if (schedule_.collects(i) && stats.accepted && !(stats.diverging && schedule_.early(i))) {
        collect(next, chain);
    }
    chain.step_size = next.step_adapt.update(stats.accept_stat);
    next.n_done = i + 1;

    if (update) {
        chain.metric = estimate(next, chain.metric);
        next.chosen = kind_name(chain.metric);
        roll(next);
        // After the last update only the step-size part is left to average
        // over; the acceptance falls faster above the right step than it
        // rises below it, so so short an average lands on too small a step
        // (mean acceptance near 0.88 for 0.8). Going on with the running
        // adaptation averages over more, and the last metric is close to
        // the one before.
        const bool last_update = next.n_done == schedule_.term_start;
        if (!(last_update && !settings_.restart_step_at_last_update && next.step_adapt.n_iter > 0)) {
            // The averaged step is steadier than the last iterate.
            if (next.step_adapt.n_iter > 0) {
                chain.step_size = next.step_adapt.final_step_size();
            }
            chain.step_size = kernel_.find_step_size(chain);
            next.step_adapt.restart(chain.step_size);
        }
    }
    if (next.n_done == settings_.n_tune && next.step_adapt.n_iter > 0) {
        chain.step_size = next.step_adapt.finish();
    }
    if (update) {
        w = std::move(copy);
    }
}

}  // namespace nuts_multinomial
}  // namespace mcmc
