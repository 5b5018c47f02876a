/*
 * Carries the results of each excitation run onto a fixed depth grid and later integrates them
 * over excitation wavelength into Raman and fluorescence sources. The state is shared through
 * save_ocean_mod, so the order of calls matters: create the stores, fill one excitation column per
 * run, then build the sources for each emission wavelength. The two store functions consume the
 * run's temporary arrays and release them, while the two source functions only read the columns
 * and overwrite their own source array. Depth interpolation goes through depth_window, which picks
 * a window and a decay rate, and window_value, which evaluates the curve. Failed preconditions end
 * in fatal_stop.
 */
#include "particle_optics/inelastic_stores.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/numutil.hpp"
#include "foundation/records.hpp"
#include "particle_optics/inelastic_spectra.hpp"
#include "particle_optics/seawater_iop.hpp"
#include "state/save_ocean_mod.hpp"

namespace vrt {

namespace {

namespace so = save_ocean_mod;
constexpr int nlev = so::n_inelastic_levels;

// Planck's constant times the speed of light (J nm) and Avogadro's number,
// which turn an energy flux into micromoles of photons.
constexpr double planck_c_j_nm = 1.98644568e-16;
constexpr double avogadro = 6.02214085774e23;
constexpr double four_pi = 12.566370614359172;
// The Raman look-up at a node in the last interval of the excitation grid
// is extrapolated from the interval before it: the two-point window starts
// at most this many points before the end.
constexpr int raman_window_end_offset = 2;

// The solar scaling of a look-up: F0 over the irradiance of the run.
double solar_scale(double lambda_um, const SolarSpectrum& sun) {
  const double f0 = solar_scaling_irradiance(lambda_um, sun);
  if (!(so::irrad_sun_ex[0] != 0.0))
    fatal_stop("SOLAR IRRADIANCE OF THE EXCITATION RUN IS ZERO");
  return f0 / so::irrad_sun_ex[0];
}

// Three run levels are the minimum because depth_window fits its curve through three consecutive
// levels. The target depths must have exactly nlev entries, since the loops below run to nlev
// without checking again.
void check_levels() {
  if (so::numtotaltauex < 3 || !so::tau_inelastic_ex.allocated())
    fatal_stop("THE EXCITATION RUN HAS " + std::to_string(so::numtotaltauex) +
               " OCEAN LEVELS, AT LEAST 3 ARE NEEDED");
  if (!so::tau_inelastic_agd.allocated() || so::tau_inelastic_agd.size() != nlev)
    fatal_stop("INELASTIC STORES ARE NOT CREATED");
}

void check_column(int x, long n, const char* what) {
  if (x < 1 || x > n)
    fatal_stop(std::string(what) + ": EXCITATION WAVELENGTH INDEX " + std::to_string(x) +
               " OUTSIDE 1.." + std::to_string(n));
}

// k is 1-based. With the cut-off on, a tau_reduce of 0.5 gives the factor exp(-0.5) = 0.607; with
// it off the factor is exactly 1 and the depth array may be null.
double cutoff_factor(const AbsorptionCutoff& cut, int k) {
  if (cut.absorption_tau_reduce_flag == 0) return 1.0;
  if (cut.tau_reduce_ocean_preserve == nullptr)
    fatal_stop("ABSORPTION CUT-OFF IS ON BUT ITS OCEAN DEPTHS ARE MISSING");
  return std::exp(-cut.tau_reduce_ocean_preserve[k - 1]);
}

// Counts the windows whose values are not strictly monotonic: the first is
// printed with its values, the number at the end of the call.
struct WindowMessages {
  // The label is kept as a bare pointer, so its text must outlive the object; the callers here
  // pass string literals.
  const char* label;
  long count = 0;
  void add(double y0, double y1, double y2) {
    if (count++ == 0) notice(std::string(label) + free_format(y0) + free_format(y1) + free_format(y2));
  }
  // The total is printed when the object goes out of scope, and only for two or more windows,
  // because a single one has already been reported by add.
  ~WindowMessages() {
    if (count > 1)
      notice(std::string(label) + " " + std::to_string(count) +
             " windows in all, interpolated linearly");
  }
};

}  // namespace

void inelastic_stores_allo(int nflrscgrid, int nso) {
  if (nflrscgrid < 1 || nso < 1)
    fatal_stop("INELASTIC STORES NEED EXCITATION WAVELENGTHS AND OCEAN STREAMS (" +
               std::to_string(nflrscgrid) + ", " + std::to_string(nso) + ")");
  // This array is indexed from 0, unlike the level arrays below, which start at 1. The running sum
  // needs water_depth(0) to be zero after allocation. With 101 levels and a maximum depth of 200
  // the step is 200 / 100 = 2.
  so::water_depth.allocate(Dim(0, nlev - 1));
  const double step = so::water_depth_max / (nlev - 1);
  for (int k = 1; k < nlev; ++k) so::water_depth(k) = so::water_depth(k - 1) + step;
  so::tau_inelastic_agd.allocate(Dim(nlev));
  so::ext_coeff_inelastic_em.allocate(Dim(nlev));
  so::chla_vertical_profile.allocate(Dim(nlev));
  so::chla_vertical_profile.fill(-999.0);
  so::absorb_coeff_cdom_ex.allocate(Dim(nflrscgrid), Dim(nlev));
  so::absorb_coeff_chla_ex.allocate(Dim(nflrscgrid), Dim(nlev));
  so::diirad_scalar_agd.allocate(Dim(nflrscgrid), Dim(nlev));
  // The last dimension holds Fourier orders 0 to 2, which is why the Raman functions cap mmax at
  // 2.
  so::sourcefo_raman_agd_lut.allocate(Dim(nflrscgrid), Dim(nso), Dim(nlev), Dim(0, 2));
  so::sourcefo_raman_agd.allocate(Dim(nso), Dim(nlev), Dim(0, 2));
  so::sourcefo_fluorescence_agd.allocate(Dim(nlev));
  so::ipar_scalar.allocate(Dim(nlev));
  so::quantum_yield_chla_profile.allocate(Dim(nlev));
}

// Mirrors inelastic_stores_allo array by array; a store added there needs its release here.
void inelastic_stores_deallo() {
  so::water_depth.deallocate();
  so::tau_inelastic_agd.deallocate();
  so::ext_coeff_inelastic_em.deallocate();
  so::chla_vertical_profile.deallocate();
  so::absorb_coeff_cdom_ex.deallocate();
  so::absorb_coeff_chla_ex.deallocate();
  so::diirad_scalar_agd.deallocate();
  so::sourcefo_raman_agd_lut.deallocate();
  so::sourcefo_raman_agd.deallocate();
  so::sourcefo_fluorescence_agd.deallocate();
  so::ipar_scalar.deallocate();
  so::quantum_yield_chla_profile.deallocate();
}

double solar_scaling_irradiance(double lambda_um, const SolarSpectrum& sun) {
  const int n = sun.nsunl;
  const int i = n >= 2 ? bisearch(n, sun.wvsun, lambda_um) : 0;
  // A bracket needs a point on both sides, so i must lie in 1..n-1; a spectrum of fewer than two
  // points gives i = 0 and stops here. Writing the lower bound as a negated comparison makes a NaN
  // wavelength stop as well.
  if (i < 1 || i > n - 1 || !(lambda_um >= sun.wvsun[0]))
    fatal_stop("SOLAR SPECTRUM DOES NOT COVER THE EXCITATION WAVELENGTH" + free_format(lambda_um) +
               " UM");
  double f0 = 0.0;
  uvip3p(1, 2, sun.wvsun + (i - 1), sun.fsun + (i - 1), 1, &lambda_um, &f0);
  return f0;
}

// Fits y(t) = (linear in t) * exp(-k (t - t0)) to three values, taking y1 as the value halfway
// through the window. With z = exp(k d / 2) this gives y2 z^2 - 2 y1 z + y0 = 0, so z = c +-
// sqrt(c^2 - y0/y2) with c = y1/y2, and k = 2 ln(z) / d.
DepthWindow depth_window(int n, const double* t, const double* y, double tt) {
  if (n < 3)
    fatal_stop("THE EXCITATION RUN HAS " + std::to_string(n) + " OCEAN LEVELS, AT LEAST 3 ARE NEEDED");
  DepthWindow w;
  // The window reads levels j to j + 2, so j stops at n - 2. A depth in the last interval
  // therefore uses the last three levels, and with n = 3 the window is the same for every depth.
  w.j = std::clamp(bisearch(n, t, tt), 1, n - 2);
  const double y0 = y[w.j - 1], y1 = y[w.j], y2 = y[w.j + 1];
  const double d = t[w.j + 1] - t[w.j - 1];
  const bool increasing = y0 < y1 && y1 < y2;
  const bool decreasing = y0 > y1 && y1 > y2;
  w.monotonic = increasing || decreasing;
  // Returning here leaves k at 0, which makes window_value a straight line between the end values.
  // Monotonic values that are not all positive also take this path, but keep monotonic true and so
  // cause no message.
  if (!w.monotonic || !(y0 > 0.0 && y1 > 0.0 && y2 > 0.0)) return w;
  const double c = y1 / y2;
  // The root is not real when the values bend more strongly than a pure exponential, and the clamp
  // then uses z = c. For 5, 2, 1 the term is 4 - 5 = -1, so z = 2 and the curve gives 2.25 at
  // mid-window instead of 2.
  const double g = std::max(0.0, c * c - y0 / y2);
  // The sign is chosen so that straight-line data give z = 1 and k = 0. For 3, 2, 1: c = 2, g = 1,
  // z = 2 - 1 = 1. For 1, 2, 3: c = 2/3, g = 1/9, z = 2/3 + 1/3 = 1. The other roots, 3 and 1/3,
  // would bend the line.
  const double z = increasing ? c + std::sqrt(g) : c - std::sqrt(g);
  if (!(z > 0.0)) return w;
  const double k = (2.0 / d) * std::log(z);
  if (std::isfinite(k) && !(k > 1e32)) w.k = k;
  return w;
}

double window_value(const DepthWindow& w, const double* t, double y0, double y2, double tt) {
  const double t0 = t[w.j - 1];
  const double d = t[w.j + 1] - t0;
  // Removes the decay from the end value, interpolates linearly, then applies the decay again, so
  // both ends are met exactly. The middle level enters only through k. For values 4, 2, 1 over d =
  // 2, k = ln 2 and y2 exp(k d) = 4, so mid-window gives 4 * 0.5 = 2.
  return (y0 + (y2 * std::exp(w.k * d) - y0) * (tt - t0) / d) * std::exp(-w.k * (tt - t0));
}

void ocean_scalar_irrad_lut_store(int x, double lambda_um, const SolarSpectrum& sun,
                                  const AbsorptionCutoff& cut) {
  check_levels();
  if (!so::diirad_scalar_agd.allocated()) fatal_stop("INELASTIC STORES ARE NOT CREATED");
  check_column(x, so::diirad_scalar_agd.extent(1), "IRRAD_LUT_STORE");
  // Tested before any work because the array is both the input and released at the end. A second
  // call for the same run stops here instead of scaling the values twice.
  if (!so::diirad_scalar_tgd.allocated())
    fatal_stop("Attempt to DEALLOCATE unallocated 'diirad_scalar_tgd'");
  const int n = so::numtotaltauex;
  const double f0 = solar_scaling_irradiance(lambda_um, sun);
  if (!(so::irrad_sun_ex[0] != 0.0)) fatal_stop("SOLAR IRRADIANCE OF THE EXCITATION RUN IS ZERO");
  for (int k = 1; k <= n; ++k) so::diirad_scalar_tgd(k) = so::diirad_scalar_tgd(k) * f0 / so::irrad_sun_ex[0];
  const double* t = so::tau_inelastic_ex.data();
  const double* y = so::diirad_scalar_tgd.data();
  WindowMessages msg{"IRRAD_LUT_STORE,QSRC="};
  for (int k = 1; k <= nlev; ++k) {
    const double tt = so::tau_inelastic_agd(k);
    const DepthWindow w = depth_window(n, t, y, tt);
    if (!w.monotonic) msg.add(y[w.j - 1], y[w.j], y[w.j + 1]);
    so::diirad_scalar_agd(x, k) = window_value(w, t, y[w.j - 1], y[w.j + 1], tt) * cutoff_factor(cut, k);
  }
  so::diirad_scalar_tgd.deallocate();
}

void ocean_raman_source_lut_store(int x, int nquado_in, double lambda_um, int mmax,
                                  const SolarSpectrum& sun, const AbsorptionCutoff& cut) {
  check_levels();
  // The run's temporaries, which this store releases, must exist.
  if (!so::xjo_inelas.allocated()) fatal_stop("Attempt to DEALLOCATE unallocated 'xjo_inelas'");
  if (!so::pmoraman.allocated()) fatal_stop("Attempt to DEALLOCATE unallocated 'pmoraman'");
  if (!so::spmoraman.allocated()) fatal_stop("Attempt to DEALLOCATE unallocated 'spmoraman'");
  if (!so::sourcefo_raman_tgd.allocated())
    fatal_stop("Attempt to DEALLOCATE unallocated 'sourcefo_raman_tgd'");
  const int nso = nquado_in + 2;
  auto& lut = so::sourcefo_raman_agd_lut;
  if (!lut.allocated()) fatal_stop("INELASTIC STORES ARE NOT CREATED");
  check_column(x, lut.extent(1), "RAMAN_LUT_STORE");
  if (!so::xjo_main.allocated() || so::xjo_main.extent(1) != nso || lut.extent(2) != nso)
    fatal_stop("RAMAN LOOK-UP NEEDS " + std::to_string(nso) +
               " BAND-LOOP OCEAN STREAMS IN XJO_MAIN AND ITS STORE");
  const double scale = solar_scale(lambda_um, sun);
  const int n = so::numtotaltauex;
  const int nx = so::nxjo_inelas;
  // Orders above 2 have no place in the store and are dropped; orders between mmax and 2 are left
  // as they were in this column.
  const int mm = std::min(mmax, 2);
  const double* t = so::tau_inelastic_ex.data();

  // Per stream: the source of the run carried to the stream's cosine and
  // scaled, for every order, component and level of the run.
  std::vector<double> column(static_cast<std::size_t>(nx));
  std::vector<double> v(static_cast<std::size_t>(n) * 3 * 4);  // [k][m][c]
  // Depth runs fastest, so &v[at(1, m, c)] is a contiguous depth profile that the window functions
  // can read directly. With n = 50, order 1 and component 2 start at (4 + 2) * 50 = 300.
  auto at = [n](int k, int m, int c) { return static_cast<std::size_t>(((m * 4) + c) * n + (k - 1)); };
  std::vector<DepthWindow> windows(nlev);
  WindowMessages msg{"EM_INTEGRATION, QSRC="};
  for (int s = 1; s <= nso; ++s) {
    const double u = so::xjo_main(s);
    for (int m = 0; m <= mm; ++m)
      for (int c = 0; c < 4; ++c)
        for (int k = 1; k <= n; ++k) {
          for (int i = 1; i <= nx; ++i)
            column[static_cast<std::size_t>(i - 1)] = so::sourcefo_raman_tgd(i, k, m).s[c];
          v[at(k, m, c)] = func_uvip3p(nx, so::xjo_inelas.data(), column.data(), u, 2) * scale;
        }
    // One decay rate per level, from the intensity of order 0.
    const double* i0 = &v[at(1, 0, 0)];
    // The windows are found once per stream and reused for all orders and components. Those other
    // quantities can change sign with depth, where a rate of their own would fall back to 0;
    // sharing the intensity's rate gives them all the same depth behaviour.
    for (int k = 1; k <= nlev; ++k) {
      windows[static_cast<std::size_t>(k - 1)] = depth_window(n, t, i0, so::tau_inelastic_agd(k));
      const DepthWindow& w = windows[static_cast<std::size_t>(k - 1)];
      if (!w.monotonic) msg.add(i0[w.j - 1], i0[w.j], i0[w.j + 1]);
    }
    for (int m = 0; m <= mm; ++m)
      for (int k = 1; k <= nlev; ++k) {
        const DepthWindow& w = windows[static_cast<std::size_t>(k - 1)];
        const double tt = so::tau_inelastic_agd(k);
        const double f = cutoff_factor(cut, k);
        Array4& out = lut(x, s, k, m);
        for (int c = 0; c < 4; ++c) {
          const double* y = &v[at(1, m, c)];
          out.s[c] = window_value(w, t, y[w.j - 1], y[w.j + 1], tt) * f;
        }
      }
  }
  so::xjo_inelas.deallocate();
  so::pmoraman.deallocate();
  so::spmoraman.deallocate();
  // This array is not among those required at the top, so its release tolerates its absence.
  so::xjo_pmoraman.release_if_allocated();
  so::sourcefo_raman_tgd.deallocate();
}

void sourcef_em_integration(const InelasticSpectra& sp, const RamanExcitation& raman,
                            int nquado_in, int mmax) {
  const FArray<double, 1>& lambdaexflrsc = sp.lambdaexflrsc;
  const int nso = nquado_in + 2;
  const int ng = sp.nflrscgrid;
  auto& src = so::sourcefo_raman_agd;
  const auto& lut = so::sourcefo_raman_agd_lut;
  if (!src.allocated() || !lut.allocated() || !lambdaexflrsc.allocated() ||
      src.extent(1) != nso || lut.extent(2) != nso || lut.extent(1) != ng)
    fatal_stop("RAMAN SOURCE NEEDS THE STORES OF " + std::to_string(nso) +
               " OCEAN STREAMS AND THE EXCITATION GRID");
  // Keeps the highest window start, ng - 2, at 1 or above.
  if (ng < 3) fatal_stop("THE EXCITATION GRID HAS " + std::to_string(ng) + " WAVELENGTHS, AT LEAST 3 ARE NEEDED");
  // The sums below start from the stored value, so the previous emission wavelength must be
  // cleared. It also leaves orders above mm at zero.
  src.fill(Array4{});
  const int mm = std::min(mmax, 2);

  // The Raman nodes inside the excitation grid: their two-point window and
  // the weight bR f w of the band integral.
  struct Node {
    int j;
    double lambda, br, f, w;
  };
  std::vector<Node> nodes;
  for (int i = 0; i < ramandata::nkpp; ++i) {
    const double ln = raman.lambdaex[i];
    const double br = raman_scattering_coefficient(ln);
    // Written before the range test, so after the loop it holds the coefficient of the last shift
    // even when that node is skipped.
    so::scatt_coeff_raman_ex = br;
    // Nodes on or beyond either end of the grid add nothing, and the weights of the remaining
    // nodes are not rescaled to make up for them.
    if (!(lambdaexflrsc(1) < ln && ln < lambdaexflrsc(ng))) continue;
    // With ng = 10 the window starts at 8 at the latest, so a node between points 9 and 10 is
    // extrapolated from points 8 and 9.
    const int j = std::min(std::max(bisearch(ng, lambdaexflrsc.data(), ln), 1), ng - raman_window_end_offset);
    nodes.push_back({j, ln, br, raman.frfuncjex[i], ramandata::kppweight[i]});
  }
  std::vector<double> l(static_cast<std::size_t>(ng));
  for (int s = 1; s <= nso; ++s)
    for (int m = 0; m <= mm; ++m)
      for (int k = 1; k <= nlev; ++k)
        for (int c = 0; c < 4; ++c) {
          // Gathers one component over all excitation wavelengths into plain doubles, because the
          // interpolation takes a contiguous array while the store holds four components per cell.
          for (int x = 1; x <= ng; ++x) l[static_cast<std::size_t>(x - 1)] = lut(x, s, k, m).s[c];
          double sum = src(s, k, m).s[c];
          for (const Node& nd : nodes) {
            double v = 0.0;
            uvip3p(1, 2, lambdaexflrsc.data() + (nd.j - 1), l.data() + (nd.j - 1), 1, &nd.lambda, &v);
            sum += nd.br * v * nd.f * nd.w;
          }
          src(s, k, m).s[c] = sum;
        }
}

void sourcef_fluorescence_integration(const InelasticSpectra& sp,
                                      const FluorescenceExcitation& ex, int chl_flag,
                                      int cdom_flag) {
  const int ng = sp.nflrscgrid;
  const double dl = sp.deltalambdaexflrsc;
  const FArray<double, 1>& lambdaexflrsc = sp.lambdaexflrsc;
  const FArray<double, 1>& fcdomfuncjex = ex.fcdomfuncjex;
  const FArray<double, 1>& fchlafuncjex = ex.fchlafuncjex;
  auto& src = so::sourcefo_fluorescence_agd;
  if (!src.allocated() || !so::diirad_scalar_agd.allocated() || !lambdaexflrsc.allocated() ||
      so::diirad_scalar_agd.extent(1) != ng || !so::ipar_scalar.allocated())
    fatal_stop("FLUORESCENCE SOURCE NEEDS THE SCALAR IRRADIANCE OF THE EXCITATION GRID");
  // Trapezoid weights for an evenly spaced grid: the two end points count half.
  auto w = [ng](int x) { return (x == 1 || x == ng) ? 0.5 : 1.0; };
  src.fill(0.0);
  if (cdom_flag != 0) {
    if (!fcdomfuncjex.allocated()) fatal_stop("CDOM FLUORESCENCE EXCITATION FUNCTION IS NOT AVAILABLE");
    for (int k = 1; k <= nlev; ++k)
      for (int x = 1; x <= ng; ++x)
        src(k) += so::diirad_scalar_agd(x, k) * so::absorb_coeff_cdom_ex(x, k) * fcdomfuncjex(x) * dl * w(x);
  }
  if (chl_flag != 0) {
    if (!fchlafuncjex.allocated())
      fatal_stop("CHLOROPHYLL FLUORESCENCE EXCITATION FUNCTION IS NOT AVAILABLE");
    // PAR is computed for all levels first, since the yield of each level depends on it. Photon
    // flux is energy times wavelength over hc, hence the wavelength factor; 0.001 turns the nm
    // step into um to match irradiance per um.
    for (int k = 1; k <= nlev; ++k) {
      double par = 0.0;
      for (int x = 1; x <= ng; ++x)
        if (lambdaexflrsc(x) >= 400.0 && lambdaexflrsc(x) <= 700.0)
          par += lambdaexflrsc(x) * so::diirad_scalar_agd(x, k) * dl * 0.001 * w(x);
      // Gives micromoles of photons: 1 W m-2 at 500 nm makes par = 500, and 500 / 1.986e-16 /
      // 6.022e23 * 1e6 is about 4.18.
      so::ipar_scalar(k) = par / planck_c_j_nm / avogadro * 1000000.0;
    }
    so::quantum_yield_chla_profile.fill(0.0);
    for (int k = 1; k <= nlev; ++k) {
      const double i = so::ipar_scalar(k);
      double phi = 0.02;
      // In the dark the yield is qi * min. Rising light moves it towards qi * max on the scale ek,
      // reaching 63 percent of the way at i = ek, while the leading exponential lowers it on the
      // scale et. Both scales default to 0 in InelasticSpectra and must be set before this branch
      // divides by them.
      if (sp.npq_flag != 0)
        phi = std::exp(-i / sp.quantum_yield_chla_et) * sp.quantum_yield_chla_qi *
              ((1.0 - std::exp(-i / sp.quantum_yield_chla_ek)) * sp.quantum_yield_chla_max +
               std::exp(-i / sp.quantum_yield_chla_ek) * sp.quantum_yield_chla_min);
      so::quantum_yield_chla_profile(k) = phi;
      for (int x = 1; x <= ng; ++x)
        src(k) += so::diirad_scalar_agd(x, k) * so::absorb_coeff_chla_ex(x, k) * phi * fchlafuncjex(x) * dl * w(x);
    }
  }
  // Spreads the emission evenly over the full sphere. It runs once, after both contributions are
  // summed, so CDOM and chlorophyll are divided alike.
  for (int k = 1; k <= nlev; ++k) src(k) = src(k) / four_pi;
}

}  // namespace vrt
