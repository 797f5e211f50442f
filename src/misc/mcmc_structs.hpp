// The engine's settings record: one block per sampler, the generator, bounds.
#pragma once

#include "misc/mcmc_options.hpp"

namespace mcmc {

// Reads one 32-bit value from the system's non-deterministic source.
size_t system_seed_value();

// Every block sets n_accept_draws to 0 so that no counter is ever read
// uninitialised, whoever creates the record.

struct aees_settings_t {
    size_t n_initial_draws = 1000;
    size_t n_burnin_draws = 1000;
    size_t n_keep_draws = 1000;
    int omp_n_threads = -1;
    fp_t par_scale = 1.0;
    Mat_t cov_mat;
    size_t n_rings = 5;
    fp_t ee_prob_par = 0.1;
    ColVec_t temper_vec;
};

struct de_settings_t {
    bool jumps = false;
    size_t n_pop = 100;
    size_t n_burnin_draws = 1000;
    size_t n_keep_draws = 1000;
    int omp_n_threads = -1;
    fp_t par_b = 0.0001;
    fp_t par_gamma = 1.0;
    fp_t par_gamma_jump = 2.0;
    ColVec_t initial_lb;
    ColVec_t initial_ub;
    size_t n_accept_draws = 0;
};

struct hmc_settings_t {
    size_t n_burnin_draws = 1000;
    size_t n_keep_draws = 1000;
    int omp_n_threads = -1;
    size_t n_leap_steps = 1;
    fp_t step_size = 1.0;
    Mat_t precond_mat;
    size_t n_accept_draws = 0;
};

struct nuts_settings_t {
    size_t n_burnin_draws = 1000;
    size_t n_keep_draws = 1000;
    int omp_n_threads = -1;
    size_t n_adapt_draws = 1000;
    fp_t target_accept_rate = 0.55;
    size_t max_tree_depth = 10;
    fp_t step_size = 1.0;
    fp_t gamma_val = 0.05;
    fp_t t0_val = 10.0;
    fp_t kappa_val = 0.75;
    Mat_t precond_mat;
    size_t n_accept_draws = 0;
};

struct rmhmc_settings_t {
    size_t n_burnin_draws = 1000;
    size_t n_keep_draws = 1000;
    int omp_n_threads = -1;
    size_t n_leap_steps = 1;
    fp_t step_size = 1.0;
    Mat_t precond_mat;
    size_t n_fp_steps = 5;
    size_t n_accept_draws = 0;
};

struct automala_settings_t {
    size_t n_burnin_draws = 1000;
    size_t n_keep_draws = 1000;
    size_t n_adapt_draws = 100;
    int omp_n_threads = -1;
    fp_t step_size = 1.0;
    Mat_t precond_mat;
    size_t n_accept_draws = 0;
};

struct mala_settings_t {
    size_t n_burnin_draws = 1000;
    size_t n_keep_draws = 1000;
    int omp_n_threads = -1;
    fp_t step_size = 1.0;
    Mat_t precond_mat;
    size_t n_accept_draws = 0;
};

struct rwmh_settings_t {
    size_t n_burnin_draws = 1000;
    size_t n_keep_draws = 1000;
    int omp_n_threads = -1;
    fp_t par_scale = 1.0;
    Mat_t cov_mat;
    size_t n_accept_draws = 0;
};

// Copies are deep (Eigen members and the generator are values), so a sampler
// that copies the record leaves the caller's generator untouched.
struct algo_settings_t {
    // Starts from the standard default seed whatever rng_seed_value holds:
    // the owner keeps the two in step.
    rand_engine_t rand_engine{};
    size_t rng_seed_value = system_seed_value();

    bool vals_bound = false;
    ColVec_t lower_bounds;
    ColVec_t upper_bounds;

    aees_settings_t aees_settings;
    de_settings_t de_settings;
    hmc_settings_t hmc_settings;
    nuts_settings_t nuts_settings;
    rmhmc_settings_t rmhmc_settings;
    automala_settings_t automala_settings;
    mala_settings_t mala_settings;
    rwmh_settings_t rwmh_settings;
};

}  // namespace mcmc
