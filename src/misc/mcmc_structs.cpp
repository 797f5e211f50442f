/*
 * Draws one std::random_device value and widens it to size_t.
 */
#include "misc/mcmc_structs.hpp"

namespace mcmc {

size_t system_seed_value()
{
    std::random_device rd("default");
    return static_cast<size_t>(rd());
}

}  // namespace mcmc
