// The Python module: argument conversion and class bindings only. Each
// `sample` delegates to an adapter in adapters.cpp.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "quorvel/adapters.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace quorvel {
namespace {

using opt_vec_t = std::optional<ColVec_t>;
using opt_mat_t = std::optional<Mat_t>;

// ---------------------------------------------------------------------------
// Python callables as engine-side callbacks. Every call hands Python a fresh
// float64 array holding a copy of the point; results that do not convert are
// reported as TypeError naming the callable.

py::array_t<fp_t> point_to_array(const ColVec_t& vals)
{
    return py::array_t<fp_t>(static_cast<py::ssize_t>(vals.size()), vals.data());
}

log_density_fn_t wrap_log_density(py::function log_density)
{
    return [log_density](const ColVec_t& vals) -> fp_t {
        py::object result = log_density(point_to_array(vals));
        try {
            return result.cast<fp_t>();
        } catch (const py::cast_error&) {
            throw py::type_error("log_density must return a number, got "
                                 + std::string(py::str(py::type::of(result).attr("__name__"))) + ".");
        }
    };
}

grad_log_density_fn_t wrap_grad_log_density(py::function grad_log_density)
{
    return [grad_log_density](const ColVec_t& vals) -> ColVec_t {
        py::object result = grad_log_density(point_to_array(vals));
        try {
            return result.cast<ColVec_t>();
        } catch (const py::cast_error&) {
            throw py::type_error("grad_log_density must return a 1-D float array, got "
                                 + std::string(py::str(py::type::of(result).attr("__name__"))) + ".");
        }
    };
}

// ---------------------------------------------------------------------------
// Properties shared by the classes, each given a getter of the field it maps.

template <class Rec>
std::unique_ptr<Rec> new_record()
{
    return std::unique_ptr<Rec>(new Rec());  // value-initialised
}

template <class Rec>
void def_x0(py::class_<Rec>& cls)
{
    cls.def_property(
        "x0", [](const Rec& r) { return r.current_val; },
        [](Rec& r, const ColVec_t& x0) { r.current_val = x0; });
}

template <class Rec, class Field>
void def_count(py::class_<Rec>& cls, const char* name, Field field)
{
    cls.def_property(
        name, [field](Rec& r) { return field(r); },
        [field, name](Rec& r, int value) { field(r) = checked_count(value, name); });
}

template <class Rec, class Field>
void def_threads(py::class_<Rec>& cls, Field field)
{
    cls.def_property(
        "n_threads", [field](Rec& r) { return field(r); },
        [field](Rec& r, int value) { field(r) = static_cast<int>(checked_count(value, "n_threads")); });
}

template <class Rec, class Field>
void def_value(py::class_<Rec>& cls, const char* name, Field field)
{
    cls.def_property(
        name, [field](Rec& r) { return field(r); },
        [field](Rec& r, const typename std::decay<decltype(field(std::declval<Rec&>()))>::type& value) {
            field(r) = value;
        });
}

template <class Rec, class Field>
void def_n_accept(py::class_<Rec>& cls, Field field)
{
    cls.def_property_readonly("n_accept", [field](Rec& r) { return field(r); });
}

template <class Rec>
void def_seed(py::class_<Rec>& cls)
{
    cls.def_property(
        "seed", [](const Rec& r) { return r.settings.rng_seed_value; },
        [](Rec& r, size_t seed) { set_seed(r.settings, seed); });
}

// Pickled states lead with the generator's text and its seed, then the
// position; restoring takes the generator from the text, not the seed.
template <class Rec>
std::unique_ptr<Rec> record_from_state_head(const py::tuple& t)
{
    auto rec = new_record<Rec>();
    rec->settings.rand_engine = engine_from_text(t[0].cast<std::string>());
    rec->settings.rng_seed_value = t[1].cast<size_t>();
    const opt_vec_t possibly_none_current = t[2].cast<opt_vec_t>();
    if (possibly_none_current) {
        rec->current_val = *possibly_none_current;
    }
    return rec;
}

void store_if_given(Mat_t& field, const py::handle& value)
{
    const opt_mat_t possibly_none_precond = value.cast<opt_mat_t>();
    if (possibly_none_precond) {
        field = *possibly_none_precond;
    }
}

// ---------------------------------------------------------------------------

void bind_rwmh(py::module_& m)
{
    py::class_<rwmh_t> cls(m, "RWMH");
    cls.def(py::init([](const opt_vec_t& initial_val, size_t n_burnin_draws, size_t n_keep_draws,
                        size_t seed, fp_t par_scale, const opt_mat_t& cov_mat) {
                auto rec = new_record<rwmh_t>();
                rec->current_val = initial_val;
                set_seed(rec->settings, seed);
                auto& block = rec->settings.rwmh_settings;
                block.n_burnin_draws = n_burnin_draws;
                block.n_keep_draws = n_keep_draws;
                block.omp_n_threads = 1;
                block.par_scale = par_scale;
                if (cov_mat) {
                    block.cov_mat = *cov_mat;
                }
                return rec;
            }),
            "x0"_a = py::none(), "n_burnin"_a = 0, "n_samples"_a = 1000, "seed"_a = 42,
            "scale"_a = 1.0, "precond"_a = py::none());

    auto block = [](rwmh_t& r) -> mcmc::rwmh_settings_t& { return r.settings.rwmh_settings; };
    def_x0(cls);
    def_count(cls, "n_burnin", [block](rwmh_t& r) -> size_t& { return block(r).n_burnin_draws; });
    def_count(cls, "n_samples", [block](rwmh_t& r) -> size_t& { return block(r).n_keep_draws; });
    def_value(cls, "scale", [block](rwmh_t& r) -> fp_t& { return block(r).par_scale; });
    def_value(cls, "precond", [block](rwmh_t& r) -> Mat_t& { return block(r).cov_mat; });
    def_n_accept(cls, [block](rwmh_t& r) -> size_t& { return block(r).n_accept_draws; });
    def_seed(cls);

    cls.def(
        "sample",
        [](rwmh_t& sampler, py::function log_density, std::optional<py::function> grad_log_density,
           const opt_vec_t& x0, opt_count_t n_samples, opt_count_t n_burnin) {
            std::optional<grad_log_density_fn_t> grad;
            if (grad_log_density) {
                grad = wrap_grad_log_density(*grad_log_density);
            }
            return sample_rwmh(sampler, wrap_log_density(log_density), grad, x0, n_samples, n_burnin);
        },
        "log_density"_a, "grad_log_density"_a = py::none(), "x0"_a = py::none(),
        "n_samples"_a = py::none(), "n_burnin"_a = py::none());

    cls.def(py::pickle(
        [](const rwmh_t& r) {
            const auto& b = r.settings.rwmh_settings;
            return py::make_tuple(engine_to_text(r.settings.rand_engine), r.settings.rng_seed_value,
                                  r.current_val, b.n_burnin_draws, b.n_keep_draws, b.par_scale,
                                  b.cov_mat, b.n_accept_draws);
        },
        [](const py::tuple& t) {
            auto rec = record_from_state_head<rwmh_t>(t);
            auto& b = rec->settings.rwmh_settings;
            b.n_burnin_draws = t[3].cast<size_t>();
            b.n_keep_draws = t[4].cast<size_t>();
            b.omp_n_threads = 1;
            b.par_scale = t[5].cast<fp_t>();
            store_if_given(b.cov_mat, t[6]);
            b.n_accept_draws = t[7].cast<size_t>();
            return rec;
        }));
}


// MALA and HMC share everything but the leapfrog count: one binder serves
// both, with n_leap between seed and scale for HMC.
template <class Rec, class Block, bool WithLeap>
void bind_gradient_sampler(py::module_& m, const char* name, Block& (*block)(Rec&),
                           Mat_t (*adapter)(Rec&, const log_density_fn_t&,
                                            const grad_log_density_fn_t&, const opt_vec_t&,
                                            opt_count_t, opt_count_t))
{
    py::class_<Rec> cls(m, name);

    auto make_record = [block](const opt_vec_t& initial_val, size_t n_burnin_draws,
                               size_t n_keep_draws, size_t seed, fp_t par_scale,
                               const opt_mat_t& cov_mat) {
        auto rec = new_record<Rec>();
        rec->current_val = initial_val;
        set_seed(rec->settings, seed);
        auto& b = block(*rec);
        b.n_burnin_draws = n_burnin_draws;
        b.n_keep_draws = n_keep_draws;
        b.omp_n_threads = 1;
        b.step_size = par_scale;
        if (cov_mat) {
            b.precond_mat = *cov_mat;
        }
        return rec;
    };

    if constexpr (WithLeap) {
        cls.def(py::init([make_record, block](const opt_vec_t& initial_val, size_t n_burnin_draws,
                                              size_t n_keep_draws, size_t seed, size_t n_steps,
                                              fp_t par_scale, const opt_mat_t& cov_mat) {
                    auto rec = make_record(initial_val, n_burnin_draws, n_keep_draws, seed,
                                           par_scale, cov_mat);
                    block(*rec).n_leap_steps = n_steps;
                    return rec;
                }),
                "x0"_a = py::none(), "n_burnin"_a = 0, "n_samples"_a = 1000, "seed"_a = 42,
                "n_leap"_a = 32, "scale"_a = 1.0, "precond"_a = py::none());
    } else {
        cls.def(py::init(make_record), "x0"_a = py::none(), "n_burnin"_a = 0,
                "n_samples"_a = 1000, "seed"_a = 42, "scale"_a = 1.0, "precond"_a = py::none());
    }

    def_x0(cls);
    def_count(cls, "n_burnin", [block](Rec& r) -> size_t& { return block(r).n_burnin_draws; });
    def_count(cls, "n_samples", [block](Rec& r) -> size_t& { return block(r).n_keep_draws; });
    def_threads(cls, [block](Rec& r) -> int& { return block(r).omp_n_threads; });
    def_value(cls, "scale", [block](Rec& r) -> fp_t& { return block(r).step_size; });
    if constexpr (WithLeap) {
        def_count(cls, "n_leap", [block](Rec& r) -> size_t& { return block(r).n_leap_steps; });
    }
    def_value(cls, "precond", [block](Rec& r) -> Mat_t& { return block(r).precond_mat; });
    def_n_accept(cls, [block](Rec& r) -> size_t& { return block(r).n_accept_draws; });
    def_seed(cls);

    cls.def(
        "sample",
        [adapter](Rec& sampler, py::function log_density, py::function grad_log_density,
                  const opt_vec_t& x0, opt_count_t n_samples, opt_count_t n_burnin) {
            return adapter(sampler, wrap_log_density(log_density),
                           wrap_grad_log_density(grad_log_density), x0, n_samples, n_burnin);
        },
        "log_density"_a, "grad_log_density"_a, "x0"_a = py::none(), "n_samples"_a = py::none(),
        "n_burnin"_a = py::none());

    // State: generator text, seed, position, burn-in, kept, [leapfrog steps,]
    // step size, preconditioner, acceptance count.
    cls.def(py::pickle(
        [block](Rec& r) {
            const auto& b = block(r);
            const std::string text = engine_to_text(r.settings.rand_engine);
            if constexpr (WithLeap) {
                return py::make_tuple(text, r.settings.rng_seed_value, r.current_val,
                                      b.n_burnin_draws, b.n_keep_draws, b.n_leap_steps, b.step_size,
                                      b.precond_mat, b.n_accept_draws);
            } else {
                return py::make_tuple(text, r.settings.rng_seed_value, r.current_val,
                                      b.n_burnin_draws, b.n_keep_draws, b.step_size, b.precond_mat,
                                      b.n_accept_draws);
            }
        },
        [block](const py::tuple& t) {
            auto rec = record_from_state_head<Rec>(t);
            auto& b = block(*rec);
            b.n_burnin_draws = t[3].cast<size_t>();
            b.n_keep_draws = t[4].cast<size_t>();
            b.omp_n_threads = 1;
            py::ssize_t at = 5;
            if constexpr (WithLeap) {
                b.n_leap_steps = t[at++].cast<size_t>();
            }
            b.step_size = t[at].cast<fp_t>();
            store_if_given(b.precond_mat, t[at + 1]);
            b.n_accept_draws = t[at + 2].cast<size_t>();
            return rec;
        }));
}

mcmc::mala_settings_t& mala_block(mala_t& r)
{
    return r.settings.mala_settings;
}
mcmc::hmc_settings_t& hmc_block(hmc_t& r)
{
    return r.settings.hmc_settings;
}

void bind_nuts(py::module_& m)
{
    py::class_<nuts_t> cls(m, "NUTS");
    cls.def(py::init([](const opt_vec_t& initial_val, size_t n_burnin_draws, size_t n_keep_draws,
                        size_t n_adapt_draws, size_t seed, fp_t target_accept, size_t max_tree_depth,
                        fp_t gamma, size_t t0, fp_t kappa, fp_t par_scale, const opt_mat_t& cov_mat) {
                auto rec = new_record<nuts_t>();
                rec->current_val = initial_val;
                set_seed(rec->settings, seed);
                auto& b = rec->settings.nuts_settings;
                b.n_burnin_draws = n_burnin_draws;
                b.n_keep_draws = n_keep_draws;
                b.n_adapt_draws = n_adapt_draws;
                b.omp_n_threads = 1;
                b.step_size = par_scale;
                b.target_accept_rate = target_accept;
                b.max_tree_depth = max_tree_depth;
                b.gamma_val = gamma;
                b.t0_val = static_cast<fp_t>(t0);
                b.kappa_val = kappa;
                if (cov_mat) {
                    b.precond_mat = *cov_mat;
                }
                return rec;
            }),
            "x0"_a = py::none(), "n_burnin"_a = 0, "n_samples"_a = 1000, "n_adapt"_a = 0,
            "seed"_a = 42, "target_accept"_a = 0.651, "max_tree_depth"_a = 10, "gamma"_a = 0.05,
            "t0"_a = 10, "kappa"_a = 0.75, "scale"_a = 1.0, "precond"_a = py::none());

    auto block = [](nuts_t& r) -> mcmc::nuts_settings_t& { return r.settings.nuts_settings; };
    def_x0(cls);
    def_count(cls, "n_burnin", [block](nuts_t& r) -> size_t& { return block(r).n_burnin_draws; });
    def_count(cls, "n_samples", [block](nuts_t& r) -> size_t& { return block(r).n_keep_draws; });
    def_count(cls, "n_adapt", [block](nuts_t& r) -> size_t& { return block(r).n_adapt_draws; });
    def_threads(cls, [block](nuts_t& r) -> int& { return block(r).omp_n_threads; });
    def_value(cls, "scale", [block](nuts_t& r) -> fp_t& { return block(r).step_size; });
    def_value(cls, "precond", [block](nuts_t& r) -> Mat_t& { return block(r).precond_mat; });
    def_value(cls, "target_accept", [block](nuts_t& r) -> fp_t& { return block(r).target_accept_rate; });
    def_value(cls, "max_tree_depth", [block](nuts_t& r) -> size_t& { return block(r).max_tree_depth; });
    def_value(cls, "gamma", [block](nuts_t& r) -> fp_t& { return block(r).gamma_val; });
    def_value(cls, "t0", [block](nuts_t& r) -> fp_t& { return block(r).t0_val; });
    def_value(cls, "kappa", [block](nuts_t& r) -> fp_t& { return block(r).kappa_val; });
    def_n_accept(cls, [block](nuts_t& r) -> size_t& { return block(r).n_accept_draws; });
    def_seed(cls);

    cls.def(
        "sample",
        [](nuts_t& sampler, py::function log_density, py::function grad_log_density,
           const opt_vec_t& x0, opt_count_t n_samples, opt_count_t n_burnin, opt_count_t n_adapt) {
            return sample_nuts(sampler, wrap_log_density(log_density),
                               wrap_grad_log_density(grad_log_density), x0, n_samples, n_burnin,
                               n_adapt);
        },
        "log_density"_a, "grad_log_density"_a, "x0"_a = py::none(), "n_samples"_a = py::none(),
        "n_burnin"_a = py::none(), "n_adapt"_a = py::none());

    // max_tree_depth is not part of the state: a restored object has the
    // record's default depth.
    cls.def(py::pickle(
        [](const nuts_t& r) {
            const auto& b = r.settings.nuts_settings;
            return py::make_tuple(engine_to_text(r.settings.rand_engine), r.settings.rng_seed_value,
                                  r.current_val, b.n_burnin_draws, b.n_keep_draws, b.n_adapt_draws,
                                  b.target_accept_rate, b.step_size, b.gamma_val, b.t0_val,
                                  b.kappa_val, b.precond_mat, b.n_accept_draws);
        },
        [](const py::tuple& t) {
            auto rec = record_from_state_head<nuts_t>(t);
            auto& b = rec->settings.nuts_settings;
            b.n_burnin_draws = t[3].cast<size_t>();
            b.n_keep_draws = t[4].cast<size_t>();
            b.n_adapt_draws = t[5].cast<size_t>();
            b.target_accept_rate = t[6].cast<fp_t>();
            b.omp_n_threads = 1;
            b.step_size = t[7].cast<fp_t>();
            b.gamma_val = t[8].cast<fp_t>();
            b.t0_val = t[9].cast<fp_t>();
            b.kappa_val = t[10].cast<fp_t>();
            store_if_given(b.precond_mat, t[11]);
            b.n_accept_draws = t[12].cast<size_t>();
            return rec;
        }));
}

}  // namespace
}  // namespace quorvel

PYBIND11_MODULE(quorvel, m)
{
    m.doc() = "quorvel - Light-weight MCMC sampling in Python";
    quorvel::bind_rwmh(m);
    quorvel::bind_gradient_sampler<quorvel::mala_t, mcmc::mala_settings_t, false>(
        m, "MALA", &quorvel::mala_block, &quorvel::sample_mala);
    quorvel::bind_gradient_sampler<quorvel::hmc_t, mcmc::hmc_settings_t, true>(
        m, "HMC", &quorvel::hmc_block, &quorvel::sample_hmc);
    quorvel::bind_nuts(m);
}
