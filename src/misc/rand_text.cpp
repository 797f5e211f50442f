/*
 * Saves a generator as text with the standard stream operator and restores it from that text.
 * Restoring first parses and checks the words itself, and only then lets the engine read the same
 * text, so a refused input throws before any generator is returned.
 */
#include "misc/rand_text.hpp"

#include <cctype>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace mcmc {

namespace {

constexpr size_t state_words = rand_engine_t::state_size;

[[noreturn]] void refuse(const std::string& why)
{
    throw std::invalid_argument("Malformed random generator state: " + why + ".");
}

// Accepts digits only, since stream extraction into an unsigned type would take "-1" and wrap it.
// On failure value is left unchanged.
bool parse_u64(const std::string& token, unsigned long long& value)
{
    // The largest 64-bit value has 20 digits; a longer token is refused even if it is only padded
    // with zeros.
    if (token.empty() || token.size() > 20) {
        return false;
    }
    unsigned long long acc = 0;
    for (const char c : token) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        const unsigned long long digit = static_cast<unsigned long long>(c - '0');
        // Tested before multiplying, as unsigned overflow would wrap silently. With acc at
        // 1844674407370955161, a digit of 5 still fits and 6 is refused.
        if (acc > (~0ULL - digit) / 10) {
            return false;
        }
        acc = acc * 10 + digit;
    }
    value = acc;
    return true;
}

}  // namespace

std::string engine_to_text(const rand_engine_t& engine)
{
    std::ostringstream os;
    os << engine;
    return os.str();
}

rand_engine_t engine_from_text(const std::string& text)
{
    std::istringstream tokens(text);
    std::vector<unsigned long long> words;
    std::string token;
    while (tokens >> token) {
        unsigned long long value = 0;
        if (!parse_u64(token, value)) {
            refuse("'" + token.substr(0, 40) + "' is not an unsigned 64-bit integer");
        }
        words.push_back(value);
    }

    // The extra word is the position. This check must come first: the ones below index words and
    // call back(), which need a full vector.
    if (words.size() != state_words + 1) {
        refuse("expected " + std::to_string(state_words + 1) + " integers, got "
               + std::to_string(words.size()));
    }
    if (words.back() > state_words) {
        refuse("the position " + std::to_string(words.back()) + " lies outside 0.."
               + std::to_string(state_words));
    }
    // The recurrence reads only the upper 33 bits of word 0 (its lower 31
    // are overwritten before they are read) and all of words 1..311; when
    // all of those are zero, every word it makes is zero for ever.
    bool all_zero = (words[0] >> 31) == 0;
    for (size_t i = 1; i < state_words && all_zero; ++i) {
        all_zero = words[i] == 0;
    }
    if (all_zero) {
        refuse("every state bit the generator uses is zero");
    }

    rand_engine_t engine;
    std::istringstream is(text);
    is >> engine;
    if (is.fail()) {
        refuse("it could not be read");
    }
    return engine;
}

}  // namespace mcmc
