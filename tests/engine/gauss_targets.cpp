// The compiled part of gauss_targets.hpp, where each helper is described.
#include "gauss_targets.hpp"
#include "linalg_support.hpp"

namespace quorvel_test {

target_t gauss_t::target() const
{
    return gaussian_target(mu, cov);
}

ColVec_t gauss_t::draw(mcmc::rand_engine_t& eng) const
{
    // z has identity covariance, so chol * z has covariance chol * chol' = cov.
    const Mat_t chol = llt_lower(cov);
    ColVec_t z(size());
    for (Eigen::Index i = 0; i < size(); ++i) {
        // Constructed anew for each coordinate, so no cached second normal carries over and the
        // draw depends on the engine state alone.
        std::normal_distribution<double> dist(0.0, 1.0);
        z(i) = dist(eng);
    }
    return mu + chol * z;
}

ColVec_t gauss_t::sd() const
{
    return cov.diagonal().cwiseSqrt();
}

// Both lo and hi must be positive, since their logs are interpolated. With dim 3, lo 0.1 and hi
// 10, t runs 0, 0.5, 1, giving standard deviations 0.1, 1, 10 and variances 0.01, 1, 100.
gauss_t scaled_gauss(Eigen::Index dim, fp_t lo, fp_t hi)
{
    ColVec_t var(dim);
    for (Eigen::Index i = 0; i < dim; ++i) {
        // A single coordinate takes lo; the general formula would divide zero by zero.
        const fp_t t = dim == 1 ? 0.0 : static_cast<fp_t>(i) / static_cast<fp_t>(dim - 1);
        const fp_t sd = std::exp(std::log(lo) + t * (std::log(hi) - std::log(lo)));
        var(i) = sd * sd;
    }
    return {ColVec_t::Zero(dim), Mat_t(var.asDiagonal())};
}

gauss_t correlated_gauss(const ColVec_t& sd, fp_t rho)
{
    const Eigen::Index dim = sd.size();
    Mat_t cov(dim, dim);
    ColVec_t mu(dim);
    for (Eigen::Index i = 0; i < dim; ++i) {
        mu(i) = 1.0 + 0.5 * static_cast<fp_t>(i);
        for (Eigen::Index j = 0; j < dim; ++j) {
            // On the diagonal the power is rho^0 = 1, leaving sd(i)^2. With sd (1, 2) and rho 0.5
            // the off-diagonal entry is 1 * 2 * 0.5 = 1.
            cov(i, j) = sd(i) * sd(j) * std::pow(rho, static_cast<fp_t>(std::abs(i - j)));
        }
    }
    return {mu, cov};
}

mcmc::metric_t make_metric(mcmc::metric_kind_t kind, const Mat_t& inv_mass)
{
    switch (kind) {
        case mcmc::metric_kind_t::diag:
            return mcmc::metric_t::diag(inv_mass.diagonal());
        case mcmc::metric_kind_t::dense:
            return mcmc::metric_t::dense(inv_mass);
        case mcmc::metric_kind_t::low_rank: {
            // The diagonal as the scale and every eigenvector of the
            // correlation matrix it leaves.
            const ColVec_t scale = inv_mass.diagonal();
            // Needs a strictly positive diagonal. Scaling both sides by these gives corr a unit
            // diagonal: variances 4 and 9 with covariance 2 leave a correlation of 2 / (2 * 3) =
            // 1/3.
            const ColVec_t inv_sd = scale.cwiseSqrt().cwiseInverse();
            const Mat_t corr = inv_sd.asDiagonal() * inv_mass * inv_sd.asDiagonal();
            const sym_eigen_t eig = sym_eigen(corr);
            return mcmc::metric_t::low_rank(scale, eig.vectors, eig.values);
        }
        case mcmc::metric_kind_t::identity:
            break;
    }
    // Only the dimension of inv_mass matters here; its values are ignored.
    return mcmc::metric_t::identity(inv_mass.rows());
}

fp_t batch_means_ess(const std::vector<fp_t>& series, size_t n_batches)
{
    const estimate_t e = batch_mean(series, n_batches);
    // Integer division drops the incomplete last batch: 1003 values in 10 batches use the first
    // 1000. At least two values must remain for the n - 1 divisor.
    const size_t n = series.size() / n_batches * n_batches;
    fp_t ss = 0.0;
    for (size_t i = 0; i < n; ++i) {
        ss += (series[i] - e.mean) * (series[i] - e.mean);
    }
    const fp_t var = ss / static_cast<fp_t>(n - 1);
    // The squared standard error is about var / ESS, so this ratio recovers the ESS: variance 4
    // with standard error 0.1 gives 400.
    return var / (e.se * e.se);
}

std::vector<fp_t> column(const Mat_t& draws, Eigen::Index j)
{
    std::vector<fp_t> out(static_cast<size_t>(draws.rows()));
    for (Eigen::Index r = 0; r < draws.rows(); ++r) {
        out[static_cast<size_t>(r)] = draws(r, j);
    }
    return out;
}

::testing::AssertionResult z_scores_within(const std::vector<fp_t>& z, fp_t bound)
{
    size_t worst = 0;
    for (size_t i = 0; i < z.size(); ++i) {
        if (!(std::abs(z[i]) <= std::abs(z[worst]))) {
            worst = i;
        }
    }
    // An empty vector passes, and is tested first because z[worst] would then be out of range.
    if (z.empty() || std::abs(z[worst]) <= bound) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "z-score " << worst << " is " << z[worst] << " (bound "
                                         << bound << ")";
}

}  // namespace quorvel_test
