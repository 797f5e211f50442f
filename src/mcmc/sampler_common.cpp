#include "mcmc/sampler_common.hpp"

#include <sstream>
#include <stdexcept>

namespace mcmc {
namespace internal {

namespace {

[[noreturn]] void refuse_matrix(const Eigen::Index n_vals, const std::string& why)
{
    std::ostringstream msg;
    msg << "The preconditioning matrix must be a symmetric positive definite " << n_vals << " x "
        << n_vals << " matrix; " << why << ".";
    throw std::invalid_argument(msg.str());
}

}  // namespace

Mat_t select_precond_matrix(const Mat_t& mat_inp, const Eigen::Index n_vals)
{
    if (mat_inp.size() != n_vals * n_vals || n_vals == 0) {
        return Mat_t::Identity(n_vals, n_vals);
    }

    if (mat_inp.rows() != n_vals || mat_inp.cols() != n_vals) {
        std::ostringstream why;
        why << "it has " << mat_inp.size() << " entries but shape " << mat_inp.rows() << " x "
            << mat_inp.cols();
        refuse_matrix(n_vals, why.str());
    }
    if (!mat_inp.allFinite()) {
        refuse_matrix(n_vals, "it has entries that are not finite");
    }
    // Tolerate the last-bit asymmetry that products like A A' can leave.
    const fp_t scale = mat_inp.cwiseAbs().maxCoeff();
    if ((mat_inp - mat_inp.transpose()).cwiseAbs().maxCoeff() > 1e-10 * scale) {
        refuse_matrix(n_vals, "it is not symmetric");
    }
    if (mat_inp.llt().info() != Eigen::Success) {
        refuse_matrix(n_vals, "it is not positive definite");
    }

    return mat_inp;
}

Mat_t chol_lower(const Mat_t& mat_inp)
{
    return mat_inp.llt().matrixL();
}

}  // namespace internal
}  // namespace mcmc
