/*
 * Builds the mass metric used by the samplers and applies it: velocities, position drifts, momenta
 * from normal draws, kinetic energy and the scaled products behind a proposal. A factory turns a
 * matrix, diagonal, factor or low-rank description into stored products, and the operations then
 * branch on the kind and on what was given. Each product notes once whether it is an identity,
 * diagonal or dense; finite input to the first two takes an O(n) loop that reproduces the dense
 * result bit for bit, and other input falls back to the dense expression. The low-rank kind
 * bypasses these products and works from its scale, vectors and values.
 */
#include "mcmc/metric.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace mcmc {

namespace {

// res = res + (alpha * D) * v in the order Eigen's column-major kernel adds
// it up (see the header), D = diag(d) or the identity when d is null. Needs
// finite v, alpha and res: then every block of columns that misses row i
// contributes (+0) * alpha, and the block holding it (0 + d_i v_i) * alpha.
template <bool HasDiag>
void diag_gemv_blocks(const fp_t* d, const fp_t alpha, const fp_t* v, fp_t* res,
                      const Eigen::Index n, const Eigen::Index block)
{
    // Computed rather than written as 0.0 because its sign follows alpha: a negative alpha gives
    // -0.0, which leaves a -0.0 in res unchanged where +0.0 would turn it into +0.0.
    const fp_t zero_block = 0.0 * alpha;
    // -0.0 is the exact additive identity (x + -0 == x, signed zeros
    // included), so a block with no neighbour on one side adds it instead of
    // branching per element; the loops then vectorise without reordering.
    for (Eigen::Index first = 0; first < n; first += block) {
        const Eigen::Index last = first + block < n ? first + block : n;
        const fp_t before = first > 0 ? zero_block : -0.0;
        const fp_t after = last < n ? zero_block : -0.0;
        for (Eigen::Index i = first; i < last; ++i) {
            // The leading 0.0 matters only for a product of -0.0, which it turns into +0.0, just
            // as an accumulator started at zero would.
            const fp_t c = 0.0 + (HasDiag ? d[i] * v[i] : v[i]);
            fp_t r = before + res[i];
            r = c * alpha + r;
            res[i] = after + r;
        }
    }
}

// Adds to res, which must already hold v.size() entries; a null d stands for the identity.
// Finiteness is not tested here, so each caller checks it first. An empty v gives a block of 0,
// but the block loop then has no pass to make.
void diag_gemv(const fp_t* d, const fp_t alpha, const ColVec_t& v, ColVec_t& res)
{
    const Eigen::Index n = v.size();
    if (n == 1) {
        // One row: a dot product, with the factor still inside the matrix.
        const fp_t d0 = d ? d[0] : 1.0;
        // The grouping is deliberate: (alpha * d0) * v and alpha * (d0 * v) can round differently,
        // and the block loop uses the second form.
        res(0) = res(0) + 1.0 * ((alpha * d0) * v(0));
        return;
    }
    // With an 8-byte fp_t, n = 100 is one block of 100, n = 200 runs in blocks of 16 with a last
    // one of 8 (192 to 199), and n = 4000 reaches 32000 bytes and drops to blocks of 4. Changing a
    // threshold can change the signs of zeros in the result.
    const Eigen::Index block =
        n < 128 ? n : (n * static_cast<Eigen::Index>(sizeof(fp_t)) < 32000 ? 16 : 4);
    if (d) {
        diag_gemv_blocks<true>(d, alpha, v.data(), res.data(), n, block);
    } else {
        diag_gemv_blocks<false>(nullptr, alpha, v.data(), res.data(), n, block);
    }
}

bool finite(const fp_t x)
{
    return std::isfinite(x);
}

[[noreturn]] void refuse(const std::string& what)
{
    throw std::invalid_argument("metric: " + what);
}

}  // namespace

// ---------------------------------------------------------------------------
// one matrix and its products

metric_t::product_t::product_t(Mat_t mat) : mat_(std::move(mat))
{
    // Taken before the shape is known, since the tests below read it. The full matrix is kept even
    // for a diagonal shape, so matrix() and the dense fallback still have it.
    diag_ = mat_.diagonal();
    // Precision 0: only exact zeros off the diagonal count.
    if (mat_.rows() != mat_.cols() || !mat_.isDiagonal(0.0) || !diag_.allFinite()) {
        shape_ = metric_kind_t::dense;
    } else if ((diag_.array() == 1.0).all()) {
        shape_ = metric_kind_t::identity;
    } else {
        shape_ = metric_kind_t::diag;
    }
}

metric_t::product_t metric_t::product_t::of_diagonal(const ColVec_t& d)
{
    if (!d.allFinite()) {
        // Only the dense expressions serve it, so they get their matrix.
        return product_t(Mat_t(d.asDiagonal()));
    }
    // mat_ stays empty here, and that emptiness is the mark the other methods test to learn that
    // only diag_ holds the values.
    product_t out;
    out.diag_ = d;
    out.shape_ = (d.array() == 1.0).all() ? metric_kind_t::identity : metric_kind_t::diag;
    return out;
}

metric_t::product_t metric_t::product_t::inverse_of(const Mat_t& mat)
{
    // An exact identity skips the factorisation, so its inverse is exactly the identity again and
    // the product gets the cheapest shape.
    if (mat.rows() == mat.cols() && mat.isIdentity(0.0)) {
        return product_t(Mat_t::Identity(mat.rows(), mat.cols()));
    }
    return product_t(Mat_t(mat.inverse()));
}

metric_t::product_t metric_t::product_t::chol_lower_of(const Mat_t& mat)
{
    if (mat.rows() == mat.cols() && mat.isIdentity(0.0)) {
        return product_t(Mat_t::Identity(mat.rows(), mat.cols()));
    }
    return product_t(internal::chol_lower(mat));
}

Mat_t metric_t::product_t::dense() const
{
    return mat_.size() > 0 ? mat_ : Mat_t(diag_.asDiagonal());
}

void metric_t::product_t::mul(const ColVec_t& v, ColVec_t& out) const
{
    scaled_mul(1.0, v, out);
}

void metric_t::product_t::scaled_mul(const fp_t alpha, const ColVec_t& v, ColVec_t& out) const
{
    // Non-finite input must go dense because zeros off the diagonal then count: for the identity
    // and v = (inf, 1), the dense second row is 0 * inf + 1 = NaN, while the diagonal loop would
    // give 1.
    if (shape_ != metric_kind_t::dense && finite(alpha) && v.allFinite()) {
        // Clears out before v is read by the loop, so out must not be the same vector as v.
        out.setZero(v.size());
        diag_gemv(shape_ == metric_kind_t::diag ? diag_.data() : nullptr, alpha, v, out);
        return;
    }
    // A factor of 1 gives the bits of the plain product `A * v` too.
    if (mat_.size() > 0) {
        out.noalias() = (alpha * mat_) * v;
    } else {
        out.noalias() = (alpha * dense()) * v;
    }
}

void metric_t::product_t::add_scaled_mul(const fp_t alpha, const ColVec_t& v, ColVec_t& x) const
{
    // x is tested as well, unlike in scaled_mul, because its old values enter the sum.
    if (shape_ != metric_kind_t::dense && finite(alpha) && v.allFinite() && x.allFinite()) {
        diag_gemv(shape_ == metric_kind_t::diag ? diag_.data() : nullptr, alpha, v, x);
        return;
    }
    if (mat_.size() > 0) {
        x.noalias() += (alpha * mat_) * v;
    } else {
        x.noalias() += (alpha * dense()) * v;
    }
}

// Computes p'Ap / 2. On the finite path work is left holding A p; on the non-finite path it is not
// written, so a caller cannot rely on its contents.
fp_t metric_t::product_t::half_quad(const ColVec_t& p, ColVec_t& work) const
{
    if (!p.allFinite()) {
        // The expression as written, down to which of two NaNs the sum keeps.
        return mat_.size() > 0 ? 0.5 * p.dot(mat_ * p) : 0.5 * p.dot(dense() * p);
    }
    mul(p, work);
    return 0.5 * p.dot(work);
}

// ---------------------------------------------------------------------------
// the metric

metric_t metric_t::identity(const Eigen::Index n_vals)
{
    if (n_vals <= 0) {
        refuse("the dimension must be positive, got " + std::to_string(n_vals));
    }
    metric_t out;
    out.kind_ = metric_kind_t::identity;
    out.n_vals_ = n_vals;
    out.inv_mass_ = product_t::of_diagonal(ColVec_t::Ones(n_vals));
    // The identity is its own Cholesky factor, so the same product serves both roles.
    out.chol_ = out.inv_mass_;
    out.set_lower_diag();
    return out;
}

metric_t metric_t::diag(const ColVec_t& inv_mass_diag)
{
    if (inv_mass_diag.size() == 0) {
        refuse("the inverse mass diagonal is empty");
    }
    for (Eigen::Index i = 0; i < inv_mass_diag.size(); ++i) {
        const fp_t v = inv_mass_diag(i);
        // Written as a negated conjunction so that NaN, for which v > 0.0 is false, is refused
        // along with zero, negative and infinite entries.
        if (!(std::isfinite(v) && v > 0.0)) {
            refuse("inverse mass entry " + std::to_string(i) + " must be finite and positive, got "
                   + std::to_string(v));
        }
    }
    metric_t out;
    out.kind_ = metric_kind_t::diag;
    out.n_vals_ = inv_mass_diag.size();
    out.inv_mass_ = product_t::of_diagonal(inv_mass_diag);
    // The factor of a diagonal matrix is its square root: an inverse mass of (4, 9) gives (2, 3),
    // and momentum_from_normals later divides by these for variances 1/4 and 1/9.
    out.chol_ = product_t::of_diagonal(inv_mass_diag.cwiseSqrt());
    out.set_lower_diag();
    return out;
}

metric_t metric_t::dense(const Mat_t& inv_mass)
{
    const Eigen::Index n = inv_mass.rows();
    if (n == 0 || inv_mass.cols() != n) {
        refuse("the inverse mass matrix must be square and non-empty, got "
               + std::to_string(inv_mass.rows()) + " x " + std::to_string(inv_mass.cols()));
    }
    if (!inv_mass.allFinite()) {
        refuse("the inverse mass matrix has a non-finite entry");
    }
    // Symmetry is exact, with no tolerance. LLT reads only the lower triangle while the products
    // use the whole matrix, so a mismatch would make momenta and velocities belong to different
    // metrics.
    if (!(inv_mass.transpose().array() == inv_mass.array()).all()) {
        refuse("the inverse mass matrix is not symmetric");
    }
    Eigen::LLT<Mat_t> llt(inv_mass);
    Mat_t chol = llt.matrixL();
    if (llt.info() != Eigen::Success || !chol.allFinite() || !(chol.diagonal().array() > 0.0).all()) {
        refuse("the inverse mass matrix is not positive definite");
    }
    metric_t out;
    out.kind_ = metric_kind_t::dense;
    out.n_vals_ = n;
    out.inv_mass_ = product_t(inv_mass);
    out.chol_ = product_t(std::move(chol));
    out.set_lower_diag();
    return out;
}

// Describes the inverse mass S (I + U diag(values - 1) U') S, with S = diag(sqrt(scale)) and U the
// vectors. Zero vectors are allowed and leave just the diagonal scale. inv_mass_, chol_ and
// lower_diag_ are not filled for this kind.
metric_t metric_t::low_rank(const ColVec_t& scale, const Mat_t& vectors, const ColVec_t& values)
{
    const Eigen::Index n = scale.size();
    if (n == 0) {
        refuse("the low-rank scale is empty");
    }
    for (Eigen::Index i = 0; i < n; ++i) {
        if (!(std::isfinite(scale(i)) && scale(i) > 0.0)) {
            refuse("low-rank scale entry " + std::to_string(i) + " must be finite and positive, got "
                   + std::to_string(scale(i)));
        }
    }
    const Eigen::Index k = vectors.cols();
    if (vectors.rows() != n || k > n) {
        refuse("the low-rank vectors must be " + std::to_string(n) + " x k with k <= "
               + std::to_string(n) + ", got " + std::to_string(vectors.rows()) + " x "
               + std::to_string(k));
    }
    if (values.size() != k) {
        refuse("there must be one low-rank value per vector (" + std::to_string(k) + "), got "
               + std::to_string(values.size()));
    }
    if (!vectors.allFinite()) {
        refuse("the low-rank vectors have a non-finite entry");
    }
    for (Eigen::Index j = 0; j < k; ++j) {
        if (!(std::isfinite(values(j)) && values(j) > 0.0)) {
            refuse("low-rank value " + std::to_string(j) + " must be finite and positive, got "
                   + std::to_string(values(j)));
        }
    }
    // maxCoeff needs a non-empty matrix, hence the guard for k = 0. The negated comparison below
    // also refuses a NaN deviation.
    if (k > 0) {
        const fp_t off = (vectors.transpose() * vectors - Mat_t::Identity(k, k)).cwiseAbs().maxCoeff();
        if (!(off <= 1e-8)) {
            refuse("the low-rank vectors are not orthonormal (|U'U - I| reaches "
                   + std::to_string(off) + ", more than 1e-8)");
        }
    }
    metric_t out;
    out.kind_ = metric_kind_t::low_rank;
    out.n_vals_ = n;
    out.lr_scale_ = scale;
    out.lr_vectors_ = vectors;
    out.lr_values_ = values;
    out.lr_sqrt_scale_ = scale.cwiseSqrt();
    // Both coefficients are offsets from 1, as the identity part is already in the vector being
    // corrected. A value of 4 stores 3 and -0.5: velocity scales that direction by 1 + 3 = 4,
    // momentum by 1 - 0.5 = 0.5, whose square is the matching mass 1/4.
    out.lr_vel_coef_ = values.array() - 1.0;
    out.lr_mntm_coef_ = values.array().rsqrt() - 1.0;
    out.lr_proj_.setZero(k);
    return out;
}

metric_t metric_t::from_mass(const Mat_t& mass)
{
    metric_t out;
    out.kind_ = metric_kind_t::dense;
    out.given_ = given_t::mass;
    out.n_vals_ = mass.rows();
    out.inv_mass_ = product_t::inverse_of(mass);
    // This factor is of the mass itself, not of its inverse, so momentum_from_normals multiplies
    // by it instead of solving; given_ records the difference.
    out.chol_ = product_t::chol_lower_of(mass);
    out.set_lower_diag();
    return out;
}

metric_t metric_t::from_inv_mass(const Mat_t& inv_mass)
{
    metric_t out;
    // The kind is dense even for a diagonal or identity matrix, because inv_mass() returns an
    // empty matrix for other kinds and the MALA kernel reads its preconditioner through it. The
    // O(n) speed comes from the shape each product finds for itself.
    out.kind_ = metric_kind_t::dense;
    out.n_vals_ = inv_mass.rows();
    out.inv_mass_ = product_t(inv_mass);
    out.chol_ = product_t::chol_lower_of(inv_mass);
    out.set_lower_diag();
    return out;
}

metric_t metric_t::from_mass_factor(const Mat_t& factor)
{
    metric_t out;
    out.kind_ = metric_kind_t::dense;
    out.given_ = given_t::mass_factor;
    out.n_vals_ = factor.rows();
    out.chol_ = product_t(factor);
    out.set_lower_diag();
    // Eigen's LLT reads only the lower triangle: this factorises the
    // symmetric matrix mirrored from it.
    out.llt_.compute(factor);
    // llt_diag_ is filled only when the factor is exactly diagonal; left empty, it sends
    // mirrored_solve to the dense solve. inv_mass_ is not set in this mode, so velocity and
    // kinetic_energy must branch away from it.
    if (out.llt_.info() == Eigen::Success && Mat_t(out.llt_.matrixL()).isDiagonal(0.0)) {
        out.llt_diag_ = out.llt_.matrixLLT().diagonal();
    }
    return out;
}

// Must run after chol_ is assigned. Entries above the diagonal are ignored, as a lower triangular
// solve does not read them; a non-zero below it leaves lower_diag_ empty, which makes
// chol_solve_diagonal decline.
void metric_t::set_lower_diag()
{
    const Mat_t& m = chol_.matrix();
    if (m.size() == 0) {
        lower_diag_ = chol_.diag();
    } else if (Mat_t(m.triangularView<Eigen::Lower>()).isDiagonal(0.0)) {
        lower_diag_ = m.diagonal();
    }
}

const ColVec_t& metric_t::inv_mass_diag() const
{
    static const ColVec_t none;
    return kind_ == metric_kind_t::diag ? inv_mass_.diag() : none;
}

const Mat_t& metric_t::inv_mass() const
{
    static const Mat_t none;
    return kind_ == metric_kind_t::dense ? inv_mass_.matrix() : none;
}

Mat_t metric_t::inv_mass_matrix() const
{
    switch (kind_) {
        case metric_kind_t::diag:
            return inv_mass_.diag().asDiagonal();
        case metric_kind_t::dense:
            return inv_mass_.matrix();
        case metric_kind_t::low_rank: {
            // One dimension shows the assembly: scale 4, vector 1 and value 9 give 1 * 8 * 1 = 8,
            // plus 1 on the diagonal is 9, and the square-root scale on both sides makes 2 * 9 * 2
            // = 36 = 4 * 9.
            Mat_t inner = lr_vectors_ * lr_vel_coef_.asDiagonal() * lr_vectors_.transpose();
            inner.diagonal().array() += 1.0;
            return lr_sqrt_scale_.asDiagonal() * inner * lr_sqrt_scale_.asDiagonal();
        }
        case metric_kind_t::identity:
            break;
    }
    return Mat_t::Identity(n_vals_, n_vals_);
}

// Replaces out by (I + U diag(coef) U') out in O(n k), without forming an n x n matrix. The
// projection is stored first because out is then overwritten. It sits in the shared member
// lr_proj_, so calls on one metric must not overlap, even though the method is const.
void metric_t::low_rank_correct(const ColVec_t& coef, ColVec_t& out) const
{
    if (lr_vectors_.cols() == 0) {
        return;
    }
    lr_proj_.noalias() = lr_vectors_.transpose() * out;
    lr_proj_.array() *= coef.array();
    out.noalias() += lr_vectors_ * lr_proj_;
}

void metric_t::mirrored_solve(const ColVec_t& p, ColVec_t& out) const
{
    if (llt_diag_.size() > 0) {
        // Both triangular solves divide by the factor's diagonal. Taken only
        // where every value on the way is finite and non-zero, so that no
        // sign of zero can differ from the dense solve's.
        out.resize(p.size());
        // For a mirrored matrix with 4 on its diagonal the factor holds 2, so p = 6 becomes 3 and
        // then 1.5 = 6 / 4. out must not be p: if a check fails, the dense solve below still needs
        // p intact.
        out.array() = p.array() / llt_diag_.array();
        const bool first_ok = out.allFinite() && (out.array() != 0.0).all()
                              && (p.array() != 0.0).all();
        out.array() /= llt_diag_.array();
        if (first_ok && out.allFinite() && (out.array() != 0.0).all()) {
            return;
        }
    }
    out = llt_.solve(p);
}

void metric_t::velocity(const ColVec_t& mntm, ColVec_t& vel_out) const
{
    switch (kind_) {
        case metric_kind_t::identity:
            vel_out = mntm;
            return;
        case metric_kind_t::diag:
            vel_out.noalias() = inv_mass_.diag().cwiseProduct(mntm);
            return;
        case metric_kind_t::low_rank:
            // S (I + U diag(values - 1) U') S p
            vel_out.noalias() = lr_sqrt_scale_.cwiseProduct(mntm);
            low_rank_correct(lr_vel_coef_, vel_out);
            vel_out.array() *= lr_sqrt_scale_.array();
            return;
        case metric_kind_t::dense:
            break;
    }
    if (given_ == given_t::mass_factor) {
        mirrored_solve(mntm, vel_out);
    } else {
        inv_mass_.mul(mntm, vel_out);
    }
}

// vel_scratch receives the velocity only for the low-rank and dense kinds; identity and diagonal
// metrics leave it untouched, so it must not be read as the velocity afterwards.
void metric_t::drift(const fp_t eps, const ColVec_t& pos, const ColVec_t& mntm,
                     ColVec_t& pos_out, ColVec_t& vel_scratch) const
{
    switch (kind_) {
        case metric_kind_t::identity:
            pos_out = pos + eps * mntm;
            return;
        case metric_kind_t::diag:
            pos_out = pos + eps * inv_mass_.diag().cwiseProduct(mntm);
            return;
        case metric_kind_t::low_rank:
        case metric_kind_t::dense:
            break;
    }
    velocity(mntm, vel_scratch);
    pos_out = pos + eps * vel_scratch;
}

void metric_t::momentum_from_normals(const ColVec_t& z, ColVec_t& mntm_out) const
{
    // chol_ is here a factor on the mass side, so p = L z already has covariance L L'. The switch
    // below handles a given inverse mass, where the factor has to be divided out instead.
    if (given_ != given_t::inv_mass) {
        chol_.mul(z, mntm_out);
        return;
    }
    switch (kind_) {
        case metric_kind_t::identity:
            mntm_out = z;
            return;
        case metric_kind_t::diag:
            // M = diag(1 / d): p = z / sqrt(d)
            mntm_out.noalias() = z.cwiseQuotient(chol_.diag());
            return;
        case metric_kind_t::dense:
            // M^-1 = L L': p = L'^-1 z has covariance (L L')^-1 = M
            mntm_out = z;
            chol_.matrix().transpose().triangularView<Eigen::Upper>().solveInPlace(mntm_out);
            return;
        case metric_kind_t::low_rank:
            // S^-1 (I + U diag(values^-1/2 - 1) U') z: its covariance is
            // S^-1 (I + U diag(1/values - 1) U') S^-1 = M.
            mntm_out = z;
            low_rank_correct(lr_mntm_coef_, mntm_out);
            mntm_out.array() /= lr_sqrt_scale_.array();
            return;
    }
}

fp_t metric_t::kinetic_energy(const ColVec_t& mntm, ColVec_t& work) const
{
    // A stored inverse mass goes through half_quad, which has its own form for non-finite momenta.
    // A metric made from a mass factor has no such matrix and takes the velocity solve instead.
    if (kind_ == metric_kind_t::dense && given_ != given_t::mass_factor) {
        return inv_mass_.half_quad(mntm, work);
    }
    velocity(mntm, work);
    return 0.5 * mntm.dot(work);
}

// Solves L y = x by division when the lower triangle of the factor is diagonal. On false the
// caller must do the triangular solve itself and ignore y, which may already be overwritten: a
// zero on the diagonal shows up only as a non-finite quotient.
bool metric_t::chol_solve_diagonal(const ColVec_t& x, ColVec_t& y) const
{
    if (lower_diag_.size() == 0 || !x.allFinite()) {
        return false;
    }
    y.resize(x.size());
    y.array() = x.array() / lower_diag_.array();
    return y.allFinite();
}

// ---------------------------------------------------------------------------
// free products

namespace internal {

// Reads only the lower triangle of mat_inp and returns a matrix with zeros above the diagonal. No
// status comes back, so positive definiteness is the caller's business; metric_t::dense runs its
// own LLT to test it.
Mat_t chol_lower(const Mat_t& mat_inp)
{
    return mat_inp.llt().matrixL();
}

// Writes diag(alpha * diag) v to out. On false nothing has been written and the caller must
// evaluate the dense expression. diag is tested on every call, whereas a product_t settles that
// once when it is built.
bool diag_scaled_mul(const ColVec_t& diag, const fp_t alpha, const ColVec_t& v, ColVec_t& out)
{
    if (!finite(alpha) || !diag.allFinite() || !v.allFinite()) {
        return false;
    }
    out.setZero(v.size());
    diag_gemv(diag.data(), alpha, v, out);
    return true;
}

// The accumulating counterpart: x is both input and output, so it is tested too, and all tests
// come before the first write so that a refusal leaves x as it was.
bool diag_add_scaled_mul(const ColVec_t& diag, const fp_t alpha, const ColVec_t& v, ColVec_t& x)
{
    if (!finite(alpha) || !diag.allFinite() || !v.allFinite() || !x.allFinite()) {
        return false;
    }
    diag_gemv(diag.data(), alpha, v, x);
    return true;
}

}  // namespace internal
}  // namespace mcmc
