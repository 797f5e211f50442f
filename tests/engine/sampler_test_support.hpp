// Helpers shared by the engine tests: vector builders, targets whose answers
// are known, call recorders, moment checks and exact comparisons.
//
// Header-only: each test file is its own executable and includes this on its
// own. The helpers give the same numbers, bit for bit, as the per-file copies
// they replace, so the fixed-seed tests see the same draws as before.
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

inline ColVec_t vec(std::initializer_list<fp_t> vals)
{
    ColVec_t out(static_cast<Eigen::Index>(vals.size()));
    Eigen::Index i = 0;
    for (const fp_t v : vals) {
        out(i++) = v;
    }
    return out;
}

// Row by row: [[a, b], [c, d]].
inline Mat_t mat2(fp_t a, fp_t b, fp_t c, fp_t d)
{
    Mat_t out(2, 2);
    out << a, b, c, d;
    return out;
}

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

inline void set_bounds(algo_settings_t& settings, const ColVec_t& lower, const ColVec_t& upper)
{
    settings.vals_bound = true;
    settings.lower_bounds = lower;
    settings.upper_bounds = upper;
}

// ---------------------------------------------------------------------------
// Targets.

// A log density with its gradient. It is also a kernel for every sampler:
// called with a gradient pointer it is a gradient kernel, without one a
// value-only kernel, so it converts to either std::function type.
struct target_t {
    std::function<fp_t(const ColVec_t&)> log_dens;
    std::function<ColVec_t(const ColVec_t&)> grad;

    fp_t operator()(const ColVec_t& x, ColVec_t* grad_out, void*) const
    {
        if (grad_out) {
            *grad_out = grad(x);
        }
        return log_dens(x);
    }

    fp_t operator()(const ColVec_t& x, void*) const { return log_dens(x); }
};

inline fp_t std_normal_log_dens(const ColVec_t& x)
{
    return -0.5 * x.squaredNorm();
}

inline ColVec_t std_normal_grad(const ColVec_t& x)
{
    return -x;
}

inline target_t std_normal_target()
{
    return {std_normal_log_dens, std_normal_grad};
}

// N(mu, prec^{-1}) up to a constant. Tests that state a precision matrix use
// this form directly, so no inverse enters their numbers.
inline target_t gaussian_target_prec(const ColVec_t& mu, const Mat_t& prec)
{
    return {[mu, prec](const ColVec_t& x) {
                const ColVec_t d = x - mu;
                return -0.5 * d.dot(prec * d);
            },
            [mu, prec](const ColVec_t& x) { return ColVec_t(-(prec * (x - mu))); }};
}

// N(mu, cov) up to a constant: the moments a sampler must give back.
inline target_t gaussian_target(const ColVec_t& mu, const Mat_t& cov)
{
    return gaussian_target_prec(mu, cov.inverse());
}

// Zero gradient, log density given as a function of the position. Without a
// gradient the momentum never changes, which pins energies and step ratios.
template <typename F>
target_t zero_grad_target(F log_density)
{
    return {log_density, [](const ColVec_t& x) { return ColVec_t(ColVec_t::Zero(x.size())); }};
}

// Constant log density: every move keeps its energy and is accepted.
inline target_t flat_target()
{
    return zero_grad_target([](const ColVec_t&) { return 0.0; });
}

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
inline target_t with_start_value(fp_t x0, fp_t start_value)
{
    return normal_1d_with_value([x0](const ColVec_t& x) { return x(0) == x0; }, start_value);
}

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

    target_t target() const
    {
        const std::vector<beta_coord_t> cs = coords;
        return {[cs](const ColVec_t& x) {
                    fp_t ret = 0.0;
                    for (size_t i = 0; i < cs.size(); ++i) {
                        const beta_coord_t& c = cs[i];
                        const fp_t u = (x(static_cast<Eigen::Index>(i)) - c.lo) / (c.hi - c.lo);
                        if (!(u > 0.0 && u < 1.0)) {
                            return -kInf;
                        }
                        ret += (c.a - 1) * std::log(u) + (c.b - 1) * std::log(1 - u);
                    }
                    return ret;
                },
                [cs](const ColVec_t& x) {
                    ColVec_t g(x.size());
                    for (size_t i = 0; i < cs.size(); ++i) {
                        const beta_coord_t& c = cs[i];
                        const Eigen::Index j = static_cast<Eigen::Index>(i);
                        const fp_t u = (x(j) - c.lo) / (c.hi - c.lo);
                        g(j) = ((c.a - 1) / u - (c.b - 1) / (1 - u)) / (c.hi - c.lo);
                    }
                    return g;
                }};
    }

    ColVec_t lower() const { return per_coord([](const beta_coord_t& c) { return c.lo; }); }
    ColVec_t upper() const { return per_coord([](const beta_coord_t& c) { return c.hi; }); }
    ColVec_t mean() const { return per_coord([](const beta_coord_t& c) { return c.mean(); }); }

    // Diagonal: the coordinates are independent.
    Mat_t cov() const
    {
        Mat_t out = Mat_t::Zero(size(), size());
        out.diagonal() = per_coord([](const beta_coord_t& c) { return c.var(); });
        return out;
    }

    // An exact draw, each coordinate from two gamma draws.
    ColVec_t draw(mcmc::rand_engine_t& eng) const
    {
        ColVec_t x(size());
        for (Eigen::Index i = 0; i < size(); ++i) {
            const beta_coord_t& bc = coords[static_cast<size_t>(i)];
            std::gamma_distribution<double> ga(bc.a, 1.0);
            std::gamma_distribution<double> gb(bc.b, 1.0);
            const fp_t ya = ga(eng);
            const fp_t yb = gb(eng);
            x(i) = bc.lo + (bc.hi - bc.lo) * ya / (ya + yb);
        }
        return x;
    }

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
    ColVec_t lower = vec({0.0, -kInf, -1.0});
    ColVec_t upper = vec({kInf, 1.0, 2.0});
    Mat_t dense_precond = (Mat_t(3, 3) << 1.0, 0.5, 0.2, 0.5, 1.0, 0.3, 0.2, 0.3, 1.0).finished();

    bool inside(const Eigen::Ref<const ColVec_t>& x) const
    {
        return x(0) >= lower(0) && x(1) <= upper(1) && x(2) >= lower(2) && x(2) <= upper(2);
    }

    static target_t target()
    {
        return {[](const ColVec_t& x) {
                    const fp_t u = (x(2) + 1.0) / 3.0;
                    return 2.0 * std::log(x(0)) - x(0) + std::log(1.0 - x(1)) - (1.0 - x(1))
                           + std::log(u) + 2.0 * std::log(1.0 - u);
                },
                [](const ColVec_t& x) {
                    const fp_t u = (x(2) + 1.0) / 3.0;
                    return vec({2.0 / x(0) - 1.0, -1.0 / (1.0 - x(1)) + 1.0,
                                (1.0 / u - 2.0 / (1.0 - u)) / 3.0});
                }};
    }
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
    explicit recorder_t(target_t target) : target_(std::move(target)) {}

    mcmc::grad_log_kernel_t kernel()
    {
        return [this](const ColVec_t& x, ColVec_t* grad_out, void* data) {
            EXPECT_EQ(data, expected_data);
            if (grad_out) {
                EXPECT_EQ(grad_out->size(), x.size());
                *grad_out = target_.grad(x);
            }
            if (point_check) {
                point_check(x);
            }
            const fp_t ret = target_.log_dens(x);
            calls.push_back({x, grad_out != nullptr, ret});
            return ret;
        };
    }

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
inline grad_log_kernel_t counted(grad_log_kernel_t target, std::shared_ptr<call_log_t> log)
{
    return [target, log](const ColVec_t& x, ColVec_t* grad, void* data) {
        if (grad) {
            ++log->with_grad;
        } else {
            ++log->value_only;
            log->value_points.push_back(x);
        }
        log->all_points.push_back(x);
        return target(x, grad, data);
    };
}

// ---------------------------------------------------------------------------
// Chains rebuilt by hand.

// The engine's draws made again from the standard library, with a fresh
// distribution object per draw as the engine makes them, so a hand-run
// chain consumes the generator exactly as the sampler does.
struct mirror_draws_t {
    explicit mirror_draws_t(std::uint64_t seed) : eng(seed) {}

    ColVec_t normals(Eigen::Index n)
    {
        ColVec_t xi(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            std::normal_distribution<double> dist(0.0, 1.0);
            xi(i) = dist(eng) * 1.0 + 0.0;  // mean 0, sd 1 applied as the engine does
        }
        return xi;
    }

    fp_t uniform()
    {
        std::uniform_real_distribution<double> dist(std::nextafter(0.0, 1.0), 1.0);
        return dist(eng);
    }

    mcmc::rand_engine_t eng;
};

// The box transforms written out from the primitive bound functions rather
// than the sampler's own bounds record; without bounds every map is the
// identity.
struct hand_bounds_t {
    hand_bounds_t(bool bounded_in, const ColVec_t& lower_in, const ColVec_t& upper_in, Eigen::Index n)
        : bounded(bounded_in),
          lower(lower_in),
          upper(upper_in),
          kinds(mcmc::determine_bounds_type(bounded_in, static_cast<size_t>(n), lower_in, upper_in))
    {
    }

    ColVec_t to_chain(const ColVec_t& x) const
    {
        return bounded ? mcmc::transform(x, kinds, lower, upper) : x;
    }
    ColVec_t to_target(const ColVec_t& t) const
    {
        return bounded ? mcmc::inv_transform(t, kinds, lower, upper) : t;
    }
    Mat_t jacobian(const ColVec_t& t) const { return mcmc::inv_jacobian_adjust(t, kinds, lower, upper); }

    // The target's log density seen from chain space, log-Jacobian included.
    fp_t log_kernel(const target_t& target, const ColVec_t& t) const
    {
        return bounded ? target.log_dens(to_target(t)) + mcmc::log_jacobian(t, kinds, lower, upper)
                       : target.log_dens(t);
    }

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
inline size_t accepted_along_path(const std::vector<ColVec_t>& state, const std::vector<ColVec_t>& proposal,
                                  const Mat_t& draws, size_t n_burnin)
{
    const size_t n_total = state.size();
    size_t n_accepted = 0;
    for (size_t k = 0; k < static_cast<size_t>(draws.rows()); ++k) {
        const size_t i = n_burnin + k;
        const Eigen::Index r = static_cast<Eigen::Index>(k);
        const bool accepted = same(proposal[i], draws.row(r));
        EXPECT_TRUE(accepted || same(state[i], draws.row(r))) << "row " << k;
        if (i + 1 < n_total) {
            EXPECT_TRUE(same(state[i + 1], draws.row(r))) << "row " << k;
        }
        n_accepted += accepted ? 1 : 0;
    }
    return n_accepted;
}

// ---------------------------------------------------------------------------
// Moments.

// Column means and the sample covariance (n - 1 denominator) of draws.
struct moments_t {
    ColVec_t mean;
    Mat_t cov;
};

inline moments_t sample_moments(const Mat_t& draws)
{
    const ColVec_t mean = draws.colwise().mean().transpose();
    const Mat_t centred = draws.rowwise() - mean.transpose();
    return {mean, (centred.transpose() * centred) / static_cast<fp_t>(draws.rows() - 1)};
}

// Mean of a series with its standard error from batch means, which absorbs
// the chain's autocorrelation when batches are much longer than it.
struct estimate_t {
    fp_t mean;
    fp_t se;
};

inline estimate_t batch_mean(const std::vector<fp_t>& series, size_t n_batches)
{
    const size_t len = series.size() / n_batches;
    std::vector<fp_t> means(n_batches, 0.0);
    fp_t total = 0.0;
    for (size_t b = 0; b < n_batches; ++b) {
        for (size_t i = 0; i < len; ++i) {
            means[b] += series[b * len + i];
        }
        means[b] /= static_cast<fp_t>(len);
        total += means[b];
    }
    const fp_t mean = total / static_cast<fp_t>(n_batches);
    fp_t ss = 0.0;
    for (const fp_t m : means) {
        ss += (m - mean) * (m - mean);
    }
    return {mean, std::sqrt(ss / static_cast<fp_t>(n_batches - 1) / static_cast<fp_t>(n_batches))};
}

// Every mean, then every (co)variance (i <= j), of the draws against the
// truth, as z-scores. Independent draws are one batch each.
inline std::vector<fp_t> moment_z_scores(const Mat_t& draws, const ColVec_t& mu, const Mat_t& cov,
                                         size_t n_batches)
{
    std::vector<fp_t> z;
    const size_t n = static_cast<size_t>(draws.rows());
    const Eigen::Index dim = draws.cols();
    for (Eigen::Index i = 0; i < dim; ++i) {
        std::vector<fp_t> s(n);
        for (size_t r = 0; r < n; ++r) {
            s[r] = draws(static_cast<Eigen::Index>(r), i);
        }
        const estimate_t e = batch_mean(s, n_batches);
        z.push_back((e.mean - mu(i)) / e.se);
    }
    for (Eigen::Index i = 0; i < dim; ++i) {
        for (Eigen::Index j = i; j < dim; ++j) {
            std::vector<fp_t> s(n);
            for (size_t r = 0; r < n; ++r) {
                const Eigen::Index rr = static_cast<Eigen::Index>(r);
                s[r] = (draws(rr, i) - mu(i)) * (draws(rr, j) - mu(j));
            }
            const estimate_t e = batch_mean(s, n_batches);
            z.push_back((e.mean - cov(i, j)) / e.se);
        }
    }
    return z;
}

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
