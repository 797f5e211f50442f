// The compiled part of quorvel_chains: one chain of any method, run in
// chunks from Python and saved as a dict of plain values. Conversion and
// delegation only; the chain itself is mcmc::chain_t.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <sstream>
#include <string>

#include "mcmc/chain.hpp"
#include "misc/interrupt.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;

// Ctrl-C reaches a run even when the target runs no Python bytecode: the
// engine polls this check, which runs Python's signal handlers.
void check_python_signals(void*)
{
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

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
            py::array_t<fp_t> point(static_cast<py::ssize_t>(x.size()), x.data());
            py::object result = log_density(point);
            if (!py::isinstance<py::tuple>(result) || py::len(result) != 2) {
                throw py::type_error("logp_and_grad must return a (log density, gradient) "
                                     "tuple, got "
                                     + std::string(py::str(py::repr(result))).substr(0, 80)
                                     + ".");
            }
            const py::tuple pair = result;
            if (grad_out) {
                copy_gradient(pair[1], *grad_out, x.size(), "logp_and_grad");
            }
            return to_double(pair[0]);
        };
    }
    return [log_density, grad_log_density](const ColVec_t& x, ColVec_t* grad_out,
                                           void*) -> fp_t {
        py::array_t<fp_t> point(static_cast<py::ssize_t>(x.size()), x.data());
        if (grad_out) {
            if (grad_log_density.is_none()) {
                throw py::type_error("This method needs grad_log_density.");
            }
            copy_gradient(grad_log_density(point), *grad_out, x.size(), "grad_log_density");
        }
        return to_double(log_density(point));
    };
}

class py_chain_t {
public:
    explicit py_chain_t(std::unique_ptr<mcmc::chain_t> chain) : chain_(std::move(chain)) {}

    void run(const size_t n_iter, const py::tuple& target,
             py::array_t<fp_t, py::array::c_style> draws,
             py::array_t<fp_t, py::array::c_style> stats)
    {
        const auto n_params = static_cast<py::ssize_t>(chain_->n_params());
        const auto n_stats = static_cast<py::ssize_t>(mcmc::chain_t::stat_names().size());
        if (draws.ndim() != 2 || draws.shape(0) < static_cast<py::ssize_t>(n_iter)
            || draws.shape(1) != n_params || stats.ndim() != 2
            || stats.shape(0) < static_cast<py::ssize_t>(n_iter) || stats.shape(1) != n_stats) {
            throw py::value_error("run needs draws of shape (n, n_params) and stats of shape "
                                  "(n, n_stats) with n >= n_iter.");
        }
        const mcmc::grad_log_kernel_t kernel = python_target(target);
        const mcmc::interrupt_scope_t stop_on_signal(check_python_signals, nullptr);
        chain_->run(n_iter, kernel, nullptr, draws.mutable_data(), stats.mutable_data());
    }

    mcmc::chain_t& chain() { return *chain_; }

private:
    std::unique_ptr<mcmc::chain_t> chain_;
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

    py::class_<py_chain_t>(m, "Chain")
        .def(py::init([](const std::string& method, const ColVec_t& x0, const py::dict& settings,
                         const std::uint64_t seed, const std::uint64_t tune) {
                 return py_chain_t(mcmc::chain_t::create(config_from(method, settings, tune), x0,
                                                         seed));
             }),
             "method"_a, "x0"_a, "settings"_a, "seed"_a, "tune"_a)
        .def_static(
            "from_state",
            [](const py::dict& state) {
                return py_chain_t(mcmc::chain_t::restore(record_from_dict(state)));
            },
            "state"_a)
        .def("get_state", [](py_chain_t& c) { return record_to_dict(c.chain().save()); })
        .def("run", &py_chain_t::run, "n_iter"_a, "target"_a, "draws"_a, "stats"_a)
        .def_property_readonly("n_done", [](py_chain_t& c) { return c.chain().n_done(); })
        .def_property_readonly("n_params", [](py_chain_t& c) { return c.chain().n_params(); })
        .def_property_readonly("iteration", [](py_chain_t& c) { return c.chain().iteration(); });
}
