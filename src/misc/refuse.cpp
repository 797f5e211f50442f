/*
 * Builds the text of error messages: a number in short exact form, a point cut to its first
 * entries, and the exception for a refused setting.
 */
#include "misc/refuse.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace mcmc {

std::string format_real(const double value)
{
    char buf[32];
    // Precision grows until the text reads back equal: 0.1 stops at one digit, and 17 are enough
    // for every finite double. NaN equals nothing, so it runs through all passes and keeps the
    // last text.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, value);
        if (std::strtod(buf, nullptr) == value) {
            break;
        }
    }
    return buf;
}

std::string describe_point(const ColVec_t& x)
{
    std::ostringstream out;
    out << std::setprecision(std::numeric_limits<fp_t>::max_digits10) << "[";
    const Eigen::Index shown = std::min<Eigen::Index>(x.size(), 8);
    for (Eigen::Index i = 0; i < shown; ++i) {
        out << (i ? ", " : "") << x[i];
    }
    out << (shown < x.size() ? ", ...]" : "]");
    return out.str();
}

void refuse_setting(const std::string& name, const std::string& rule, const double value)
{
    throw std::invalid_argument(name + " must be " + rule + ", got " + format_real(value) + ".");
}

}  // namespace mcmc
