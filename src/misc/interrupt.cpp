#include "misc/interrupt.hpp"

#include <chrono>

#if defined(__linux__)
#include <time.h>
#endif

namespace mcmc {

namespace {

// The samplers poll on every leapfrog step, so the clock read is on the hot
// path of cheap targets. Linux's coarse monotonic clock costs a few
// nanoseconds against about 20 for the precise one; its resolution (a few
// milliseconds) is ample for deciding whether a stop check is due.
struct poll_clock_t {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<poll_clock_t, duration>;

    static time_point now() noexcept
    {
#if defined(__linux__) && defined(CLOCK_MONOTONIC_COARSE)
        timespec ts{};
        if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0) {
            return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
        }
#endif
        return time_point(std::chrono::duration_cast<duration>(
            std::chrono::steady_clock::now().time_since_epoch()));
    }
};

using clock_t_ = poll_clock_t;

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
