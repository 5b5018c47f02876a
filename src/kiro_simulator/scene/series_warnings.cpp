#include "scene/series_warnings.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>

#include "foundation/fortran_format.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "state/stream_layout.hpp"

namespace vrt {

namespace pmt = phase_matrix_truncation;

namespace {

OceanSeriesRecord record;

// A number in fixed format without its leading blanks.
std::string fixed(double v, int decimals) {
  const std::string t = fmt_f(v, 24, decimals);
  return t.substr(t.find_first_not_of(' '));
}

// The ocean streams of a run with na atmosphere and no ocean streams under
// water of real index n.
void ocean_streams_of(int na, int no, double n, FArray<double, 1>& x, FArray<double, 1>& w) {
  FArray<double, 1> xa("xa"), wa("wa");
  vertical_gauss_streams((na - 2) / 2, xa, wa);
  refracted_ocean_streams(xa, wa, na, no, n, x, w);
}

// The streams of non-zero weight and the Legendre polynomials P_0..P_L at
// their cosines (L + 1 values per stream).
struct WeightedStreams {
  std::vector<double> x, w, p;
  WeightedStreams(const FArray<double, 1>& xs, const FArray<double, 1>& ws, int L) {
    const std::size_t nl = static_cast<std::size_t>(L) + 1;
    for (long i = 1; i <= xs.extent(1); ++i)
      if (ws(i) > 0.0) {
        x.push_back(xs(i));
        w.push_back(ws(i));
      }
    p.assign(x.size() * nl, 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) legendre(L, x[i], p.data() + i * nl);
  }
  static void legendre(int L, double u, double* pl) {
    pl[0] = 1.0;
    if (L >= 1) pl[1] = u;
    for (int l = 2; l <= L; ++l) pl[l] = ((2 * l - 1) * u * pl[l - 1] - (l - 1) * pl[l - 2]) / l;
  }
  // The azimuth-averaged phase function between two directions.
  static double phase(const double* beta, int L, const double* pa, const double* pb) {
    double v = 0.0;
    for (int l = 0; l <= L; ++l) v += beta[l] * pa[l] * pb[l];
    return v;
  }
};

// Solves the dense system A v = b (n unknowns, A row by row) by Gaussian
// elimination with partial pivoting; A and b are overwritten, v left in b.
void solve_dense(std::vector<double>& a, std::vector<double>& b, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t piv = k;
    for (std::size_t i = k + 1; i < n; ++i)
      if (std::fabs(a[i * n + k]) > std::fabs(a[piv * n + k])) piv = i;
    if (piv != k) {
      for (std::size_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[piv * n + j]);
      std::swap(b[k], b[piv]);
    }
    for (std::size_t i = k + 1; i < n; ++i) {
      const double m = a[i * n + k] / a[k * n + k];
      for (std::size_t j = k; j < n; ++j) a[i * n + j] -= m * a[k * n + j];
      b[i] -= m * b[k];
    }
  }
  for (std::size_t k = n; k-- > 0;) {
    double s = b[k];
    for (std::size_t j = k + 1; j < n; ++j) s -= a[k * n + j] * b[j];
    b[k] = s / a[k * n + k];
  }
}

// One ocean layer: its slot and its scaled single-scattering albedo.
struct WaterLayer {
  int layer = 0, slot = 0;
  double albedo = 0.0;
};

// The largest error of the water's scattering of the refracted sun over
// its layers on the given ocean streams, with the layer where it lies and
// the discrete rate of its slot.
struct StreamError {
  double error = 0.0, rate = 1.0;
  WaterLayer at;
};

StreamError worst_stream_error(const std::vector<WaterLayer>& layers, int L, int na, int no,
                               double n_water, double mu_t) {
  FArray<double, 1> x("x"), w("w");
  ocean_streams_of(na, no, n_water, x, w);
  std::map<int, std::vector<double>> series;  // per slot
  std::map<int, double> rate;
  StreamError worst;
  for (const WaterLayer& y : layers) {
    auto it = series.find(y.slot);
    if (it == series.end()) {
      std::vector<double> beta(static_cast<std::size_t>(L) + 1);
      for (int l = 0; l <= L; ++l) beta[static_cast<std::size_t>(l)] = pmt::betal(y.slot, l);
      rate[y.slot] = discrete_scattering_eigenvalue(beta.data(), L, x, w);
      it = series.emplace(y.slot, std::move(beta)).first;
    }
    const double e = scattering_error_on_streams(it->second.data(), L, x, w, y.albedo, mu_t);
    if (std::fabs(e) > std::fabs(worst.error) || worst.at.layer == 0) {
      worst.error = e;
      worst.rate = rate[y.slot];
      worst.at = y;
    }
  }
  return worst;
}

std::string warning_prefix(const std::string& run_name) { return " WARNING: " + run_name + ": "; }

}  // namespace

OceanSeriesRecord& ocean_series_record() { return record; }

double discrete_scattering_eigenvalue(const double* beta, int L, const FArray<double, 1>& x,
                                      const FArray<double, 1>& w) {
  // The symmetric form S = W^1/2 M W^-1/2 of the scattering, whose
  // eigenvalues are those of M.
  const WeightedStreams st(x, w, L);
  const std::size_t n = st.x.size(), nl = static_cast<std::size_t>(L) + 1;
  std::vector<double> s(n * n), sw(n);
  for (std::size_t i = 0; i < n; ++i) sw[i] = std::sqrt(st.w[i]);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      s[i * n + j] = 0.5 * sw[i] * sw[j] *
                     WeightedStreams::phase(beta, L, st.p.data() + i * nl, st.p.data() + j * nl);
  // Power iteration from the isotropic field, with the Rayleigh quotient.
  std::vector<double> v(sw), u(n);
  double lambda = 0.0;
  for (int it = 0; it < 20000; ++it) {
    double norm = 0.0, q = 0.0, vv = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double t = 0.0;
      for (std::size_t j = 0; j < n; ++j) t += s[i * n + j] * v[j];
      u[i] = t;
      norm += t * t;
      q += t * v[i];
      vv += v[i] * v[i];
    }
    const double next = q / vv;
    norm = std::sqrt(norm);
    if (!(norm > 0.0)) return 0.0;
    for (std::size_t i = 0; i < n; ++i) v[i] = u[i] / norm;
    if (it > 0 && std::fabs(next - lambda) <= 1e-14 * std::fabs(next)) return next;
    lambda = next;
  }
  return lambda;
}

double scattering_error_on_streams(const double* beta, int L, const FArray<double, 1>& x,
                                   const FArray<double, 1>& w, double albedo, double mu_t) {
  if (albedo * discrete_scattering_eigenvalue(beta, L, x, w) >= 1.0)
    return std::numeric_limits<double>::infinity();
  const WeightedStreams st(x, w, L);
  const std::size_t n = st.x.size(), nl = static_cast<std::size_t>(L) + 1;
  std::vector<double> pt(nl);
  WeightedStreams::legendre(L, mu_t, pt.data());
  // (I - a M) v = u1: v is the radiance of all orders on the streams.
  std::vector<double> a(n * n), v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double* pi = st.p.data() + i * nl;
    v[i] = 0.5 * WeightedStreams::phase(beta, L, pi, pt.data());
    for (std::size_t j = 0; j < n; ++j)
      a[i * n + j] = (i == j ? 1.0 : 0.0) -
                     albedo * 0.5 * st.w[j] *
                         WeightedStreams::phase(beta, L, pi, st.p.data() + j * nl);
  }
  solve_dense(a, v, n);
  double energy = 0.0;
  for (std::size_t i = 0; i < n; ++i) energy += st.w[i] * v[i];
  return (1.0 - albedo) * energy - 1.0;
}

std::vector<std::string> ocean_series_warnings(const RecordTable& sosi,
                                               const FArray<int, 1>& nscatang,
                                               const FArray<double, 3>& phmx, int natm, int nocean,
                                               int nquada, int nquado, int maxlord, double mu0,
                                               const std::string& run_name) {
  std::vector<std::string> lines;
  const OceanSeriesRecord& r = record;
  if (r.slot.empty() || nocean < 1) return lines;

  // 1. The series that misses its table's backscattering fraction most.
  std::size_t worst = r.slot.size();
  for (std::size_t k = 0; k < r.slot.size(); ++k) {
    const double miss = std::fabs(r.check[k].backscatter_miss());
    if (miss > particle_setup::backscatter_tolerance &&
        (worst == r.slot.size() || miss > std::fabs(r.check[worst].backscatter_miss())))
      worst = k;
  }
  if (worst < r.slot.size()) {
    const int s = r.slot[worst];
    const particle_setup::SeriesCheck& c = r.check[worst];
    const int n = nscatang(s);
    std::vector<double> ang(static_cast<std::size_t>(n)), p11(static_cast<std::size_t>(n));
    for (int a = 1; a <= n; ++a) {
      ang[static_cast<std::size_t>(a - 1)] = phmx(s, a, 1);
      p11[static_cast<std::size_t>(a - 1)] = phmx(s, a, 2);
    }
    const int limit = particle_setup::holding_order_limit(maxlord);
    const int hold =
        particle_setup::order_holding_backscatter(n, ang.data(), p11.data(), maxlord, 2, limit);
    lines.push_back(
        warning_prefix(run_name) + "OCEAN SLOT " + std::to_string(s) +
        ": ITS PHASE-FUNCTION SERIES OF ORDER " + std::to_string(maxlord) +
        " GIVES THE BACKSCATTERING FRACTION " + fixed(c.b_series, 5) + ", ITS TABLE " +
        fixed(c.b_table, 5) + " (" + fixed(100.0 * c.backscatter_miss(), 2) + " %); " +
        (hold > 0 ? std::to_string(hold) +
                        " ATMOSPHERE STREAMS (THE EXPANSION ORDER) HOLD IT WITHIN 1 %"
                  : "NO STREAM COUNT UP TO " + std::to_string(limit) + " HOLDS IT WITHIN 1 %"));
  }

  // 2. The ocean streams' discrete scattering, layer by layer: the water's
  // rows follow the sea-surface row (column 3 the water's index) and its
  // detector row; column 3 of a layer row is its unscaled albedo.
  const double n_water = sosi(natm + 4, 3);
  std::vector<WaterLayer> layers;
  for (int i = 1; i <= nocean; ++i) {
    const int row = natm + 5 + i;
    const int s = static_cast<int>(sosi(row, 1));
    if (s < 1 || s > pmt::ftrunc.extent(1)) continue;
    const double omega = sosi(row, 3), f = pmt::ftrunc(s);
    if (!(omega > 0.0)) continue;
    layers.push_back({i, s, (1.0 - f) * omega / (1.0 - f * omega)});
  }
  if (layers.empty() || !(n_water > 1.0)) return lines;
  // The sun refracted into the water.
  const double s0 = std::sqrt(std::max(0.0, 1.0 - mu0 * mu0)) / n_water;
  const double mu_t = std::sqrt(1.0 - s0 * s0);
  const StreamError e = worst_stream_error(layers, maxlord, nquada, nquado, n_water, mu_t);
  if (!(std::fabs(e.error) > stream_error_tolerance)) return lines;
  const int limit = std::max(64, 4 * nquado);
  int hold = 0;
  for (int no = nquado + 2; no <= limit && hold == 0; no += 2)
    if (std::fabs(worst_stream_error(layers, maxlord, nquada, no, n_water, mu_t).error) <= 0.01)
      hold = no;
  const double gain = e.rate - 1.0;
  std::string effect =
      std::isfinite(e.error)
          ? "THE SUN'S LIGHT SCATTERED IN THE WATER, ALL ORDERS SUMMED, COMES OUT " +
                fixed(100.0 * std::fabs(e.error), 1) + (e.error > 0.0 ? " % TOO HIGH" : " % TOO LOW")
          : "THE WATER'S ORDERS OF SCATTERING GROW WITHOUT BOUND";
  lines.push_back(warning_prefix(run_name) + "OCEAN SLOT " + std::to_string(e.at.slot) + " (LAYER " +
                  std::to_string(e.at.layer) + "): ON " + std::to_string(nquado) +
                  " OCEAN STREAMS ITS SERIES SCATTERS " + fixed(100.0 * std::fabs(gain), 2) +
                  (gain > 0.0 ? " % MORE" : " % LESS") +
                  " LIGHT THAN IT RECEIVES; AT THE LAYER'S SCALED SINGLE-SCATTERING ALBEDO " +
                  fixed(e.at.albedo, 4) + " " + effect + "; " +
                  (hold > 0 ? std::to_string(hold) + " OCEAN STREAMS HOLD IT WITHIN 1 %"
                            : "NO OCEAN STREAM COUNT UP TO " + std::to_string(limit) +
                                  " HOLDS IT WITHIN 1 % UNDER " + std::to_string(nquada) +
                                  " ATMOSPHERE STREAMS"));
  return lines;
}

}  // namespace vrt
