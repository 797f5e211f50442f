// The method table: what each method of a chain is (its name, whether it
// needs the gradient, the settings it takes with their defaults, the
// statistics it reports) and how to make and restore one. The multi-chain
// package reads it rather than restating any of it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mcmc/chain.hpp"

namespace mcmc {

// What a setting holds.
enum class value_kind_t { real, count, text, matrix };
using setting_value_t = std::variant<fp_t, std::uint64_t, std::string, Mat_t>;

struct setting_def_t {
    std::string name;
    value_kind_t kind;
    // Empty: the chain chooses (a step size found from the start point, the
    // identity preconditioner).
    std::optional<setting_value_t> default_value;
    // Writes a value of the setting's kind into a config.
    void (*apply)(chain_config_t& config, const setting_value_t& value);
};

// One column of the statistics a chain writes.
struct stat_def_t {
    std::string name;
    enum class kind_t { real, count, flag } kind;
};

struct method_def_t {
    std::string name;
    bool needs_gradient;
    std::vector<setting_def_t> settings;
    // The columns of chain_t::stat_names() the method fills; the others hold
    // their defaults.
    std::vector<std::string> stats;
    std::unique_ptr<chain_t> (*make)(const chain_config_t& config, const ColVec_t& x0,
                                     std::uint64_t seed);
    std::unique_ptr<chain_t> (*restore)(const internal::record_reader_t& record);
    // chain_t::warm_start for the method; null for one that keeps no metric.
    std::unique_ptr<chain_t> (*warm_start)(const internal::record_reader_t& earlier,
                                           const chain_config_t& config, const ColVec_t& x0,
                                           std::uint64_t seed);

    const setting_def_t* find_setting(const std::string& setting) const;
};

// Every method, in the order users see them.
const std::vector<method_def_t>& method_table();
// The method of that name; std::invalid_argument naming the known ones.
const method_def_t& find_method(const std::string& name);
// Every statistics column, in the order chain_t::run writes them.
const std::vector<stat_def_t>& stat_table();

// A method's config: its defaults, then the given settings in order.
// std::invalid_argument for a setting the method does not take.
chain_config_t config_for(const method_def_t& method, std::uint64_t tune,
                          const std::vector<std::pair<std::string, setting_value_t>>& settings);

}  // namespace mcmc
