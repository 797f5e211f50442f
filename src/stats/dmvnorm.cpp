/*
 * Evaluates the normal log density as a constant minus half the log-determinant plus the squared
 * Mahalanobis distance, and exponentiates only at the end, when log_form is false.
 */
#include "stats/dmvnorm.hpp"

#include <cmath>

namespace mcmc {
namespace stats_mcmc {

fp_t dmvnorm(const ColVec_t& X, const ColVec_t& mu_par, const Mat_t& Sigma_par, const bool log_form)
{
    const fp_t K = static_cast<fp_t>(X.size());
    const fp_t cons_term = -0.5 * K * log_2pi;

    const ColVec_t X_cent = X - mu_par;
    const fp_t quad_term = X_cent.dot(Sigma_par.colPivHouseholderQr().solve(X_cent));

    // Only the factor's diagonal is needed, for the log-determinant.
    const Mat_t chol_factor = Sigma_par.llt().matrixL();
    // The determinant is the squared product of the factor's diagonal: entries 2 and 3 give 2 log
    // 6 = log 36.
    const fp_t log_det = (2.0 * chol_factor.diagonal().array().log()).sum();

    fp_t ret = cons_term - 0.5 * (log_det + quad_term);

    if (!log_form) {
        ret = std::exp(ret);
        if (std::isinf(ret)) {
            ret = std::numeric_limits<fp_t>::max();
        }
    }

    return ret;
}

}  // namespace stats_mcmc
}  // namespace mcmc
