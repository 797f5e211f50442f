/*
 * Turns a window of draws X and gradients G, one row per draw, into an inverse-mass metric:
 * diagonal, diagonal with a low-rank correction, or dense. The diagonal fit comes first; the
 * richer fits centre and scale the window by it, then take a matrix geometric mean of the two
 * covariances to find what the diagonal missed. To choose a kind, candidates fitted on one half of
 * the window are scored on the other, and the winner is refitted on the whole. The functions hold
 * no state between calls, and bad input ends in std::invalid_argument, which the warmup's
 * estimate() answers by keeping its current metric.
 */
#include "mcmc/adapt/metric_estimates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace mcmc {
namespace adapt {

namespace {

// Marks a score that was not computed. Comparisons with it are false, so it cannot win a choice.
constexpr fp_t nan_v = std::numeric_limits<fp_t>::quiet_NaN();

[[noreturn]] void refuse(const std::string& what)
{
    throw std::invalid_argument("metric estimate: " + what);
}

// Rows are not checked here: zero or one draw is legal for the fits, which then return unit
// scales, while metric_score refuses it.
void check_window(const Mat_t& X, const Mat_t& G)
{
    if (X.rows() != G.rows() || X.cols() != G.cols()) {
        refuse("the draws are " + std::to_string(X.rows()) + " x " + std::to_string(X.cols())
               + " but the gradients " + std::to_string(G.rows()) + " x "
               + std::to_string(G.cols()));
    }
    if (X.cols() == 0) {
        refuse("the window has no coordinates");
    }
}

void check_options(const low_rank_options_t& opt)
{
    if (!(std::isfinite(opt.gamma) && opt.gamma >= 0.0)) {
        refuse("gamma must be finite and >= 0, got " + std::to_string(opt.gamma));
    }
    // The band of eigenvalues left uncorrected is [1/threshold, threshold], which would be empty
    // below 1.
    if (!(std::isfinite(opt.threshold) && opt.threshold >= 1.0)) {
        refuse("threshold must be finite and >= 1, got " + std::to_string(opt.threshold));
    }
    if (opt.max_rank < 0) {
        refuse("max_rank must be >= 0, got " + std::to_string(opt.max_rank));
    }
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(opt.basis_tol >= 0.0 && opt.basis_tol < 1.0)) {
        refuse("basis_tol must be in [0, 1), got " + std::to_string(opt.basis_tol));
    }
}

Mat_t centred(const Mat_t& M)
{
    const RowVec_t mean = M.colwise().mean();
    return M.rowwise() - mean;
}

// The divisor is n, as in regularised_cov. It cancels in the ratio of variances and matters only
// where fisher_diag has one usable side.
ColVec_t column_variances(const Mat_t& M)
{
    const Mat_t c = centred(M);
    return c.colwise().squaredNorm().transpose() / static_cast<fp_t>(M.rows());
}

// The window centred and scaled by the diagonal fit: Xs = (X - mean) D^-1/2,
// Gs = (G - mean) D^1/2.
struct scaled_window_t {
    ColVec_t diag;
    Mat_t xs;
    Mat_t gs;
};

// Needs at least 2 rows. Unless D was clamped or one side had no spread, a coordinate has the same
// variance sqrt(vx vg) in xs and gs: with vx = 4 and vg = 1, D = 2 and both become 2. What remains
// to fit is then correlation, with 1 meaning that the diagonal is already right.
scaled_window_t scaled_window(const Mat_t& X, const Mat_t& G)
{
    scaled_window_t w;
    w.diag = fisher_diag(X, G);
    const ColVec_t sd = w.diag.cwiseSqrt();
    w.xs = centred(X) * sd.cwiseInverse().asDiagonal();
    w.gs = centred(G) * sd.asDiagonal();
    return w;
}

// V diag(f(e)) V' for a symmetric matrix with eigenpairs (e, V).
template <class F>
Mat_t spectral(const Eigen::SelfAdjointEigenSolver<Mat_t>& eig, F f)
{
    ColVec_t e = eig.eigenvalues();
    for (Eigen::Index i = 0; i < e.size(); ++i) {
        e(i) = f(e(i));
    }
    return eig.eigenvectors() * e.asDiagonal() * eig.eigenvectors().transpose();
}

// Rounding leaves products such as B A B slightly asymmetric, while the eigensolver reads one
// triangle only and assumes the other matches.
Mat_t symmetric_part(const Mat_t& M)
{
    return 0.5 * (M + M.transpose());
}

// The geometric mean of A and B^-1, both symmetric positive definite: the
// one symmetric positive definite T with T B T = A,
//   T = B^-1/2 (B^1/2 A B^1/2)^1/2 B^-1/2.
// Eigenvalues are held above a floor relative to the largest so that
// rounding never leaves a negative one.
Mat_t spd_mean(const Mat_t& A, const Mat_t& B)
{
    // In one dimension this is sqrt(A / B): A = 4 and B = 0.25 give b_half = 0.5, an inner product
    // of 1, and T = 2 * 1 * 2 = 4.
    const Eigen::SelfAdjointEigenSolver<Mat_t> eb(B);
    // The added smallest normal number keeps the floor positive even when B is zero, so the
    // inverse root below never divides by zero.
    const fp_t b_floor = std::max(eb.eigenvalues().maxCoeff(), 0.0) * 1e-14
                         + std::numeric_limits<fp_t>::min();
    const Mat_t b_half = spectral(eb, [&](fp_t v) { return std::sqrt(std::max(v, b_floor)); });
    const Mat_t b_inv_half =
        spectral(eb, [&](fp_t v) { return 1.0 / std::sqrt(std::max(v, b_floor)); });
    const Eigen::SelfAdjointEigenSolver<Mat_t> em(symmetric_part(b_half * A * b_half));
    const fp_t m_floor = std::max(em.eigenvalues().maxCoeff(), 0.0) * 1e-14
                         + std::numeric_limits<fp_t>::min();
    const Mat_t m_half = spectral(em, [&](fp_t v) { return std::sqrt(std::max(v, m_floor)); });
    return symmetric_part(b_inv_half * m_half * b_inv_half);
}

// The covariance (divisor n) of the rows of a centred matrix, plus gamma I.
Mat_t regularised_cov(const Mat_t& rows_centred, const fp_t gamma)
{
    Mat_t c = rows_centred.transpose() * rows_centred / static_cast<fp_t>(rows_centred.rows());
    c = symmetric_part(c);
    // The window is already scaled, so one gamma weighs equally on every direction. Added to both
    // covariances, it pulls directions with little data towards 1: variances 3 and 0 with gamma =
    // 1 give sqrt(4 / 1) = 2 instead of a blow-up.
    c.diagonal().array() += gamma;
    return c;
}

// The largest eigenvalue of the covariance of the rows of Y, from whichever
// of the two Gram matrices is smaller.
fp_t top_variance(const Mat_t& Y)
{
    // C C' and C' C share their nonzero eigenvalues, so 10 draws in 200 dimensions need a 10 x 10
    // problem, not 200 x 200. At least 2 rows are required, since the divisor is n - 1.
    const Mat_t c = centred(Y);
    const fp_t denom = static_cast<fp_t>(Y.rows() - 1);
    const Mat_t gram = c.rows() < c.cols() ? Mat_t(c * c.transpose() / denom)
                                           : Mat_t(c.transpose() * c / denom);
    const Eigen::SelfAdjointEigenSolver<Mat_t> eig(symmetric_part(gram), Eigen::EigenvaluesOnly);
    return eig.eigenvalues().maxCoeff();
}

// Rows times (I + U diag(coef) U'), U orthonormal: R + (R U) diag(coef) U'.
Mat_t low_rank_apply(const Mat_t& R, const Mat_t& U, const ColVec_t& coef)
{
    // Multiplying through U costs rows * d * k and never forms a d x d matrix; with no columns
    // there is nothing to correct.
    if (U.cols() == 0) {
        return R;
    }
    return R + (R * U) * coef.asDiagonal() * U.transpose();
}

Mat_t rows(const Mat_t& M, const Eigen::Index first, const Eigen::Index count)
{
    return M.middleRows(first, count);
}

}  // namespace

// ---------------------------------------------------------------------------
// diagonals

ColVec_t first_metric_from_gradient(const ColVec_t& grad)
{
    ColVec_t out(grad.size());
    for (Eigen::Index i = 0; i < grad.size(); ++i) {
        const fp_t a = std::abs(grad(i));
        // A gradient of -50 gives 0.02 before clamping. Zero, infinite or NaN entries carry no
        // scale and fall back to 1 rather than to a bound.
        out(i) = std::isfinite(a) && a > 0.0
                     ? std::min(std::max(1.0 / a, min_first_metric), max_first_metric)
                     : 1.0;
    }
    return out;
}

// Works per coordinate from variances sharing one divisor. The count n serves only to return ones
// when there are fewer than 2 draws, whose variances mean nothing.
ColVec_t fisher_diag(const ColVec_t& var_draws, const ColVec_t& var_grads, const std::uint64_t n)
{
    if (var_draws.size() != var_grads.size()) {
        refuse("there are " + std::to_string(var_draws.size()) + " draw variances but "
               + std::to_string(var_grads.size()) + " gradient variances");
    }
    const Eigen::Index d = var_draws.size();
    ColVec_t out = ColVec_t::Ones(d);
    if (n < 2) {
        return out;
    }
    for (Eigen::Index i = 0; i < d; ++i) {
        const fp_t vx = var_draws(i);
        const fp_t vg = var_grads(i);
        const bool x_ok = std::isfinite(vx) && vx > 0.0;
        const bool g_ok = std::isfinite(vg) && vg > 0.0;
        fp_t v = 1.0;
        // With both sides usable, vx = 9 and vg = 4 give 3 / 2 = 1.5. With one side only, the
        // Gaussian relation var(grad) = 1 / var(x) stands in: 1 / vg, or vx itself. With neither,
        // the scale stays 1.
        if (x_ok && g_ok) {
            // Two roots rather than the root of a quotient that may overflow.
            v = std::sqrt(vx) / std::sqrt(vg);
        } else if (g_ok) {
            v = 1.0 / vg;
        } else if (x_ok) {
            v = vx;
        }
        // A tiny vg can make the quotient overflow to infinity, which lands on the upper bound
        // instead of falling back to 1.
        out(i) = std::isfinite(v) ? std::min(std::max(v, min_fisher_diag), max_fisher_diag)
                                  : (v > 0.0 ? max_fisher_diag : 1.0);
    }
    return out;
}

ColVec_t fisher_diag(const Mat_t& X, const Mat_t& G)
{
    check_window(X, G);
    if (X.rows() < 2) {
        return ColVec_t::Ones(X.cols());
    }
    return fisher_diag(column_variances(X), column_variances(G),
                       static_cast<std::uint64_t>(X.rows()));
}

// ---------------------------------------------------------------------------
// fits

metric_t fit_low_rank(const Mat_t& X, const Mat_t& G, const low_rank_options_t& opt)
{
    // Fits the diagonal, then works in the subspace spanned by the scaled window, so the
    // eigenproblem grows with the number of draws and not with d: 20 draws in 1000 dimensions give
    // T at most 40 x 40. A result with zero columns means that the diagonal alone suffices.
    check_window(X, G);
    check_options(opt);
    const Eigen::Index d = X.cols();
    const Eigen::Index n = X.rows();
    if (n < 2) {
        return metric_t::low_rank(ColVec_t::Ones(d), Mat_t(d, 0), ColVec_t(0));
    }
    const scaled_window_t w = scaled_window(X, G);

    // The subspace the window spans. Outside it neither the draws nor the
    // gradients say anything beyond the diagonal fit.
    Mat_t both(d, 2 * n);
    both << w.xs.transpose(), w.gs.transpose();
    Mat_t basis(d, 0);
    // Non-finite entries would spoil the decomposition; skipping it leaves the basis empty and the
    // result purely diagonal.
    if (both.allFinite()) {
        const Eigen::BDCSVD<Mat_t> svd(both, Eigen::ComputeThinU);
        const ColVec_t& sv = svd.singularValues();
        Eigen::Index r = 0;
        // Singular values come in decreasing order, so the loop can stop at the first small one. A
        // leading value of zero means that nothing varied, and the rank stays 0.
        if (sv.size() > 0 && sv(0) > 0.0) {
            while (r < sv.size() && sv(r) > opt.basis_tol * sv(0)) {
                ++r;
            }
        }
        basis = svd.matrixU().leftCols(r);
    }
    const Eigen::Index r = basis.cols();
    if (r == 0) {
        return metric_t::low_rank(w.diag, Mat_t(d, 0), ColVec_t(0));
    }

    // Projecting centred rows keeps them centred, as regularised_cov expects. An eigenvalue of T
    // is the factor by which the diagonal fit misjudges the variance along that direction.
    const Mat_t T = spd_mean(regularised_cov(w.xs * basis, opt.gamma),
                             regularised_cov(w.gs * basis, opt.gamma));
    const Eigen::SelfAdjointEigenSolver<Mat_t> eig(T);
    const ColVec_t& vals = eig.eigenvalues();

    // The directions outside the band, furthest from 1 first; ties in the
    // order of the eigensolver, so the result is deterministic.
    std::vector<Eigen::Index> keep;
    for (Eigen::Index j = 0; j < r; ++j) {
        const fp_t v = vals(j);
        // With threshold 2, eigenvalues 3 and 0.4 are kept and 1.5 is dropped. The product form
        // tests v < 1 / threshold.
        if (std::isfinite(v) && v > 0.0 && (v > opt.threshold || v * opt.threshold < 1.0)) {
            keep.push_back(j);
        }
    }
    // Distance is measured on the log scale so that shrinking and stretching count alike: 0.25
    // (1.39) comes before 3 (1.10).
    std::stable_sort(keep.begin(), keep.end(), [&](Eigen::Index a, Eigen::Index b) {
        return std::abs(std::log(vals(a))) > std::abs(std::log(vals(b)));
    });
    // The cut must follow the sort, or it would drop strong directions. A max_rank of 0 leaves the
    // diagonal.
    if (static_cast<Eigen::Index>(keep.size()) > opt.max_rank) {
        keep.resize(static_cast<size_t>(opt.max_rank));
    }
    const Eigen::Index k = static_cast<Eigen::Index>(keep.size());
    Mat_t inner(r, k);
    ColVec_t values(k);
    for (Eigen::Index j = 0; j < k; ++j) {
        inner.col(j) = eig.eigenvectors().col(keep[static_cast<size_t>(j)]);
        values(j) = vals(keep[static_cast<size_t>(j)]);
    }
    // The product of two matrices with orthonormal columns has orthonormal columns too, which
    // low_rank_apply relies on when the metric is scored.
    return metric_t::low_rank(w.diag, basis * inner, values);
}

metric_t fit_dense(const Mat_t& X, const Mat_t& G, const fp_t gamma)
{
    // Takes the same geometric mean as the low-rank fit but over all d coordinates, then undoes
    // the scaling as D^1/2 T D^1/2. Both failure paths still return a metric of dense kind, so
    // choose_metric can report that kind without checking.
    check_window(X, G);
    if (!(std::isfinite(gamma) && gamma >= 0.0)) {
        refuse("gamma must be finite and >= 0, got " + std::to_string(gamma));
    }
    const Eigen::Index d = X.cols();
    if (X.rows() < 2) {
        return metric_t::dense(Mat_t::Identity(d, d));
    }
    const scaled_window_t w = scaled_window(X, G);
    const ColVec_t sd = w.diag.cwiseSqrt();
    Mat_t T;
    if (w.xs.allFinite() && w.gs.allFinite()) {
        T = spd_mean(regularised_cov(w.xs, gamma), regularised_cov(w.gs, gamma));
    }
    // T stays empty when the scaled window was not finite; the size test sends that case to the
    // diagonal.
    if (T.allFinite() && T.size() > 0) {
        const Mat_t sigma = symmetric_part(sd.asDiagonal() * T * sd.asDiagonal());
        try {
            return metric_t::dense(sigma);
        } catch (const std::invalid_argument&) {
            // Scales beyond what a Cholesky factor can take: the diagonal.
        }
    }
    return metric_t::dense(Mat_t(w.diag.asDiagonal()));
}

// ---------------------------------------------------------------------------
// score and choice

fp_t metric_score(const metric_t& m, const Mat_t& X, const Mat_t& G)
{
    // Lower is better. The score is the log of the largest variance of the whitened draws times
    // that of the whitened gradients, so an overall factor in the metric cancels. For a Gaussian
    // with variances 1 and 100, the identity scores log(100) + log(1) = 4.6, and the matching
    // diagonal 0.
    check_window(X, G);
    if (X.rows() < 2) {
        refuse("a score needs at least 2 draws, got " + std::to_string(X.rows()));
    }
    if (m.size() != X.cols()) {
        refuse("the metric has dimension " + std::to_string(m.size()) + " but the window "
               + std::to_string(X.cols()));
    }
    // Rows: y' = x' L^-T and h' = g' L for a factor L L' = M^-1. Any factor
    // gives the same score, as another is L Q with Q orthogonal.
    Mat_t Y;
    Mat_t H;
    switch (m.kind()) {
        case metric_kind_t::identity:
            Y = X;
            H = G;
            break;
        case metric_kind_t::diag: {
            const ColVec_t sd = m.inv_mass_diag().cwiseSqrt();
            Y = X * sd.cwiseInverse().asDiagonal();
            H = G * sd.asDiagonal();
            break;
        }
        case metric_kind_t::low_rank: {
            // L = S (I + U diag(sqrt(l) - 1) U'), symmetric apart from S.
            const ColVec_t sd = m.low_rank_scale().cwiseSqrt();
            const ColVec_t root = m.low_rank_values().cwiseSqrt();
            // Scaling precedes the correction in both products, and the two coefficients invert
            // each other: l = 4 gives -0.5 here and 1 for H, so along that direction Y is halved
            // and H doubled.
            Y = low_rank_apply(X * sd.cwiseInverse().asDiagonal(), m.low_rank_vectors(),
                               root.cwiseInverse().array() - 1.0);
            H = low_rank_apply(G * sd.asDiagonal(), m.low_rank_vectors(), root.array() - 1.0);
            break;
        }
        case metric_kind_t::dense: {
            const Mat_t inv_mass = m.inv_mass_matrix();
            if (inv_mass.size() == 0) {
                refuse("a metric given by its mass factor has no inverse mass to score");
            }
            const Eigen::LLT<Mat_t> llt(inv_mass);
            if (llt.info() != Eigen::Success) {
                refuse("the metric's inverse mass is not positive definite");
            }
            const Mat_t L = llt.matrixL();
            // Solves L Y' = X' by substitution, which avoids forming the inverse of L.
            Y = L.triangularView<Eigen::Lower>().solve(X.transpose()).transpose();
            H = G * L;
            break;
        }
    }
    const fp_t vy = top_variance(Y);
    const fp_t vh = top_variance(H);
    // Without this test a zero variance would score minus infinity and win; plus infinity makes a
    // degenerate candidate lose.
    if (!(std::isfinite(vy) && std::isfinite(vh) && vy > 0.0 && vh > 0.0)) {
        return posinf;
    }
    return std::log(vy) + std::log(vh);
}

metric_choice_t choose_metric(const Mat_t& X, const Mat_t& G, const choice_options_t& opt)
{
    check_window(X, G);
    check_options(opt.low_rank);
    if (!(std::isfinite(opt.dense_gamma) && opt.dense_gamma >= 0.0)) {
        refuse("dense_gamma must be finite and >= 0, got " + std::to_string(opt.dense_gamma));
    }
    if (!(std::isfinite(opt.margin) && opt.margin >= 0.0)) {
        refuse("margin must be finite and >= 0, got " + std::to_string(opt.margin));
    }
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();
    metric_choice_t out;
    out.diag_score = out.low_rank_score = out.dense_score = nan_v;
    // Both halves need 2 draws to be fitted and scored, so windows under 4 draws get the diagonal.
    // An odd draw goes to the second half: 5 splits into 2 and 3.
    const Eigen::Index half = n / 2;
    if (half < 2) {
        out.kind = metric_kind_t::diag;
        out.metric = metric_t::diag(fisher_diag(X, G));
        return out;
    }
    // The first half against the rest and the other way round: a window of
    // a chain is ordered in time, so contiguous halves are the nearer to
    // independent.
    const Mat_t xa = rows(X, 0, half);
    const Mat_t ga = rows(G, 0, half);
    const Mat_t xb = rows(X, half, n - half);
    const Mat_t gb = rows(G, half, n - half);
    // Scoring on draws that the fit has not seen stops a richer metric from winning by fitting
    // noise. Averaging both directions uses every draw once for scoring.
    const auto cross_score = [&](auto fit) {
        return 0.5 * (metric_score(fit(xa, ga), xb, gb) + metric_score(fit(xb, gb), xa, ga));
    };

    out.diag_score = cross_score(
        [](const Mat_t& x, const Mat_t& g) { return metric_t::diag(fisher_diag(x, g)); });
    out.low_rank_score = cross_score(
        [&](const Mat_t& x, const Mat_t& g) { return fit_low_rank(x, g, opt.low_rank); });
    // Dense needs both a small enough dimension and enough draws for it; otherwise its two fits
    // are skipped and its score stays NaN.
    const bool dense_allowed = d <= opt.max_dense_dim
                               && static_cast<fp_t>(n) >= opt.dense_draws_per_dim
                                                              * static_cast<fp_t>(d);
    if (dense_allowed) {
        out.dense_score = cross_score(
            [&](const Mat_t& x, const Mat_t& g) { return fit_dense(x, g, opt.dense_gamma); });
    }

    // Simplest first; a richer kind replaces the pick only by the margin.
    metric_kind_t kind = metric_kind_t::diag;
    fp_t best = out.diag_score;
    // With margin 0.1 and a diagonal score of 1.0, a low-rank score of 0.95 changes nothing; 0.85
    // takes over, and dense must then get below 0.75.
    if (out.low_rank_score < best - opt.margin) {
        kind = metric_kind_t::low_rank;
        best = out.low_rank_score;
    }
    if (dense_allowed && out.dense_score < best - opt.margin) {
        kind = metric_kind_t::dense;
    }

    switch (kind) {
        case metric_kind_t::low_rank:
            out.metric = fit_low_rank(X, G, opt.low_rank);
            // The refit on the whole window may find no direction outside the band even though a
            // half did; the plain diagonal below is then returned, with the matching kind.
            if (out.metric.low_rank_vectors().cols() > 0) {
                out.kind = kind;
                return out;
            }
            break;
        case metric_kind_t::dense:
            out.kind = kind;
            out.metric = fit_dense(X, G, opt.dense_gamma);
            return out;
        case metric_kind_t::diag:
        case metric_kind_t::identity:
            break;
    }
    out.kind = metric_kind_t::diag;
    out.metric = metric_t::diag(fisher_diag(X, G));
    return out;
}

}  // namespace adapt
}  // namespace mcmc
