// The whole program with the real scene assembly and solver on the example
// data set: closed forms that only hold when every piece of the chain (input,
// start-up, layer optics, k points, assembly, solver, scaling, averaging,
// result file) does its part.
#include <gtest/gtest.h>

#include <algorithm>
#include <hdf5.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <numeric>
#include <regex>
#include <set>
#include <sstream>

#include "driver/band_loop.hpp"
#include "driver/program.hpp"
#include "driver/run_config.hpp"
#include "driver/run_output.hpp"
#include "particle_setup/mie_phmx_kiro.hpp"
#include "driver/startup.hpp"
#include "foundation/numutil.hpp"
#include "particle_optics/inelastic_spectra.hpp"
#include "result_file_fixture.hpp"
#include "scene/solar_spectrum.hpp"
#include "state/save_ocean_mod.hpp"
#include "test_support.hpp"
#include "whole_run_fixture.hpp"

namespace fs = std::filesystem;
using namespace vrt::driver;
using vrt::test::example_dir;
using vrt::test::example_input;
using vrt::test::flat_sun_aux;

namespace {

class WholeProgram : public vrt::test::WholeRunFixture {};

// One value line of an example input, as the generator writes it.
std::string input_line(const std::string& value, const std::string& what) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%-10s %s", value.c_str(), what.c_str());
  return buf;
}
std::pair<std::string, std::string> set_value(const std::string& from, const std::string& to,
                                              const std::string& what) {
  return {input_line(from, what), input_line(to, what)};
}

// The real scene assembly and solver, with every call recorded: the column's
// optical depths, the direct beam the solver attenuated, the cut-off.
class RecordingPort : public SolverPort {
 public:
  struct Call {
    int mode = 0, index = 0, ndet = 0;
    double um = 0.0;
    double tau = 0.0;  // Rayleigh + gas + aerosol extinction of all layers
    double tau_gas = 0.0;
    double tau_aer = 0.0, tau_aer_sca = 0.0;
    double cut = 0.0;  // absorption the cut-off removed above the ground
    std::vector<double> dirad_down, direct;
  };
  std::vector<Call> calls;
  std::function<void(const Call&)> on_call;
  int nflrscgrid = 0;  // the run's excitation grid size

  void run(const RunState& st, const KPointRun& k) override {
    const int natm = st.counts.natm, ndet = st.counts.ndet;
    nflrscgrid = st.spectra.nflrscgrid;
    std::vector<double> direct(static_cast<std::size_t>(ndet), -1.0);
    KPointRun with_direct = k;
    with_direct.dirad_direct = direct.data();
    inner_.run(st, with_direct);
    Call c;
    c.mode = k.inelastic_mode;
    c.index = k.index;
    c.ndet = ndet;
    c.um = k.wavelength_um;
    for (int l = 0; l < natm; ++l) {
      c.tau += k.tau_ray_layer[l] + k.tau_gas_layer[l] + k.tau_aer_ext_layer[l];
      c.tau_gas += k.tau_gas_layer[l];
      c.tau_aer += k.tau_aer_ext_layer[l];
      c.tau_aer_sca += k.tau_aer_sca_layer[l];
    }
    c.cut = k.cutoff->tau_reduce_atmos_preserve(natm + 1);
    c.dirad_down.assign(k.dirad, k.dirad + ndet);
    c.direct = direct;
    if (on_call) on_call(c);
    calls.push_back(std::move(c));
  }

 private:
  SceneSolverPort inner_;
};

struct RunResult {
  int rc = -1;
  std::string log;
};

RunResult run_whole(const fs::path& input, SolverPort& port) {
  const std::string arg = input.string();
  const char* argv[] = {"kiro_simulator", arg.c_str()};
  RunResult r;
  r.log = vrt::test::captured_stdout([&] { r.rc = run_program(2, argv, port); });
  return r;
}

// Every dataset the checks read, from a written result file.
std::map<std::string, vrt::test::ReadBack> read_results(const fs::path& file,
                                                        const std::vector<std::string>& names) {
  std::map<std::string, vrt::test::ReadBack> out;
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  EXPECT_GE(f, 0) << file;
  if (f < 0) return out;
  for (const auto& n : names) out[n] = vrt::test::read_dataset(f, n);
  H5Fclose(f);
  return out;
}

// ---- No atmosphere over a Lambertian ground --------------------------------

TEST_F(WholeProgram, LambertianGroundWithoutAtmosphereReflectsItsAlbedoOfAFlatSun) {
  // Flat solar spectrum F = 1.5 W m-2 nm-1 and a ground whose reflectance
  // is 0.3 at every wavelength with no directional or polarising kernel:
  // every band's downward irradiance is |mu0| F at every level, the upward
  // irradiance 0.3 |mu0| F, and the upward radiance 0.3 |mu0| F / pi in every
  // direction, unpolarised; nothing comes down from an empty sky.
  vrt::test::TempDir dir;
  const fs::path aux = flat_sun_aux(dir, 1.5);
  const std::string land = (example_dir() / "land").string();
  const fs::path input = example_input(
      dir, "land_seg4.inp",
      {{(example_dir() / "aux").string(), aux.string()},
       {land + "/land_reflectance_vegetation.txt", land + "/land_reflectance_flat.txt"},
       set_value("0", "1", "no atmosphere")});
  RecordingPort port;
  const RunResult r = run_whole(input, port);
  ASSERT_EQ(r.rc, 0) << r.log.substr(r.log.size() > 2000 ? r.log.size() - 2000 : 0);
  const fs::path result = dir.path() / "land_seg4.h5";
  ASSERT_TRUE(fs::exists(result));

  const std::vector<std::string> levels = {"TOA", "AirSensor", "BOA"};
  std::vector<std::string> names = {"MU_SOLAR", "ThetaV", "WaveLength_Simulation"};
  for (const auto& l : levels) {
    names.push_back("Irradiance_" + l + "_Downwelling");
    names.push_back("Irradiance_" + l + "_Upwelling");
    names.push_back("Stokes_Vector_" + l);
  }
  auto res = read_results(result, names);
  const double mu0 = std::fabs(res["MU_SOLAR"].values.at(0));
  EXPECT_NEAR(mu0, std::cos(30.0 / 180.0 * std::acos(-1.0)), 1e-6);
  const std::vector<double>& bands = res["WaveLength_Simulation"].values;
  ASSERT_GE(bands.size(), 4u);  // the reported bands of the segment
  const double down = 1500.0 * mu0, up = 0.3 * down;
  const std::vector<double>& theta = res["ThetaV"].values;
  const std::size_t nw = bands.size(), nmu = theta.size();
  for (const auto& l : levels) {
    const auto& d = res["Irradiance_" + l + "_Downwelling"].values;
    const auto& u = res["Irradiance_" + l + "_Upwelling"].values;
    const auto& s = res["Stokes_Vector_" + l];
    ASSERT_EQ(d.size(), nw);
    ASSERT_EQ(s.dims.size(), 4u);
    ASSERT_EQ(s.dims[2], nmu);
    ASSERT_EQ(s.dims[3], nw);
    const std::size_t nphi = s.dims[1];
    for (std::size_t j = 0; j < nw; ++j) {
      // The file holds single precision: about 6e-8 relative.
      EXPECT_NEAR(d[j], down, 2e-7 * down) << l << " " << bands[j];
      EXPECT_NEAR(u[j], up, 1e-5 * up) << l << " " << bands[j];
      for (std::size_t p = 0; p < nphi; ++p)
        for (std::size_t m = 0; m < nmu; ++m) {
          auto at = [&](std::size_t q) { return s.values[((q * nphi + p) * nmu + m) * nw + j]; };
          const double expected = theta[m] < 90.0 ? up / std::acos(-1.0) : 0.0;
          EXPECT_NEAR(at(0), expected, 1e-5 * up) << l << " theta " << theta[m] << " band " << bands[j];
          for (std::size_t q = 1; q < 4; ++q) EXPECT_NEAR(at(q), 0.0, 1e-7 * up) << q;
        }
    }
  }
  // Without an atmosphere there is nothing to absorb or scatter: one k
  // point a band, no optical depth in any call beyond the layers' floor of
  // 1e-12 each, and the solver's downward light at every level is the
  // direct beam.
  ASSERT_EQ(port.calls.size(), 4u);
  for (const auto& c : port.calls) {
    EXPECT_LT(c.tau, 1e-9);
    for (int d = 0; d < c.ndet; ++d)
      EXPECT_NEAR(c.direct[static_cast<std::size_t>(d)], c.dirad_down[static_cast<std::size_t>(d)],
                  1e-9 * c.dirad_down[0]);
    EXPECT_NEAR(c.direct[2], c.dirad_down[0], 1e-9 * c.dirad_down[0]);
  }

  // The log: every store created once and released once, after it was
  // created; the timing lines of the start-up, the solver calls and the run.
  std::map<std::string, int> created, released;
  std::istringstream in(r.log);
  for (std::string line; std::getline(in, line);) {
    static const std::regex store(R"(^ STORE (CREATED|RELEASED): (.*)$)");
    std::smatch m;
    if (!std::regex_match(line, m, store)) continue;
    if (m[1] == "CREATED") {
      EXPECT_EQ(released.count(m[2]), 0u) << m[2] << " released before it was created";
      ++created[m[2]];
    } else {
      ++released[m[2]];
    }
  }
  for (const char* name : {"land reflectance spectra", "layer boundaries", "instrument bands",
                           "atmosphere profile", "gas absorption coefficients", "solar spectrum",
                           "particle optics", "absorption cut-off"})
    EXPECT_EQ(created[name], 1) << name;
  EXPECT_EQ(created, released);
  for (const char* t : {"ABS_COEFF_INIT elapsed time =", "Particle_PHMX_Assign elapsed time =",
                        "vevoz elapsed time =", "RUN elapsed time ="})
    EXPECT_NE(r.log.find(t), std::string::npos) << t;
}

// ---- A snow ground on the example data set's snow tables --------------------

// The land example over snow (the example data set's snow tables and snow
// spectra), end to end. The snow law reflects unpolarised light: the light
// going up at the ground has Q = U = V = 0. Under a sun higher than 51.6
// degrees the law is Lambertian, so the ground sends up the albedo of the
// spectra (at the k point, one per band) times the light it receives, and
// the same radiance E_up / pi into every view; under a sun at 60 degrees
// the tables' anisotropy reaches the views, which then differ by per cents.
TEST_F(WholeProgram, SnowGroundRunsOnTheExampleSnowTables) {
  // The snow spectra: nm, then the albedo in the column fiso.
  std::vector<double> wl, albedo;
  {
    std::ifstream f(example_dir() / "land" / "land_reflectance_snow.txt");
    ASSERT_TRUE(f.good());
    int rows = 0;
    f >> rows;
    for (int i = 0; i < rows; ++i) {
      double w = 0, a = 0, x = 0;
      f >> w >> a >> x >> x >> x;
      wl.push_back(w);
      albedo.push_back(a);
    }
    ASSERT_TRUE(f.good());
  }
  auto albedo_at = [&](double nm) {
    const auto k = static_cast<std::size_t>(std::upper_bound(wl.begin(), wl.end(), nm) - wl.begin());
    const double t = (nm - wl[k - 1]) / (wl[k] - wl[k - 1]);
    return (1.0 - t) * albedo[k - 1] + t * albedo[k];
  };
  const std::string land = (example_dir() / "land").string();
  for (const char* sun : {"30.0", "60.0"}) {
    SCOPED_TRACE(std::string("sun ") + sun);
    const bool lambertian = std::string(sun) == "30.0";
    vrt::test::release_run_stores();
    vrt::test::TempDir dir;
    const fs::path input = example_input(
        dir, "land_seg4.inp",
        {{land + "/land_reflectance_vegetation.txt", land + "/land_reflectance_snow.txt"},
         {input_line("-203", "surface: Ross-Li land"), input_line("-202", "surface: snow")},
         set_value("30.0", sun, "solar zenith angle (deg)")});
    RecordingPort port;
    const RunResult r = run_whole(input, port);
    ASSERT_EQ(r.rc, 0) << r.log.substr(r.log.size() > 2000 ? r.log.size() - 2000 : 0);
    ASSERT_EQ(port.calls.size(), 4u);
    auto res = read_results(dir.path() / "land_seg4.h5",
                            {"ThetaV", "Irradiance_BOA_Downwelling", "Irradiance_BOA_Upwelling",
                             "Stokes_Vector_BOA"});
    const std::vector<double>& theta = res["ThetaV"].values;
    const auto& down = res["Irradiance_BOA_Downwelling"].values;
    const auto& up = res["Irradiance_BOA_Upwelling"].values;
    const auto& st = res["Stokes_Vector_BOA"];
    ASSERT_EQ(st.dims.size(), 4u);
    const std::size_t nphi = st.dims[1], nmu = st.dims[2], nw = st.dims[3];
    ASSERT_EQ(nw, port.calls.size());
    for (std::size_t j = 0; j < nw; ++j) {
      const double nm = 1000.0 * port.calls[j].um;
      SCOPED_TRACE("k point " + std::to_string(nm) + " nm");
      if (lambertian) {
        EXPECT_NEAR(up[j] / down[j], albedo_at(nm), 2e-5);
      }
      double lo = 1e300, hi = 0.0;
      for (std::size_t p = 0; p < nphi; ++p)
        for (std::size_t m = 0; m < nmu; ++m) {
          if (theta[m] >= 90.0) continue;
          auto at = [&](std::size_t q) { return st.values[((q * nphi + p) * nmu + m) * nw + j]; };
          const double i = at(0);
          ASSERT_GT(i, 0.0);
          lo = std::min(lo, i);
          hi = std::max(hi, i);
          for (std::size_t q = 1; q < 4; ++q) EXPECT_EQ(at(q), 0.0) << "Stokes " << q;
          if (lambertian) {
            EXPECT_NEAR(i, up[j] / std::acos(-1.0), 3e-3 * i) << theta[m];
          }
        }
      if (!lambertian) {
        EXPECT_GT(hi / lo, 1.02);
      }
    }
  }
}

// ---- Beer-Lambert at every k point of the short-wave infrared --------------

TEST_F(WholeProgram, DirectSunAtTheGroundFollowsBeerLambertAtEveryKPoint) {
  // The ocean scene over the short-wave infrared bands, with gas absorption:
  // several bands are solved at 5 or 7 k points. At every k point the direct
  // solar irradiance at the bottom of the atmosphere, scaled as the program
  // scales it, is F |mu0| exp(-tau/|mu0|), tau the layers' Rayleigh and gas
  // optical depths of that point, F the solar irradiance there; where the
  // deep layers' absorption was cut off, the program restores the removed
  // depth vertically. With aerosols the solver treats the forward peak it
  // truncated from their phase functions as unscattered: the direct beam
  // then lies between the full and the scattering-free attenuation.
  // Few orders and Fourier orders: the direct beam does not depend on them.
  // (With fewer streams, or 2 orders, the diffuse light holds negative
  // radiances and degrees of polarisation above 1, which stop the run.)
  std::vector<double> wsun, fsun;  // the run's solar spectrum, um and W m-2 um-1
  {
    std::ifstream f(example_dir() / "aux" / "tsis1_hsrs_binned_fs.csv");
    ASSERT_TRUE(f.good());
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      double w = 0, v = 0;
      if (std::sscanf(line.c_str(), "%lf,%lf", &w, &v) == 2) {
        wsun.push_back(w / 1000.0);
        fsun.push_back(v * 1000.0);
      }
    }
  }
  const double mu0 = std::cos(30.0 / 180.0 * std::acos(-1.0));
  for (const bool aerosol : {false, true}) {
    SCOPED_TRACE(aerosol ? "with aerosols" : "without aerosols");
    vrt::test::release_run_stores();
    vrt::test::TempDir dir;
    std::vector<std::pair<std::string, std::string>> edits = {
        set_value("20", "3", "orders of scattering"), set_value("16", "12", "ocean streams"),
        set_value("12", "2", "highest Fourier order")};
    if (!aerosol) {
      edits.push_back(set_value("0.10", "0.0", "optical depth of aerosol component 1"));
      edits.push_back(set_value("0.05", "0.0", "optical depth of aerosol component 2"));
    }
    const fs::path input = example_input(dir, "ocean_swir.inp", edits);
    RecordingPort port;
    const RunResult r = run_whole(input, port);
    ASSERT_EQ(r.rc, 0) << r.log.substr(r.log.size() > 2000 ? r.log.size() - 2000 : 0);
    ASSERT_TRUE(fs::exists(dir.path() / "ocean_swir.h5"));

    // The k points the band loop announced: wavelengths and column gas
    // depths, in call order.
    struct Announced { double nm, tau; };
    std::vector<Announced> announced;
    std::set<int> counts;
    {
      std::istringstream in(r.log);
      static const std::regex sub(R"(^SUB WAVELENGTH INFO\s+\d+\s+(\S+)\s+(\S+)\s*$)");
      static const std::regex nk(R"(^NWV_SUB_CAL=\s*(\d+)\s*$)");
      for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, sub)) announced.push_back({std::stod(m[1]), std::stod(m[2])});
        if (std::regex_match(line, m, nk)) counts.insert(std::stoi(m[1]));
      }
    }
    EXPECT_TRUE(counts.count(5) && counts.count(7)) << "the example should need 5 and 7 k points";
    ASSERT_EQ(announced.size(), port.calls.size());

    int multi = 0, cut_points = 0;
    for (std::size_t i = 0; i < port.calls.size(); ++i) {
      const auto& c = port.calls[i];
      ASSERT_EQ(c.mode, 0);  // beyond the inelastic range
      EXPECT_NEAR(c.um * 1000.0, announced[i].nm, 0.006) << i;
      // The top detector sees the whole downward light as direct sunlight.
      EXPECT_NEAR(c.direct[0], c.dirad_down[0], 1e-12 * c.dirad_down[0]);
      EXPECT_EQ(c.direct[3], 0.0);  // below the sea surface: no direct share reported
      const double f = vrt::func_uvip3p(static_cast<int>(wsun.size()), wsun.data(), fsun.data(), c.um, 1);
      const double scaled = c.direct[2] / c.dirad_down[0] * mu0 * std::exp(-c.cut) * f;
      if (!aerosol) {
        EXPECT_NEAR(c.tau_aer, 0.0, 1e-12);
        EXPECT_NEAR(scaled, f * mu0 * std::exp(-(c.tau - c.cut) / mu0 - c.cut), 1e-10 * f) << c.um;
        if (c.cut == 0.0)
          EXPECT_NEAR(scaled, f * mu0 * std::exp(-c.tau / mu0), 1e-10 * f) << c.um;
        else
          ++cut_points;
      } else if (c.cut == 0.0) {
        EXPECT_GT(c.tau_aer, 0.0);
        EXPECT_GT(scaled, f * mu0 * std::exp(-c.tau / mu0) * (1.0 + 1e-6)) << c.um;
        EXPECT_LT(scaled, f * mu0 * std::exp(-(c.tau - c.tau_aer_sca) / mu0)) << c.um;
      }
      // At a k point of a multi-k band the layer gas depths are that point's,
      // whose column the loop announced (printed to 6 digits).
      if (announced[i].tau > 0.0 && std::fabs(c.tau_gas - announced[i].tau) < 1e-5 * announced[i].tau)
        ++multi;
    }
    EXPECT_GE(multi, 5 + 7);  // at least one 5- and one 7-point band
    // The 7-point targets reach taumin + 10: some lie beyond the cut-off.
    if (!aerosol) {
      EXPECT_GT(cut_points, 0);
    }
  }
}

// ---- Stream warnings name the simulated band ------------------------------

TEST_F(WholeProgram, StreamWarningsNameTheSimulatedBandAndItsKPoint) {
  // A turbid water (ocean model 3, particle backscattering 5 per m at 660
  // nm) on 10 ocean streams over the short-wave infrared bands (fewer give
  // radiances no light can have, which stop the run): the streams integrate
  // the water's scattering badly and every band raises them, with a notice
  // (and a warning where the raised count still misses). Each such
  // line names the simulated band whose lines it stands among and the k
  // point whose water it judged, which may lie nearer another instrument
  // band (the 1240-nm band's k points near 1250 nm, the 1615-nm band's near
  // 1640 nm). Few orders: the lines come before the solver runs.
  vrt::test::TempDir dir;
  const fs::path input = example_input(
      dir, "ocean_swir.inp",
      {set_value("1", "3", "ocean case (chlorophyll model)"), set_value("0.005", "5.0", "case 3: bbp660 (m-1)"),
       set_value("20", "2", "orders of scattering"), set_value("12", "10", "atmosphere streams"),
       set_value("16", "10", "ocean streams"), set_value("12", "2", "highest Fourier order")});
  SceneSolverPort port;
  const RunResult r = run_whole(input, port);
  ASSERT_EQ(r.rc, 0) << r.log.substr(r.log.size() > 2000 ? r.log.size() - 2000 : 0);
  // Per band of the log: its centre, its k points and its warning lines.
  struct Band {
    std::string centre;
    std::set<std::string> k_points;
    std::vector<std::string> warnings;
  };
  std::vector<Band> bands;
  std::istringstream in(r.log);
  static const std::regex band(R"(^WV_BAND_HYPO,WV_SUB_START,WV_SUB_END=\s*(\S+)\s.*$)");
  static const std::regex sub(R"(^SUB WAVELENGTH INFO\s+\d+\s+(\S+)\s+\S+\s*$)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, band)) bands.push_back({m[1], {}, {}});
    else if (!bands.empty() && std::regex_match(line, m, sub)) bands.back().k_points.insert(m[1]);
    else if (!bands.empty() && line.find("THE E_UP/E_DOWN BELOW THE SURFACE OF A DEEP WATER") != std::string::npos)
      bands.back().warnings.push_back(line);
  }
  ASSERT_EQ(bands.size(), 9u);
  for (const Band& b : bands) {
    SCOPED_TRACE("band " + b.centre);
    ASSERT_GE(b.warnings.size(), 1u);
    static const std::regex head(
        R"(^ (WARNING|NOTICE): BAND (\S+) NM, K POINT (\S+) NM: OCEAN (SLOT|STREAMS RAISED) .*$)");
    for (const std::string& w : b.warnings) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(w, m, head)) << w;
      EXPECT_EQ(m[2], b.centre);
      EXPECT_EQ(b.k_points.count(m[3]), 1u) << w;
    }
  }
}

// The ocean example over a calm sea (0.5 m/s) on its 12 atmosphere streams:
// the light the air scatters from the sun's glint may miss by more than 2 %
// at the airborne sensor (against 48 streams the sensor looking down misses
// by 1 to 4.8 % from the blue band to the near infrared), so the log warns
// in the red and near-infrared bands at least, each line after its band's
// runs and naming the sensor and a stream count above 12 that holds it;
// over the example's own 5 m/s sea the glint is held and nothing is said.
// Three orders of scattering keep the runs short.
TEST_F(WholeProgram, ACalmSeaWarnsWhereTheStreamsCarryTheGlintTooCoarsely) {
  static const std::regex warning(
      R"(^ WARNING: BAND (\S+) NM: 12 ATMOSPHERE STREAMS \(nquada, LINE \d+\) CARRY THE SUN'S GLINT ON )"
      R"(THE SEA TOO COARSELY FOR THE LIGHT THE AIR SCATTERS FROM IT: IT MAY LEAVE THE )"
      R"(INTENSITY AT THE (AIRBORNE SENSOR|TOP OF THE ATMOSPHERE), VIEW ZENITH \S+ DEG, AZIMUTH \S+ DEG, )"
      R"(OFF BY UP TO (\S+) %; (\d+) ATMOSPHERE STREAMS HOLD IT WITHIN 2 %$)");
  static const std::regex band(R"(^WV_BAND_HYPO,WV_SUB_START,WV_SUB_END=\s*(\S+)\s.*$)");
  for (const std::string wind : {"0.5", "5.0"}) {
    SCOPED_TRACE(wind + " m/s");
    vrt::test::TempDir dir;
    SceneSolverPort port;
    const RunResult r = run_whole(
        example_input(dir, "ocean_seg4.inp",
                      {set_value("5.0", wind, "wind speed (m/s)"), set_value("20", "3", "orders of scattering")}),
        port);
    vrt::test::release_run_stores();
    ASSERT_EQ(r.rc, 0) << r.log.substr(r.log.size() > 2000 ? r.log.size() - 2000 : 0);
    std::set<std::string> warned;
    std::string current;
    std::istringstream in(r.log);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_match(line, m, band)) current = m[1];
      if (line.find("SUN'S GLINT") == std::string::npos) continue;
      ASSERT_TRUE(std::regex_match(line, m, warning)) << line;
      EXPECT_EQ(m[1], current) << "the line follows its band's runs";
      EXPECT_GT(std::stod(m[3]), 2.0) << line;
      EXPECT_GT(std::stoi(m[4]), 12) << line;
      EXPECT_TRUE(warned.insert(m[1]).second) << "one line per band: " << line;
    }
    if (wind == "5.0") {
      EXPECT_TRUE(warned.empty());
    } else {
      EXPECT_EQ(warned.count("664.56") + warned.count("865.28"), 2u) << r.log;
    }
  }
}

// The ocean example over a flat sea on its 12/16 streams: the clear water's
// series needs a third Gauss stream per hemisphere beyond the cone in every
// band, the log says so band by band, and the solver runs on them: the
// result file holds the values, bit for bit, of the same scene asked on
// 12/18 streams, on which nothing is raised. Three orders of scattering (the
// fewest that map the field onto the views) keep it short.
TEST_F(WholeProgram, RaisedOceanStreamsAreTheStreamsTheSolverTakes) {
  const auto edits = [](const std::string& ocean) {
    return std::vector<std::pair<std::string, std::string>>{
        set_value("5.0", "0.0", "wind speed (m/s)"), set_value("20", "3", "orders of scattering"),
        set_value("16", ocean, "ocean streams")};
  };
  vrt::test::TempDir raised_dir, asked_dir;
  SceneSolverPort port;
  const RunResult raised = run_whole(example_input(raised_dir, "ocean_seg4.inp", edits("16")), port);
  ASSERT_EQ(raised.rc, 0) << raised.log.substr(raised.log.size() > 2000 ? raised.log.size() - 2000 : 0);
  static const std::regex notice(R"(^ NOTICE: BAND \S+ NM, K POINT \S+ NM: OCEAN STREAMS RAISED FROM 16 TO 18 .*$)");
  std::size_t notices = 0;
  std::istringstream in(raised.log);
  for (std::string line; std::getline(in, line);)
    if (std::regex_match(line, notice)) ++notices;
  EXPECT_EQ(notices, 4u) << raised.log;
  vrt::test::release_run_stores();
  SceneSolverPort port_asked;
  const RunResult asked = run_whole(example_input(asked_dir, "ocean_seg4.inp", edits("18")), port_asked);
  ASSERT_EQ(asked.rc, 0);
  EXPECT_EQ(asked.log.find("OCEAN STREAMS RAISED"), std::string::npos);
  std::vector<std::string> names;
  for (const char* l : {"TOA", "AirSensor", "BOA", "TOO"}) {
    names.push_back(std::string("Stokes_Vector_") + l);
    names.push_back(std::string("Irradiance_") + l + "_Upwelling");
    names.push_back(std::string("Irradiance_") + l + "_Downwelling");
  }
  const auto a = read_results(raised_dir.path() / "ocean_seg4.h5", names);
  const auto b = read_results(asked_dir.path() / "ocean_seg4.h5", names);
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    ASSERT_FALSE(a.at(n).values.empty());
    EXPECT_EQ(a.at(n).values, b.at(n).values);
  }
}

// The ocean example over a flat sea on 16/20 streams against the same scene
// on 48/64: just below the surface every radiance above 1 % of the level's
// largest, and E_up/E_down in every band, within 1 %. A water series of the
// atmosphere streams' order (16) scatters 0.8 % too much light backward and
// puts the up-going radiance 1.4 % high at 45 degrees; the water's own,
// longer series holds it.
TEST_F(WholeProgram, FlatSeaOn16And20StreamsHoldsTheLightBelowTheSurfaceWithin1Percent) {
  const auto edits = [](const std::string& na, const std::string& no) {
    return std::vector<std::pair<std::string, std::string>>{
        set_value("5.0", "0.0", "wind speed (m/s)"), set_value("12", na, "atmosphere streams"),
        set_value("16", no, "ocean streams"), set_value("12", na, "highest Fourier order")};
  };
  const std::vector<std::string> names = {"Stokes_Vector_TOO", "Irradiance_TOO_Upwelling",
                                          "Irradiance_TOO_Downwelling"};
  vrt::test::TempDir run_dir, reference_dir;
  SceneSolverPort port;
  const RunResult run = run_whole(example_input(run_dir, "ocean_seg4.inp", edits("16", "20")), port);
  ASSERT_EQ(run.rc, 0) << run.log.substr(run.log.size() > 2000 ? run.log.size() - 2000 : 0);
  vrt::test::release_run_stores();
  SceneSolverPort reference_port;
  const RunResult reference =
      run_whole(example_input(reference_dir, "ocean_seg4.inp", edits("48", "64")), reference_port);
  ASSERT_EQ(reference.rc, 0);
  const auto a = read_results(run_dir.path() / "ocean_seg4.h5", names);
  const auto b = read_results(reference_dir.path() / "ocean_seg4.h5", names);
  // I is the first of the four Stokes parameters, stored first.
  const std::vector<double>& ia = a.at("Stokes_Vector_TOO").values;
  const std::vector<double>& ib = b.at("Stokes_Vector_TOO").values;
  ASSERT_EQ(ia.size(), ib.size());
  ASSERT_EQ(ia.size() % 4, 0u);
  const std::size_t n = ia.size() / 4;
  const double largest = *std::max_element(ib.begin(), ib.begin() + static_cast<long>(n));
  std::size_t judged = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (!(ib[k] > 0.01 * largest)) continue;
    ++judged;
    EXPECT_NEAR(ia[k] / ib[k], 1.0, 0.01) << "radiance " << k << ": " << ia[k] << " against " << ib[k];
  }
  EXPECT_GT(judged, n / 2);
  const auto& ua = a.at("Irradiance_TOO_Upwelling").values;
  const auto& da = a.at("Irradiance_TOO_Downwelling").values;
  const auto& ub = b.at("Irradiance_TOO_Upwelling").values;
  const auto& db = b.at("Irradiance_TOO_Downwelling").values;
  ASSERT_EQ(ua.size(), ub.size());
  ASSERT_FALSE(ua.empty());
  for (std::size_t j = 0; j < ua.size(); ++j)
    EXPECT_NEAR((ua[j] / da[j]) / (ub[j] / db[j]), 1.0, 0.01) << "band " << j;
}

// ---- Raman scattering: the pre-pass fills the stores the bands read --------

TEST_F(WholeProgram, RamanPrePassFillsTheSourceStoreAndAddsLightInTheWater) {
  vrt::test::TempDir dir;
  // Fewer streams than the example (not below 10 and 12, which give light
  // no light can have), but all its orders of scattering: with only a few
  // orders the geometric tail that estimates the rest is unreliable deep in
  // a thick water column.
  const std::vector<std::pair<std::string, std::string>> cheap = {
      set_value("12", "10", "atmosphere streams"), set_value("16", "12", "ocean streams"),
      set_value("12", "4", "highest Fourier order")};
  auto with = [&](std::vector<std::pair<std::string, std::string>> r) {
    r.insert(r.end(), cheap.begin(), cheap.end());
    return r;
  };
  const fs::path raman_input = example_input(dir, "ocean_raman.inp", with({}));

  // What the port sees, checked after the run (the run's output, and with it
  // any failure printed inside it, is captured).
  RecordingPort port;
  std::vector<int> excitation_order;
  int band_runs = 0, raman_band_runs = 0;
  bool store_checked = false;
  long store_excitations = -1;
  // The order-0 source summed over the streams just below the surface, 25 m
  // down and at the sea floor (50 m).
  std::vector<double> top, middle, bottom;
  bool finite = true;
  port.on_call = [&](const RecordingPort::Call& c) {
    if (c.mode == 1) {
      excitation_order.push_back(c.index);
      return;
    }
    ++band_runs;
    if (c.mode == 2) ++raman_band_runs;
    if (store_checked || c.mode != 2) return;
    // The first Raman band run: the pre-pass is over and every excitation
    // wavelength's source is in the store.
    store_checked = true;
    const auto& lut = save_ocean_mod::sourcefo_raman_agd_lut;
    if (!lut.allocated()) return;
    store_excitations = lut.extent(1);
    for (long x = 1; x <= lut.extent(1); ++x) {
      double t = 0.0, u = 0.0, v = 0.0;
      for (long s = 1; s <= lut.extent(2); ++s) {
        for (long k = 1; k <= lut.extent(3); ++k) finite = finite && std::isfinite(lut(x, s, k, 0).I());
        t += lut(x, s, 1, 0).I();
        u += lut(x, s, 51, 0).I();
        v += lut(x, s, 101, 0).I();
      }
      top.push_back(t);
      middle.push_back(u);
      bottom.push_back(v);
    }
  };
  const RunResult r = run_whole(raman_input, port);
  ASSERT_EQ(r.rc, 0) << r.log.substr(r.log.size() > 2000 ? r.log.size() - 2000 : 0);
  ASSERT_GT(port.nflrscgrid, 0);
  // The excitation runs in the order of the grid, before the bands; the
  // four bands lie below the inelastic limit (880 nm) and read the Raman
  // source.
  ASSERT_EQ(excitation_order.size(), static_cast<std::size_t>(port.nflrscgrid));
  for (std::size_t x = 0; x < excitation_order.size(); ++x) EXPECT_EQ(excitation_order[x], static_cast<int>(x) + 1);
  EXPECT_EQ(band_runs, 4);
  EXPECT_EQ(raman_band_runs, 4);
  // The log: one timing line per solver call, and the count of all calls,
  // the excitation runs' among them.
  std::size_t timing_lines = 0;
  for (std::size_t p = r.log.find("vevoz elapsed time ="); p != std::string::npos;
       p = r.log.find("vevoz elapsed time =", p + 1))
    ++timing_lines;
  EXPECT_EQ(timing_lines, port.calls.size());
  EXPECT_NE(r.log.find("SOLVER RUNS: " + std::to_string(port.calls.size()) + " (EXCITATION PRE-PASS " +
                       std::to_string(excitation_order.size()) + ", BANDS 4)\n"),
            std::string::npos);
  // Every excitation wavelength's source in the store: finite at every
  // level, positive just below the surface and falling with depth, as the
  // exciting light is attenuated by the water above.
  ASSERT_TRUE(store_checked);
  ASSERT_EQ(store_excitations, port.nflrscgrid);
  EXPECT_TRUE(finite);
  for (std::size_t x = 0; x < top.size(); ++x) {
    EXPECT_GT(top[x], 0.0) << x + 1;
    EXPECT_LT(middle[x], top[x]) << x + 1;
    EXPECT_LT(bottom[x], middle[x]) << x + 1;
  }
  for (const char* name : {"excitation grid", "in-water directions", "inelastic stores"}) {
    EXPECT_NE(r.log.find(std::string(" STORE CREATED: ") + name), std::string::npos) << name;
    EXPECT_NE(r.log.find(std::string(" STORE RELEASED: ") + name), std::string::npos) << name;
  }
  // The same scene without Raman scattering: below the inelastic limit the
  // Raman source adds light to the upward irradiance just below the surface
  // (clear water: several per cent); at 865 nm it is too weak to matter.
  vrt::test::release_run_stores();
  const fs::path elastic_input = example_input(dir, "ocean_seg4.inp", with({}));
  RecordingPort elastic;
  const RunResult e = run_whole(elastic_input, elastic);
  ASSERT_EQ(e.rc, 0);
  const auto raman = read_results(dir.path() / "ocean_raman.h5", {"Irradiance_TOO_Upwelling", "WaveLength_Simulation"});
  const auto plain = read_results(dir.path() / "ocean_seg4.h5", {"Irradiance_TOO_Upwelling"});
  const auto& w = raman.at("WaveLength_Simulation").values;
  const auto& a = raman.at("Irradiance_TOO_Upwelling").values;
  const auto& b = plain.at("Irradiance_TOO_Upwelling").values;
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(a.size(), w.size());
  for (std::size_t j = 0; j < a.size(); ++j) {
    if (w[j] < 700.0) {
      EXPECT_GT(a[j], 1.01 * b[j]) << w[j];
    }
    EXPECT_GE(a[j], b[j]) << w[j];
  }
}

// ---- Ocean model 2: the non-algal particles in the band averages ----------

// A transparent column: every detector sees the top's irradiance.
class ClearColumnPort : public SolverPort {
 public:
  void run(const RunState& st, const KPointRun& k) override {
    for (int d = 0; d < st.counts.ndet; ++d) k.dirad[d] = 1.0;
  }
};

TEST_F(WholeProgram, MineralParticlesOfOceanModel2ReachTheBandAverages) {
  // The start-up and band loop of the ocean example, then the averaging as
  // for ocean model 2 with mineral optics set by hand in the particle-optics
  // store (the model's own Mie optics of 345 bands take long to compute; the
  // averaging only reads the store). The non-algal absorption and scattering
  // are linear in the concentration, the absorption follows its exponential
  // law, and the backscattering fractions are the store's.
  vrt::test::TempDir dir;
  const fs::path input = example_input(dir, "ocean_seg4.inp");
  const vrt::RunConfig cfg = vrt::read_run_config(input);
  vrt::install_run_config(cfg);
  RunState st;
  BandLoopResults res;
  ClearColumnPort port;
  vrt::test::captured_stdout([&] {
    st = run_startup(cfg);
    run_band_loop(st, port, res);
  });
  vrt::ParticleStore& mp = st.particles;
  ASSERT_TRUE(mp.cscat_mineral_band.allocated());
  mp.cscat_mineral_band.fill(0.8);
  mp.bbfrac_mineral_band.fill(0.0123);
  mp.bbfrac_plankton_band.fill(0.0077);
  mp.area_mineral = 0.5;
  mp.reff_mineral = 1.2;
  st.config.ocean_case_select = 2;
  st.config.sediment_index_refraction = 1.16;
  st.config.sediment_spectral_slope = 3.5;
  const std::vector<vrt::BandResponse> bands = instrument_responses(st.bands);
  std::vector<vrt::BandAverages> avg;
  for (const double c : {1.0, 2.0}) {
    st.config.sediment_concentration = c;
    vrt::test::captured_stdout([&] { avg.push_back(average_bands(st, res, bands)); });
  }
  for (int j = 342; j <= 345; ++j) {
    const double centre = bands[static_cast<std::size_t>(j - 1)].centre;
    const auto& one = avg[0].ocean;
    const auto& two = avg[1].ocean;
    // Columns: 8 scattering, 9 backscattering, 10 their ratio, 11 absorption
    // of the non-algal particles; 7 the phytoplankton backscattering ratio.
    EXPECT_GT(one(j, 8), 0.0) << j;
    EXPECT_NEAR(two(j, 8), 2.0 * one(j, 8), 1e-12 * one(j, 8)) << j;
    EXPECT_NEAR(two(j, 11), 2.0 * one(j, 11), 1e-12 * one(j, 11)) << j;
    EXPECT_NEAR(one(j, 10), 0.0123, 1e-12) << j;
    EXPECT_NEAR(one(j, 7), 0.0077, 1e-12) << j;
    const double a_centre = 0.041 * 0.75 * std::exp(-0.0123 * (centre - 443.0));
    EXPECT_NEAR(one(j, 11), a_centre, 0.05 * a_centre) << j;  // the response-weighted mean
  }
  release_run(st);
}

}  // namespace
