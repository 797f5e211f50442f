// The dense decompositions the tests compute their reference answers with.
//
// They are compiled once, in linalg_support.cpp, so Eigen's factorisations
// are instantiated there rather than again in every test file that needs
// one. Each runs exactly the Eigen call it names on the matrix it is given,
// so its answer is the same, bit for bit, as that call written out at the
// call site.
#pragma once

#include "misc/mcmc_structs.hpp"

namespace quorvel_test {

using mcmc::ColVec_t;
using mcmc::Mat_t;

// m.inverse(), which for a matrix of run-time size goes through a partially
// pivoted LU.
Mat_t lu_inverse(const Mat_t& m);

// m.llt().matrixL(): the lower Cholesky factor L, L L' = m.
Mat_t llt_lower(const Mat_t& m);

// Eigen::LLT<Mat_t>, factored once, for solves with m.
class llt_t {
public:
    explicit llt_t(const Mat_t& m);

    // m^-1 b.
    ColVec_t solve(const ColVec_t& b) const;

private:
    Eigen::LLT<Mat_t> llt_;
};

// Eigen::SelfAdjointEigenSolver<Mat_t>(m) with its eigenvectors: values
// ascending, vectors in the matching columns.
struct sym_eigen_t {
    ColVec_t values;
    Mat_t vectors;
};
sym_eigen_t sym_eigen(const Mat_t& m);

// The eigenvalues of the pencil (a, b), a v = lambda b v with b positive
// definite: Eigen::GeneralizedSelfAdjointEigenSolver<Mat_t>(a, b,
// Eigen::EigenvaluesOnly), ascending.
ColVec_t generalized_eigenvalues(const Mat_t& a, const Mat_t& b);

// The Q of Eigen::HouseholderQR<Mat_t>(a), square (rows x rows).
Mat_t householder_q(const Mat_t& a);

// The first a.cols() columns of that Q, formed as Q * I(rows, cols): an
// orthonormal basis of a's column space.
Mat_t householder_q_thin(const Mat_t& a);

}  // namespace quorvel_test
