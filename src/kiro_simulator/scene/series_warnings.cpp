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

// One ocean layer: its slot and its scaled single-scattering albedo.
struct WaterLayer {
  int layer = 0, slot = 0;
  double albedo = 0.0;
};

// The largest estimated error of the water's multiple scattering over its
// layers on the given ocean streams, with the layer where it lies and the
// discrete rate of its slot.
struct StreamError {
  double error = 0.0, rate = 1.0;
  WaterLayer at;
};

StreamError worst_stream_error(const std::vector<WaterLayer>& layers, int L, int na, int no,
                               double n_water) {
  FArray<double, 1> x("x"), w("w");
  ocean_streams_of(na, no, n_water, x, w);
  std::map<int, double> rate;  // per slot
  std::vector<double> beta(static_cast<std::size_t>(L) + 1);
  StreamError worst;
  for (const WaterLayer& y : layers) {
    auto it = rate.find(y.slot);
    if (it == rate.end()) {
      for (int l = 0; l <= L; ++l) beta[static_cast<std::size_t>(l)] = pmt::betal(y.slot, l);
      it = rate.emplace(y.slot, discrete_scattering_eigenvalue(beta.data(), L, x, w)).first;
    }
    const double e = multiple_scattering_error(y.albedo, it->second);
    if (std::fabs(e) > std::fabs(worst.error) || worst.at.layer == 0) {
      worst.error = e;
      worst.rate = it->second;
      worst.at = y;
    }
  }
  return worst;
}

std::string band_prefix(double band_nm) { return "WARNING: BAND " + fixed(band_nm, 2) + " NM: "; }

}  // namespace

OceanSeriesRecord& ocean_series_record() { return record; }

double discrete_scattering_eigenvalue(const double* beta, int L, const FArray<double, 1>& x,
                                      const FArray<double, 1>& w) {
  // The streams that carry weight, and the symmetric form
  // S = W^1/2 M W^-1/2 of the scattering, whose eigenvalues are those of M.
  std::vector<double> xs, sw;
  for (long i = 1; i <= x.extent(1); ++i)
    if (w(i) > 0.0) {
      xs.push_back(x(i));
      sw.push_back(std::sqrt(w(i)));
    }
  const std::size_t n = xs.size();
  const std::size_t nl = static_cast<std::size_t>(L) + 1;
  std::vector<double> p(n * nl);
  for (std::size_t i = 0; i < n; ++i) {
    double* pi = p.data() + i * nl;
    pi[0] = 1.0;
    if (L >= 1) pi[1] = xs[i];
    for (int l = 2; l <= L; ++l)
      pi[l] = ((2 * l - 1) * xs[i] * pi[l - 1] - (l - 1) * pi[l - 2]) / l;
  }
  std::vector<double> s(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double v = 0.0;
      for (std::size_t l = 0; l < nl; ++l) v += beta[l] * p[i * nl + l] * p[j * nl + l];
      s[i * n + j] = 0.5 * sw[i] * sw[j] * v;
    }
  // Power iteration from the isotropic field, with the Rayleigh quotient.
  std::vector<double> v(sw), u(n);
  double lambda = 0.0;
  for (int it = 0; it < 20000; ++it) {
    double norm = 0.0, q = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double t = 0.0;
      for (std::size_t j = 0; j < n; ++j) t += s[i * n + j] * v[j];
      u[i] = t;
      norm += t * t;
      q += t * v[i];
    }
    double vv = 0.0;
    for (double e : v) vv += e * e;
    const double next = q / vv;
    norm = std::sqrt(norm);
    if (!(norm > 0.0)) return 0.0;
    for (std::size_t i = 0; i < n; ++i) v[i] = u[i] / norm;
    if (it > 0 && std::fabs(next - lambda) <= 1e-14 * std::fabs(next)) return next;
    lambda = next;
  }
  return lambda;
}

double multiple_scattering_error(double albedo, double rate) {
  const double d = 1.0 - albedo * rate;
  if (!(d > 0.0)) return std::numeric_limits<double>::infinity();
  return albedo * (rate - 1.0) / d;
}

std::vector<std::string> ocean_series_warnings(const RecordTable& sosi,
                                               const FArray<int, 1>& nscatang,
                                               const FArray<double, 3>& phmx, int natm, int nocean,
                                               int nquada, int nquado, int maxlord,
                                               double band_nm) {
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
        band_prefix(band_nm) + "OCEAN SLOT " + std::to_string(s) +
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
  const StreamError e = worst_stream_error(layers, maxlord, nquada, nquado, n_water);
  if (!(std::fabs(e.error) > stream_error_tolerance)) return lines;
  const int limit = std::max(64, 4 * nquado);
  int hold = 0;
  for (int no = nquado + 2; no <= limit && hold == 0; no += 2)
    if (std::fabs(worst_stream_error(layers, maxlord, nquada, no, n_water).error) <= 0.01) hold = no;
  const double gain = e.rate - 1.0;
  std::string effect =
      std::isfinite(e.error)
          ? "THIS CAN CHANGE THE LIGHT SCATTERED MANY TIMES IN THE WATER BY UP TO ABOUT " +
                fixed(100.0 * e.error, 0) + " %"
          : "THE WATER'S MULTIPLE SCATTERING GAINS LIGHT AT EVERY ORDER";
  lines.push_back(band_prefix(band_nm) + "OCEAN SLOT " + std::to_string(e.at.slot) + " (LAYER " +
                  std::to_string(e.at.layer) + "): ON " + std::to_string(nquado) +
                  " OCEAN STREAMS ITS SERIES SCATTERS " + fixed(100.0 * std::fabs(gain), 2) +
                  (gain > 0.0 ? " % MORE" : " % LESS") +
                  " LIGHT THAN IT RECEIVES; AT THE LAYER'S SCALED SINGLE-SCATTERING ALBEDO " +
                  fixed(e.at.albedo, 4) + " " + effect + "; " +
                  (hold > 0 ? std::to_string(hold) + " OCEAN STREAMS HOLD IT WITHIN 1 %"
                            : "NO OCEAN STREAM COUNT UP TO " + std::to_string(limit) +
                                  " HOLDS IT WITHIN 1 %"));
  return lines;
}

}  // namespace vrt
