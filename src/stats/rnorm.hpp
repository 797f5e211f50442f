// Normal draws. A fresh distribution object per draw throws the polar
// method's partner value away, so each value is a pure function of the
// generator state at the call.
#pragma once

#include <limits>
#include <random>

#include "stats/runif.hpp"

namespace bmo {
namespace stats {
namespace internal {

inline bool norm_sanity_check(const double mu_par, const double sigma_par)
{
    if (any_nan(mu_par, sigma_par)) {
        return false;
    }
    return sigma_par >= 0.0;
}

inline double rnorm_compute(const double mu_par, const double sigma_par, mcmc::rand_engine_t& engine)
{
    if (!norm_sanity_check(mu_par, sigma_par)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    std::normal_distribution<double> norm_dist(0.0, 1.0);
    const double z = norm_dist(engine);
    return z * sigma_par + mu_par;
}

inline double rnorm_type_check(const double mu_par, const double sigma_par, mcmc::rand_engine_t& engine)
{
    return rnorm_compute(mu_par, sigma_par, engine);
}

}  // namespace internal

inline double rnorm(const double mu_par, const double sigma_par, mcmc::rand_engine_t& engine)
{
    return internal::rnorm_type_check(mu_par, sigma_par, engine);
}

namespace internal {

// n_vals standard normal values into vec_out(0 .. n_vals-1), index order.
// vec_out must already hold n_vals entries.
template <typename VecT>
inline void rnorm_vec_inplace(const size_t n_vals, mcmc::rand_engine_t& engine, VecT& vec_out)
{
    for (size_t i = 0; i < n_vals; ++i) {
        vec_out(static_cast<Eigen::Index>(i)) = rnorm(0.0, 1.0, engine);
    }
}

}  // namespace internal
}  // namespace stats
}  // namespace bmo
