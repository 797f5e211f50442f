// A target given as a C function: one call gives the log density and, when
// asked, its gradient:
//   int f(const double* x, int64_t n, double* logp, double* grad, void* data)
// grad is null when only the value is needed; a non-zero return is an error.
#pragma once

#include <cstdint>
#include <limits>

#include "misc/mcmc_structs.hpp"

namespace mcmc {

using c_target_fn_t = int (*)(const double*, std::int64_t, double*, double*, void*);

// A non-zero return from a compiled target, with the point it was called at.
struct compiled_target_error_t {
    int code;
    ColVec_t point;
};

// Calls the function on a copy of the point, so one that writes to x cannot
// move the chain. Each copy of the adaptor has its own buffer, so a chain
// must call its target from one thread at a time.
class compiled_adaptor_t {
public:
    compiled_adaptor_t(c_target_fn_t fn, void* data) : fn_(fn), data_(data) {}

    fp_t operator()(const ColVec_t& x, ColVec_t* grad_out, void*)
    {
        point_ = x;
        fp_t logp = std::numeric_limits<fp_t>::quiet_NaN();
        fp_t* grad = nullptr;
        if (grad_out != nullptr) {
            // NaN until the function writes it, so an entry it leaves out
            // is caught by the chain's gradient check instead of carrying
            // the previous call's value.
            grad_out->setConstant(x.size(), std::numeric_limits<fp_t>::quiet_NaN());
            grad = grad_out->data();
        }
        const int code =
            fn_(point_.data(), static_cast<std::int64_t>(x.size()), &logp, grad, data_);
        if (code != 0) {
            throw compiled_target_error_t{code, x};
        }
        return logp;
    }

private:
    c_target_fn_t fn_;
    void* data_;
    ColVec_t point_;
};

}  // namespace mcmc
