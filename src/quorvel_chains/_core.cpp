// The compiled part of quorvel_chains: one chain of any method, run in
// chunks from Python and saved as a dict of plain values. Conversion and
// delegation only; the chain itself is mcmc::chain_t.
//
// A target is either Python callables (run with the interpreter lock held)
// or a C function pointer (run with the lock released, so chains of one
// process run side by side in threads).
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "mcmc/chain.hpp"
#include "mcmc/methods.hpp"
#include "mcmc/compiled_target.hpp"
#include "misc/determine_bounds_type.hpp"
#include "misc/refuse.hpp"
#include "misc/transform_vals.hpp"
#include "pyglue/busy.hpp"
#include "pyglue/stop.hpp"
#include "pyglue/target.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;

// Set when the module is imported.
unsigned long main_thread_ident = 0;

// A value as a message shows it: an array by its shape and type, anything
// else by its repr, cut short, and its type.
std::string describe_value(const py::handle value)
{
    const std::string type = py::str(py::type::of(value).attr("__name__"));
    if (py::isinstance<py::array>(value)) {
        return "an array of shape " + std::string(py::str(value.attr("shape"))) + " of "
               + std::string(py::str(value.attr("dtype")));
    }
    std::string text = py::repr(value);
    std::replace(text.begin(), text.end(), '\n', ' ');
    if (text.size() > 60) {
        text = text.substr(0, 57) + "...";
    }
    return text + " (" + type + ")";
}

// A setting refused while converting it: TypeError for a value of the wrong
// type, ValueError for one of the right type out of range.
[[noreturn]] void refuse_value(PyObject* type, const std::string& method, const std::string& key,
                               const std::string& rule, const py::handle value)
{
    PyErr_SetString(type, ("method '" + method + "': " + key + " must be " + rule + ", got "
                           + describe_value(value) + ".")
                              .c_str());
    throw py::error_already_set();
}

bool is_bool(const py::handle value)
{
    static const py::handle numpy_bool =
        py::object(py::module_::import("numpy").attr("bool_")).release();
    return py::isinstance<py::bool_>(value) || py::isinstance(value, numpy_bool);
}

// Python ints and floats, and the NumPy scalars and anything else that
// registers as a number of that kind; never a bool.
bool is_number(const py::handle value, const char* abc)
{
    static const py::handle numbers = py::module_::import("numbers").release();
    return !is_bool(value) && py::isinstance(value, numbers.attr(abc));
}

fp_t real_setting(const std::string& method, const std::string& key, const py::handle value)
{
    if (!is_number(value, "Real")) {
        refuse_value(PyExc_TypeError, method, key, "a real number", value);
    }
    const double x = PyFloat_AsDouble(value.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // an int beyond the range of a double
        refuse_value(PyExc_ValueError, method, key, "a number a double can hold", value);
    }
    // The engine reads NaN as "not given" (a step size found by the chain);
    // given explicitly it is a mistake.
    if (std::isnan(x)) {
        refuse_value(PyExc_ValueError, method, key, "a number, not NaN", value);
    }
    return x;
}

std::uint64_t count_setting(const std::string& method, const std::string& key,
                            const py::handle value)
{
    if (!is_number(value, "Integral")) {
        refuse_value(PyExc_TypeError, method, key, "an integer", value);
    }
    const py::int_ n(py::reinterpret_borrow<py::object>(value));
    if (PyObject_RichCompareBool(n.ptr(), py::int_(0).ptr(), Py_LT) == 1) {
        refuse_value(PyExc_ValueError, method, key, "a non-negative integer", value);
    }
    const unsigned long long out = PyLong_AsUnsignedLongLong(n.ptr());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        refuse_value(PyExc_ValueError, method, key, "an integer below 2**64", value);
    }
    return static_cast<std::uint64_t>(out);
}

std::string text_setting(const std::string& method, const std::string& key,
                         const py::handle value)
{
    if (!py::isinstance<py::str>(value)) {
        refuse_value(PyExc_TypeError, method, key, "a string", value);
    }
    return value.cast<std::string>();
}

Mat_t matrix_setting(const std::string& method, const std::string& key, const py::handle value)
{
    const char* const rule = "a 2-D array of real numbers";
    if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value)
        || is_number(value, "Number") || is_bool(value) || value.is_none()) {
        refuse_value(PyExc_TypeError, method, key, rule, value);
    }
    py::array arr;
    try {
        arr = py::module_::import("numpy").attr("asarray")(value);
    } catch (const py::error_already_set&) {
        refuse_value(PyExc_TypeError, method, key, rule, value);
    }
    const char kind = arr.dtype().kind();
    if (kind != 'f' && kind != 'i' && kind != 'u') {
        refuse_value(PyExc_TypeError, method, key, rule, value);
    }
    if (arr.ndim() != 2) {
        refuse_value(PyExc_ValueError, method, key,
                     rule + std::string(", not of ") + std::to_string(arr.ndim()) + " dimensions",
                     value);
    }
    return arr.cast<Mat_t>();
}

// A chain's config from the method's table entry and the settings given,
// each converted to the kind the table names. Every setting is checked here
// against its kind, so a wrong value is refused naming the method, the
// setting and the value.
mcmc::chain_config_t config_from(const std::string& method_name, const py::dict& settings,
                                 const std::uint64_t tune)
{
    const mcmc::method_def_t& method = mcmc::find_method(method_name);
    std::vector<std::pair<std::string, mcmc::setting_value_t>> values;
    for (const auto& item : settings) {
        const std::string key = py::str(item.first);
        const mcmc::setting_def_t* def = method.find_setting(key);
        if (def == nullptr) {
            values.emplace_back(key, mcmc::setting_value_t());  // refused by config_for
            continue;
        }
        const py::handle value = item.second;
        switch (def->kind) {
        case mcmc::value_kind_t::real:
            values.emplace_back(key, real_setting(method.name, key, value));
            break;
        case mcmc::value_kind_t::count:
            values.emplace_back(key, count_setting(method.name, key, value));
            break;
        case mcmc::value_kind_t::text:
            values.emplace_back(key, text_setting(method.name, key, value));
            break;
        case mcmc::value_kind_t::matrix:
            values.emplace_back(key, matrix_setting(method.name, key, value));
            break;
        }
    }
    return mcmc::config_for(method, tune, values);
}

py::object setting_to_python(const mcmc::setting_value_t& value)
{
    return std::visit([](const auto& v) { return py::cast(v); }, value);
}

const char* kind_name(const mcmc::value_kind_t kind)
{
    switch (kind) {
    case mcmc::value_kind_t::real:
        return "real";
    case mcmc::value_kind_t::count:
        return "count";
    case mcmc::value_kind_t::text:
        return "text";
    case mcmc::value_kind_t::matrix:
        break;
    }
    return "matrix";
}

// The method table as Python reads it: name -> {"needs_gradient": bool,
// "settings": {name: default or None}, "kinds": {name: "real", "count",
// "text" or "matrix"}, "stats": (names...)}.
py::dict method_table_dict()
{
    py::dict out;
    for (const mcmc::method_def_t& method : mcmc::method_table()) {
        py::dict settings;
        py::dict kinds;
        for (const mcmc::setting_def_t& def : method.settings) {
            settings[py::str(def.name)] =
                def.default_value ? setting_to_python(*def.default_value) : py::none();
            kinds[py::str(def.name)] = kind_name(def.kind);
        }
        py::dict entry;
        entry["needs_gradient"] = method.needs_gradient;
        entry["settings"] = settings;
        entry["kinds"] = kinds;
        entry["stats"] = py::tuple(py::cast(method.stats));
        out[py::str(method.name)] = entry;
    }
    return out;
}

py::dict record_to_dict(const mcmc::chain_record_t& record)
{
    py::dict out;
    for (const auto& field : record) {
        const char* name = field.first.c_str();
        std::visit([&](const auto& v) { out[name] = py::cast(v); }, field.second);
    }
    return out;
}

mcmc::chain_record_t record_from_dict(const py::dict& state)
{
    mcmc::chain_record_t record;
    for (const auto& item : state) {
        const std::string key = py::str(item.first);
        const py::handle value = item.second;
        if (py::isinstance<py::bool_>(value) || py::isinstance<py::int_>(value)) {
            record.emplace_back(key, value.cast<std::int64_t>());
        } else if (py::isinstance<py::float_>(value)) {
            record.emplace_back(key, value.cast<fp_t>());
        } else if (py::isinstance<py::str>(value)) {
            record.emplace_back(key, value.cast<std::string>());
        } else {
            const py::array arr = py::array::ensure(value);
            if (!arr) {
                throw py::type_error("Chain state: field '" + key + "' is of unsupported type "
                                     + std::string(py::str(py::type::of(value).attr("__name__")))
                                     + ".");
            }
            if (arr.ndim() == 0) {
                record.emplace_back(key, value.cast<fp_t>());
            } else if (arr.ndim() == 1) {
                record.emplace_back(key, value.cast<ColVec_t>());
            } else if (arr.ndim() == 2) {
                record.emplace_back(key, value.cast<Mat_t>());
            } else {
                throw py::type_error("Chain state: field '" + key + "' has "
                                     + std::to_string(arr.ndim()) + " dimensions.");
            }
        }
    }
    return record;
}

// The Python target: (log_density, grad_log_density, fused), through the
// shared adaptor. Each evaluation gets a new point array, which both calls
// of a separate pair receive.
pyglue::target_t python_target(const py::tuple& target)
{
    if (target.size() != 3) {
        throw py::type_error("target must be a (log_density, grad_log_density, fused) triple.");
    }
    const auto policy = pyglue::point_policy_t::fresh_per_evaluation;
    if (target[2].cast<bool>()) {
        return pyglue::target_t::fused(target[0], policy);
    }
    return pyglue::target_t::separate(target[0], target[1], policy);
}

// A compiled target: the function's address and its user data, as Python
// hands them over.
struct native_target_t {
    std::uintptr_t address = 0;
    std::uintptr_t user_data = 0;
    std::int64_t n = -1;  // the point length the function takes; -1: any
};

// Created when the module is imported and kept for the life of the process.
PyObject* compiled_target_error_type = nullptr;

[[noreturn]] void raise_target_error(const mcmc::compiled_target_error_t& e)
{
    std::ostringstream msg;
    msg << "the compiled target returned error code " << e.code << " at the point " << mcmc::describe_point(e.point)
        << ".";
    const py::handle type(compiled_target_error_type);
    const py::object error = type(msg.str());
    error.attr("code") = e.code;
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

// Calls fn(kernel, native) with the engine's kernel for the target: Python
// callables, called with the interpreter lock held, or a NativeTarget, which
// fn may call with it released.
template <class Fn>
void with_target(const py::object& target, const py::ssize_t n_params, Fn&& fn)
{
    if (!py::isinstance<native_target_t>(target)) {
        if (!py::isinstance<py::tuple>(target)) {
            throw py::type_error("target must be a (log_density, grad_log_density, fused) "
                                 "triple or a NativeTarget.");
        }
        pyglue::target_t python = python_target(target);
        fn(python.kernel(), false);
        return;
    }
    const native_target_t& native = target.cast<const native_target_t&>();
    if (native.n >= 0 && native.n != n_params) {
        throw py::value_error("The compiled target takes points of length "
                              + std::to_string(native.n) + "; this chain's have length "
                              + std::to_string(n_params) + ".");
    }
    if (native.address == 0) {
        throw py::value_error("The compiled target's function address is 0.");
    }
    const mcmc::grad_log_kernel_t kernel = mcmc::compiled_adaptor_t(
        reinterpret_cast<mcmc::c_target_fn_t>(native.address),
        reinterpret_cast<void*>(native.user_data));
    try {
        fn(kernel, true);
    } catch (const mcmc::compiled_target_error_t& e) {
        raise_target_error(e);
    }
}

// A chain runs or saves in one thread at a time.
const char* const chain_running = "This chain is running in another thread.";

class py_chain_t {
public:
    explicit py_chain_t(std::unique_ptr<mcmc::chain_t> chain) : chain_(std::move(chain)) {}

    void run(const size_t n_iter, const py::object& target,
             py::array_t<fp_t, py::array::c_style> draws,
             py::array_t<fp_t, py::array::c_style> stats, const py::object& stop,
             std::optional<py::array_t<fp_t, py::array::c_style>> metric,
             std::optional<py::array_t<fp_t, py::array::c_style>> divergence,
             std::optional<py::array_t<fp_t, py::array::c_style>> unconstrained)
    {
        const auto n_params = static_cast<py::ssize_t>(chain_->n_params());
        const auto n_stats = static_cast<py::ssize_t>(mcmc::chain_t::stat_names().size());
        if (draws.ndim() != 2 || draws.shape(0) < static_cast<py::ssize_t>(n_iter)
            || draws.shape(1) != n_params || stats.ndim() != 2
            || stats.shape(0) < static_cast<py::ssize_t>(n_iter) || stats.shape(1) != n_stats) {
            throw py::value_error("run needs draws of shape (n, n_params) and stats of shape "
                                  "(n, n_stats) with n >= n_iter.");
        }
        if (metric && (metric->ndim() != 2 || metric->shape(0) < static_cast<py::ssize_t>(n_iter)
                       || metric->shape(1) != n_params)) {
            throw py::value_error("run needs metric of shape (n, n_params) with n >= n_iter.");
        }
        if (divergence
            && (divergence->ndim() != 2 || divergence->shape(0) < static_cast<py::ssize_t>(n_iter)
                || divergence->shape(1) != n_params)) {
            throw py::value_error(
                "run needs divergence of shape (n, n_params) with n >= n_iter.");
        }
        if (unconstrained
            && (unconstrained->ndim() != 2
                || unconstrained->shape(0) < static_cast<py::ssize_t>(n_iter)
                || unconstrained->shape(1) != n_params)) {
            throw py::value_error(
                "run needs unconstrained of shape (n, n_params) with n >= n_iter.");
        }
        fp_t* const unconstrained_out = unconstrained ? unconstrained->mutable_data() : nullptr;
        fp_t* const draws_out = draws.mutable_data();
        fp_t* const stats_out = stats.mutable_data();
        fp_t* const metric_out = metric ? metric->mutable_data() : nullptr;
        fp_t* const divergence_out = divergence ? divergence->mutable_data() : nullptr;
        const pyglue::busy_scope_t busy(busy_, chain_running);
        std::shared_ptr<pyglue::stop_flag_t> flag;
        if (!stop.is_none()) {
            flag = stop.cast<std::shared_ptr<pyglue::stop_flag_t>>();
        }

        with_target(target, n_params, [&](const mcmc::grad_log_kernel_t& kernel, bool native) {
            const auto run = [&] {
                chain_->run(n_iter, kernel, nullptr, draws_out, stats_out, metric_out,
                            divergence_out, unconstrained_out);
            };
            if (!native) {
                pyglue::run_holding_lock(run, flag.get());
                return;
            }
            pyglue::run_releasing_lock(run, flag.get(),
                                       PyThread_get_thread_ident() == main_thread_ident);
        });
    }

    // (saved, recomputed) log density at the chain's position, or None for
    // a chain that has not started.
    py::object recheck_log_density(const py::object& target)
    {
        const pyglue::busy_scope_t busy(busy_, chain_running);
        const auto n_params = static_cast<py::ssize_t>(chain_->n_params());
        py::object out = py::none();
        with_target(target, n_params, [&](const mcmc::grad_log_kernel_t& kernel, bool) {
            if (const auto both = chain_->recheck_log_density(kernel, nullptr)) {
                out = py::make_tuple(both->first, both->second);
            }
        });
        return out;
    }

    py::dict state()
    {
        const pyglue::busy_scope_t busy(busy_, chain_running);
        return record_to_dict(chain_->save());
    }

    py::dict adaptation()
    {
        const pyglue::busy_scope_t busy(busy_, chain_running);
        return record_to_dict(chain_->adaptation());
    }

    mcmc::chain_t& chain() { return *chain_; }

private:
    std::unique_ptr<mcmc::chain_t> chain_;
    std::atomic<bool> busy_{false};
};

// A new chain, cold (earlier null) or warm started from an earlier chain's
// state or adaptation; the engine's refusals of a setting's value name the
// method.
// Box bounds as Python hands them over: (lower, upper), each one entry per
// coordinate, -inf / inf for an open side.
using bounds_arg_t = std::optional<std::pair<ColVec_t, ColVec_t>>;

std::unique_ptr<py_chain_t> make_chain(const std::string& method, const ColVec_t& x0,
                                       const py::dict& settings, const std::uint64_t seed,
                                       const std::uint64_t tune, const py::dict* earlier,
                                       const bounds_arg_t& bounds)
{
    mcmc::chain_config_t config = config_from(method, settings, tune);
    if (bounds) {
        config.lower_bounds = bounds->first;
        config.upper_bounds = bounds->second;
    }
    // The engine takes a preconditioner of another size for the identity;
    // given here it is a mistake.
    if (settings.contains("precond")) {
        const auto n = static_cast<Eigen::Index>(x0.size());
        if (config.precond.rows() != n || config.precond.cols() != n) {
            refuse_value(PyExc_ValueError, config.method, "precond",
                         "a " + std::to_string(n) + " x " + std::to_string(n)
                             + " matrix (the point's length), not "
                             + std::to_string(config.precond.rows()) + " x "
                             + std::to_string(config.precond.cols()),
                         settings["precond"]);
        }
    }
    try {
        return std::make_unique<py_chain_t>(
            earlier ? mcmc::chain_t::warm_start(record_from_dict(*earlier), config, x0, seed)
                    : mcmc::chain_t::create(config, x0, seed));
    } catch (const std::invalid_argument& e) {
        throw py::value_error("method '" + config.method + "': " + e.what());
    }
}

std::unique_ptr<py_chain_t> new_chain(const std::string& method, const ColVec_t& x0,
                                      const py::dict& settings, const std::uint64_t seed,
                                      const std::uint64_t tune, const bounds_arg_t& bounds)
{
    return make_chain(method, x0, settings, seed, tune, nullptr, bounds);
}

// The engine's box transform (to == "unbounded": x -> t) or its inverse, row
// by row of a (n, d) array, with bounds (lower, upper) of length d.
Mat_t box_map(const Mat_t& points, const ColVec_t& lower, const ColVec_t& upper,
              const bool to_unbounded)
{
    if (lower.size() != points.cols() || upper.size() != points.cols()) {
        throw py::value_error("box_map needs one lower and one upper bound per column.");
    }
    const mcmc::ColVecInt_t kinds =
        mcmc::determine_bounds_type(true, static_cast<size_t>(points.cols()), lower, upper);
    Mat_t out(points.rows(), points.cols());
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
        const ColVec_t row = points.row(i).transpose();
        out.row(i) = (to_unbounded ? mcmc::transform(row, kinds, lower, upper)
                                   : mcmc::inv_transform(row, kinds, lower, upper))
                         .transpose();
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(_core, m)
{
    m.doc() = "Compiled chains of quorvel_chains.";

    py::tuple names(mcmc::chain_t::stat_names().size());
    for (size_t i = 0; i < mcmc::chain_t::stat_names().size(); ++i) {
        names[i] = py::str(mcmc::chain_t::stat_names()[i]);
    }
    m.attr("STAT_NAMES") = names;
    py::tuple kinds(mcmc::stat_table().size());
    for (size_t i = 0; i < mcmc::stat_table().size(); ++i) {
        const auto kind = mcmc::stat_table()[i].kind;
        kinds[i] = py::str(kind == mcmc::stat_def_t::kind_t::real    ? "real"
                           : kind == mcmc::stat_def_t::kind_t::count ? "count"
                                                                      : "flag");
    }
    m.attr("STAT_KINDS") = kinds;
    m.attr("METHODS") = method_table_dict();

    main_thread_ident =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    compiled_target_error_type = PyErr_NewExceptionWithDoc(
        "quorvel_chains.CompiledTargetError",
        "A compiled target returned a non-zero code; the code is in `code`.", PyExc_RuntimeError,
        nullptr);
    if (compiled_target_error_type == nullptr) {
        throw py::error_already_set();
    }
    m.attr("CompiledTargetError") = py::handle(compiled_target_error_type);

    using pyglue::stop_flag_t;
    py::class_<stop_flag_t, std::shared_ptr<stop_flag_t>>(m, "StopFlag")
        .def(py::init<>())
        .def("set", &stop_flag_t::set)
        .def_property_readonly("is_set", &stop_flag_t::is_set)
        .def(py::pickle([](const stop_flag_t& f) { return py::make_tuple(f.is_set()); },
                        [](const py::tuple& t) {
                            auto f = std::make_shared<stop_flag_t>();
                            if (t.size() == 1 && t[0].cast<bool>()) {
                                f->set();
                            }
                            return f;
                        }));

    py::class_<native_target_t>(m, "NativeTarget")
        .def(py::init([](const std::uintptr_t address, const std::uintptr_t user_data,
                         const std::int64_t n) {
                 return native_target_t{address, user_data, n};
             }),
             "address"_a, "user_data"_a, "n"_a)
        .def_readonly("address", &native_target_t::address)
        .def_readonly("user_data", &native_target_t::user_data)
        .def_readonly("n", &native_target_t::n);

    m.def("box_map", &box_map, "points"_a, "lower"_a, "upper"_a, "to_unbounded"_a);

    py::class_<py_chain_t>(m, "Chain")
        .def(py::init(&new_chain),
             "method"_a, "x0"_a, "settings"_a, "seed"_a, "tune"_a, "bounds"_a = py::none())
        .def_static(
            "from_state",
            [](const py::dict& state) {
                return std::make_unique<py_chain_t>(
                    mcmc::chain_t::restore(record_from_dict(state)));
            },
            "state"_a)
        .def_static(
            "warm_start",
            [](const py::dict& earlier, const std::string& method, const ColVec_t& x0,
               const py::dict& settings, const std::uint64_t seed, const std::uint64_t tune,
               const bounds_arg_t& bounds) {
                return make_chain(method, x0, settings, seed, tune, &earlier, bounds);
            },
            "earlier"_a, "method"_a, "x0"_a, "settings"_a, "seed"_a, "tune"_a,
            "bounds"_a = py::none())
        .def("get_state", &py_chain_t::state)
        .def("get_adaptation", &py_chain_t::adaptation)
        .def("recheck_log_density", &py_chain_t::recheck_log_density, "target"_a)
        .def("run", &py_chain_t::run, "n_iter"_a, "target"_a, "draws"_a, "stats"_a,
             "stop"_a = py::none(), "metric"_a = py::none(), "divergence"_a = py::none(),
             "unconstrained"_a = py::none())
        .def_property_readonly("n_done", [](py_chain_t& c) { return c.chain().n_done(); })
        .def_property_readonly("n_params", [](py_chain_t& c) { return c.chain().n_params(); })
        .def_property_readonly("iteration", [](py_chain_t& c) { return c.chain().iteration(); });
}
