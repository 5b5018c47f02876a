#include "scene/series_warnings.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>

#include "foundation/fortran_format.hpp"
#include "foundation/numutil.hpp"
#include "foundation/phase_renormalisation.hpp"
#include "foundation/stokes_fresnel.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "state/rtutility.hpp"
#include "state/stream_layout.hpp"
#include "surface/rough_sea.hpp"

namespace vrt {

namespace pmt = phase_matrix_truncation;

namespace {

// A number in fixed format without its leading blanks.
std::string fixed(double v, int decimals) {
  const std::string t = fmt_f(v, 24, decimals);
  return t.substr(t.find_first_not_of(' '));
}

// The ocean streams of a run of a atmosphere and o ocean streams, as the
// input gives them, under water of real index n: the solver adds the two
// vertical streams to each and raises an odd excess o - a by one.
void ocean_streams_of(int a, int o, double n, FArray<double, 1>& x, FArray<double, 1>& w) {
  FArray<double, 1> xa("xa"), wa("wa");
  vertical_gauss_streams(a / 2, xa, wa);
  refracted_ocean_streams(xa, wa, a + 2, a + 2 + even_excess(a, o), n, x, w);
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
  // The discrete phase function between the streams, p(i, j) = P(i <- j)
  // row by row, with the forward delta that makes it conserve the light it
  // scatters (as the solver corrects its components) when conserving.
  std::vector<double> matrix(const double* beta, int L, bool conserving, double edge) const {
    const std::size_t n = x.size(), nl = static_cast<std::size_t>(L) + 1;
    std::vector<double> m(n * n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) m[i * n + j] = phase(beta, L, p.data() + i * nl, p.data() + j * nl);
    if (conserving) {
      const int ni = static_cast<int>(n);
      apply_stream_correction(stream_correction(ni, x.data(), w.data(), m.data(), beta[0], edge), ni,
                              w.data(), m.data());
    }
    return m;
  }
  // The phase function from the direction of cosine mu into every stream,
  // with its forward delta when conserving.
  std::vector<double> column(const double* beta, int L, double mu, bool conserving,
                             double edge) const {
    const std::size_t n = x.size(), nl = static_cast<std::size_t>(L) + 1;
    std::vector<double> pm(nl), c(n);
    legendre(L, mu, pm.data());
    for (std::size_t i = 0; i < n; ++i) c[i] = phase(beta, L, p.data() + i * nl, pm.data());
    if (conserving)
      apply_direction_correction(
          direction_correction(static_cast<int>(n), x.data(), w.data(), c.data(), mu, beta[0], edge),
          c.data());
    return c;
  }
};

// One ocean layer: its slot and its scaled single-scattering albedo.
struct WaterLayer {
  int layer = 0, slot = 0;
  double albedo = 0.0;
};

// The water's layers as the check takes them: slot, scaled albedo, series
// and the subsurface reflectances on the reference streams.
struct LayerCase {
  WaterLayer y;
  std::vector<double> beta;
  SubsurfaceReflectances reference;
};

using ReflectanceCache = std::map<std::pair<int, double>, SubsurfaceReflectances>;

const SubsurfaceReflectances& cached_reflectances(ReflectanceCache& done, const WaterLayer& y,
                                                  const std::vector<double>& beta, int L,
                                                  const FArray<double, 1>& x,
                                                  const FArray<double, 1>& w,
                                                  const InWaterLight& light, double n_water) {
  const auto key = std::make_pair(y.slot, y.albedo);
  auto it = done.find(key);
  if (it == done.end())
    it = done.emplace(key, subsurface_reflectances(beta.data(), L, x, w, y.albedo, light, n_water))
             .first;
  return it->second;
}

std::vector<LayerCase> layer_cases(const pmt::CoefficientStore& coefficients,
                                   const std::vector<WaterLayer>& layers, int L, int a,
                                   double n_water, const InWaterLight& light) {
  FArray<double, 1> x("x"), w("w");
  ocean_streams_of(a, a + reference_ocean_excess(L), n_water, x, w);
  std::vector<LayerCase> cases;
  ReflectanceCache done;
  for (const WaterLayer& y : layers) {
    LayerCase c{y, std::vector<double>(static_cast<std::size_t>(L) + 1), {}};
    for (int l = 0; l <= L; ++l)
      c.beta[static_cast<std::size_t>(l)] = coefficients.betal(y.slot, l);
    c.reference = cached_reflectances(done, y, c.beta, L, x, w, light, n_water);
    cases.push_back(std::move(c));
  }
  return cases;
}

}  // namespace

double judged_reflectance_error(double value, double reference) {
  if (!std::isfinite(value) || !std::isfinite(reference)) return std::numeric_limits<double>::infinity();
  return (value - reference) / std::max(std::fabs(reference), subsurface_reflectance_floor);
}

namespace {

// The judged error of one illumination: of E_up/E_down, or of a radiance
// that leaves the water, whichever is larger. Both stream sets hold the
// same streams inside the cone (the refracted images of the atmosphere
// streams), the last of their up-going halves.
// With it, the cosine of that radiance (0 for E_up/E_down).
struct JudgedError {
  double error = 0.0, cosine = 0.0;
};
JudgedError reflectances_error(double ratio, const std::vector<double>& cone, double ratio_ref,
                               const std::vector<double>& cone_ref,
                               const std::vector<double>& cone_mu) {
  JudgedError e{judged_reflectance_error(ratio, ratio_ref), 0.0};
  if (cone.size() != cone_ref.size()) return {std::numeric_limits<double>::infinity(), 0.0};
  for (std::size_t k = 0; k < cone.size() && std::isfinite(e.error); ++k) {
    const double c = judged_reflectance_error(cone[k], cone_ref[k]);
    if (!(std::fabs(c) <= std::fabs(e.error))) e = {c, cone_mu[k]};
  }
  return e;
}

// The error of a part of a light's reflectance against its reference, as
// a share of the reference of the whole light (judged against the floor
// where that is below it): what the part misses of the light the whole
// sends up.
double judged_part_error(double value, double reference, double whole) {
  if (!std::isfinite(value) || !std::isfinite(reference) || !std::isfinite(whole))
    return std::numeric_limits<double>::infinity();
  return (value - reference) / std::max(std::fabs(whole), subsurface_reflectance_floor);
}

// The sky round the sun: the judged error of the part of it that enters
// beyond the cone, as a share of all of it, of E_up and of every radiance
// that leaves the water.
JudgedError round_sun_error(const SubsurfaceReflectances& r, const SubsurfaceReflectances& ref) {
  JudgedError e{judged_part_error(r.round_sun, ref.round_sun, ref.round_sun_whole), 0.0};
  if (r.round_sun_cone.size() != ref.round_sun_cone.size() ||
      ref.round_sun_whole_cone.size() != ref.round_sun_cone.size() ||
      r.cone_mu.size() != r.round_sun_cone.size())
    return {std::numeric_limits<double>::infinity(), 0.0};
  for (std::size_t k = 0; k < r.round_sun_cone.size() && std::isfinite(e.error); ++k) {
    const double c =
        judged_part_error(r.round_sun_cone[k], ref.round_sun_cone[k], ref.round_sun_whole_cone[k]);
    if (!(std::fabs(c) <= std::fabs(e.error))) e = {c, r.cone_mu[k]};
  }
  return e;
}

// The largest judged error of the subsurface reflectances over the water's
// layers and the illuminations (the sun, an even sky and, over a rough
// sea, the sky round the sun) on the ocean streams of a run of a
// atmosphere and o ocean streams, against the reference streams, with the
// layer and the illumination where it lies.
struct StreamError {
  double error = 0.0;
  WaterLayer at;
  int light = 0;  // 0 the sun, 1 an even sky, 2 the sky round the sun
  double cosine = 0.0;  // of the radiance where it lies, 0 for E_up/E_down
};

// The light under which an error lies, and the radiance it lies in where
// it is not E_up/E_down itself: "UNDER THE SUN (IN THE RADIANCE IT SENDS UP
// AT COSINE 0.912) ".
std::string light_text(const StreamError& e) {
  return std::string(e.light == 1   ? "UNDER AN EVEN SKY "
                     : e.light == 2 ? "UNDER THE SKY ROUND THE SUN "
                                    : "UNDER THE SUN ") +
         (e.cosine > 0.0 ? "(IN THE RADIANCE IT SENDS UP AT COSINE " + fixed(e.cosine, 3) + ") "
                         : std::string());
}

StreamError worst_stream_error(const std::vector<LayerCase>& cases, int L, int a, int o,
                               double n_water, const InWaterLight& light) {
  FArray<double, 1> x("x"), w("w");
  ocean_streams_of(a, o, n_water, x, w);
  ReflectanceCache done;
  StreamError worst;
  for (const LayerCase& c : cases) {
    const SubsurfaceReflectances& r = cached_reflectances(done, c.y, c.beta, L, x, w, light, n_water);
    const int lights = std::isnan(c.reference.round_sun) ? 2 : 3;
    for (int light = 0; light < lights; ++light) {
      const JudgedError e =
          light == 1 ? reflectances_error(r.sky, r.sky_cone, c.reference.sky, c.reference.sky_cone, r.cone_mu)
          : light == 2
              ? round_sun_error(r, c.reference)
              : reflectances_error(r.sun, r.sun_cone, c.reference.sun, c.reference.sun_cone, r.cone_mu);
      if (std::fabs(e.error) > std::fabs(worst.error) || worst.at.layer == 0) {
        worst.error = e.error;
        worst.at = c.y;
        worst.light = light;
        worst.cosine = e.cosine;
      }
      if (!std::isfinite(e.error)) return worst;
    }
  }
  return worst;
}

std::string warning_prefix(const std::string& run_name) { return " WARNING: " + run_name + ": "; }

// A judged error as the log gives it: "COMES OUT 1.3 % TOO HIGH".
std::string error_text(double e) {
  return std::isfinite(e) ? "COMES OUT " + fixed(100.0 * std::fabs(e), 1) +
                                (e > 0.0 ? " % TOO HIGH" : " % TOO LOW")
                          : "GROWS WITHOUT BOUND";
}

}  // namespace

namespace {

// Row-major dense matrices of the half-range streams.
using Square = std::vector<double>;

Square product(const Square& a, const Square& b, std::size_t n) {
  Square c(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < n; ++k) {
      const double v = a[i * n + k];
      if (v == 0.0) continue;
      for (std::size_t j = 0; j < n; ++j) c[i * n + j] += v * b[k * n + j];
    }
  return c;
}

std::vector<double> apply(const Square& a, const std::vector<double>& x, std::size_t n) {
  std::vector<double> y(n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) y[i] += a[i * n + j] * x[j];
  return y;
}

// Solves a X = b for the m right-hand sides of b (n x m, row-major) by
// Gaussian elimination with partial pivoting; false when a is singular.
bool solve_columns(Square a, std::vector<double>& b, std::size_t n, std::size_t m) {
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t piv = k;
    for (std::size_t i = k + 1; i < n; ++i)
      if (std::fabs(a[i * n + k]) > std::fabs(a[piv * n + k])) piv = i;
    if (!(std::fabs(a[piv * n + k]) > 0.0)) return false;
    if (piv != k) {
      for (std::size_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[piv * n + j]);
      for (std::size_t j = 0; j < m; ++j) std::swap(b[k * m + j], b[piv * m + j]);
    }
    for (std::size_t i = k + 1; i < n; ++i) {
      const double f = a[i * n + k] / a[k * n + k];
      if (f == 0.0) continue;
      for (std::size_t j = k; j < n; ++j) a[i * n + j] -= f * a[k * n + j];
      for (std::size_t j = 0; j < m; ++j) b[i * m + j] -= f * b[k * m + j];
    }
  }
  for (std::size_t k = n; k-- > 0;)
    for (std::size_t j = 0; j < m; ++j) {
      double v = b[k * m + j];
      for (std::size_t i = k + 1; i < n; ++i) v -= a[k * n + i] * b[i * m + j];
      b[k * m + j] = v / a[k * n + k];
    }
  return true;
}

// I - a b.
Square one_minus(const Square& a, const Square& b, std::size_t n) {
  Square c = product(a, b, n);
  for (double& v : c) v = -v;
  for (std::size_t i = 0; i < n; ++i) c[i * n + i] += 1.0;
  return c;
}

}  // namespace

SubsurfaceReflectances subsurface_reflectances(const double* beta, int L,
                                               const FArray<double, 1>& x,
                                               const FArray<double, 1>& w, double albedo,
                                               double mu_t, double n_water, bool conserving) {
  InWaterLight light;
  light.mu_t = mu_t;
  return subsurface_reflectances(beta, L, x, w, albedo, light, n_water, conserving);
}

SubsurfaceReflectances subsurface_reflectances(const double* beta, int L,
                                               const FArray<double, 1>& x,
                                               const FArray<double, 1>& w, double albedo,
                                               const InWaterLight& light, double n_water,
                                               bool conserving) {
  constexpr double pi = 3.141592653589793;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  SubsurfaceReflectances broken;
  broken.sun = broken.sky = nan;
  const double mu_t = light.mu_t;
  const bool round_sun = static_cast<bool>(light.round_sun);
  const double above = std::fabs(light.mu0);
  if (round_sun && !(above > 0.0 && above <= 1.0)) return broken;
  // A deep layer that gains light (an albedo of 1 or more: the conserving
  // scattering returns all of it) has no reflectance.
  if (!(albedo >= 0.0 && albedo < 1.0)) return broken;
  const WeightedStreams st(x, w, L);
  const std::size_t n2 = st.x.size(), n = n2 / 2;
  if (n < 1 || 2 * n != n2) return broken;
  // The edge of the cone of the refracted sky, as the solver's correction
  // takes it.
  const double edge = cone_edge_cosine(n_water);
  const std::vector<double> pm = st.matrix(beta, L, conserving, edge);
  const std::vector<double> sun = st.column(beta, L, mu_t, conserving, edge);
  // The up-going stream k (cosine mu_k) sits at n + k, its mirror image, the
  // down-going stream of the same |cosine|, at n - 1 - k.
  std::vector<double> mu(n), wk(n);
  for (std::size_t k = 0; k < n; ++k) {
    mu[k] = st.x[n + k];
    wk[k] = st.w[n + k];
  }
  const double ms = std::fabs(mu_t);

  // A thin layer of optical thickness d: diffuse reflection and transmission
  // between the half-range streams (radiance to radiance), the sun's light
  // reflected and transmitted (radiance per unit flux of the beam), the
  // beam's own transmission.
  double d = std::ldexp(1.0, -20);
  Square r(n * n), t(n * n);
  std::vector<double> rs(n), ts(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double c = albedo * d / mu[k];
    for (std::size_t l = 0; l < n; ++l) {
      r[k * n + l] = c * 0.5 * wk[l] * pm[(n + k) * n2 + (n - 1 - l)];
      t[k * n + l] = c * 0.5 * wk[l] * pm[(n + k) * n2 + (n + l)];
    }
    t[k * n + k] += std::exp(-d / mu[k]);
    rs[k] = c * sun[n + k] / (4.0 * pi);
    ts[k] = c * sun[n - 1 - k] / (4.0 * pi);
  }
  double es = std::exp(-d / ms);
  // Doubling to a layer that is deep for the light: the diffusion length of
  // a scaled albedo below 1 is a few tens of optical depths at most.
  while (d < 8192.0) {
    const Square one = one_minus(r, r, n);
    std::vector<double> up = apply(r, ts, n);
    for (std::size_t k = 0; k < n; ++k) up[k] += rs[k] * es;
    // (I - R R)^-1 for the upward light between the two halves and for T.
    std::vector<double> rhs(n * (n + 1));
    for (std::size_t k = 0; k < n; ++k) {
      for (std::size_t l = 0; l < n; ++l) rhs[k * (n + 1) + l] = t[k * n + l];
      rhs[k * (n + 1) + n] = up[k];
    }
    if (!solve_columns(one, rhs, n, n + 1)) return broken;
    Square at(n * n);
    std::vector<double> u(n);
    for (std::size_t k = 0; k < n; ++k) {
      for (std::size_t l = 0; l < n; ++l) at[k * n + l] = rhs[k * (n + 1) + l];
      u[k] = rhs[k * (n + 1) + n];
    }
    const std::vector<double> tu = apply(t, u, n);
    std::vector<double> down = apply(r, u, n);
    for (std::size_t k = 0; k < n; ++k) down[k] += ts[k];
    const std::vector<double> td = apply(t, down, n);
    const Square rat = product(r, at, n);
    const Square r_next = product(t, rat, n);
    const Square t_next = product(t, at, n);
    for (std::size_t k = 0; k < n; ++k) {
      rs[k] += tu[k];
      ts[k] = td[k] + ts[k] * es;
    }
    for (std::size_t e = 0; e < n * n; ++e) r[e] += r_next[e];
    t = t_next;
    es *= es;
    d *= 2.0;
    for (double v : rs)
      if (!std::isfinite(v)) return broken;
  }
  // The sea surface above, seen from the water: Fresnel reflection of every
  // up-going stream, total beyond the cone of the refracted sky; and the
  // light of an isotropic sky that it lets into each down-going stream
  // (inside the cone only: the radiance of the sky times the Fresnel
  // transmittance from the air at the refracted angle; the factor n^2 of
  // the radiance cancels in the ratio).
  // The sky round the sun reaches every down-going stream its facets
  // refract it into (round), its part beyond the cone those beyond it
  // (beyond).
  std::vector<double> refl(n), sky(n, 0.0), round(n, 0.0), beyond(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    Matrix44 f;
    frsnl_r2(1.0 / n_water, 0.0, std::acos(mu[k]), f);
    refl[k] = f(1, 1);
    const double s_air = n_water * std::sqrt(std::max(0.0, 1.0 - mu[k] * mu[k]));
    if (s_air < 1.0) {
      frsnl_t2(n_water, 0.0, std::asin(s_air), f);
      sky[k] = f(1, 1);
    }
    if (round_sun) {
      round[k] = light.round_sun(-mu[k]);
      if (!(round[k] >= 0.0) || !std::isfinite(round[k])) return broken;
      if (!(s_air < 1.0)) beyond[k] = round[k];
    }
  }
  // The light just below the surface: u = R_deep (s u) + u_0 for either
  // illumination, u_0 the deep water's reflection of the sun's beam or of
  // the sky's radiance.
  Square a = r;
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t l = 0; l < n; ++l) a[k * n + l] = -a[k * n + l] * refl[l];
  for (std::size_t k = 0; k < n; ++k) a[k * n + k] += 1.0;
  const std::vector<double> sky_up = apply(r, sky, n);
  std::vector<double> u(2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    u[k * 2] = rs[k];
    u[k * 2 + 1] = sky_up[k];
  }
  if (!solve_columns(a, u, n, 2)) return broken;
  double up_sun = 0.0, down_sun = ms, up_sky = 0.0, down_sky = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double f = 2.0 * pi * wk[k] * mu[k];
    up_sun += f * u[k * 2];
    down_sun += f * refl[k] * u[k * 2];
    up_sky += f * u[k * 2 + 1];
    down_sky += f * (sky[k] + refl[k] * u[k * 2 + 1]);
  }
  SubsurfaceReflectances out;
  out.sun = up_sun / down_sun;
  out.sky = up_sky / down_sky;
  // The sky round the sun through the same deep water and surface, against
  // the irradiance it brings to the surface from above: column 0 its part
  // beyond the cone, column 1 all of it.
  std::vector<double> v;
  if (round_sun) {
    const std::vector<double> part = apply(r, beyond, n), whole = apply(r, round, n);
    v.resize(2 * n);
    for (std::size_t k = 0; k < n; ++k) {
      v[k * 2] = part[k];
      v[k * 2 + 1] = whole[k];
    }
    if (!solve_columns(std::move(a), v, n, 2)) return broken;
    double up = 0.0, up_whole = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const double f = 2.0 * pi * wk[k] * mu[k];
      up += f * v[k * 2];
      up_whole += f * v[k * 2 + 1];
    }
    out.round_sun = up / above;
    out.round_sun_whole = up_whole / above;
  }
  // The radiances that leave the water (the up-going streams inside the
  // cone), as pi L / E_down (the sky round the sun: over its irradiance
  // above).
  for (std::size_t k = 0; k < n; ++k)
    if (sky[k] > 0.0) {
      out.cone_mu.push_back(mu[k]);
      out.sun_cone.push_back(pi * u[k * 2] / down_sun);
      out.sky_cone.push_back(pi * u[k * 2 + 1] / down_sky);
      if (round_sun) {
        out.round_sun_cone.push_back(pi * v[k * 2] / above);
        out.round_sun_whole_cone.push_back(pi * v[k * 2 + 1] / above);
      }
    }
  return out;
}

namespace {

// The solver's sea-surface values that the facet kernels read, set for the
// life of the object and given back after: the check judges the light of
// a scene before the solver run sets them for itself.
class SeaSurfaceScope {
 public:
  SeaSurfaceScope(double wind, double n_re, double n_im)
      : sigmasq_(rtutility::sigmasq), nwre_(rtutility::nwre), nwim_(rtutility::nwim),
        nsqw_(rtutility::nsqw) {
    rtutility::sigmasq = 0.003 + 0.00512 * wind;
    rtutility::nwre = n_re;
    rtutility::nwim = n_im;
    rtutility::nsqw = n_re * n_re;
  }
  ~SeaSurfaceScope() {
    rtutility::sigmasq = sigmasq_;
    rtutility::nwre = nwre_;
    rtutility::nwim = nwim_;
    rtutility::nsqw = nsqw_;
  }
  SeaSurfaceScope(const SeaSurfaceScope&) = delete;
  SeaSurfaceScope& operator=(const SeaSurfaceScope&) = delete;

 private:
  double sigmasq_, nwre_, nwim_, nsqw_;
};

}  // namespace

double rough_sea_beam_radiance(double mu_w, double mu0, double wind, double n_re, double n_im) {
  constexpr double pi = 3.141592653589793;
  constexpr int azimuths = 64;
  constexpr double floor = 1e-12;
  const double mw = -std::fabs(mu_w), ma = -std::fabs(mu0);
  const SeaSurfaceScope sea(wind, n_re, n_im);
  const double slope = fbtmat(ma, mw);
  if (!(slope > floor)) return 0.0;
  const double d = ma - n_re * mw;
  const double nc = 2.0 * n_re * std::sqrt(std::max(0.0, 1.0 - ma * ma)) *
                    std::sqrt(std::max(0.0, 1.0 - mw * mw)) / (rtutility::sigmasq * d * d);
  const double drop = std::log(slope / floor);
  const double phi_max = nc > 0.5 * drop ? std::acos(1.0 - drop / nc) : pi;
  std::vector<double> px(azimuths), pw(azimuths);
  gauss_legendre(0.0, phi_max, px.data(), pw.data(), azimuths);
  double ring = 0.0;
  for (int a = 0; a < azimuths; ++a) {
    Matrix44 k;
    btdm_at_ocean(ma, 0.0, mw, px[static_cast<std::size_t>(a)], n_re, n_im, k);
    ring += pw[static_cast<std::size_t>(a)] * k(1, 1);
  }
  // Both sides of the plane of incidence over 2 pi, and the 1 / pi of the
  // kernel's normalisation.
  return 2.0 * ring / (2.0 * pi * pi);
}

OceanStreamsChoice ocean_streams_choice(
    const RecordTable& sosi, const FArray<int, 1>& nscatang, const FArray<double, 3>& phmx,
    const OceanSeriesRecord& record, const phase_matrix_truncation::CoefficientStore& coefficients,
    int natm, int nocean, int nquada, int nquado, int maxlord, double mu0,
    const std::string& run_name, bool may_raise) {
  OceanStreamsChoice choice;
  choice.nquado = nquado;
  std::vector<std::string>& lines = choice.lines;
  const OceanSeriesRecord& r = record;
  if (r.slot.empty() || nocean < 1) return choice;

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
    if (s < 1 || s > coefficients.ftrunc.extent(1)) continue;
    const double omega = sosi(row, 3), f = coefficients.ftrunc(s);
    if (!(omega > 0.0)) continue;
    layers.push_back({i, s, (1.0 - f) * omega / (1.0 - f * omega)});
  }
  if (layers.empty() || !(n_water > 1.0)) return choice;
  // The scene's sea (the sea-surface row: column 2 the wind speed, 4 the
  // water's imaginary index).
  const double wind = sosi(natm + 4, 2), n_im = sosi(natm + 4, 4);
  // The sun refracted into the water, travelling down.
  const double s0 = std::sqrt(std::max(0.0, 1.0 - mu0 * mu0)) / n_water;
  InWaterLight light;
  light.mu_t = -std::sqrt(1.0 - s0 * s0);
  light.mu0 = mu0;
  if (wind >= flat_sea_wind) {
    light.round_sun = [mu0, wind, n_water, n_im](double mu_w) {
      return rough_sea_beam_radiance(mu_w, mu0, wind, n_water, n_im);
    };
  }
  const std::vector<LayerCase> cases = layer_cases(coefficients, layers, maxlord, nquada, n_water, light);
  const int limit = ocean_stream_limit(nquado);
  // The errors of the counts from the run's own upward, as far as asked:
  // the lowest count within `bound`.
  std::map<int, StreamError> seen;
  const auto error_at = [&](int no) -> const StreamError& {
    auto it = seen.find(no);
    if (it == seen.end())
      it = seen.emplace(no, worst_stream_error(cases, maxlord, nquada, no, n_water, light)).first;
    return it->second;
  };
  const auto lowest_within = [&](double bound) {
    for (int no = nquada + even_excess(nquada, nquado) + 2; no <= limit; no += 2)
      if (std::fabs(error_at(no).error) <= bound) return no;
    return 0;
  };
  const StreamError own = error_at(nquado);
  if (may_raise && !(std::fabs(own.error) <= stream_raise_target)) {
    int raised = lowest_within(stream_raise_target);
    if (raised == 0 && !(std::fabs(own.error) <= stream_error_tolerance))
      raised = lowest_within(stream_error_tolerance);
    if (raised > 0) {
      const StreamError& e = error_at(raised);
      lines.push_back(
          " NOTICE: " + run_name + ": OCEAN STREAMS RAISED FROM " + std::to_string(nquado) +
          " TO " + std::to_string(raised) + " (" + std::to_string(even_excess(nquada, raised) / 2) +
          " PER HEMISPHERE BEYOND THE CONE OF THE REFRACTED SKY) FOR OCEAN SLOT " +
          std::to_string(own.at.slot) + " (LAYER " + std::to_string(own.at.layer) +
          "): ON " + std::to_string(nquado) + " THE E_UP/E_DOWN BELOW THE SURFACE OF A DEEP WATER "
          "OF ITS SCATTERING " + light_text(own) + error_text(own.error) + ", ON " +
          std::to_string(raised) + " " + error_text(e.error));
      choice.nquado = raised;
    }
  }
  const StreamError& e = error_at(choice.nquado);
  if (!(std::fabs(e.error) > stream_error_tolerance)) return choice;
  const int hold = lowest_within(stream_error_tolerance);
  const std::string tolerance = fixed(100.0 * stream_error_tolerance, 0) + " %";
  lines.push_back(warning_prefix(run_name) + "OCEAN SLOT " + std::to_string(e.at.slot) + " (LAYER " +
                  std::to_string(e.at.layer) + "): ON " + std::to_string(choice.nquado) +
                  " OCEAN STREAMS (" + std::to_string(even_excess(nquada, choice.nquado) / 2) +
                  " PER HEMISPHERE BEYOND THE CONE OF THE REFRACTED SKY) THE E_UP/E_DOWN BELOW "
                  "THE SURFACE OF A DEEP WATER OF ITS SCATTERING (SCALED SINGLE-SCATTERING ALBEDO " +
                  fixed(e.at.albedo, 4) + ") " + light_text(e) + error_text(e.error) + "; " +
                  (hold > 0 ? std::to_string(hold) + " OCEAN STREAMS HOLD IT WITHIN " + tolerance
                            : "NO OCEAN STREAM COUNT UP TO " + std::to_string(limit) +
                                  " HOLDS IT WITHIN " + tolerance));
  return choice;
}

int water_series_order(int nquada, bool inelastic) {
  if (inelastic || nquada < water_series_streams_from) return nquada;
  return std::max(nquada, water_series_order_floor);
}

}  // namespace vrt
