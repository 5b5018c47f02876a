// The HDF5 result file of a run.
//
// The writer takes every value the file records from one filled
// ResultFileContents (no module state is read) and walks the dataset table of
// result_file_table.hpp: one root-group dataset per row whose condition holds,
// each with its dimension scales attached, so that netCDF-4 readers see named
// dimensions.
//
// The file is written safely: built in memory (so that no HDF5 call does
// file I/O and none can fail half-way on a full disk), checked value by value
// (a NaN or an infinity in a floating-point dataset stops the run), written
// under a temporary name in the result's folder (a hidden name that never
// ends in ".h5"), flushed to the disk, and only then hard-linked to its final
// name, which fails when that name exists (never a clobber). Every HDF5
// status and every write is checked; a failure stops the run naming the call
// and the dataset, and the temporary file is removed on every road out (a
// fatal stop, an exception, SIGINT/SIGTERM/SIGHUP during the write). A SIGKILL
// can leave only the hidden temporary, never a file under the result's name;
// the next write of the same result on the same host removes it.
#pragma once

#include <hdf5.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vrt {

// Every value the result file records. Arrays are column-major with 1-based
// indices in the comments (the first index runs fastest); the writer checks
// every array's length against the counts before it creates anything.
//
// Band-indexed arrays run over all nwv_band instrument bands; only the
// reported slice j0 .. j0 + nw - 1 is written (rows of other bands may hold
// anything, zeros by the averaging's convention).
struct ResultFileContents {
  // ---- Counts -------------------------------------------------------------
  int nwv_band = 0;   // instrument bands (345 for the full band set)
  int j0 = 1;         // first reported instrument band, 1-based
  int nw = 0;         // number of reported bands
  int natm = 0;       // atmosphere layers, layer 1 at the top
  int n_mu_out = 0;   // output view cosines
  int n_phi_out = 0;  // output view azimuths
  int ndet = 0;       // detector levels: 3 over land, 4 with an ocean
  int nex = 0;        // excitation wavelengths (read only with a fluorescence on)

  // ---- Run configuration ---------------------------------------------------
  int iaerosol = 0;            // IAEROSOL of the input
  double mu0 = 0.0;            // minus |cos| of the solar zenith angle
  double ozone_column = 0.0;   // DU
  double h2o_column = 0.0;     // cm
  double no2_column = 0.0;     // DU
  double pressure_surface = 0.0;  // Pa (the file records hPa)
  double aero_fmf = 0.0;       // fine-mode fraction after the aerosol set-up
  double rh_simu = 0.0;        // relative humidity, fraction
  double wndspd = 0.0;         // wind speed, m/s
  double airsensor_height = 0.0;  // km
  int absorption_tau_reduce_flag = 0;
  int ocean_case_select = 0;   // -203..-200 land, 0..3 ocean
  int wv_seg_flag = 0;
  int atmos_zero = 0;
  int sunglint_input = 0;      // as stored by the input stage: 0 means the glint is ON
  int npq_flag = 0;
  int ocean_fchla_flag = 0;
  int ocean_fcdom_flag = 0;
  int ocean_raman_flag = 0;
  int monochromatic_flag = 0;
  int ocean_phmx_one = 0;
  int chla_homogeneity = 0;

  // ---- Grids ---------------------------------------------------------------
  std::vector<double> wv_band;         // (nwv_band) instrument band centres, nm
  std::vector<double> mu_out;          // (n_mu_out) view cosines of travel
  std::vector<double> phi_out;         // (n_phi_out) view azimuths, radians
  std::vector<double> alt_lyra;        // (natm + 1) level altitudes, km, top first
  std::vector<int> aer_type_layer;     // (natm) aerosol component per layer: 1, 2 or 0

  // ---- Aerosol microphysics ------------------------------------------------
  std::array<double, 2> rf{}, vf{}, rc{}, vc{};  // per component: fine/coarse radius, variance
  std::array<double, 2> ndf{}, ndc{};            // number fractions; only component 1 is recorded
  double rd = 0.0, vd = 0.0, ndd = 0.0;          // non-spherical mode
  std::vector<double> mrf, mif, mrc, mic;        // (2, nwv_band) component fastest
  std::vector<double> mrd, mid;                  // (nwv_band) non-spherical mode index

  // ---- Band results of the averaging (per instrument band) ------------------
  std::vector<double> fiso, fgeo, fvol, bpol;    // (nwv_band) land kernels at the centres
  // (nwv_band, natm) band fastest: layer optics carried to the band centres
  std::vector<double> tau_aerosol_extinction, tau_aerosol_scattering;
  std::vector<double> tau_rayleigh_extinction, rayleigh_depolarization_ratio;
  // (nwv_band) band-effective column gas optical depths
  std::vector<double> tau_gas_total, tau_h2o, tau_co2, tau_ch4, tau_o2, tau_o3, tau_no2;
  // (nwv_band) band means of the top-layer ocean optics, fractions as ratios of means
  std::vector<double> aw, bw, rindx_water, aptc, bptc, bbptc, bbptcfrac;
  std::vector<double> bstc, bbstc, bbstcfrac, astc, acdm;
  // (ndet, nwv_band, 2) detector fastest; direction 1 down, 2 up
  std::vector<double> band_irradiance;
  // (ndet, nwv_band, n_mu_out, n_phi_out, 4) detector fastest; I, Q, U, V
  std::vector<double> band_stokes;

  // ---- Ocean levels and the inelastic pre-pass -----------------------------
  std::vector<double> water_depth;                 // (101) depths of levels 0..100, m
  std::vector<double> ipar_scalar;                 // (101); read only with chlorophyll fluorescence
  std::vector<double> quantum_yield_chla_profile;  // (101); read only with chlorophyll fluorescence
  std::vector<double> chla_vertical_profile;       // (101) mg/m3, -999 where not set
  std::vector<double> lambdaexflrsc;               // (nex) excitation wavelengths, nm
  std::vector<double> diirad_scalar_agd;           // (nex, 101) excitation fastest
  double quantum_yield_chla_min = 0.0, quantum_yield_chla_max = 0.0;
  double quantum_yield_chla_ek = 0.0, quantum_yield_chla_et = 0.0;
  double quantum_yield_chla_mld = 0.0, quantum_yield_chla_qi = 0.0;
};

// Writes the result file under output_file_name (used as given: the input
// stage has settled the ".h5" ending). Stops the run (vrt::FatalStop) on
// inconsistent contents, on a value that is not a finite single-precision
// number (naming the dataset and the element), on any HDF5 or file failure
// naming the call and the dataset, and with "warning, output filename exist,
// exiting" when the name exists at the start or appears while the file is
// being written. On every stop no file is left under the final name or the
// temporary name. Before it writes, it removes the temporaries of the same
// result that processes of this host left when they were killed (their
// process no longer exists), with a notice for each.
void write_result_file(const std::filesystem::path& output_file_name,
                       const ResultFileContents& contents);

// What stands in the way of writing the result file output_file_name, for
// the input stage to stop on before anything is computed: the directory does
// not exist or is not one, the name (or that of the writer's temporary file
// beside it) is longer than the directory's file system allows or the path
// longer than the system allows, or no file can be created there (a
// temporary file is created and removed to find out). Empty when the result
// can be written. Whether the result's name exists already is not looked at.
std::string result_path_problem(const std::filesystem::path& output_file_name);

// Test seam: called before every HDF5 call and file operation of the writer
// with the call's name ("open", "H5Dcreate2", "H5Dwrite", "H5DSattach_scale",
// "H5Fclose", "write", "fsync", "close", "link", ...) and the object's name
// (a dataset name, or the temporary file's path); returning true makes that
// call fail. An empty hook (the default) injects nothing.
using ResultFileFaultHook = std::function<bool(std::string_view call, std::string_view object)>;
void set_result_file_fault_hook(ResultFileFaultHook hook);

namespace result_file_detail {
// The name of the writer's temporary file of a result, as process pid on
// this host takes it at the given attempt (0, 1, ... while names are taken).
std::string temporary_name(const std::filesystem::path& final_path, long pid, int attempt);

// Attaches a dimension scale to dimension dim of a dataset after comparing
// the scale's length with the dimension's (the library accepts any length);
// a mismatch or a failing call stops the run, naming both and the result.
void attach_scale_checked(hid_t scale, const std::string& scale_name, hid_t set,
                          const std::string& dataset, unsigned dim, const std::string& result_name);
}  // namespace result_file_detail

}  // namespace vrt
