// The generator's text form: its 312 state words and its position, as 313
// decimal integers separated by single spaces. It is how generators are
// saved (pickled states, checkpoint files) and restored exactly.
#pragma once

#include <string>

#include "misc/mcmc_options.hpp"

namespace mcmc {

std::string engine_to_text(const rand_engine_t& engine);

// Restores a generator from its text form. Malformed text (a word count
// other than 313, a word that is not an unsigned 64-bit decimal, a position
// outside 0..312) and states whose recurrence would only ever output zeros
// (every bit it reads is zero: the upper 33 bits of word 0 and words 1..311)
// are refused with std::invalid_argument "Malformed random generator state:
// ...".
rand_engine_t engine_from_text(const std::string& text);

}  // namespace mcmc
