/*
 * Turns the progress of the gradient warmup into named plain values and back, so that a restored
 * chain continues from where the saved one stood. What save writes under a name, restore reads
 * under the same name. The order in restore matters: the warm flag comes first because it changes
 * the settings, and the limits for the later counts, shapes and buffer sizes follow from those
 * settings.
 */
#include "mcmc/adapt/nuts_adaptation.hpp"

#include <algorithm>
#include <array>

namespace mcmc {
namespace adapt {

namespace {

using internal::record_reader_t;

// Paired by index with the pointers from diag_members: swapping two entries in just one of the
// lists would load means as sums of squares unnoticed, since all eight have the same length.
const char* const diag_fields[] = {"gw_both_x_mean",   "gw_both_x_m2",   "gw_both_g_mean",
                                   "gw_both_g_m2",     "gw_recent_x_mean", "gw_recent_x_m2",
                                   "gw_recent_g_mean", "gw_recent_g_m2"};

// The running sums in the order of diag_fields, const or not with w.
template <class State>
auto diag_members(State& w)
{
    return std::array<decltype(&w.both_x_mean), 8>{&w.both_x_mean,   &w.both_x_m2,
                                                    &w.both_g_mean,   &w.both_g_m2,
                                                    &w.recent_x_mean, &w.recent_x_m2,
                                                    &w.recent_g_mean, &w.recent_g_m2};
}

}  // namespace

void gradient_metric_t::save(chain_record_t& rec) const
{
    const nuts_multinomial::gradient_warmup_state_t& w = warmup_;
    rec.emplace_back("warmup_done", static_cast<std::int64_t>(w.n_done));
    rec.emplace_back("gw_warm", static_cast<std::int64_t>(warm_ ? 1 : 0));
    internal::write_dual_averaging(w.step_adapt, rec);
    rec.emplace_back("gw_both_n", static_cast<std::int64_t>(w.both_n));
    rec.emplace_back("gw_recent_n", static_cast<std::int64_t>(w.recent_n));
    const auto members = diag_members(w);
    for (size_t k = 0; k < members.size(); ++k) {
        rec.emplace_back(diag_fields[k], *members[k]);
    }
    // Just the filled rows are saved: a buffer of 400 rows with 120 in use gives a 120-row matrix.
    // The min keeps topRows within the buffer's own size.
    const auto used = static_cast<Eigen::Index>(w.n_rows);
    rec.emplace_back("gw_split", static_cast<std::int64_t>(w.split));
    rec.emplace_back("gw_draws", Mat_t(w.draws.topRows(std::min(used, w.draws.rows()))));
    rec.emplace_back("gw_grads", Mat_t(w.grads.topRows(std::min(used, w.grads.rows()))));
    rec.emplace_back("metric_chosen", w.chosen);
}

void gradient_metric_t::restore(const record_reader_t& r, const Eigen::Index n,
                                const std::uint64_t iteration)
{
    nuts_multinomial::gradient_warmup_state_t& w = warmup_;
    // A warm start changes the schedule, which the rest is checked against.
    warm_ = r.get_count("gw_warm", 1) == 1;
    if (warm_) {
        make_warm(settings_);
        run_.reset();
    }
    // The count stops at the end of warmup: with n_tune 1000, a chain at iteration 1500 must have
    // 1000 here, and one at iteration 300 must have 300.
    const std::uint64_t n_done = std::min(iteration, settings_.n_tune);
    w.n_done = r.get_count("warmup_done", n_done);
    if (w.n_done != n_done) {
        record_reader_t::refuse("warmup_done", "is " + std::to_string(w.n_done) + ", expected "
                                                   + std::to_string(n_done));
    }
    internal::read_dual_averaging(r, w.step_adapt, n_done);
    const bool used = settings_.n_tune > 0;
    // The sums and the row buffers exclude each other: the diagonal metric needs sums of length n
    // and no rows, the other kinds need rows and empty sums, and without a warmup both are empty.
    const bool rows = used && settings_.metric != nuts_multinomial::gradient_metric_t::diag;
    const bool sums = used && !rows;
    w.both_n = r.get_count("gw_both_n", n_done);
    w.recent_n = r.get_count("gw_recent_n", w.both_n);
    const auto members = diag_members(w);
    for (size_t k = 0; k < members.size(); ++k) {
        *members[k] = r.get_finite_vec(diag_fields[k], sums ? n : 0);
    }
    // The buffers are sized as fresh_state sizes them; the saved rows fill
    // their top.
    const std::uint64_t capacity =
        rows ? nuts_multinomial::compute_gradient_schedule(settings_.n_tune, settings_.schedule).max_rows()
             : 0;
    const Mat_t& draws = r.get<Mat_t>("gw_draws");
    const Mat_t& grads = r.get<Mat_t>("gw_grads");
    const auto n_rows = static_cast<std::uint64_t>(draws.rows());
    if (n_rows > capacity || (n_rows > 0 && draws.cols() != n) || grads.rows() != draws.rows()
        || grads.cols() != draws.cols() || !draws.allFinite() || !grads.allFinite()) {
        record_reader_t::refuse("gw_draws", "does not fit this chain's warmup");
    }
    w.n_rows = n_rows;
    w.split = r.get_count("gw_split", n_rows);
    // resize does not set values, so the rows from n_rows on hold nothing meaningful until they
    // are written.
    w.draws.resize(static_cast<Eigen::Index>(capacity), rows ? n : 0);
    w.grads.resize(static_cast<Eigen::Index>(capacity), rows ? n : 0);
    if (n_rows > 0) {
        w.draws.topRows(draws.rows()) = draws;
        w.grads.topRows(grads.rows()) = grads;
    }
    w.chosen = r.get<std::string>("metric_chosen");
    if (w.chosen != "diag" && w.chosen != "low_rank" && w.chosen != "dense") {
        record_reader_t::refuse("metric_chosen", "is '" + w.chosen + "'");
    }
}

}  // namespace adapt
}  // namespace mcmc
