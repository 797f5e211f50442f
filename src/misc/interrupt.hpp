// Stop requests for long runs. The engine knows nothing of who asks: a
// caller (the Python binding, say) installs a check for the current thread,
// and the samplers poll it once per iteration and once per leapfrog step.
// The check stops the run by throwing; the exception propagates out of the
// sampler like one thrown by the target.
#pragma once

namespace mcmc {

using interrupt_check_t = void (*)(void* data);

// Installs `check` for the current thread for the scope's lifetime and
// restores the enclosing scope's check afterwards, so scopes nest. A check
// runs at the first poll after it is installed or restored.
class interrupt_scope_t {
public:
    interrupt_scope_t(interrupt_check_t check, void* data);
    ~interrupt_scope_t();

    interrupt_scope_t(const interrupt_scope_t&) = delete;
    interrupt_scope_t& operator=(const interrupt_scope_t&) = delete;

private:
    interrupt_check_t prev_check_;
    void* prev_data_;
};

// Runs the installed check when at least interrupt_poll_interval_ms have
// passed since it last ran, by a clock of a few milliseconds' resolution on
// Linux (so the check may wait one tick longer); does nothing when no check
// is installed.
void poll_interrupt();

constexpr long long interrupt_poll_interval_ms = 2;

}  // namespace mcmc
