// Stopping a run from outside: Ctrl-C, and a stop flag that another thread
// sets. The engine polls the check installed here every few milliseconds,
// also while the target runs compiled code that gives the interpreter no
// chance of its own to see a signal.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <utility>

#include "misc/interrupt.hpp"

namespace pyglue {

namespace py = pybind11;

// A stop request shared by the runs that watch it: a thread that catches
// Ctrl-C sets it, and each run's check reads it. Reading needs no
// interpreter lock, so it reaches runs that have released the lock.
class stop_flag_t {
public:
    void set() { set_.store(true, std::memory_order_relaxed); }
    bool is_set() const { return set_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> set_{false};
};

namespace detail {

// What one run's check looks at.
struct stop_check_t {
    const stop_flag_t* flag = nullptr;
    // A run without the lock on the main thread: Python's signal handlers
    // run only there, so its check takes the lock briefly to run them.
    bool run_signal_handlers = false;
    // The exception a signal handler raised, kept until the lock is back.
    std::shared_ptr<py::error_already_set> signal_error;
};

// Thrown by the check of a run without the lock; turned into the Python
// exception once the lock is held again.
struct run_stopped_t {};

// The lock is held: the exception is raised in place.
inline void check_holding_lock(void* data)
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

inline void check_without_lock(void* data)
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

}  // namespace detail

// Runs `run()` on the calling thread, which holds the interpreter lock, and
// returns its result. Ctrl-C raises KeyboardInterrupt (or whatever the
// signal handler raises) within milliseconds; so does `flag` once set.
template <class Run>
decltype(auto) run_holding_lock(Run&& run, const stop_flag_t* flag = nullptr)
{
    detail::stop_check_t check;
    check.flag = flag;
    const mcmc::interrupt_scope_t scope(&detail::check_holding_lock, &check);
    return std::forward<Run>(run)();
}

// Runs `run()` with the interpreter lock released; `run` must not touch
// Python. `flag`, once set, stops it with KeyboardInterrupt. Ctrl-C is seen
// only when `run_signal_handlers` (the caller is the main thread, where
// Python runs its signal handlers) and raises what the handler raises. The
// exceptions are raised with the lock held again; any other exception from
// `run` propagates unchanged.
template <class Run>
void run_releasing_lock(Run&& run, const stop_flag_t* flag, const bool run_signal_handlers)
{
    detail::stop_check_t check;
    check.flag = flag;
    check.run_signal_handlers = run_signal_handlers;
    try {
        const py::gil_scoped_release nogil;
        const mcmc::interrupt_scope_t scope(&detail::check_without_lock, &check);
        std::forward<Run>(run)();
    } catch (const detail::run_stopped_t&) {
        if (check.signal_error) {
            throw *check.signal_error;
        }
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
}

}  // namespace pyglue
