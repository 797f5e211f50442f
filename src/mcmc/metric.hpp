// The metric of the gradient samplers and the preconditioner of the others:
// identity, diagonal, dense or low-rank, with the factors each sampler needs.
//
// A metric knows what it was given. The multinomial NUTS kernel and its
// warmup hand over the inverse mass M^-1 (an estimate of the posterior
// covariance) as the identity, a diagonal or a full matrix; HMC and slice
// NUTS a mass matrix M, whose inverse and lower Cholesky factor the metric
// works out; MALA and RWMH a proposal covariance, which plays the part of
// M^-1; autoMALA the lower factor of its momentum covariance.
//
// Draws must not change with the O(d) shortcuts below, so every product
// reproduces the bits of the Eigen expression it stands for. For a metric
// given by a vector (identity or diagonal) that is the elementwise product,
// signs of zeros kept. For one given by a full matrix it is the dense
// product, and when that matrix happens to be the identity or diagonal the
// fast forms copy Eigen's column-major matrix-vector kernel: it sums a row
// from +0 (so -0 becomes +0), pulls a scalar factor of the matrix out and
// applies it to that sum, adds the result to the destination once per block
// of columns (blocks of 16 or 4 columns from 128 columns on), and for a
// single row falls back to a dot product that keeps the factor inside. A
// non-finite entry anywhere in the vector turns every coordinate into NaN
// through 0 * inf; rather than copy that too, the fast forms hand such inputs
// to the dense expression. tests/engine/test_metric.cpp holds each form to
// its expression, bit for bit.
//
// A low-rank metric (multinomial NUTS only) is a diagonal scale with a
// correction in k orthonormal directions, M^-1 = S (I + U diag(l - 1) U') S
// with S = diag(sqrt(scale)). Its products cost O(d k) and never form a
// d x d matrix; they are new, so no older expression's bits bind them.
#pragma once

#include "misc/mcmc_options.hpp"

namespace mcmc {

// For a metric, the form it was given in; for one of its matrices, the
// shape found in it.
enum class metric_kind_t { identity, diag, dense, low_rank };

class metric_t {
public:
    // One matrix of the metric (its inverse mass, or the lower Cholesky factor
    // of the matrix it was given) with products that give the dense
    // expression's bits, in O(d) when the matrix is the identity or diagonal.
    class product_t {
    public:
        product_t() = default;
        // Classifies the matrix as given: exact zeros off the diagonal make
        // it diagonal, exact ones on it too the identity.
        explicit product_t(Mat_t mat);
        // diag(d), without forming the matrix until a dense product needs it.
        static product_t of_diagonal(const ColVec_t& d);

        // For mat.inverse() and chol_lower(mat): the identity's inverse and
        // factor are the identity (up to the signs of its zeros, which no
        // product here can see), so neither is computed for it.
        static product_t inverse_of(const Mat_t& mat);
        static product_t chol_lower_of(const Mat_t& mat);

        metric_kind_t shape() const { return shape_; }
        Eigen::Index size() const { return mat_.size() > 0 ? mat_.rows() : diag_.size(); }
        // The full matrix; empty for one made by of_diagonal.
        const Mat_t& matrix() const { return mat_; }
        // The diagonal (all ones for the identity).
        const ColVec_t& diag() const { return diag_; }

        // out = A * v; out must not alias v.
        void mul(const ColVec_t& v, ColVec_t& out) const;
        // out = (alpha * A) * v; out must not alias v.
        void scaled_mul(fp_t alpha, const ColVec_t& v, ColVec_t& out) const;
        // x = x + (alpha * A) * v; x must not alias v.
        void add_scaled_mul(fp_t alpha, const ColVec_t& v, ColVec_t& x) const;
        // 0.5 * p.dot(A * p), with A * p left in work.
        fp_t half_quad(const ColVec_t& p, ColVec_t& work) const;

    private:
        // The matrix for the dense expressions.
        Mat_t dense() const;

        metric_kind_t shape_ = metric_kind_t::dense;
        Mat_t mat_;
        ColVec_t diag_;
    };

    // An empty metric, of size 0.
    metric_t() = default;

    // The inverse mass as the multinomial NUTS kernel, its warmup and a saved
    // chain give it. diag: every entry finite and positive; dense: finite,
    // exactly symmetric and positive definite; else std::invalid_argument.
    static metric_t identity(Eigen::Index n_vals);
    static metric_t diag(const ColVec_t& inv_mass_diag);
    static metric_t dense(const Mat_t& inv_mass);
    // M^-1 = S (I + U diag(values - 1) U') S, S = diag(sqrt(scale)), U =
    // vectors (d x k, 0 <= k <= d, orthonormal columns to within 1e-8).
    // scale and values finite and positive; else std::invalid_argument.
    static metric_t low_rank(const ColVec_t& scale, const Mat_t& vectors, const ColVec_t& values);

    // From a matrix that select_precond_matrix has accepted:
    //   from_mass: the mass M, momenta ~ N(0, M) (HMC, slice NUTS);
    //   from_inv_mass: M^-1, the covariance of the position noise and the
    //     scale of the drift (MALA, RWMH);
    //   from_mass_factor: a factor L with momenta L z ~ N(0, L L'), whose
    //     position step solves with the symmetric matrix mirrored from L's
    //     lower triangle (autoMALA), the mirror being left unchecked.
    static metric_t from_mass(const Mat_t& mass);
    static metric_t from_inv_mass(const Mat_t& inv_mass);
    static metric_t from_mass_factor(const Mat_t& factor);

    metric_kind_t kind() const { return kind_; }
    Eigen::Index size() const { return n_vals_; }
    // diag: the inverse mass entries (empty for other kinds).
    const ColVec_t& inv_mass_diag() const;
    // dense: the inverse mass matrix (empty for other kinds, and for a metric
    // given by its mass factor, whose inverse mass is never formed).
    const Mat_t& inv_mass() const;
    // The inverse mass as a full matrix, whatever the kind.
    Mat_t inv_mass_matrix() const;
    // low_rank: its scale, vectors and values as given (empty for other kinds).
    const ColVec_t& low_rank_scale() const { return lr_scale_; }
    const Mat_t& low_rank_vectors() const { return lr_vectors_; }
    const ColVec_t& low_rank_values() const { return lr_values_; }

    // M^-1 with its products (empty for a low-rank metric).
    const product_t& inv_mass_products() const { return inv_mass_; }
    // The lower Cholesky factor of the matrix given (of M^-1, of M, or the
    // mass factor itself) with its products (empty for a low-rank metric).
    const product_t& chol_products() const { return chol_; }

    // v = M^-1 p, into a vector of the right size (no allocation for the
    // identity, a diagonal, a dense M^-1 or a low-rank metric).
    void velocity(const ColVec_t& mntm, ColVec_t& vel_out) const;
    // pos_out = pos + eps * v, v = M^-1 p as velocity() gives it. vel_scratch
    // may be overwritten (where a product or solve lands).
    void drift(fp_t eps, const ColVec_t& pos, const ColVec_t& mntm, ColVec_t& pos_out,
               ColVec_t& vel_scratch) const;
    // p ~ N(0, M) from n_vals standard normals z (p overwritten; z kept): for
    // a given inverse mass L L' = M^-1, p = L'^-1 z; for a given mass or mass
    // factor, p = L z.
    void momentum_from_normals(const ColVec_t& z, ColVec_t& mntm_out) const;
    // 1/2 p' M^-1 p, with M^-1 p left in work.
    fp_t kinetic_energy(const ColVec_t& mntm, ColVec_t& work) const;

    // y with L y = x, L the lower triangle of chol_products().matrix(), in
    // O(d) when that triangle is diagonal: x_i / L_ii. False, y unspecified,
    // when it is not, or when an entry of x or y is not finite; the caller
    // then takes the dense triangular solve.
    bool chol_solve_diagonal(const ColVec_t& x, ColVec_t& y) const;

private:
    enum class given_t { inv_mass, mass, mass_factor };

    // Finishes a metric whose factor is set.
    void set_lower_diag();
    // M^-1 p for a metric given by its mass factor: the solve with the
    // mirrored factor, by division where that is exact.
    void mirrored_solve(const ColVec_t& p, ColVec_t& out) const;
    // low_rank: out = x + U diag(coef) U' x, out already holding x.
    void low_rank_correct(const ColVec_t& coef, ColVec_t& out) const;

    metric_kind_t kind_ = metric_kind_t::identity;
    given_t given_ = given_t::inv_mass;
    Eigen::Index n_vals_ = 0;
    product_t inv_mass_;  // not formed for a mass factor
    product_t chol_;
    ColVec_t lower_diag_;  // chol_'s diagonal when its lower triangle is diagonal
    // mass factor: the factorisation of the mirrored factor, and its
    // diagonal when that factor is diagonal. Others hold that of an empty
    // matrix: a default LLT leaves its status unset, which a copy would read.
    Eigen::LLT<Mat_t> llt_{Mat_t()};
    ColVec_t llt_diag_;

    // low_rank: the metric as given, sqrt(scale), and the coefficients of
    // the velocity (values - 1) and of the momentum (values^-1/2 - 1).
    ColVec_t lr_scale_;
    Mat_t lr_vectors_;
    ColVec_t lr_values_;
    ColVec_t lr_sqrt_scale_;
    ColVec_t lr_vel_coef_;
    ColVec_t lr_mntm_coef_;
    // The k projections U' x of a product, kept so that a leapfrog step
    // allocates nothing. Writing it from const products is safe because a
    // metric belongs to one chain's state and one thread steps a chain at a
    // time; a metric shared between threads would need a copy per thread.
    mutable ColVec_t lr_proj_;
};

namespace internal {

// Lower Cholesky factor, zeros above the diagonal.
Mat_t chol_lower(const Mat_t& mat_inp);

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
