// The first phase of a solver call: the arguments are taken over and the
// record table ("SOSI.DAT") is turned into the scene state of the solver.
//
// The table is read twice. The first pass counts the layers and detectors of
// atmosphere and water, finds the interface and the bottom and tests the
// structure of the table, so that the arrays can be created with their final
// sizes; the second pass fills the layer records, the level numbers, the
// detector indices and the interface and bottom parameters.
#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "surface/azimuth_expansion.hpp"
#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "single_scattering/forward_cone.hpp"
#include "foundation/numutil.hpp"
#include "solver/output_cosines.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "state/rtutility.hpp"
#include "solver/call_size.hpp"
#include "solver/solar_service.hpp"
#include "solver/vevoz.hpp"
#include "surface/rough_sea.hpp"
#include "surface/sea_emissivity.hpp"
#include "surface/whitecap_table.hpp"

namespace vrt {

namespace {

namespace rt = rtutility;
namespace pmt = phase_matrix_truncation;

// Read access to the column-major table: row i, column c is value
// (c - 1) * nrec + i.
struct Sosi {
  const double* v;
  int nrec;
  double operator()(int row, int column) const {
    return v[static_cast<long>(column - 1) * nrec + (row - 1)];
  }
  int code(int row) const {
    return checked_int((*this)(row, 1), "ROW CODE OF SOSI.DAT ROW " + std::to_string(row));
  }
};

std::string num(double v) { return free_format(v); }
std::string num(long v) { return free_format(v); }
std::string row_text(int row) { return " OF SOSI.DAT ROW " + std::to_string(row); }

// The contracts of the arguments, tested before anything is read or written.
void check_arguments(const SolverCall& c) {
  if (c.nrec > 0 && c.sosi == nullptr) fatal_stop("ERROR: SOSI.DAT NOT GIVEN TO THE SOLVER");
  if (c.nquada < 2 || c.nquada % 2 != 0)
    fatal_stop("ERROR: ATMOSPHERE QUADRATURE NUMBER" + num(static_cast<long>(c.nquada)) +
               " IS NOT EVEN AND AT LEAST 2");
  // An odd ocean count is evened out against the atmosphere count below.
  if (c.nquado < 2)
    fatal_stop("ERROR: OCEAN QUADRATURE NUMBER" + num(static_cast<long>(c.nquado)) + " IS BELOW 2");
  if (!(c.deltataua > 0.0) || !std::isfinite(c.deltataua))
    fatal_stop("ERROR: DELTATAUA" + num(c.deltataua) + " IS NOT A POSITIVE OPTICAL THICKNESS");
  if (!(c.deltatauo > 0.0) || !std::isfinite(c.deltatauo))
    fatal_stop("ERROR: DELTATAUO" + num(c.deltatauo) + " IS NOT A POSITIVE OPTICAL THICKNESS");
  if (c.coefficients == nullptr || !c.coefficients->allocated())
    fatal_stop("ERROR: THE EXPANSION-COEFFICIENT STORE DOES NOT EXIST");
  const pmt::CoefficientStore& store = *c.coefficients;
  // The slot count of the store is the extent of its arrays; the solver's
  // own count replaces the store's nummie below.
  const long slots = store.ftrunc.extent(1);
  if (c.nummie > slots)
    fatal_stop("ERROR: NUMMIE" + num(static_cast<long>(c.nummie)) + " EXCEEDS THE" + num(slots) +
               " SLOTS OF THE EXPANSION-COEFFICIENT STORE");
  if (c.maxlord < 2)
    fatal_stop("ERROR: MAXLORD" + num(static_cast<long>(c.maxlord)) + " IS BELOW 2");
  if (c.maxlord > store.maxlord_store)
    fatal_stop("ERROR: MAXLORD" + num(static_cast<long>(c.maxlord)) + " EXCEEDS THE HIGHEST ORDER" +
               num(static_cast<long>(store.maxlord_store)) + " OF THE EXPANSION-COEFFICIENT STORE");
  // A negative highest Fourier order is a call that walks no Fourier order:
  // the fields of every order stay zero and the results hold the direct
  // beam and the exact single scattering alone. What a user may ask for is
  // checked where the input is read.
  if (!(c.mu0 < 0.0 && c.mu0 >= -1.0))
    fatal_stop("ERROR: SOLAR COSINE MU0" + num(c.mu0) + " IS NOT IN [-1, 0)");
  if (c.n_mu_out >= 1 && c.mu_out == nullptr)
    fatal_stop("ERROR: USER VIEW COSINES NOT GIVEN TO THE SOLVER");
  check_user_cosines(c.n_mu_out, c.mu_out);
}

// Tests of a bottom row that keep the table inside its format: the bottom
// is the last row, stands below an atmosphere, and below a sea surface it is
// the sea floor with water above it.
void check_bottom_row(const Sosi& s, int row, int code) {
  if (row != s.nrec) fatal_stop("CHECK NREC INPUT");
  if (rt::nalyr == 0) fatal_stop("ERROR: NO ATMOSPHERE LAYER IN SOSI.DAT");
  if (rt::ocean != 0 && code != rowcode::lambertian_bottom)
    fatal_stop("ERROR: LAND SYSTEM BOTTOM BELOW AIR-SEA INTERFACE IN SOSI.DAT");
  if (rt::ocean != 0 && rt::nolyr == 0)
    fatal_stop("ERROR: NO OCEAN LAYER BELOW AIR-SEA INTERFACE IN SOSI.DAT");
}

// Pass 1: counts, switches and the structure of the table. It ends at the
// bottom row, which must be the last row.
void count_rows(const Sosi& s) {
  for (int i = 1; i <= s.nrec; ++i) {
    const int code = s.code(i);
    if (code == rowcode::detector) {
      if (rt::ocean == 0) {
        rt::ndtaua += 1;
        rt::deta = 1;
      } else {
        rt::ndtauo += 1;
        rt::deto = 1;
      }
    } else if (code == rowcode::air_sea_interface) {
      if (rt::ocean == 1) fatal_stop("ERROR: MULTIPLE AIR-SEA INTERFACE");
      if (rt::nalyr == 0) fatal_stop("ERROR: NO ATMOSPHERE LAYER IN SOSI.DAT");
      if (!std::isfinite(s(i, 2)))
        fatal_stop("ERROR: WIND SPEED" + num(s(i, 2)) + row_text(i) + " IS NOT FINITE");
      rt::ocean = 1;
    } else if (code >= 1) {
      const double t = s(i, 2);
      if (!(t > 0.0) || !std::isfinite(t))
        fatal_stop("ERROR: OPTICAL THICKNESS" + num(t) + row_text(i) +
                   " IS NOT FINITE AND POSITIVE");
      const double w = s(i, 4);
      if (!(w > 0.0) || !std::isfinite(w))
        fatal_stop("ERROR: WAVELENGTH" + num(w) + row_text(i) + " IS NOT FINITE AND POSITIVE");
      if (rt::ocean == 0)
        rt::nalyr += 1;
      else
        rt::nolyr += 1;
    } else if (code == rowcode::lambertian_bottom) {
      if (snowbrdf::fsnowbrdf == 1) fatal_stop("ERROR: 2 TWO SYSTEM BOTTOM ASSIGNED");
      if (rosslibrdf::frosslibrdf == 1)
        fatal_stop("Both fRossLiBRDF and Lamb SYSTEM BOTTOM ASSIGNED");
      check_bottom_row(s, i, code);
      rt::lamb = 1;
      return;
    } else if (code == rowcode::pbrdf_bottom) {
      if (snowbrdf::fsnowbrdf == 1) fatal_stop("ERROR: 3 TWO SYSTEM BOTTOM ASSIGNED");
      if (rosslibrdf::frosslibrdf == 1)
        fatal_stop("both pBRDF and fRossLiBRDF SYSTEM BOTTOM ASSIGNED");
      check_bottom_row(s, i, code);
      rt::pbrdf = 1;
      rt::ocean_no_tran = 1;
      return;
    } else if (code == rowcode::snow_bottom) {
      if (rosslibrdf::frosslibrdf == 1)
        fatal_stop("Error 4: both fSnowBRDF and fRossLiBRDF SYSTEM BOTTOM ASSIGNED");
      check_bottom_row(s, i, code);
      snowbrdf::fsnowbrdf = 1;
      rt::ocean_no_tran = 1;
      return;
    } else if (code == rowcode::rossli_bottom) {
      if (snowbrdf::fsnowbrdf == 1)
        fatal_stop("Error 5: both fSnowBRDF and fRossLiBRDF SYSTEM BOTTOM ASSIGNED");
      check_bottom_row(s, i, code);
      rosslibrdf::frosslibrdf = 1;
      rt::ocean_no_tran = 1;
      return;
    }
    // Any other code marks a row that is not part of the column.
  }
  fatal_stop("ERROR: NO SYSTEM BOTTOM IN SOSI.DAT");
}

// Number of sub-layers of a layer of optical thickness t whose bottom lies
// at the running optical depth tbot: the largest sub-layer thickness grows
// with depth, every layer gets at least two sub-layers and the count is
// even.
int sublayer_count(double t, double tbot, double base, double d3, double d6, int row) {
  const double q = sublayer_quotient(t, tbot, base, d3, d6);
  // A count that would not fit the level numbers is no usable grid.
  if (!(q < 1.0e9)) fatal_stop("ERROR: TOO MANY SUB-LAYERS IN SOSI.DAT ROW " + std::to_string(row));
  long n = std::lround(q);
  if (n % 2 != 0) n += 1;
  return static_cast<int>(n);
}

// Adds a layer's sub-layers to the level counter, which must stay a valid
// level number.
void advance_levels(long& level, int nsub, int row) {
  level += nsub;
  if (level > INT_MAX - 1)
    fatal_stop("ERROR: TOO MANY SUB-LAYERS IN SOSI.DAT ROW " + std::to_string(row));
}

// Sets the four inelastic switches from the mode of the first ocean layer;
// the comparison is exact.
void set_inelastic_switches(double m) {
  if (m == 1.0 || m == 6.0 || m == 7.0) rt::save_raman_flag = 1;
  if (m == 2.0 || m == 5.0 || m == 7.0) rt::raman_source_flag = 1;
  if (m == 3.0 || m == 6.0 || m == 7.0) rt::save_fluorescence_flag = 1;
  if (m == 4.0 || m == 5.0 || m == 7.0) rt::fluorescence_source_flag = 1;
}

// Pass 2: layer records, level numbers, detector indices, interface and
// bottom parameters.
void fill_rows(const Sosi& s, const SolverCall& c, double d3, double d6) {
  rt::nttau = 1;
  rt::ocean = 0;
  long level = 1;
  double t_run = 0.0;
  int ja = 0, jo = 0, ka = 0, ko = 0;
  for (int i = 1; i <= s.nrec; ++i) {
    const int code = s.code(i);
    if (code == rowcode::detector) {
      if (rt::ocean == 0) {
        ka += 1;
        rt::indxdeta(ka) = static_cast<int>(level);
        rt::indxdeta_sngscat(ka) = ja;
      } else {
        ko += 1;
        rt::indxdeto(ko) = static_cast<int>(level);
        rt::indxdeto_sngscat(ko) = jo;
      }
    } else if (code >= 1) {
      const double thickness = s(i, 2);
      if (rt::ocean == 0) {
        ja += 1;
        Pixel& p = rt::alyr(ja);
        p.ipt = code;
        p.tau_top = t_run;
        t_run = t_run + thickness;
        p.tau_bottom = t_run;
        p.ssa = s(i, 3);
        p.wavelength = s(i, 4);
        p.temperature = s(i, 5);
        rt::height_atmosphere(ja - 1) = s(i, 7);
        p.nsub = sublayer_count(thickness, t_run, c.deltataua, d3, d6, i);
        p.first_level = static_cast<int>(level);
        advance_levels(level, p.nsub, i);
        p.last_level = static_cast<int>(ja == rt::nalyr ? level : level - 1);
      } else {
        jo += 1;
        Pixel& p = rt::olyr(jo);
        p.ipt = code;
        p.tau_top = t_run;
        t_run = t_run + thickness;
        p.tau_bottom = t_run;
        p.ssa = s(i, 3);
        p.wavelength = s(i, 4);
        p.temperature = s(i, 5);
        p.inelastic_mode = s(i, 6);
        if (jo == 1) set_inelastic_switches(p.inelastic_mode);
        p.nsub = sublayer_count(thickness, t_run, c.deltatauo, d3, d6, i);
        p.first_level = static_cast<int>(level);
        advance_levels(level, p.nsub, i);
        p.last_level = static_cast<int>(jo == rt::nolyr ? level : level - 1);
      }
    } else if (code == rowcode::air_sea_interface) {
      // The levels just above and just below the sea surface are distinct;
      // the interface itself is given a vanishing optical thickness.
      level += 1;
      rt::oitau = t_run + 1e-12;
      t_run = t_run + 2e-12;
      const double n = s(i, 3);
      if (!(n > 1.0)) fatal_stop("check nmre");
      const double k = s(i, 4);
      rt::wndspd = s(i, 2);
      rt::nwre = n;
      rt::nwim = k;
      rt::nsqw = n * n;
      rt::nsqa = 1.0 / (n * n);
      rt::nrelre = n / (n * n + k * k);
      rt::nrelim = -k / (n * n + k * k);
      rt::direct_beam_switch = std::fabs(s(i, 5)) < single(1e-6f) ? 1 : 0;
      rt::ocean = 1;
    } else if (code == rowcode::lambertian_bottom) {
      const double nb = s(i, 4);
      if (!(nb > 1.0 && nb <= 2.0)) fatal_stop("check nmbre");
      if (rt::ocean == 1 && !(s(i, 3) >= 1.0))
        fatal_stop(
            "ERROR: MIXING LAMBERT AND SPECULAR REFLECTION IS NOT SUPPORTED FOR OCEAN BOTTOM");
      rt::glbdo = s(i, 2);
      rt::surface_emissivity = 1.0 - s(i, 2);
      rt::flam = s(i, 3);
      rt::nmbre = nb;
      rt::nmbim = s(i, 5);
      rt::surface_temperature = s(i, 6);
      rt::totaltau = t_run;
    } else if (code == rowcode::pbrdf_bottom) {
      const double nb = s(i, 6);
      if (!(nb > 1.0 && nb <= 2.0)) fatal_stop("check nmbre in pBRDF option");
      rt::pbrdfa = s(i, 2);
      rt::pbrdfk = s(i, 3);
      rt::pbrdfb = s(i, 4);
      rt::pbrdfe = s(i, 5);
      rt::nmbre = nb;
      rt::nmbim = s(i, 7);
      rt::totaltau = t_run;
    } else if (code == rowcode::snow_bottom) {
      rt::glbdo = s(i, 2);
      rt::totaltau = t_run;
    } else if (code == rowcode::rossli_bottom) {
      const double nb = s(i, 6);
      if (!(nb > 1.0 && nb <= 2.0)) fatal_stop("check nmbre in Ross-Li option");
      rosslibrdf::fiso = s(i, 2);
      rosslibrdf::fvol = s(i, 3);
      rosslibrdf::fgeo = s(i, 4);
      rosslibrdf::bpol = s(i, 5);
      rt::nmbre = nb;
      rt::nmbim = s(i, 7);
      rt::totaltau = t_run;
    }
  }
  rt::nttau = static_cast<int>(level);
}

}  // namespace

void scene_setup(const SolverCall& call) {
  check_arguments(call);
  const Sosi s{call.sosi, call.nrec};

  // Arguments and the limits of the sub-layer thickness in deep layers.
  rt::wlr_flag = call.wlr_flag;
  rt::wcflg = call.wcflg;
  const double d3 = std::max({call.deltataua, 0.05, call.deltatauo});
  const double d6 = std::max({call.deltataua, 0.1, call.deltatauo});

  // Scene counts and switches of this call. The snow and Ross-Li
  // switches keep what earlier tables of the process set.
  rt::nalyr = rt::nolyr = rt::ndtaua = rt::ndtauo = 0;
  rt::ocean = 0;
  rt::save_raman_flag = rt::raman_source_flag = 0;
  rt::save_fluorescence_flag = rt::fluorescence_source_flag = 0;
  rt::pbrdf = rt::lamb = rt::ocean_no_tran = rt::flato = 0;
  rt::surface_temperature = 0.0;
  rt::surface_emissivity = 0.0;
  rt::deta = rt::deto = 0;

  // Pass 1.
  count_rows(s);

  // Detector count.
  if (static_cast<long>(call.ndet) - rt::ndtaua != rt::ndtauo)
    fatal_stop("NDET NOT EQUAL TO NDTAUA + NDTAUO");

  // Arrays of the call.
  rt::alyr.allocate(Dim(rt::nalyr));
  rt::height_atmosphere.allocate(Dim(0, rt::nalyr));
  rt::height_atmosphere(rt::nalyr) = 0.0;
  rt::secant_thetal_prsv.allocate(Dim(0, rt::nalyr));
  if (rt::ocean == 1 && rt::ocean_no_tran == 0) rt::olyr.allocate(Dim(rt::nolyr));
  if (rt::deta == 1) {
    rt::indxdeta.allocate(Dim(rt::ndtaua));
    rt::taudeta.allocate(Dim(rt::ndtaua));
    rt::engglarea.allocate(Dim(rt::ndtaua));
    rt::engglarea.fill(0.0);
    rt::indxdeta_sngscat.allocate(Dim(rt::ndtaua));
  }
  if (rt::deto == 1) {
    rt::indxdeto.allocate(Dim(rt::ndtauo));
    rt::taudeto.allocate(Dim(rt::ndtauo));
    rt::engglareo.allocate(Dim(rt::ndtauo));
    rt::indxdeto_sngscat.allocate(Dim(rt::ndtauo));
  }
  // The spherical-shell single scattering has no forward-cone table.
  if (rt::spherical_shell_singlescattering_correction != 0) {
    rt::pseudo_spherical_shell = 1;
    rt::fwdcn_corr_flag = 0;
  }

  // Pass 2 with the sub-layer rule.
  fill_rows(s, call, d3, d6);

  // Sea surface: Cox-Munk slope variance; below flat_sea_wind the sea is flat.
  if (rt::ocean == 1) {
    rt::sigmasq = 0.003 + 0.00512 * rt::wndspd;
    rt::flato = rt::wndspd < flat_sea_wind ? 1 : 0;
  }

  // Solar term: the solar irradiance is needed for an inelastic source
  // and in the thermal infrared; far in the infrared the sun is left out.
  const double lambda = rt::alyr(1).wavelength;
  if (rt::raman_source_flag != 0 || rt::fluorescence_source_flag != 0 || lambda > 3.0)
    rt::esun[0] = fsuncal(lambda);
  if (lambda >= 15.0) rt::esun[0] = 0.0;

  // Orders, output cosine sets and stream counts. The cosine sets see
  // the mapping switch as the previous call left it.
  rt::ncol = call.ncol;
  muoutshuffle(call.n_mu_out, call.mu_out, rt::nmuoutshfla, rt::muoutshfla, rt::nmuoutshflo,
               rt::muoutshflo);
  rt::nquada = call.nquada + 2;
  rt::nquado = call.nquado + 2;
  if (rt::ncol <= 2) {
    rt::geosr = 0;
    rt::rad_map = 0;
  }

  // Ocean streams: at least as many as in the atmosphere, and an even
  // difference so that the ocean count stays even.
  if (rt::ocean == 1) {
    rt::nquadso = call.nquado + 2;
    rt::nquaddif = call.nquado - call.nquada;
    if (rt::nquaddif < 0) fatal_stop("ERROR: QUADRATURE NUMBER OCEAN < ATMOSPEHRE");
    if (rt::nquaddif % 2 != 0) {
      rt::nquaddif += 1;
      rt::nquado = rt::nquada + rt::nquaddif;
    }
    rt::nqdod2 = rt::nquado / 2;
  }
  rt::nqdad2 = rt::nquada / 2;

  // Slots and orders.
  int maxipt = 0;
  for (int j = 1; j <= rt::nalyr; ++j) maxipt = std::max(maxipt, rt::alyr(j).ipt);
  if (rt::olyr.allocated())
    for (int j = 1; j <= rt::nolyr; ++j) maxipt = std::max(maxipt, rt::olyr(j).ipt);
  if (maxipt > call.nummie) fatal_stop("MAX IPT INPUT IS LARGER THAN NUMMIE");
  // The call's slots are the first call.nummie of the store: the slot loops
  // of the call over the store run to its nummie.
  call.coefficients->nummie = call.nummie;
  rt::maxlord = call.maxlord;
  rt::maxmord = call.maxmord;

  // Whitecaps: only on a rough sea with water below it.
  if (rt::flato == 1 || rt::ocean == 0 || rt::pbrdf == 1 || snowbrdf::fsnowbrdf == 1 ||
      rosslibrdf::frosslibrdf == 1)
    rt::wcflg = 0;
  if (rt::ocean == 1 && rt::wcflg != 0) {
    double fwc = 2.95e-6 * std::pow(rt::wndspd, 3.52);
    // The fraction of the surface covered by foam; the empirical law passes
    // 1 at gale winds.
    if (fwc > 1.0 || fwc < 0.0) {
      const double limited = fwc > 1.0 ? 1.0 : 0.0;
      notice("Whitecap fraction" + num(fwc) + " at wind speed" + num(rt::wndspd) +
             " m/s is limited to" + num(limited));
      fwc = limited;
    }
    rt::fwc = fwc;
    rt::wclbdo = whitecap_reflectance(lambda);
  }

  // Orders of the source and kernel expansions.
  if (rt::osfrexp != 0 && rt::ocean != 0) {
    surface_coefficients_setup();
  } else {
    rt::maxsord = rt::maxmord;
    rt::maxkord = rt::maxmord;
  }
}

bool needs_surface_operators() {
  return (rt::has_water() && rt::flato == 0) || rt::pbrdf == 1 || snowbrdf::fsnowbrdf == 1 ||
         rosslibrdf::frosslibrdf == 1;
}

}  // namespace vrt
