// Shared types and constants of the sampling engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>

#include <Eigen/Dense>

namespace mcmc {

using fp_t = double;
using uint_t = std::uint32_t;

using ColVec_t = Eigen::Matrix<fp_t, Eigen::Dynamic, 1>;
using RowVec_t = Eigen::Matrix<fp_t, 1, Eigen::Dynamic>;
using Mat_t = Eigen::Matrix<fp_t, Eigen::Dynamic, Eigen::Dynamic>;
using ColVecInt_t = Eigen::Matrix<int, Eigen::Dynamic, 1>;

using rand_engine_t = std::mt19937_64;

constexpr fp_t eps_dbl = std::numeric_limits<fp_t>::epsilon();
constexpr fp_t posinf = std::numeric_limits<fp_t>::infinity();
constexpr fp_t neginf = -std::numeric_limits<fp_t>::infinity();

// ln(2 pi), correctly rounded (std::log(2 * M_PI) is one ulp off).
constexpr fp_t log_2pi = 1.8378770664093456;

// Target callbacks. The opaque pointer is handed through untouched.
using log_kernel_t = std::function<fp_t(const ColVec_t& vals_inp, void* target_data)>;
// With a non-null gradient pointer the callback writes every gradient entry;
// the engine sizes that vector and does not clear it.
using grad_log_kernel_t =
    std::function<fp_t(const ColVec_t& vals_inp, ColVec_t* grad_out, void* target_data)>;

}  // namespace mcmc
