// Gaussian targets with exact draws, chains of the multinomial NUTS kernel,
// and effective sample sizes, shared by the kernel and warmup tests. The
// definitions are compiled once, in gauss_targets.cpp.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "mcmc/nuts_multinomial.hpp"
#include "sampler_test_support.hpp"

namespace quorvel_test {

namespace mn = mcmc::nuts_multinomial;

// N(mu, cov) with its log density, gradient and exact draws.
struct gauss_t {
    ColVec_t mu;
    Mat_t cov;

    Eigen::Index size() const { return mu.size(); }

    target_t target() const;

    // mu + L z with L L' = cov, from a generator of the test's own.
    ColVec_t draw(mcmc::rand_engine_t& eng) const;

    ColVec_t sd() const;
};

// Independent coordinates with standard deviations lo .. hi, evenly spaced
// on the log scale.
gauss_t scaled_gauss(Eigen::Index dim, fp_t lo, fp_t hi);

// Correlation rho^|i - j| (as in an AR(1) series) with standard deviations
// sd, and a mean away from the origin.
gauss_t correlated_gauss(const ColVec_t& sd, fp_t rho);

// The metric of a kind with the given inverse mass (its diagonal for diag).
mcmc::metric_t make_metric(mcmc::metric_kind_t kind, const Mat_t& inv_mass);

// Effective sample size of a series from batch means: the variance of the
// series over the squared standard error of its mean. A simple stand-in for
// the autocorrelation-based estimators of the Python tools; with batches
// much longer than the autocorrelation it agrees with them closely.
fp_t batch_means_ess(const std::vector<fp_t>& series, size_t n_batches);

std::vector<fp_t> column(const Mat_t& draws, Eigen::Index j);

// Fails naming the largest |z| when any exceeds the bound.
::testing::AssertionResult z_scores_within(const std::vector<fp_t>& z, fp_t bound);

}  // namespace quorvel_test
