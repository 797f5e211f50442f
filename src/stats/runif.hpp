// Uniform draws. A fresh distribution object per draw keeps every draw a pure
// function of the generator state: one generator output per uniform value.
#pragma once

#include <cmath>
#include <limits>
#include <random>

#include "misc/mcmc_options.hpp"

namespace bmo {

inline bool any_nan(const double x, const double y)
{
    return std::isnan(x) || std::isnan(y);
}

namespace stats {
namespace internal {

inline bool unif_sanity_check(const double a_par, const double b_par)
{
    if (any_nan(a_par, b_par)) {
        return false;
    }
    return a_par < b_par;
}

inline double runif_compute(const double a_par, const double b_par, mcmc::rand_engine_t& engine,
                            const bool skip_sanity_check)
{
    if (!skip_sanity_check && !unif_sanity_check(a_par, b_par)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    // Open at a_par: the draw is never exactly the lower end.
    const double a_par_adj = std::nextafter(a_par, b_par);
    std::uniform_real_distribution<double> unif_dist(a_par_adj, b_par);
    return unif_dist(engine);
}

inline double runif_type_check(const double a_par, const double b_par, mcmc::rand_engine_t& engine)
{
    return runif_compute(a_par, b_par, engine, false);
}

}  // namespace internal

inline double runif(const double a_par, const double b_par, mcmc::rand_engine_t& engine)
{
    return internal::runif_type_check(a_par, b_par, engine);
}

// The uniform draw on (0, 1) that every sampler uses.
inline double runif(mcmc::rand_engine_t& engine)
{
    return runif(0.0, 1.0, engine);
}

}  // namespace stats
}  // namespace bmo
