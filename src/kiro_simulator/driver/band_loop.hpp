// The band loop: every spectral result of a run.
//
// For each simulation band of the run's segment the loop takes the response
// of the nearest instrument band and the window of line-by-line points
// around the band centre, computes the gas optical depth of every layer at
// every window point, and chooses one k point (the point nearest the centre)
// or, for a band that absorbs strongly and unevenly, three, five or seven k
// points by their total column gas optical depth. Each k point is assembled
// and solved through a SolverPort, scaled to the solar irradiance and
// corrected for the absorption that the deep-layer cut-off left out; the
// k-point results are then spread over the window, copied for one k point,
// by the double-k law otherwise. In monochromatic mode each band gets one
// solver run stored per band.
#pragma once

#include "foundation/records.hpp"
#include "scene/layer_optics_inputs.hpp"
#include "solver/vevoz.hpp"

#include <array>
#include <map>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "driver/band_averaging.hpp"
#include "driver/startup.hpp"
#include "driver/stokes_check.hpp"
#include "foundation/farray.hpp"
#include "scene/series_warnings.hpp"

namespace vrt::driver {

// Views of the run's profile levels and of its per-level gas absorption
// coefficients on the line-by-line grid, as the layer optics read them.
GasCoefficients gas_view(const RunState& st);
ProfileLevels profile_view(const RunState& st);

// One solver run of the band loop or the excitation pre-pass: the scene of
// one wavelength, the solver's stream counts and its outputs.
struct KPointRun {
  int inelastic_mode = 0;
  int index = 0;                // line-by-line index (band loop) or excitation index (pre-pass)
  double wavelength_um = 0.0;
  double band_nm = 0.0;         // centre of the simulation band (band loop); 0 in the pre-pass
  int maxlord = 0, maxmord = 0, nquada = 0, nquado = 0;
  const double* tau_ray_layer = nullptr;  // (natm)
  const double* depol_layer = nullptr;    // (natm)
  const double* tau_gas_layer = nullptr;  // (natm)
  double* tau_aer_ext_layer = nullptr;    // (natm) out
  double* tau_aer_sca_layer = nullptr;    // (natm) out
  double* dirad = nullptr;                // (ndet, 2) out, column-major
  double* dstokes = nullptr;              // (ndet, n_mu_out, n_phi_out, 4) out
  double* dirad_direct = nullptr;         // (ndet) optional out: the direct beam's share of dirad(:, 1)
  ConvergenceReport* convergence = nullptr;  // optional out: how far the orders converged
  GlintReport* glint = nullptr;  // optional out: how far the sun's glint may leave the light
  int* nquado_taken = nullptr;  // optional out: the ocean streams the run took (nquado, or
                                // more where the water's light asks for them)
  // The run's absorption cut-off: its switch, and the stores of the
  // absorption the cut-off removed, which the assembly overwrites.
  CutoffStores* cutoff = nullptr;
};

// The work arrays of one solver run, shared by the band loop and the
// excitation pre-pass: the layer optics the caller fills (Rayleigh depth,
// depolarisation, gas depth), those the assembly returns (aerosol
// extinction and scattering) and the solver's outputs.
struct KPointBuffers {
  // cutoff: the run's absorption cut-off stores, which every run over
  // these arrays writes.
  KPointBuffers(int natm, int ndet, int n_mu_out, int n_phi_out, CutoffStores& cutoff);
  std::vector<double> tau_ray, depol, tau_gas, tau_ext, tau_sca;
  FArray<double, 2> dirad{"dirad"};
  FArray<double, 4> dstokes{"dstokes"};
  ConvergenceReport convergence;
  GlintReport glint;
  int nquado_taken = 0;
  CutoffStores* cutoff;
  // A run over these arrays, with the outputs, the returned layer optics and
  // the convergence report cleared first.
  KPointRun run(int inelastic_mode, int index, double wavelength_um, int nquada, int nquado,
                int maxlord, int maxmord);
};

// The seam between the driver and the scene assembly plus solver: run()
// assembles the scene of one wavelength and solves it. It also fills the
// cut-off stores of k.cutoff, the absorption the cut-off removed.
class SolverPort {
 public:
  virtual ~SolverPort() = default;
  virtual void run(const RunState& state, const KPointRun& k) = 0;
};

// The scene assembly and solver of the program.
class SceneSolverPort : public SolverPort {
 public:
  void run(const RunState& state, const KPointRun& k) override;

 private:
  // The record table and the phase-matrix table of the current wavelength,
  // kept between calls so that the large phase-matrix table is not
  // allocated anew for every k point (the assembly zeroes both each time).
  RecordTable sosi_;
  PhaseMatrixTable phase_;
  // What the assembly recorded of the ocean slots' series, for the check
  // of the ocean streams.
  OceanSeriesRecord series_;
  // The expansion coefficients of the current wavelength's slots: created
  // and filled by the assembly, read by the solver call, which releases
  // their arrays at its end.
  phase_matrix_truncation::CoefficientStore coefficients_;
  // The runs (simulation band centre, or minus the excitation index) and
  // stream counts whose water has been checked, with the ocean streams
  // their solver runs take.
  std::map<std::tuple<double, int, int>, int> ocean_streams_;
};

// Stops, when a Stokes vector of a band's solver run at lam_nm (scaled to
// the sun) is one that no light can have (driver/stokes_check.hpp), naming
// the band, the level, the direction and the run's stream counts: the ocean
// streams it took (nquado_taken; 0 or nquado: the input's count) with the
// input's where the band raised them.
void check_stokes_of_run(double centre_nm, double lam_nm, const RunState& st, const StokesFault& f,
                         int nquado_taken = 0);
// The same for the fields of reported band `band` as the band averaging
// gives them, before the result file is written.
void check_reported_stokes(const RunState& st, int band, double centre_nm, const StokesFault& f);

// Inelastic mode of a band's solver run at a wavelength: 2 with Raman
// scattering, 5 with Raman scattering and a fluorescence, 4 with a
// fluorescence alone, else 0; always 0 above 0.88 um (single precision),
// where the water's inelastic sources are not computed.
int emission_mode(bool raman, bool fluorescence, double wavelength_um);

// Band range of a segment switch: simulation bands first..last.
struct BandRange {
  int first = 1, last = 0;
  int count() const { return last >= first ? last - first + 1 : 0; }
};
BandRange band_range(const InstrumentBands& bands, int wv_seg_flag);

// The window of line-by-line points ib0..ib1 (1-based) of a band centred on
// centre_nm: +-fwhm with both end points when wide, else +-fwhm/2 without
// the last point.
struct BandWindow {
  int ib0 = 0, ib1 = 0;
  int size() const { return ib1 - ib0 + 1; }
};
BandWindow band_window(double centre_nm, double fwhm_nm, bool wide, const double* wv, int nwv);

// The window of simulation band b: wide at the ends of the 5-nm grid, beyond
// it and for the second polarimeter's bands (seg4).
BandWindow simulation_window(const InstrumentBands& bands, int b, bool seg4, const double* wv,
                             int nwv);

// The k points of a window: their count and the window positions (1-based)
// of their total column gas optical depths, chosen from tau_column(1..n) by
// the targets taumin + (0, 0.1, 0.5, 1, 3, 5, 10); nk 1 leaves the choice to
// the caller (the point nearest the band centre).
struct KPoints {
  int nk = 1;
  std::vector<double> tau;  // (nk) optical depth of each k point, nk > 1 only
  double taumin = 0.0, taumax = 0.0;
};
KPoints choose_k_points(const std::vector<double>& tau_column, double tband);

// What the band loop hands to the band averaging and the result file.
struct BandLoopResults {
  BandRange range;
  bool monochromatic = false;
  FArray<double, 3> diradfull{"diradfull"};              // (ndet, nwv, 2)
  FArray<double, 5> dstokesfull{"dstokesfull"};          // (ndet, nwv, mu, phi, 4)
  FArray<double, 3> diradfull_save{"diradfull_save"};    // (ndet, NB, 2)
  FArray<double, 5> dstokesfull_save{"dstokesfull_save"};
  std::vector<double> band_wavelength;                   // (NB) nm, first k point
  std::array<FArray<double, 2>, 4> layer_tables{FArray<double, 2>{"tau_aer_ext_layer_band"},
                                                FArray<double, 2>{"tau_aer_sca_layer_band"},
                                                FArray<double, 2>{"tau_ray_layer_band"},
                                                FArray<double, 2>{"depol_layer_band"}};
  // (nwv, natm): all gases, H2O, CO2, CH4, O2, O3, NO2 at every window point.
  std::array<FArray<double, 2>, 7> gas_tables{
      FArray<double, 2>{"tau_gas_lbl"}, FArray<double, 2>{"tau_h2o_lbl"},
      FArray<double, 2>{"tau_co2_lbl"}, FArray<double, 2>{"tau_ch4_lbl"},
      FArray<double, 2>{"tau_o2_lbl"},  FArray<double, 2>{"tau_o3_lbl"},
      FArray<double, 2>{"tau_no2_lbl"}};
  // Normal mode: the own fields of each band after the 5-nm grid (an
  // instrument band solved for itself) whose window a later band of the
  // run overwrote in part (the 1240-nm band's, under the 1250-nm band's).
  std::vector<WindowFields> own_windows;
  int solver_runs = 0;
  double solver_seconds = 0.0;
  // Per band: the number of k points and the response area (for checks).
  std::vector<int> nk;
};

// The checks of one solver run of a band (centre in nm) on its irradiances
// dirad (ndet, 2; row 1 the top of the atmosphere) and its convergence
// report: a run without emission or inelastic source whose upwelling
// irradiance exceeds the downwelling one at a detector level (a plane
// albedo above 1: the column below the level would give out more light than
// it receives) stops, naming the band, the level and the orders of
// scattering. Levels whose downwelling irradiance is below 1e-9 of the one
// at the top (a saturated absorption band) are not judged.
void check_plane_albedo(double centre_nm, const FArray<double, 2>& dirad,
                        const ConvergenceReport& report);

// The worst convergence of a band's solver runs, and the WARNING line it
// gives (empty when raising the orders may change no detector irradiance
// and no radiance at a detector level by more than 1e-3 of it).
struct BandConvergence {
  bool judged = false;
  int orders = 0;
  FluxShare remaining, remaining_radiance;
  void add(const ConvergenceReport& r);
};
std::string convergence_warning(double centre_nm, const BandConvergence& c);

// The worst glint report of a band's solver runs, and the WARNING line it
// gives (empty when the light the air scatters from the sun's glint may
// miss by no more than glint_share_limit at any judged view): the band, the
// level and view, the streams of the run (nquada and its input line) and
// the stream count that holds it.
struct BandGlint {
  GlintReport worst;
  bool any_without_hold = false;
  int holding_streams = 0;
  void add(const GlintReport& r);
};
std::string glint_warning(double centre_nm, const BandGlint& g, const RunConfig& cfg);

// Runs every band of the run's segment. Reads the state; its solver runs
// write state.cutoff.
void run_band_loop(RunState& state, SolverPort& port, BandLoopResults& out);

}  // namespace vrt::driver
