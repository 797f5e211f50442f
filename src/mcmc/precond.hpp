// Products with a preconditioning matrix, its inverse or its Cholesky factor,
// in O(d) when that matrix is the identity or diagonal.
//
// Draws must not change with this shortcut, so each fast form reproduces the
// bits of the dense Eigen expression it stands for: Eigen's column-major
// matrix-vector kernel sums a row from +0 (so -0 becomes +0), pulls a scalar
// factor of the matrix out and applies it to that sum, adds the result to the
// destination once per block of columns (blocks of 16 or 4 columns from 128
// columns on), and for a single row falls back to a dot product that keeps
// the factor inside. A non-finite entry anywhere in the vector turns every
// coordinate into NaN through 0 * inf; rather than copy that too, the fast
// forms hand such inputs to the dense expression. tests/engine/test_precond.cpp
// holds each fast form to the dense one, bit for bit.
#pragma once

#include "misc/mcmc_options.hpp"

namespace mcmc {
namespace internal {

enum class precond_kind_t { identity, diagonal, dense };

class precond_t {
public:
    precond_t() = default;
    // Classifies the matrix as given (exact zeros off the diagonal make it
    // diagonal; exact ones on it too make it the identity). Implicit, so that
    // functions taking a precond_t accept a plain matrix.
    precond_t(Mat_t mat);  // NOLINT(google-explicit-constructor)

    // For mat.inverse() and chol_lower(mat): the identity's inverse and
    // factor are the identity (up to the signs of its zeros, which no
    // product here can see), so neither is computed for it.
    static precond_t inverse_of(const Mat_t& mat);
    static precond_t chol_lower_of(const Mat_t& mat);

    precond_kind_t kind() const { return kind_; }
    Eigen::Index size() const { return mat_.rows(); }
    const Mat_t& matrix() const { return mat_; }
    // The diagonal (all ones for the identity).
    const ColVec_t& diag() const { return diag_; }

    // out = M * v; out must not alias v.
    void mul(const ColVec_t& v, ColVec_t& out) const;
    // out = (alpha * M) * v; out must not alias v.
    void scaled_mul(fp_t alpha, const ColVec_t& v, ColVec_t& out) const;
    // x = x + (alpha * M) * v; x must not alias v.
    void add_scaled_mul(fp_t alpha, const ColVec_t& v, ColVec_t& x) const;
    // 0.5 * p.dot(M * p), with M * p left in work.
    fp_t half_quad(const ColVec_t& p, ColVec_t& work) const;

private:
    precond_kind_t kind_ = precond_kind_t::dense;
    Mat_t mat_;
    ColVec_t diag_;
};

// The products of a diagonal matrix known by its diagonal (every other entry
// an exact zero), such as dt/dx. They return false, having written nothing,
// when an entry of diag, v, alpha or x is not finite; the caller then takes
// the dense expression.
//   out = (alpha * D) * v
bool diag_scaled_mul(const ColVec_t& diag, fp_t alpha, const ColVec_t& v, ColVec_t& out);
//   x = x + (alpha * D) * v
bool diag_add_scaled_mul(const ColVec_t& diag, fp_t alpha, const ColVec_t& v, ColVec_t& x);

}  // namespace internal
}  // namespace mcmc
