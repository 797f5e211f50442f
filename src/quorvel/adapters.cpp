#include "quorvel/adapters.hpp"

#include <cctype>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "mcmc/automala.hpp"
#include "mcmc/hmc.hpp"
#include "mcmc/mala.hpp"
#include "mcmc/nuts.hpp"
#include "mcmc/rwmh.hpp"

namespace quorvel {

namespace {

constexpr size_t engine_state_words = mcmc::rand_engine_t::state_size;

[[noreturn]] void refuse_engine_text(const std::string& why)
{
    throw std::invalid_argument("Malformed random generator state: " + why + ".");
}

bool parse_u64(const std::string& token, unsigned long long& value)
{
    if (token.empty() || token.size() > 20) {
        return false;
    }
    unsigned long long acc = 0;
    for (const char c : token) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        const unsigned long long digit = static_cast<unsigned long long>(c - '0');
        if (acc > (~0ULL - digit) / 10) {
            return false;
        }
        acc = acc * 10 + digit;
    }
    value = acc;
    return true;
}

// Counts passed to `sample` are stored for good, before the run.
template <class Block>
void store_adapt_count(Block&, const opt_count_t&)
{
}
void store_adapt_count(mcmc::nuts_settings_t& block, const opt_count_t& n_adapt)
{
    if (n_adapt) {
        block.n_adapt_draws = *n_adapt;
    }
}
void store_adapt_count(mcmc::automala_settings_t& block, const opt_count_t& n_adapt)
{
    if (n_adapt) {
        block.n_adapt_draws = *n_adapt;
    }
}

// The steps every adapter shares: pick the start point, store the counts,
// refuse zero kept draws, run, and keep the last draw as the new position.
// An exception from the run leaves current_val as it was.
template <class Record, class Block, class EngineCall>
Mat_t run_adapter(Record& sampler, Block& block, const std::optional<ColVec_t>& initial_val,
                  const opt_count_t& n_samples, const opt_count_t& n_burnin, const opt_count_t& n_adapt,
                  EngineCall&& engine_call)
{
    Mat_t draws_out;

    if (!initial_val && !sampler.current_val) {
        throw std::invalid_argument("No starting point supplied.");
    }
    const ColVec_t _initial_val = initial_val ? *initial_val : *sampler.current_val;

    if (n_samples) {
        block.n_keep_draws = *n_samples;
    }
    if (n_burnin) {
        block.n_burnin_draws = *n_burnin;
    }
    store_adapt_count(block, n_adapt);

    if (block.n_keep_draws == 0) {
        throw std::invalid_argument("Number of samples n_samples needs to be larger equal 1.");
    }

    engine_call(_initial_val, draws_out);

    sampler.current_val = draws_out.row(draws_out.rows() - 1).transpose();
    return draws_out;
}

// Gradient first when the engine asks for one, then the value; each call
// gets the point by value from the caller's conversion layer.
mcmc::grad_log_kernel_t make_grad_log_kernel(const log_density_fn_t& log_density,
                                             const grad_log_density_fn_t& grad_log_density)
{
    return [&log_density, &grad_log_density](const ColVec_t& vals_inp, ColVec_t* grad_out,
                                              void*) -> fp_t {
        if (grad_out) {
            ColVec_t grad = grad_log_density(vals_inp);
            // The engine indexes the gradient by the point's length.
            if (grad.size() != vals_inp.size()) {
                std::ostringstream msg;
                msg << "grad_log_density returned a vector of length " << grad.size()
                    << " for a point of length " << vals_inp.size() << ".";
                throw std::invalid_argument(msg.str());
            }
            *grad_out = std::move(grad);
        }
        return log_density(vals_inp);
    };
}

}  // namespace

std::string engine_to_text(const mcmc::rand_engine_t& engine)
{
    std::ostringstream os;
    os << engine;
    return os.str();
}

mcmc::rand_engine_t engine_from_text(const std::string& text)
{
    std::istringstream tokens(text);
    std::vector<unsigned long long> words;
    std::string token;
    while (tokens >> token) {
        unsigned long long value = 0;
        if (!parse_u64(token, value)) {
            refuse_engine_text("'" + token.substr(0, 40) + "' is not an unsigned 64-bit integer");
        }
        words.push_back(value);
    }

    if (words.size() != engine_state_words + 1) {
        refuse_engine_text("expected " + std::to_string(engine_state_words + 1) + " integers, got "
                           + std::to_string(words.size()));
    }
    if (words.back() > engine_state_words) {
        refuse_engine_text("the position " + std::to_string(words.back()) + " lies outside 0.."
                           + std::to_string(engine_state_words));
    }
    bool all_zero = true;
    for (size_t i = 0; i < engine_state_words; ++i) {
        all_zero = all_zero && words[i] == 0;
    }
    if (all_zero) {
        refuse_engine_text("every state word is zero");
    }

    mcmc::rand_engine_t engine;
    std::istringstream is(text);
    is >> engine;
    if (is.fail()) {
        refuse_engine_text("it could not be read");
    }
    return engine;
}

void set_seed(mcmc::algo_settings_t& settings, const size_t seed)
{
    settings.rng_seed_value = seed;
    settings.rand_engine = mcmc::rand_engine_t(seed);
}

size_t checked_count(const long long value, const char* name)
{
    if (value < 0) {
        throw std::invalid_argument(std::string(name) + " must be a non-negative integer, got "
                                    + std::to_string(value) + ".");
    }
    return static_cast<size_t>(value);
}

Mat_t sample_rwmh(rwmh_t& sampler, const log_density_fn_t& log_density,
                  const std::optional<grad_log_density_fn_t>& /*grad_log_density*/,
                  const std::optional<ColVec_t>& initial_val, opt_count_t n_samples,
                  opt_count_t n_burnin)
{
    return run_adapter(sampler, sampler.settings.rwmh_settings, initial_val, n_samples, n_burnin,
                       std::nullopt, [&](const ColVec_t& start, Mat_t& draws_out) {
                           const mcmc::log_kernel_t kernel = [&log_density](const ColVec_t& vals_inp,
                                                                            void*) {
                               return log_density(vals_inp);
                           };
                           mcmc::rwmh(start, kernel, draws_out, nullptr, sampler.settings);
                       });
}

Mat_t sample_mala(mala_t& sampler, const log_density_fn_t& log_density,
                  const grad_log_density_fn_t& grad_log_density,
                  const std::optional<ColVec_t>& initial_val, opt_count_t n_samples,
                  opt_count_t n_burnin)
{
    return run_adapter(sampler, sampler.settings.mala_settings, initial_val, n_samples, n_burnin,
                       std::nullopt, [&](const ColVec_t& start, Mat_t& draws_out) {
                           mcmc::mala(start, make_grad_log_kernel(log_density, grad_log_density),
                                      draws_out, nullptr, sampler.settings);
                       });
}

Mat_t sample_hmc(hmc_t& sampler, const log_density_fn_t& log_density,
                 const grad_log_density_fn_t& grad_log_density,
                 const std::optional<ColVec_t>& initial_val, opt_count_t n_samples,
                 opt_count_t n_burnin)
{
    return run_adapter(sampler, sampler.settings.hmc_settings, initial_val, n_samples, n_burnin,
                       std::nullopt, [&](const ColVec_t& start, Mat_t& draws_out) {
                           mcmc::hmc(start, make_grad_log_kernel(log_density, grad_log_density),
                                     draws_out, nullptr, sampler.settings);
                       });
}

Mat_t sample_nuts(nuts_t& sampler, const log_density_fn_t& log_density,
                  const grad_log_density_fn_t& grad_log_density,
                  const std::optional<ColVec_t>& initial_val, opt_count_t n_samples,
                  opt_count_t n_burnin, opt_count_t n_adapt)
{
    return run_adapter(sampler, sampler.settings.nuts_settings, initial_val, n_samples, n_burnin,
                       n_adapt, [&](const ColVec_t& start, Mat_t& draws_out) {
                           // Without a tree the chain could never move; say so
                           // instead of returning a column of copies of x0.
                           if (sampler.settings.nuts_settings.max_tree_depth == 0) {
                               throw std::invalid_argument("max_tree_depth must be at least 1.");
                           }
                           mcmc::nuts(start, make_grad_log_kernel(log_density, grad_log_density),
                                      draws_out, nullptr, sampler.settings);
                       });
}

Mat_t sample_automala(automala_t& sampler, const log_density_fn_t& log_density,
                      const grad_log_density_fn_t& grad_log_density,
                      const std::optional<ColVec_t>& initial_val, opt_count_t n_samples,
                      opt_count_t n_burnin, opt_count_t n_adapt)
{
    return run_adapter(sampler, sampler.settings.automala_settings, initial_val, n_samples,
                       n_burnin, n_adapt, [&](const ColVec_t& start, Mat_t& draws_out) {
                           mcmc::automala(start, make_grad_log_kernel(log_density, grad_log_density),
                                          draws_out, nullptr, sampler.settings);
                       });
}

}  // namespace quorvel
