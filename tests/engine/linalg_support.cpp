// The compiled part of linalg_support.hpp, where each helper is described.
#include "linalg_support.hpp"

namespace quorvel_test {

Mat_t lu_inverse(const Mat_t& m)
{
    return m.inverse();
}

Mat_t llt_lower(const Mat_t& m)
{
    // matrixL() is a triangular view; turning it into Mat_t fills the part above the diagonal with
    // zeros.
    return m.llt().matrixL();
}

// The factorisation happens here, so a later solve() only runs the two triangular substitutions.
llt_t::llt_t(const Mat_t& m) : llt_(m) {}

ColVec_t llt_t::solve(const ColVec_t& b) const
{
    return llt_.solve(b);
}

sym_eigen_t sym_eigen(const Mat_t& m)
{
    const Eigen::SelfAdjointEigenSolver<Mat_t> eig(m);
    return {eig.eigenvalues(), eig.eigenvectors()};
}

ColVec_t generalized_eigenvalues(const Mat_t& a, const Mat_t& b)
{
    const Eigen::GeneralizedSelfAdjointEigenSolver<Mat_t> eig(a, b, Eigen::EigenvaluesOnly);
    return eig.eigenvalues();
}

Mat_t householder_q(const Mat_t& a)
{
    return Eigen::HouseholderQR<Mat_t>(a).householderQ();
}

Mat_t householder_q_thin(const Mat_t& a)
{
    const Eigen::HouseholderQR<Mat_t> qr(a);
    // householderQ() is a sequence of reflectors; applied to the identity of a's shape, a 5x2
    // input gives a 5x2 result.
    return qr.householderQ() * Mat_t::Identity(a.rows(), a.cols());
}

}  // namespace quorvel_test
