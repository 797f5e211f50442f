#include "mcmc/chain.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include "mcmc/chain_record.hpp"
#include "mcmc/adapt/dual_averaging.hpp"
#include "mcmc/adapt/step_size.hpp"
#include "mcmc/adapt/nuts_adaptation.hpp"
#include "mcmc/automala.hpp"
#include "mcmc/hmc.hpp"
#include "mcmc/mala.hpp"
#include "mcmc/methods.hpp"
#include "mcmc/metric.hpp"
#include "mcmc/nuts_slice.hpp"
#include "mcmc/rwmh.hpp"
#include "mcmc/adapt/warmup.hpp"
#include "misc/determine_bounds_type.hpp"
#include "misc/log_jacobian.hpp"
#include "misc/rand_text.hpp"
#include "misc/transform_vals.hpp"
#include "misc/refuse.hpp"

namespace mcmc {

namespace {

using internal::record_reader_t;

[[noreturn]] void refuse(const std::string& what)
{
    throw std::invalid_argument(what);
}

void check_config(const chain_config_t& c)
{
    // Written so that NaN fails every test but the step size's, where NaN
    // means "chosen by the chain".
    if (!(std::isnan(c.step_size) || (std::isfinite(c.step_size) && c.step_size > 0.0))) {
        refuse_setting("step_size", "a positive finite number", c.step_size);
    }
    check_dual_averaging(c.adapt);
    if (c.max_tree_depth < 1 || c.max_tree_depth > 30) {
        refuse_setting("max_tree_depth", "in 1..30", static_cast<fp_t>(c.max_tree_depth));
    }
    if (c.n_leap < 1 || c.n_leap > 0xFFFFFFFFull) {
        refuse_setting("n_leap", "in 1..4294967295", static_cast<fp_t>(c.n_leap));
    }
    if (c.max_step_halvings > 30) {
        refuse_setting("max_step_halvings", "in 0..30", static_cast<fp_t>(c.max_step_halvings));
    }
    if (!(std::isfinite(c.energy_tolerance) && c.energy_tolerance > 0.0)) {
        refuse_setting("energy_tolerance", "a positive finite number", c.energy_tolerance);
    }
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

// Whether a warmup (tune > 0) is to start from a configured step outside
// [min_warmup_start_step, max_warmup_start_step]. From further out no
// adaptation gets back within a warmup of usual length: the step-size
// searches move at most 2^100 (about 1e30) from where they start; the dual
// averaging climbs from a step f times too small in about
// (ln f * gamma / (1 - target_accept))^2 iterations (some 1e4 from 1e-300);
// the slice NUTS's guard against steps above 1e10 resets its adaptation
// over and over.
bool start_step_out_of_range(const chain_config_t& c)
{
    return c.tune > 0 && (c.step_size < min_warmup_start_step || c.step_size > max_warmup_start_step);
}

// The step a new chain starts from: the configured one (brought into range
// when out of it), else the method's default. With no warmup the configured
// step is used as it is.
fp_t start_step_size(const chain_config_t& c, const fp_t default_step)
{
    if (std::isnan(c.step_size)) {
        return default_step;
    }
    if (!start_step_out_of_range(c)) {
        return c.step_size;
    }
    return std::min(std::max(c.step_size, min_warmup_start_step), max_warmup_start_step);
}

// ---------------------------------------------------------------------------
// RWMH, MALA and HMC: the classic kernels with their step size (RWMH: the
// proposal scale) tuned by dual averaging during warmup.

// The settings every classic kernel takes from a chain's config.
template <class Settings>
Settings kernel_settings(const chain_config_t& c, const fp_t step)
{
    Settings s;
    s.step_size = step;
    s.precond = c.precond;
    return s;
}

// How the chain drives a classic kernel: a state from the start point
// (refused when its log density is not finite), one step at a time with no
// workspace of its own, positions mapped back to the caller's space. A
// classic step may leave its state part-way when the target throws, so the
// chain keeps a copy to go back to.
struct classic_hooks {
    struct workspace_t {};
    static constexpr bool step_is_atomic = false;

    template <class Kernel>
    static typename Kernel::state_t init(const Kernel& kernel, const ColVec_t& x0,
                                         rand_engine_t& engine, fp_t, Eigen::Index)
    {
        typename Kernel::state_t state = kernel.init(x0, engine);
        if (!std::isfinite(state.log_density)) {
            std::ostringstream msg;
            msg << "The log density at the initial point is " << state.log_density
                << "; start where it is finite.";
            refuse(msg.str());
        }
        return state;
    }
    template <class Kernel>
    static step_stats_t step(Kernel& kernel, typename Kernel::state_t& state, workspace_t&)
    {
        return kernel.step(state);
    }
    template <class Kernel>
    static void write_draw(const Kernel& kernel, const chain_point_t& state, fp_t* row)
    {
        Eigen::Map<RowVec_t>(row, state.pos.size()) = kernel.to_target_space(state.pos).transpose();
    }
    // Where a diverging iteration started its diverging step: the kernel's
    // word when it gives it, else the iteration's start (start, the chain's
    // copy of the state before the step), both in the chain's space.
    template <class Kernel>
    static void write_divergence_start(const Kernel& kernel, const step_stats_t& stats,
                                       const chain_point_t& start, fp_t* row)
    {
        const ColVec_t& pos =
            stats.divergence_start.size() == start.pos.size() ? stats.divergence_start : start.pos;
        Eigen::Map<RowVec_t>(row, pos.size()) = kernel.to_target_space(pos).transpose();
    }
    // No metric that warmup changes: a row of NaN.
    static void write_inv_mass_diagonal(const chain_point_t& state, fp_t* row)
    {
        Eigen::Map<RowVec_t>(row, state.pos.size()).setConstant(
            std::numeric_limits<fp_t>::quiet_NaN());
    }
    // The state's position and log density in the caller's space.
    template <class Kernel>
    static std::pair<ColVec_t, fp_t> caller_point(const Kernel& kernel, const chain_point_t& state)
    {
        return {kernel.to_target_space(state.pos),
                internal::caller_log_density(kernel.bounds(), state.pos, state.log_density)};
    }
};

// A refusal from the code a field is handed to, as the field's.
[[noreturn]] void rethrow_naming(const std::string& name, const std::invalid_argument& e)
{
    const std::string what = e.what();
    if (what.rfind("Chain state:", 0) == 0) {
        throw e;
    }
    record_reader_t::refuse(name, "is refused: " + what);
}

// A kernel counts the steps since its state was made, which are the chain's
// iterations.
std::uint64_t read_kernel_iteration(const record_reader_t& r, const std::uint64_t iteration)
{
    const std::uint64_t value = r.get_count("kernel_iteration");
    if (value != iteration) {
        record_reader_t::refuse("kernel_iteration", "is " + std::to_string(value)
                                                        + ", but the chain's iteration is "
                                                        + std::to_string(iteration));
    }
    return value;
}

// What a kernel's state keeps beyond its chain point: nothing, for RWMH,
// MALA and HMC.
struct point_only {
    static void save_extra(const chain_point_t&, chain_record_t&) {}
    static void load_extra(const record_reader_t&, chain_point_t&, std::uint64_t) {}
};

// RWMH, MALA and HMC: their step size (RWMH: the proposal scale) tuned by
// dual averaging during warmup.
struct dual_averaged {
    using adaptation_t = adapt::dual_averaging_step_t;
    static adaptation_t adaptation(const chain_config_t& c)
    {
        return adaptation_t(c.adapt, c.tune);
    }
};

struct rwmh_traits : classic_hooks, point_only, dual_averaged {
    using kernel_t = rwmh_kernel_t;
    static kernel_t make(const grad_log_kernel_t& target, const chain_config_t& c, Eigen::Index n,
                         fp_t step)
    {
        return kernel_t(target, nullptr, kernel_settings<kernel_t::settings_t>(c, step), n);
    }
    // The usual scale for a Gaussian target in n dimensions.
    static fp_t default_step(Eigen::Index n) { return 2.38 / std::sqrt(static_cast<fp_t>(n)); }
};

struct mala_traits : classic_hooks, point_only, dual_averaged {
    using kernel_t = mala_kernel_t;
    static kernel_t make(const grad_log_kernel_t& target, const chain_config_t& c, Eigen::Index n,
                         fp_t step)
    {
        return kernel_t(target, nullptr, kernel_settings<kernel_t::settings_t>(c, step), n);
    }
    static fp_t default_step(Eigen::Index n) { return std::pow(static_cast<fp_t>(n), -1.0 / 6.0); }
};

struct hmc_traits : classic_hooks, point_only, dual_averaged {
    using kernel_t = hmc_kernel_t;
    static kernel_t make(const grad_log_kernel_t& target, const chain_config_t& c, Eigen::Index n,
                         fp_t step)
    {
        auto s = kernel_settings<kernel_t::settings_t>(c, step);
        s.n_leap_steps = static_cast<uint_t>(c.n_leap);
        return kernel_t(target, nullptr, s, n);
    }
    static fp_t default_step(Eigen::Index) { return 0.1; }
};

// autoMALA picks each iteration's step from a base step; warmup moves the
// base to the steps it picks. The chain moves from the first iteration (no
// stay-put iterations).
struct automala_traits : classic_hooks {
    using kernel_t = automala_kernel_t;
    using adaptation_t = adapt::selected_step_mean_t;
    static kernel_t make(const grad_log_kernel_t& target, const chain_config_t& c, Eigen::Index n,
                         fp_t step)
    {
        return kernel_t(target, nullptr, kernel_settings<kernel_t::settings_t>(c, step), n);
    }
    static adaptation_t adaptation(const chain_config_t&) { return adaptation_t(); }
    static fp_t default_step(Eigen::Index) { return 1.0; }
    static void save_extra(const automala_state_t& state, chain_record_t& rec)
    {
        rec.emplace_back("kernel_iteration", static_cast<std::int64_t>(state.iteration));
    }
    static void load_extra(const record_reader_t& r, automala_state_t& state,
                           const std::uint64_t iteration)
    {
        state.iteration = read_kernel_iteration(r, iteration);
    }
};

// The slice NUTS adapts its own step size during its first n_adapt_draws
// iterations, with its iteration count and dual averaging in its state.
struct nuts_slice_traits : classic_hooks {
    using kernel_t = nuts_slice_kernel_t;
    using adaptation_t = adapt::none_t;
    static kernel_t make(const grad_log_kernel_t& target, const chain_config_t& c, Eigen::Index n,
                         fp_t step)
    {
        auto s = kernel_settings<kernel_t::settings_t>(c, step);
        s.max_tree_depth = c.max_tree_depth;
        s.adapt = c.adapt;
        // Adaptation covers the warmup.
        s.n_adapt_draws = c.tune;
        return kernel_t(target, nullptr, s, n);
    }
    static adaptation_t adaptation(const chain_config_t&) { return adaptation_t(); }
    static fp_t default_step(Eigen::Index) { return 1.0; }
    static void save_extra(const nuts_slice_state_t& state, chain_record_t& rec)
    {
        rec.emplace_back("kernel_iteration", static_cast<std::int64_t>(state.iteration));
        internal::write_dual_averaging(state.adapt, rec);
    }
    static void load_extra(const record_reader_t& r, nuts_slice_state_t& state,
                           const std::uint64_t iteration)
    {
        state.iteration = read_kernel_iteration(r, iteration);
        internal::read_dual_averaging(r, state.adapt, iteration);
    }
};

// Whether bounds a and b are the same box: the same kind on every
// coordinate and the same finite bounds.
bool same_bounds(const ColVec_t& a_low, const ColVec_t& a_high, const ColVec_t& b_low,
                 const ColVec_t& b_high)
{
    const bool a_bounded = a_low.size() > 0 || a_high.size() > 0;
    const bool b_bounded = b_low.size() > 0 || b_high.size() > 0;
    if (!a_bounded || !b_bounded) {
        return a_bounded == b_bounded;
    }
    if (a_low.size() != b_low.size() || a_high.size() != b_high.size()) {
        return false;
    }
    const auto same_side = [](const ColVec_t& a, const ColVec_t& b) {
        for (Eigen::Index i = 0; i < a.size(); ++i) {
            const bool fa = std::isfinite(a(i));
            if (fa != std::isfinite(b(i)) || (fa && a(i) != b(i))) {
                return false;
            }
        }
        return true;
    };
    return same_side(a_low, b_low) && same_side(a_high, b_high);
}

// A warm start moves on in the earlier chain's metric, which is one of the
// space its bounds made: the bounds must be the same.
void check_same_bounds(const record_reader_t& earlier, const chain_config_t& config)
{
    ColVec_t low;
    ColVec_t high;
    // Absent from the records of unbounded chains.
    if (earlier.has("lower_bounds") || earlier.has("upper_bounds")) {
        low = earlier.get<ColVec_t>("lower_bounds");
        high = earlier.get<ColVec_t>("upper_bounds");
    }
    if (!same_bounds(low, high, config.lower_bounds, config.upper_bounds)) {
        const bool earlier_bounded = low.size() > 0 || high.size() > 0;
        const char* const how = !earlier_bounded   ? "without bounds, this one has them"
                                : config.bounded() ? "with other bounds than this one's"
                                                   : "with bounds, this one has none";
        refuse(std::string("the earlier chain ran ") + how
               + "; its metric belongs to the unbounded space of its bounds. Start with the "
                 "same bounds, or without a warm start.");
    }
}

// Whether a method's chains can start from an earlier chain's step size and
// metric: its traits read and write them (load_warm, save_warm) and its
// adaptation goes on from them (warm_start).
template <class Traits, class = void>
struct warm_startable : std::false_type {};
template <class Traits>
struct warm_startable<Traits, std::void_t<decltype(&Traits::load_warm),
                                          decltype(&Traits::adaptation_t::warm_start)>>
    : std::true_type {};

template <class Traits>
class kernel_chain_t final : public chain_t {
public:
    using kernel_t = typename Traits::kernel_t;
    using state_t = typename kernel_t::state_t;
    static constexpr bool can_warm_start = warm_startable<Traits>::value;

    kernel_chain_t(const chain_config_t& config, const ColVec_t& x0, const std::uint64_t seed)
        : chain_t(config, x0.size()), x0_(x0), engine_(seed), adaptation_(Traits::adaptation(config))
    {
    }

    // Warm started: the step size and metric of earlier, read now.
    kernel_chain_t(const record_reader_t& earlier, const chain_config_t& config,
                   const ColVec_t& x0, const std::uint64_t seed)
        : kernel_chain_t(config, x0, seed)
    {
        check_same_bounds(earlier, config_);
        warm_ = Traits::load_warm(earlier, n_params_);
    }

    explicit kernel_chain_t(const record_reader_t& r)
        : chain_t(internal::read_config(r), r.get<ColVec_t>("x0").size()),
          adaptation_(Traits::adaptation(config_))
    {
        // Everything is checked against the chain's dimension, settings and
        // iteration before use: the record may come from a damaged or crafted
        // file, and a restored chain must be one that create() and run()
        // could have made.
        x0_ = r.get<ColVec_t>("x0");
        if (x0_.size() == 0) {
            record_reader_t::refuse("x0", "is empty");
        }
        if (!x0_.allFinite()) {
            record_reader_t::refuse("x0", "has entries that are not finite");
        }
        if (config_.bounded()) {
            try {
                check_bounds(config_, x0_);
            } catch (const std::invalid_argument& e) {
                rethrow_naming("lower_bounds", e);
            }
        }
        iteration_ = r.get_count("iteration");
        initialised_ = r.get_count("initialised", 1) != 0;
        if (!initialised_ && iteration_ != 0) {
            record_reader_t::refuse("iteration", "is " + std::to_string(iteration_)
                                                     + " for a chain that has not started");
        }
        try {
            engine_ = engine_from_text(r.get<std::string>("rng"));
        } catch (const std::invalid_argument& e) {
            rethrow_naming("rng", e);
        }
        // Absent from the records of chains that were not warm started.
        if (r.has("warm_start") && r.get_count("warm_start", 1) != 0) {
            if constexpr (can_warm_start) {
                // Once started, the chain's state holds what it started with.
                warm_ = initialised_ ? state_t() : Traits::load_warm(r, n_params_);
            } else {
                record_reader_t::refuse("warm_start", "is 1, but method '" + config_.method
                                                          + "' keeps no metric to start from");
            }
        }
        if (initialised_) {
            state_.pos = r.get_finite_vec("pos", n_params_);
            state_.log_density = r.get_finite("log_density");
            state_.step_size = r.get<fp_t>("step_size");
            if (!(std::isfinite(state_.step_size) && state_.step_size > 0.0)) {
                record_reader_t::refuse("step_size", "must be a positive finite number, got "
                                                         + format_real(state_.step_size));
            }
            state_.rand_engine = engine_;
            Traits::load_extra(r, state_, iteration_);
            adaptation_.restore(r, n_params_, iteration_);
        }
        // The kernel checks the settings that need the dimension (the
        // preconditioner); building it now refuses them here rather than at
        // the first run. It is the kernel the first run would build.
        try {
            build_kernel();
        } catch (const std::invalid_argument& e) {
            rethrow_naming("precond", e);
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
        if (warm_) {
            rec.emplace_back("warm_start", std::int64_t{1});
        }
        if (initialised_) {
            rec.emplace_back("pos", state_.pos);
            rec.emplace_back("log_density", state_.log_density);
            rec.emplace_back("step_size", state_.step_size);
            Traits::save_extra(state_, rec);
            adaptation_.save(rec);
        } else if constexpr (can_warm_start) {
            if (warm_) {
                Traits::save_warm(*warm_, rec);
            }
        }
        return rec;
    }

    chain_record_t adaptation() const override
    {
        chain_record_t rec;
        if constexpr (can_warm_start) {
            // The position is the caller's: these methods move in it.
            if (initialised_) {
                ColVec_t pos = state_.pos;
                to_caller_space(pos.data());
                rec.emplace_back("pos", pos);
                Traits::save_warm(state_, rec);
            } else if (warm_) {
                rec.emplace_back("pos", x0_);
                Traits::save_warm(*warm_, rec);
            }
            // The metric is one of the space the chain moves in, which its
            // bounds make.
            if (!rec.empty() && config_.bounded()) {
                rec.emplace_back("lower_bounds", config_.lower_bounds);
                rec.emplace_back("upper_bounds", config_.upper_bounds);
            }
        }
        return rec;
    }

    std::optional<std::pair<fp_t, fp_t>> recheck_log_density(const grad_log_kernel_t& target,
                                                             void* target_data) const override
    {
        // A started chain has its kernel (built at its first run or restore).
        if (!initialised_ || !kernel_) {
            return std::nullopt;
        }
        const auto [point, saved] = Traits::caller_point(*kernel_, state_);
        if (config_.bounded()) {
            // The chain's density, as its runs compute it.
            return std::make_pair(saved, bounded_target(target, target_data, point, nullptr));
        }
        return std::make_pair(saved, target(point, nullptr, target_data));
    }

    void run(const size_t n_iter, const grad_log_kernel_t& target, void* target_data,
             fp_t* draws_out, fp_t* stats_out, fp_t* metric_out = nullptr,
             fp_t* divergence_out = nullptr, fp_t* unconstrained_out = nullptr) override
    {
        n_done_ = 0;
        const fp_t start_step = this->start_step();
        const run_target_scope_t scope(*this, target, target_data);
        if (!kernel_) {
            build_kernel();
        }
        kernel_t& kernel = *kernel_;

        if (!initialised_) {
            bool started = false;
            if constexpr (can_warm_start) {
                if (warm_) {
                    state_ = Traits::warm_init(kernel, to_chain_space(x0_), engine_, *warm_);
                    adaptation_.warm_start(kernel, state_);
                    started = true;
                }
            }
            if (!started) {
                state_ = Traits::init(kernel, to_chain_space(x0_), engine_, start_step, n_params_);
                adaptation_.start(kernel, state_);
            }
            initialised_ = true;
        }

        const size_t n_stats = stat_names().size();
        for (size_t k = 0; k < n_iter; ++k) {
            const bool adapting = iteration_ < config_.tune;
            // The state to go back to if the iteration throws part-way.
            const bool keep = !Traits::step_is_atomic
                              || (adapting && adaptation_.may_call_target(kernel, iteration_));
            if (keep) {
                backup_ = state_;
            }
            step_stats_t stats;
            try {
                stats = Traits::step(kernel, state_, work_);
                if (adapting) {
                    adaptation_.after_step(kernel, state_, stats, iteration_);
                }
            } catch (...) {
                if (keep) {
                    state_ = backup_;
                }
                throw;
            }
            // Read only: no draw depends on it.
            stats.step_size_bar = adapting ? adaptation_.step_size_bar(state_) : stats.step_size;
            const size_t row = k * static_cast<size_t>(n_params_);
            Traits::write_draw(kernel, state_, draws_out + row);
            if (unconstrained_out != nullptr) {
                std::copy(draws_out + row, draws_out + row + n_params_, unconstrained_out + row);
            }
            to_caller_space(draws_out + row);
            if (metric_out != nullptr) {
                Traits::write_inv_mass_diagonal(state_, metric_out + row);
            }
            if (divergence_out != nullptr) {
                if (stats.diverging) {
                    // A classic kernel's backup_ is its state before this
                    // iteration (kept for every one of its steps).
                    Traits::write_divergence_start(kernel, stats, backup_, divergence_out + row);
                    to_caller_space(divergence_out + row);
                } else {
                    Eigen::Map<RowVec_t>(divergence_out + row, n_params_)
                        .setConstant(std::numeric_limits<fp_t>::quiet_NaN());
                }
            }
            write_stats(stats, stats_out + k * n_stats);
            ++iteration_;
            ++n_done_;
        }
    }

private:
    // The step size the chain goes on with, or starts with.
    fp_t start_step() const
    {
        return initialised_ ? state_.step_size
                            : start_step_size(config_, Traits::default_step(n_params_));
    }
    void build_kernel()
    {
        kernel_.emplace(Traits::make(run_target(), config_, n_params_, start_step()));
    }

    ColVec_t x0_;
    rand_engine_t engine_;  // until the first run: the generator the state starts from
    bool initialised_ = false;
    // Built at the first run and kept, with its factorisations and buffers.
    std::optional<kernel_t> kernel_;
    state_t state_;
    state_t backup_;
    typename Traits::adaptation_t adaptation_;
    typename Traits::workspace_t work_;
    // Warm started: until the first run, the step size and metric the chain
    // starts with; after it, only a mark that the chain was warm started.
    std::optional<state_t> warm_;
};

// ---------------------------------------------------------------------------
// NUTS with multinomial trajectories and windowed metric warmup.

namespace mn = nuts_multinomial;

// The mass_matrix values of the warmup whose metric comes from draws and
// gradients.
std::optional<mn::gradient_metric_t> gradient_metric_kind(const std::string& mass_matrix)
{
    if (mass_matrix == "fisher-diag") {
        return mn::gradient_metric_t::diag;
    }
    if (mass_matrix == "low-rank") {
        return mn::gradient_metric_t::low_rank;
    }
    if (mass_matrix == "auto") {
        return mn::gradient_metric_t::automatic;
    }
    return std::nullopt;
}

adapt::nuts_adaptation_t::settings_t nuts_warmup_settings(const chain_config_t& c)
{
    // A configured step is where the dual averaging starts; one out of
    // range is searched from, as its climb back alone would outlast a
    // short warmup.
    const bool find_initial_step = std::isnan(c.step_size) || start_step_out_of_range(c);
    if (const auto kind = gradient_metric_kind(c.mass_matrix)) {
        mn::gradient_warmup_settings_t g;
        g.n_tune = c.tune;
        g.metric = *kind;
        g.step_adapt = c.adapt;
        g.find_initial_step = find_initial_step;
        return g;
    }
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
        refuse("mass_matrix must be one of 'auto', 'fisher-diag', 'low-rank', 'diag', 'dense', "
               "'grad-diag', 'none', got '"
               + c.mass_matrix + "'.");
    }
    w.n_tune = c.tune;
    w.step_adapt = c.adapt;
    w.find_initial_step = find_initial_step;
    w.restart_step_at_last_window = false;
    return w;
}

// The multinomial NUTS with its windowed metric warmup. Its state carries
// the gradient at its position and the metric; a step either completes or
// leaves the state as it was.
struct nuts_traits {
    using kernel_t = mn::kernel_t;
    using adaptation_t = adapt::nuts_adaptation_t;
    using workspace_t = mn::workspace_t;
    static constexpr bool step_is_atomic = true;

    static kernel_t make(const grad_log_kernel_t& target, const chain_config_t& c, Eigen::Index,
                         fp_t)
    {
        mn::settings_t settings;
        settings.max_tree_depth = c.max_tree_depth;
        settings.max_step_halvings = c.max_step_halvings;
        settings.energy_tolerance = c.energy_tolerance;
        return kernel_t(target, nullptr, settings);
    }
    static adaptation_t adaptation(const chain_config_t& c)
    {
        return adaptation_t(nuts_warmup_settings(c));
    }
    static fp_t default_step(Eigen::Index) { return 1.0; }

    static mn::state_t init(const kernel_t& kernel, const ColVec_t& x0, rand_engine_t& engine,
                            const fp_t step, const Eigen::Index n)
    {
        return kernel.init(x0, engine, step, metric_t::identity(n));
    }
    static step_stats_t step(const kernel_t& kernel, mn::state_t& state, workspace_t& work)
    {
        return kernel.step(state, work);
    }
    static void write_draw(const kernel_t&, const chain_point_t& state, fp_t* row)
    {
        Eigen::Map<RowVec_t>(row, state.pos.size()) = state.pos.transpose();
    }
    static void write_inv_mass_diagonal(const mn::state_t& state, fp_t* row)
    {
        Eigen::Map<RowVec_t>(row, state.pos.size()) = inv_mass_diagonal(state.metric).transpose();
    }
    static std::pair<ColVec_t, fp_t> caller_point(const kernel_t&, const chain_point_t& state)
    {
        return {state.pos, state.log_density};
    }
    // The kernel names the diverging step's start on every divergence, in
    // its space, which is the caller's; the chain keeps no copy of the
    // iteration's start to fall back on.
    static void write_divergence_start(const kernel_t&, const step_stats_t& stats,
                                       const chain_point_t&, fp_t* row)
    {
        if (stats.divergence_start.size() == 0) {
            throw std::logic_error("the NUTS kernel diverged without saying where");
        }
        Eigen::Map<RowVec_t>(row, stats.divergence_start.size()) =
            stats.divergence_start.transpose();
    }

    // The metric's kind ("metric") and its matrix or diagonal ("inv_metric"):
    // every field of a metric is written and read here alone, for the
    // chain's state and for a warm start alike.
    static void write_metric(const metric_t& metric, const Eigen::Index n, chain_record_t& rec)
    {
        switch (metric.kind()) {
        case metric_kind_t::diag:
            rec.emplace_back("metric", std::string("diag"));
            rec.emplace_back("inv_metric", metric.inv_mass_diag());
            break;
        case metric_kind_t::dense:
            rec.emplace_back("metric", std::string("dense"));
            rec.emplace_back("inv_metric", metric.inv_mass());
            break;
        case metric_kind_t::low_rank:
            rec.emplace_back("metric", std::string("low_rank"));
            rec.emplace_back("inv_metric", metric.low_rank_scale());
            rec.emplace_back("inv_metric_vectors", metric.low_rank_vectors());
            rec.emplace_back("inv_metric_values", metric.low_rank_values());
            break;
        case metric_kind_t::identity:
            rec.emplace_back("metric", std::string("identity"));
            rec.emplace_back("inv_metric", ColVec_t(ColVec_t::Ones(n)));
            break;
        }
    }
    static metric_t read_metric(const record_reader_t& r, const Eigen::Index n)
    {
        const std::string kind = r.get<std::string>("metric");
        try {
            if (kind == "diag") {
                return metric_t::diag(r.get_vec("inv_metric", n));
            }
            if (kind == "dense") {
                return metric_t::dense(r.get_mat("inv_metric", n, n));
            }
            if (kind == "low_rank") {
                const Eigen::Index k = r.get<Mat_t>("inv_metric_vectors").cols();
                return metric_t::low_rank(r.get_vec("inv_metric", n),
                                          r.get_mat("inv_metric_vectors", n, k),
                                          r.get_vec("inv_metric_values", k));
            }
            if (kind == "identity") {
                r.get_vec("inv_metric", n);
                return metric_t::identity(n);
            }
        } catch (const std::invalid_argument& e) {
            rethrow_naming("inv_metric", e);
        }
        record_reader_t::refuse("metric", "is '" + kind
                                              + "', not 'identity', 'diag', 'dense' or 'low_rank'");
    }

    static void save_extra(const mn::state_t& state, chain_record_t& rec)
    {
        rec.emplace_back("gradient", state.gradient);
        write_metric(state.metric, state.pos.size(), rec);
    }
    static void load_extra(const record_reader_t& r, mn::state_t& state, std::uint64_t)
    {
        const Eigen::Index n = state.pos.size();
        state.gradient = r.get_finite_vec("gradient", n);
        // The metric is the identity until warmup estimates one of the kind
        // the config asks for (read_config has checked mass_matrix); a dense
        // one falls back to the diagonal after a window too short for it. A
        // warm-started chain may hold the earlier chain's metric of any kind.
        const std::string kind = r.get<std::string>("metric");
        const std::string& wanted = r.get<std::string>("mass_matrix");
        const bool estimated = wanted == "dense"      ? kind == "dense" || kind == "diag"
                               : wanted == "none"     ? false
                               : wanted == "low-rank" ? kind == "diag" || kind == "low_rank"
                               : wanted == "auto"     ? kind == "diag" || kind == "low_rank"
                                                            || kind == "dense"
                                                      : kind == "diag";
        if (!(kind == "identity" || estimated || r.has("warm_start"))) {
            record_reader_t::refuse("metric", "is '" + kind + "' for mass_matrix '" + wanted + "'");
        }
        state.metric = read_metric(r, n);
    }

    // A warm start's step size and metric: save_warm writes them under the
    // names of a started chain's state, so that an earlier chain's whole
    // record, or its adaptation(), is read alike.
    static void save_warm(const mn::state_t& warm, chain_record_t& rec)
    {
        rec.emplace_back("step_size", warm.step_size);
        write_metric(warm.metric, warm.metric.size(), rec);
    }
    static mn::state_t load_warm(const record_reader_t& r, const Eigen::Index n)
    {
        mn::state_t warm;
        warm.step_size = r.get<fp_t>("step_size");
        if (!(std::isfinite(warm.step_size) && warm.step_size > 0.0)) {
            record_reader_t::refuse("step_size", "must be a positive finite number, got "
                                                     + format_real(warm.step_size));
        }
        warm.metric = read_metric(r, n);
        return warm;
    }
    static mn::state_t warm_init(const kernel_t& kernel, const ColVec_t& x0,
                                 rand_engine_t& engine, const mn::state_t& warm)
    {
        return kernel.init(x0, engine, warm.step_size, warm.metric);
    }
};

// The NUTS chain must keep its warm start whatever adaptation it has: its
// adaptation needs warm_start(kernel, state).
static_assert(warm_startable<nuts_traits>::value, "the NUTS chain cannot be warm started");

}  // namespace

namespace internal {

chain_config_t read_config(const record_reader_t& r)
{
    chain_config_t c;
    c.method = r.get<std::string>("method");
    c.tune = r.get_count("tune");
    c.adapt.target_stat = r.get<fp_t>("target_accept");
    c.max_tree_depth = r.get_count("max_tree_depth");
    c.mass_matrix = r.get<std::string>("mass_matrix");
    c.step_size = r.get<fp_t>("initial_step_size");
    c.adapt.gamma = r.get<fp_t>("gamma");
    c.adapt.t0 = r.get<fp_t>("t0");
    c.adapt.kappa = r.get<fp_t>("kappa");
    c.n_leap = r.get_count("n_leap");
    c.precond = r.get<Mat_t>("precond");
    // Absent from the records of runs older than local step adaptation.
    if (r.has("max_step_halvings")) {
        c.max_step_halvings = r.get_count("max_step_halvings");
        c.energy_tolerance = r.get<fp_t>("energy_tolerance");
    }
    // Absent from the records of unbounded chains.
    if (r.has("lower_bounds") || r.has("upper_bounds")) {
        c.lower_bounds = r.get<ColVec_t>("lower_bounds");
        c.upper_bounds = r.get<ColVec_t>("upper_bounds");
    }
    try {
        check_config(c);
        if (c.method == "nuts" || c.method == "nuts-local") {
            nuts_warmup_settings(c);
        }
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string("Chain state: ") + e.what());
    }
    return c;
}

void read_dual_averaging(const record_reader_t& r, dual_averaging_t& da,
                         const std::uint64_t max_n_iter)
{
    da.target_stat = r.get<fp_t>("da_target");
    da.gamma = r.get<fp_t>("da_gamma");
    da.t0 = r.get<fp_t>("da_t0");
    da.kappa = r.get<fp_t>("da_kappa");
    try {
        check_dual_averaging(da);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string("Chain state: the dual averaging (da_*): ")
                                    + e.what());
    }
    da.mu = r.get_finite("da_mu");
    da.h = r.get_finite("da_h");
    da.log_step = r.get_finite("da_log_step");
    da.log_step_bar = r.get_finite("da_log_step_bar");
    da.n_iter = r.get_count("da_n_iter", max_n_iter);
}

}  // namespace internal

const std::vector<std::string>& chain_t::stat_names()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const stat_def_t& stat : stat_table()) {
            out.push_back(stat.name);
        }
        return out;
    }();
    return names;
}

void chain_t::refuse_gradient(const ColVec_t& x, const ColVec_t& grad, const fp_t log_density)
{
    Eigen::Index first = 0;
    Eigen::Index n_bad = 0;
    for (Eigen::Index i = grad.size() - 1; i >= 0; --i) {
        if (!std::isfinite(grad(i))) {
            first = i;
            ++n_bad;
        }
    }
    // NaN's sign bit says nothing here.
    const std::string value = std::isnan(grad(first)) ? "nan" : format_real(grad(first));
    std::ostringstream msg;
    msg << "The target's gradient is not finite at the point " << describe_point(x)
        << ", where its log density is finite (" << format_real(log_density) << "): ";
    if (n_bad == 1) {
        msg << "entry " << first << " is " << value;
    } else {
        msg << n_bad << " of its " << grad.size() << " entries are not finite (the first, entry "
            << first << ", is " << value << ")";
    }
    msg << ". Outside the support return a log density of -inf; elsewhere every entry of the "
           "gradient must be finite (a compiled target must write all of them).";
    refuse(msg.str());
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
    row[9] = s.energy_error;
    row[10] = s.max_abs_energy_error;
    row[11] = s.reached_max_treedepth ? 1.0 : 0.0;
    row[12] = s.step_size_bar;
    row[13] = static_cast<fp_t>(s.step_halvings);
    row[14] = s.min_step_size;
    row[15] = s.reverse_check_failed ? 1.0 : 0.0;
}

void check_bounds(const chain_config_t& c, const ColVec_t& x0)
{
    if (!c.bounded()) {
        return;
    }
    const Eigen::Index n = x0.size();
    if (c.lower_bounds.size() != n || c.upper_bounds.size() != n) {
        std::ostringstream msg;
        msg << "bounds need one lower and one upper bound per coordinate: the point has " << n
            << " coordinates, the bounds " << c.lower_bounds.size() << " lower and "
            << c.upper_bounds.size() << " upper.";
        refuse(msg.str());
    }
    for (Eigen::Index i = 0; i < n; ++i) {
        const fp_t low = c.lower_bounds(i);
        const fp_t high = c.upper_bounds(i);
        if (std::isnan(low) || std::isnan(high)) {
            refuse("the bounds of coordinate " + std::to_string(i)
                   + " are (" + format_real(low) + ", " + format_real(high)
                   + "): NaN is no bound; use -inf or inf for an open side.");
        }
        if (!(low < high) || low == posinf || high == neginf) {
            refuse("the bounds of coordinate " + std::to_string(i) + " are (" + format_real(low)
                   + ", " + format_real(high) + "): the lower bound must lie below the upper.");
        }
        if (!(low < x0(i) && x0(i) < high)) {
            refuse("the initial point's coordinate " + std::to_string(i) + " is "
                   + format_real(x0(i)) + ", not strictly inside its bounds (" + format_real(low)
                   + ", " + format_real(high) + "); start inside them.");
        }
    }
}

chain_t::chain_t(chain_config_t config, const Eigen::Index n_params)
    : config_(std::move(config)), n_params_(n_params)
{
    // Bounds of another length are refused by check_bounds before any use.
    if (config_.bounded() && config_.lower_bounds.size() == n_params
        && config_.upper_bounds.size() == n_params) {
        bounds_type_ = determine_bounds_type(true, static_cast<size_t>(n_params),
                                             config_.lower_bounds, config_.upper_bounds);
    }
}

fp_t chain_t::bounded_target(const grad_log_kernel_t& target, void* target_data,
                             const ColVec_t& t, ColVec_t* grad_out) const
{
    const ColVec_t& low = config_.lower_bounds;
    const ColVec_t& high = config_.upper_bounds;
    inv_transform_into(t, bounds_type_, low, high, bound_x_);
    // Far out in t (|t| above some 36) the map rounds onto a bound, or, for
    // an interval, to within eps_dbl beyond it: no point of the target's
    // support, so the target is not asked there.
    if (!strictly_inside(bound_x_)) {
        if (grad_out != nullptr) {
            grad_out->setZero(t.size());
        }
        return neginf;
    }
    if (grad_out == nullptr) {
        return target(bound_x_, nullptr, target_data) + log_jacobian(t, bounds_type_, low, high);
    }
    bound_grad_.resize(t.size());
    const fp_t log_density = target(bound_x_, &bound_grad_, target_data);
    if (std::isfinite(log_density) && !bound_grad_.allFinite()) {
        refuse_gradient(bound_x_, bound_grad_, log_density);
    }
    jacobian_diag(t, bounds_type_, low, high, bound_diag_);
    log_jacobian_grad(t, bounds_type_, bound_jac_grad_);
    grad_out->resize(t.size());
    grad_out->array() = bound_grad_.array() * bound_diag_.array() + bound_jac_grad_.array();
    return log_density + log_jacobian(t, bounds_type_, low, high);
}

bool chain_t::strictly_inside(const ColVec_t& x) const
{
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        const int kind = bounds_type_(i);
        if (((kind == 2 || kind == 4) && !(x(i) > config_.lower_bounds(i)))
            || ((kind == 3 || kind == 4) && !(x(i) < config_.upper_bounds(i)))) {
            return false;
        }
    }
    return true;
}

void chain_t::to_caller_space(fp_t* row) const
{
    if (!config_.bounded()) {
        return;
    }
    Eigen::Map<ColVec_t> point(row, n_params_);
    bound_x_ = point;
    inv_transform_into(bound_x_, bounds_type_, config_.lower_bounds, config_.upper_bounds,
                       bound_x_);
    point = bound_x_;
}

ColVec_t chain_t::to_chain_space(const ColVec_t& x) const
{
    if (!config_.bounded()) {
        return x;
    }
    return transform(x, bounds_type_, config_.lower_bounds, config_.upper_bounds);
}

ColVec_t inv_mass_diagonal(const metric_t& metric)
{
    switch (metric.kind()) {
    case metric_kind_t::identity:
        return ColVec_t::Ones(metric.size());
    case metric_kind_t::diag:
        return metric.inv_mass_diag();
    case metric_kind_t::dense:
        // Empty for a metric given by its mass or mass factor.
        if (metric.inv_mass().size() > 0) {
            return metric.inv_mass().diagonal();
        }
        break;
    case metric_kind_t::low_rank: {
        // S (I + U diag(values - 1) U') S on the diagonal, in O(d k).
        const Mat_t& u = metric.low_rank_vectors();
        const ColVec_t coef = metric.low_rank_values().array() - 1.0;
        const ColVec_t corr = u.cwiseAbs2() * coef;
        return metric.low_rank_scale().cwiseProduct((1.0 + corr.array()).matrix());
    }
    }
    return metric.inv_mass_matrix().diagonal();
}

std::unique_ptr<chain_t> chain_t::create(const chain_config_t& config, const ColVec_t& x0,
                                         const std::uint64_t seed)
{
    const method_def_t& method = find_method(config.method);
    check_config(config);
    check_start(x0);
    check_bounds(config, x0);
    return method.make(config, x0, seed);
}

std::unique_ptr<chain_t> chain_t::restore(const chain_record_t& record)
{
    const record_reader_t r(record);
    const std::string name = r.get<std::string>("method");
    for (const method_def_t& method : method_table()) {
        if (method.name == name) {
            return method.restore(r);
        }
    }
    refuse("Chain state: unknown method '" + name + "'.");
}

std::unique_ptr<chain_t> chain_t::warm_start(const chain_record_t& earlier,
                                             const chain_config_t& config, const ColVec_t& x0,
                                             const std::uint64_t seed)
{
    const method_def_t& method = find_method(config.method);
    check_config(config);
    check_start(x0);
    check_bounds(config, x0);
    if (method.warm_start == nullptr) {
        refuse("method '" + method.name + "' keeps no metric and cannot be warm started.");
    }
    try {
        return method.warm_start(record_reader_t(earlier), config, x0, seed);
    } catch (const std::invalid_argument& e) {
        refuse(std::string("Warm start from the earlier chain: ") + e.what());
    }
}

// ---------------------------------------------------------------------------
// The method table.

namespace {

template <class Chain>
std::unique_ptr<chain_t> make_chain(const chain_config_t& config, const ColVec_t& x0,
                                    const std::uint64_t seed)
{
    return std::make_unique<Chain>(config, x0, seed);
}

template <class Chain>
std::unique_ptr<chain_t> restore_chain(const record_reader_t& r)
{
    return std::make_unique<Chain>(r);
}

template <class Chain>
std::unique_ptr<chain_t> warm_start_chain(const record_reader_t& earlier,
                                          const chain_config_t& config, const ColVec_t& x0,
                                          const std::uint64_t seed)
{
    return std::make_unique<Chain>(earlier, config, x0, seed);
}

template <class Chain>
method_def_t method_of(std::string name, const bool needs_gradient,
                        std::vector<setting_def_t> settings, std::vector<std::string> stats)
{
    method_def_t method{std::move(name),      needs_gradient,         std::move(settings),
                        std::move(stats),     &make_chain<Chain>,     &restore_chain<Chain>,
                        nullptr};
    if constexpr (Chain::can_warm_start) {
        method.warm_start = &warm_start_chain<Chain>;
    }
    return method;
}

// The settings, each with the config field it sets.
#define QUORVEL_SETTING(NAME, KIND, TYPE, FIELD, DEFAULT)                                    \
    setting_def_t                                                                          \
    {                                                                                       \
        NAME, value_kind_t::KIND, DEFAULT, [](chain_config_t& c, const setting_value_t& v) { \
            c.FIELD = std::get<TYPE>(v);                                                    \
        }                                                                                   \
    }

setting_def_t target_accept(const fp_t default_value)
{
    return QUORVEL_SETTING("target_accept", real, fp_t, adapt.target_stat, setting_value_t(default_value));
}

const setting_def_t& setting(const char* name)
{
    // The dual averaging's defaults are its own.
    static const dual_averaging_settings_t dual_averaging;
    static const std::vector<setting_def_t> settings = {
        QUORVEL_SETTING("step_size", real, fp_t, step_size, std::nullopt),
        // RWMH's step is the proposal's scale.
        QUORVEL_SETTING("scale", real, fp_t, step_size, std::nullopt),
        QUORVEL_SETTING("max_tree_depth", count, std::uint64_t, max_tree_depth,
                        setting_value_t(std::uint64_t{10})),
        QUORVEL_SETTING("mass_matrix", text, std::string, mass_matrix,
                        setting_value_t(std::string("auto"))),
        QUORVEL_SETTING("gamma", real, fp_t, adapt.gamma, setting_value_t(dual_averaging.gamma)),
        QUORVEL_SETTING("t0", real, fp_t, adapt.t0, setting_value_t(dual_averaging.t0)),
        QUORVEL_SETTING("kappa", real, fp_t, adapt.kappa, setting_value_t(dual_averaging.kappa)),
        QUORVEL_SETTING("n_leap", count, std::uint64_t, n_leap, setting_value_t(std::uint64_t{32})),
        QUORVEL_SETTING("precond", matrix, Mat_t, precond, std::nullopt),
        QUORVEL_SETTING("max_step_halvings", count, std::uint64_t, max_step_halvings,
                        setting_value_t(std::uint64_t{10})),
        QUORVEL_SETTING("energy_tolerance", real, fp_t, energy_tolerance, setting_value_t(1.0)),
    };
    for (const setting_def_t& def : settings) {
        if (def.name == name) {
            return def;
        }
    }
    throw std::logic_error(std::string("no setting ") + name);
}

#undef QUORVEL_SETTING

}  // namespace

const setting_def_t* method_def_t::find_setting(const std::string& setting) const
{
    for (const setting_def_t& def : settings) {
        if (def.name == setting) {
            return &def;
        }
    }
    return nullptr;
}

const std::vector<method_def_t>& method_table()
{
    // Statistics every method fills, then those of the trajectory methods.
    using names_t = std::vector<std::string>;
    static const names_t basic = {"lp", "acceptance_rate", "step_size", "accepted"};
    // The step-size warmups with an averaged step.
    static const names_t step_bar = {"step_size_bar"};
    const auto with = [](names_t more, const names_t& extra = {}) {
        names_t out = basic;
        out.insert(out.end(), more.begin(), more.end());
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    };
    static const names_t nuts_stats = {"n_steps",      "tree_depth",       "diverging",
                                       "energy",       "n_grad_evals",     "energy_error",
                                       "max_energy_error", "reached_max_treedepth"};
    static const std::vector<method_def_t> table = {
        method_of<kernel_chain_t<nuts_traits>>(
            "nuts", true,
            {target_accept(0.8), setting("max_tree_depth"), setting("mass_matrix"),
             setting("step_size")},
            with(nuts_stats, step_bar)),
        // The same chain with its step halved where the energy says so.
        method_of<kernel_chain_t<nuts_traits>>(
            "nuts-local", true,
            {target_accept(0.8), setting("max_tree_depth"), setting("mass_matrix"),
             setting("step_size"), setting("max_step_halvings"), setting("energy_tolerance")},
            with(nuts_stats, {"step_size_bar", "step_halvings", "min_step_size",
                              "reverse_check_failed"})),
        method_of<kernel_chain_t<nuts_slice_traits>>(
            "nuts-slice", true,
            {target_accept(0.8), setting("max_tree_depth"), setting("step_size"),
             setting("gamma"), setting("t0"), setting("kappa"), setting("precond")},
            with({"n_steps", "tree_depth", "diverging", "energy", "n_grad_evals"})),
        method_of<kernel_chain_t<hmc_traits>>(
            "hmc", true,
            {setting("n_leap"), setting("step_size"), target_accept(0.65), setting("precond")},
            with({"n_steps", "diverging", "energy", "n_grad_evals"}, step_bar)),
        method_of<kernel_chain_t<mala_traits>>(
            "mala", true, {setting("step_size"), target_accept(0.574), setting("precond")},
            with({"n_grad_evals"}, step_bar)),
        method_of<kernel_chain_t<automala_traits>>(
            "automala", true, {setting("step_size"), setting("precond")}, with({"n_grad_evals"})),
        method_of<kernel_chain_t<rwmh_traits>>(
            "rwmh", false, {setting("scale"), target_accept(0.234), setting("precond")},
            with({}, step_bar)),
    };
    return table;
}

const method_def_t& find_method(const std::string& name)
{
    std::string known;
    for (const method_def_t& method : method_table()) {
        if (method.name == name) {
            return method;
        }
        known += (known.empty() ? "'" : ", '") + method.name + "'";
    }
    refuse("method must be one of " + known + ", got '" + name + "'.");
}

const std::vector<stat_def_t>& stat_table()
{
    using kind = stat_def_t::kind_t;
    static const std::vector<stat_def_t> stats = {
        {"lp", kind::real},          {"acceptance_rate", kind::real},
        {"step_size", kind::real},   {"n_steps", kind::count},
        {"tree_depth", kind::count}, {"diverging", kind::flag},
        {"energy", kind::real},      {"n_grad_evals", kind::count},
        {"accepted", kind::flag},    {"energy_error", kind::real},
        {"max_energy_error", kind::real}, {"reached_max_treedepth", kind::flag},
        {"step_size_bar", kind::real},    {"step_halvings", kind::count},
        {"min_step_size", kind::real},    {"reverse_check_failed", kind::flag}};
    return stats;
}

chain_config_t config_for(const method_def_t& method, const std::uint64_t tune,
                          const std::vector<std::pair<std::string, setting_value_t>>& settings)
{
    chain_config_t config;
    config.method = method.name;
    config.tune = tune;
    for (const setting_def_t& def : method.settings) {
        if (def.default_value) {
            def.apply(config, *def.default_value);
        }
    }
    for (const auto& [name, value] : settings) {
        const setting_def_t* def = method.find_setting(name);
        if (def == nullptr) {
            std::string known;
            for (const setting_def_t& s : method.settings) {
                known += (known.empty() ? "" : ", ") + s.name;
            }
            refuse("method '" + method.name + "' takes no setting '" + name + "'; its settings are "
                   + known + ".");
        }
        def->apply(config, value);
    }
    return config;
}

}  // namespace mcmc
