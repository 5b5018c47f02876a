#include "single_scattering/standalone_single_scattering.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "foundation/bfit.hpp"
#include "surface/direct_beam_terms.hpp"
#include "surface/rough_sea.hpp"
#include "single_scattering/exact_phase_matrix.hpp"
#include "single_scattering/exact_single_scattering.hpp"
#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "state/rtutility.hpp"
#include "state/slant_paths.hpp"

namespace vrt {

namespace {

namespace rt = rtutility;

constexpr int max_angles = PhaseMatrixTable::max_angles;
constexpr double four_pi = 12.566370614359172;
namespace pmt = phase_matrix_truncation;

std::string row_text(int row) { return " OF SOSI.DAT ROW " + std::to_string(row); }

// Read access to a column-major table of nrec rows: row i, column c.
struct Rec {
  const double* v;
  int nrec;
  double operator()(int row, int column) const {
    return v[static_cast<long>(column - 1) * nrec + (row - 1)];
  }
  int code(int row) const { return checked_int((*this)(row, 1), "ROW CODE" + row_text(row)); }
};

// Number of sub-layers of a layer of optical thickness t: the nearest
// integer to t / min(t/2, deltataua), halves away from zero, made even.
int sublayer_count(double t, double deltataua, int row) {
  const double q = t / std::min(t / 2.0, deltataua);
  if (!(q < 1.0e9)) fatal_stop("ERROR: TOO MANY SUB-LAYERS IN SOSI.DAT ROW " + std::to_string(row));
  long n = std::lround(q);
  if (n % 2 != 0) n += 1;
  return static_cast<int>(n);
}

// Tolerance of the check that the scaled bottom of the atmosphere meets the
// scaled sea surface: the built-in gap of 1e-12 and the rounding of the la
// level additions behind the depth, never below the 4e-12 of small columns.
double interface_tolerance(int la, double depth) {
  return std::max(4e-12, 1e-12 + 4.0 * static_cast<double>(la) * DBL_EPSILON * depth);
}

// The levels of the layers from `first` on: every level of a layer adds its
// sub-layer thickness, the first level of a layer that of the layer above.
void build_levels(FArray<double, 1>& t) {
  for (int i = 1; i <= rt::nalyr; ++i) {
    const Pixel& p = rt::alyr(i);
    for (int l = std::max(p.first_level, 2); l <= p.last_level; ++l) {
      const double step = l == p.first_level ? rt::alyr(i - 1).dtau : p.dtau;
      t(l) = t(l - 1) + step;
    }
  }
}

// The view of the run's own slot tables that phase_matrix_calc reads.
PhaseSlotTable view(const StandaloneSlots& s) {
  return PhaseSlotTable{&s.nummieang, &s.mu_sng, &s.pm_ao_sng};
}

// The arrays of the solver state that one run creates, released at its end.
void release_run_arrays(bool heights) {
  for (auto* a : {&rt::indxdeta, &rt::indxdeta_sngscat, &rt::indxreva})
    if (a->allocated()) a->deallocate();
  rt::alyr.deallocate();
  for (auto* a : {&rt::tau, &rt::tau_prsv, &rt::lbdo_a_prsv, &rt::secant_thetal,
                  &rt::secant_thetal_prsv})
    a->deallocate();
  if (heights) rt::height_atmosphere.deallocate();
  rt::lrada_sng.deallocate();
}

}  // namespace

StandaloneSlots::StandaloneSlots()
    : nummieang("nummieang"),
      theta_sng("theta_sng"),
      mu_sng("mu_sng"),
      pm_ao_sng("pm_ao_sng"),
      ftrunc("ftrunc") {}

void standalone_slot_tables(int nummie, const int* nscatang, const double* phmx,
                            StandaloneSlots& slots) {
  if (nummie < 1)
    fatal_stop("NUMBER OF PHASE MATRIX SLOTS " + std::to_string(nummie) + " IS BELOW 1");
  slots.nummie = nummie;
  // The angle tables as long as the longest slot (a count outside the
  // table's range stops below).
  int amax = 2;
  for (int s = 1; s <= nummie; ++s) amax = std::max(amax, std::min(nscatang[s - 1], max_angles));
  slots.nummieang.allocate(Dim(nummie));
  slots.theta_sng.allocate(Dim(nummie), Dim(amax));
  slots.mu_sng.allocate(Dim(nummie), Dim(amax));
  slots.pm_ao_sng.allocate(Dim(nummie), Dim(amax));
  slots.ftrunc.allocate(Dim(nummie));
  // phmx(s, k, c) of the column-major table (nummie, 4200, 7).
  auto table = [&](int s, int k, int c) {
    return phmx[(static_cast<long>(c - 1) * max_angles + (k - 1)) * nummie + (s - 1)];
  };
  for (int s = 1; s <= nummie; ++s) {
    const int n = nscatang[s - 1];
    if (n < 2 || n > max_angles)
      fatal_stop("NSCATANG OF SLOT " + std::to_string(s) + " IS " + std::to_string(n) +
                 ", OUTSIDE 2.." + std::to_string(max_angles));
    slots.nummieang(s) = n;
    pmt::load_phase_matrix_slot(
        s, n, [&](int k, int c) { return table(s, k, c); }, slots.theta_sng, slots.mu_sng,
        slots.pm_ao_sng);
  }
}

void ftrunc_eval(StandaloneSlots& slots, int maxlord, int deltam) {
  std::vector<double> coef(static_cast<std::size_t>(maxlord > 0 ? maxlord : 0) + 1);
  BfitWorkspace& ws = bfit_thread_workspace();
  for (int s = 1; s <= slots.nummie; ++s) {
    const int n = slots.nummieang(s);
    std::vector<double> angle(static_cast<std::size_t>(n));
    std::vector<double> p11(static_cast<std::size_t>(n));
    for (int k = 1; k <= n; ++k) {
      angle[static_cast<std::size_t>(k - 1)] = std::acos(slots.mu_sng(s, k)) / 3.141592653589793 * 180.0;
      p11[static_cast<std::size_t>(k - 1)] = slots.pm_ao_sng(s, k)(1, 1);
    }
    std::fill(coef.begin(), coef.end(), 0.0);
    double f = 0.0;
    bfit(ws, maxlord, n, angle.data(), p11.data(), bfit_mucut_5deg, coef.data(), f, deltam);
    slots.ftrunc(s) = f;
  }
}

void atmos_config(const FArray<double, 1>& ftrunc) {
  using namespace rtutility;
  tau.fill(0.0);
  tau_prsv.fill(0.0);
  lbdo_a_prsv.fill(0.0);

  // Unscaled depths.
  for (int i = 1; i <= nalyr; ++i) {
    Pixel& p = alyr(i);
    lbdo_a_prsv(i) = p.ssa;
    p.dtau = std::fabs(p.tau_bottom - p.tau_top) / p.nsub;
  }
  build_levels(tau_prsv);
  totaltau_prsv = totaltau;
  if (ocean != 0) oitau_prsv = oitau;
  if (nalyr == 0) return;

  // Delta-M scaled depths: the thickness a layer loses moves every layer
  // below it, the bottom and the sea surface up.
  for (int i = 1; i <= nalyr; ++i) {
    Pixel& p = alyr(i);
    const double f = ftrunc(p.ipt);
    double d = p.tau_bottom - p.tau_top;
    if (f > 0.0) {
      const double n = 1.0 - f * p.ssa;
      p.tau_bottom = p.tau_top + n * d;
      p.ssa = (1.0 - f) * p.ssa / n;
      const double r = d - n * d;
      for (int j = i + 1; j <= nalyr; ++j) {
        alyr(j).tau_top -= r;
        alyr(j).tau_bottom -= r;
      }
      totaltau -= r;
      if (ocean != 0) oitau -= r;
      d = p.tau_bottom - p.tau_top;
    }
    p.dtau = std::fabs(d) / p.nsub;
  }
  build_levels(tau);

  if (ocean != 0) {
    const int la = alyr(nalyr).last_level;
    const double depth = std::max(std::fabs(oitau), std::fabs(tau(la)));
    if (!(std::fabs(oitau - tau(la)) <= interface_tolerance(la, depth))) {
      std::cout << "OITAU, Atmospherie TAU=" << free_format(oitau) << free_format(tau(la)) << '\n'
                << std::flush;
      fatal_stop("ERROR: CHECK ATMOSPHERE CONFIGRATION");
    }
  }
}

void sngl_scat_atmos_standalone(const StandaloneSlots& slots, double mu0, int nmu, int nphi,
                                const double* mu, const double* phi, int /*np*/) {
  using namespace rtutility;
  const int na = nalyr;
  const PhaseSlotTable table = view(slots);
  lrada_sng.fill(Array4{});
  Array4 e_sun;
  for (int c = 0; c < 4; ++c) e_sun.s[c] = esun[c] / four_pi;

  for (int j = 1; j <= nphi; ++j) {
    const double ph = phi[j - 1];
    for (int k = 1; k <= nmu; ++k) {
      const double u = mu[k - 1];
      if (u == 0.0) continue;
      // The source of layer i along u and its transmission.
      auto layer = [&](int i, const Array4& old) {
        const Pixel& lay = alyr(i);
        const int s = lay.ipt;
        const double dtau = lay.tau_bottom - lay.tau_top;
        const double omega = lbdo_a_prsv(i);
        const double af = omega / (1.0 - slots.ftrunc(s) * omega);
        Matrix44 p;
        phase_matrix_calc(mu0, 0.0, u, ph, s, table, p);
        for (double& e : p.a) e *= af;
        const Array4 src = exact_source(p, e_sun);
        const double t = std::exp(-std::fabs(dtau / u));
        const double g = u < 0.0
                             ? sngl_scat_down_weight(mu0, u, lay.tau_bottom, secant_thetal_prsv(i), dtau)
                             : sngl_scat_up_weight(mu0, u, lay.tau_top, secant_thetal_prsv(i - 1), dtau);
        Array4 next;
        for (int c = 0; c < 4; ++c) next.s[c] = old.s[c] * t + src.s[c] * g;
        return next;
      };
      if (u < 0.0) {
        for (int i = 1; i <= na; ++i) lrada_sng(k, i, j) = layer(i, lrada_sng(k, i - 1, j));
      } else {
        for (int i = na; i >= 1; --i) lrada_sng(k, i - 1, j) = layer(i, lrada_sng(k, i, j));
      }
    }
  }
}

namespace {

// Step 1: the switches and counts of this scene; step 2: the counting pass,
// to the bottom row.
void count_rows(const Rec& r, int nrec, int ndet, int wcflg) {
  using namespace rtutility;
  wlr_flag = 0;
  rt::wcflg = wcflg;
  nalyr = nolyr = ndtaua = ndtauo = 0;
  ocean = pbrdf = lamb = ocean_no_tran = deta = deto = 0;
  flato = 0;

  for (int i = 1; i <= nrec; ++i) {
    const int code = r.code(i);
    if (code == rowcode::detector) {
      if (ocean != 0) {
        ndtauo += 1;
        deto = 1;
      } else {
        ndtaua += 1;
        deta = 1;
      }
    } else if (code >= 1) {
      const double t = r(i, 2);
      if (!(t > 0.0) || !std::isfinite(t))
        fatal_stop("ERROR: OPTICAL THICKNESS" + free_format(t) + row_text(i) +
                   " IS NOT FINITE AND POSITIVE");
      if (ocean != 0)
        nolyr += 1;
      else
        nalyr += 1;
    } else if (code == rowcode::air_sea_interface) {
      if (ocean != 0) fatal_stop("ERROR: -101 AND -100 COEXIST IN SOSI.DAT");
      ocean = 1;
    } else if (code == -101) {
      if (ocean != 0) fatal_stop("ERROR: -101 AND -100 COEXIST IN SOSI.DAT");
      ocean = 1;
      ocean_no_tran = 1;
      break;
    } else if (code == rowcode::lambertian_bottom) {
      lamb = 1;
      if (i != nrec) fatal_stop("CHECK NREC INPUT");
      break;
    } else if (code == rowcode::pbrdf_bottom) {
      pbrdf = 1;
      ocean_no_tran = 1;
      break;
    }
    // Any other code marks a row that is not part of the column.
  }
  if (static_cast<long>(ndet) != static_cast<long>(ndtaua) + ndtauo)
    fatal_stop("NDET NOT EQUAL TO NDTAUA + NDTAUO");
}

// Where the layer pass stands: the next level, the unscaled depth reached,
// the layers and atmosphere detectors taken, and whether the bottom row was
// read.
struct LayerPass {
  long level = 1;
  double t_run = 0.0;
  int n = 0;
  int d = 0;
  bool bottom = false;
};

// A sea-surface row: the wind and the water index.
void interface_row(const Rec& r, int i, LayerPass& pass) {
  using namespace rtutility;
  pass.level += 1;
  const double nre = r(i, 3);
  if (!(nre > 1.0 && nre <= 2.0)) fatal_stop("check nmre");
  const double nim = r(i, 4);
  wndspd = r(i, 2);
  nwre = nre;
  nwim = nim;
  nsqw = nre * nre;
  nsqa = 1.0 / (nre * nre);
  nrelre = nre / (nre * nre + nim * nim);
  nrelim = -nim / (nre * nre + nim * nim);
  ocean = 1;
}

// A layer row of the atmosphere (slot code), with the altitude of its top.
void layer_row(const Rec& r, int i, int code, double deltataua, LayerPass& pass,
               std::vector<double>& top_km) {
  using namespace rtutility;
  pass.n += 1;
  const int n = pass.n;
  Pixel& p = alyr(n);
  const double c2 = r(i, 2);
  p.ipt = code;
  p.tau_top = pass.t_run;
  p.tau_bottom = pass.t_run + c2;
  p.ssa = r(i, 3);
  p.wavelength = r(i, 4);
  p.temperature = r(i, 5);
  p.first_level = static_cast<int>(pass.level);
  p.nsub = sublayer_count(c2, deltataua, i);
  pass.level += p.nsub;
  if (pass.level > 1000000000L)
    fatal_stop("ERROR: TOO MANY SUB-LAYERS IN SOSI.DAT ROW " + std::to_string(i));
  p.last_level = static_cast<int>(n == nalyr ? pass.level : pass.level - 1);
  top_km[static_cast<std::size_t>(n - 1)] = r(i, 7);
  pass.t_run = pass.t_run + c2;
}

// The bottom rows: a Lambertian (partly specular) ground and a land
// polarised BRDF.
void lambertian_row(const Rec& r, int i) {
  using namespace rtutility;
  const double nb = r(i, 4);
  if (!(nb > 1.0 && nb <= 2.0)) fatal_stop("check nmbre");
  if (ocean != 0 && r(i, 3) < 1.0)
    fatal_stop("ERROR: MIXING LAMBERT AND SPECULAR REFLECTION IS NOT SUPPORTED FOR OCEAN BOTTOM");
  glbdo = r(i, 2);
  flam = r(i, 3);
  nmbre = nb;
  nmbim = r(i, 5);
}

void pbrdf_row(const Rec& r, int i) {
  using namespace rtutility;
  const double nb = r(i, 6);
  if (!(nb > 1.0 && nb <= 2.0)) fatal_stop("check nmbre");
  pbrdfa = r(i, 2);
  pbrdfk = r(i, 3);
  pbrdfb = r(i, 4);
  pbrdfe = r(i, 5);
  nmbre = nb;
  nmbim = r(i, 7);
}

// Step 4: the layer pass, to the bottom row; rows below the sea surface other
// than the bottom are not part of the atmosphere. Fills the layer records,
// the atmosphere detector maps and their unscaled depths taudeta, and the
// altitudes of the layer tops.
void layer_pass(const Rec& r, int nrec, double deltataua, FArray<double, 1>& taudeta,
                std::vector<double>& top_km) {
  using namespace rtutility;
  LayerPass pass;
  ocean = 0;
  for (int i = 1; i <= nrec && !pass.bottom; ++i) {
    const int code = r.code(i);
    if (code == rowcode::detector) {
      if (ocean != 0) continue;
      pass.d += 1;
      indxdeta(pass.d) = static_cast<int>(pass.level);
      taudeta(pass.d) = pass.t_run;
      indxdeta_sngscat(pass.d) = pass.n;
    } else if (code >= 1) {
      if (ocean != 0) continue;
      layer_row(r, i, code, deltataua, pass, top_km);
    } else if (code == rowcode::air_sea_interface) {
      interface_row(r, i, pass);
      oitau = pass.t_run + 1e-12;
      pass.t_run = pass.t_run + 2e-12;
    } else if (code == -101) {
      interface_row(r, i, pass);
      oitau = pass.t_run;
      pass.bottom = true;
    } else if (code == rowcode::lambertian_bottom) {
      lambertian_row(r, i);
      pass.bottom = true;
    } else if (code == rowcode::pbrdf_bottom) {
      pbrdf_row(r, i);
      pass.bottom = true;
    }
  }
  nttau = static_cast<int>(pass.level);
  if (pass.bottom) totaltau = pass.t_run;
  if (ocean != 0) {
    sigmasq = 0.00512 * wndspd + 0.003;
    flato = wndspd < flat_sea_wind ? 1 : 0;
  }
}

// Step 8: surface switches.
void surface_switches() {
  using namespace rtutility;
  if (flato != 0) {
    rt::wcflg = 0;
  } else if (ocean == 0 && rt::wcflg != 0) {
    rt::wcflg = 0;
    std::cout << "WARNING, WHITE CAP FLAG TURNED OFF\n"
              << "BECAUSE NO OCEAN IS PRESENT\n"
              << std::flush;
  }
  if (pbrdf != 0) rt::wcflg = 0;
  if (ocean != 0 && rt::wcflg != 0 && pbrdf == 0) {
    fwc = single(2.95e-6f) * std::pow(wndspd, 3.52);
    wclbdo = 0.22;
  }
  if (lamb != 0 && flam < 1.0) glbdo = flam * glbdo;
}

// Step 9: the level grid with the delta-M scaling, and the slant-path
// factors of the beam on it: plane-parallel, or pseudo-spherical through the
// layer altitudes of the table. Returns whether the altitudes were set.
bool level_grid(const StandaloneSlots& slots, double mu0, const std::vector<double>& top_km) {
  using namespace rtutility;
  tau.allocate(Dim(nttau));
  tau_prsv.allocate(Dim(nttau));
  lbdo_a_prsv.allocate(Dim(nalyr));
  atmos_config(slots.ftrunc);

  const int la = nalyr > 0 ? alyr(nalyr).last_level : 1;
  secant_thetal_prsv.allocate(Dim(0, nalyr));
  secant_thetal.allocate(Dim(la));
  const bool heights = pseudo_spherical_shell != 0 && nalyr > 0;
  if (heights) {
    height_atmosphere.allocate(Dim(0, nalyr));
    for (int i = 1; i <= nalyr; ++i) height_atmosphere(i - 1) = top_km[static_cast<std::size_t>(i - 1)];
    height_atmosphere(nalyr) = 0.0;
    solar_slant_paths(mu0);
  } else {
    const double secant = 1.0 / std::fabs(mu0);
    secant_thetal_prsv.fill(secant);
    secant_thetal.fill(secant);
  }
  return heights;
}

// Step 10: detector levels on the scaled grid.
void detector_levels(FArray<double, 1>& taudeta) {
  using namespace rtutility;
  if (deta == 0) return;
  const int la = nalyr > 0 ? alyr(nalyr).last_level : 1;
  indxreva.allocate(Dim(la));
  indxreva.fill(-1);
  for (int d = 1; d <= ndtaua; ++d) {
    const int l = indxdeta(d);
    if (l < 1 || l > la) fatal_stop("ERROR: CHECK INDXDETA");
    indxreva(l) = d;
    taudeta(d) = tau(l);
  }
}

// Step 12: outputs. Rows of ocean detectors carry no atmospheric single
// scattering and are zero.
void detector_outputs(int ndet, double mu0, int nmu, int nphi, const double* phi,
                      const double* mu, const FArray<double, 1>& taudeta, double* irr,
                      double* stokes) {
  using namespace rtutility;
  const long nd = ndet;
  const long nm = nmu;
  const long np = nphi;
  for (long i = 0; i < 2 * nd; ++i) irr[i] = 0.0;
  for (long i = 0; i < nd * nm * np * 4; ++i) stokes[i] = 0.0;
  for (int d = 1; d <= ndtaua; ++d) {
    const int l = indxdeta(d);
    irr[d - 1] = -std::exp(-secant_thetal(l) * taudeta(d)) * esun[0] * mu0;
    irr[(d - 1) + nd] = -999.0;
    for (int j = 1; j <= nphi; ++j)
      for (int k = 1; k <= nmu; ++k) {
        Array4 s = lrada_sng(k, indxdeta_sngscat(d), j);
        if (pbrdf != 0) {
          Array4 b;
          radalanddrct(mu0, tau(l), mu[k - 1], phi[j - 1], b, 1);
          s += b;
        }
        for (int c = 1; c <= 4; ++c)
          stokes[(d - 1) + nd * ((k - 1) + nm * ((j - 1) + np * (c - 1)))] = s(c);
      }
  }
}

}  // namespace

void rt_single_scattering(int nrec, int ndet, const double* rec, double deltataua,
                          double /*deltatauo*/, int nummie, const int* nscatang, int maxlord,
                          const double* phmx, double mu0, int nmu, int nphi, const double* phi,
                          const double* mu, double* irr, double* stokes, int wcflg, int deltam) {
  using namespace rtutility;
  const Rec r{rec, nrec};
  if (!(deltataua > 0.0) || !std::isfinite(deltataua))
    fatal_stop("ERROR: DELTATAUA" + free_format(deltataua) + " IS NOT A POSITIVE OPTICAL THICKNESS");
  if (!(mu0 < 0.0 && mu0 >= -1.0))
    fatal_stop("ERROR: SOLAR COSINE MU0" + free_format(mu0) + " IS NOT IN [-1, 0)");
  if (maxlord < 2) fatal_stop("ERROR: MAXLORD" + free_format(static_cast<long>(maxlord)) + " IS BELOW 2");

  count_rows(r, nrec, ndet, wcflg);

  // Step 3: layer records and detector maps.
  alyr.allocate(Dim(nalyr));
  FArray<double, 1> taudeta("taudeta");
  if (deta != 0) {
    indxdeta.allocate(Dim(ndtaua));
    indxdeta_sngscat.allocate(Dim(ndtaua));
    taudeta.allocate(Dim(ndtaua));
  }
  std::vector<double> top_km(static_cast<std::size_t>(nalyr));
  layer_pass(r, nrec, deltataua, taudeta, top_km);

  // Step 5: every layer's slot must be in the phase-matrix table.
  int maxipt = 0;
  for (int i = 1; i <= nalyr; ++i) maxipt = std::max(maxipt, alyr(i).ipt);
  if (maxipt > nummie) fatal_stop("MAX IPT INPUT IS LARGER THAN NUMMIE");

  // Steps 6 and 7: the run's own slot tables and truncated fractions.
  StandaloneSlots slots;
  rt::maxlord = maxlord;
  standalone_slot_tables(nummie, nscatang, phmx, slots);
  ftrunc_eval(slots, maxlord, deltam);

  surface_switches();
  const bool heights = level_grid(slots, mu0, top_km);
  detector_levels(taudeta);

  // Step 11: the single scattering at every boundary.
  lrada_sng.allocate(Dim(nmu), Dim(0, nalyr), Dim(nphi));
  sngl_scat_atmos_standalone(slots, mu0, nmu, nphi, mu, phi, 2);

  detector_outputs(ndet, mu0, nmu, nphi, phi, mu, taudeta, irr, stokes);

  // Step 13: release.
  if (taudeta.allocated()) taudeta.deallocate();
  release_run_arrays(heights);
}

}  // namespace vrt
