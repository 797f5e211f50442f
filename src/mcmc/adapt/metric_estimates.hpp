// Metric estimates from a window of draws and their gradients, for the
// multinomial NUTS warmup: a diagonal from the first gradient, a diagonal
// from draws and gradients, a low-rank corrected and a dense fit, a score of
// how well a metric preconditions held-out draws, and the choice between
// the three kinds.
//
// A window is two n x d matrices, X (draws) and G (gradients of the log
// density at them), one row per draw. Every function here is pure and
// deterministic: the same window gives the same metric, bit for bit.
//
// The fits minimise the sample Fisher divergence between the posterior and a
// Gaussian with the metric's covariance. For a Gaussian posterior with
// covariance C the gradients are g = -C^-1 (x - mu), and the covariance that
// matches both cov(x) = A and cov(g) = B is the matrix S with S B S = A, the
// geometric mean of A and B^-1; with exact draws and gradients and n > d it
// is C itself, from any number of draws. The fits first scale every
// coordinate by the diagonal fit, so that what is left to correct is close
// to the identity.
#pragma once

#include <cstdint>

#include "mcmc/metric.hpp"
#include "misc/mcmc_options.hpp"

namespace mcmc {
namespace adapt {

// The bounds of a first metric's entries, and of a diagonal fit's.
constexpr fp_t min_first_metric = 1e-100;
constexpr fp_t max_first_metric = 1e100;
constexpr fp_t min_fisher_diag = 1e-20;
constexpr fp_t max_fisher_diag = 1e20;

// The inverse mass diagonal to start from, before any draw: 1/|g_i| from the
// gradient at the start point (the scale of a Gaussian whose gradient there
// has unit length in every coordinate), within [min_first_metric,
// max_first_metric]; a zero or non-finite entry gives 1.
ColVec_t first_metric_from_gradient(const ColVec_t& grad);

// The diagonal inverse mass sqrt(var(x_i) / var(g_i)), from per-coordinate
// variances of n draws and of their gradients (any common divisor: it
// cancels). Exact for a Gaussian with independent coordinates from two
// draws, so no shrinkage towards a prior value is applied; instead:
//   - n < 2 (no spread to measure) gives all ones;
//   - a coordinate whose draws never moved (variance 0 or not finite) but
//     whose gradient varied gives 1/var(g_i), one whose gradient never
//     varied gives var(x_i), one with neither gives 1 (for a Gaussian
//     coordinate each of these is its variance too);
//   - every entry is then brought within [min_fisher_diag, max_fisher_diag].
// std::invalid_argument when the two sizes differ.
ColVec_t fisher_diag(const ColVec_t& var_draws, const ColVec_t& var_grads, std::uint64_t n);
// The same from the window itself (population variances of the columns).
// std::invalid_argument when X and G differ in shape.
ColVec_t fisher_diag(const Mat_t& X, const Mat_t& G);

struct low_rank_options_t {
    // Added to both covariances in the scaled space: shrinks the fit towards
    // the diagonal one where the window holds little information (directions
    // the draws or the gradients hardly explored). >= 0 and finite.
    fp_t gamma = 1e-5;
    // Directions whose fitted variance (relative to the diagonal fit) lies
    // in [1/threshold, threshold] are left to the diagonal. >= 1.
    fp_t threshold = 2.0;
    // At most this many directions, the ones furthest from 1 on the log
    // scale. >= 0.
    Eigen::Index max_rank = 20;
    // The subspace of the fit: the left singular vectors of [Xs' Gs'] whose
    // singular value exceeds basis_tol times the largest. In [0, 1).
    fp_t basis_tol = 1e-10;
};

// The low-rank fit: D = fisher_diag(X, G); draws and gradients centred and
// scaled (Xs = (X - mean) D^-1/2, Gs = (G - mean) D^1/2); Q an orthonormal
// basis of the span of their rows; in that subspace A = cov(Xs Q) + gamma I
// and B = cov(Gs Q) + gamma I, T with T B T = A, and its eigenvectors Y whose
// eigenvalues fall outside the band (at most max_rank). Returns
// metric_t::low_rank(D, Q Y, those eigenvalues); with none outside the band
// it is the diagonal fit with k = 0. Needs n >= 2 rows; fewer give the
// diagonal fit's fallback (all ones) with k = 0. std::invalid_argument when
// X and G differ in shape, are empty, or an option is out of range.
metric_t fit_low_rank(const Mat_t& X, const Mat_t& G,
                      const low_rank_options_t& opt = low_rank_options_t());

// The same fit in the whole space, untruncated: D^1/2 T D^1/2 with A, B the
// d x d covariances plus gamma I, as metric_t::dense (exactly symmetric,
// positive definite). Should a Cholesky factor of it fail (scales beyond the
// range of a double), the diagonal fit is returned as a dense matrix.
metric_t fit_dense(const Mat_t& X, const Mat_t& G, fp_t gamma = 1e-5);

// How badly conditioned the window still is under metric m: with M^-1 = L
// L', y = L^-1 x and h = L' g, log lambda_max(cov(y)) + log
// lambda_max(cov(h)). For a Gaussian posterior with covariance C this
// estimates log cond(L^-1 C L^-T), which is 0 for m = C. From n x n Gram
// matrices when n < d. +inf when the draws or gradients have no spread.
// Any kind with an inverse mass (not a metric given by its mass factor).
// std::invalid_argument for fewer than 2 rows or shapes that do not match m.
fp_t metric_score(const metric_t& m, const Mat_t& X, const Mat_t& G);

struct choice_options_t {
    low_rank_options_t low_rank;
    fp_t dense_gamma = 1e-5;
    // The dense fit is a candidate for d <= max_dense_dim and n >=
    // dense_draws_per_dim * d: at the default each half the choice fits on
    // has at least d draws.
    Eigen::Index max_dense_dim = 200;
    fp_t dense_draws_per_dim = 2.0;
    // A richer kind must score lower by this much (log 1.2) to be chosen
    // over a simpler one. >= 0.
    fp_t margin = 0.18232155679395462;
};

struct metric_choice_t {
    metric_kind_t kind = metric_kind_t::diag;  // diag, low_rank or dense
    metric_t metric;                           // that kind refit on every row
    // The candidates' scores, each averaged over fitting on one half of the
    // rows and scoring on the other; NaN for one not tried.
    fp_t diag_score = 0.0;
    fp_t low_rank_score = 0.0;
    fp_t dense_score = 0.0;
};

// The choice between the diagonal, low-rank and (where allowed) dense fits:
// each is fitted on the first half of the rows and scored on the second, and
// the other way round; the scores are averaged, and the simplest kind wins
// unless a richer one scores lower by opt.margin (diag < low_rank < dense).
// Deterministic. Fewer than 4 rows: the diagonal fit, every score NaN. A
// low-rank choice whose refit on every row keeps no direction is reported as
// the diagonal fit. std::invalid_argument as for the fits.
metric_choice_t choose_metric(const Mat_t& X, const Mat_t& G,
                              const choice_options_t& opt = choice_options_t());

}  // namespace adapt
}  // namespace mcmc
