#include "particle_setup/mie_optics.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/numutil.hpp"
#include "foundation/timing.hpp"
#include "particle_optics/aerosol_model.hpp"
#include "particle_optics/mie.hpp"
#include "foundation/work_estimates.hpp"
#include "particle_setup/band_parallel.hpp"
#include "particle_setup/mie_phmx_kiro.hpp"

namespace vrt::particle_setup {

namespace amm = aerosol_microphysical_model;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double deg_to_rad = 0.017453292519943295;

// Fixed settings of every Mie integration of the set-up.
constexpr int nsubint = 100;
constexpr int nsubint0 = 4;
constexpr int gauss_points = 20;
constexpr double coef_accuracy = 1e-7;
constexpr int coefficient_capacity = 20000;

// Widths of the log-normal modes (standard deviation of ln r), as the
// single-precision products 0.35 ln 10 and 0.4 ln 10 for codes 1 to 10.
constexpr double s_fine_1to10 = single(0.8059048f);
constexpr double s_coarse_1to10 = single(0.92103404f);
constexpr double s_fine_kevo = single(0.437f);
constexpr double s_coarse_kevo = single(0.672f);

// Number fractions (fine, coarse) of codes 1 to 10.
constexpr double fractions_1to10[10][2] = {
    {single(0.999875f), single(0.000125f)}, {single(0.999875f), single(0.000125f)},
    {single(0.999875f), single(0.000125f)}, {single(0.999875f), single(0.000125f)},
    {single(0.999875f), single(0.000125f)}, {single(0.999875f), single(0.000125f)},
    {single(0.99f), single(0.01f)},         {single(0.995f), single(0.005f)},
    {single(0.998f), single(0.002f)},       {single(1.0f), single(0.0f)}};

std::string fnum(double v) { return vrt::free_format(v); }
std::string fint(long v) { return vrt::free_format(v); }

// Coefficient arrays that spher fills, one set per thread, kept between
// bands.
struct SpherArrays {
  std::vector<double> a1, a2, a3, a4, b1, b2;
  SpherArrays() {
    for (auto* v : {&a1, &a2, &a3, &a4, &b1, &b2}) v->assign(coefficient_capacity, 0.0);
  }
};
thread_local SpherArrays spher_arrays;

// Index of the table humidity nearest rh_simu (1-based, first on ties).
int humidity_column(double rh_simu) {
  int v = 1;
  double best = std::fabs(amm::rh[0] - rh_simu);
  for (int j = 2; j <= amm::nrh; ++j) {
    const double d = std::fabs(amm::rh[j - 1] - rh_simu);
    if (d < best) {
      best = d;
      v = j;
    }
  }
  return v;
}

}  // namespace

void require_mie_matrix_bounds(const MieModeResult& m, const std::string& what) {
  static constexpr const char* element[7] = {"", "P11", "P22", "P33", "P44", "P12", "P34"};
  auto cell = [&](int a, int col) {
    return m.table[static_cast<std::size_t>(col) * MieModeResult::nrows +
                   static_cast<std::size_t>(a)];
  };
  for (int a = 0; a < m.nang; ++a) {
    const double p11 = cell(a, 1);
    if (!(p11 >= 0.0))
      fatal_stop("THE MIE PHASE FUNCTION OF " + what + " IS" + fnum(p11) + " AT" +
                 fnum(cell(a, 0)) + " DEGREES: A NEGATIVE P11");
    for (int col = 2; col <= 6; ++col)
      if (!(std::fabs(cell(a, col)) <= p11 * (1.0 + mie_matrix_tolerance)))
        fatal_stop("THE MIE PHASE MATRIX OF " + what + " HAS " + element[col] + " =" +
                   fnum(cell(a, col)) + " AT" + fnum(cell(a, 0)) +
                   " DEGREES, LARGER IN MAGNITUDE THAN P11 =" + fnum(p11) +
                   " (NO PHASE MATRIX HAS ONE)");
  }
}

void spher_interface(int law, double reff_in, double veff_in, double wl, double mr, double mi,
                     double slope, MieModeResult& out) {
  double dist_a = 0.0, dist_b = 0.0, rmin = 0.0, rmax = 0.0;
  if (law == 2) {
    dist_a = reff_in * std::pow(1.0 + veff_in, -2.5);
    dist_b = std::log(1.0 + veff_in);
    rmin = 0.0;
    rmax = 20.0;
  } else if (law == 7) {
    dist_b = slope;
    rmin = 0.1;
    rmax = 50.0;
  } else {
    fatal_stop("SPHER_INTERFACE: SIZE-DISTRIBUTION LAW" + fint(law) + " IS NOT 2 OR 7");
  }
  SpherArrays& w = spher_arrays;
  int lmax = 0;
  double volume = 0.0, rvw = 0.0, rmean = 0.0;
  vrt::mie::spher(dist_a, dist_b, 0.0, wl, mr, mi, rmin, rmax, nsubint, nsubint0, law,
                  gauss_points, lmax, w.a1, w.a2, w.a3, w.a4, w.b1, w.b2, out.cext, out.csca,
                  out.area, volume, rvw, rmean, out.reff, out.veff, 0.0, 0.0, 0.0, 0.0,
                  coef_accuracy);
  if (lmax - 1 > mie_phmx_kiro::maxlfull)
    fatal_stop("MAXLFULL,LMAX=" + fint(mie_phmx_kiro::maxlfull) + fint(lmax - 1) +
               "\nLMAX>MAXLFULL, INCREASE MAXLFULL AND RECOMPILE THE CODE");
  out.ncoef = lmax;
  std::fill(out.coef.begin(), out.coef.end(), 0.0);
  const std::vector<double>* src[6] = {&w.a1, &w.a2, &w.a3, &w.a4, &w.b1, &w.b2};
  for (int e = 0; e < 6; ++e)
    std::copy_n(src[e]->begin(), lmax,
                out.coef.begin() + static_cast<std::ptrdiff_t>(e) * MieModeResult::ncoef_max);
  auto series = [&](int e) {
    return std::span<const double>(out.coef.data() + e * MieModeResult::ncoef_max,
                                   MieModeResult::ncoef_max);
  };
  vrt::mie::matr(series(0), series(1), series(2), series(3), series(4), series(5), lmax - 1,
                 MieModeResult::nrows, out.nang, out.table);
  require_mie_matrix_bounds(out, "LAW" + fint(law) + " AT" + fnum(wl) + " UM (INDEX" + fnum(mr) +
                                     " -" + fnum(mi) + " I)");
}

double bbfrac_cal(int nang, const double* angle, const double* p11, int nrows) {
  std::vector<double> mu(static_cast<std::size_t>(nang));
  for (int i = 0; i < nang; ++i) mu[static_cast<std::size_t>(i)] = std::cos(angle[i] * deg_to_rad);
  const double total = vrt::trapzoid(nang, mu.data(), p11);
  int c = 1;
  double best = std::fabs(angle[0] - 90.0);
  for (int i = 2; i <= nrows; ++i) {
    const double d = std::fabs(angle[i - 1] - 90.0);
    if (d < best) {
      best = d;
      c = i;
    }
  }
  if (c == 1 || c >= nang) fatal_stop("CHECK BBFRAC_CAL 1");
  if (mu[static_cast<std::size_t>(c)] > 0.0 || mu[static_cast<std::size_t>(nang - 1)] > 0.0)
    fatal_stop("CHECK BBFRAC_CAL 2");
  const int m = nang - c + 1;
  const double back = vrt::trapzoid(m, mu.data() + (c - 1), p11 + (c - 1));
  return back / total;
}

namespace {

// The refractive indices of the fine and the coarse mode per band (band b
// at b - 1).
struct ModeIndices {
  std::span<double> mr_f, mi_f, mr_c, mi_c;
};

void check_store(const ParticleStore& st, int ncomp, int nwl, const ModeIndices& idx) {
  if (!st.allocated() || st.nwv_band != nwl || ncomp < 1 || ncomp > st.ncomp)
    fatal_stop("PHMXMIE_KIRO_INIT: THE PARTICLE-OPTICS STORE DOES NOT HOLD" + fint(ncomp) +
               " COMPONENTS AND" + fint(nwl) + " BANDS");
  for (auto s : {idx.mr_f, idx.mi_f, idx.mr_c, idx.mi_c})
    if (static_cast<int>(s.size()) < nwl)
      fatal_stop("PHMXMIE_KIRO_INIT: A REFRACTIVE-INDEX ARRAY HOLDS FEWER THAN" + fint(nwl) +
                 " BANDS");
}

// The humidity column of an aerosol code (1 without one), with a notice
// when rh_simu is not a humidity of the table.
int humidity_column_of(int iaerosol, double rh_simu) {
  if (iaerosol <= 0) return 1;
  const int v = humidity_column(rh_simu);
  if (std::fabs(amm::rh[v - 1] - rh_simu) > single(1.0e-4f)) {
    vrt::notice(" INPUT RH_simu VALUE:" + fnum(rh_simu) + " NOT IN RH TABLE");
    vrt::notice(" RELATIVE HUMIDTY TABLE:" + fint(v) + fnum(amm::rh[v - 1]));
  }
  return v;
}

// The log-normal modes of an aerosol: the median radii and widths
// (standard deviations of ln r) of the fine and the coarse mode, and their
// number fractions.
struct AerosolModes {
  double r_f = 0.0, r_c = 0.0, s_f = 0.0, s_c = 0.0;
  double f = 1.0, c = 0.0;
};

using IndexTable = vrt::FArray<double, 2>;

// The median radii of the modes of codes 1 to 10 at humidity column j and
// their index tables; code 10 has no coarse mode and no coarse tables.
struct CodeTables {
  double r_f = 0.0, r_c = 0.0;
  const IndexTable* fine_re = nullptr;
  const IndexTable* fine_im = nullptr;
  const IndexTable* coarse_re = nullptr;
  const IndexTable* coarse_im = nullptr;
};

CodeTables code_tables(const amm::WetIndexTables& wet, int iaerosol, int j) {
  CodeTables t;
  t.fine_re = &wet.mr_trposphere;
  t.fine_im = &wet.mi_trposphere;
  switch (iaerosol) {
    case 1:
      t.r_f = amm::rtroposphere[j - 1];
      t.r_c = amm::rruralc[j - 1];
      t.coarse_re = &wet.mr_ruralc;
      t.coarse_im = &wet.mi_ruralc;
      break;
    case 2:
    case 3:
    case 4:
    case 5:
    case 6: {
      t.r_f = amm::rurbanf[j - 1];
      t.r_c = amm::rurbanc[j - 1];
      const IndexTable* fr[5] = {&wet.mr_urbanf, &wet.mr_urbanaf, &wet.mr_urbana1f,
                                 &wet.mr_urbana2f, &wet.mr_urbana3f};
      const IndexTable* fi[5] = {&wet.mi_urbanf, &wet.mi_urbanaf, &wet.mi_urbana1f,
                                 &wet.mi_urbana2f, &wet.mi_urbana3f};
      const IndexTable* cr[5] = {&wet.mr_urbanc, &wet.mr_urbanac, &wet.mr_urbana1c,
                                 &wet.mr_urbana2c, &wet.mr_urbana3c};
      const IndexTable* ci[5] = {&wet.mi_urbanc, &wet.mi_urbanac, &wet.mi_urbana1c,
                                 &wet.mi_urbana2c, &wet.mi_urbana3c};
      t.fine_re = fr[iaerosol - 2];
      t.fine_im = fi[iaerosol - 2];
      t.coarse_re = cr[iaerosol - 2];
      t.coarse_im = ci[iaerosol - 2];
      break;
    }
    case 7:
    case 8:
    case 9:
      t.r_f = amm::rtroposphere[j - 1];
      t.r_c = amm::roceanic[j - 1];
      t.coarse_re = &wet.mr_oceanic;
      t.coarse_im = &wet.mi_oceanic;
      break;
    default:  // 10: no coarse mode
      t.r_f = amm::rtroposphere[j - 1];
      t.r_c = 0.0;
      break;
  }
  return t;
}

// The modes of codes 1 to 10 at humidity column j, their indices per band.
AerosolModes modes_1to10(const amm::WetIndexTables& wet, int iaerosol, int j, int nwl,
                         const ModeIndices& idx) {
  AerosolModes m;
  m.s_f = s_fine_1to10;
  m.s_c = s_coarse_1to10;
  const CodeTables t = code_tables(wet, iaerosol, j);
  m.r_f = t.r_f;
  m.r_c = t.r_c;
  for (int b = 1; b <= nwl; ++b) {
    const std::size_t i = static_cast<std::size_t>(b - 1);
    idx.mr_f[i] = (*t.fine_re)(b, j);
    idx.mi_f[i] = (*t.fine_im)(b, j);
    idx.mr_c[i] = t.coarse_re ? (*t.coarse_re)(b, j) : 1.0;
    idx.mi_c[i] = t.coarse_im ? (*t.coarse_im)(b, j) : 0.0;
  }
  m.f = fractions_1to10[iaerosol - 1][0];
  m.c = fractions_1to10[iaerosol - 1][1];
  return m;
}

// The modes of codes 11 to 20 and -1 at humidity rh_simu (their volume
// radii and indices interpolated in humidity), their indices per band. The
// fine-mode volume fraction is the code's, or aero_fmf for code -1; it is
// handed back in aero_fmf.
AerosolModes modes_kevo(const amm::WetIndexTables& wet, int iaerosol, double rh_simu,
                        double& aero_fmf, int nwl, const ModeIndices& idx) {
  AerosolModes m;
  m.s_f = s_fine_kevo;
  m.s_c = s_coarse_kevo;
  const double s_f = m.s_f, s_c = m.s_c;
  const double rv_f = vrt::func_uvip3p(amm::nrh, amm::rh, amm::rkevof, rh_simu, 3);
  const double rv_c = vrt::func_uvip3p(amm::nrh, amm::rh, amm::rkevoc, rh_simu, 3);
  m.r_f = rv_f * std::exp(-(3.0 * s_f * s_f));
  m.r_c = rv_c * std::exp(-(3.0 * s_c * s_c));
  const double r_f = m.r_f, r_c = m.r_c;
  const double fv = iaerosol == -1 ? aero_fmf : amm::ratio_fine_mode_kevo[iaerosol - 11];
  aero_fmf = fv;
  const double n_f = fv * std::exp(-4.5 * s_f * s_f) / (4.0 * kPi / 3.0 * r_f * r_f * r_f);
  const double n_c = (1.0 - fv) * std::exp(-4.5 * s_c * s_c) / (4.0 * kPi / 3.0 * r_c * r_c * r_c);
  m.f = n_f / (n_f + n_c);
  m.c = 1.0 - m.f;
  double row[amm::nrh];
  auto over_rh = [&](const IndexTable& t, int b) {
    for (int j = 1; j <= amm::nrh; ++j) row[j - 1] = t(b, j);
    return vrt::func_uvip3p(amm::nrh, amm::rh, row, rh_simu, 2);
  };
  for (int b = 1; b <= nwl; ++b) {
    const std::size_t i = static_cast<std::size_t>(b - 1);
    idx.mr_f[i] = over_rh(wet.mr_kevof, b);
    idx.mi_f[i] = over_rh(wet.mi_kevof, b);
    idx.mr_c[i] = over_rh(wet.mr_kevoc, b);
    idx.mi_c[i] = over_rh(wet.mi_kevoc, b);
  }
  return m;
}

// The modes of aerosol code iaerosol (humidity column v) with their indices
// at the band wavelengths wl (um), wv_ref the reference wavelength (um);
// stops on an unknown code or a fine-mode fraction outside 0 to 1.
AerosolModes aerosol_modes(int iaerosol, double& aero_fmf, double rh_simu, int v,
                           const std::vector<double>& wl, double wv_ref, const ModeIndices& idx) {
  const bool codes_1to10 = iaerosol >= 1 && iaerosol <= 10;
  const bool codes_kevo = (iaerosol >= 11 && iaerosol <= 20) || iaerosol == -1;
  if (!codes_1to10 && !codes_kevo) fatal_stop("IAEROSOL SHOULD BE -1 OR BETWEEN 1 AND 20");
  if (iaerosol == -1 && !(aero_fmf >= 0.0 && aero_fmf <= 1.0))
    fatal_stop(" INPUT AeroFMF=" + fnum(aero_fmf) + " IS OUT OF 0-1" +
               "\nSTOPING DUE TO INVALID AeroFMF VALUE");
  const int nwl = static_cast<int>(wl.size());
  // The wet indices are built for every code of the built-in model.
  amm::WetIndexTables wet;
  amm::arsl_indx_init(wet, nwl, wl.data(), wv_ref);
  const AerosolModes m = codes_1to10 ? modes_1to10(wet, iaerosol, v, nwl, idx)
                                     : modes_kevo(wet, iaerosol, rh_simu, aero_fmf, nwl, idx);
  amm::arsl_indx_deallo(wet);
  return m;
}

// The store's angle rows checked against the Mie tabulation; the aerosol
// tables start empty.
void prepare_store(ParticleStore& st, int freeformflag, int ncomp) {
  const int rows = MieModeResult::nrows;
  if (freeformflag == mode_aerosol) {
    if (st.nrow_aerosol < rows)
      fatal_stop("PHMXMIE_KIRO_INIT: THE STORE HOLDS" + fint(st.nrow_aerosol) +
                 " ANGLE ROWS, THE MIE TABULATION HAS" + fint(rows));
    st.phmxmie_arsl.fill(0.0);
    st.coeffmie_arsl.fill(0.0);
    for (int k = 1; k <= ncomp; ++k) st.numbetal(k) = 0;
  } else if (st.nrow_hydrosol < rows) {
    fatal_stop("PHMXMIE_KIRO_INIT: THE STORE HOLDS" + fint(st.nrow_hydrosol) +
               " HYDROSOL ANGLE ROWS, THE MIE TABULATION HAS" + fint(rows));
  }
}

// The bands 1..nwl, the most expensive (shortest wavelength) first.
std::vector<int> bands_by_cost(const std::vector<double>& wl) {
  std::vector<int> order(wl.size());
  for (std::size_t b = 1; b <= wl.size(); ++b) order[b - 1] = static_cast<int>(b);
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
    return wl[static_cast<std::size_t>(x - 1)] < wl[static_cast<std::size_t>(y - 1)];
  });
  return order;
}

// Element (angle row a, column col) of a Mie tabulation.
double cell(const MieModeResult& m, int a, int col) {
  return m.table[static_cast<std::size_t>(col) * MieModeResult::nrows + (a - 1)];
}

// Band b of an aerosol: the fine and (when it has a share) the coarse mode
// mixed by their number fractions f and c and their scattering into every
// component's cross sections, phase matrix and Legendre moments. Returns
// the number of moments.
int store_aerosol_band(ParticleStore& st, int b, int ncomp, double f, double c,
                       const MieModeResult& fine, const MieModeResult* coarse) {
  const bool with_coarse = coarse != nullptr;
  const double cext_c = with_coarse ? coarse->cext : 0.0;
  const double csca_c = with_coarse ? coarse->csca : 0.0;
  const double w_f = f * fine.csca;
  const double w_c = c * csca_c;
  const double csca = w_f + w_c;
  const int nb = with_coarse ? std::max(fine.ncoef, coarse->ncoef) : fine.ncoef;
  for (int k = 1; k <= ncomp; ++k) {
    st.cext_arsl_band(k, b) = f * fine.cext + c * cext_c;
    st.cscat_arsl_band(k, b) = csca;
    for (int a = 1; a <= fine.nang; ++a) {
      st.phmxmie_arsl(k, b, a, 0) = cell(fine, a, 0);
      for (int col = 1; col <= 6; ++col) {
        const double cv = with_coarse ? cell(*coarse, a, col) : 0.0;
        st.phmxmie_arsl(k, b, a, col) = (w_f * cell(fine, a, col) + w_c * cv) / csca;
      }
    }
    // The Legendre moments of the mixed P11, without the factor 2l + 1
    // of the expansion P11 = sum alpha1_l P_l, as the aerosol files'
    // moments are stored.
    for (int l = 0; l < nb; ++l) {
      const double af = l < fine.ncoef ? fine.coef[static_cast<std::size_t>(l)] : 0.0;
      const double ac =
          with_coarse && l < coarse->ncoef ? coarse->coef[static_cast<std::size_t>(l)] : 0.0;
      st.coeffmie_arsl(k, b, l) = (w_f * af + w_c * ac) / csca / (2.0 * l + 1.0);
    }
  }
  return nb;
}

// Band b of the phytoplankton or the mineral particles: cross sections,
// phase matrix and backscattering fraction.
void store_hydrosol_band(ParticleStore& st, int b, bool plankton, const MieModeResult& fine) {
  vrt::FArray<double, 3>& pm = plankton ? st.phmxmie_plankton_kiro : st.phmxmie_mineral_kiro;
  (plankton ? st.cext_plankton_band : st.cext_mineral_band)(b) = fine.cext;
  (plankton ? st.cscat_plankton_band : st.cscat_mineral_band)(b) = fine.csca;
  for (int col = 0; col <= 6; ++col)
    for (int a = 1; a <= fine.nang; ++a) pm(b, a, col) = cell(fine, a, col);
  (plankton ? st.bbfrac_plankton_band : st.bbfrac_mineral_band)(b) = bbfrac_cal(
      fine.nang, fine.table.data(), fine.table.data() + MieModeResult::nrows, MieModeResult::nrows);
}

// The angle counts of the set-up's slots and the aerosol's moment counts
// (nb_of per band); the mineral particles' effective radius and area are
// those of the last band.
void record_counts(ParticleStore& st, int freeformflag, int ncomp, const std::vector<int>& nb_of,
                   const std::vector<double>& reff_of, const std::vector<double>& area_of) {
  if (freeformflag == mode_aerosol) {
    for (int k = 1; k <= ncomp; ++k) {
      st.num_scat_ang(k) = MieModeResult::nrows;
      for (int nb : nb_of) st.numbetal(k) = std::max(st.numbetal(k), nb);
    }
  } else if (freeformflag == mode_phytoplankton) {
    st.num_scat_ang(3) = MieModeResult::nrows;
  } else {
    st.num_scat_ang(4) = MieModeResult::nrows;
    st.reff_mineral = reff_of.back();
    st.area_mineral = area_of.back();
  }
}

// The size distributions of a set-up: the law (2 log-normal, 7 inverse
// power law) and its slope, the number fractions of the fine and the coarse
// mode and their effective radii and variances.
struct SizeDistribution {
  int law = 2;
  double slope = 0.0;
  double f = 1.0, c = 0.0;
  double reff_f = 0.0, veff_f = 0.0, reff_c = 0.0, veff_c = 0.0;
};

// The log-normal size distributions of an aerosol's modes.
SizeDistribution log_normal(const AerosolModes& m) {
  SizeDistribution d;
  d.reff_f = m.r_f * std::exp(2.5 * m.s_f * m.s_f);
  d.veff_f = std::exp(m.s_f * m.s_f) - 1.0;
  d.reff_c = m.r_c * std::exp(2.5 * m.s_c * m.s_c);
  d.veff_c = std::exp(m.s_c * m.s_c) - 1.0;
  d.f = m.f;
  d.c = m.c;
  return d;
}

// The inverse power law of the phytoplankton or the mineral particles, one
// mode of real refractive index n in every band.
SizeDistribution power_law(double slope, double n, int nwl, const ModeIndices& idx) {
  SizeDistribution d;
  d.law = 7;
  d.slope = slope;
  for (int b = 0; b < nwl; ++b) {
    idx.mr_f[static_cast<std::size_t>(b)] = n;
    idx.mi_f[static_cast<std::size_t>(b)] = 0.0;
  }
  return d;
}

// The Mie optics of every band (wavelengths wl, um) into the store, the
// most expensive (shortest wavelength) first, bands in parallel; then the
// angle and moment counts.
void mie_bands(ParticleStore& st, int freeformflag, int ncomp, const std::vector<double>& wl,
               const SizeDistribution& d, const ModeIndices& idx) {
  const std::size_t nwl = wl.size();
  std::vector<int> nb_of(nwl, 0);
  std::vector<double> reff_of(nwl, 0.0), area_of(nwl, 0.0);
  const int modes = freeformflag == mode_aerosol && d.c > 0.0 ? 2 : 1;
  // Minutes of work for the hydrosols of ocean case 2 (their radii reach 50
  // um): the log says how far it has come.
  const char* particles = freeformflag == mode_aerosol        ? "THE AEROSOL"
                          : freeformflag == mode_phytoplankton ? "THE PHYTOPLANKTON"
                                                               : "THE MINERAL PARTICLES";
  Progress progress(std::string("PARTICLE OPTICS, MIE INTEGRALS OF ") + particles,
                    static_cast<long>(nwl), "BANDS");
  for_each_band(bands_by_cost(wl), work_estimate::mie_band(modes), [&](int b) {
    const std::size_t i = static_cast<std::size_t>(b - 1);
    const double lam = wl[i];
    thread_local MieModeResult fine, coarse;
    if (d.law == 2)
      spher_interface(2, d.reff_f, d.veff_f, lam, idx.mr_f[i], idx.mi_f[i], 0.0, fine);
    else
      spher_interface(7, 0.0, 0.0, lam, idx.mr_f[i], idx.mi_f[i], d.slope, fine);
    if (freeformflag == mode_aerosol) {
      const bool with_coarse = d.c > 0.0;
      if (with_coarse)
        spher_interface(2, d.reff_c, d.veff_c, lam, idx.mr_c[i], idx.mi_c[i], 0.0, coarse);
      nb_of[i] = store_aerosol_band(st, b, ncomp, d.f, d.c, fine, with_coarse ? &coarse : nullptr);
    } else {
      store_hydrosol_band(st, b, freeformflag == mode_phytoplankton, fine);
      reff_of[i] = fine.reff;
      area_of[i] = fine.area;
    }
    progress.item_done();
  });
  // The Mie working storage of every thread goes back (tens of MB at the
  // shortest wavelengths).
  vrt::on_every_thread(vrt::mie::release_workspace);

  record_counts(st, freeformflag, ncomp, nb_of, reff_of, area_of);
}

}  // namespace

void phmxmie_kiro_init(ParticleStore& st, int freeformflag, int iaerosol, int ncomp,
                       double& aero_fmf, double rh_simu, std::span<const double> wv_band_nm,
                       double& reff_f, double& veff_f, double& reff_c, double& veff_c,
                       double wv_kiro_ref, std::span<double> mr_f, std::span<double> mi_f,
                       std::span<double> mr_c, std::span<double> mi_c, double& frac_f,
                       double& frac_c, double phytoplankton_index_refraction,
                       double phytoplankton_spectral_slope, double sediment_index_refraction,
                       double sediment_spectral_slope) {
  const int nwl = static_cast<int>(wv_band_nm.size());
  const ModeIndices idx{mr_f, mi_f, mr_c, mi_c};
  check_store(st, ncomp, nwl, idx);

  // 1. Band and reference wavelengths (um).
  std::vector<double> wl(static_cast<std::size_t>(nwl));
  for (int b = 0; b < nwl; ++b)
    wl[static_cast<std::size_t>(b)] = wv_band_nm[static_cast<std::size_t>(b)] / 1000.0;
  st.wavelength_micron_ref = wv_kiro_ref / 1000.0;

  // 2. The humidity column.
  const int v = humidity_column_of(iaerosol, rh_simu);

  // 3. The size distributions and the refractive indices per band.
  SizeDistribution d;
  if (freeformflag == mode_aerosol) {
    d = log_normal(
        aerosol_modes(iaerosol, aero_fmf, rh_simu, v, wl, st.wavelength_micron_ref, idx));
    reff_f = d.reff_f;
    veff_f = d.veff_f;
    reff_c = d.reff_c;
    veff_c = d.veff_c;
    frac_f = d.f;
    frac_c = d.c;
  } else if (freeformflag == mode_phytoplankton) {
    d = power_law(phytoplankton_spectral_slope, phytoplankton_index_refraction, nwl, idx);
  } else if (freeformflag == mode_mineral) {
    d = power_law(sediment_spectral_slope, sediment_index_refraction, nwl, idx);
  } else {
    fatal_stop("FREEFORMFLAG VALUE NOT ASSIGNED");
  }
  prepare_store(st, freeformflag, ncomp);

  // 4. Every band.
  mie_bands(st, freeformflag, ncomp, wl, d, idx);
}

}  // namespace vrt::particle_setup
