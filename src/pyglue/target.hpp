// Python callables as the engine's target: the point handed to them, the
// calls, and the checks of what they return. Every module that runs the
// engine on Python callables goes through this, so a target is called the
// same way and fails with the same errors wherever it is used.
//
// Separate callables are asked for the gradient first, then the value, at
// the same point; a fused callable, f(x) -> (value, gradient), is called
// once for both. Errors: a result of the wrong type is a TypeError, one of
// the wrong shape or length a ValueError, each naming the callable; an
// exception raised by a callable, or by a result's own conversion, passes
// through unchanged.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "misc/mcmc_options.hpp"

namespace pyglue {

namespace py = pybind11;
using mcmc::ColVec_t;
using mcmc::fp_t;

inline std::string type_name(py::handle obj)
{
    return py::str(py::type::of(obj).attr("__name__"));
}

inline std::string short_repr(py::handle obj)
{
    std::string text = py::repr(obj);
    if (text.size() > 60) {
        text = text.substr(0, 57) + "...";
    }
    return text;
}

// How errors name the callables and the parts of their results:
// "<value_fn> must return a number<value_part>, got ...",
// "<grad_fn> returned a <grad_noun> of length ...".
struct result_names_t {
    const char* value_fn;
    const char* value_part;
    const char* grad_fn;
    const char* grad_part;
    const char* grad_noun;
};
inline constexpr result_names_t separate_names{"log_density", "", "grad_log_density", "", "vector"};
inline constexpr result_names_t fused_names{"logp_and_grad", " as its value", "logp_and_grad",
                                            " as its gradient", "gradient"};

[[noreturn]] inline void refuse_number(const result_names_t& names, const std::string& what)
{
    throw py::type_error(std::string(names.value_fn) + " must return a number" + names.value_part
                         + ", got " + what + ".");
}

// A float, an int, a NumPy scalar or 0-d array, or anything with __float__.
// An array with axes is refused (even of one element: a shape mistake in
// the target, which NumPy no longer converts silently). When the result's
// own conversion raises, that exception propagates unchanged, unless it is
// the TypeError of a result that does not convert: that becomes the error
// naming the callable, with the original as its cause.
inline fp_t number_from_result(py::handle result, const result_names_t& names)
{
    PyObject* const obj = result.ptr();
    if (PyFloat_CheckExact(obj)) {
        return PyFloat_AS_DOUBLE(obj);
    }
    if (py::isinstance<py::array>(result)) {
        const auto arr = py::reinterpret_borrow<py::array>(result);
        if (arr.ndim() != 0) {
            refuse_number(names, std::string(py::str(arr.dtype())) + " array of shape "
                                     + std::string(py::str(result.attr("shape"))));
        }
    }
    const PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (nb == nullptr || (nb->nb_float == nullptr && nb->nb_index == nullptr)) {
        refuse_number(names, type_name(result));
    }
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            const std::string message = std::string(names.value_fn) + " must return a number"
                                        + names.value_part + ", got " + type_name(result)
                                        + " that does not convert to float.";
            py::raise_from(PyExc_TypeError, message.c_str());
        }
        throw py::error_already_set();
    }
    return value;
}

// Any array-like of real numbers with one axis and the point's length
// (integers are converted): booleans, complex numbers, objects and strings
// are a TypeError, another shape or length a ValueError. A plain float64
// NumPy vector of the right length (`float64` is that dtype) is copied as it
// is, strides and all.
inline void gradient_from_result(py::handle result, const Eigen::Index n_vals, ColVec_t& grad_out,
                                 const result_names_t& names, const py::dtype& float64)
{
    PyObject* const obj = result.ptr();
    if (Py_TYPE(obj) == py::detail::npy_api::get().PyArray_Type_) {
        const auto* proxy = py::detail::array_proxy(obj);
        if (proxy->nd == 1 && proxy->dimensions[0] == n_vals && proxy->descr == float64.ptr()) {
            grad_out.resize(n_vals);
            const char* src = proxy->data;
            const py::ssize_t stride = proxy->strides[0];
            for (Eigen::Index i = 0; i < n_vals; ++i, src += stride) {
                std::memcpy(grad_out.data() + i, src, sizeof(fp_t));
            }
            return;
        }
    }
    const std::string refusal = std::string(names.grad_fn) + " must return a 1-D float array"
                                + names.grad_part + ", got ";
    // Exceptions raised while NumPy reads the object propagate unchanged.
    const py::array arr(py::reinterpret_borrow<py::object>(result));
    const char kind = arr.dtype().kind();
    if (kind != 'f' && kind != 'i' && kind != 'u') {
        throw py::type_error(refusal
                             + (py::isinstance<py::array>(result)
                                    ? std::string(py::str(arr.dtype())) + " array"
                                    : type_name(result))
                             + ".");
    }
    if (arr.ndim() != 1) {
        throw py::value_error(refusal + "an array of shape "
                              + std::string(py::str(arr.attr("shape"))) + ".");
    }
    // The engine indexes the gradient by the point's length.
    if (arr.shape(0) != n_vals) {
        throw py::value_error(std::string(names.grad_fn) + " returned a " + names.grad_noun
                              + " of length " + std::to_string(arr.shape(0))
                              + " for a point of length " + std::to_string(n_vals) + ".");
    }
    const py::array_t<fp_t, py::array::c_style | py::array::forcecast> values(arr);
    grad_out = Eigen::Map<const ColVec_t>(values.data(), n_vals);
}

// The point every call of a run hands Python when the module reuses it:
// one float64 array, refilled before each call. An array the callable kept
// (directly, through a view or a weak reference) or altered (shape, type,
// flags, storage) is dropped and a fresh one made for the next call, so what
// a callable keeps is never overwritten and every call sees a plain float64
// vector holding the point. The chain itself never reads the array.
class reused_point_t {
public:
    PyObject* fill(const ColVec_t& vals)
    {
        if (!reusable(vals.size())) {
            renew(vals.size());
        }
        std::memcpy(data_, vals.data(), static_cast<size_t>(vals.size()) * sizeof(fp_t));
        return arr_.ptr();
    }

private:
    void renew(const Eigen::Index n_vals)
    {
        arr_ = py::array_t<fp_t>(static_cast<py::ssize_t>(n_vals));
        const auto* proxy = py::detail::array_proxy(arr_.ptr());
        n_vals_ = n_vals;
        data_ = proxy->data;
        descr_ = proxy->descr;
        flags_ = proxy->flags;
    }

    bool reusable(const Eigen::Index n_vals) const
    {
        PyObject* const obj = arr_.ptr();
        if (obj == nullptr || n_vals != n_vals_ || Py_REFCNT(obj) != 1) {
            return false;
        }
        const auto* proxy = py::detail::array_proxy(obj);
        if (proxy->data != data_ || proxy->nd != 1 || proxy->dimensions[0] != n_vals
            || proxy->strides[0] != static_cast<py::ssize_t>(sizeof(fp_t)) || proxy->descr != descr_
            || proxy->flags != flags_ || proxy->base != nullptr) {
            return false;
        }
        const Py_ssize_t weaklist_at = Py_TYPE(obj)->tp_weaklistoffset;
        return weaklist_at <= 0
               || *reinterpret_cast<PyObject* const*>(reinterpret_cast<const char*>(obj) + weaklist_at)
                      == nullptr;
    }

    py::object arr_;
    Eigen::Index n_vals_ = -1;
    char* data_ = nullptr;
    PyObject* descr_ = nullptr;
    int flags_ = 0;
};

// How the point reaches the callables.
enum class point_policy_t {
    // One array per run, refilled before every call (reused_point_t).
    reused,
    // A new array per evaluation, handed to both calls of that evaluation.
    fresh_per_evaluation,
};

// One run's Python target. The kernel it gives refers to it, so it must
// outlive the run; it is neither copied nor moved, which keeps that
// reference good.
class target_t {
public:
    // log_density(x) and grad_log_density(x); grad_log_density may be None
    // for a run that asks for no gradient.
    static target_t separate(py::object log_density, py::object grad_log_density,
                             const point_policy_t policy)
    {
        return target_t(std::move(log_density), std::move(grad_log_density), false, policy);
    }
    // logp_and_grad(x) -> (value, gradient).
    static target_t fused(py::object logp_and_grad, const point_policy_t policy)
    {
        return target_t(std::move(logp_and_grad), py::none(), true, policy);
    }

    target_t(const target_t&) = delete;
    target_t& operator=(const target_t&) = delete;

    fp_t operator()(const ColVec_t& vals, ColVec_t* grad_out)
    {
        py::object point;
        if (fused_) {
            const py::object result = call(log_density_, vals, point);
            if (!PyTuple_Check(result.ptr()) || PyTuple_GET_SIZE(result.ptr()) != 2) {
                throw py::type_error("logp_and_grad must return a (log density, gradient) tuple, got "
                                     + short_repr(result) + ".");
            }
            if (grad_out) {
                gradient_from_result(PyTuple_GET_ITEM(result.ptr(), 1), vals.size(), *grad_out,
                                     fused_names, float64_);
            }
            return number_from_result(PyTuple_GET_ITEM(result.ptr(), 0), fused_names);
        }
        if (grad_out) {
            if (grad_log_density_.is_none()) {
                throw py::type_error("This method needs grad_log_density.");
            }
            gradient_from_result(call(grad_log_density_, vals, point), vals.size(), *grad_out,
                                 separate_names, float64_);
        }
        return number_from_result(call(log_density_, vals, point), separate_names);
    }

    // The engine's shape of a target.
    mcmc::grad_log_kernel_t kernel()
    {
        return [this](const ColVec_t& vals, ColVec_t* grad_out, void*) {
            return (*this)(vals, grad_out);
        };
    }

private:
    target_t(py::object log_density, py::object grad_log_density, const bool fused,
             const point_policy_t policy)
        : log_density_(std::move(log_density)),
          grad_log_density_(std::move(grad_log_density)),
          fused_(fused),
          policy_(policy),
          float64_(py::dtype::of<fp_t>())
    {
    }

    // fn(point); `point` holds this evaluation's array under
    // fresh_per_evaluation, made on its first call.
    py::object call(const py::object& fn, const ColVec_t& vals, py::object& point)
    {
        PyObject* arg = nullptr;
        if (policy_ == point_policy_t::reused) {
            arg = reused_.fill(vals);
        } else {
            if (!point) {
                // Allocated empty and filled, which spares the array a copy
                // from a pointer goes through.
                py::array_t<fp_t> fresh(static_cast<py::ssize_t>(vals.size()));
                std::copy(vals.data(), vals.data() + vals.size(), fresh.mutable_data());
                point = std::move(fresh);
            }
            arg = point.ptr();
        }
#if PY_VERSION_HEX >= 0x03090000
        PyObject* const result = PyObject_Vectorcall(fn.ptr(), &arg, 1, nullptr);
#else
        PyObject* const result = PyObject_CallFunctionObjArgs(fn.ptr(), arg, nullptr);
#endif
        if (result == nullptr) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(result);
    }

    py::object log_density_;
    py::object grad_log_density_;
    bool fused_;
    point_policy_t policy_;
    py::dtype float64_;
    reused_point_t reused_;
};

}  // namespace pyglue
