// The one wording of a refused setting, shared by the engine and the
// modules: "<name> must be <rule>, got <value>." with the value in its
// shortest exact decimal form.
#pragma once

#include <string>

namespace mcmc {

// The shortest decimal text that reads back as the same double.
std::string format_real(double value);

// Throws std::invalid_argument "<name> must be <rule>, got <value>.".
[[noreturn]] void refuse_setting(const std::string& name, const std::string& rule, double value);

}  // namespace mcmc
