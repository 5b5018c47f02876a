/*
 * Describes each dataset of the result file as one table row (name, element type, shape, dimension
 * scales, condition) together with the function that fetches its values. A row's source reads the
 * run's contents and sizes and replaces the value buffer, v.real for Float32 rows and v.integer
 * for Int32 rows. The table depends on no run: datasets() builds it once, while Sizes::extent()
 * turns its symbolic shapes into lengths and written() decides per run whether a row applies. A
 * source, its element order and the row's shape have to be changed together, since nothing here
 * compares them. The sources index without bounds checks and rely on array lengths that fit the
 * counts.
 */
#include "driver/result_file_table.hpp"

#include <cmath>

namespace vrt::result_file_table {

namespace {

using C = ResultFileContents;
using V = std::vector<double>;

// Factor from radians to degrees, used for both view-angle coordinates.
constexpr double kRadToDeg = 180.0 / 3.141592653589793;

// ---- Sources: each fills the dataset's values in the file's element order.

template <double C::*M>
void scalar(const C& c, const Sizes&, Values& v) {
  // Brace assignment leaves exactly one element, whatever the buffer held before.
  v.real = {c.*M};
}

// Keeps the raw number, for fields whose value matters beyond zero or non-zero: an
// ocean_case_select of -201 is stored as -201, where switch01 would turn it into 1.
template <int C::*M>
void integer(const C& c, const Sizes&, Values& v) {
  v.integer = {c.*M};
}

// A switch: 1 for any non-zero value.
template <int C::*M>
void switch01(const C& c, const Sizes&, Values& v) {
  v.integer = {c.*M != 0 ? 1 : 0};
}

template <std::array<double, 2> C::*M>
void components(const C& c, const Sizes&, Values& v) {
  // Component 1 comes first, matching the single dimension of length two in the rows that use
  // this.
  v.real = {(c.*M)[0], (c.*M)[1]};
}

// Copies the full array without slicing, so its length must already equal the row's extent:
// nwv_band centres for WaveLength_KIRO, natm + 1 altitudes, or one value per ocean level.
template <V C::*M>
void whole(const C& c, const Sizes&, Values& v) {
  v.real = c.*M;
}

// The reported band slice of a per-band array.
template <V C::*M>
void band(const C& c, const Sizes& s, Values& v) {
  const V& a = c.*M;
  // j0 is 1-based, hence the minus one. With j0 = 3 and nw = 2 this copies offsets 2 and 3, which
  // are bands 3 and 4. The slice must end within nwv_band, or the iterators run past the array.
  v.real.assign(a.begin() + (s.j0 - 1), a.begin() + (s.j0 - 1 + s.nw));
}

// [l][w] = a(j0 + w, l + 1) of a (nwv_band, natm) array.
template <V C::*M>
void layers(const C& c, const Sizes& s, Values& v) {
  const V& a = c.*M;
  v.real.resize(static_cast<std::size_t>(s.natm * s.nw));
  // The band runs fastest on both sides, so only the slice has to be cut out of each layer. The
  // source stride is nwv_band and the target stride nw: with nwv_band = 345, j0 = 3, l = 1 and w =
  // 0, element 2 + 345 = 347 goes to position nw.
  for (long l = 0; l < s.natm; ++l)
    for (long w = 0; w < s.nw; ++w) v.real[l * s.nw + w] = a[(s.j0 - 1 + w) + s.nwv_band * l];
}

// [w][k] = a(k + 1, j0 + w) of a (2, nwv_band) array.
template <V C::*M>
void per_component(const C& c, const Sizes& s, Values& v) {
  const V& a = c.*M;
  v.real.resize(static_cast<std::size_t>(2 * s.nw));
  // The component is the fastest index in both layouts, so the band offset is doubled: with j0 =
  // 3, w = 0 and k = 1 the source element is 1 + 2 * 2 = 5.
  for (long w = 0; w < s.nw; ++w)
    for (long k = 0; k < 2; ++k) v.real[w * 2 + k] = a[k + 2 * (s.j0 - 1 + w)];
}

// [w] = band_irradiance(det, j0 + w, dir).
template <int Det, int Dir>
void irradiance(const C& c, const Sizes& s, Values& v) {
  v.real.resize(static_cast<std::size_t>(s.nw));
  // Det and Dir are 1-based template arguments. With ndet = 3, nwv_band = 345, j0 = 1, Det = 2 and
  // Dir = 2, band w = 0 is element 1 + 3 * (0 + 345) = 1036. Det must not exceed ndet: detector 4
  // with ndet = 3 would land on detector 1 of the next band, which is why those rows carry the
  // OceanDetector condition.
  for (long w = 0; w < s.nw; ++w)
    v.real[w] = c.band_irradiance[(Det - 1) + s.ndet * ((s.j0 - 1 + w) + s.nwv_band * (Dir - 1))];
}

// [s][p][m][w] = band_stokes(det, j0 + w, m + 1, p + 1, s + 1): gathered from
// the detector-fastest band results so that the band runs fastest in the file.
template <int Det>
void stokes(const C& c, const Sizes& s, Values& v) {
  v.real.resize(static_cast<std::size_t>(4 * s.n_phi * s.n_mu * s.nw));
  // The output position simply counts up, so the nesting of the loops is the file layout: Stokes
  // component slowest, then azimuth, view cosine and band. Reordering the loops would scramble the
  // data against stokes_shape without any size changing. In the source, with ndet = 3 and nwv_band
  // = 345, one step in view cosine skips 1035 elements.
  std::size_t o = 0;
  for (long k = 0; k < 4; ++k)
    for (long p = 0; p < s.n_phi; ++p)
      for (long m = 0; m < s.n_mu; ++m)
        for (long w = 0; w < s.nw; ++w)
          v.real[o++] = c.band_stokes[(Det - 1) +
                                      s.ndet * ((s.j0 - 1 + w) +
                                                s.nwv_band * (m + s.n_mu * (p + s.n_phi * k)))];
}

// A chlorophyll-fluorescence profile, or -999 at every level without it.
template <V C::*M>
void fluorescence_profile(const C& c, const Sizes&, Values& v) {
  // Tests the chlorophyll switch alone. A run with only ocean_fcdom_flag set therefore gets the
  // excitation datasets but still -999 here. The fill value keeps the length at kOceanLevels, so
  // the rows can be written unconditionally.
  if (c.ocean_fchla_flag != 0)
    v.real = c.*M;
  else
    v.real.assign(kOceanLevels, -999.0);
}

void theta_v(const C& c, const Sizes&, Values& v) {
  // The values are appended below, so leftovers of an earlier row must go first or the length
  // would no longer match the extent.
  v.real.clear();
  // acos returns 0 to pi, so the angle lies between 0 and 180 degrees: 0.5 becomes 60, and
  // negative cosines give angles above 90. A cosine beyond 1 in magnitude, even by rounding,
  // yields NaN.
  for (double mu : c.mu_out) v.real.push_back(std::acos(mu) * kRadToDeg);
}

void phi_v(const C& c, const Sizes&, Values& v) {
  v.real.clear();
  // Only the unit changes; the angle is not wrapped into a fixed range.
  for (double phi : c.phi_out) v.real.push_back(phi * kRadToDeg);
}

// One hectopascal equals one millibar, so 101325 Pa is stored as 1013.25 under the row's mb name.
void pressure_hpa(const C& c, const Sizes&, Values& v) { v.real = {c.pressure_surface / 100.0}; }

// A fixed number, independent of the run's contents.
void depol90(const C&, const Sizes&, Values& v) { v.real = {0.67}; }

// The input stage stores the glint switch inverted: 0 means the glint is on.
void sun_glint(const C& c, const Sizes&, Values& v) {
  // The test is the reverse of switch01: 0 is recorded as 1, and any other value as 0.
  v.integer = {c.sunglint_input == 0 ? 1 : 0};
}

void fine_number_fraction(const C& c, const Sizes&, Values& v) { v.real = {c.ndf[0]}; }
void coarse_number_fraction(const C& c, const Sizes&, Values& v) { v.real = {c.ndc[0]}; }

void band_centres(const C& c, const Sizes& s, Values& v) {
  // Must cut the same slice as band(), because this array becomes the wavelength scale of every
  // band row.
  v.real.assign(c.wv_band.begin() + (s.j0 - 1), c.wv_band.begin() + (s.j0 - 1 + s.nw));
}

void aerosol_types(const C& c, const Sizes&, Values& v) { v.integer = c.aer_type_layer; }

// [k][e] = diirad_scalar_agd(e + 1, k + 1) of an (nex, 101) array.
void excitation_irradiance(const C& c, const Sizes& s, Values& v) {
  // Source and target use the same index, so this is a plain copy of the first kOceanLevels * nex
  // elements. The row's Fluorescence condition keeps it from being used when no excitation grid
  // applies.
  v.real.resize(static_cast<std::size_t>(kOceanLevels * s.nex));
  for (long k = 0; k < kOceanLevels; ++k)
    for (long e = 0; e < s.nex; ++e) v.real[k * s.nex + e] = c.diirad_scalar_agd[e + s.nex * k];
}

// ---- Row builders.

using E = Extent;
constexpr auto F = ValueType::Float32;
constexpr auto I = ValueType::Int32;
constexpr auto Always = Condition::Always;

// These names link data rows to their scales by text, so each must equal the name of a coordinate
// or dimension_only row in build(). The table lists every scale ahead of the rows that refer to
// it.
constexpr const char* WLS = "WaveLength_Simulation";
constexpr const char* P = "NUMMIEUSE";
constexpr const char* N = "NTLYERA";
constexpr const char* WDL = "WATER_DEPTH_LEVELS";
constexpr const char* EX = "WAVELENGTH_EX_GRID";

// An empty shape marks a single value. The type passed must agree with the buffer the source
// fills.
Descriptor scalar_row(const char* name, ValueType t, Fill fill, Condition cond = Always) {
  return {name, t, ScaleRole::None, {}, {}, cond, fill};
}

// Shape and scales run in parallel, slowest dimension first, with one scale name for each extent.
Descriptor data_row(const char* name, std::vector<Extent> shape, std::vector<const char*> scales,
                    Fill fill, Condition cond = Always) {
  return {name, F, ScaleRole::None, std::move(shape), std::move(scales), cond, fill};
}

Descriptor band_row(const char* name, Fill fill, Condition cond = Always) {
  return data_row(name, {E::NW}, {WLS}, fill, cond);
}

// The dataset is itself a dimension scale, so it has one extent and names no scales of its own.
Descriptor coordinate(const char* name, ValueType t, Extent e, Fill fill,
                      Condition cond = Always) {
  return {name, t, ScaleRole::Coordinate, {e}, {}, cond, fill};
}

// Has a length but no values to compute. The source is null, so code walking the table must not
// call it for this role.
Descriptor dimension_only(const char* name, ValueType t, Extent e) {
  return {name, t, ScaleRole::DimensionOnly, {e}, {}, Always, nullptr};
}

std::vector<Descriptor> build() {
  // Shared by all the Stokes rows; the order has to stay that of the loops in stokes().
  const std::vector<Extent> stokes_shape{E::Four, E::NPhi, E::NMu, E::NW};
  const std::vector<const char*> stokes_scales{"Stokes_Parameter", "PhiV", "ThetaV", WLS};
  return {
      scalar_row("MU_SOLAR", F, scalar<&C::mu0>),
      scalar_row("OZONE_COLUMN_DobsonUnit", F, scalar<&C::ozone_column>),
      scalar_row("H2O_COLUMN_Centimeter", F, scalar<&C::h2o_column>),
      scalar_row("NO2_COLUMN_DobsonUnit", F, scalar<&C::no2_column>),
      scalar_row("Pressure_Surface_mb", F, pressure_hpa),
      scalar_row("AerosolFineModeFraction", F, scalar<&C::aero_fmf>, Condition::FineModeFraction),
      scalar_row("Relative_Humidity", F, scalar<&C::rh_simu>),
      scalar_row("Wind_Speed", F, scalar<&C::wndspd>),
      coordinate("WaveLength_KIRO", F, E::NwvBand, whole<&C::wv_band>),
      coordinate("WaveLength_Simulation", F, E::NW, band_centres),
      band_row("fiso", band<&C::fiso>),
      band_row("fgeo", band<&C::fgeo>),
      band_row("fvol", band<&C::fvol>),
      band_row("Bpol", band<&C::bpol>),
      dimension_only("NUMMIEUSE", I, E::Two),
      data_row("Aerosol_Rf", {E::Two}, {P}, components<&C::rf>),
      data_row("Aerosol_Vf", {E::Two}, {P}, components<&C::vf>),
      data_row("Aerosol_Rc", {E::Two}, {P}, components<&C::rc>),
      data_row("Aerosol_Vc", {E::Two}, {P}, components<&C::vc>),
      scalar_row("Aerosol_R_NONSPHERE", F, scalar<&C::rd>),
      scalar_row("Aerosol_V_NONSPHERE", F, scalar<&C::vd>),
      data_row("Aerosol_Mrf", {E::NW, E::Two}, {WLS, P}, per_component<&C::mrf>),
      data_row("Aerosol_Mif", {E::NW, E::Two}, {WLS, P}, per_component<&C::mif>),
      data_row("Aerosol_Mrc", {E::NW, E::Two}, {WLS, P}, per_component<&C::mrc>),
      data_row("Aerosol_Mic", {E::NW, E::Two}, {WLS, P}, per_component<&C::mic>),
      band_row("Aerosol_Mr_NONSPHERE", band<&C::mrd>),
      band_row("Aerosol_Mic_NONSPHERE", band<&C::mid>),
      dimension_only("NTLYERA", I, E::Natm),
      data_row("Tau_Aerosol_Extinction", {E::Natm, E::NW}, {N, WLS},
               layers<&C::tau_aerosol_extinction>),
      data_row("Tau_Aerosol_Scattering", {E::Natm, E::NW}, {N, WLS},
               layers<&C::tau_aerosol_scattering>),
      data_row("Tau_Rayleigh_Extinction", {E::Natm, E::NW}, {N, WLS},
               layers<&C::tau_rayleigh_extinction>),
      // The spelling is the one stored files carry.
      data_row("Rayleigh_Depolization_Ratio", {E::Natm, E::NW}, {N, WLS},
               layers<&C::rayleigh_depolarization_ratio>),
      band_row("Tau_Gas_Absorption_Total", band<&C::tau_gas_total>),
      band_row("Tau_H2O_Absorption", band<&C::tau_h2o>),
      band_row("Tau_CO2_Absorption", band<&C::tau_co2>),
      band_row("Tau_CH4_Absorption", band<&C::tau_ch4>),
      band_row("Tau_O2_Absorption", band<&C::tau_o2>),
      band_row("Tau_O3_Absorption", band<&C::tau_o3>),
      band_row("Tau_NO2_Absorption", band<&C::tau_no2>),
      coordinate("Atmosphere_Layer_Altitudes", F, E::NatmPlus1, whole<&C::alt_lyra>),
      coordinate("Aerosol_Types", I, E::Natm, aerosol_types),
      scalar_row("AirSensor_Height", F, scalar<&C::airsensor_height>),
      scalar_row("Aerosol_Number_Density_FineMode", F, fine_number_fraction),
      scalar_row("Aerosol_Number_Density_CoarseMode", F, coarse_number_fraction),
      scalar_row("Aerosol_Number_Density_NONSPHERE", F, scalar<&C::ndd>),
      band_row("aw_Ocean_Water_Absorption_Coefficient", band<&C::aw>),
      band_row("bw_Ocean_Water_Scattering_Coefficient", band<&C::bw>),
      band_row("Refractive_Index_Ocean_Water", band<&C::rindx_water>),
      band_row("ap_Phytoplankton_Absorption_Coefficient_TopLayer", band<&C::aptc>),
      band_row("bp_Phytoplankton_Scattering_Coefficient_TopLayer", band<&C::bptc>),
      band_row("bbp_Phytoplankton_Backscattering_Coefficient_TopLayer", band<&C::bbptc>),
      band_row("Bbp_Phytoplankton_Backscattering_fraction_TopLayer", band<&C::bbptcfrac>),
      band_row("bp_SEDIMENT_Scattering_Coefficient_TopLayer", band<&C::bstc>),
      band_row("bbp_SEDIMENT_Backscattering_Coefficient_TopLayer", band<&C::bbstc>),
      band_row("Bbp_SEDIMENT_Backscattering_fraction_TopLayer", band<&C::bbstcfrac>),
      band_row("ap_SEDIMENT_Absorption_Coefficient_TopLayer", band<&C::astc>),
      band_row("ay_CDOM_Absorption_Coefficient_TopLayer", band<&C::acdm>),
      scalar_row("DEPOL90_VUQ", F, depol90),
      scalar_row("ABSORPTION_OPTICAL_DEPTH_REDUCTION_FLAG", I,
                 switch01<&C::absorption_tau_reduce_flag>),
      scalar_row("Bottom_Case", I, integer<&C::ocean_case_select>),
      scalar_row("WAVEBAND_SEG_FLAG", I, integer<&C::wv_seg_flag>),
      scalar_row("ATMOS_ZERO", I, switch01<&C::atmos_zero>),
      scalar_row("SUN_GLINT_FLAG", I, sun_glint),
      scalar_row("NonPhotochemicalQuenching_FLAG", I, switch01<&C::npq_flag>),
      scalar_row("OCEAN_FCHLA_FLAG", I, switch01<&C::ocean_fchla_flag>),
      scalar_row("OCEAN_FCDOM_FLAG", I, switch01<&C::ocean_fcdom_flag>),
      scalar_row("OCEAN_RAMAN_FLAG", I, switch01<&C::ocean_raman_flag>),
      scalar_row("MONOCHROMATIC_FLAG", I, switch01<&C::monochromatic_flag>),
      scalar_row("OCEAN_PHMX_ONE", I, switch01<&C::ocean_phmx_one>),
      scalar_row("CHLA_HOMOGENEITY", I, switch01<&C::chla_homogeneity>),
      coordinate("WATER_DEPTH_LEVELS", F, E::Levels, whole<&C::water_depth>),
      data_row("IPAR_SCALAR", {E::Levels}, {WDL}, fluorescence_profile<&C::ipar_scalar>),
      coordinate(EX, F, E::Nex, whole<&C::lambdaexflrsc>, Condition::Fluorescence),
      data_row("DIIRAD_SCALAR_Ex", {E::Levels, E::Nex}, {WDL, EX}, excitation_irradiance,
               Condition::Fluorescence),
      data_row("QUANTUM_YIELD_PROFILE", {E::Levels}, {WDL},
               fluorescence_profile<&C::quantum_yield_chla_profile>),
      data_row("CHLA_VERTICAL_PROFILE", {E::Levels}, {WDL}, whole<&C::chla_vertical_profile>),
      scalar_row("QUANTUM_YIELD_CHLA_MIN", F, scalar<&C::quantum_yield_chla_min>),
      scalar_row("QUANTUM_YIELD_CHLA_MAX", F, scalar<&C::quantum_yield_chla_max>),
      scalar_row("QUANTUM_YIELD_CHLA_EK", F, scalar<&C::quantum_yield_chla_ek>),
      scalar_row("QUANTUM_YIELD_CHLA_ET", F, scalar<&C::quantum_yield_chla_et>),
      scalar_row("QUANTUM_YIELD_CHLA_MLD", F, scalar<&C::quantum_yield_chla_mld>),
      scalar_row("QUANTUM_YIELD_CHLA_QI", F, scalar<&C::quantum_yield_chla_qi>),
      band_row("Irradiance_TOA_Downwelling", irradiance<1, 1>),
      band_row("Irradiance_TOA_Upwelling", irradiance<1, 2>),
      band_row("Irradiance_AirSensor_Downwelling", irradiance<2, 1>),
      band_row("Irradiance_AirSensor_Upwelling", irradiance<2, 2>),
      band_row("Irradiance_BOA_Downwelling", irradiance<3, 1>),
      band_row("Irradiance_BOA_Upwelling", irradiance<3, 2>),
      band_row("Irradiance_TOO_Downwelling", irradiance<4, 1>, Condition::OceanDetector),
      band_row("Irradiance_TOO_Upwelling", irradiance<4, 2>, Condition::OceanDetector),
      coordinate("ThetaV", F, E::NMu, theta_v),
      coordinate("PhiV", F, E::NPhi, phi_v),
      dimension_only("Stokes_Parameter", F, E::Four),
      data_row("Stokes_Vector_TOA", stokes_shape, stokes_scales, stokes<1>),
      data_row("Stokes_Vector_AirSensor", stokes_shape, stokes_scales, stokes<2>),
      data_row("Stokes_Vector_BOA", stokes_shape, stokes_scales, stokes<3>),
      data_row("Stokes_Vector_TOO", stokes_shape, stokes_scales, stokes<4>,
               Condition::OceanDetector),
  };
}

}  // namespace

long Sizes::extent(Extent e) const {
  switch (e) {
    case Extent::NwvBand: return nwv_band;
    case Extent::NW: return nw;
    case Extent::Two: return 2;
    case Extent::Natm: return natm;
    // Altitudes belong to the boundaries of the layers, one more than there are layers.
    case Extent::NatmPlus1: return natm + 1;
    case Extent::Levels: return kOceanLevels;
    case Extent::Nex: return nex;
    case Extent::NMu: return n_mu;
    case Extent::NPhi: return n_phi;
    case Extent::Four: return 4;
  }
  // Reached only for a value outside the enumeration. Leaving out a default case lets compilers
  // warn when a new extent is not handled above.
  return 0;
}

const std::vector<Descriptor>& datasets() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ makes this initialisation thread-safe.
  static const std::vector<Descriptor> table = build();
  return table;
}

bool written(Condition condition, const ResultFileContents& c) {
  switch (condition) {
    case Condition::Always: return true;
    // 11 and above or exactly -1 qualify; 0 and 10 do not.
    case Condition::FineModeFraction: return c.iaerosol > 10 || c.iaerosol == -1;
    // Either switch is enough, so the excitation grid and the dataset scaled by it appear or
    // disappear together.
    case Condition::Fluorescence: return c.ocean_fchla_flag != 0 || c.ocean_fcdom_flag != 0;
    // Land cases are negative and return false. For 0 and above the rows read detector 4, so ndet
    // must be 4 in exactly those runs.
    case Condition::OceanDetector: return c.ocean_case_select >= 0;
  }
  // An unknown condition leaves the dataset out.
  return false;
}

}  // namespace vrt::result_file_table
