// Reading and writing the named values of a saved chain. A record comes from
// a file that may be damaged or foreign, so every read checks the name, the
// type and, where it matters, the size, and says which field is wrong.
//
// The record's types and the chain settings written into it live here, below
// mcmc/chain.hpp, which builds on them.
#pragma once

#include <cmath>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mcmc/adapt/dual_averaging.hpp"
#include "misc/mcmc_options.hpp"

namespace mcmc {

// A saved chain: named plain values, in a fixed order.
using record_value_t = std::variant<std::int64_t, fp_t, std::string, ColVec_t, Mat_t>;
using chain_record_t = std::vector<std::pair<std::string, record_value_t>>;

// The range a warmup starts its step size (RWMH: the proposal scale) in.
constexpr fp_t min_warmup_start_step = 1e-20;
constexpr fp_t max_warmup_start_step = 1e8;

// Settings of a chain; which are read depends on the method.
struct chain_config_t {
    std::string method = "nuts";  // a name of method_table() (mcmc/methods.hpp)
    std::uint64_t tune = 0;       // warmup iterations at the start of the chain
    std::uint64_t max_tree_depth = 10;  // nuts, nuts-slice
    std::string mass_matrix = "diag";   // nuts: "diag", "dense", "grad-diag", "none"
    // Initial; NaN: chosen. A warmup (tune > 0) starts from it brought
    // within [min_warmup_start_step, max_warmup_start_step].
    fp_t step_size = std::numeric_limits<fp_t>::quiet_NaN();
    // The step-size adaptation: the acceptance statistic the warmup aims at
    // (users' target_accept), gamma, t0 and kappa.
    dual_averaging_settings_t adapt;
    std::uint64_t n_leap = 32;  // hmc
    // nuts-local: at most this many halvings of a trajectory step (0: none,
    // plain NUTS), taken while the energy varies by more than
    // energy_tolerance over the step.
    std::uint64_t max_step_halvings = 0;
    fp_t energy_tolerance = 1.0;
    Mat_t precond;              // rwmh, mala, automala, hmc, nuts-slice; empty: identity
    // Box bounds of the caller's space, one entry per coordinate, a bound
    // that is not finite being none on its side; both empty: unbounded.
    // A bounded chain moves in the unbounded space of the box transforms
    // (misc/transform_vals.hpp) on the target plus its log-Jacobian, and
    // reports its draws in the caller's space.
    ColVec_t lower_bounds;
    ColVec_t upper_bounds;

    bool bounded() const { return lower_bounds.size() > 0 || upper_bounds.size() > 0; }
};

namespace internal {

class record_reader_t {
public:
    explicit record_reader_t(const chain_record_t& record) : record_(record) {}

    template <class T>
    const T& get(const std::string& name) const
    {
        for (const auto& field : record_) {
            if (field.first == name) {
                if (const T* value = std::get_if<T>(&field.second)) {
                    return *value;
                }
                throw std::invalid_argument("Chain state: field '" + name
                                            + "' has the wrong type.");
            }
        }
        throw std::invalid_argument("Chain state: field '" + name + "' is missing.");
    }

    bool has(const std::string& name) const
    {
        for (const auto& field : record_) {
            if (field.first == name) {
                return true;
            }
        }
        return false;
    }

    // A non-negative integer.
    std::uint64_t get_count(const std::string& name) const
    {
        const std::int64_t value = get<std::int64_t>(name);
        if (value < 0) {
            throw std::invalid_argument("Chain state: field '" + name + "' is negative.");
        }
        return static_cast<std::uint64_t>(value);
    }

    // A non-negative integer no larger than max.
    std::uint64_t get_count(const std::string& name, const std::uint64_t max) const
    {
        const std::uint64_t value = get_count(name);
        if (value > max) {
            refuse(name, "is " + std::to_string(value) + ", more than "
                             + std::to_string(max) + " at this point of the chain");
        }
        return value;
    }

    // A finite number.
    fp_t get_finite(const std::string& name) const
    {
        const fp_t value = get<fp_t>(name);
        if (!std::isfinite(value)) {
            refuse(name, "is not finite (" + number_text(value) + ")");
        }
        return value;
    }

    // A vector of length n.
    const ColVec_t& get_vec(const std::string& name, const Eigen::Index n) const
    {
        const ColVec_t& value = get<ColVec_t>(name);
        if (value.size() != n) {
            std::ostringstream msg;
            msg << "has length " << value.size() << ", expected " << n;
            refuse(name, msg.str());
        }
        return value;
    }

    // A vector of length n with finite entries.
    const ColVec_t& get_finite_vec(const std::string& name, const Eigen::Index n) const
    {
        const ColVec_t& value = get_vec(name, n);
        if (!value.allFinite()) {
            refuse(name, "has entries that are not finite");
        }
        return value;
    }

    // A rows x cols matrix.
    const Mat_t& get_mat(const std::string& name, const Eigen::Index rows,
                         const Eigen::Index cols) const
    {
        const Mat_t& value = get<Mat_t>(name);
        if (value.rows() != rows || value.cols() != cols) {
            std::ostringstream msg;
            msg << "has shape " << value.rows() << " x " << value.cols() << ", expected " << rows
                << " x " << cols;
            refuse(name, msg.str());
        }
        return value;
    }

    // "Chain state: field '<name>' <why>."
    [[noreturn]] static void refuse(const std::string& name, const std::string& why)
    {
        throw std::invalid_argument("Chain state: field '" + name + "' " + why + ".");
    }

    static std::string number_text(const fp_t value)
    {
        std::ostringstream out;
        out << std::setprecision(17) << value;
        return out.str();
    }

private:
    const chain_record_t& record_;
};

inline void write_config(const chain_config_t& c, chain_record_t& rec)
{
    rec.emplace_back("method", c.method);
    rec.emplace_back("tune", static_cast<std::int64_t>(c.tune));
    rec.emplace_back("target_accept", c.adapt.target_stat);
    rec.emplace_back("max_tree_depth", static_cast<std::int64_t>(c.max_tree_depth));
    rec.emplace_back("mass_matrix", c.mass_matrix);
    rec.emplace_back("initial_step_size", c.step_size);
    rec.emplace_back("gamma", c.adapt.gamma);
    rec.emplace_back("t0", c.adapt.t0);
    rec.emplace_back("kappa", c.adapt.kappa);
    rec.emplace_back("n_leap", static_cast<std::int64_t>(c.n_leap));
    rec.emplace_back("precond", c.precond);
    rec.emplace_back("max_step_halvings", static_cast<std::int64_t>(c.max_step_halvings));
    rec.emplace_back("energy_tolerance", c.energy_tolerance);
    // Only in the records of bounded chains, so that an unbounded chain's
    // record is what it always was.
    if (c.bounded()) {
        rec.emplace_back("lower_bounds", c.lower_bounds);
        rec.emplace_back("upper_bounds", c.upper_bounds);
    }
}

// Validated like a new chain's settings.
chain_config_t read_config(const record_reader_t& r);

inline void write_dual_averaging(const dual_averaging_t& da, chain_record_t& rec)
{
    rec.emplace_back("da_target", da.target_stat);
    rec.emplace_back("da_gamma", da.gamma);
    rec.emplace_back("da_t0", da.t0);
    rec.emplace_back("da_kappa", da.kappa);
    rec.emplace_back("da_mu", da.mu);
    rec.emplace_back("da_h", da.h);
    rec.emplace_back("da_log_step", da.log_step);
    rec.emplace_back("da_log_step_bar", da.log_step_bar);
    rec.emplace_back("da_n_iter", static_cast<std::int64_t>(da.n_iter));
}

// Settings checked as a new adaptation's are, the rest finite, and at most
// max_n_iter updates since the last restart.
void read_dual_averaging(const record_reader_t& r, dual_averaging_t& da, std::uint64_t max_n_iter);

}  // namespace internal
}  // namespace mcmc
