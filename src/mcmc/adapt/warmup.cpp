/*
 * Runs the warmup of a multinomial NUTS chain: the step size adapts at every iteration, the metric
 * at the ends of slow windows that grow between a first and a last buffer. warmup_t::start
 * prepares a progress record; step then moves the chain and calls after_step, which adds the draw
 * to the window's sums and, at a window's end, turns them into a metric, clears them and may
 * search a new step size. Record and chain belong together and must advance in step, because the
 * record's iteration count decides what happens next.
 */
#include "mcmc/adapt/warmup.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace mcmc {

// ---------------------------------------------------------------------------
// schedule

bool window_schedule_t::in_slow_window(const std::uint64_t i) const
{
    // The range is half open, and the test for empty comes first because back() needs an element.
    return !slow_ends.empty() && i >= init_end && i < slow_ends.back();
}

// Takes the number of iterations done, not an index: a window ending at 100 closes with the
// iteration of index 99.
bool window_schedule_t::is_slow_end(const std::uint64_t n_done) const
{
    for (const std::uint64_t end : slow_ends) {
        if (end == n_done) {
            return true;
        }
    }
    return false;
}

window_schedule_t compute_window_schedule(const std::uint64_t n_tune, std::uint64_t init_buffer,
                                          std::uint64_t term_buffer, std::uint64_t base_window)
{
    // A size of 0 stays 0 when doubled, so the loop below would never advance.
    if (base_window == 0) {
        throw std::invalid_argument("warmup: base_window must be at least 1, got 0");
    }
    window_schedule_t out;
    // Too short for a variance worth having: step size only.
    if (n_tune < 20) {
        out.init_end = n_tune;
        return out;
    }
    // The sum is compared piecewise so that huge buffers cannot wrap around.
    if (init_buffer > n_tune || term_buffer > n_tune - init_buffer
        || base_window > n_tune - init_buffer - term_buffer) {
        // For example, n_tune 100 with buffers 75 and 50 does not fit, so the split becomes 15, 75
        // and 10, and the loop below makes one window that ends at 90.
        init_buffer = n_tune * 15 / 100;
        term_buffer = n_tune * 10 / 100;
        base_window = n_tune - init_buffer - term_buffer;
    }
    out.init_end = init_buffer;
    const std::uint64_t slow_end = n_tune - term_buffer;
    std::uint64_t start = init_buffer;
    std::uint64_t size = base_window;
    while (start < slow_end) {
        // With n_tune 1000, buffers 75 and 50 and base window 25, the ends are 100, 150, 250, 450
        // and 950: the window of 400 would end at 850, but the 100 iterations left cannot hold one
        // of 800, so it is stretched to 950.
        std::uint64_t end = start + size;
        // The next window, twice as long, would not fit: take the rest now.
        if (end >= slow_end || slow_end - end < 2 * size) {
            end = slow_end;
        }
        out.slow_ends.push_back(end);
        start = end;
        size = 2 * size;
    }
    return out;
}

namespace nuts_multinomial {

// These three lengths add up to 85, so a shorter n_tune (from 20 on) gets the percentage split of
// compute_window_schedule instead.
warmup_settings_t grad_estimator_settings(const std::uint64_t n_tune)
{
    warmup_settings_t out;
    out.n_tune = n_tune;
    out.diag_estimator = diag_estimator_t::grad;
    out.init_buffer = 25;
    out.term_buffer = 50;
    out.base_window = 10;
    return out;
}

// ---------------------------------------------------------------------------
// estimators

void welford_add(const ColVec_t& x, const std::uint64_t n, ColVec_t& mean, ColVec_t& m2)
{
    // n counts x itself, and mean and m2 must start at zero. The values 2 and 4 give mean 2, m2 0,
    // then mean 3, m2 2 * 1 = 2, a variance of 2 / (2 - 1) = 2.
    const fp_t count = static_cast<fp_t>(n);
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        const fp_t delta = x(i) - mean(i);
        mean(i) += delta / count;
        m2(i) += delta * (x(i) - mean(i));
    }
}

void welford_add_dense(const ColVec_t& x, const std::uint64_t n, ColVec_t& mean, Mat_t& m2)
{
    const fp_t count = static_cast<fp_t>(n);
    // Evaluated into a vector of its own because the next line changes mean, and the product needs
    // the difference from before that change.
    const ColVec_t delta = x - mean;
    mean += delta / count;
    m2.noalias() += delta * (x - mean).transpose();
}

namespace {

// Pulls an estimate towards 1e-3 with the weight of five draws: an estimate of 1 becomes 0.5005 at
// n = 5 and 0.95005 at n = 95. An estimate of 0 still gives a positive entry.
fp_t shrink(const fp_t est, const fp_t n)
{
    return (n / (n + 5.0)) * est + 1e-3 * (5.0 / (n + 5.0));
}

}  // namespace

// Needs n >= 2 for the divisor n - 1; estimate_metric returns before calling it with fewer.
ColVec_t regularised_variance(const ColVec_t& m2, const std::uint64_t n)
{
    const fp_t count = static_cast<fp_t>(n);
    ColVec_t out(m2.size());
    for (Eigen::Index i = 0; i < m2.size(); ++i) {
        out(i) = shrink(m2(i) / (count - 1.0), count);
    }
    return out;
}

Mat_t regularised_covariance(const Mat_t& m2, const std::uint64_t n)
{
    const fp_t count = static_cast<fp_t>(n);
    // The running update is not exactly symmetric in floating point; the
    // mean of the two triangles is.
    const Mat_t cov = (m2 + m2.transpose()) * 0.5 / (count - 1.0);
    // The matrix form of shrink, with 1e-3 times the identity as its target: off-diagonal entries
    // are only scaled down, while the diagonal also gains a positive term, which matters when
    // there are too few draws for full rank.
    Mat_t out = (count / (count + 5.0)) * cov;
    out.diagonal().array() += 1e-3 * (5.0 / (count + 5.0));
    return out;
}

ColVec_t regularised_grad_estimate(const ColVec_t& draw_m2, const ColVec_t& grad_m2,
                                   const std::uint64_t n)
{
    const fp_t count = static_cast<fp_t>(n);
    ColVec_t out(draw_m2.size());
    for (Eigen::Index i = 0; i < draw_m2.size(); ++i) {
        const fp_t var_draw = draw_m2(i) / (count - 1.0);
        const fp_t var_grad = grad_m2(i) / (count - 1.0);
        // For a Gaussian coordinate of variance 4 the gradients have variance 1/4, and sqrt(4 /
        // 0.25) = 4 recovers it. A gradient that never varied makes the ratio infinite or NaN, and
        // the draws' variance is used instead.
        fp_t est = std::sqrt(var_draw / var_grad);
        if (!(var_grad > 0.0) || !std::isfinite(est)) {
            est = var_draw;
        }
        out(i) = shrink(est, count);
    }
    return out;
}

// ---------------------------------------------------------------------------
// warmup

namespace {

void check_settings(const warmup_settings_t& s)
{
    check_dual_averaging(s.step_adapt);
}

}  // namespace

warmup_t::warmup_t(const kernel_t& kernel, const warmup_settings_t& settings)
    : kernel_(kernel),
      settings_(settings),
      schedule_(compute_window_schedule(settings.n_tune, settings.init_buffer, settings.term_buffer,
                                        settings.base_window))
{
    check_settings(settings_);
}

// Sizes and zeroes just the sums that record_step updates for the same settings, so the two must
// change together. The step-size adaptation is left alone.
void warmup_t::reset_window(warmup_state_t& warmup, const Eigen::Index n_vals) const
{
    warmup.n_window = 0;
    if (settings_.metric == metric_adapt_t::none) {
        return;
    }
    warmup.draw_mean = ColVec_t::Zero(n_vals);
    if (settings_.metric == metric_adapt_t::dense) {
        warmup.draw_m2_dense = Mat_t::Zero(n_vals, n_vals);
        return;
    }
    warmup.draw_m2 = ColVec_t::Zero(n_vals);
    if (settings_.diag_estimator == diag_estimator_t::grad) {
        warmup.grad_mean = ColVec_t::Zero(n_vals);
        warmup.grad_m2 = ColVec_t::Zero(n_vals);
    }
}

warmup_state_t warmup_t::start(state_t& chain) const
{
    warmup_state_t warmup;
    static_cast<dual_averaging_settings_t&>(warmup.step_adapt) = settings_.step_adapt;
    if (settings_.find_initial_step) {
        chain.step_size = kernel_.find_step_size(chain);
    }
    warmup.step_adapt.restart(chain.step_size);
    reset_window(warmup, chain.pos.size());
    return warmup;
}

// Returns the metric for the window just closed without clearing its sums, or the current metric
// when there are fewer than two draws or the estimate is rejected as an invalid argument.
metric_t warmup_t::estimate_metric(warmup_state_t& warmup, const metric_t& current) const
{
    const std::uint64_t n = warmup.n_window;
    if (n < 2) {
        return current;
    }
    // An estimate that is not a usable metric (a coordinate that never
    // moved, an overflow) leaves the current one in place.
    try {
        if (settings_.metric == metric_adapt_t::dense) {
            const auto n_vals = static_cast<std::uint64_t>(warmup.draw_m2_dense.rows());
            if (n < settings_.dense_min_draws_per_param * n_vals) {
                // The diagonal estimate from the same window's sums.
                const ColVec_t m2_diag = warmup.draw_m2_dense.diagonal();
                // Built before the count is noted, so that a rejected estimate leaves
                // diag_fallback_draws as it was.
                metric_t fallback = metric_t::diag(regularised_variance(m2_diag, n));
                warmup.diag_fallback_draws = n;
                return fallback;
            }
            metric_t dense = metric_t::dense(regularised_covariance(warmup.draw_m2_dense, n));
            warmup.diag_fallback_draws = 0;
            return dense;
        }
        if (settings_.diag_estimator == diag_estimator_t::grad) {
            return metric_t::diag(regularised_grad_estimate(warmup.draw_m2, warmup.grad_m2, n));
        }
        return metric_t::diag(regularised_variance(warmup.draw_m2, n));
    } catch (const std::invalid_argument&) {
        return current;
    }
}

namespace {

// The iteration itself; the caller arranges for the records to be unchanged
// when it throws.
void record_step(const warmup_settings_t& settings, const window_schedule_t& schedule,
                 warmup_state_t& warmup, state_t& chain, const step_stats_t& stats)
{
    const std::uint64_t i = warmup.n_done;
    if (settings.metric != metric_adapt_t::none && schedule.in_slow_window(i)) {
        // Counted before the update, as the running sums expect n to include the draw being added.
        ++warmup.n_window;
        if (settings.metric == metric_adapt_t::dense) {
            welford_add_dense(chain.pos, warmup.n_window, warmup.draw_mean, warmup.draw_m2_dense);
        } else {
            welford_add(chain.pos, warmup.n_window, warmup.draw_mean, warmup.draw_m2);
            if (settings.diag_estimator == diag_estimator_t::grad) {
                welford_add(chain.gradient, warmup.n_window, warmup.grad_mean, warmup.grad_m2);
            }
        }
    }

    chain.step_size = warmup.step_adapt.update(stats.accept_stat);
    warmup.n_done = i + 1;
}

}  // namespace

step_stats_t warmup_t::step(warmup_state_t& warmup, state_t& chain) const
{
    workspace_t work;
    return step(warmup, chain, work);
}

step_stats_t warmup_t::step(warmup_state_t& warmup, state_t& chain, workspace_t& work) const
{
    if (done(warmup)) {
        throw std::logic_error("warmup: all " + std::to_string(settings_.n_tune)
                               + " tuning iterations are done");
    }
    if (!may_call_target(warmup)) {
        // Only the kernel step can throw, and it leaves the chain as it was.
        const step_stats_t stats = kernel_.step(chain, work);
        after_step(warmup, chain, stats);
        return stats;
    }
    // A window's end also searches a step size, which calls the target
    // again: work on a copy and keep it only when everything succeeded.
    state_t next_chain = chain;
    const step_stats_t stats = kernel_.step(next_chain, work);
    after_step(warmup, next_chain, stats);
    chain = std::move(next_chain);
    return stats;
}

// Asked before the iteration is recorded, hence the + 1. Both step and after_step branch on it, so
// they agree on which iterations close a window.
bool warmup_t::may_call_target(const warmup_state_t& warmup) const
{
    return settings_.metric != metric_adapt_t::none && schedule_.is_slow_end(warmup.n_done + 1);
}

// If the step-size search throws, the warmup record is unchanged, but the chain may already hold
// the new metric: a caller must pass a copy or be able to go back, as step does with next_chain.
void warmup_t::after_step(warmup_state_t& warmup, state_t& chain, const step_stats_t& stats) const
{
    if (done(warmup)) {
        throw std::logic_error("warmup: all " + std::to_string(settings_.n_tune)
                               + " tuning iterations are done");
    }
    const bool last = warmup.n_done + 1 == settings_.n_tune;

    if (!may_call_target(warmup)) {
        record_step(settings_, schedule_, warmup, chain, stats);
        if (last) {
            finish(warmup, chain);
        }
        return;
    }

    warmup_state_t next_warmup = warmup;
    record_step(settings_, schedule_, next_warmup, chain, stats);

    // The order is fixed: the estimate reads the sums that reset_window clears, and the search
    // below must run under the new metric, since a step size suits only the metric it was found
    // for.
    chain.metric = estimate_metric(next_warmup, chain.metric);
    reset_window(next_warmup, chain.pos.size());
    const bool last_window = next_warmup.n_done == schedule_.slow_ends.back();
    // With restart_step_at_last_window off, the last window changes the metric but lets the
    // running step-size average carry on into the final buffer.
    if (!(last_window && !settings_.restart_step_at_last_window && next_warmup.step_adapt.n_iter > 0)) {
        // Start the search from the averaged step, steadier than the last iterate.
        if (next_warmup.step_adapt.n_iter > 0) {
            chain.step_size = next_warmup.step_adapt.final_step_size();
        }
        chain.step_size = kernel_.find_step_size(chain);
        next_warmup.step_adapt.restart(chain.step_size);
    }
    // Reached when term_buffer is 0, which puts the last window's end at n_tune.
    if (last) {
        finish(next_warmup, chain);
    }
    warmup = std::move(next_warmup);
}

void warmup_t::finish(warmup_state_t& warmup, state_t& chain)
{
    // Without a single update since the last restart (a last window that
    // ends the warmup), the searched step is all there is.
    if (warmup.step_adapt.n_iter > 0) {
        chain.step_size = warmup.step_adapt.finish();
    }
}

// Warmup draws are not stored, but their statistics are: n_tune 1000 and n_draws 500 give 500 rows
// and 1500 statistics, the warmup's first.
void run_chain(const kernel_t& kernel, const warmup_settings_t& settings, state_t& chain,
               const std::uint64_t n_draws, Mat_t& draws_out, std::vector<step_stats_t>* stats_out)
{
    const warmup_t warmup(kernel, settings);
    workspace_t work;
    warmup_state_t progress = warmup.start(chain);
    if (stats_out) {
        stats_out->clear();
        stats_out->reserve(static_cast<size_t>(settings.n_tune + n_draws));
    }
    while (!warmup.done(progress)) {
        const step_stats_t stats = warmup.step(progress, chain, work);
        if (stats_out) {
            stats_out->push_back(stats);
        }
    }
    draws_out.resize(static_cast<Eigen::Index>(n_draws), chain.pos.size());
    for (std::uint64_t k = 0; k < n_draws; ++k) {
        const step_stats_t stats = kernel.step(chain, work);
        draws_out.row(static_cast<Eigen::Index>(k)) = chain.pos.transpose();
        if (stats_out) {
            stats_out->push_back(stats);
        }
    }
}

}  // namespace nuts_multinomial
}  // namespace mcmc
