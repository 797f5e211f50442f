#include "mcmc/chain.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "mcmc/chain_record.hpp"
#include "mcmc/dual_averaging.hpp"
#include "mcmc/hmc.hpp"
#include "mcmc/mala.hpp"
#include "mcmc/nuts_slice.hpp"
#include "mcmc/rwmh.hpp"
#include "mcmc/warmup.hpp"
#include "misc/rand_text.hpp"

namespace mcmc {

namespace {

using internal::record_reader_t;

// The settings record the classic kernels are built from. Made once: a
// default record reads the system's entropy source, which a chain never uses.
const algo_settings_t& base_settings()
{
    static const algo_settings_t base;
    return base;
}

[[noreturn]] void refuse(const std::string& what)
{
    throw std::invalid_argument(what);
}

void check_config(const chain_config_t& c)
{
    std::ostringstream msg;
    if (!(c.target_accept > 0.0 && c.target_accept < 1.0)) {
        msg << "target_accept must lie in (0, 1), got " << c.target_accept << ".";
    } else if (!(std::isnan(c.step_size) || (std::isfinite(c.step_size) && c.step_size > 0.0))) {
        msg << "step_size must be a finite number > 0, got " << c.step_size << ".";
    } else if (!(c.gamma > 0.0 && std::isfinite(c.gamma))) {
        msg << "gamma must be a finite number > 0, got " << c.gamma << ".";
    } else if (!(c.t0 >= 0.0 && std::isfinite(c.t0))) {
        msg << "t0 must be a finite number >= 0, got " << c.t0 << ".";
    } else if (!(c.kappa > 0.5 && c.kappa <= 1.0)) {
        msg << "kappa must lie in (0.5, 1], got " << c.kappa << ".";
    } else if (c.max_tree_depth < 1 || c.max_tree_depth > 30) {
        msg << "max_tree_depth must lie in 1..30, got " << c.max_tree_depth << ".";
    } else if (c.n_leap < 1 || c.n_leap > 0xFFFFFFFFull) {
        msg << "n_leap must lie in 1..4294967295, got " << c.n_leap << ".";
    } else {
        return;
    }
    refuse(msg.str());
}

void check_start(const ColVec_t& x0)
{
    if (x0.size() == 0) {
        refuse("The initial point is empty.");
    }
    if (!x0.allFinite()) {
        refuse("The initial point has entries that are not finite.");
    }
}

// ---------------------------------------------------------------------------
// RWMH, MALA and HMC: the classic kernels with their step size (RWMH: the
// proposal scale) tuned by dual averaging during warmup.

// What the classic kernels keep beyond position, value, step and generator:
// nothing, and their step is tuned by the chain's own dual averaging.
struct no_extra_state {
    static constexpr bool tunes_itself = false;
    template <class State>
    static void save_extra(const State&, chain_record_t&)
    {
    }
    template <class State>
    static void load_extra(const record_reader_t&, State&)
    {
    }
};

struct rwmh_traits : no_extra_state {
    using kernel_t = rwmh_kernel_t;
    static kernel_t make(const grad_log_kernel_t& target, void* data, const chain_config_t& c,
                         Eigen::Index n, fp_t step)
    {
        algo_settings_t s = base_settings();
        s.rwmh_settings.par_scale = step;
        s.rwmh_settings.cov_mat = c.precond;
        const log_kernel_t value_only = [target](const ColVec_t& x, void* d) {
            return target(x, nullptr, d);
        };
        return kernel_t(value_only, data, s, n);
    }
    // The usual scale for a Gaussian target in n dimensions.
    static fp_t default_step(Eigen::Index n) { return 2.38 / std::sqrt(static_cast<fp_t>(n)); }
};

struct mala_traits : no_extra_state {
    using kernel_t = mala_kernel_t;
    static kernel_t make(const grad_log_kernel_t& target, void* data, const chain_config_t& c,
                         Eigen::Index n, fp_t step)
    {
        algo_settings_t s = base_settings();
        s.mala_settings.step_size = step;
        s.mala_settings.precond_mat = c.precond;
        return kernel_t(target, data, s, n);
    }
    static fp_t default_step(Eigen::Index n) { return std::pow(static_cast<fp_t>(n), -1.0 / 6.0); }
};

struct hmc_traits : no_extra_state {
    using kernel_t = hmc_kernel_t;
    static kernel_t make(const grad_log_kernel_t& target, void* data, const chain_config_t& c,
                         Eigen::Index n, fp_t step)
    {
        algo_settings_t s = base_settings();
        s.hmc_settings.step_size = step;
        s.hmc_settings.n_leap_steps = c.n_leap;
        s.hmc_settings.precond_mat = c.precond;
        return kernel_t(target, data, s, n);
    }
    static fp_t default_step(Eigen::Index) { return 0.1; }
};

// The slice NUTS adapts its own step size during its first n_adapt_draws
// iterations, with its iteration count and dual averaging in its state.
struct nuts_slice_traits {
    using kernel_t = nuts_slice_kernel_t;
    static constexpr bool tunes_itself = true;
    static kernel_t make(const grad_log_kernel_t& target, void* data, const chain_config_t& c,
                         Eigen::Index n, fp_t step)
    {
        algo_settings_t s = base_settings();
        nuts_settings_t& b = s.nuts_settings;
        b.step_size = step;
        b.target_accept_rate = c.target_accept;
        b.max_tree_depth = c.max_tree_depth;
        b.gamma_val = c.gamma;
        b.t0_val = c.t0;
        b.kappa_val = c.kappa;
        b.precond_mat = c.precond;
        // Adaptation covers the warmup: the kernel caps n_adapt_draws at the
        // run's total, so the total is warmup plus one.
        b.n_adapt_draws = c.tune;
        b.n_burnin_draws = c.tune;
        b.n_keep_draws = 1;
        return kernel_t(target, data, s, n);
    }
    static fp_t default_step(Eigen::Index) { return 1.0; }
    static void save_extra(const nuts_slice_state_t& state, chain_record_t& rec)
    {
        rec.emplace_back("kernel_iteration", static_cast<std::int64_t>(state.iteration));
        internal::write_dual_averaging(state.adapt, rec);
    }
    static void load_extra(const record_reader_t& r, nuts_slice_state_t& state)
    {
        state.iteration = r.get_count("kernel_iteration");
        internal::read_dual_averaging(r, state.adapt);
    }
};

template <class Traits>
class classic_chain_t final : public chain_t {
public:
    using kernel_t = typename Traits::kernel_t;
    using state_t = typename kernel_t::state_t;

    classic_chain_t(const chain_config_t& config, const ColVec_t& x0, const std::uint64_t seed)
        : chain_t(config, x0.size()), x0_(x0), engine_(seed)
    {
    }

    explicit classic_chain_t(const record_reader_t& r)
        : chain_t(internal::read_config(r), r.get<ColVec_t>("x0").size())
    {
        x0_ = r.get<ColVec_t>("x0");
        iteration_ = r.get_count("iteration");
        initialised_ = r.get_count("initialised") != 0;
        engine_ = engine_from_text(r.get<std::string>("rng"));
        if (initialised_) {
            state_.pos = r.get_vec("pos", n_params_);
            state_.log_density = r.get<fp_t>("log_density");
            state_.step_size = r.get<fp_t>("step_size");
            state_.rand_engine = engine_;
            if (Traits::tunes_itself) {
                Traits::load_extra(r, state_);
            } else {
                internal::read_dual_averaging(r, da_);
            }
        }
    }

    chain_record_t save() const override
    {
        chain_record_t rec;
        internal::write_config(config_, rec);
        rec.emplace_back("x0", x0_);
        rec.emplace_back("iteration", static_cast<std::int64_t>(iteration_));
        rec.emplace_back("initialised", static_cast<std::int64_t>(initialised_ ? 1 : 0));
        rec.emplace_back("rng", engine_to_text(initialised_ ? state_.rand_engine : engine_));
        if (initialised_) {
            rec.emplace_back("pos", state_.pos);
            rec.emplace_back("log_density", state_.log_density);
            rec.emplace_back("step_size", state_.step_size);
            if (Traits::tunes_itself) {
                Traits::save_extra(state_, rec);
            } else {
                internal::write_dual_averaging(da_, rec);
            }
        }
        return rec;
    }

    void run(const size_t n_iter, const grad_log_kernel_t& target, void* target_data,
             fp_t* draws_out, fp_t* stats_out) override
    {
        n_done_ = 0;
        const fp_t start_step = initialised_ ? state_.step_size
                                : std::isnan(config_.step_size)
                                    ? Traits::default_step(n_params_)
                                    : config_.step_size;
        kernel_t kernel = Traits::make(target, target_data, config_, n_params_, start_step);

        if (!initialised_) {
            state_t state = kernel.init(x0_, engine_);
            if (!std::isfinite(state.log_density)) {
                std::ostringstream msg;
                msg << "The log density at the initial point is " << state.log_density
                    << "; start where it is finite.";
                refuse(msg.str());
            }
            if (!Traits::tunes_itself) {
                state.step_size = start_step;
            }
            state_ = std::move(state);
            da_ = dual_averaging_t(config_.target_accept, start_step);
            da_.gamma = config_.gamma;
            da_.t0 = config_.t0;
            da_.kappa = config_.kappa;
            initialised_ = true;
        }

        const size_t n_stats = stat_names().size();
        for (size_t k = 0; k < n_iter; ++k) {
            backup_ = state_;
            step_stats_t stats;
            try {
                stats = kernel.step(state_);
            } catch (...) {
                state_ = backup_;
                throw;
            }
            if (!Traits::tunes_itself && iteration_ < config_.tune) {
                fp_t step = da_.update(stats.accept_stat);
                if (iteration_ + 1 == config_.tune) {
                    step = da_.finish();
                }
                state_.step_size = step;
            }
            Eigen::Map<RowVec_t>(draws_out + k * static_cast<size_t>(n_params_), n_params_) =
                kernel.to_target_space(state_.pos).transpose();
            write_stats(stats, stats_out + k * n_stats);
            ++iteration_;
            ++n_done_;
        }
    }

private:
    ColVec_t x0_;
    rand_engine_t engine_;  // until the first run: the generator the state starts from
    bool initialised_ = false;
    state_t state_;
    state_t backup_;
    dual_averaging_t da_;
};

// ---------------------------------------------------------------------------
// NUTS with multinomial trajectories and windowed metric warmup.

namespace mn = nuts_multinomial;

mn::warmup_settings_t nuts_warmup_settings(const chain_config_t& c)
{
    mn::warmup_settings_t w;
    if (c.mass_matrix == "grad-diag") {
        w = mn::grad_estimator_settings(c.tune);
        w.diag_estimator = mn::diag_estimator_t::grad;
        w.metric = mn::metric_adapt_t::diag;
    } else if (c.mass_matrix == "diag") {
        w.metric = mn::metric_adapt_t::diag;
    } else if (c.mass_matrix == "dense") {
        w.metric = mn::metric_adapt_t::dense;
    } else if (c.mass_matrix == "none") {
        w.metric = mn::metric_adapt_t::none;
    } else {
        refuse("mass_matrix must be one of 'diag', 'dense', 'grad-diag', 'none', got '"
               + c.mass_matrix + "'.");
    }
    w.n_tune = c.tune;
    w.target_accept = c.target_accept;
    w.gamma = c.gamma;
    w.t0 = c.t0;
    w.kappa = c.kappa;
    w.find_initial_step = std::isnan(c.step_size);
    w.restart_step_at_last_window = false;
    return w;
}

class nuts_chain_t final : public chain_t {
public:
    nuts_chain_t(const chain_config_t& config, const ColVec_t& x0, const std::uint64_t seed)
        : chain_t(config, x0.size()), x0_(x0), engine_(seed)
    {
        nuts_warmup_settings(config_);  // refuses an unknown mass_matrix now
    }

    explicit nuts_chain_t(const record_reader_t& r)
        : chain_t(internal::read_config(r), r.get<ColVec_t>("x0").size())
    {
        nuts_warmup_settings(config_);
        x0_ = r.get<ColVec_t>("x0");
        iteration_ = r.get_count("iteration");
        initialised_ = r.get_count("initialised") != 0;
        engine_ = engine_from_text(r.get<std::string>("rng"));
        if (!initialised_) {
            return;
        }
        state_.position = r.get_vec("pos", n_params_);
        state_.log_density = r.get<fp_t>("log_density");
        state_.gradient = r.get_vec("gradient", n_params_);
        state_.rand_engine = engine_;
        state_.step_size = r.get<fp_t>("step_size");
        const std::string kind = r.get<std::string>("metric");
        if (kind == "diag") {
            state_.metric = metric_t::diag(r.get_vec("inv_metric", n_params_));
        } else if (kind == "dense") {
            const Mat_t& inv_mass = r.get<Mat_t>("inv_metric");
            if (inv_mass.rows() != n_params_ || inv_mass.cols() != n_params_) {
                refuse("Chain state: field 'inv_metric' has the wrong shape.");
            }
            state_.metric = metric_t::dense(inv_mass);
        } else if (kind == "identity") {
            state_.metric = metric_t::identity(n_params_);
        } else {
            refuse("Chain state: field 'metric' is '" + kind + "'.");
        }
        mn::warmup_state_t& w = warmup_;
        w.n_done = r.get_count("warmup_done");
        internal::read_dual_averaging(r, w.step_adapt);
        w.n_window = r.get_count("window_n");
        w.draw_mean = r.get<ColVec_t>("window_draw_mean");
        w.draw_m2 = r.get<ColVec_t>("window_draw_m2");
        w.draw_m2_dense = r.get<Mat_t>("window_draw_m2_dense");
        w.grad_mean = r.get<ColVec_t>("window_grad_mean");
        w.grad_m2 = r.get<ColVec_t>("window_grad_m2");
    }

    chain_record_t save() const override
    {
        chain_record_t rec;
        internal::write_config(config_, rec);
        rec.emplace_back("x0", x0_);
        rec.emplace_back("iteration", static_cast<std::int64_t>(iteration_));
        rec.emplace_back("initialised", static_cast<std::int64_t>(initialised_ ? 1 : 0));
        rec.emplace_back("rng", engine_to_text(initialised_ ? state_.rand_engine : engine_));
        if (!initialised_) {
            return rec;
        }
        rec.emplace_back("pos", state_.position);
        rec.emplace_back("log_density", state_.log_density);
        rec.emplace_back("gradient", state_.gradient);
        rec.emplace_back("step_size", state_.step_size);
        const metric_t& metric = state_.metric;
        switch (metric.kind()) {
        case metric_kind_t::diag:
            rec.emplace_back("metric", std::string("diag"));
            rec.emplace_back("inv_metric", metric.inv_mass_diag());
            break;
        case metric_kind_t::dense:
            rec.emplace_back("metric", std::string("dense"));
            rec.emplace_back("inv_metric", metric.inv_mass());
            break;
        case metric_kind_t::identity:
            rec.emplace_back("metric", std::string("identity"));
            rec.emplace_back("inv_metric", ColVec_t(ColVec_t::Ones(n_params_)));
            break;
        }
        const mn::warmup_state_t& w = warmup_;
        rec.emplace_back("warmup_done", static_cast<std::int64_t>(w.n_done));
        internal::write_dual_averaging(w.step_adapt, rec);
        rec.emplace_back("window_n", static_cast<std::int64_t>(w.n_window));
        rec.emplace_back("window_draw_mean", w.draw_mean);
        rec.emplace_back("window_draw_m2", w.draw_m2);
        rec.emplace_back("window_draw_m2_dense", w.draw_m2_dense);
        rec.emplace_back("window_grad_mean", w.grad_mean);
        rec.emplace_back("window_grad_m2", w.grad_m2);
        return rec;
    }

    void run(const size_t n_iter, const grad_log_kernel_t& target, void* target_data,
             fp_t* draws_out, fp_t* stats_out) override
    {
        n_done_ = 0;
        mn::settings_t settings;
        settings.max_tree_depth = config_.max_tree_depth;
        const mn::kernel_t kernel(target, target_data, settings);
        const mn::warmup_t warmup(kernel, nuts_warmup_settings(config_));

        if (!initialised_) {
            const fp_t step = std::isnan(config_.step_size) ? 1.0 : config_.step_size;
            state_ = kernel.init(x0_, engine_, step, metric_t::identity(n_params_));
            if (config_.tune > 0) {
                warmup_ = warmup.start(state_);
            } else if (std::isnan(config_.step_size)) {
                state_.step_size = kernel.find_step_size(state_);
            }
            initialised_ = true;
        }

        const size_t n_stats = stat_names().size();
        for (size_t k = 0; k < n_iter; ++k) {
            const step_stats_t stats = iteration_ < config_.tune
                                           ? warmup.step(warmup_, state_, work_)
                                           : kernel.step(state_, work_);
            Eigen::Map<RowVec_t>(draws_out + k * static_cast<size_t>(n_params_), n_params_) =
                state_.position.transpose();
            write_stats(stats, stats_out + k * n_stats);
            ++iteration_;
            ++n_done_;
        }
    }

private:
    ColVec_t x0_;
    rand_engine_t engine_;
    bool initialised_ = false;
    mn::state_t state_;
    mn::warmup_state_t warmup_;
    mn::workspace_t work_;
};

}  // namespace

namespace internal {

chain_config_t read_config(const record_reader_t& r)
{
    chain_config_t c;
    c.method = r.get<std::string>("method");
    c.tune = r.get_count("tune");
    c.target_accept = r.get<fp_t>("target_accept");
    c.max_tree_depth = r.get_count("max_tree_depth");
    c.mass_matrix = r.get<std::string>("mass_matrix");
    c.step_size = r.get<fp_t>("initial_step_size");
    c.gamma = r.get<fp_t>("gamma");
    c.t0 = r.get<fp_t>("t0");
    c.kappa = r.get<fp_t>("kappa");
    c.n_leap = r.get_count("n_leap");
    c.precond = r.get<Mat_t>("precond");
    check_config(c);
    return c;
}

}  // namespace internal

const std::vector<std::string>& chain_t::stat_names()
{
    static const std::vector<std::string> names = {
        "lp", "acceptance_rate", "step_size", "n_steps", "tree_depth",
        "diverging", "energy", "n_grad_evals", "accepted"};
    return names;
}

void chain_t::write_stats(const step_stats_t& s, fp_t* row) const
{
    row[0] = s.log_density;
    row[1] = s.accept_stat;
    row[2] = s.step_size;
    row[3] = static_cast<fp_t>(s.n_steps);
    row[4] = static_cast<fp_t>(s.tree_depth);
    row[5] = s.diverging ? 1.0 : 0.0;
    row[6] = s.energy;
    row[7] = static_cast<fp_t>(s.n_grad_evals);
    row[8] = s.accepted ? 1.0 : 0.0;
}

std::unique_ptr<chain_t> chain_t::create(const chain_config_t& config, const ColVec_t& x0,
                                         const std::uint64_t seed)
{
    check_config(config);
    check_start(x0);
    if (config.method == "nuts") {
        return std::make_unique<nuts_chain_t>(config, x0, seed);
    }
    if (config.method == "nuts-slice") {
        return std::make_unique<classic_chain_t<nuts_slice_traits>>(config, x0, seed);
    }
    if (config.method == "rwmh") {
        return std::make_unique<classic_chain_t<rwmh_traits>>(config, x0, seed);
    }
    if (config.method == "mala") {
        return std::make_unique<classic_chain_t<mala_traits>>(config, x0, seed);
    }
    if (config.method == "hmc") {
        return std::make_unique<classic_chain_t<hmc_traits>>(config, x0, seed);
    }
    refuse("Unknown method '" + config.method + "'.");
}

std::unique_ptr<chain_t> chain_t::restore(const chain_record_t& record)
{
    const record_reader_t r(record);
    const std::string method = r.get<std::string>("method");
    if (method == "nuts") {
        return std::make_unique<nuts_chain_t>(r);
    }
    if (method == "nuts-slice") {
        return std::make_unique<classic_chain_t<nuts_slice_traits>>(r);
    }
    if (method == "rwmh") {
        return std::make_unique<classic_chain_t<rwmh_traits>>(r);
    }
    if (method == "mala") {
        return std::make_unique<classic_chain_t<mala_traits>>(r);
    }
    if (method == "hmc") {
        return std::make_unique<classic_chain_t<hmc_traits>>(r);
    }
    refuse("Chain state: unknown method '" + method + "'.");
}

}  // namespace mcmc
