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

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "mcmc/chain.hpp"
#include "mcmc/compiled_target.hpp"
#include "misc/interrupt.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;

// A stop request shared by every chain of a run: the thread that catches
// Ctrl-C sets it, and each chain's stop check reads it. Reading needs no
// interpreter lock, so it reaches chains running compiled targets.
class stop_flag_t {
public:
    void set() { set_.store(true, std::memory_order_relaxed); }
    bool is_set() const { return set_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> set_{false};
};

// What the engine's stop check of one run looks at.
struct stop_check_t {
    const stop_flag_t* flag = nullptr;
    // A compiled run on the main thread: Python's signal handlers run only
    // there, so its check takes the interpreter lock briefly to run them.
    bool run_signal_handlers = false;
    // The exception a signal handler raised, kept until the lock is back.
    std::shared_ptr<py::error_already_set> signal_error;
};

// Thrown by a compiled run's stop check; turned into the Python exception
// once the run holds the interpreter lock again.
struct run_stopped_t {};

// Python targets: the lock is held, so Ctrl-C can be raised in place.
void check_python_run(void* data)
{
    const auto* check = static_cast<const stop_check_t*>(data);
    if (check->flag != nullptr && check->flag->is_set()) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

// Compiled targets: the run does not hold the lock.
void check_compiled_run(void* data)
{
    auto* check = static_cast<stop_check_t*>(data);
    if (check->flag != nullptr && check->flag->is_set()) {
        throw run_stopped_t{};
    }
    if (check->run_signal_handlers) {
        {
            const py::gil_scoped_acquire gil;
            if (PyErr_CheckSignals() != 0) {
                check->signal_error = std::make_shared<py::error_already_set>();
            }
        }
        if (check->signal_error) {
            throw run_stopped_t{};
        }
    }
}

// Set when the module is imported.
unsigned long main_thread_ident = 0;

mcmc::chain_config_t config_from(const std::string& method, const py::dict& settings,
                                 const std::uint64_t tune)
{
    mcmc::chain_config_t c;
    c.method = method;
    c.tune = tune;
    for (const auto& item : settings) {
        const std::string key = py::str(item.first);
        const py::handle value = item.second;
        if (key == "target_accept") {
            c.target_accept = value.cast<fp_t>();
        } else if (key == "max_tree_depth") {
            c.max_tree_depth = value.cast<std::uint64_t>();
        } else if (key == "mass_matrix") {
            c.mass_matrix = value.cast<std::string>();
        } else if (key == "step_size" || key == "scale") {
            c.step_size = value.cast<fp_t>();
        } else if (key == "gamma") {
            c.gamma = value.cast<fp_t>();
        } else if (key == "t0") {
            c.t0 = value.cast<fp_t>();
        } else if (key == "kappa") {
            c.kappa = value.cast<fp_t>();
        } else if (key == "n_leap") {
            c.n_leap = value.cast<std::uint64_t>();
        } else if (key == "precond") {
            c.precond = value.cast<Mat_t>();
        } else {
            throw py::type_error("Unknown chain setting '" + key + "'.");
        }
    }
    return c;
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

void copy_gradient(const py::handle& g, ColVec_t& grad_out, const Eigen::Index n,
                   const char* who)
{
    // What a NumPy target returns: a float64 array, read in place.
    if (py::isinstance<py::array_t<fp_t, py::array::c_style>>(g)) {
        const auto arr = py::reinterpret_borrow<py::array_t<fp_t, py::array::c_style>>(g);
        if (arr.ndim() == 1 && arr.shape(0) == n) {
            grad_out.resize(n);
            std::memcpy(grad_out.data(), arr.data(), static_cast<size_t>(n) * sizeof(fp_t));
            return;
        }
    }
    auto arr = py::array_t<fp_t, py::array::c_style | py::array::forcecast>::ensure(g);
    if (!arr || arr.ndim() != 1 || arr.shape(0) != n) {
        std::ostringstream msg;
        msg << who << " must return a 1-D float array of length " << n << " as the gradient, got "
            << std::string(py::str(py::repr(g))).substr(0, 80) << ".";
        throw py::value_error(msg.str());
    }
    grad_out.resize(n);
    std::copy(arr.data(), arr.data() + n, grad_out.data());
}

fp_t to_double(const py::handle& value)
{
    const double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return v;
}

// A fresh float64 array holding x: the target may keep or change it without
// touching the chain. Allocated empty and filled, which spares the wrapping
// array a copy from a pointer goes through.
py::array_t<fp_t> point_array(const ColVec_t& x)
{
    py::array_t<fp_t> point(static_cast<py::ssize_t>(x.size()));
    std::copy(x.data(), x.data() + x.size(), point.mutable_data());
    return point;
}

// f(arg) without building an argument tuple where the interpreter allows.
py::object call_one(const py::object& f, const py::handle& arg)
{
#if PY_VERSION_HEX >= 0x03090000
    PyObject* result = PyObject_CallOneArg(f.ptr(), arg.ptr());
#else
    PyObject* result = PyObject_CallFunctionObjArgs(f.ptr(), arg.ptr(), nullptr);
#endif
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// The Python target: (log_density, grad_log_density, fused). Separate
// callables are asked for the gradient first, then the value, as the classic
// samplers do; a fused one, logp_and_grad(x) -> (value, gradient), is called
// once for both.
mcmc::grad_log_kernel_t python_target(const py::tuple& target)
{
    if (target.size() != 3) {
        throw py::type_error("target must be a (log_density, grad_log_density, fused) triple.");
    }
    py::object log_density = target[0];
    py::object grad_log_density = target[1];
    const bool fused = target[2].cast<bool>();
    if (fused) {
        return [log_density](const ColVec_t& x, ColVec_t* grad_out, void*) -> fp_t {
            const py::object result = call_one(log_density, point_array(x));
            if (!PyTuple_Check(result.ptr()) || PyTuple_GET_SIZE(result.ptr()) != 2) {
                throw py::type_error("logp_and_grad must return a (log density, gradient) "
                                     "tuple, got "
                                     + std::string(py::str(py::repr(result))).substr(0, 80)
                                     + ".");
            }
            if (grad_out) {
                copy_gradient(PyTuple_GET_ITEM(result.ptr(), 1), *grad_out, x.size(),
                              "logp_and_grad");
            }
            return to_double(PyTuple_GET_ITEM(result.ptr(), 0));
        };
    }
    return [log_density, grad_log_density](const ColVec_t& x, ColVec_t* grad_out,
                                           void*) -> fp_t {
        const py::array_t<fp_t> point = point_array(x);
        if (grad_out) {
            if (grad_log_density.is_none()) {
                throw py::type_error("This method needs grad_log_density.");
            }
            copy_gradient(call_one(grad_log_density, point), *grad_out, x.size(),
                          "grad_log_density");
        }
        return to_double(call_one(log_density, point));
    };
}

// A compiled target: the function's address and its user data, as Python
// hands them over.
struct native_target_t {
    std::uintptr_t address = 0;
    std::uintptr_t user_data = 0;
    std::int64_t n = -1;  // the point length the function takes; -1: any
};

std::string describe_point(const ColVec_t& x)
{
    std::ostringstream out;
    out << std::setprecision(std::numeric_limits<fp_t>::max_digits10) << "[";
    const Eigen::Index shown = std::min<Eigen::Index>(x.size(), 8);
    for (Eigen::Index i = 0; i < shown; ++i) {
        out << (i ? ", " : "") << x[i];
    }
    out << (shown < x.size() ? ", ...]" : "]");
    return out.str();
}

// Created when the module is imported and kept for the life of the process.
PyObject* compiled_target_error_type = nullptr;

[[noreturn]] void raise_target_error(const mcmc::compiled_target_error_t& e)
{
    std::ostringstream msg;
    msg << "the compiled target returned error code " << e.code << " at the point " << describe_point(e.point)
        << ".";
    const py::handle type(compiled_target_error_type);
    const py::object error = type(msg.str());
    error.attr("code") = e.code;
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

// Marks a chain as running, so another thread cannot run or save it
// meanwhile.
class busy_scope_t {
public:
    explicit busy_scope_t(std::atomic<bool>& busy) : busy_(busy)
    {
        if (busy_.exchange(true)) {
            throw std::runtime_error("This chain is running in another thread.");
        }
    }
    ~busy_scope_t() { busy_.store(false); }

    busy_scope_t(const busy_scope_t&) = delete;
    busy_scope_t& operator=(const busy_scope_t&) = delete;

private:
    std::atomic<bool>& busy_;
};

class py_chain_t {
public:
    explicit py_chain_t(std::unique_ptr<mcmc::chain_t> chain) : chain_(std::move(chain)) {}

    void run(const size_t n_iter, const py::object& target,
             py::array_t<fp_t, py::array::c_style> draws,
             py::array_t<fp_t, py::array::c_style> stats, const py::object& stop)
    {
        const auto n_params = static_cast<py::ssize_t>(chain_->n_params());
        const auto n_stats = static_cast<py::ssize_t>(mcmc::chain_t::stat_names().size());
        if (draws.ndim() != 2 || draws.shape(0) < static_cast<py::ssize_t>(n_iter)
            || draws.shape(1) != n_params || stats.ndim() != 2
            || stats.shape(0) < static_cast<py::ssize_t>(n_iter) || stats.shape(1) != n_stats) {
            throw py::value_error("run needs draws of shape (n, n_params) and stats of shape "
                                  "(n, n_stats) with n >= n_iter.");
        }
        fp_t* const draws_out = draws.mutable_data();
        fp_t* const stats_out = stats.mutable_data();
        const busy_scope_t busy(busy_);
        std::shared_ptr<stop_flag_t> flag;
        if (!stop.is_none()) {
            flag = stop.cast<std::shared_ptr<stop_flag_t>>();
        }
        stop_check_t check;
        check.flag = flag.get();

        if (!py::isinstance<native_target_t>(target)) {
            if (!py::isinstance<py::tuple>(target)) {
                throw py::type_error("target must be a (log_density, grad_log_density, fused) "
                                     "triple or a NativeTarget.");
            }
            const mcmc::grad_log_kernel_t kernel = python_target(target);
            const mcmc::interrupt_scope_t stop_scope(check_python_run, &check);
            chain_->run(n_iter, kernel, nullptr, draws_out, stats_out);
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
        check.run_signal_handlers = PyThread_get_thread_ident() == main_thread_ident;
        const mcmc::grad_log_kernel_t kernel = mcmc::compiled_adaptor_t(
            reinterpret_cast<mcmc::c_target_fn_t>(native.address),
            reinterpret_cast<void*>(native.user_data));
        try {
            const py::gil_scoped_release nogil;
            const mcmc::interrupt_scope_t stop_scope(check_compiled_run, &check);
            chain_->run(n_iter, kernel, nullptr, draws_out, stats_out);
        } catch (const run_stopped_t&) {
            if (check.signal_error) {
                throw *check.signal_error;
            }
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        } catch (const mcmc::compiled_target_error_t& e) {
            raise_target_error(e);
        }
    }

    py::dict state()
    {
        const busy_scope_t busy(busy_);
        return record_to_dict(chain_->save());
    }

    mcmc::chain_t& chain() { return *chain_; }

private:
    std::unique_ptr<mcmc::chain_t> chain_;
    std::atomic<bool> busy_{false};
};

}  // namespace

PYBIND11_MODULE(_core, m)
{
    m.doc() = "Compiled chains of quorvel_chains.";

    py::tuple names(mcmc::chain_t::stat_names().size());
    for (size_t i = 0; i < mcmc::chain_t::stat_names().size(); ++i) {
        names[i] = py::str(mcmc::chain_t::stat_names()[i]);
    }
    m.attr("STAT_NAMES") = names;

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

    py::class_<py_chain_t>(m, "Chain")
        .def(py::init([](const std::string& method, const ColVec_t& x0, const py::dict& settings,
                         const std::uint64_t seed, const std::uint64_t tune) {
                 return std::make_unique<py_chain_t>(
                     mcmc::chain_t::create(config_from(method, settings, tune), x0, seed));
             }),
             "method"_a, "x0"_a, "settings"_a, "seed"_a, "tune"_a)
        .def_static(
            "from_state",
            [](const py::dict& state) {
                return std::make_unique<py_chain_t>(
                    mcmc::chain_t::restore(record_from_dict(state)));
            },
            "state"_a)
        .def("get_state", &py_chain_t::state)
        .def("run", &py_chain_t::run, "n_iter"_a, "target"_a, "draws"_a, "stats"_a,
             "stop"_a = py::none())
        .def_property_readonly("n_done", [](py_chain_t& c) { return c.chain().n_done(); })
        .def_property_readonly("n_params", [](py_chain_t& c) { return c.chain().n_params(); })
        .def_property_readonly("iteration", [](py_chain_t& c) { return c.chain().iteration(); });
}
