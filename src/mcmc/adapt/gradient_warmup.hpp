// Warmup of the multinomial NUTS kernel with a metric estimated from the
// chain's draws and its gradients: a diagonal, a diagonal with a low-rank
// correction, or a choice among diagonal, low-rank and dense made from what
// the warmup has seen.
//
// Draws alone need many iterations before their variance says anything;
// gradients carry the same information from the other side (for a Gaussian,
// cov(grad) is the inverse of cov(x)), so the two together give a usable
// metric from a few dozen draws. That allows:
//
//   - a first metric from the first gradient alone (1/|g| per coordinate),
//     so a chain started far out in the tails, where the gradient is
//     enormous, takes steps of a sensible length at once;
//   - an early phase (the first 30% of warmup) whose metric, of the kind
//     asked for, is refreshed every 10 iterations from the last 10 to 20
//     draws, while the chain travels towards the typical set and its
//     scales change (a low-rank or dense fit uses the gradients too, so a
//     few draws already give the leading correlations, and the trajectories
//     of the rest of warmup are short);
//   - windows that then grow by half each time (80, 120, 180, ... draws),
//     each estimate taken from the draws of its window and the one before;
//   - a final 15% for the step size alone.
//
// Draws at which the chain did not move say nothing about the spread and are
// left out of the estimates, as are divergent draws of the early phase (the
// chain is then still finding its way). After every metric update but the
// last the step size is searched afresh and dual averaging restarts from
// it; after the last it goes on, averaging over more iterations.
//
// Everything lives in a gradient_warmup_state_t of plain numbers, saved with
// the chain, so a stopped run resumes exactly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mcmc/adapt/dual_averaging.hpp"
#include "mcmc/kernel.hpp"
#include "mcmc/nuts_multinomial.hpp"

namespace mcmc {
namespace nuts_multinomial {

// The metric kinds this warmup estimates.
enum class gradient_metric_t {
    diag,      // sqrt(var(x) / var(grad)) per coordinate
    low_rank,  // that diagonal with a low-rank correction
    automatic, // chosen at each window's end among diagonal, low-rank and dense
};

// When the metric is updated: after n_done iterations for each n_done in
// updates (ascending). Iterations [0, early_end) are the early phase;
// iterations from term_start on tune the step size only.
struct gradient_schedule_t {
    std::uint64_t n_tune = 0;
    std::uint64_t early_end = 0;
    std::uint64_t term_start = 0;
    std::vector<std::uint64_t> updates;

    bool is_update(std::uint64_t n_done) const;
    // Whether iteration i (0-based) contributes draws to the estimates.
    bool collects(std::uint64_t i) const { return i < term_start; }
    bool early(std::uint64_t i) const { return i < early_end; }
    // The largest number of draws any estimate can hold.
    std::uint64_t max_rows() const;
};

struct gradient_schedule_settings_t {
    double early_fraction = 0.3;
    double term_fraction = 0.15;
    std::uint64_t early_every = 10;
    std::uint64_t first_window = 80;
    double growth = 1.5;
};

// Below 20 iterations there are no updates: the first metric and the step
// size only. A window whose successor would not fit before term_start runs
// up to it instead.
gradient_schedule_t compute_gradient_schedule(std::uint64_t n_tune,
                                              const gradient_schedule_settings_t& s = {});

struct gradient_warmup_settings_t {
    std::uint64_t n_tune = 400;
    gradient_metric_t metric = gradient_metric_t::diag;
    gradient_schedule_settings_t schedule;
    dual_averaging_settings_t step_adapt;
    // Search the first step size (after setting the first metric) rather
    // than starting dual averaging from the chain's step as it is.
    bool find_initial_step = true;
    // The chain's metric at the start is kept (a warm start) instead of the
    // first metric from the gradient.
    bool keep_initial_metric = false;
    // Search the step and restart dual averaging after the last metric
    // update too, rather than going on with the running adaptation.
    bool restart_step_at_last_update = false;
    // Largest dimension at which the automatic choice considers a dense
    // metric.
    std::uint64_t max_dense_dim = 200;
};

// The warmup's progress. Draws and gradients since the update before last
// are kept: as running sums for the diagonal kind (O(d) memory), as rows
// for the others, whose fits need the draws themselves. Rows [0, n_rows)
// of draws and grads are in use; rows from split on came after the last
// update.
struct gradient_warmup_state_t {
    std::uint64_t n_done = 0;
    dual_averaging_t step_adapt;

    // diag: two running accumulators, since the update before last
    // ("both") and since the last ("recent").
    std::uint64_t both_n = 0;
    ColVec_t both_x_mean, both_x_m2, both_g_mean, both_g_m2;
    std::uint64_t recent_n = 0;
    ColVec_t recent_x_mean, recent_x_m2, recent_g_mean, recent_g_m2;

    // low-rank and automatic: the rows themselves.
    std::uint64_t n_rows = 0;
    std::uint64_t split = 0;
    Mat_t draws;
    Mat_t grads;

    // The kind of the chain's metric as last chosen ("diag", "low_rank",
    // "dense"), for the statistics.
    std::string chosen = "diag";
};

class gradient_warmup_t {
public:
    // Keeps a reference to the kernel, which must outlive the warmup.
    gradient_warmup_t(const kernel_t& kernel, const gradient_warmup_settings_t& settings);

    const gradient_warmup_settings_t& settings() const { return settings_; }
    const kernel_t& kernel() const { return kernel_; }
    const gradient_schedule_t& schedule() const { return schedule_; }

    // Sets the first metric from the chain's gradient (unless
    // keep_initial_metric), searches the first step (when
    // find_initial_step) and starts dual averaging.
    gradient_warmup_state_t start(state_t& chain) const;
    // The state of a warmup that start() began, without calling the target:
    // sized buffers and dual averaging from the chain's step.
    gradient_warmup_state_t fresh_state(const state_t& chain) const;

    bool done(const gradient_warmup_state_t& w) const { return w.n_done >= settings_.n_tune; }

    // After a kernel step whose report is stats. std::logic_error once done.
    // If the target throws (the step search after an update), the exception
    // propagates with the warmup state as before; the chain may be part-way
    // and the caller goes back to its copy.
    void after_step(gradient_warmup_state_t& w, state_t& chain, const step_stats_t& stats) const;
    bool may_call_target(const gradient_warmup_state_t& w) const;

private:
    void collect(gradient_warmup_state_t& w, const state_t& chain) const;
    // The metric for an update, or current when the draws give none.
    metric_t estimate(const gradient_warmup_state_t& w, const metric_t& current) const;
    void roll(gradient_warmup_state_t& w) const;
    bool stores_rows() const { return settings_.metric != gradient_metric_t::diag; }

    const kernel_t& kernel_;
    gradient_warmup_settings_t settings_;
    gradient_schedule_t schedule_;
};

}  // namespace nuts_multinomial
}  // namespace mcmc
