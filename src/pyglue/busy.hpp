// The guard that keeps a run's object to itself. A run calls back into
// Python, and from there its own callable or another thread can reach the
// object again; a second run, or a change of state, in that window is
// refused rather than allowed to pull the object out from under the run.
//
// Plain C++ (no Python), so that the records holding the flag stay usable
// from C++ tests.
#pragma once

#include <atomic>
#include <stdexcept>

namespace pyglue {

// std::runtime_error with `refusal` when `busy` is set.
inline void check_idle(const std::atomic<bool>& busy, const char* refusal)
{
    if (busy.load()) {
        throw std::runtime_error(refusal);
    }
}

// Sets `busy` for the lifetime of the scope; std::runtime_error with
// `refusal` when it is already set, which leaves it set.
class busy_scope_t {
public:
    busy_scope_t(std::atomic<bool>& busy, const char* refusal) : busy_(busy)
    {
        if (busy_.exchange(true)) {
            throw std::runtime_error(refusal);
        }
    }
    ~busy_scope_t() { busy_.store(false); }

    busy_scope_t(const busy_scope_t&) = delete;
    busy_scope_t& operator=(const busy_scope_t&) = delete;

private:
    std::atomic<bool>& busy_;
};

}  // namespace pyglue
