#include "misc/interrupt.hpp"

#include <chrono>

namespace mcmc {

namespace {

using clock_t_ = std::chrono::steady_clock;

struct interrupt_slot_t {
    interrupt_check_t check = nullptr;
    void* data = nullptr;
    clock_t_::time_point next_due{};
};

thread_local interrupt_slot_t slot;

}  // namespace

interrupt_scope_t::interrupt_scope_t(const interrupt_check_t check, void* data)
    : prev_check_(slot.check), prev_data_(slot.data)
{
    slot.check = check;
    slot.data = data;
    slot.next_due = clock_t_::time_point{};
}

interrupt_scope_t::~interrupt_scope_t()
{
    // The enclosing check was not polled while this scope lived: it is due.
    slot.check = prev_check_;
    slot.data = prev_data_;
    slot.next_due = clock_t_::time_point{};
}

void poll_interrupt()
{
    if (slot.check == nullptr) {
        return;
    }
    const clock_t_::time_point now = clock_t_::now();
    if (now < slot.next_due) {
        return;
    }
    slot.next_due = now + std::chrono::milliseconds(interrupt_poll_interval_ms);
    slot.check(slot.data);
}

}  // namespace mcmc
