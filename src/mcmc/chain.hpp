// One Markov chain of any sampler together with its warmup, run a number of
// iterations at a time, and saved to and restored from plain named values.
//
// This is what a multi-chain driver holds per chain: it creates a chain from
// a method, a start point and a seed, runs it in chunks (each chunk given the
// target afresh, so the target never has to live inside the chain), and
// saves the chain between chunks. A chain saved after k iterations and
// restored continues with exactly the stream of an uninterrupted run.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mcmc/chain_record.hpp"
#include "mcmc/kernel.hpp"
#include "misc/mcmc_options.hpp"

namespace mcmc {

class metric_t;

// The diagonal of a metric's inverse mass matrix, whatever its kind, in O(d)
// for the kinds that keep their matrix (a dense one's stored diagonal).
ColVec_t inv_mass_diagonal(const metric_t& metric);

class chain_t {
public:
    // Names of the statistics columns that run() writes, in order.
    static const std::vector<std::string>& stat_names();

    // A chain at x0 that has run no iteration; the target is first called in
    // the first run(). std::invalid_argument for an unknown method, an empty
    // or non-finite x0, or settings out of range.
    static std::unique_ptr<chain_t> create(const chain_config_t& config, const ColVec_t& x0,
                                           std::uint64_t seed);
    // A chain from save(); std::invalid_argument naming the field for a
    // missing field, a field of the wrong type or a value out of range.
    static std::unique_ptr<chain_t> restore(const chain_record_t& record);
    // A chain at x0 that goes on from an earlier chain's adaptation: it
    // starts with the step size and metric of `earlier` (a record of save(),
    // or its part that adaptation() gives), whatever their kind, instead of
    // the identity metric and a step of its own; config.step_size is not
    // read. A warmup (config.tune > 0) searches the step from the earlier
    // one and goes on adapting from there; with none the chain keeps both as
    // they are. The chain is otherwise as create() makes it, with its own
    // seed, and saves and restores like any other. std::invalid_argument as
    // create(), for a method that keeps no metric, and naming the field for
    // an earlier adaptation that is missing or of another dimension.
    static std::unique_ptr<chain_t> warm_start(const chain_record_t& earlier,
                                               const chain_config_t& config, const ColVec_t& x0,
                                               std::uint64_t seed);

    virtual ~chain_t() = default;
    // A chain's kernel calls back into the chain object: it stays where it
    // was made.
    chain_t(const chain_t&) = delete;
    chain_t& operator=(const chain_t&) = delete;

    virtual chain_record_t save() const = 0;
    // What warm_start() reads of this chain: its position, step size and
    // metric (for a warm-started chain that has not run: the ones it starts
    // with), under the names save() gives them. Empty when there is nothing
    // to start from: a chain that has not started, or of a method without a
    // metric.
    virtual chain_record_t adaptation() const = 0;

    // For a chain that has started: the log density its state holds and the
    // target's value (one value-only call) at its position, both in the
    // caller's space, so a restored chain can be held to the target it is
    // run on. Nothing for a chain that has not started.
    virtual std::optional<std::pair<fp_t, fp_t>> recheck_log_density(
        const grad_log_kernel_t& target, void* target_data) const = 0;

    // Runs up to n_iter iterations of the target. Row k of draws_out
    // (row-major, n_iter x n_params) receives the position after iteration k
    // in the caller's space, row k of stats_out (row-major, n_iter x
    // stat_names().size()) its statistics. An exception (from the target, or
    // a stop request through poll_interrupt) ends the run early and
    // propagates; the chain is then as after its last completed iteration,
    // and n_done() counts the rows written.
    //
    // metric_out, when not null (row-major, n_iter x n_params), receives in
    // row k the diagonal of the inverse mass matrix after iteration k, so a
    // caller can follow the warmup's metric; only the multinomial NUTS
    // ("nuts", "nuts-local") has one, other methods write NaN rows.
    //
    // divergence_out, when not null (row-major, n_iter x n_params), receives
    // in row k where iteration k's divergence started, in the caller's
    // space, and a row of NaN when the iteration did not diverge: for the
    // multinomial NUTS the position the diverging leapfrog step left from,
    // for the other methods that can diverge the iteration's start.
    //
    // A bounded chain (config.lower_bounds, upper_bounds) writes its draws
    // and divergence starts in the caller's space all the same, and, when
    // unconstrained_out is not null (row-major, n_iter x n_params), its
    // position in the unbounded space it moves in; the metric is that
    // space's. The lp statistic is the density the chain runs on: the
    // target's plus the log-Jacobian. For an unbounded chain
    // unconstrained_out receives the draws again.
    virtual void run(size_t n_iter, const grad_log_kernel_t& target, void* target_data,
                     fp_t* draws_out, fp_t* stats_out, fp_t* metric_out = nullptr,
                     fp_t* divergence_out = nullptr, fp_t* unconstrained_out = nullptr) = 0;

    // Rows written by the last run().
    size_t n_done() const { return n_done_; }
    // Iterations since the chain was created, warmup included.
    std::uint64_t iteration() const { return iteration_; }
    Eigen::Index n_params() const { return n_params_; }
    const chain_config_t& config() const { return config_; }

    // For a bounded chain: the density it runs on at t of its unbounded
    // space, the target at x = T(t) plus log|dx/dt|, and its gradient in t
    // (the target's mapped by the chain rule, plus the log-Jacobian's) when
    // grad_out is not null. Where T(t) rounds onto or beyond a bound (|t|
    // above about 36) the density is -inf, the gradient 0, and the target
    // is not called. A target gradient that is not finite where the
    // log density is refused as run() refuses it, at x.
    fp_t bounded_target(const grad_log_kernel_t& target, void* target_data, const ColVec_t& t,
                        ColVec_t* grad_out) const;

protected:
    // Bounds, when the config has them, are checked against n_params.
    chain_t(chain_config_t config, Eigen::Index n_params);

    void write_stats(const step_stats_t& stats, fp_t* row) const;

    // A chain builds its kernel once, on a target that forwards to the one
    // handed to the current run(), so that a run costs no rebuilding of
    // matrix factorisations. run_target_scope_t sets that target for the
    // length of a run.
    //
    // Every target call of every method passes here, so this is where a
    // gradient that is not finite at a point whose log density is finite is
    // refused (std::invalid_argument naming the point and the entry): a
    // kernel would otherwise reject every move from there, or count it a
    // divergence, and the chain would stay put without a word. A log density
    // of -inf or NaN marks a point outside the support, whose gradient does
    // not matter.
    //
    // A bounded chain's kernel moves in the unbounded space: the target it
    // is built on maps each point t to x = T(t) and gives
    // log p(x) + log|dx/dt|, with the gradient by the chain rule.
    grad_log_kernel_t run_target()
    {
        if (config_.bounded()) {
            return [this](const ColVec_t& t, ColVec_t* grad_out, void*) {
                return bounded_target(*run_target_, run_target_data_, t, grad_out);
            };
        }
        return [this](const ColVec_t& x, ColVec_t* grad_out, void*) {
            const fp_t log_density = (*run_target_)(x, grad_out, run_target_data_);
            if (grad_out != nullptr && std::isfinite(log_density) && !grad_out->allFinite()) {
                refuse_gradient(x, *grad_out, log_density);
            }
            return log_density;
        };
    }
    // Whether every bounded coordinate of x (caller's space) lies strictly
    // inside its bounds.
    bool strictly_inside(const ColVec_t& x) const;
    // A point of the chain's space, in place, mapped to the caller's (for a
    // bounded chain; nothing otherwise).
    void to_caller_space(fp_t* row) const;
    // The chain's space point for a start in the caller's space.
    ColVec_t to_chain_space(const ColVec_t& x) const;
    class run_target_scope_t {
    public:
        run_target_scope_t(chain_t& chain, const grad_log_kernel_t& target, void* target_data)
            : chain_(chain)
        {
            chain_.run_target_ = &target;
            chain_.run_target_data_ = target_data;
        }
        ~run_target_scope_t()
        {
            chain_.run_target_ = nullptr;
            chain_.run_target_data_ = nullptr;
        }
        run_target_scope_t(const run_target_scope_t&) = delete;
        run_target_scope_t& operator=(const run_target_scope_t&) = delete;

    private:
        chain_t& chain_;
    };

    chain_config_t config_;
    Eigen::Index n_params_;
    std::uint64_t iteration_ = 0;
    size_t n_done_ = 0;

private:
    [[noreturn]] static void refuse_gradient(const ColVec_t& x, const ColVec_t& grad,
                                             fp_t log_density);

    const grad_log_kernel_t* run_target_ = nullptr;
    void* run_target_data_ = nullptr;
    // A bounded chain's bound kinds (misc/determine_bounds_type.hpp), and
    // work vectors so that a target call does not allocate: one call at a
    // time per chain.
    ColVecInt_t bounds_type_;
    mutable ColVec_t bound_x_;
    mutable ColVec_t bound_grad_;
    mutable ColVec_t bound_diag_;
    mutable ColVec_t bound_jac_grad_;
};

// Refuses (std::invalid_argument) bounds that a chain of x0's length cannot
// run with: bound vectors of another length, a NaN bound, a pair not in
// order (low < high), and a start x0 that is not strictly inside its bounds.
void check_bounds(const chain_config_t& config, const ColVec_t& x0);

}  // namespace mcmc
