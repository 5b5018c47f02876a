#include "single_scattering/reflected_beam_single_scattering.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

#include "foundation/parallel_items.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/numutil.hpp"
#include "foundation/stokes_fresnel.hpp"
#include "single_scattering/exact_phase_matrix.hpp"
#include "state/rtutility.hpp"
#include "surface/glint_facets.hpp"
#include "surface/land_brdf.hpp"
#include "surface/snow_brdf.hpp"

namespace vrt {

namespace {

constexpr double pi = std::numbers::pi;
constexpr double four_pi = 4.0 * std::numbers::pi;

// The integral over one layer between the depths a < b of
// exp(-(t - t_ref) / mu_v - (T - t) / mu) dt / mu_v, for an up-going view
// (mu_v > 0) at the depth t_ref <= a and light rising from the surface at
// T >= b along mu > 0, from the two exponentials at each end: ev_a =
// exp(-(a - t_ref) / mu_v), eq_a = exp(-(T - a) / mu), and the same at b.
// Each factor is at most 1, so that a grazing mu overflows nothing.
double rising_path_up(double ev_a, double eq_a, double ev_b, double eq_b, double d, double mu_v,
                      double mu) {
  const double s = 1.0 / mu_v - 1.0 / mu;
  const double ea = ev_a * eq_a;
  const double x = s * d;
  if (std::fabs(x) < 1e-3) {
    const double integral = std::fabs(x) < 1e-300 ? d : -std::expm1(-x) / s;
    return ea * integral / mu_v;
  }
  return (ea - ev_b * eq_b) / s / mu_v;
}

// The same for a down-going view (cosine -mu_v, mu_v > 0) at the depth
// t_ref >= b of the light scattered between a and b: ev_b = exp(-(t_ref -
// b) / mu_v), eq_b = exp(-(T - b) / mu), and the layer's transmissions
// tv = exp(-d / mu_v), tq = exp(-d / mu).
double rising_path_down(double ev_b, double eq_b, double tv, double tq, double d, double mu_v,
                        double mu) {
  const double r = 1.0 / mu_v + 1.0 / mu;
  const double x = r * d;
  const double absorbed = x < 1e-3 ? -std::expm1(-x) : 1.0 - tv * tq;
  return ev_b * eq_b * absorbed / r / mu_v;
}

// Whether detector d is the first of the detectors 1..d on its layer
// boundary: a boundary shared by several detectors receives the term once.
bool first_on_boundary(const FArray<int, 1>& boundary, int d) {
  for (int e = 1; e < d; ++e)
    if (boundary(e) == boundary(d)) return false;
  return true;
}

}  // namespace

std::vector<ReflectedNode> ground_reflected_nodes(double mu0, int ncos, int naz) {
  using namespace rtutility;
  std::vector<ReflectedNode> nodes;
  if (!brdf_bottom() || ncos <= 0 || naz <= 0) return nodes;
  std::vector<double> x(static_cast<std::size_t>(ncos)), w(static_cast<std::size_t>(ncos));
  gauss_legendre(0.0, 1.0, x.data(), w.data(), ncos);
  // The direct beam's irradiance at the ground, along the unscaled slant
  // path; in scalar mode the beam is unpolarised and only I is reflected.
  const double incident = std::exp(-totaltau_prsv * secant_thetal_prsv(nalyr)) / pi;
  Array4 sun;
  if (scl != 0)
    sun.s[0] = esun[0];
  else
    for (int c = 0; c < 4; ++c) sun.s[c] = esun[static_cast<std::size_t>(c)];
  const double dphi = 2.0 * pi / naz;
  nodes.reserve(static_cast<std::size_t>(ncos) * static_cast<std::size_t>(naz));
  const snowbrdf::SnowTables* snow = snowbrdf::fsnowbrdf != 0 ? &snowbrdf::snow_tables() : nullptr;
  snowbrdf::SnowGrid snow_grid;  // the snow's anisotropy for the sun, formed at the first node
  for (int i = 0; i < ncos; ++i)
    for (int j = 0; j < naz; ++j) {
      const double mu = x[static_cast<std::size_t>(i)];
      const double phi = (j + 0.5) * dphi;
      Matrix44 m;
      if (pbrdf != 0)
        pbrdm_land(mu0, 0.0, mu, phi, m);
      else if (snowbrdf::fsnowbrdf != 0)
        snowbrdf::pbrdm_snow(*snow, snow_grid, alyr(1).wavelength, mu0, 0.0, mu, phi, m, glbdo);
      else
        pbrdm_rossli(mu0, 0.0, mu, phi, m);
      Array4 l = m * sun;
      if (scl != 0) l = Array4{{l.s[0], 0.0, 0.0, 0.0}};
      const double share = incident * w[static_cast<std::size_t>(i)] * dphi;
      for (double& v : l.s) v *= share;
      nodes.push_back({mu, phi, l});
    }
  return nodes;
}

std::vector<ReflectedNode> glint_reflected_nodes(double mu0) {
  using namespace rtutility;
  std::vector<ReflectedNode> nodes;
  const std::vector<GlintFacet> facets = glint_facets(mu0);
  if (facets.empty()) return nodes;
  double incident = std::exp(-oitau_prsv * secant_thetal_prsv(nalyr)) / pi;
  if (wcflg != 0) incident *= 1.0 - fwc;
  Array4 sun;
  if (scl != 0)
    sun.s[0] = esun[0] * incident;
  else
    for (int c = 0; c < 4; ++c) sun.s[c] = esun[static_cast<std::size_t>(c)] * incident;
  nodes.reserve(facets.size());
  for (const GlintFacet& f : facets) {
    Array4 l = f.kernel * sun;
    if (scl != 0) l = Array4{{l.s[0], 0.0, 0.0, 0.0}};
    nodes.push_back({f.mu, f.phi, l});
  }
  return nodes;
}

void add_reflected_beam_single_scattering(const phase_matrix_truncation::CoefficientStore& store,
                                          const std::vector<ReflectedNode>& nodes, int nmu,
                                          const double* mu, int nphi, const double* phi,
                                          FArray<Array4, 3>& out, FArray<Array4, 3>* out2) {
  using namespace rtutility;
  if (ndtaua <= 0 || nalyr < 1 || nmu <= 0 || nphi <= 0 || nodes.empty()) return;
  using Node = ReflectedNode;

  // The slots of the layers, each once with its prepared table, and per
  // layer its slot's index, its albedo and its depths before the scaling.
  constexpr int elements[6][2] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {1, 2}, {3, 4}};
  const PhaseSlotTable table = slot_table(store);
  std::vector<int> slots;
  std::vector<PreparedSlot> prepared;
  std::vector<std::size_t> of_layer(static_cast<std::size_t>(nalyr));
  std::vector<double> albedo(static_cast<std::size_t>(nalyr));
  std::vector<double> top(static_cast<std::size_t>(nalyr)), bottom(static_cast<std::size_t>(nalyr));
  double depth = alyr(1).tau_top;
  for (int i = 1; i <= nalyr; ++i) {
    const int s = alyr(i).ipt;
    auto it = std::find(slots.begin(), slots.end(), s);
    if (it == slots.end()) {
      it = slots.insert(slots.end(), s);
      prepared.emplace_back(table, s, 6, elements);
    }
    of_layer[static_cast<std::size_t>(i - 1)] = static_cast<std::size_t>(it - slots.begin());
    // The unscaled layer: the scaling took its thickness times 1 - f omega
    // and its albedo to (1 - f) omega / (1 - f omega).
    const double w = lbdo_a_prsv(i), f = store.ftrunc(s);
    const double thickness = (alyr(i).tau_bottom - alyr(i).tau_top) / (f > 0.0 ? 1.0 - f * w : 1.0);
    albedo[static_cast<std::size_t>(i - 1)] = w;
    top[static_cast<std::size_t>(i - 1)] = depth;
    depth += thickness;
    bottom[static_cast<std::size_t>(i - 1)] = depth;
  }
  const double surface = depth;

  std::vector<int> boundaries;
  for (int d = 1; d <= ndtaua; ++d)
    if (first_on_boundary(indxdeta_sngscat, d)) boundaries.push_back(indxdeta_sngscat(d));

  // Slots whose tables share their scattering angles share the search for
  // a cosine's interval.
  std::vector<std::size_t> group(prepared.size());
  for (std::size_t k = 0; k < prepared.size(); ++k) {
    group[k] = k;
    for (std::size_t j = 0; j < k; ++j)
      if (group[j] == j && prepared[j].same_angles(prepared[k])) {
        group[k] = j;
        break;
      }
  }

  const std::size_t ns = slots.size(), nq = nodes.size(), nb = boundaries.size();
  // Per node: exp(-(T - depth) / mu) at the layer ends 0..nalyr (the top of
  // layer i at i - 1, its bottom at i), each layer's transmission along the
  // node, and the cosine and sine of its azimuth.
  const std::size_t ends = static_cast<std::size_t>(nalyr + 1);
  std::vector<double> rise(nq * ends), through(nq * static_cast<std::size_t>(nalyr));
  std::vector<double> cos_node(nq), sin_node(nq);
  for (std::size_t q = 0; q < nq; ++q) {
    const double m = nodes[q].mu;
    rise[q * ends] = std::exp(-(surface - top[0]) / m);
    for (int i = 1; i <= nalyr; ++i) {
      const std::size_t li = static_cast<std::size_t>(i - 1);
      rise[q * ends + li + 1] = std::exp(-(surface - bottom[li]) / m);
      through[q * static_cast<std::size_t>(nalyr) + li] = std::exp(-(bottom[li] - top[li]) / m);
    }
    cos_node[q] = std::cos(nodes[q].phi);
    sin_node[q] = std::sin(nodes[q].phi);
  }
  const double work = static_cast<double>(nmu) * static_cast<double>(nq) *
                      (static_cast<double>(nb) * static_cast<double>(nalyr) +
                       40.0 * nphi * (static_cast<double>(ns) + 4.0 * static_cast<double>(nb)));
  // One view cosine an item: the phase matrices and the rotations of a
  // node and a view are the same at every boundary, which only weighs
  // them with its own paths.
  for_each_item(nmu, true, work, [&](long item) {
    const int k = static_cast<int>(item) + 1;
    const double u = mu[k - 1];
    if (u == 0.0) return;
    // Per boundary and node the path weight of every slot: the layers
    // between the boundary and the ground for an up-going view, those above
    // the boundary for a down-going one.
    std::vector<double> weight(nb * nq * ns, 0.0);
    std::vector<char> reached(nb * nq, 0);
    const double uv = std::fabs(u);
    // Along the view: exp(-|depth - t_ref| / mu_v) at the layer ends, per
    // boundary, and each layer's transmission.
    std::vector<double> ev_top(static_cast<std::size_t>(nalyr)), ev_bottom(static_cast<std::size_t>(nalyr));
    std::vector<double> tv(static_cast<std::size_t>(nalyr));
    for (int i = 1; i <= nalyr; ++i) {
      const std::size_t li = static_cast<std::size_t>(i - 1);
      tv[li] = std::exp(-(bottom[li] - top[li]) / uv);
    }
    for (std::size_t e = 0; e < nb; ++e) {
      const int b = boundaries[e];
      const double t_ref = b == 0 ? alyr(1).tau_top : bottom[static_cast<std::size_t>(b - 1)];
      const int first = u > 0.0 ? b + 1 : 1, last = u > 0.0 ? nalyr : b;
      for (int i = first; i <= last; ++i) {
        const std::size_t li = static_cast<std::size_t>(i - 1);
        ev_top[li] = std::exp(-std::fabs(top[li] - t_ref) / uv);
        ev_bottom[li] = std::exp(-std::fabs(t_ref - bottom[li]) / uv);
      }
      for (std::size_t q = 0; q < nq; ++q) {
        const double* eq = rise.data() + q * static_cast<std::size_t>(nalyr + 1);
        const double* tq = through.data() + q * static_cast<std::size_t>(nalyr);
        for (int i = first; i <= last; ++i) {
          const std::size_t li = static_cast<std::size_t>(i - 1);
          const double ta = top[li], tb = bottom[li];
          const double a = albedo[li];
          if (!(a > 0.0) || !(tb > ta)) continue;
          const double path =
              u > 0.0 ? rising_path_up(ev_top[li], eq[li], ev_bottom[li], eq[li + 1], tb - ta, uv,
                                       nodes[q].mu)
                      : rising_path_down(ev_bottom[li], eq[li + 1], tv[li], tq[li], tb - ta, uv,
                                         nodes[q].mu);
          weight[(e * nq + q) * ns + of_layer[li]] += a * path;
          reached[e * nq + q] = 1;
        }
      }
    }
    const double su = std::sqrt(std::max(0.0, 1.0 - u * u));
    std::vector<double> values(ns * 6);
    std::vector<int> intervals(ns);
    std::vector<Array4> sums(nb);
    for (int j = 1; j <= nphi; ++j) {
      const double pv = phi[j - 1];
      const double cv = std::cos(pv), sv = std::sin(pv);
      std::fill(sums.begin(), sums.end(), Array4{});
      for (std::size_t q = 0; q < nq; ++q) {
        const Node& n = nodes[q];
        bool any = false;
        for (std::size_t e = 0; e < nb && !any; ++e) any = reached[e * nq + q] != 0;
        if (!any) continue;
        const double sq = std::sqrt(std::max(0.0, 1.0 - n.mu * n.mu));
        // cos(pv - phi) of the node's and the view's azimuths
        const double c_dphi = cv * cos_node[q] + sv * sin_node[q];
        const double x = sq * su * c_dphi + n.mu * u;
        for (std::size_t s = 0; s < ns; ++s) {
          intervals[s] = group[s] == s ? prepared[s].interval(x) : intervals[group[s]];
          prepared[s].values_in(intervals[s], x, values.data() + 6 * s);
        }
        double phi1 = n.phi, phi2 = pv;
        Matrix44 r1, r2;
        rmatrix(sq * cos_node[q], sq * sin_node[q], n.mu, phi1, su * cv, su * sv, u, phi2, r1, r2);
        Array4 g = n.radiance;  // into the frame of the exact matrix
        g.s[2] = -g.s[2];
        g.s[3] = -g.s[3];
        const Array4 rg = r1 * g;
        for (std::size_t e = 0; e < nb; ++e) {
          if (reached[e * nq + q] == 0) continue;
          // The scattering-plane matrix of the path-weighted slots, then
          // the rotation into the view's meridian plane.
          double f[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
          const double* w = weight.data() + (e * nq + q) * ns;
          for (std::size_t s = 0; s < ns; ++s) {
            if (w[s] == 0.0) continue;
            for (int c = 0; c < 6; ++c) f[c] += w[s] * values[6 * s + static_cast<std::size_t>(c)];
          }
          Matrix44 fm;
          fm(1, 1) = f[0];
          fm(2, 2) = f[1];
          fm(3, 3) = f[2];
          fm(4, 4) = f[3];
          fm(1, 2) = f[4];
          fm(2, 1) = f[4];
          fm(3, 4) = f[5];
          fm(4, 3) = -f[5];
          const Array4 y = r2 * (fm * rg);
          for (int c = 0; c < 4; ++c) sums[e].s[c] += y.s[c];
        }
      }
      for (std::size_t e = 0; e < nb; ++e) {
        Array4 sum = sums[e];
        sum.s[2] = -sum.s[2];
        sum.s[3] = -sum.s[3];
        for (double& v : sum.s) v /= four_pi;
        if (scl != 0) sum.s[1] = sum.s[2] = sum.s[3] = 0.0;
        const int b = boundaries[e];
        for (int c = 0; c < 4; ++c) {
          out(k, b, j).s[c] += sum.s[c];
          if (out2 != nullptr) (*out2)(k, b, j).s[c] += sum.s[c];
        }
      }
    }
  });
}

}  // namespace vrt
