// The run configuration: the command line, the input file and the land
// reflectance spectra file.
//
// The input file holds one value per line in a fixed order (52 value lines
// for an ocean scene, 30 for a land scene: line 13, the surface model,
// decides), then whole text lines naming the directories and files of the
// run. The reader turns it into a RunConfig: it checks every value where it
// enters (a stop names the input file, the line and the value), resolves the
// "00000" directory placeholders, reads the land spectra, prints the ocean
// report and the notices of the resets and defaults, settles the result
// file's name and refuses a result file that exists already. The reader
// changes no shared state. The run's driver owns the RunConfig and hands it
// (or the values each part reads) down; install_run_config writes the few
// values that belong to the solver's own state groups.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/farray.hpp"
#include "foundation/file_check.hpp"

namespace vrt {

// The land reflectance spectra file: a row count, then per row the
// wavelength (nm), fiso, fvol, fgeo and bpol, and the line of the file each
// row starts on.
struct LandSpectra {
  std::vector<double> wavelength, fiso, fvol, fgeo, bpol;
  std::vector<long> line;
};

struct RunConfig {
  std::filesystem::path input_file;

  // The scene of the input file.
  double wndspd = 0;       // wind speed (m/s)
  double theta0 = 0;       // solar zenith angle (degrees)
  double wv_kiro_ref = 0;  // reference wavelength of the aerosol optical depths (nm)
  // Aerosol optical depth at the reference wavelength of components 1 and 2
  // (elements 1, 2; element 0 is kept at zero with them under ATMOS_ZERO).
  std::array<double, 3> tau_ref{};
  // Centre height and width (km) of the layers of component 1 (upper) and 2
  // (lower), elements 1 and 2 (element 0 unused).
  std::array<double, 3> height_particle{}, height_variance_particle{};
  // -203 Ross-Li land, -202 snow, -201 fixed polarised land BRDF, -200
  // Lambertian land; 0 pure water under a sea surface; 1, 2, 3 ocean models.
  int ocean_case_select = 0;
  double phytoplankton_index_refraction = 0, phytoplankton_spectral_slope = 0;
  double sediment_index_refraction = 0, sediment_spectral_slope = 0;
  double sediment_concentration = 0;  // g/m3
  double adg440_case3 = 0, bbp660_case3 = 0, bp660_backscatteringfraction_case3 = 0;
  double sdg_case3 = 0, sbp_case3 = 0, s_bp_case3 = 0;
  // Switches (1 on, 0 off); sunglint_input is 1 when the input line is 0.
  int chla_homogeneity = 0, ocean_raman_flag = 0, ocean_fchla_flag = 0, ocean_fcdom_flag = 0;
  int ap_select = 0, monochromatic_flag = 0, hyspectral_flag = 0, ocean_phmx_one = 0;
  int atmos_zero = 0, sunglint_input = 0;
  double ozone_column = 0, h2o_column = 0, no2_column = 0;  // DU, cm, DU
  double pressure_surface = 0;  // mb as read
  int wv_seg_flag = 0;          // band set of the run, 0 to 4
  double airsensor_height = 0;  // km, after its default

  // Values of other state groups: the quenching switch of the run's
  // inelastic spectra (RunState::spectra), both spherical-shell switches of
  // rtutility (1 only for an input of exactly 1),
  // save_ocean_mod::water_depth_max (m), AtmosDirectory::atmos_dir.
  int npq_flag = 0;
  int spherical_shell = 0;
  double water_depth_max = 0;

  // Values the main program keeps and passes by argument.
  int iaerosol = 0;
  double aero_fmf = 0, rh_simu = 0;
  double bottom_albedo_input = 0, chla_concentration = 0;  // ocean only; 0 for land
  int ncol = 0, nquada = 0, nquado = 0, maxmord_input = 0, n_mu_out = 0, n_phi_out = 0;
  int gas_abs_flag = 0;

  // Text lines, comments cut, trailing blanks removed, placeholders resolved.
  std::string aux_dir, atmos_dir, profile_file_name;
  std::array<std::string, 2> aerosol_file_name;
  std::string land_ref_spectra_filename;  // land only
  std::string output_file_name;           // ".h5" rule applied
  // The atmosphere profile file: atmos_dir / "atmmod" / profile_file_name.
  std::filesystem::path profile_path;

  // Land scenes: the land reflectance spectra (wavelength in nm, the
  // isotropic, volumetric and geometric kernel weights and the polarisation
  // amplitude of the Ross-Li bottom); case -201: the fixed polarised BRDF parameters
  // (0.155, 1.5, -0.5, 0); case -202: the snow data directory.
  LandSpectra land;
  std::array<double, 4> land_pbrdf{};
  std::filesystem::path snow_brdf_path;

  // Input line of every value, by the name used in the messages.
  std::map<std::string, long> line_of;

  bool land_scene() const { return ocean_case_select < 0; }
  // The highest Fourier order in azimuth that the band runs take: the
  // input's (maxmord_input), at most the atmosphere streams' count and at
  // most max_fourier_order.
  int fourier_order_taken() const;
};

// The highest Fourier order any run takes: the rough sea's matrices are
// summed over 100 azimuth nodes per pair of directions, which resolve the
// orders up to about 30 and no higher; land runs keep the same bound.
inline constexpr int max_fourier_order = 30;

// The input file named by the one command-line argument; without one, or
// with more, the usage text stops the run.
std::filesystem::path input_file_argument(int argc, const char* const* argv);

// Reads and checks the input file. The placeholder "00000" of the auxiliary
// data and gas-table directories is resolved from the one-line files
// "auxiliary_directory" and "gas_absorption_coeff_dir" in working_dir (by
// default the working folder, which a run of absolute paths never needs).
RunConfig read_run_config(const std::filesystem::path& input,
                          const std::filesystem::path& working_dir = working_folder());

// Writes the two spherical-shell switches of rtutility and, for a snow
// bottom, snowbrdf::snow_brdf_path.
void install_run_config(const RunConfig& config);

// The whole input stage of the program: argument, reading, installation.
RunConfig input_stage(int argc, const char* const* argv);

// Reads the land reflectance spectra file; a count of 0 or less gives empty
// spectra. Values must be finite and the wavelengths strictly monotonic.
// For the bottom of ocean_case_select (land codes; any other code checks
// nothing more) the columns it reads must not be negative: the four of the
// Ross-Li bottom (-203), whose kernel weights and polarisation amplitude
// each scale a part of the reflected light, and the albedo fiso of the
// Lambertian (-200) and the snow (-202) bottoms. A stop names the file, the
// line and the column.
LandSpectra land_ref_spectra_readin(const std::filesystem::path& path, int ocean_case_select = 0);

// A simulation band of the run: its number, its centre and the wavelength
// range (nm) in which its solver runs lie (the window of its k points).
struct LandBand {
  int band = 0;
  double centre_nm = 0.0, lo_nm = 0.0, hi_nm = 0.0;
};

// The land bottom's albedo at every band of the run: for the Ross-Li bottom
// the directional-hemispherical albedo for the run's sun (theta0) and the
// white-sky albedo, for the Lambertian and the snow bottoms their albedo,
// of the spectra as the scene assembly interpolates them, must lie in
// [0, 1] (the Ross-Li albedos, from a quadrature, within 1e-4). No surface
// reflects more light than it receives. Each band is checked at its centre,
// the ends of its range and the table rows inside it: the albedo is convex
// in the interpolated values, so it cannot exceed 1 between these points
// when it does not at them. A stop names the file, the lines of the rows
// interpolated, the band and the albedo. The fixed polarised bottom (-201)
// and ocean scenes have nothing to check.
void check_land_albedos(const RunConfig& config, const std::vector<LandBand>& bands);

// An input value as a message shows it: up to 60 characters as it stands,
// a longer one cut there with "..." and its length.
std::string shown_value(const std::string& value);

// A text line with its comment cut: the first '#' at the second position or
// later and what follows it are dropped (a leading '#' keeps the whole text);
// trailing blanks are removed.
std::string cut_text_comment(const std::string& text);

// The result file's name: trailing blanks removed and ".h5" appended unless
// the name ends in ".h5" exactly.
std::string result_file_name(const std::string& text);

}  // namespace vrt
