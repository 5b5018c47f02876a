#include "scene/scene_assembly.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "driver/run_config.hpp"
#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/numutil.hpp"
#include "foundation/parallel_items.hpp"
#include "foundation/work_estimates.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "particle_optics/seawater_index.hpp"
#include "particle_optics/seawater_iop.hpp"
#include "particle_setup/mie_phmx_kiro.hpp"
#include "particle_setup/phase_truncation.hpp"
#include "scene/instrument_bands.hpp"
#include "scene/layer_phase_matrices.hpp"
#include "scene/series_warnings.hpp"
#include "state/save_ocean_mod.hpp"

namespace vrt {

namespace {

namespace so = save_ocean_mod;
namespace pmt = phase_matrix_truncation;

constexpr double cutoff = 10.0;
constexpr double aerosol_free = 1e-6;
const double rayleigh_only = single(1e-8f);
const double sensor_tolerance = single(1e-6f);
constexpr double water_depolarisation = 0.087;
constexpr int nang = PhaseMatrixTable::max_angles;
// Real and imaginary refractive index handed to a Lambertian or polarised
// land bottom row and to the sea floor.
constexpr double nmbreinput = 1.5;
constexpr double nmbiminput = 0.0;

// The first band of first..last nearest to w.
int nearest_band(const InstrumentBands& bands, double w, int first, int last) {
  if (first < 1 || last > bands.wv_band.extent(1) || first > last)
    fatal_stop("SCENE ASSEMBLY: THE INSTRUMENT BAND SET HAS " +
               std::to_string(bands.wv_band.extent(1)) + " BANDS; BANDS " + std::to_string(first) +
               " TO " + std::to_string(last) + " ARE NEEDED");
  int best = first;
  double d = std::fabs(w - bands.wv_band(first));
  for (int k = first + 1; k <= last; ++k) {
    const double dk = std::fabs(w - bands.wv_band(k));
    if (dk < d) {
      d = dk;
      best = k;
    }
  }
  return best;
}

// A number in free format without its leading blank.
std::string num(double x) {
  std::string t = free_format(x);
  const std::size_t k = t.find_first_not_of(' ');
  return k == std::string::npos ? t : t.substr(k);
}

std::string where(int layer, double wavelength_um) {
  return " OF LAYER " + std::to_string(layer) + " AT " + num(wavelength_um) + " UM";
}

void copy_angles_of_component1(const ParticleStore& st, FArray<double, 3>& phmx, int row,
                               int band) {
  const int rows =
      std::min<int>(st.num_scat_ang(1), static_cast<int>(st.phmxmie_arsl.extent(3)));
  for (int k = 1; k <= rows; ++k) phmx(row, k, 1) = st.phmxmie_arsl(1, band, k, 0);
}

}  // namespace

MineralOptics store_mineral_optics(const ParticleStore& st, const InstrumentBands& bands,
                                   double sediment_index_refraction) {
  const int n = bands.nwv_band;
  const std::initializer_list<const FArray<double, 1>*> tables = {
      &bands.wv_band, &st.cscat_mineral_band, &st.bbfrac_mineral_band};
  for (const FArray<double, 1>* a : tables)
    if (n < 1 || !a->allocated() || a->size() < static_cast<std::size_t>(n))
      fatal_stop("THE MINERAL PARTICLE OPTICS OF THE " + std::to_string(n) +
                 " INSTRUMENT BANDS ARE NOT IN THE PARTICLE-OPTICS STORE");
  MineralOptics m;
  m.nband = n;
  m.wv_band = bands.wv_band.data();
  m.cscat_mineral_band = st.cscat_mineral_band.data();
  m.bbfrac_mineral_band = st.bbfrac_mineral_band.data();
  m.area_mineral = st.area_mineral;
  m.reff_mineral = st.reff_mineral;
  m.sediment_index_refraction = sediment_index_refraction;
  return m;
}

namespace {

SeaWaterConfig sea_water_config(const RunConfig& run) {
  SeaWaterConfig c;
  c.ocean_case_select = run.ocean_case_select;
  c.ap_select = run.ap_select;
  c.chla_homogeneity = run.chla_homogeneity;
  c.phytoplankton_spectral_slope = run.phytoplankton_spectral_slope;
  c.adg440_case3 = run.adg440_case3;
  c.sdg_case3 = run.sdg_case3;
  c.bbp660_case3 = run.bbp660_case3;
  c.sbp_case3 = run.sbp_case3;
  c.bp660_backscatteringfraction_case3 = run.bp660_backscatteringfraction_case3;
  c.s_bp_case3 = run.s_bp_case3;
  c.aux_dir = run.aux_dir;
  return c;
}

void size_store(FArray<double, 1>& a, int n) {
  if (!a.allocated() || a.lbound(1) != 1 || a.extent(1) != n) {
    a.release_if_allocated();
    a.allocate(Dim(n));
  } else {
    a.fill(0.0);
  }
}

// Column y of the land reflectance spectra at w (nm).
double land_value(const LandSpectra& land, const std::vector<double>& y, double w) {
  const int nwv_land_ref = static_cast<int>(land.wavelength.size());
  if (nwv_land_ref < 2 || y.size() < static_cast<std::size_t>(nwv_land_ref))
    fatal_stop("SCENE ASSEMBLY: THE LAND REFLECTANCE SPECTRA HOLD " +
               std::to_string(nwv_land_ref) + " ROWS; AT LEAST 2 ARE NEEDED");
  return func_uvip3p(nwv_land_ref, land.wavelength.data(), y.data(), w, 1);
}

}  // namespace

AerosolAtWavelength aerosol_at_wavelength(const ParticleStore& st, const InstrumentBands& bands,
                                          double w, int wv_seg_flag) {
  AerosolAtWavelength r;
  const int ncomp = std::min(2, st.ncomp);
  if (wv_seg_flag == 4) {
    r.band = nearest_band(bands, w, 342, bands.nwv_band);
  } else if (w > 900.0) {
    r.band = nearest_band(bands, w, 283, 291);
  } else {
    r.band = nearest_band(bands, w, 1, 282);
    r.lo = r.band == 119 ? 118 : r.band;
    r.hi = r.lo + 1;
  }
  for (int c = 1; c <= ncomp; ++c) {
    const double e = st.cext_arsl_band(c, r.band), s = st.cscat_arsl_band(c, r.band);
    r.cext[c] = e;
    r.csca[c] = s;
    if (r.lo == 0) continue;
    // Log-log between the pair (extrapolated outside it); a non-positive
    // end value keeps the band's own value.
    const double wl = bands.wv_band(r.lo), wh = bands.wv_band(r.hi);
    auto loglog = [&](const FArray<double, 2>& t, double own) {
      const double lo = t(c, r.lo), hi = t(c, r.hi);
      if (!(lo > 0.0) || !(hi > 0.0)) return own;
      return lo * std::pow(w / wl, std::log(hi / lo) / std::log(wh / wl));
    };
    r.cext[c] = loglog(st.cext_arsl_band, e);
    r.csca[c] = loglog(st.cscat_arsl_band, s);
  }
  for (int c = 1; c <= ncomp; ++c) {
    double a = r.csca[c] / r.cext[c];
    if (a > 1.0) {
      notice("CHECK, AEROSOL_ALBEDO=" + free_format(a));
      a = 1.0;
    } else if (a < 0.0) {
      notice("CHECK, AEROSOL_ALBEDO=" + free_format(a));
      a = 0.0;
    }
    r.albedo[c] = a;
  }
  return r;
}

namespace {

// What the steps of one assembly read: the run's configuration and layer
// boundaries, the case and its switches, the wavelength, the counts, the
// water and the wavelength's aerosol optics.
struct Assembly {
  const RunConfig& cfg;
  const InstrumentBands& bands;
  const FArray<double, 1>& alt_lyra;
  int ocase = 0;          // ocean_case_select
  bool land = false;      // a land bottom, no ocean
  int ndet = 0;           // detector rows
  bool cut = false;       // the absorption cut-off is on
  bool one_slot = false;  // one phase-matrix slot for the whole ocean
  int inelastic_mode = 0, iex = 0;
  double wavelength_um = 0.0, w = 0.0;  // the wavelength in um and in nm
  int natm = 0, nocean = 0, nummie = 0, maxlord = 0, trunc_method = 0;
  double lambertian_fraction = 0.0, chla_concentration = 0.0;
  double water_temperature = 0.0, salinity = 0.0;
  AerosolAtWavelength aer;
  const PureWaterTables* pure_water = nullptr;  // the run's tables
  const ParticleStore* particles = nullptr;     // the run's particle optics
};

// The per-layer inputs and outputs of the atmosphere ([0..natm-1]).
struct AtmosphereArrays {
  const double* aer_amount;
  const int* aer_type;
  const double* tau_ray;
  const double* depol;
  const double* tau_gas;
  double* tau_aer_ext;
  double* tau_aer_sca;
};

// The tables one assembly fills.
struct SceneTables {
  RecordTable& sosi;
  FArray<int, 1>& nscatang;
  FArray<double, 3>& phmx;
  OceanSeriesRecord& series;
  pmt::CoefficientStore& coefficients;
};

void detector_row(RecordTable& sosi, int row) {
  for (int c = 1; c <= 7; ++c) sosi(row, c) = 0.0;
  sosi(row, 1) = rowcode::detector;
}

// Whether the sensor lies on the boundary below atmosphere layer i.
bool sensor_below_layer(const Assembly& a, int i) {
  return std::fabs(a.cfg.airsensor_height - a.alt_lyra(i + 1)) < sensor_tolerance;
}

// Stops when the counts do not give the table layout of the case or a store
// the assembly reads does not exist.
void check_layout(const Assembly& a, int nrec) {
  const ParticleStore& st = *a.particles;
  const int natm = a.natm, nocean = a.nocean, nummie = a.nummie;
  const int nrec_needed = a.land ? natm + a.ndet + 1 : natm + nocean + a.ndet + 2;
  const int nummie_needed = a.land ? natm : (a.one_slot ? natm + 1 : natm + nocean);
  if (natm < 1 || (a.land && nocean != 0) || (!a.land && nocean < 1) || nrec != nrec_needed ||
      nummie != nummie_needed)
    fatal_stop("SCENE ASSEMBLY: INCONSISTENT COUNTS NREC=" + std::to_string(nrec) +
               " NATM=" + std::to_string(natm) + " NOCEAN=" + std::to_string(nocean) +
               " NUMMIE=" + std::to_string(nummie) + " FOR OCEAN_CASE_SELECT " +
               std::to_string(a.ocase));
  if (a.alt_lyra.size() < static_cast<std::size_t>(natm + 1))
    fatal_stop("SCENE ASSEMBLY: ALT_LYRA HOLDS " + std::to_string(a.alt_lyra.size()) +
               " BOUNDARIES; " + std::to_string(natm + 1) + " ARE NEEDED");
  if (!a.land && (!so::water_depth.allocated() || so::water_depth.lbound(1) != 0 ||
                  so::water_depth.ubound(1) < nocean))
    fatal_stop("SCENE ASSEMBLY: THE OCEAN LEVEL DEPTHS WATER_DEPTH(0:" + std::to_string(nocean) +
               ") DO NOT EXIST");
  if (!st.allocated())
    fatal_stop("SCENE ASSEMBLY: THE PARTICLE-OPTICS STORE DOES NOT EXIST");
}

// The sensor must lie on exactly one boundary below the top.
void check_sensor_boundary(const Assembly& a) {
  int sensor_boundaries = 0;
  for (int i = 1; i <= a.natm; ++i)
    if (sensor_below_layer(a, i)) ++sensor_boundaries;
  if (sensor_boundaries != 1)
    fatal_stop("SCENE ASSEMBLY: THE SENSOR HEIGHT " + num(a.cfg.airsensor_height) +
               " KM LIES ON " + std::to_string(sensor_boundaries) +
               " LAYER BOUNDARIES; EXACTLY ONE IS NEEDED");
}

// Clears the phase-matrix table for the next wavelength: every writer
// fills angles 1..nscatang(slot) of its slot, so of a table that was zero
// before the previous wavelength only the leading angles up to the largest
// count the previous wavelength gave any slot (still in nscatang) can hold
// values; these are zeroed, every column, the rest is left zero. The table
// is then all zero, as the full clear left it, at a fraction of its 24 MB.
void clear_written_angles(FArray<double, 3>& phmx, const FArray<int, 1>& nscatang) {
  int used = 0;
  for (long s = 1; s <= nscatang.extent(1); ++s)
    used = std::max(used, std::clamp(nscatang(s), 0, nang));
  // Column-major (slot, angle, column): angles 1..used of one column are
  // one contiguous block.
  const std::size_t block = static_cast<std::size_t>(phmx.extent(1)) * static_cast<std::size_t>(used);
  for (int c = 1; c <= phmx.extent(3); ++c) std::fill_n(&phmx(1, 1, c), block, 0.0);
}

// The tables of this wavelength sized or cleared, and the cut-off stores.
void prepare_tables(SceneTables& t, CutoffStores& cut, const Assembly& a, int nrec) {
  cut.absorption_tau_replace = 0.1;
  if (t.sosi.nrec() != nrec) t.sosi.resize(nrec);
  else
    for (int r = 1; r <= nrec; ++r)
      for (int c = 1; c <= 7; ++c) t.sosi(r, c) = 0.0;
  t.sosi.set_ndet(a.ndet);
  FArray<double, 3>& phmx = t.phmx;
  if (!phmx.allocated() || phmx.extent(1) != a.nummie || phmx.extent(2) != nang ||
      phmx.extent(3) != 7) {
    phmx.release_if_allocated();
    phmx.allocate(Dim(a.nummie), Dim(nang), Dim(7));
  } else if (t.nscatang.allocated() && t.nscatang.extent(1) == a.nummie) {
    clear_written_angles(phmx, t.nscatang);
  } else {
    phmx.fill(0.0);
  }
  if (!t.nscatang.allocated() || t.nscatang.extent(1) != a.nummie) {
    t.nscatang.release_if_allocated();
    t.nscatang.allocate(Dim(a.nummie));
  }
  if (a.cut || !cut.tau_reduce_atmos_preserve.allocated())
    size_store(cut.tau_reduce_atmos_preserve, a.natm + 1);
  if (a.cut || !cut.tau_reduce_ocean_preserve.allocated())
    size_store(cut.tau_reduce_ocean_preserve, a.nocean + 1);
}

// Every slot's final angle count before the coefficient store is created
// for them.
void assign_angle_counts(FArray<int, 1>& nscatang, pmt::CoefficientStore& coefficients,
                         const Assembly& a) {
  const ParticleStore& st = *a.particles;
  for (int k : {1, 3}) {
    if (k == 3 && a.ocase != 2) continue;
    if (st.num_scat_ang(k) < 2 || st.num_scat_ang(k) > nang)
      fatal_stop("SCENE ASSEMBLY: NUM_SCAT_ANG(" + std::to_string(k) + ") = " +
                 std::to_string(st.num_scat_ang(k)) + " IS NOT BETWEEN 2 AND " + std::to_string(nang));
  }
  for (int s = 1; s <= a.nummie; ++s) nscatang(s) = st.num_scat_ang(1);
  if (a.ocase == 2) {
    if (st.num_scat_ang(3) != st.num_scat_ang(4)) fatal_stop("CHECK NUM_SCAT_ANG");
    for (int s = a.natm + 1; s <= a.nummie; ++s) nscatang(s) = st.num_scat_ang(3);
  }
  coefficients.phmx_coeff_allo(a.maxlord, a.nummie, nscatang.data());
}

// The optics of an atmosphere layer: its aerosol component and phase-matrix
// slot, its absorption and total optical thickness, single-scattering
// albedo and the Rayleigh share of its scattering.
struct AtmosphereLayer {
  int component = 0, slot = 0;
  double t_a = 0.0, T = 0.0, omega = 0.0, f = 0.0;
};

// Layer i's optics; writes its aerosol extinction and scattering. Stops on
// an unknown component, an albedo that is not finite or a thickness that is
// not positive.
AtmosphereLayer atmosphere_layer(const Assembly& a, const AtmosphereArrays& in, int i) {
  const ParticleStore& st = *a.particles;
  const AerosolAtWavelength& aer = a.aer;
  const int W = in.aer_type[i - 1];
  if (W < 0 || W > 2 || (W > 0 && W > st.ncomp))
    fatal_stop("SCENE ASSEMBLY: AEROSOL COMPONENT " + std::to_string(W) +
               where(i, a.wavelength_um));
  const double n = in.aer_amount[i - 1];
  const double e = n * aer.cext[W];
  const double s = n * aer.csca[W];
  in.tau_aer_ext[i - 1] = e;
  in.tau_aer_sca[i - 1] = s;
  if (W > 0 && e != 0.0 && !std::isfinite(aer.albedo[W]))
    fatal_stop("SCENE ASSEMBLY: AEROSOL ALBEDO NOT FINITE FOR COMPONENT " + std::to_string(W) +
               where(i, a.wavelength_um));
  AtmosphereLayer L;
  L.component = W;
  L.slot = (i == 1 || e < aerosol_free) ? 1 : i;
  const double r = in.tau_ray[i - 1];
  const double g = in.tau_gas[i - 1];
  L.t_a = e * (1.0 - aer.albedo[W]) + g;
  const double t_s = s + r;
  L.T = L.t_a + t_s;
  // A layer without scattering has no matrix that matters; it takes the
  // Rayleigh one.
  L.f = t_s > 0.0 ? r / t_s : 1.0;
  if (!(L.T > 0.0) || !std::isfinite(L.T))
    fatal_stop("SCENE ASSEMBLY: OPTICAL THICKNESS " + num(L.T) + where(i, a.wavelength_um) +
               " BETWEEN " + num(a.alt_lyra(i)) + " AND " +
               num(a.alt_lyra(i + 1)) + " KM IS NOT POSITIVE");
  L.omega = t_s / L.T;
  return L;
}

// The absorption cut-off in atmosphere layer i, whose top lies at the
// absorption optical depth A: a layer wholly below the cut-off takes the
// replacement thickness, the layer across it keeps the part above; the
// absorption removed is kept for the boundary below the layer.
void cut_atmosphere_layer(RecordTable& sosi, CutoffStores& cut, int row, int i, double A,
                          const AtmosphereLayer& L) {
  auto& atm_keep = cut.tau_reduce_atmos_preserve;
  const double replace = cut.absorption_tau_replace;
  double removed = 0.0;
  if (A >= cutoff) {
    sosi(row, 2) = replace;
    removed = L.t_a - (1.0 - L.omega) * replace;
  } else if (A + L.t_a > cutoff) {
    const double kept = (cutoff - A) / (1.0 - L.omega);
    if (kept < 0.0) fatal_stop("CHECK REDUCE TAU ATMOS I");
    sosi(row, 2) = kept;
    removed = L.t_a - (cutoff - A);
    if (atm_keep(i) < 0.0) {
      notice(free_format(L.t_a) + free_format(A) + free_format(cutoff));
      fatal_stop("CHECK REDUCE TAU ATMOS II");
    }
  }
  atm_keep(i + 1) = removed;
}

// How the matrix row of an atmosphere layer is formed: the Rayleigh matrix
// of its depolarisation, or its aerosol component's matrix mixed with it by
// the Rayleigh share f.
struct LayerMatrixRow {
  bool rayleigh = true;
  int component = 0;
  double f = 0.0, depol = 0.0;
};

// The expansion of atmosphere layer i's slot: Rayleigh in the first slot and
// where molecules alone scatter, else the aerosol component mixed with
// Rayleigh; and how its matrix row is to be formed (by layer index,
// whatever the slot), with its angle count.
LayerMatrixRow atmosphere_slot_expansion(SceneTables& t, const Assembly& a, int i,
                                         const AtmosphereLayer& L, double depol) {
  const ParticleStore& st = *a.particles;
  const int E = a.aer.band;
  t.nscatang(i) = st.num_scat_ang(1);
  if (L.slot == 1 || std::fabs(1.0 - L.f) < rayleigh_only) {
    raycoeffassign(t.coefficients, L.slot, a.maxlord);
    return {true, 0, 0.0, depol};
  }
  // The aerosols' series at the order the particle store holds them (the
  // atmosphere streams'); the water's may be longer (maxlord), and the
  // orders between stay zero as the coefficient store is created.
  const int order = std::min(a.maxlord, st.maxord);
  const AerosolExpansions expansions{st.ftrunc_arsl,  st.betal_arsl, st.alphal_arsl,
                                     st.zetal_arsl,   st.deltal_arsl, st.gammal_arsl,
                                     st.epsilonl_arsl, st.coeffmie_arsl, st.numbetal};
  coeffmixing(t.coefficients, L.slot, order, E, L.component, L.f, expansions);
  return {false, L.component, L.f, depol};
}

// The matrix rows of the atmosphere's layers: each row takes component 1's
// angles and then the Rayleigh matrix, or the layer's aerosol matrix mixed
// with it, angle by angle. The angles in blocks are independent items,
// every layer's row of an angle side by side (the table holds the rows of
// an angle next to one another).
void atmosphere_matrix_rows(SceneTables& t, const Assembly& a,
                            const std::vector<LayerMatrixRow>& rows) {
  const ParticleStore& st = *a.particles;
  const int E = a.aer.band;
  const int n = st.num_scat_ang(1);
  const int copied = std::min<int>(n, static_cast<int>(st.phmxmie_arsl.extent(3)));
  const int layers = static_cast<int>(rows.size());
  constexpr int block = 64;
  const long blocks = (n + block - 1) / block;
  // Per row and angle a cosine, the six elements with their divisions and
  // seven stores into as many columns.
  const double work = work_estimate::layer_matrix_rows(n, layers);
  for_each_item(blocks, true, work, [&](long b) {
    const int lo = static_cast<int>(b) * block + 1;
    const int hi = std::min(n, lo + block - 1);
    for (int k = lo; k <= hi; ++k)
      for (int i = 1; i <= layers; ++i) {
        const LayerMatrixRow& r = rows[static_cast<std::size_t>(i - 1)];
        if (k <= copied) t.phmx(i, k, 1) = st.phmxmie_arsl(1, E, k, 0);
        if (r.rayleigh) {
          rayphmxassign_at(t.phmx, i, k, r.depol);
        } else {
          if (k <= copied)
            for (int c = 1; c <= 6; ++c) t.phmx(i, k, c + 1) = st.phmxmie_arsl(r.component, E, k, c);
          phmxmixing_at(t.phmx, i, k, r.f, r.depol);
        }
      }
  });
}

// The detector row at the top, the atmosphere's layers top down with a
// detector row below the sensor's boundary, the detector row at the bottom
// of the atmosphere; the cut-off stores hold the absorption removed above
// each boundary. Returns the absorption optical depth of the atmosphere.
// The layers' matrix rows, which nothing in the loop reads, are formed
// after it.
double atmosphere_rows(SceneTables& t, CutoffStores& cut, const Assembly& a,
                       const AtmosphereArrays& in) {
  RecordTable& sosi = t.sosi;
  detector_row(sosi, 1);
  double A = 0.0;  // true absorption optical depth above the current layer
  int shift = 1;   // row of layer i is i + shift
  std::vector<LayerMatrixRow> rows(static_cast<std::size_t>(a.natm));
  for (int i = 1; i <= a.natm; ++i) {
    const AtmosphereLayer L = atmosphere_layer(a, in, i);
    const int row = i + shift;
    sosi(row, 1) = L.slot;
    sosi(row, 2) = L.T;
    sosi(row, 3) = L.omega;
    sosi(row, 4) = a.wavelength_um;
    sosi(row, 5) = a.water_temperature;
    sosi(row, 6) = 0.0;
    sosi(row, 7) = a.alt_lyra(i);
    if (a.cut) cut_atmosphere_layer(sosi, cut, row, i, A, L);
    A += L.t_a;
    rows[static_cast<std::size_t>(i - 1)] = atmosphere_slot_expansion(t, a, i, L, in.depol[i - 1]);
    if (sensor_below_layer(a, i)) {
      detector_row(sosi, row + 1);
      ++shift;
    }
  }
  atmosphere_matrix_rows(t, a, rows);
  auto& atm_keep = cut.tau_reduce_atmos_preserve;
  if (a.cut)
    for (int k = 2; k <= a.natm + 1; ++k) atm_keep(k) += atm_keep(k - 1);
  detector_row(sosi, a.natm + 3);
  return A;
}

// The bottom row of a land case (Ross-Li, snow, the fixed polarised bottom,
// Lambertian); false for an ocean case, which writes none.
bool land_bottom_row(const Assembly& a, RecordTable& sosi, double& bottom_albedo,
                     const std::array<double, 4>& land_pbrdf) {
  const int rb = a.natm + 4;
  const double w = a.w;
  const LandSpectra& land = a.cfg.land;
  switch (a.ocase) {
    case -203:
      sosi(rb, 1) = rowcode::rossli_bottom;
      sosi(rb, 2) = land_value(land, land.fiso, w);
      sosi(rb, 3) = land_value(land, land.fvol, w);
      sosi(rb, 4) = land_value(land, land.fgeo, w);
      sosi(rb, 5) = land_value(land, land.bpol, w);
      sosi(rb, 6) = 1.5;
      return true;
    case -202: {
      const double albedo = land_value(land, land.fiso, w);
      bottom_albedo = albedo;
      sosi(rb, 1) = rowcode::snow_bottom;
      sosi(rb, 2) = albedo;
      return true;
    }
    case -201:
      sosi(rb, 1) = rowcode::pbrdf_bottom;
      for (int c = 0; c < 4; ++c) sosi(rb, c + 2) = land_pbrdf[static_cast<std::size_t>(c)];
      sosi(rb, 6) = nmbreinput;
      sosi(rb, 7) = nmbiminput;
      return true;
    case -200: {
      const double albedo = land_value(land, land.fiso, w);
      bottom_albedo = albedo;
      sosi(rb, 1) = rowcode::lambertian_bottom;
      sosi(rb, 2) = albedo;
      sosi(rb, 3) = a.lambertian_fraction;
      sosi(rb, 4) = nmbreinput;
      sosi(rb, 5) = nmbiminput;
      return true;
    }
    default:
      return false;
  }
}

// The air-sea interface row (wind speed, the water's refractive index, the
// sun-glint switch) and the detector row just below the surface.
void sea_surface_rows(RecordTable& sosi, const Assembly& a) {
  const int rb = a.natm + 4;
  double n_w = 0.0;
  water_refractive_index(a.w, a.water_temperature, a.salinity, n_w);
  sosi(rb, 1) = rowcode::air_sea_interface;
  sosi(rb, 2) = a.cfg.wndspd;
  sosi(rb, 3) = n_w;
  sosi(rb, 5) = a.cfg.sunglint_input != 0 ? 0.0 : 1.0;
  detector_row(sosi, a.natm + 5);
}

// The absorption, scattering and backscattering of the non-algal particles
// of ocean case 2, those of the surface level at every depth.
struct NonAlgal {
  double a = 0.0, b = 0.0, beta = 0.0;
};

// The water at the top of ocean level i: the chlorophyll there (kept in the
// profile store), the inherent optical properties, and the absorption,
// scattering, backscattering and extinction coefficients with the non-algal
// particles.
struct WaterLevel {
  double chl = 0.0;
  SeaWaterIop iop;
  double a = 0.0, b = 0.0, bb = 0.0, c = 0.0;
};

WaterLevel water_level(const Assembly& a, const SeaWaterConfig& cfg, int i, NonAlgal& nap) {
  WaterLevel L;
  chlaprofile(so::water_depth(i - 1), a.chla_concentration, a.cfg.chla_homogeneity, L.chl);
  if (so::chla_vertical_profile.allocated()) so::chla_vertical_profile(i) = L.chl;
  hydrsl_para_init(cfg, *a.pure_water, a.wavelength_um, L.chl, a.water_temperature, a.salinity,
                   L.iop);
  if (a.ocase == 2 && i == 1) {
    const MineralOptics m =
        store_mineral_optics(*a.particles, a.bands, a.cfg.sediment_index_refraction);
    nap_para_init(a.wavelength_um, a.cfg.sediment_concentration, a.cfg.sediment_spectral_slope, m,
                  nap.a, nap.b, nap.beta);
  }
  const SeaWaterIop& iop = L.iop;
  L.a = iop.aw + iop.ap + iop.ag + nap.a;
  L.b = iop.bw + iop.bp + nap.b;
  L.bb = 0.5 * iop.bw + iop.bbp + nap.beta * nap.b;
  L.c = L.a + L.b;
  return L;
}

// The absorption cut-off in ocean layer i of thickness dz, whose top lies at
// the absorption optical depth A: a layer wholly below the cut-off takes the
// replacement thickness (unless it is thinner), the layer across it keeps
// the part above; the absorption removed is added up level by level.
void cut_ocean_layer(RecordTable& sosi, CutoffStores& cut, int row, int i, double A,
                     const WaterLevel& L, double dz) {
  const double a = L.a, c = L.c;
  const double replace = cut.absorption_tau_replace;
  double dz_kept = dz;
  if (A >= cutoff) {
    // A layer thinner than the replacement keeps its thickness.
    if (c * dz >= replace) {
      sosi(row, 2) = replace;
      dz_kept = replace / c;
    }
  } else if (A + a * dz > cutoff) {
    dz_kept = (cutoff - A) / a;
    if (dz_kept < 0.0) fatal_stop("WARNING, CHECK LAYER_DEPTH_TMP");
    sosi(row, 2) = c * dz_kept;
  }
  const double removed = a * (dz - dz_kept);
  if (removed < 0.0) {
    notice(free_format(A) + free_format(a * dz) + free_format(cutoff) + free_format(a));
    notice(free_format(dz) + free_format(dz_kept) + free_format(a) + free_format(removed));
    fatal_stop("MAIN_KIRO_Simulator CHECK OCEAN_TAU_TMP");
  }
  auto& oce_keep = cut.tau_reduce_ocean_preserve;
  oce_keep(i + 1) = oce_keep(i) + removed;
}

// The inelastic runs' stores of ocean level i: its extinction coefficient;
// for a layer (optical thickness tau_layer as kept) the optical depth below
// it and the Raman scattering coefficient; in an excitation run the
// absorption by dissolved matter and by chlorophyll.
void inelastic_level_stores(const Assembly& a, int i, const WaterLevel& L, bool layer,
                            double tau_layer) {
  if (a.inelastic_mode <= 0) return;
  so::ext_coeff_inelastic_em(i) = L.c;
  if (layer) {
    so::tau_inelastic_agd(i + 1) = so::tau_inelastic_agd(i) + tau_layer;
    so::scatt_coeff_raman_ex = L.iop.bR;
  }
  if (a.inelastic_mode == 3 || a.inelastic_mode == 6) {
    so::absorb_coeff_cdom_ex(a.iex, i) = L.iop.ag;
    so::absorb_coeff_chla_ex(a.iex, i) = L.iop.ap;
  }
}

// The phase matrix of ocean layer i's slot and its truncated expansion:
// pure water's in case 0, the hydrosol model's in cases 1 and 3, in case 2
// phytoplankton and mineral particles mixed with water (b_n the non-algal
// scattering).
void ocean_phase_matrix(SceneTables& t, const Assembly& a, int i, int slot, const WaterLevel& L,
                        double b_n) {
  const ParticleStore& st = *a.particles;
  const int S = a.natm + i;
  const int E = a.aer.band;
  const SeaWaterIop& iop = L.iop;
  if (a.ocase == 0 || a.ocase == 1 || a.ocase == 3) {
    t.nscatang(S) = st.num_scat_ang(1);
    copy_angles_of_component1(st, t.phmx, S, E);
    if (a.ocase == 0)
      rayphmxassign(t.phmx, t.nscatang, S, water_depolarisation);
    else
      hydrsl_phmx_assign(L.chl, iop.Bp, iop.bw, iop.bp, a.natm, t.phmx, t.nscatang, i);
  } else {
    const double q = iop.bp + b_n > 0.0 ? iop.bp / (iop.bp + b_n) : 0.0;
    t.nscatang(S) = st.num_scat_ang(3);
    const int rows =
        std::min<int>(st.num_scat_ang(3), static_cast<int>(st.phmxmie_plankton_kiro.extent(2)));
    for (int k = 1; k <= rows; ++k) {
      t.phmx(S, k, 1) = st.phmxmie_plankton_kiro(E, k, 0);
      for (int col = 1; col <= 6; ++col)
        t.phmx(S, k, col + 1) = (1.0 - q) * st.phmxmie_mineral_kiro(E, k, col) +
                                q * st.phmxmie_plankton_kiro(E, k, col);
    }
    phmxmixing(t.phmx, t.nscatang, S, iop.bw / (b_n + iop.bp + iop.bw), water_depolarisation);
  }
  particle_setup::SeriesCheck check;
  particle_setup::phmx_expansion_singlelayer(a.maxlord, a.trunc_method, a.nummie, t.nscatang.data(),
                                             t.phmx, slot, t.coefficients, &check);
  OceanSeriesRecord& record = t.series;
  record.slot.push_back(slot);
  record.check.push_back(check);
}

// The ocean's layers top down, the first at the absorption optical depth A
// of the atmosphere, with their level stores; the cut-off stores then count
// from the top of the atmosphere. Returns the albedo of the water below the
// last layer (0 in case 0).
double ocean_rows(SceneTables& t, CutoffStores& cut, const Assembly& a, double A) {
  RecordTable& sosi = t.sosi;
  if (a.inelastic_mode > 0) so::tau_inelastic_agd.fill(0.0);
  if (a.ocase == 0) cut.absorption_tau_replace = 1e-12;
  NonAlgal nap;
  if (so::chla_vertical_profile.allocated()) so::chla_vertical_profile.fill(-999.0);
  const SeaWaterConfig cfg = sea_water_config(a.cfg);
  double albedo_bottom = 0.0;
  for (int i = 1; i <= a.nocean + 1; ++i) {
    const WaterLevel L = water_level(a, cfg, i, nap);
    if (a.ocase >= 1) albedo_bottom = 0.33 * L.bb / (L.bb + L.a);
    if (i == a.nocean + 1) {
      inelastic_level_stores(a, i, L, false, 0.0);
      break;
    }
    const double dz = so::water_depth(i) - so::water_depth(i - 1);
    if (!(dz > 0.0) || !(L.c > 0.0))
      fatal_stop("SCENE ASSEMBLY: OCEAN LAYER " + std::to_string(i) + " AT " +
                 num(a.wavelength_um) + " UM BETWEEN " + num(so::water_depth(i - 1)) +
                 " AND " + num(so::water_depth(i)) + " M HAS EXTINCTION " + num(L.c) +
                 "; ITS OPTICAL THICKNESS IS NOT POSITIVE");
    const int slot = a.one_slot ? a.natm + 1 : a.natm + i;
    const int row = a.natm + 5 + i;
    sosi(row, 1) = slot;
    sosi(row, 2) = L.c * dz;
    sosi(row, 3) = a.ocase == 0 ? 0.0 : L.b / L.c;
    sosi(row, 4) = a.wavelength_um;
    sosi(row, 5) = a.water_temperature;
    sosi(row, 6) = a.inelastic_mode;
    if (a.cut) cut_ocean_layer(sosi, cut, row, i, A, L, dz);
    A += L.a * dz;
    inelastic_level_stores(a, i, L, true, sosi(row, 2));
    if (i == 1 || !a.one_slot) ocean_phase_matrix(t, a, i, slot, L, nap.b);
  }
  if (a.cut)
    for (int k = 1; k <= a.nocean + 1; ++k)
      cut.tau_reduce_ocean_preserve(k) += cut.tau_reduce_atmos_preserve(a.natm + 1);
  return a.ocase == 0 ? 0.0 : albedo_bottom;
}

// The Lambertian sea floor below the last ocean layer.
void sea_floor_row(RecordTable& sosi, const Assembly& a, double bottom_albedo) {
  const int rf = a.natm + a.nocean + 6;
  sosi(rf, 1) = rowcode::lambertian_bottom;
  sosi(rf, 2) = bottom_albedo;
  sosi(rf, 3) = a.lambertian_fraction;
  sosi(rf, 4) = nmbreinput;
  sosi(rf, 5) = nmbiminput;
}

}  // namespace

void rtsosinit(const RunConfig& config, const InstrumentBands& bands,
               const FArray<double, 1>& alt_lyra, CutoffStores& cutoff, OceanSeriesRecord& series,
               pmt::CoefficientStore& coefficients, int inelastic_mode, int iex,
               double wavelength_um, int nrec, int natm, int nocean, const double* aer_amount_layer,
               const int* aer_type_layer, const double* tau_ray_layer, const double* depol_layer,
               const double* tau_gas_layer, double* tau_aer_ext_layer, double* tau_aer_sca_layer,
               RecordTable& sosi, int /*ntotal*/, int nummie, int maxlord, FArray<int, 1>& nscatang,
               FArray<double, 3>& phmx, int trunc_method, double& bottom_albedo,
               double lambertian_fraction, double chla_concentration, double water_temperature,
               double salinity, const std::array<double, 4>& land_pbrdf,
               const PureWaterTables& pure_water, const ParticleStore& particles) {
  const int ocase = config.ocean_case_select;
  const bool land = ocase >= -203 && ocase <= -200;
  if (!land && !(ocase >= 0 && ocase <= 3))
    fatal_stop("SCENE ASSEMBLY: UNKNOWN OCEAN_CASE_SELECT " + std::to_string(ocase) +
               " (-203 TO -200 LAND, 0 TO 3 OCEAN)");
  Assembly a{.cfg = config,
             .bands = bands,
             .alt_lyra = alt_lyra,
             .ocase = ocase,
             .land = land,
             .ndet = land ? 3 : 4,
             .cut = cutoff.absorption_tau_reduce_flag != 0,
             .one_slot = config.ocean_phmx_one != 0,
             .inelastic_mode = inelastic_mode,
             .iex = iex,
             .wavelength_um = wavelength_um,
             .w = 1000.0 * wavelength_um,
             .natm = natm,
             .nocean = nocean,
             .nummie = nummie,
             .maxlord = maxlord,
             .trunc_method = trunc_method,
             .lambertian_fraction = lambertian_fraction,
             .chla_concentration = chla_concentration,
             .water_temperature = water_temperature,
             .salinity = salinity,
             .aer = {},
             .pure_water = &pure_water,
             .particles = &particles};
  check_layout(a, nrec);
  check_sensor_boundary(a);

  // Step 1: aerosol optics at the wavelength.
  a.aer = aerosol_at_wavelength(particles, bands, a.w, config.wv_seg_flag);
  series.clear();
  series.band = a.aer.band;
  // Step 2: the tables, the angle counts and the coefficient store.
  SceneTables t{sosi, nscatang, phmx, series, coefficients};
  prepare_tables(t, cutoff, a, nrec);
  assign_angle_counts(nscatang, coefficients, a);
  // Step 3: the atmosphere, top down.
  const double A = atmosphere_rows(t, cutoff, a,
                                   {aer_amount_layer, aer_type_layer, tau_ray_layer, depol_layer,
                                    tau_gas_layer, tau_aer_ext_layer, tau_aer_sca_layer});
  // Step 4: the land bottom, or the sea surface, the ocean layers and the
  // sea floor.
  if (!land_bottom_row(a, sosi, bottom_albedo, land_pbrdf)) {
    sea_surface_rows(sosi, a);
    bottom_albedo = ocean_rows(t, cutoff, a, A);
    sea_floor_row(sosi, a, bottom_albedo);
  }
  coefficients.phmx_assign(nummie, nscatang.data(), phmx);
}

}  // namespace vrt
