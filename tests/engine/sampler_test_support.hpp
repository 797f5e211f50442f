// Helpers shared by the engine tests: vector builders, targets whose answers
// are known, call recorders, moment checks and exact comparisons.
//
// Each test file is its own executable. The templates live here; everything
// else is compiled once, in sampler_test_support.cpp, into the test support
// library every test links, rather than again in every test file. The helpers
// give the same numbers, bit for bit, as the per-file copies they replace, so
// the fixed-seed tests see the same draws as before.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "misc/determine_bounds_type.hpp"
#include "misc/inv_jacobian_adjust.hpp"
#include "misc/log_jacobian.hpp"
#include "misc/mcmc_structs.hpp"
#include "misc/transform_vals.hpp"

namespace quorvel_test {

using mcmc::algo_settings_t;
using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::grad_log_kernel_t;
using mcmc::Mat_t;

inline constexpr fp_t kNaN = std::numeric_limits<fp_t>::quiet_NaN();
inline constexpr fp_t kInf = std::numeric_limits<fp_t>::infinity();

// ---------------------------------------------------------------------------
// Builders and comparison.

ColVec_t vec(std::initializer_list<fp_t> vals);

// Row by row: [[a, b], [c, d]].
Mat_t mat2(fp_t a, fp_t b, fp_t c, fp_t d);

// Two vectors (column, row, or a row of a matrix) with the same length and
// every entry equal under ==, so a NaN never matches. On failure it names
// the first entry that differs.
template <class A, class B>
::testing::AssertionResult same(const Eigen::MatrixBase<A>& a, const Eigen::MatrixBase<B>& b)
{
    static_assert(A::IsVectorAtCompileTime && B::IsVectorAtCompileTime, "same() compares vectors");
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes " << a.size() << " vs " << b.size();
    }
    for (Eigen::Index i = 0; i < a.size(); ++i) {
        if (!(a(i) == b(i))) {
            return ::testing::AssertionFailure() << "entry " << i << ": " << a(i) << " vs " << b(i);
        }
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Settings records.

// A record with its generator seeded and one sampler's draw counts set;
// `block` names that sampler's part of the record. Each test file adds the
// fields of its own sampler.
template <class Block>
algo_settings_t seeded_settings(Block algo_settings_t::*block, size_t n_burnin, size_t n_keep,
                                std::uint64_t seed)
{
    algo_settings_t settings;
    settings.rand_engine.seed(seed);
    (settings.*block).n_burnin_draws = n_burnin;
    (settings.*block).n_keep_draws = n_keep;
    return settings;
}

void set_bounds(algo_settings_t& settings, const ColVec_t& lower, const ColVec_t& upper);

// ---------------------------------------------------------------------------
// Targets.

// A log density with its gradient. It is also a kernel for every sampler:
// called with a gradient pointer it is a gradient kernel, without one a
// value-only kernel, so it converts to either std::function type.
struct target_t {
    std::function<fp_t(const ColVec_t&)> log_dens;
    std::function<ColVec_t(const ColVec_t&)> grad;

    fp_t operator()(const ColVec_t& x, ColVec_t* grad_out, void*) const;
    fp_t operator()(const ColVec_t& x, void*) const;
};

fp_t std_normal_log_dens(const ColVec_t& x);
ColVec_t std_normal_grad(const ColVec_t& x);
target_t std_normal_target();

// N(mu, prec^{-1}) up to a constant. Tests that state a precision matrix use
// this form directly, so no inverse enters their numbers.
target_t gaussian_target_prec(const ColVec_t& mu, const Mat_t& prec);

// N(mu, cov) up to a constant: the moments a sampler must give back.
target_t gaussian_target(const ColVec_t& mu, const Mat_t& cov);

// Zero gradient, log density given as a function of the position. Without a
// gradient the momentum never changes, which pins energies and step ratios.
template <typename F>
target_t zero_grad_target(F log_density)
{
    return {log_density, [](const ColVec_t& x) { return ColVec_t(ColVec_t::Zero(x.size())); }};
}

// Constant log density: every move keeps its energy and is accepted.
target_t flat_target();

// A 1-D standard normal whose log density is `value` wherever `where(x)`
// holds (the gradient is left alone): puts non-finite values where a test
// wants them.
template <typename Pred>
target_t normal_1d_with_value(Pred where, fp_t value)
{
    target_t target = gaussian_target(vec({0.0}), Mat_t::Identity(1, 1));
    const auto inner = target.log_dens;
    target.log_dens = [inner, where, value](const ColVec_t& x) { return where(x) ? value : inner(x); };
    return target;
}

// The 1-D standard normal with a special value at the start point alone.
target_t with_start_value(fp_t x0, fp_t start_value);

// A scaled Beta(a, b) coordinate on (lo, hi).
struct beta_coord_t {
    fp_t a, b, lo, hi;
    fp_t mean() const { return lo + (hi - lo) * a / (a + b); }
    fp_t var() const { return (hi - lo) * (hi - lo) * a * b / ((a + b) * (a + b) * (a + b + 1)); }
};

// Independent scaled Beta coordinates: a bounded target whose bounds,
// moments and exact draws are all known, for stationarity checks.
struct beta_box_t {
    std::vector<beta_coord_t> coords;

    Eigen::Index size() const { return static_cast<Eigen::Index>(coords.size()); }

    target_t target() const;

    ColVec_t lower() const;
    ColVec_t upper() const;
    ColVec_t mean() const;

    // Diagonal: the coordinates are independent.
    Mat_t cov() const;

    // An exact draw, each coordinate from two gamma draws.
    ColVec_t draw(mcmc::rand_engine_t& eng) const;

private:
    template <typename F>
    ColVec_t per_coord(F f) const
    {
        ColVec_t out(size());
        for (Eigen::Index i = 0; i < size(); ++i) {
            out(i) = f(coords[static_cast<size_t>(i)]);
        }
        return out;
    }
};

// One coordinate of each bound kind: Gamma(3, 1) above 0, 1 - Gamma(2, 1)
// below 1, Beta(2, 3) on (-1, 2); with a dense 3x3 matrix that couples all
// three, for checking that bounded runs never leave the box.
struct mixed_bounds_case_t {
    mixed_bounds_case_t();

    ColVec_t lower;       // (0, -inf, -1)
    ColVec_t upper;       // (inf, 1, 2)
    Mat_t dense_precond;  // unit diagonal, off-diagonals 0.5, 0.2, 0.3

    bool inside(const Eigen::Ref<const ColVec_t>& x) const;
    static target_t target();
};

// ---------------------------------------------------------------------------
// Call recorders.

struct call_t {
    ColVec_t vals;
    bool with_grad;
    fp_t ret;
};

// Records every call the sampler makes, in order, and checks what every call
// must satisfy: the opaque pointer arrives untouched and a gradient vector
// has one entry per parameter. `point_check` sees every point asked about.
class recorder_t {
public:
    explicit recorder_t(target_t target);

    mcmc::grad_log_kernel_t kernel();

    void* expected_data = nullptr;
    std::function<void(const ColVec_t&)> point_check;
    std::vector<call_t> calls;

private:
    target_t target_;
};

// Counts of calls with and without a gradient, and the points asked about.
struct call_log_t {
    size_t with_grad = 0;
    size_t value_only = 0;
    std::vector<ColVec_t> value_points;
    std::vector<ColVec_t> all_points;
    size_t total() const { return with_grad + value_only; }
};

// Wraps a kernel so that its calls are counted. The log is shared because
// the wrapped kernel is copied (the samplers take theirs by value) and
// every copy must count into the same place.
grad_log_kernel_t counted(grad_log_kernel_t target, std::shared_ptr<call_log_t> log);

// ---------------------------------------------------------------------------
// Chains rebuilt by hand.

// The engine's draws made again from the standard library, with a fresh
// distribution object per draw as the engine makes them, so a hand-run
// chain consumes the generator exactly as the sampler does.
struct mirror_draws_t {
    explicit mirror_draws_t(std::uint64_t seed);

    ColVec_t normals(Eigen::Index n);
    fp_t uniform();

    mcmc::rand_engine_t eng;
};

// The box transforms written out from the primitive bound functions rather
// than the sampler's own bounds record; without bounds every map is the
// identity.
struct hand_bounds_t {
    hand_bounds_t(bool bounded_in, const ColVec_t& lower_in, const ColVec_t& upper_in, Eigen::Index n);

    ColVec_t to_chain(const ColVec_t& x) const;
    ColVec_t to_target(const ColVec_t& t) const;
    Mat_t jacobian(const ColVec_t& t) const;

    // The target's log density seen from chain space, log-Jacobian included.
    fp_t log_kernel(const target_t& target, const ColVec_t& t) const;

    bool bounded;
    ColVec_t lower;
    ColVec_t upper;
    mcmc::ColVecInt_t kinds;
};

// Checks the kept rows against a chain path rebuilt from recorded calls:
// iteration i starts at state[i] and proposes proposal[i], and kept row k is
// iteration n_burnin + k. Each kept row is that iteration's proposal
// (accepted) or its start (rejected), and is where the next iteration
// starts. Returns how many kept rows were accepted.
size_t accepted_along_path(const std::vector<ColVec_t>& state, const std::vector<ColVec_t>& proposal,
                           const Mat_t& draws, size_t n_burnin);

// ---------------------------------------------------------------------------
// Moments.

// Column means and the sample covariance (n - 1 denominator) of draws.
struct moments_t {
    ColVec_t mean;
    Mat_t cov;
};

moments_t sample_moments(const Mat_t& draws);

// Mean of a series with its standard error from batch means, which absorbs
// the chain's autocorrelation when batches are much longer than it.
struct estimate_t {
    fp_t mean;
    fp_t se;
};

estimate_t batch_mean(const std::vector<fp_t>& series, size_t n_batches);

// Every mean, then every (co)variance (i <= j), of the draws against the
// truth, as z-scores. Independent draws are one batch each.
std::vector<fp_t> moment_z_scores(const Mat_t& draws, const ColVec_t& mu, const Mat_t& cov,
                                  size_t n_batches);

// ---------------------------------------------------------------------------
// Parameter tables.

// Names each case of a parameterised suite after the case's `name` field.
struct case_name {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const
    {
        return std::string(info.param.name);
    }
};

// Names each type of a typed suite after its traits' `name`.
struct traits_name {
    template <class Traits>
    static std::string GetName(int)
    {
        return Traits::name;
    }
};

struct precond_case_t {
    const char* name;
    Mat_t precond;
};

struct count_case_t {
    size_t n_burnin;
    size_t n_keep;
};

}  // namespace quorvel_test
