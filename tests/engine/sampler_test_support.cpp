// The compiled part of the engine tests' shared helpers; what each one does
// is described where it is declared, in sampler_test_support.hpp.
#include "sampler_test_support.hpp"
#include "linalg_support.hpp"

namespace quorvel_test {

ColVec_t vec(std::initializer_list<fp_t> vals)
{
    ColVec_t out(static_cast<Eigen::Index>(vals.size()));
    Eigen::Index i = 0;
    for (const fp_t v : vals) {
        out(i++) = v;
    }
    return out;
}

Mat_t mat2(fp_t a, fp_t b, fp_t c, fp_t d)
{
    Mat_t out(2, 2);
    // The comma initialiser fills row by row whatever the storage order of Mat_t, so b lands at
    // (0, 1) and c at (1, 0).
    out << a, b, c, d;
    return out;
}

void set_bounds(algo_settings_t& settings, const ColVec_t& lower, const ColVec_t& upper)
{
    settings.vals_bound = true;
    settings.lower_bounds = lower;
    settings.upper_bounds = upper;
}

// ---------------------------------------------------------------------------
// Targets.

fp_t target_t::operator()(const ColVec_t& x, ColVec_t* grad_out, void*) const
{
    // A null grad_out asks for the value alone, so the gradient function is not run then. The
    // opaque pointer is ignored in both overloads.
    if (grad_out) {
        *grad_out = grad(x);
    }
    return log_dens(x);
}

fp_t target_t::operator()(const ColVec_t& x, void*) const
{
    return log_dens(x);
}

fp_t std_normal_log_dens(const ColVec_t& x)
{
    return -0.5 * x.squaredNorm();
}

ColVec_t std_normal_grad(const ColVec_t& x)
{
    return -x;
}

target_t std_normal_target()
{
    return {std_normal_log_dens, std_normal_grad};
}

target_t gaussian_target_prec(const ColVec_t& mu, const Mat_t& prec)
{
    // Both lambdas hold their own copies of mu and prec, so the target may outlive the arguments.
    // With mu = 0, prec = 4 and x = 1 the value is -0.5 * 1 * 4 = -2 and the gradient -4. The
    // ColVec_t(...) around the gradient evaluates it inside the lambda, which then returns a plain
    // vector and not an Eigen expression.
    return {[mu, prec](const ColVec_t& x) {
                const ColVec_t d = x - mu;
                return -0.5 * d.dot(prec * d);
            },
            [mu, prec](const ColVec_t& x) { return ColVec_t(-(prec * (x - mu))); }};
}

target_t gaussian_target(const ColVec_t& mu, const Mat_t& cov)
{
    // The inverse is taken once, when the target is built, and not at each evaluation.
    return gaussian_target_prec(mu, lu_inverse(cov));
}

target_t flat_target()
{
    return zero_grad_target([](const ColVec_t&) { return 0.0; });
}

target_t with_start_value(fp_t x0, fp_t start_value)
{
    // The match is exact equality, so a position that differs from x0 in the last bit already gets
    // the ordinary normal value. A NaN x0 would match nothing.
    return normal_1d_with_value([x0](const ColVec_t& x) { return x(0) == x0; }, start_value);
}

target_t beta_box_t::target() const
{
    // A copy for the lambdas to capture, so the target stays valid when this box is changed or
    // destroyed.
    const std::vector<beta_coord_t> cs = coords;
    return {[cs](const ColVec_t& x) {
                fp_t ret = 0.0;
                for (size_t i = 0; i < cs.size(); ++i) {
                    const beta_coord_t& c = cs[i];
                    // Maps the coordinate to the unit interval: with lo = -1 and hi = 3, x = 1
                    // gives u = 0.5. x needs one entry per coordinate of the box.
                    const fp_t u = (x(static_cast<Eigen::Index>(i)) - c.lo) / (c.hi - c.lo);
                    // The negated test also sends a NaN u to -inf. The end points are excluded
                    // because with a = 1 the term below would be 0 * log(0), which is NaN.
                    if (!(u > 0.0 && u < 1.0)) {
                        return -kInf;
                    }
                    // The normalising constant is dropped. For a = 2, b = 3 and u = 0.5 this adds
                    // log(0.5) + 2 log(0.5), about -2.08.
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
                    // The last division is the chain rule for u, whose slope in x is 1 / (hi -
                    // lo). With a = 2, b = 3, u = 0.5 and width 4 it gives (2 - 4) / 4 = -0.5. The
                    // formula holds for u strictly between 0 and 1.
                    g(j) = ((c.a - 1) / u - (c.b - 1) / (1 - u)) / (c.hi - c.lo);
                }
                return g;
            }};
}

ColVec_t beta_box_t::lower() const
{
    return per_coord([](const beta_coord_t& c) { return c.lo; });
}

ColVec_t beta_box_t::upper() const
{
    return per_coord([](const beta_coord_t& c) { return c.hi; });
}

ColVec_t beta_box_t::mean() const
{
    return per_coord([](const beta_coord_t& c) { return c.mean(); });
}

Mat_t beta_box_t::cov() const
{
    // Only the diagonal is assigned next, so the other entries must be zeroed first.
    Mat_t out = Mat_t::Zero(size(), size());
    out.diagonal() = per_coord([](const beta_coord_t& c) { return c.var(); });
    return out;
}

ColVec_t beta_box_t::draw(mcmc::rand_engine_t& eng) const
{
    ColVec_t x(size());
    for (Eigen::Index i = 0; i < size(); ++i) {
        const beta_coord_t& bc = coords[static_cast<size_t>(i)];
        // If A is Gamma(a, 1) and B an independent Gamma(b, 1), A / (A + B) is Beta(a, b). Both
        // distributions are new for each coordinate, so nothing cached carries over from one to
        // the next.
        std::gamma_distribution<double> ga(bc.a, 1.0);
        std::gamma_distribution<double> gb(bc.b, 1.0);
        // Separate statements fix the order in which the two draws use the generator; within one
        // expression that order would be up to the compiler, and a seed would not pin the result.
        const fp_t ya = ga(eng);
        const fp_t yb = gb(eng);
        x(i) = bc.lo + (bc.hi - bc.lo) * ya / (ya + yb);
    }
    return x;
}

// The matrix is positive definite: its leading minors are 1, 0.75 and 0.68. Keep that when
// changing an entry, since a Cholesky factor exists only then.
mixed_bounds_case_t::mixed_bounds_case_t()
    : lower(vec({0.0, -kInf, -1.0})),
      upper(vec({kInf, 1.0, 2.0})),
      dense_precond((Mat_t(3, 3) << 1.0, 0.5, 0.2, 0.5, 1.0, 0.3, 0.2, 0.3, 1.0).finished())
{
}

bool mixed_bounds_case_t::inside(const Eigen::Ref<const ColVec_t>& x) const
{
    // The infinite sides, above coordinate 0 and below coordinate 1, are not compared. The finite
    // bounds count as inside, and a NaN coordinate fails its comparison.
    return x(0) >= lower(0) && x(1) <= upper(1) && x(2) >= lower(2) && x(2) <= upper(2);
}

target_t mixed_bounds_case_t::target()
{
    // The three terms are the log densities of the independent coordinates without their
    // constants; the third is written in u, the position of x(2) within (-1, 2). Nothing tests the
    // bounds here, so a point strictly outside them takes the log of a negative number and gives
    // NaN.
    return {[](const ColVec_t& x) {
                const fp_t u = (x(2) + 1.0) / 3.0;
                return 2.0 * std::log(x(0)) - x(0) + std::log(1.0 - x(1)) - (1.0 - x(1)) + std::log(u)
                       + 2.0 * std::log(1.0 - u);
            },
            [](const ColVec_t& x) {
                const fp_t u = (x(2) + 1.0) / 3.0;
                // The division by 3 is the chain rule for u. At x(2) = 0.5, u is 0.5 and the entry
                // is (2 - 4) / 3, about -0.67.
                return vec({2.0 / x(0) - 1.0, -1.0 / (1.0 - x(1)) + 1.0, (1.0 / u - 2.0 / (1.0 - u)) / 3.0});
            }};
}

// ---------------------------------------------------------------------------
// Call recorders.

recorder_t::recorder_t(target_t target) : target_(std::move(target)) {}

mcmc::grad_log_kernel_t recorder_t::kernel()
{
    // The closure holds a pointer to this recorder, so the recorder must stay alive and in place
    // while the kernel is in use. In return, copies of the kernel append to the same calls list,
    // and expected_data and point_check may still be set after kernel() was called.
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
        // x is copied into the record, so the caller may reuse its vector afterwards.
        calls.push_back({x, grad_out != nullptr, ret});
        return ret;
    };
}

grad_log_kernel_t counted(grad_log_kernel_t target, std::shared_ptr<call_log_t> log)
{
    // The call is logged before it is forwarded, so it counts even if the target throws.
    // all_points keeps the call order across both kinds, while value_points holds just the calls
    // without a gradient.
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

mirror_draws_t::mirror_draws_t(std::uint64_t seed) : eng(seed) {}

ColVec_t mirror_draws_t::normals(Eigen::Index n)
{
    ColVec_t xi(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        // The distribution must be built inside the loop. Common implementations make normals in
        // pairs and keep the second for the next call, so one shared object would take fewer
        // numbers from the generator and the streams would drift apart.
        std::normal_distribution<double> dist(0.0, 1.0);
        xi(i) = dist(eng) * 1.0 + 0.0;  // mean 0, sd 1 applied as the engine does
    }
    return xi;
}

fp_t mirror_draws_t::uniform()
{
    // The lower end is the smallest positive double and not 0, so the logarithm of a draw is
    // finite.
    std::uniform_real_distribution<double> dist(std::nextafter(0.0, 1.0), 1.0);
    return dist(eng);
}

hand_bounds_t::hand_bounds_t(bool bounded_in, const ColVec_t& lower_in, const ColVec_t& upper_in,
                             Eigen::Index n)
    : bounded(bounded_in),
      lower(lower_in),
      upper(upper_in),
      kinds(mcmc::determine_bounds_type(bounded_in, static_cast<size_t>(n), lower_in, upper_in))
{
}

ColVec_t hand_bounds_t::to_chain(const ColVec_t& x) const
{
    return bounded ? mcmc::transform(x, kinds, lower, upper) : x;
}

ColVec_t hand_bounds_t::to_target(const ColVec_t& t) const
{
    return bounded ? mcmc::inv_transform(t, kinds, lower, upper) : t;
}

Mat_t hand_bounds_t::jacobian(const ColVec_t& t) const
{
    return mcmc::inv_jacobian_adjust(t, kinds, lower, upper);
}

fp_t hand_bounds_t::log_kernel(const target_t& target, const ColVec_t& t) const
{
    // Change of variables: the density at the mapped point times the Jacobian of the map, which is
    // a sum on the log scale. Without bounds the map is the identity and no term is added.
    return bounded ? target.log_dens(to_target(t)) + mcmc::log_jacobian(t, kinds, lower, upper)
                   : target.log_dens(t);
}

size_t accepted_along_path(const std::vector<ColVec_t>& state, const std::vector<ColVec_t>& proposal,
                           const Mat_t& draws, size_t n_burnin)
{
    const size_t n_total = state.size();
    size_t n_accepted = 0;
    for (size_t k = 0; k < static_cast<size_t>(draws.rows()); ++k) {
        // With n_burnin = 2, row 0 is iteration 2 and row 3 is iteration 5. Both vectors therefore
        // need at least n_burnin + draws.rows() entries.
        const size_t i = n_burnin + k;
        const Eigen::Index r = static_cast<Eigen::Index>(k);
        // A proposal equal to its start counts as accepted, since the two outcomes cannot be told
        // apart from the row.
        const bool accepted = same(proposal[i], draws.row(r));
        EXPECT_TRUE(accepted || same(state[i], draws.row(r))) << "row " << k;
        // The last iteration has no recorded successor to compare with.
        if (i + 1 < n_total) {
            EXPECT_TRUE(same(state[i + 1], draws.row(r))) << "row " << k;
        }
        n_accepted += accepted ? 1 : 0;
    }
    return n_accepted;
}

// ---------------------------------------------------------------------------
// Moments.

moments_t sample_moments(const Mat_t& draws)
{
    const ColVec_t mean = draws.colwise().mean().transpose();
    const Mat_t centred = draws.rowwise() - mean.transpose();
    // The n - 1 divisor needs at least two rows.
    return {mean, (centred.transpose() * centred) / static_cast<fp_t>(draws.rows() - 1)};
}

estimate_t batch_mean(const std::vector<fp_t>& series, size_t n_batches)
{
    // The integer division leaves a remainder unused: 10 values in 3 batches give batches of 3,
    // and the last value is ignored. There must be at least as many values as batches, or len is
    // 0.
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
    // The sample variance of the batch means, divided by their number, under a root. Batch means
    // 1, 2 and 3 have ss = 2, so the error is sqrt(2 / 2 / 3), about 0.58. At least two batches
    // are needed.
    return {mean, std::sqrt(ss / static_cast<fp_t>(n_batches - 1) / static_cast<fp_t>(n_batches))};
}

std::vector<fp_t> moment_z_scores(const Mat_t& draws, const ColVec_t& mu, const Mat_t& cov,
                                  size_t n_batches)
{
    // The result has dim means followed by dim * (dim + 1) / 2 second moments. For dim = 2 the
    // order is mean 0, mean 1, then (0,0), (0,1) and (1,1).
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
                // Centring on the true mean, not the sample mean, makes the expectation of each
                // product exactly cov(i, j), so no n - 1 correction is needed.
                s[r] = (draws(rr, i) - mu(i)) * (draws(rr, j) - mu(j));
            }
            const estimate_t e = batch_mean(s, n_batches);
            z.push_back((e.mean - cov(i, j)) / e.se);
        }
    }
    return z;
}

}  // namespace quorvel_test
