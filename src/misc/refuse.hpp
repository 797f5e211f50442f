// The one wording of a refused setting, shared by the engine and the
// modules: "<name> must be <rule>, got <value>." with the value in its
// shortest exact decimal form.
#pragma once

#include <string>

#include "misc/mcmc_options.hpp"

namespace mcmc {

// The shortest decimal text that reads back as the same double.
std::string format_real(double value);

// A point as error messages show it: "[x0, x1, ...]", at most its first 8
// entries, each to full precision.
std::string describe_point(const ColVec_t& x);

// Throws std::invalid_argument "<name> must be <rule>, got <value>.".
[[noreturn]] void refuse_setting(const std::string& name, const std::string& rule, double value);

}  // namespace mcmc
