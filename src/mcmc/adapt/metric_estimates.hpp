// TEMPORARY stand-in until the estimators land.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include "mcmc/metric.hpp"
namespace mcmc {
namespace adapt {
inline ColVec_t first_metric_from_gradient(const ColVec_t& g)
{
    ColVec_t out(g.size());
    for (Eigen::Index i = 0; i < g.size(); ++i) {
        const fp_t a = std::abs(g(i));
        out(i) = (a > 0.0 && std::isfinite(a)) ? std::min(std::max(1.0 / a, 1e-100), 1e100) : 1.0;
    }
    return out;
}
inline ColVec_t fisher_diag(const ColVec_t& vx, const ColVec_t& vg, std::uint64_t)
{
    ColVec_t out(vx.size());
    for (Eigen::Index i = 0; i < vx.size(); ++i) {
        fp_t e = std::sqrt(vx(i) / vg(i));
        if (!(vg(i) > 0.0) || !std::isfinite(e) || !(e > 0.0)) {
            e = vx(i) > 0.0 ? vx(i) : 1.0;
        }
        out(i) = std::min(std::max(e, 1e-100), 1e100);
    }
    return out;
}
inline ColVec_t fisher_diag(const Mat_t& x, const Mat_t& g)
{
    const auto var = [](const Mat_t& m) {
        const RowVec_t mean = m.colwise().mean();
        return ColVec_t(((m.rowwise() - mean).array().square().colwise().sum() / (m.rows() - 1.0)).transpose());
    };
    return fisher_diag(var(x), var(g), static_cast<std::uint64_t>(x.rows()));
}
struct low_rank_options_t {};
inline metric_t fit_low_rank(const Mat_t& x, const Mat_t& g, const low_rank_options_t&)
{
    return metric_t::diag(fisher_diag(x, g));
}
struct choice_options_t { std::uint64_t max_dense_dim = 200; };
struct metric_choice_t { metric_t metric; };
inline metric_choice_t choose_metric(const Mat_t& x, const Mat_t& g, const choice_options_t&)
{
    return {metric_t::diag(fisher_diag(x, g))};
}
}  // namespace adapt
}  // namespace mcmc
