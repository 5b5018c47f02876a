#include "solver/glint_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <numbers>
#include <vector>

#include "foundation/farray.hpp"
#include "foundation/gsf.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "state/rtutility.hpp"
#include "state/stream_layout.hpp"
#include "surface/rough_sea_matrices.hpp"

namespace vrt {

namespace {

namespace pmt = phase_matrix_truncation;
using namespace rtutility;

// Fine-rule nodes whose glint (the order-0 intensity) is below this part of
// the peak carry nothing the estimate can see.
constexpr double glint_node_floor = 1e-6;

// The functions P^l_m,0(x) of the generalized spherical functions, l =
// 0..lmax and m = 0..mmax, at [m (lmax + 1) + l] (zero for l < m), on
// recurrence tables of the check's own (the run's tables stop at its
// series). By the addition theorem P_l(cos Theta) = sum_m (2 - delta_m0)
// P^l_m,0(mu) P^l_m,0(mu') cos(m dphi), a phase function sum_l c_l P_l has
// the Fourier components p_m(mu, mu') = (2 - delta_m0) sum_l c_l
// P^l_m,0(mu) P^l_m,0(mu') with p(Theta) = sum_m p_m cos(m dphi).
struct CheckRecurrence {
  FArray<double, 1> c1{"glint_coef1"}, c2{"glint_coef2"}, c3{"glint_coef3"}, c4{"glint_coef4"},
      c5{"glint_coef5"}, c6{"glint_coef6"}, f0{"glint_dmm0fctr"}, f2{"glint_dmm2fctr"};
  GsfRecurrence r{c1, c2, c3, c4, c5, c6, f0, f2};
  int lmax = -1, mmax = -1;
};

std::vector<double> legendre_columns(int lmax, int mmax, double x) {
  static CheckRecurrence t;
  if (t.lmax != lmax || t.mmax != mmax) {
    for (FArray<double, 1>* a : {&t.c1, &t.c2, &t.c3, &t.c4, &t.c5, &t.c6, &t.f0, &t.f2})
      a->release_if_allocated();
    dmlinit(lmax, mmax, t.r);
    t.lmax = lmax;
    t.mmax = mmax;
  }
  const size_t n = static_cast<size_t>((mmax + 1) * (lmax + 1));
  std::vector<double> d(n), plus(n), minus(n);
  dmlspec(x, lmax, mmax, t.r, d.data(), plus.data(), minus.data());
  return d;
}

// The glint on a rule of up-going cosines: weights of d mu, the intensity
// components k[q orders + m] of the normalised reflection of the direct
// beam, and the functions P^l_m,0 at each cosine.
struct GlintNodes {
  std::vector<double> mu, w, k;
  std::vector<const std::vector<double>*> s;  // the functions, held by `own` or the kept rule
  std::vector<std::vector<double>> own;
  GlintNodes() = default;
  GlintNodes(GlintNodes&&) = default;
  GlintNodes& operator=(GlintNodes&&) = default;
  GlintNodes(const GlintNodes&) = delete;  // `s` points into `own`
  GlintNodes& operator=(const GlintNodes&) = delete;
};

void add_node(GlintNodes& n, double mu, double w, const std::vector<Matrix44>& comps, int lmax,
              int mmax) {
  n.mu.push_back(mu);
  n.w.push_back(w);
  for (const Matrix44& c : comps) n.k.push_back(c(1, 1));
  n.own.push_back(legendre_columns(lmax, mmax, mu));
  n.s.clear();
  for (const std::vector<double>& f : n.own) n.s.push_back(&f);
}

// The air between the sea and the detectors in one form: per layer its
// depths and albedo and the series of P11 it scatters with (an index into
// `series`, shared by the layers of one phase-matrix slot), the depth of the
// sea surface and the direct irradiance there per pi.
struct AirLayer {
  double top = 0.0, bottom = 0.0, ssa = 0.0;
  int series = 0;
};
struct AirForm {
  std::vector<AirLayer> layers;
  std::vector<std::vector<double>> series;
  double surface = 0.0, incident = 0.0;
  std::vector<double> top, bottom;  // of every layer, before merge_spans
};

// Keeps every layer's depths for the places of the detectors, then joins
// each run of neighbouring layers that scatter with one series into one
// span of their albedo weighted by depth: the column of the simulator has
// some ninety Rayleigh layers above the aerosol's, whose albedos differ in
// the gases' absorption only.
void merge_spans(AirForm& f) {
  f.top.clear();
  f.bottom.clear();
  std::vector<AirLayer> spans;
  for (const AirLayer& l : f.layers) {
    f.top.push_back(l.top);
    f.bottom.push_back(l.bottom);
    if (!spans.empty() && spans.back().series == l.series) {
      AirLayer& a = spans.back();
      const double d = a.bottom - a.top, e = l.bottom - l.top;
      a.ssa = d + e > 0.0 ? (a.ssa * d + l.ssa * e) / (d + e) : a.ssa;
      a.bottom = l.bottom;
    } else {
      spans.push_back(l);
    }
  }
  f.layers.swap(spans);
}

double incident_at(double surface_depth) {
  double g = esun[0] * std::exp(-surface_depth * secant_thetal_prsv(nalyr)) / std::numbers::pi;
  if (wcflg != 0) g *= 1.0 - fwc;
  return g;
}

// The untruncated moment chi_l of slot s as an expansion coefficient
// (2 l + 1) chi_l; 0 beyond the slot's last moment.
double full_coefficient(const pmt::CoefficientStore& store, int s, int l) {
  if (l > store.numordfullbetal(s)) return 0.0;
  return (2.0 * l + 1.0) * store.fullbetal(s, l);
}

// The run's own form: the scaled depths and albedos and the truncated series.
AirForm run_form(const pmt::CoefficientStore& store) {
  AirForm f;
  std::map<int, int> of_slot;
  const int lmax = std::min(maxlord, static_cast<int>(store.betal.ubound(2)));
  for (int k = 1; k <= nalyr; ++k) {
    const Pixel& p = alyr(k);
    auto it = of_slot.find(p.ipt);
    if (it == of_slot.end()) {
      std::vector<double> c(static_cast<size_t>(lmax + 1));
      for (int l = 0; l <= lmax; ++l) c[static_cast<size_t>(l)] = store.betal(p.ipt, l);
      it = of_slot.emplace(p.ipt, static_cast<int>(f.series.size())).first;
      f.series.push_back(std::move(c));
    }
    f.layers.push_back({p.tau_top, p.tau_bottom, p.ssa, it->second});
  }
  f.surface = oitau;
  f.incident = incident_at(oitau);
  merge_spans(f);
  return f;
}

// The air with the slots' untruncated moments: order `order` < 0 keeps the
// unscaled depths and albedos and the moments up to glint_series_cap; order
// N >= 0 truncates the moments by delta-M at N (forward-peak fraction
// f = chi_N, coefficients (2 l + 1)(chi_l - f) / (1 - f) for l < N) and
// scales the depths and albedos with f, the model of a run at N streams.
AirForm moment_form(const pmt::CoefficientStore& store, int order) {
  AirForm f;
  std::map<int, int> of_slot;
  std::vector<double> peak;
  double depth = alyr(1).tau_top;
  for (int k = 1; k <= nalyr; ++k) {
    const Pixel& p = alyr(k);
    auto it = of_slot.find(p.ipt);
    if (it == of_slot.end()) {
      const double chi =
          order >= 0 && order <= store.numordfullbetal(p.ipt) ? store.fullbetal(p.ipt, order) : 0.0;
      const double fp = chi > 0.0 && chi < 1.0 ? chi : 0.0;
      const int lmax = order >= 0 ? order - 1 : glint_series_cap;
      std::vector<double> c(static_cast<size_t>(std::max(lmax, 0) + 1), 0.0);
      for (int l = 0; l <= lmax; ++l)
        c[static_cast<size_t>(l)] =
            (full_coefficient(store, p.ipt, l) - (2.0 * l + 1.0) * fp) / (1.0 - fp);
      it = of_slot.emplace(p.ipt, static_cast<int>(f.series.size())).first;
      f.series.push_back(std::move(c));
      peak.push_back(fp);
    }
    // The unscaled thickness: the run scaled it by 1 - f w with its own
    // forward-peak fraction f.
    const double fr = store.ftrunc(p.ipt), w = lbdo_a_prsv(k);
    const double unscaled = (p.tau_bottom - p.tau_top) / (fr > 0.0 ? 1.0 - fr * w : 1.0);
    const double fp = peak[static_cast<size_t>(it->second)];
    const double s = 1.0 - fp * w;
    const double thickness = unscaled * s;
    f.layers.push_back({depth, depth + thickness, s > 0.0 ? (1.0 - fp) * w / s : 0.0, it->second});
    depth += thickness;
  }
  f.surface = depth;
  f.incident = incident_at(depth);
  merge_spans(f);
  return f;
}

// (1 / mu_v) times the integral over the depth t from a to b of
// exp(-(t - tau_d) / mu_v) exp(-(T - t) / mu): the share of the light that
// rises from the surface at T along mu, is scattered between a and b and
// reaches tau_d <= a along mu_v.
double layer_path(double tau_d, double surface, double a, double b, double mu_v, double mu) {
  const double s = 1.0 / mu_v - 1.0 / mu;
  const double d = b - a;
  const double x = s * d;
  const double integral = std::fabs(x) < 1e-12 ? d : -std::expm1(-x) / s;
  return std::exp(-(a - tau_d) / mu_v - (surface - a) / mu) * integral / mu_v;
}

// A detector's place in the layers: the layer (0-based) and the fraction
// of its depth above the detector, the same in every form.
struct Place {
  int layer = 0;
  double fraction = 0.0;
};

// The glint's first order in the view mu_v (functions P^l_m,0 sv) at the
// detector's place, in one form and on one rule: its Fourier components
// A_m, m = 0..mmax, with I(phi) = sum_m A_m cos(m phi).
std::vector<double> first_order(const AirForm& air, const GlintNodes& nodes, const Place& at,
                                double mu_v, const std::vector<double>& sv, int lmax, int mmax,
                                int orders) {
  // The longest series of the form bounds the sums.
  size_t longest = 1;
  for (const std::vector<double>& c : air.series) longest = std::max(longest, c.size());
  const int top = std::min(lmax, static_cast<int>(longest) - 1);
  const size_t own = static_cast<size_t>(at.layer);
  const double tau_d = air.top[own] + at.fraction * (air.bottom[own] - air.top[own]);
  std::vector<double> a(static_cast<size_t>(mmax + 1), 0.0);
  std::vector<double> weight(air.series.size()), beta(static_cast<size_t>(lmax + 1));
  for (size_t q = 0; q < nodes.mu.size(); ++q) {
    std::fill(weight.begin(), weight.end(), 0.0);
    for (const AirLayer& l : air.layers) {
      const double lo = std::max(l.top, tau_d);
      if (!(l.bottom > lo) || !(l.ssa > 0.0)) continue;
      weight[static_cast<size_t>(l.series)] +=
          0.5 * l.ssa * layer_path(tau_d, air.surface, lo, l.bottom, mu_v, nodes.mu[q]);
    }
    std::fill(beta.begin(), beta.end(), 0.0);
    for (size_t s = 0; s < air.series.size(); ++s) {
      if (weight[s] == 0.0) continue;
      const std::vector<double>& c = air.series[s];
      const size_t n = std::min(c.size(), beta.size());
      for (size_t l = 0; l < n; ++l) beta[l] += weight[s] * c[l];
    }
    const std::vector<double>& sq = *nodes.s[q];
    for (int m = 0; m <= mmax; ++m) {
      const size_t row = static_cast<size_t>(m * (lmax + 1));
      double p = 0.0;
      for (int l = m; l <= top; ++l)
        p += beta[static_cast<size_t>(l)] * sv[row + static_cast<size_t>(l)] * sq[row + static_cast<size_t>(l)];
      if (m > 0) p *= 2.0;
      a[static_cast<size_t>(m)] +=
          nodes.w[q] * nodes.k[q * static_cast<size_t>(orders) + static_cast<size_t>(m)] * p;
    }
  }
  for (double& v : a) v *= air.incident;
  return a;
}

// The fine rule's cosines and their functions P^l_m,0 depend on the sun and
// the sea's slopes only, the glint there on the water's index and the
// surface's switches too: both are kept for the next calls (the k points of
// a band, the bands of a run), the glint for as long as the run's own
// streams hold the same glint to the last bit.
struct FineKey {
  double mu0 = 0.0, sigmasq = 0.0, nre = 0.0, nim = 0.0;
  int mmax = 0, lmax = 0;
  bool operator==(const FineKey&) const = default;
};
struct KeptFine {
  bool rule_set = false, glint_set = false;
  FineKey key;
  std::vector<double> on_streams;
  std::vector<double> mu, w;
  std::vector<std::vector<double>> s;
  GlintNodes nodes;
};

const GlintNodes& fine_glint(double mu0, int lmax, int mmax) {
  static KeptFine kept;
  const FineKey key{mu0, sigmasq, nwre, nwim, mmax, lmax};
  std::vector<double> on_streams;
  for (int i = nqdad2 + 1; i <= nquada; ++i)
    for (int m = 0; m <= mmax; ++m) on_streams.push_back(sfres_refla(i, m)(1, 1));
  if (kept.glint_set && kept.key == key && kept.on_streams == on_streams) return kept.nodes;
  const bool same_rule = kept.rule_set && kept.key.mu0 == mu0 && kept.key.sigmasq == sigmasq &&
                         kept.key.mmax == mmax && kept.key.lmax == lmax;
  if (!same_rule) {
    kept = KeptFine{};
    direct_beam_fine_rule(mu0, kept.mu, kept.w);
    for (const double mu : kept.mu) kept.s.push_back(legendre_columns(lmax, mmax, mu));
    kept.rule_set = true;
  }
  kept.key = key;
  kept.on_streams = on_streams;
  kept.nodes = GlintNodes{};
  std::vector<std::vector<Matrix44>> comps(kept.mu.size());
  double peak = 0.0;
  for (size_t f = 0; f < kept.mu.size(); ++f) {
    direct_beam_reflection_at(mu0, kept.mu[f], comps[f]);
    peak = std::max(peak, std::fabs(comps[f][0](1, 1)));
  }
  for (size_t f = 0; f < kept.mu.size(); ++f) {
    if (!(std::fabs(comps[f][0](1, 1)) > glint_node_floor * peak)) continue;
    kept.nodes.mu.push_back(kept.mu[f]);
    kept.nodes.w.push_back(kept.w[f]);
    for (const Matrix44& c : comps[f]) kept.nodes.k.push_back(c(1, 1));
    kept.nodes.s.push_back(&kept.s[f]);
  }
  kept.glint_set = true;
  return kept.nodes;
}

// The glint at the up-going streams of g Gauss cosines per hemisphere: for
// the run's own count the matrices it took, for another count the same
// reflection at that count's cosines.
GlintNodes stream_glint(double mu0, int g, int lmax, int mmax) {
  GlintNodes n;
  std::vector<Matrix44> comps;
  if (2 * g + 2 == nquada) {
    for (int i = nqdad2 + 1; i <= nquada; ++i) {
      if (!(wta(i) > 0.0)) continue;
      comps.assign(static_cast<size_t>(mmax + 1), Matrix44{});
      for (int m = 0; m <= mmax; ++m) comps[static_cast<size_t>(m)] = sfres_refla(i, m);
      add_node(n, xja(i), wta(i), comps, lmax, mmax);
    }
    return n;
  }
  FArray<double, 1> x, w;
  vertical_gauss_streams(g, x, w);
  for (int i = g + 2; i <= 2 * g + 2; ++i) {
    if (!(w(i) > 0.0)) continue;
    direct_beam_reflection_at(mu0, x(i), comps);
    add_node(n, x(i), w(i), comps, lmax, mmax);
  }
  return n;
}

}  // namespace

void glint_check(const SolverCall& call, GlintReport& report) {
  report = GlintReport{};
  if (!(ocean != 0 && flato == 0) || osfrexp != 0 || deta == 0 || direct_beam_switch == 0 ||
      maxmord < 0 || nalyr < 1)
    return;
  const pmt::CoefficientStore& store = *call.coefficients;
  const int mmax = maxmord, orders = maxmord + 1;
  const int lmax = std::max({glint_series_cap, maxlord, glint_stream_limit});
  const int nmu = call.n_mu_out, nphi = call.n_phi_out;
  const size_t nd = static_cast<size_t>(call.ndet);
  auto intensity = [&](int d, int i, int k) {
    return call.dstokes[static_cast<size_t>(d - 1) +
                        nd * (static_cast<size_t>(i) +
                              static_cast<size_t>(nmu) * static_cast<size_t>(k))];
  };

  // The views judged: up-going, at the detectors above the surface, where
  // the run's intensity exceeds the floor of the largest at the level.
  struct View {
    int d = 0;
    Place at;
    double mu_v = 0.0;
    std::vector<double> sv, truth, light;  // truth and light per azimuth, 0 light: not judged
  };
  std::vector<View> views;
  for (int d = 1; d <= ndtaua; ++d) {
    const double tau_d = taudeta(d);
    if (!(tau_d < oitau)) continue;
    Place at;
    for (int k = 1; k <= nalyr; ++k)
      if (tau_d <= alyr(k).tau_bottom || k == nalyr) {
        const Pixel& p = alyr(k);
        at.layer = k - 1;
        const double t = p.tau_bottom - p.tau_top;
        at.fraction = t > 0.0 ? std::clamp((tau_d - p.tau_top) / t, 0.0, 1.0) : 0.0;
        break;
      }
    double largest = 0.0;
    for (int i = 0; i < nmu; ++i)
      for (int k = 0; k < nphi; ++k) largest = std::max(largest, intensity(d, i, k));
    for (int i = 0; i < nmu; ++i) {
      if (!(call.mu_out[i] > 0.0)) continue;
      View v;
      v.d = d;
      v.at = at;
      v.mu_v = call.mu_out[i];
      bool any = false;
      for (int k = 0; k < nphi; ++k) {
        const double l = intensity(d, i, k);
        v.light.push_back(l > glint_view_floor * largest ? l : 0.0);
        any = any || v.light.back() > 0.0;
      }
      if (any) views.push_back(std::move(v));
    }
  }
  if (views.empty()) return;

  const GlintNodes& fine = fine_glint(call.mu0, lmax, mmax);
  const AirForm truth = moment_form(store, -1);
  for (View& v : views) {
    v.sv = legendre_columns(lmax, mmax, v.mu_v);
    const std::vector<double> a = first_order(truth, fine, v.at, v.mu_v, v.sv, lmax, mmax, orders);
    for (int k = 0; k < nphi; ++k) {
      double s = 0.0;
      for (int m = 0; m <= mmax; ++m) s += a[static_cast<size_t>(m)] * std::cos(m * call.phi_out[k]);
      v.truth.push_back(s);
    }
  }

  // The largest share of the views in one form on one rule.
  auto worst = [&](const AirForm& air, const GlintNodes& nodes, GlintReport* where) {
    double largest = 0.0;
    for (const View& v : views) {
      const std::vector<double> a = first_order(air, nodes, v.at, v.mu_v, v.sv, lmax, mmax, orders);
      for (int k = 0; k < nphi; ++k) {
        if (!(v.light[static_cast<size_t>(k)] > 0.0)) continue;
        double s = 0.0;
        for (int m = 0; m <= mmax; ++m) s += a[static_cast<size_t>(m)] * std::cos(m * call.phi_out[k]);
        const double share = std::fabs(s - v.truth[static_cast<size_t>(k)]) / v.light[static_cast<size_t>(k)];
        if (share > largest) {
          largest = share;
          if (where != nullptr) {
            where->detector = v.d;
            where->mu = v.mu_v;
            where->phi = call.phi_out[k];
          }
        }
      }
    }
    return largest;
  };
  const int g_run = (nquada - 2) / 2;
  report.judged = true;
  report.limit = std::max(glint_stream_limit, nquada - 2);
  const GlintNodes run_streams = stream_glint(call.mu0, g_run, lmax, mmax);
  report.share = worst(run_form(store), run_streams, &report);
  if (!(report.share > glint_share_limit)) return;
  // The counts above the run's, each with its streams and the delta-M
  // model of its series, the model scaled by the factor by which it falls
  // short of the run's own share at the run's count.
  const double model_share = worst(moment_form(store, 2 * g_run), run_streams, nullptr);
  const double scale = model_share > 0.0 ? std::max(1.0, report.share / model_share) : 1.0;
  std::map<int, bool> holds;
  auto held = [&](int g) {
    auto it = holds.find(g);
    if (it == holds.end())
      it = holds
               .emplace(g, scale * worst(moment_form(store, 2 * g),
                                         stream_glint(call.mu0, g, lmax, mmax), nullptr) <=
                               glint_hold_share)
               .first;
    return it->second;
  };
  for (int g = g_run + 1; 2 * g <= report.limit; ++g) {
    bool all = true;
    for (int h = g; h < g + glint_hold_counts && 2 * h <= report.limit && all; ++h) all = held(h);
    if (all) {
      report.holding_streams = 2 * g;
      return;
    }
  }
}

}  // namespace vrt
