#include "mcmc/precond.hpp"

#include "mcmc/sampler_common.hpp"

namespace mcmc {
namespace internal {

namespace {

// res = res + (alpha * D) * v in the order Eigen's column-major kernel adds
// it up (see the header), D = diag(d) or the identity when d is null. Needs
// finite v, alpha and res: then every block of columns that misses row i
// contributes (+0) * alpha, and the block holding it (0 + d_i v_i) * alpha.
template <bool HasDiag>
void diag_gemv_blocks(const fp_t* d, const fp_t alpha, const fp_t* v, fp_t* res,
                      const Eigen::Index n, const Eigen::Index block)
{
    const fp_t zero_block = 0.0 * alpha;
    // -0.0 is the exact additive identity (x + -0 == x, signed zeros
    // included), so a block with no neighbour on one side adds it instead of
    // branching per element; the loops then vectorise without reordering.
    for (Eigen::Index first = 0; first < n; first += block) {
        const Eigen::Index last = first + block < n ? first + block : n;
        const fp_t before = first > 0 ? zero_block : -0.0;
        const fp_t after = last < n ? zero_block : -0.0;
        for (Eigen::Index i = first; i < last; ++i) {
            const fp_t c = 0.0 + (HasDiag ? d[i] * v[i] : v[i]);
            fp_t r = before + res[i];
            r = c * alpha + r;
            res[i] = after + r;
        }
    }
}

void diag_gemv(const fp_t* d, const fp_t alpha, const ColVec_t& v, ColVec_t& res)
{
    const Eigen::Index n = v.size();
    if (n == 1) {
        // One row: a dot product, with the factor still inside the matrix.
        const fp_t d0 = d ? d[0] : 1.0;
        res(0) = res(0) + 1.0 * ((alpha * d0) * v(0));
        return;
    }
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

}  // namespace

precond_t::precond_t(Mat_t mat) : mat_(std::move(mat))
{
    diag_ = mat_.diagonal();
    // Precision 0: only exact zeros off the diagonal count.
    if (mat_.rows() != mat_.cols() || !mat_.isDiagonal(0.0) || !diag_.allFinite()) {
        kind_ = precond_kind_t::dense;
    } else if ((diag_.array() == 1.0).all()) {
        kind_ = precond_kind_t::identity;
    } else {
        kind_ = precond_kind_t::diagonal;
    }
}

precond_t precond_t::inverse_of(const Mat_t& mat)
{
    if (mat.rows() == mat.cols() && mat.isIdentity(0.0)) {
        return precond_t(Mat_t::Identity(mat.rows(), mat.cols()));
    }
    return precond_t(Mat_t(mat.inverse()));
}

precond_t precond_t::chol_lower_of(const Mat_t& mat)
{
    if (mat.rows() == mat.cols() && mat.isIdentity(0.0)) {
        return precond_t(Mat_t::Identity(mat.rows(), mat.cols()));
    }
    return precond_t(chol_lower(mat));
}

void precond_t::mul(const ColVec_t& v, ColVec_t& out) const
{
    scaled_mul(1.0, v, out);
}

void precond_t::scaled_mul(const fp_t alpha, const ColVec_t& v, ColVec_t& out) const
{
    if (kind_ != precond_kind_t::dense && finite(alpha) && v.allFinite()) {
        out.setZero(v.size());
        diag_gemv(kind_ == precond_kind_t::diagonal ? diag_.data() : nullptr, alpha, v, out);
        return;
    }
    // A factor of 1 gives the bits of the plain product `M * v` too.
    out.noalias() = (alpha * mat_) * v;
}

void precond_t::add_scaled_mul(const fp_t alpha, const ColVec_t& v, ColVec_t& x) const
{
    if (kind_ != precond_kind_t::dense && finite(alpha) && v.allFinite() && x.allFinite()) {
        diag_gemv(kind_ == precond_kind_t::diagonal ? diag_.data() : nullptr, alpha, v, x);
        return;
    }
    x.noalias() += (alpha * mat_) * v;
}

fp_t precond_t::half_quad(const ColVec_t& p, ColVec_t& work) const
{
    if (!p.allFinite()) {
        // The expression as written, down to which of two NaNs the sum keeps.
        return 0.5 * p.dot(mat_ * p);
    }
    mul(p, work);
    return 0.5 * p.dot(work);
}

bool diag_scaled_mul(const ColVec_t& diag, const fp_t alpha, const ColVec_t& v, ColVec_t& out)
{
    if (!finite(alpha) || !diag.allFinite() || !v.allFinite()) {
        return false;
    }
    out.setZero(v.size());
    diag_gemv(diag.data(), alpha, v, out);
    return true;
}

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
