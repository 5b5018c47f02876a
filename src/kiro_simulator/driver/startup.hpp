// The start-up of a run and its release sequence.
//
// The start-up takes a checked run configuration to the first simulation
// band: the layer boundaries of the column (a fixed altitude table with the
// sensor height merged in), the run's fixed settings and counts, and the
// set-up of every subsystem in a fixed order (line-by-line grid, instrument
// bands, atmosphere profile, gas absorption, view directions, solar
// spectrum, water absorption tables, particle optics, aerosol profile,
// inelastic grid and stores). Every store is created once here and released
// once by release_run().
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <vector>

#include "atmosphere/atmosphere_profile.hpp"
#include "atmosphere/gas_absorption.hpp"
#include "driver/run_config.hpp"
#include "foundation/farray.hpp"
#include "particle_optics/inelastic_spectra.hpp"
#include "particle_optics/pure_water.hpp"
#include "particle_setup/aerosol_files.hpp"
#include "particle_setup/mie_phmx_kiro.hpp"
#include "scene/instrument_bands.hpp"
#include "scene/scene_assembly.hpp"
#include "scene/solar_spectrum.hpp"

namespace vrt::driver {

// The 104-entry altitude table (km): 100 to 50 by 5, 47.5 to 20 by 2.5,
// 19.75 to 0 by 0.25, and a last entry for the sensor height.
std::array<double, 104> altitude_table();

// The distinct layer boundaries of the column with the sensor height merged
// in, descending (a value within 1e-6 km of a smaller kept one is dropped).
std::vector<double> level_altitudes(double sensor_height_km);

struct RunCounts {
  int natm = 0;    // atmosphere layers
  int nocean = 0;  // ocean layers
  int ndet = 0;    // detector levels
  int nrec = 0;    // rows of the record table
  int nummie = 0;  // phase-matrix slots
};
RunCounts run_counts(int natm, int ocean_case_select, bool ocean_phmx_one);

// Fixed settings of every solver call of the run.
inline constexpr double deltataua = 0.05, deltatauo = 0.1;
inline constexpr double water_temperature = 20.0, salinity = 37.0;
inline constexpr double lambertian_fraction = 1.0;
inline constexpr int wlr_flag = 0, wcflg = 1, deltam = 2;

// Everything the band loop, the pre-pass and the result file read from the
// start-up: the configuration as the run uses it (switches forced off for
// land and ocean case 0), the line-by-line grid, the instrument bands, the
// solar spectrum, the layer boundaries, the counts, the directions, the
// aerosol profile, the particle microphysics and optics; and the absorption
// cut-off stores, which every scene assembly of the run overwrites.
struct RunState {
  RunConfig config;
  // The line-by-line grid, nm (1..36074).
  FArray<double, 1> wv{"wv"};
  // Layer boundaries of the atmosphere in km, top first, (1:natm+1); layer
  // i lies between alt_lyra(i) and alt_lyra(i+1). One boundary equals the
  // sensor height.
  FArray<double, 1> alt_lyra{"alt_lyra"};
  CutoffStores cutoff;
  InstrumentBands bands;
  // The solar spectrum, shared with the solver's solar service.
  std::shared_ptr<SunSpectrum> sun = std::make_shared<SunSpectrum>();
  RunCounts counts;
  double mu0 = 0.0;  // cosine of the solar beam's travel, negative
  double surface_pressure_pa = 0.0;
  // The atmosphere profile of the run and the gas absorption coefficients
  // of its profile levels, filled by the start-up, then only read.
  atmosphere_profile::AtmosphereProfile profile;
  gas::GasAbsorption gas_abs;
  std::vector<double> mu_out, phi_out;
  std::vector<double> aer_amount_layer;  // (natm)
  std::vector<int> aer_type_layer;       // (natm)
  std::array<double, 3> cext_ref{};
  particle_setup::AerosolMicrophysics micro;
  PureWaterTables pure_water;  // read at start-up
  // The particle optics of every band, filled by the start-up's particle
  // set-up, then only read.
  ParticleStore particles;
  // The water's inelastic spectra: the excitation grid and the fluorescence
  // models, made by the start-up, then only read.
  InelasticSpectra spectra;
  double bottom_albedo = 0.0;
  bool raman = false, fchla = false, fcdom = false;
  bool inelastic() const { return raman || fchla || fcdom; }
  // Seconds of the timed set-up steps.
  double seconds_gas = 0.0, seconds_particles = 0.0, seconds_setup = 0.0;
};

// The start-up from a checked configuration (whose solver state groups
// install_run_config has written) to the first band; the run state holds a
// copy of the configuration. The working directory holds the one-line
// directory files of the "00000" placeholders.
RunState run_startup(const RunConfig& config,
                     const std::filesystem::path& working_dir = working_folder());

// Releases every store the start-up created, each once.
void release_run(RunState& state);

}  // namespace vrt::driver
