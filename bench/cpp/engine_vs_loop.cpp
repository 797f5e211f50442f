// The engine's own cost with a compiled target: RWMH and HMC run by the
// engine against a hand-written C++ loop making the same draws, products and
// target calls.
//
// Engine sides, both with the target in the compiled-target shape that
// quorvel_chains takes,
//   int f(const double* x, int64_t n, double* logp, double* grad, void* data)
// (grad null when only the value is wanted), wrapped as quorvel_chains's
// _core.cpp wraps it (a copy of the point into the adaptor's buffer, the
// gradient vector sized, a std::function), and with a stop check installed
// as both bindings install one (here it reads an atomic flag):
//   classic  mcmc::rwmh / mcmc::hmc, every iteration kept;
//   chain    mcmc::chain_t, methods "rwmh" / "hmc", tune 0 (no adaptation),
//            the step size fixed, all iterations in one run() call: what
//            quorvel_chains runs compiled targets on.
// The hand loop: std::mt19937_64 seeded alike, a fresh
// std::normal_distribution<double> / std::uniform_real_distribution<double>
// per draw as the engine makes them, preallocated vectors, element loops and
// O(d) arithmetic for the identity; for a dense preconditioner the factors
// the engine uses (step * L with L L' = P for RWMH; L and M^{-1} = P^{-1},
// and step * M^{-1}, for HMC, M = P), computed once, applied with Eigen's
// matrix-vector products (L as triangular). Per iteration the same target
// calls as the engine:
//   RWMH  d normal draws, x' = x + (step L) z, one value-only call, one
//         uniform, accept when exp(min(0, lp' - lp)) > u;
//   HMC   d normal draws, p = L z, K = p' M^{-1} p / 2, n_leap leapfrog steps
//         of two gradient calls each (half-steps not merged, as the engine
//         does), one value-only call at the end point, the two kinetic
//         energies, one uniform, accept when log u < H0 - H1.
// Every side stores each iteration's position (the engine must, and so must
// any sampler).
//
// Time per iteration is (T(2n) - T(n)) / n for each side, so set-up
// (factorising and inverting the preconditioner, building kernels) is left
// out; for the engine sides the set-up is shown as T(1) less one iteration's
// time. n is picked per side so that T(2n) - T(n) is about --seconds
// (default 0.2 s) and no less than the set-up, with at most 16e6 stored
// doubles per run.
// Sides run in rotating order within each of --repeat rounds (default 5),
// timed with std::chrono::steady_clock; each ratio is the median over
// rounds of that round's engine / loop. With --clock cpu the process's CPU
// time is used instead (for a machine whose other work would otherwise land
// in the differences).
//
// Same work, checked before timing on --check iterations from one seed: the
// target calls per iteration are counted on every side, and each engine
// side's stored draws are compared with the loop's bit for bit ("same bits":
// rows identical / rows) along with the acceptance rates. With the identity
// the draws agree bit for bit (the kinetic energies may differ in the last
// bit, the engine summing the dot product in another order, which could flip
// a decision only when log u lies within rounding of H0 - H1); with a dense
// preconditioner the products are summed in another order, so the draws
// may drift apart in the last bits, and the acceptance rates are what agree.
//
// Usage: engine_vs_loop [--repeat 5] [--seconds 0.2] [--dims 2,10,100,1000]
//                       [--methods rwmh,hmc] [--precond identity,dense]
//                       [--target normal|scaled] [--n-leap 10] [--check 2000]
//                       [--seed 42] [--clock steady|cpu]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcmc/chain.hpp"
#include "mcmc/compiled_target.hpp"
#include "mcmc/hmc.hpp"
#include "mcmc/rwmh.hpp"
#include "misc/interrupt.hpp"

namespace {

using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;

// Seconds on the clock the run was asked for: std::chrono::steady_clock, or
// with --clock cpu this process's CPU time (the benchmark is one thread),
// which leaves out the time other processes hold the core on a busy machine.
bool use_cpu_clock = false;

double now_seconds()
{
    if (use_cpu_clock) {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---------------------------------------------------------------------------
// Targets, in the compiled-target shape, counting their calls.

using mcmc::c_target_fn_t;
using mcmc::compiled_adaptor_t;

struct target_data_t {
    std::vector<double> inv_var;  // the scaled Gaussian's 1 / sigma_i^2
    long long n_value = 0;        // calls without a gradient
    long long n_grad = 0;         // calls with one
};

int standard_normal(const double* x, const std::int64_t n, double* logp, double* grad,
                    void* data)
{
    auto* t = static_cast<target_data_t*>(data);
    double s = 0.0;
    if (grad != nullptr) {
        ++t->n_grad;
        for (std::int64_t i = 0; i < n; ++i) {
            s += x[i] * x[i];
            grad[i] = -x[i];
        }
    } else {
        ++t->n_value;
        for (std::int64_t i = 0; i < n; ++i) {
            s += x[i] * x[i];
        }
    }
    *logp = -0.5 * s;
    return 0;
}

// A Gaussian with scales 0.5 to 2.
int scaled_normal(const double* x, const std::int64_t n, double* logp, double* grad, void* data)
{
    auto* t = static_cast<target_data_t*>(data);
    const double* w = t->inv_var.data();
    double s = 0.0;
    if (grad != nullptr) {
        ++t->n_grad;
        for (std::int64_t i = 0; i < n; ++i) {
            const double z = x[i] * w[i];
            s += x[i] * z;
            grad[i] = -z;
        }
    } else {
        ++t->n_value;
        for (std::int64_t i = 0; i < n; ++i) {
            s += x[i] * (x[i] * w[i]);
        }
    }
    *logp = -0.5 * s;
    return 0;
}


// The stop check the bindings install, reduced to what a compiled run on a
// worker thread does: read a flag.
std::atomic<bool> stop_requested{false};

void check_stop(void*)
{
    if (stop_requested.load(std::memory_order_relaxed)) {
        throw std::runtime_error("stopped");
    }
}

// ---------------------------------------------------------------------------
// One benchmark case.

struct problem_t {
    std::string method;  // "rwmh" or "hmc"
    bool dense = false;
    Eigen::Index d = 0;
    fp_t step = 0.0;
    std::size_t n_leap = 10;
    std::uint64_t seed = 42;
    c_target_fn_t fn = nullptr;
    target_data_t* data = nullptr;
    ColVec_t x0;
    Mat_t precond;  // empty for the identity
};

// A symmetric positive definite matrix with eigenvalues from 1 to about 4,
// A A' / d + I with A standard normal, from a fixed seed.
Mat_t dense_precond(const Eigen::Index d)
{
    std::mt19937_64 eng(12345);
    Mat_t a(d, d);
    for (Eigen::Index j = 0; j < d; ++j) {
        for (Eigen::Index i = 0; i < d; ++i) {
            std::normal_distribution<double> nd(0.0, 1.0);
            a(i, j) = nd(eng);
        }
    }
    Mat_t p = a * a.transpose() / static_cast<double>(d);
    p += Mat_t::Identity(d, d);
    // Exactly symmetric, so no side can refuse it for rounding.
    return (p + p.transpose()) / 2.0;
}

// Where a run's draws go: kept between rounds so that no timed run pays for
// fresh pages. Only the arrays of the side(s) named are allocated.
enum side_t { LOOP = 0, CLASSIC = 1, CHAIN = 2, ALL = 3 };

struct buffers_t {
    Mat_t classic;              // the classic driver's draws (it sizes them)
    std::vector<double> chain;  // row-major n x d
    std::vector<double> stats;  // row-major n x n_stats
    std::vector<double> loop;   // row-major n x d

    void reserve(const std::size_t n, const Eigen::Index d, const side_t side)
    {
        const std::size_t nd = n * static_cast<std::size_t>(d);
        if (side == CHAIN || side == ALL) {
            chain.assign(nd, 0.0);
            stats.assign(n * mcmc::chain_t::stat_names().size(), 0.0);
        }
        if (side == LOOP || side == ALL) {
            loop.assign(nd, 0.0);
        }
        if (side == CLASSIC || side == ALL) {
            classic.setZero(static_cast<Eigen::Index>(n), d);
        }
    }
};

// ---------------------------------------------------------------------------
// The engine sides. Each returns the seconds its whole run took, set-up
// included.

double run_classic(const problem_t& p, const std::size_t n, buffers_t& buf)
{
    const double start = now_seconds();
    const mcmc::interrupt_scope_t scope(check_stop, nullptr);
    const mcmc::grad_log_kernel_t target = compiled_adaptor_t(p.fn, p.data);
    mcmc::algo_settings_t s;
    s.rand_engine.seed(p.seed);
    if (p.method == "rwmh") {
        s.rwmh_settings.n_burnin_draws = 0;
        s.rwmh_settings.n_keep_draws = n;
        s.rwmh_settings.par_scale = p.step;
        s.rwmh_settings.cov_mat = p.precond;
        // The value-only callable the chain driver makes of the same target.
        const mcmc::log_kernel_t value_only = [target](const ColVec_t& x, void* d) {
            return target(x, nullptr, d);
        };
        mcmc::rwmh(p.x0, value_only, buf.classic, nullptr, s);
    } else {
        s.hmc_settings.n_burnin_draws = 0;
        s.hmc_settings.n_keep_draws = n;
        s.hmc_settings.step_size = p.step;
        s.hmc_settings.n_leap_steps = p.n_leap;
        s.hmc_settings.precond_mat = p.precond;
        mcmc::hmc(p.x0, target, buf.classic, nullptr, s);
    }
    return now_seconds() - start;
}

double run_chain(const problem_t& p, const std::size_t n, buffers_t& buf)
{
    const double start = now_seconds();
    const mcmc::interrupt_scope_t scope(check_stop, nullptr);
    const mcmc::grad_log_kernel_t target = compiled_adaptor_t(p.fn, p.data);
    mcmc::chain_config_t c;
    c.method = p.method;
    c.tune = 0;
    c.step_size = p.step;
    c.n_leap = p.n_leap;
    c.precond = p.precond;
    const std::unique_ptr<mcmc::chain_t> chain = mcmc::chain_t::create(c, p.x0, p.seed);
    chain->run(n, target, nullptr, buf.chain.data(), buf.stats.data());
    if (chain->n_done() != n) {
        throw std::runtime_error("the chain stopped early");
    }
    return now_seconds() - start;
}

// ---------------------------------------------------------------------------
// The hand-written loop: element loops for the O(d) work, Eigen's products
// (into preallocated vectors) for the dense matrices, the triangular factor
// applied as triangular.

void loop_rwmh(const problem_t& p, const std::size_t n, double* draws)
{
    const Eigen::Index d = p.d;
    const c_target_fn_t fn = p.fn;
    void* const data = p.data;
    const double step = p.step;
    Mat_t scaled_l;
    if (p.dense) {
        scaled_l = step * Mat_t(p.precond.llt().matrixL());
    }
    std::mt19937_64 eng(p.seed);
    ColVec_t x = p.x0;
    ColVec_t z(d), jump(d), prop(d);
    double lp = 0.0;
    fn(x.data(), d, &lp, nullptr, data);
    for (std::size_t it = 0; it < n; ++it) {
        for (Eigen::Index i = 0; i < d; ++i) {
            std::normal_distribution<double> nd(0.0, 1.0);
            z[i] = nd(eng);
        }
        if (p.dense) {
            jump.noalias() = scaled_l.triangularView<Eigen::Lower>() * z;
            for (Eigen::Index i = 0; i < d; ++i) {
                prop[i] = x[i] + jump[i];
            }
        } else {
            for (Eigen::Index i = 0; i < d; ++i) {
                prop[i] = x[i] + step * z[i];
            }
        }
        double lp_prop = 0.0;
        fn(prop.data(), d, &lp_prop, nullptr, data);
        if (!std::isfinite(lp_prop)) {
            lp_prop = -std::numeric_limits<double>::infinity();
        }
        const double diff = lp_prop - lp;
        std::uniform_real_distribution<double> ud(std::nextafter(0.0, 1.0), 1.0);
        const double u = ud(eng);
        if (std::exp(std::min(diff, 0.0)) > u) {
            x.swap(prop);
            lp = lp_prop;
        }
        std::copy(x.data(), x.data() + d, draws + it * static_cast<std::size_t>(d));
    }
}

void loop_hmc(const problem_t& p, const std::size_t n, double* draws)
{
    const Eigen::Index d = p.d;
    const c_target_fn_t fn = p.fn;
    void* const data = p.data;
    const double eps = p.step;
    Mat_t chol, inv, scaled_inv;
    if (p.dense) {
        chol = p.precond.llt().matrixL();
        inv = p.precond.inverse();
        scaled_inv = eps * inv;
    }
    std::mt19937_64 eng(p.seed);
    ColVec_t x = p.x0;
    ColVec_t z(d), mom(d), xn(d), grad(d), vel(d);
    double lp = 0.0;
    fn(x.data(), d, &lp, nullptr, data);

    const auto kinetic = [&]() {
        double s = 0.0;
        if (!p.dense) {
            for (Eigen::Index i = 0; i < d; ++i) {
                s += mom[i] * mom[i];
            }
            return 0.5 * s;
        }
        vel.noalias() = inv * mom;
        for (Eigen::Index i = 0; i < d; ++i) {
            s += mom[i] * vel[i];
        }
        return 0.5 * s;
    };

    for (std::size_t it = 0; it < n; ++it) {
        for (Eigen::Index i = 0; i < d; ++i) {
            std::normal_distribution<double> nd(0.0, 1.0);
            z[i] = nd(eng);
        }
        if (p.dense) {
            mom.noalias() = chol.triangularView<Eigen::Lower>() * z;
        } else {
            mom = z;
        }
        const double u0 = -lp;
        const double k0 = kinetic();
        xn = x;
        double lp_end = 0.0;
        for (std::size_t l = 0; l < p.n_leap; ++l) {
            fn(xn.data(), d, &lp_end, grad.data(), data);
            for (Eigen::Index i = 0; i < d; ++i) {
                mom[i] += (eps * grad[i]) / 2.0;
            }
            if (p.dense) {
                vel.noalias() = scaled_inv * mom;
                for (Eigen::Index i = 0; i < d; ++i) {
                    xn[i] += vel[i];
                }
            } else {
                for (Eigen::Index i = 0; i < d; ++i) {
                    xn[i] += eps * mom[i];
                }
            }
            fn(xn.data(), d, &lp_end, grad.data(), data);
            for (Eigen::Index i = 0; i < d; ++i) {
                mom[i] += (eps * grad[i]) / 2.0;
            }
        }
        fn(xn.data(), d, &lp_end, nullptr, data);
        double u1 = -lp_end;
        if (!std::isfinite(u1)) {
            u1 = std::numeric_limits<double>::infinity();
        }
        const double k1 = kinetic();
        const double log_ratio = (u0 + k0) - (u1 + k1);
        std::uniform_real_distribution<double> ud(std::nextafter(0.0, 1.0), 1.0);
        const double u = ud(eng);
        if (std::log(u) < log_ratio) {
            x.swap(xn);
            lp = -u1;
        }
        std::copy(x.data(), x.data() + d, draws + it * static_cast<std::size_t>(d));
    }
}

double run_loop(const problem_t& p, const std::size_t n, buffers_t& buf)
{
    const double start = now_seconds();
    if (p.method == "rwmh") {
        loop_rwmh(p, n, buf.loop.data());
    } else {
        loop_hmc(p, n, buf.loop.data());
    }
    return now_seconds() - start;
}

// ---------------------------------------------------------------------------
// Measurement

double run_side(const side_t side, const problem_t& p, const std::size_t n, buffers_t& buf)
{
    switch (side) {
    case CLASSIC:
        return run_classic(p, n, buf);
    case CHAIN:
        return run_chain(p, n, buf);
    default:
        return run_loop(p, n, buf);
    }
}

const double* draws_of(const side_t side, buffers_t& buf)
{
    switch (side) {
    case CLASSIC:
        return nullptr;  // column-major: read through the matrix
    case CHAIN:
        return buf.chain.data();
    default:
        return buf.loop.data();
    }
}

double draw_at(const side_t side, buffers_t& buf, const std::size_t it, const Eigen::Index i,
               const Eigen::Index d)
{
    if (side == CLASSIC) {
        return buf.classic(static_cast<Eigen::Index>(it), i);
    }
    return draws_of(side, buf)[it * static_cast<std::size_t>(d) + static_cast<std::size_t>(i)];
}

bool same_bits(const double a, const double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

struct check_t {
    double value_calls[3] = {0, 0, 0};  // per iteration, initial call left out
    double grad_calls[3] = {0, 0, 0};
    double accept[3] = {0, 0, 0};
    std::size_t same_rows[3] = {0, 0, 0};
    std::size_t rows = 0;
};

// One run per side from the same seed: calls per iteration, acceptance
// rates (a move is a row differing from the one before) and rows identical
// to the loop's.
check_t check_same_work(const problem_t& p, const std::size_t n, buffers_t& buf)
{
    check_t out;
    out.rows = n;
    buf.reserve(n, p.d, ALL);
    for (const side_t side : {LOOP, CLASSIC, CHAIN}) {
        p.data->n_value = 0;
        p.data->n_grad = 0;
        run_side(side, p, n, buf);
        // Every side makes one value-only call at the start point.
        out.value_calls[side] = static_cast<double>(p.data->n_value - 1) / static_cast<double>(n);
        out.grad_calls[side] = static_cast<double>(p.data->n_grad) / static_cast<double>(n);
    }
    for (const side_t side : {LOOP, CLASSIC, CHAIN}) {
        std::size_t moves = 0;
        for (std::size_t it = 0; it < n; ++it) {
            bool moved = false;
            bool same = true;
            for (Eigen::Index i = 0; i < p.d; ++i) {
                const double v = draw_at(side, buf, it, i, p.d);
                const double prev = it == 0 ? p.x0(i) : draw_at(side, buf, it - 1, i, p.d);
                moved = moved || !same_bits(v, prev);
                same = same && same_bits(v, draw_at(LOOP, buf, it, i, p.d));
            }
            moves += moved ? 1 : 0;
            out.same_rows[side] += same ? 1 : 0;
        }
        out.accept[side] = static_cast<double>(moves) / static_cast<double>(n);
    }
    return out;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

constexpr double max_stored = 16e6;  // doubles per run's draws

// n such that T(2n) - T(n) is about `seconds` for this side, and at least
// the set-up's time, so that the set-up's own jitter does not swamp the
// difference.
std::size_t calibrate(const side_t side, const problem_t& p, const double seconds, buffers_t& buf)
{
    const auto cap = static_cast<std::size_t>(std::max(2.0, max_stored / 2.0 / static_cast<double>(p.d)));
    std::size_t n = 4;
    while (true) {
        buf.reserve(2 * n, p.d, side);
        const double t1 = run_side(side, p, n, buf);
        const double t2 = run_side(side, p, 2 * n, buf);
        const double per = std::max(t2 - t1, 1e-9) / static_cast<double>(n);
        if (t2 - t1 > seconds / 8.0 || n >= cap) {
            const double setup = std::max(0.0, run_side(side, p, 1, buf) - per);
            const double want = std::max(seconds, setup) / per;
            return std::min(cap, std::max<std::size_t>(2, static_cast<std::size_t>(want)));
        }
        n = std::min(cap, n * 4);
    }
}

struct row_t {
    std::string method, precond;
    Eigen::Index d;
    double per_iter[3];   // seconds, median
    double ratio[3];      // median of engine / loop per round
    double setup[3];      // seconds, median
    std::size_t n[3];
    check_t check;
};

row_t measure(const problem_t& p, const int repeat, const double seconds, const std::size_t n_check)
{
    row_t row;
    row.method = p.method;
    row.precond = p.dense ? "dense" : "identity";
    row.d = p.d;
    buffers_t buf;
    row.check = check_same_work(p, n_check, buf);

    const side_t sides[] = {LOOP, CLASSIC, CHAIN};
    std::vector<buffers_t> bufs(3);
    for (const side_t side : sides) {
        row.n[side] = calibrate(side, p, seconds, bufs[side]);
        bufs[side].reserve(2 * row.n[side], p.d, side);
    }
    std::vector<double> per[3], setup[3], ratio[3];
    for (int r = 0; r < repeat; ++r) {
        double this_round[3] = {0, 0, 0};
        for (int k = 0; k < 3; ++k) {
            const side_t side = sides[(k + r) % 3];
            const std::size_t n = row.n[side];
            // Alternate which length runs first, too.
            double t1 = 0.0;
            double t2 = 0.0;
            if (r % 2 == 0) {
                t1 = run_side(side, p, n, bufs[side]);
                t2 = run_side(side, p, 2 * n, bufs[side]);
            } else {
                t2 = run_side(side, p, 2 * n, bufs[side]);
                t1 = run_side(side, p, n, bufs[side]);
            }
            const double per_iter = std::max(t2 - t1, 1e-12) / static_cast<double>(n);
            this_round[side] = per_iter;
            per[side].push_back(per_iter);
            setup[side].push_back(run_side(side, p, 1, bufs[side]) - per_iter);
        }
        for (const side_t side : sides) {
            ratio[side].push_back(this_round[side] / this_round[LOOP]);
        }
    }
    for (const side_t side : sides) {
        row.per_iter[side] = median(per[side]);
        row.setup[side] = median(setup[side]);
        row.ratio[side] = median(ratio[side]);
    }
    return row;
}

std::vector<std::string> split(const std::string& s)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) {
            out.push_back(item);
        }
    }
    return out;
}

std::string fmt_us(const double seconds)
{
    char text[32];
    const double us = seconds * 1e6;
    std::snprintf(text, sizeof text, us < 10 ? "%.3f" : us < 100 ? "%.2f" : "%.1f", us);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    int repeat = 5;
    double seconds = 0.2;
    std::vector<std::string> dims_text = {"2", "10", "100", "1000"};
    std::vector<std::string> methods = {"rwmh", "hmc"};
    std::vector<std::string> preconds = {"identity", "dense"};
    std::string target = "normal";
    std::size_t n_leap = 10;
    std::size_t n_check = 2000;
    std::uint64_t seed = 42;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--repeat") {
            repeat = std::stoi(next());
        } else if (a == "--seconds") {
            seconds = std::stod(next());
        } else if (a == "--dims") {
            dims_text = split(next());
        } else if (a == "--methods") {
            methods = split(next());
        } else if (a == "--precond") {
            preconds = split(next());
        } else if (a == "--target") {
            target = next();
        } else if (a == "--n-leap") {
            n_leap = static_cast<std::size_t>(std::stoul(next()));
        } else if (a == "--check") {
            n_check = static_cast<std::size_t>(std::stoul(next()));
        } else if (a == "--clock") {
            const std::string c = next();
            if (c != "steady" && c != "cpu") {
                std::fprintf(stderr, "--clock is steady or cpu\n");
                return 2;
            }
            use_cpu_clock = c == "cpu";
        } else if (a == "--seed") {
            seed = std::stoull(next());
        } else {
            std::fprintf(stderr, "unknown argument %s (see the comment at the top of "
                                 "bench/cpp/engine_vs_loop.cpp)\n", a.c_str());
            return 2;
        }
    }
    if (target != "normal" && target != "scaled") {
        std::fprintf(stderr, "--target is normal or scaled\n");
        return 2;
    }

    std::vector<row_t> rows;
    for (const std::string& method : methods) {
        for (const std::string& pc : preconds) {
            for (const std::string& dt : dims_text) {
                problem_t p;
                p.method = method;
                p.dense = pc == "dense";
                p.d = std::stol(dt);
                // RWMH: the chain's default scale (halved with the dense
                // matrix, whose eigenvalues run from 1 to about 4); HMC: a
                // step giving high acceptance on these targets at every d.
                p.step = method == "rwmh" ? (p.dense ? 1.19 : 2.38)
                                                / std::sqrt(static_cast<double>(p.d))
                                          : 0.8 * std::pow(static_cast<double>(p.d), -0.25)
                                                * (target == "scaled" ? 0.5 : 1.0);
                p.n_leap = n_leap;
                p.seed = seed;
                target_data_t data;
                data.inv_var.resize(static_cast<std::size_t>(p.d));
                for (Eigen::Index i = 0; i < p.d; ++i) {
                    const double sigma = p.d == 1 ? 1.0
                                                  : 0.5 + 1.5 * static_cast<double>(i)
                                                              / static_cast<double>(p.d - 1);
                    data.inv_var[static_cast<std::size_t>(i)] = 1.0 / (sigma * sigma);
                }
                p.data = &data;
                p.fn = target == "scaled" ? scaled_normal : standard_normal;
                p.x0 = ColVec_t::Constant(p.d, 0.1);
                if (p.dense) {
                    p.precond = dense_precond(p.d);
                }
                const row_t row = measure(p, repeat, seconds, n_check);
                const check_t& c = row.check;
                std::printf("%s %s d=%ld: loop %s us, classic %s us (x%.2f), chain %s us "
                            "(x%.2f); calls/iter value %.0f/%.0f/%.0f grad %.0f/%.0f/%.0f; "
                            "accept %.3f/%.3f/%.3f; same bits %zu/%zu, %zu/%zu\n",
                            method.c_str(), pc.c_str(), static_cast<long>(p.d),
                            fmt_us(row.per_iter[LOOP]).c_str(),
                            fmt_us(row.per_iter[CLASSIC]).c_str(), row.ratio[CLASSIC],
                            fmt_us(row.per_iter[CHAIN]).c_str(), row.ratio[CHAIN],
                            c.value_calls[0], c.value_calls[1], c.value_calls[2],
                            c.grad_calls[0], c.grad_calls[1], c.grad_calls[2], c.accept[0],
                            c.accept[1], c.accept[2], c.same_rows[CLASSIC], c.rows,
                            c.same_rows[CHAIN], c.rows);
                std::fflush(stdout);
                rows.push_back(row);
            }
        }
    }

    std::string command;
    for (int i = 0; i < argc; ++i) {
        command += (i ? " " : "") + std::string(argv[i]);
    }
    std::printf("\nCommand: `%s`\n", command.c_str());
    std::printf("\nTime per iteration (us), (T(2n) - T(n)) / n, %s, median of %d rounds "
                "with the sides in rotating order; engine / loop is the median of the rounds' "
                "ratios (goal <= 1.5). Target: %s, HMC n_leap %zu. Set-up: T(1) - time per iteration "
                "(ms). Same work: calls per iteration (value-only + gradient; engine "
                "same as loop), acceptance rate loop / classic / chain, and rows identical bit "
                "for bit to the loop's (classic, chain) over %zu iterations from one seed.\n\n",
                use_cpu_clock ? "process CPU time" : "steady_clock", repeat,
                target == "scaled" ? "Gaussian, scales 0.5 to 2" : "standard normal",
                n_leap, n_check);
    std::printf("| method | precond | d | loop (us) | classic (us) | classic / loop | chain (us) | "
                "chain / loop | set-up classic, chain (ms) | calls / iter | acceptance | "
                "same bits |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const row_t& r : rows) {
        const check_t& c = r.check;
        const bool calls_agree = c.value_calls[0] == c.value_calls[1]
                                 && c.value_calls[0] == c.value_calls[2]
                                 && c.grad_calls[0] == c.grad_calls[1]
                                 && c.grad_calls[0] == c.grad_calls[2];
        std::printf("| %s | %s | %ld | %s | %s | %.2f | %s | %.2f | %.1f, %.1f | %.0f + %.0f%s | "
                    "%.3f / %.3f / %.3f | %zu, %zu of %zu |\n",
                    r.method.c_str(), r.precond.c_str(), static_cast<long>(r.d),
                    fmt_us(r.per_iter[LOOP]).c_str(), fmt_us(r.per_iter[CLASSIC]).c_str(),
                    r.ratio[CLASSIC], fmt_us(r.per_iter[CHAIN]).c_str(), r.ratio[CHAIN],
                    r.setup[CLASSIC] * 1e3, r.setup[CHAIN] * 1e3, c.value_calls[0],
                    c.grad_calls[0], calls_agree ? "" : " (differ!)", c.accept[0], c.accept[1],
                    c.accept[2], c.same_rows[CLASSIC], c.same_rows[CHAIN], c.rows);
    }
    return 0;
}
