#include "particle_setup/phase_truncation.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/bfit.hpp"
#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/gsf.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/work_estimates.hpp"
#include "particle_setup/band_parallel.hpp"
#include "particle_setup/mie_phmx_kiro.hpp"
#include "single_scattering/forward_cone.hpp"

namespace vrt::particle_setup {

namespace {

constexpr double deg_to_rad = 0.017453292519943295;

// Legendre polynomials P_0..P_L at the cosines of a table's angles, kept for
// the next matrix on the same angles and order (every band of a run shares
// one angle grid).
struct LegendreAtAngles {
  std::vector<double> angles;
  int order = -1;
  std::vector<double> p;  // (L + 1) values per angle
};
thread_local LegendreAtAngles legendre_cache;

const double* legendre_at(int n, const double* ang, int L) {
  LegendreAtAngles& c = legendre_cache;
  const std::size_t nb = static_cast<std::size_t>(L) + 1;
  if (c.order == L && c.angles.size() == static_cast<std::size_t>(n) &&
      std::memcmp(c.angles.data(), ang, sizeof(double) * static_cast<std::size_t>(n)) == 0)
    return c.p.data();
  c.angles.assign(ang, ang + n);
  c.order = L;
  c.p.assign(nb * static_cast<std::size_t>(n), 0.0);
  std::vector<double> d20(nb), hs(nb), hd(nb);
  for (int i = 0; i < n; ++i)
    getdmllocal(std::cos(ang[i] * deg_to_rad), L, c.p.data() + nb * static_cast<std::size_t>(i),
                d20.data(), hs.data(), hd.data());
  return c.p.data();
}

std::string num(double v) { return vrt::free_format(v); }

// A number in fixed format without its leading blanks.
std::string fixed(double v, int decimals) {
  const std::string t = vrt::fmt_f(v, 24, decimals);
  return t.substr(t.find_first_not_of(' '));
}

// The truncated P11 of order L of the table on the fitting grid: the
// least-squares fit, or, with method 2, the forward-peak fallback where the
// fit's fraction is at or below zero and the table holds a peak beyond the
// order. beta (L + 1 values) and f are written, and the check with them.
void truncate_p11(vrt::BfitWorkspace& ws, int n, int L, int deltam, const double* ang,
                  const double* p11, double* beta, double& f, SeriesCheck& check) {
  const std::size_t nl = static_cast<std::size_t>(L) + 1;
  std::vector<double> a(ang, ang + n);
  std::fill(beta, beta + nl, 0.0);
  vrt::bfit(ws, L, n, a.data(), p11, vrt::bfit_mucut_5deg, beta, f, deltam);
  check.fallback = deltam == 2 && f <= 0.0 && vrt::bfit_peak_fallback(ws, L, beta, f);
  const vrt::GridTableMoments tab = vrt::bfit_table_moments(ws);
  check.b_table = tab.backscatter;
  check.g_table = tab.asymmetry;
  check.b_series = vrt::series_backscatter_fraction(L, beta, f);
  check.g_series = vrt::series_asymmetry(beta, f);
}

// The truncation of one matrix held as 7 columns of n values (angle, P11,
// P22, P33, P44, P12, P34; the last five are overwritten): the fraction and
// the six series beta, alpha, zeta, delta, gamma, epsilon, L + 1 values each.
struct Truncated {
  double f = 0.0;
  std::vector<double> s;
  const double* series(int e) const { return s.data() + static_cast<std::size_t>(e) * (s.size() / 6); }
};

Truncated truncate_columns(int n, int L, int deltam, std::vector<double>& col,
                           SeriesCheck* check, const std::function<void()>& alongside = {}) {
  const std::size_t nl = static_cast<std::size_t>(L) + 1;
  Truncated t;
  t.s.assign(6 * nl, 0.0);
  double* e[7];
  for (int c = 0; c < 7; ++c) e[c] = col.data() + static_cast<std::size_t>(c) * n;
  double* r = t.s.data();
  miecoeff_trunc_mono(n, L, deltam, e[0], e[1], e[2], e[3], e[4], e[5], e[6], t.f, r, r + nl,
                      r + 2 * nl, r + 3 * nl, r + 4 * nl, r + 5 * nl, check, alongside);
  return t;
}

}  // namespace

void miecoeff_trunc_mono(int n, int L, int deltam, const double* ang, const double* p11,
                         double* p22, double* p33, double* p44, double* p12, double* p34,
                         double& f, double* beta, double* alpha, double* zeta, double* delta,
                         double* gamma, double* epsilon, SeriesCheck* check,
                         const std::function<void()>& alongside) {
  const std::size_t nl = static_cast<std::size_t>(L) + 1;
  for (int i = 0; i < n; ++i)
    if (!(p11[i] > 0.0))
      fatal_stop("MIECOEFF_TRUNC_MONO: P11 =" + num(p11[i]) + " AT ANGLE" + num(ang[i]) +
                 " IS NOT POSITIVE");

  // 1. The truncated P11.
  // The fits run in the workspace of the calling thread (an item of the
  // band loop, or the run's thread).
  vrt::BfitWorkspace& ws = vrt::bfit_thread_workspace();
  SeriesCheck p11_check;
  truncate_p11(ws, n, L, deltam, ang, p11, beta, f, p11_check);
  if (check) *check = p11_check;

  // 2. The truncated P11 at the tabulated angles.
  const double* pl = legendre_at(n, ang, L);
  std::vector<double> t(static_cast<std::size_t>(n), 0.0);
  for (int i = 0; i < n; ++i) {
    const double* p = pl + nl * static_cast<std::size_t>(i);
    double s = 0.0;
    for (int l = 0; l <= L; ++l) s += beta[l] * p[l];
    t[static_cast<std::size_t>(i)] = s;
  }

  // 3. The other elements follow the truncated P11, their ratios kept;
  // 4. P22 and P33 become their sum and difference.
  for (int i = 0; i < n; ++i) {
    const double ti = t[static_cast<std::size_t>(i)];
    p22[i] = p22[i] / p11[i] * ti;
    p33[i] = p33[i] / p11[i] * ti;
    p44[i] = p44[i] / p11[i] * ti;
    p12[i] = p12[i] / p11[i] * ti;
    p34[i] = p34[i] / p11[i] * ti;
    const double s = p22[i] + p33[i];
    const double d = p22[i] - p33[i];
    p22[i] = s;
    p33[i] = d;
  }

  // 5. The element fits on the grid of the P11 fit.
  std::fill(alpha, alpha + nl, 0.0);
  std::fill(zeta, zeta + nl, 0.0);
  std::fill(delta, delta + nl, 0.0);
  std::fill(gamma, gamma + nl, 0.0);
  std::fill(epsilon, epsilon + nl, 0.0);
  // The five fits are independent (items that may share the threads).
  const double* const elements[5] = {p12, p22, p33, p44, p34};
  double* const series[5] = {gamma, alpha, zeta, delta, epsilon};
  vrt::bfit_ger_elements(ws, L, n, ang, elements, t.data(), series, deltam, alongside);

  // 6. The sum and difference fits into alpha and zeta.
  for (std::size_t l = 0; l < nl; ++l) {
    const double s = alpha[l];
    const double d = zeta[l];
    alpha[l] = (s + d) * 0.5;
    zeta[l] = (s - d) * 0.5;
  }
}

int holding_order_limit(int L) {
  return std::min(mie_phmx_kiro::maxlfull, std::max(64, 4 * L));
}

SeriesCheck p11_truncation_check(int n, int L, int deltam, const double* ang, const double* p11) {
  std::vector<double> beta(static_cast<std::size_t>(L) + 1);
  double f = 0.0;
  SeriesCheck check;
  truncate_p11(vrt::bfit_thread_workspace(), n, L, deltam, ang, p11, beta.data(), f, check);
  return check;
}

int order_holding_backscatter(int n, const double* ang, const double* p11, int L, int deltam,
                              int max_order) {
  for (int order = L + 2; order <= max_order; order += 2)
    if (std::fabs(p11_truncation_check(n, order, deltam, ang, p11).backscatter_miss()) <=
        backscatter_tolerance)
      return order;
  return 0;
}

void warn_aerosol_series(const AerosolSeriesChecks& c, std::span<const double> wv_band_nm, int L) {
  for (int b = c.band_lo; b <= c.band_hi; ++b) {
    const std::size_t i = static_cast<std::size_t>(b - c.band_lo);
    const int k = c.worst_component[i];
    if (k == 0) continue;
    const SeriesCheck& s = c.at(k, b);
    const double band_nm =
        b >= 1 && static_cast<std::size_t>(b) <= wv_band_nm.size() ? wv_band_nm[static_cast<std::size_t>(b - 1)] : 0.0;
    const int hold = c.holding_order[i];
    notice(" WARNING: BAND " + fixed(band_nm, 2) + " NM: AEROSOL COMPONENT " + std::to_string(k) +
           ": ITS PHASE-FUNCTION SERIES OF ORDER " + std::to_string(L) +
           " GIVES THE BACKSCATTERING FRACTION " + fixed(s.b_series, 5) + ", ITS TABLE " +
           fixed(s.b_table, 5) + " (" + fixed(100.0 * s.backscatter_miss(), 2) + " %); " +
           (hold > 0 ? std::to_string(hold) + " ATMOSPHERE STREAMS HOLD IT WITHIN 1 %"
                     : "NO STREAM COUNT UP TO " + std::to_string(c.order_limit) +
                           " HOLDS IT WITHIN 1 %"));
  }
}

AerosolSeriesChecks arsl_coeff_kiro_trunc(ParticleStore& st, int ncomp, int L, int deltam,
                                          int wv_seg_flag) {
  if (!st.allocated()) fatal_stop("ARSL_COEFF_KIRO_TRUNC: THE PARTICLE-OPTICS STORE DOES NOT EXIST");
  if (ncomp < 1 || ncomp > st.ncomp)
    fatal_stop("ARSL_COEFF_KIRO_TRUNC: NCOMP =" + vrt::free_format(long(ncomp)) +
               " OUTSIDE THE STORE'S" + vrt::free_format(long(st.ncomp)) + " COMPONENTS");
  int maxnumbetal = 0;
  for (int k = 1; k <= ncomp; ++k) maxnumbetal = std::max(maxnumbetal, st.numbetal(k));
  if (L > maxnumbetal - 1) {
    // The expansion order is the atmosphere's stream count (nquada); the
    // streams it allows are even.
    const int most = std::max(maxnumbetal - 1, 0);
    fatal_stop("MAXLORDINPUT>MAXVAL(NUMBETAL)-1\nTHE AEROSOL PHASE FUNCTIONS HAVE LEGENDRE "
               "MOMENTS UP TO THE ORDER " + std::to_string(most) + ": AT MOST " +
               std::to_string(most - most % 2) + " ATMOSPHERE STREAMS (NQUADA), NOT " +
               std::to_string(L));
  }
  if (L > st.maxord)
    fatal_stop("ARSL_COEFF_KIRO_TRUNC: ORDER" + vrt::free_format(long(L)) +
               " ABOVE THE HIGHEST ORDER" + vrt::free_format(long(st.maxord)) +
               " THE STORE WAS CREATED FOR");
  const auto [b_lo, b_hi] = mie_phmx_kiro::band_range(wv_seg_flag, st.nwv_band);

  // Tabulated P11 <= 0 is no phase function (a file's table can hold one):
  // the rescaling of the other elements divides by it.
  for (int k = 1; k <= ncomp; ++k) {
    const int n = st.num_scat_ang(k);
    for (int b = b_lo; b <= b_hi; ++b)
      for (int a = 1; a <= n; ++a)
        if (!(st.phmxmie_arsl(k, b, a, 1) > 0.0))
          fatal_stop("AEROSOL PHASE FUNCTION P11 =" + num(st.phmxmie_arsl(k, b, a, 1)) +
                     " IS NOT POSITIVE: COMPONENT" + vrt::free_format(long(k)) + ", BAND" +
                     vrt::free_format(long(b)) + ", ANGLE" + num(st.phmxmie_arsl(k, b, a, 0)) +
                     " DEGREES");
  }

  // Whether component k of band b tabulates exactly component 1's matrix.
  auto same_as_first = [&](int k, int b) {
    if (st.num_scat_ang(k) != st.num_scat_ang(1)) return false;
    for (int c = 0; c <= 6; ++c)
      for (int a = 1; a <= st.num_scat_ang(1); ++a)
        if (std::memcmp(&st.phmxmie_arsl(k, b, a, c), &st.phmxmie_arsl(1, b, a, c),
                        sizeof(double)) != 0)
          return false;
    return true;
  };

  AerosolSeriesChecks checks;
  checks.ncomp = ncomp;
  checks.band_lo = b_lo;
  checks.band_hi = b_hi;
  const std::size_t nbands = static_cast<std::size_t>(std::max(0, b_hi - b_lo + 1));
  checks.check.assign(static_cast<std::size_t>(ncomp) * nbands, SeriesCheck{});
  checks.worst_component.assign(nbands, 0);
  checks.holding_order.assign(nbands, 0);
  checks.order_limit = std::min(holding_order_limit(L), maxnumbetal - 1);
  auto check_of = [&](int k, int b) -> SeriesCheck& {
    return checks.check[static_cast<std::size_t>((k - 1) + ncomp * (b - b_lo))];
  };

  std::vector<int> order;
  for (int b = b_lo; b <= b_hi; ++b) order.push_back(b);
  for_each_band(order, work_estimate::band_truncation(ncomp), [&](int b) {
    for (int k = 1; k <= ncomp; ++k) {
      if (k > 1 && same_as_first(k, b)) {
        check_of(k, b) = check_of(1, b);
        st.ftrunc_arsl(k, b) = st.ftrunc_arsl(1, b);
        for (int l = 0; l <= L; ++l) {
          st.betal_arsl(k, b, l) = st.betal_arsl(1, b, l);
          st.alphal_arsl(k, b, l) = st.alphal_arsl(1, b, l);
          st.zetal_arsl(k, b, l) = st.zetal_arsl(1, b, l);
          st.deltal_arsl(k, b, l) = st.deltal_arsl(1, b, l);
          st.gammal_arsl(k, b, l) = st.gammal_arsl(1, b, l);
          st.epsilonl_arsl(k, b, l) = st.epsilonl_arsl(1, b, l);
        }
        continue;
      }
      const int n = st.num_scat_ang(k);
      std::vector<double> col(7 * static_cast<std::size_t>(n));
      for (int c = 0; c <= 6; ++c)
        for (int a = 1; a <= n; ++a)
          col[static_cast<std::size_t>(c) * n + (a - 1)] = st.phmxmie_arsl(k, b, a, c);
      const Truncated t = truncate_columns(n, L, deltam, col, &check_of(k, b));
      st.ftrunc_arsl(k, b) = t.f;
      for (int l = 0; l <= L; ++l) {
        st.betal_arsl(k, b, l) = t.series(0)[l];
        st.alphal_arsl(k, b, l) = t.series(1)[l];
        st.zetal_arsl(k, b, l) = t.series(2)[l];
        st.deltal_arsl(k, b, l) = t.series(3)[l];
        st.gammal_arsl(k, b, l) = t.series(4)[l];
        st.epsilonl_arsl(k, b, l) = -t.series(5)[l];
      }
    }
    // The component of the band whose series misses its backscattering
    // fraction most, beyond the tolerance, and the order that would hold it.
    int worst = 0;
    for (int k = 1; k <= ncomp; ++k) {
      const double miss = std::fabs(check_of(k, b).backscatter_miss());
      if (miss > backscatter_tolerance &&
          (worst == 0 || miss > std::fabs(check_of(worst, b).backscatter_miss())))
        worst = k;
    }
    const std::size_t i = static_cast<std::size_t>(b - b_lo);
    checks.worst_component[i] = worst;
    if (worst > 0) {
      const int n = st.num_scat_ang(worst);
      std::vector<double> ang(static_cast<std::size_t>(n)), p11(static_cast<std::size_t>(n));
      for (int a = 1; a <= n; ++a) {
        ang[static_cast<std::size_t>(a - 1)] = st.phmxmie_arsl(worst, b, a, 0);
        p11[static_cast<std::size_t>(a - 1)] = st.phmxmie_arsl(worst, b, a, 1);
      }
      checks.holding_order[i] =
          order_holding_backscatter(n, ang.data(), p11.data(), L, deltam, checks.order_limit);
    }
  });
  return checks;
}

void phmx_expansion_singlelayer(int L, int deltam, int nslot, const int* nscatang,
                                const vrt::FArray<double, 3>& phmx, int s,
                                phase_matrix_truncation::CoefficientStore& store,
                                SeriesCheck* check) {
  namespace pt = phase_matrix_truncation;
  if (s < 1 || s > nslot)
    fatal_stop("PHMX_EXPANSION_SINGLELAYER: SLOT" + vrt::free_format(long(s)) + " OUTSIDE 1.." +
               vrt::free_format(long(nslot)));
  const int n = nscatang[s - 1];
  if (n < 2 || n > phmx.extent(2))
    fatal_stop("PHMX_EXPANSION_SINGLELAYER: SLOT" + vrt::free_format(long(s)) + " HAS" +
               vrt::free_format(long(n)) + " ANGLES");
  std::vector<double> col(7 * static_cast<std::size_t>(n));
  for (int c = 1; c <= 7; ++c)
    for (int a = 1; a <= n; ++a)
      col[static_cast<std::size_t>(c - 1) * n + (a - 1)] = phmx(s, a, c);
  double* e[7];
  for (int c = 0; c < 7; ++c) e[c] = col.data() + static_cast<std::size_t>(c) * n;
  for (int a = 0; a < n; ++a)
    if (!(e[1][a] > 0.0))
      fatal_stop("PHASE FUNCTION P11 =" + num(e[1][a]) + " IS NOT POSITIVE: SLOT" +
                 vrt::free_format(long(s)) + ", ANGLE" + num(e[0][a]) + " DEGREES");
  std::vector<double> mu(static_cast<std::size_t>(n)), p11(e[1], e[1] + n);
  for (int a = 0; a < n; ++a) mu[static_cast<std::size_t>(a)] = std::cos(e[0][a] * deg_to_rad);

  // The untruncated moments of the tabulated P11, for the spherical-shell
  // correction: independent of the truncation, formed at the same time as
  // its element fits.
  std::function<void()> moments;
  if (rtutility::sec_rad_corr != 0)
    moments = [&] {
      std::vector<double> chi(static_cast<std::size_t>(mie_phmx_kiro::maxlfull) + 1, 0.0);
      int count = 0;
      pt::fullbetal_mono(n, mu.data(), p11.data(), count, mie_phmx_kiro::maxlfull, chi.data());
      store.numordfullbetal(s) = count - 1;
      for (int l = 0; l <= count - 1; ++l) store.fullbetal(s, l) = chi[static_cast<std::size_t>(l)];
    };
  const Truncated t = truncate_columns(n, L, deltam, col, check, moments);
  store.ftrunc(s) = t.f;
  for (int l = 0; l <= L; ++l) {
    store.betal(s, l) = t.series(0)[l];
    store.alphal(s, l) = t.series(1)[l];
    store.zetal(s, l) = t.series(2)[l];
    store.deltal(s, l) = t.series(3)[l];
    store.gammal(s, l) = t.series(4)[l];
    store.epsilonl(s, l) = -t.series(5)[l];
  }
}

}  // namespace vrt::particle_setup
