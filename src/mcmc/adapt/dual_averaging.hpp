// Dual-averaging step-size adaptation: drives a sampler's mean acceptance
// statistic towards a target by moving the log step size against the running
// mean of (target - statistic), and keeps a weighted average of the log step
// sizes visited, which is the step to use once adaptation ends (the raw
// iterate keeps oscillating; the average settles).
//
// Every field is a plain number and public, so a sampler can save and
// restore the record as it is, and a sampler with its own bookkeeping (for
// instance one that counts an iteration without updating) can drive the
// fields directly. The update's expressions and their order are fixed:
// samplers that share this record give the same step sizes bit for bit.
#pragma once

#include <cmath>
#include <cstdint>

#include "misc/mcmc_options.hpp"

namespace mcmc {

// What a dual averaging aims at and how fast it moves.
struct dual_averaging_settings_t {
    fp_t target_stat = 0.8;  // the acceptance statistic aimed at
    fp_t gamma = 0.05;       // how far the iterate may move from mu
    fp_t t0 = 10.0;          // damps the first iterations
    fp_t kappa = 0.75;       // decay of the averaging weight, in (0.5, 1]
};

// Refuses settings an adaptation cannot run with: std::invalid_argument
// naming the setting as users know it (target_accept in (0, 1), gamma
// finite and positive, t0 finite and not negative, kappa in (0.5, 1]).
void check_dual_averaging(const dual_averaging_settings_t& settings);

struct dual_averaging_t : dual_averaging_settings_t {
    // state
    fp_t mu = 0.0;            // log of ten times the step at the last restart
    fp_t h = 0.0;             // running mean of (target_stat - statistic)
    fp_t log_step = 0.0;      // the current iterate
    fp_t log_step_bar = 0.0;  // the averaged iterate
    std::uint64_t n_iter = 0; // updates since the last restart

    dual_averaging_t() = default;
    dual_averaging_t(const fp_t target_stat_inp, const fp_t step_size)
    {
        target_stat = target_stat_inp;
        restart(step_size);
    }
    dual_averaging_t(const dual_averaging_settings_t& settings, const fp_t step_size)
        : dual_averaging_settings_t(settings)
    {
        restart(step_size);
    }

    // Starts afresh around step_size (a new run, or a new metric whose scale
    // differs from the old one): the iterate shrinks towards ten times that
    // step, whose larger trials are cheap to reject.
    void restart(const fp_t step_size)
    {
        mu = std::log(10 * step_size);
        h = 0.0;
        log_step = std::log(step_size);
        log_step_bar = 0.0;
        n_iter = 0;
    }

    // One adaptation iteration with acceptance statistic `stat`; returns the
    // step size for the next iteration.
    fp_t update(const fp_t stat)
    {
        ++n_iter;
        const fp_t m = static_cast<fp_t>(n_iter);
        h = h + ((target_stat - stat) - h) * 1.0 / (m + t0);
        log_step = mu - (std::sqrt(m) * h) / gamma;
        const fp_t w = std::pow(m, -kappa);
        log_step_bar = w * log_step + (1.0 - w) * log_step_bar;
        return std::exp(log_step);
    }

    // The step size the current iterate gives.
    fp_t current_step_size() const { return std::exp(log_step); }

    // The averaged step size: what to sample with once adaptation ends.
    fp_t final_step_size() const { return std::exp(log_step_bar); }

    // Ends adaptation: the iterate becomes the averaged one.
    fp_t finish()
    {
        log_step = log_step_bar;
        return std::exp(log_step_bar);
    }
};

}  // namespace mcmc
