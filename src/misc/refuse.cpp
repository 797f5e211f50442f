#include "misc/refuse.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace mcmc {

std::string format_real(const double value)
{
    char buf[32];
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, value);
        if (std::strtod(buf, nullptr) == value) {
            break;
        }
    }
    return buf;
}

void refuse_setting(const std::string& name, const std::string& rule, const double value)
{
    throw std::invalid_argument(name + " must be " + rule + ", got " + format_real(value) + ".");
}

}  // namespace mcmc
