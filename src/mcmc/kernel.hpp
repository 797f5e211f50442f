// The shape every sampler kernel shares, so that a driver (the classic
// entry points, the multi-chain package) can run any of them one iteration at
// a time:
//
//   - a `state_t`: everything the chain needs to continue, as plain values
//     (position in the chain's own space, its log density and gradient where
//     the sampler keeps them, the generator, the adaptation state), so that
//     it can be copied, saved as numbers and restored;
//   - a kernel object built once per run from the settings and the target,
//     holding the per-run callables and matrices and nothing that changes;
//   - `state_t init(...)` and `step_stats_t step(state_t&)`, which advances
//     the state by exactly one iteration. Running n steps, stopping, and
//     running m more from the same state gives the stream of n + m steps.
#pragma once

#include <cstddef>
#include <limits>

#include "misc/mcmc_options.hpp"

namespace mcmc {

// One iteration's report. Fields a sampler has no use for keep their
// defaults (NaN energy, zero counts, false flags).
struct step_stats_t {
    bool accepted = false;      // the chain moved to a proposed state
    fp_t accept_stat = 0.0;     // acceptance probability, or NUTS's mean over the trajectory
    fp_t log_density = 0.0;     // log density at the state after the step (caller's space)
    fp_t step_size = 0.0;       // step size or scale this iteration used
    size_t n_grad_evals = 0;    // target evaluations that returned a gradient
    fp_t energy = std::numeric_limits<fp_t>::quiet_NaN();  // HMC, NUTS: total energy of the new state
    size_t n_steps = 0;         // HMC, NUTS: leapfrog steps
    bool diverging = false;     // HMC, NUTS: energy error above 1000
    size_t tree_depth = 0;      // NUTS
};

}  // namespace mcmc
