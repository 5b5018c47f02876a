// The simulator as a process in a bad environment or on bad input values:
// a result file that cannot be written (a file-size limit as on a full disk),
// a result path that cannot take the file, temporaries left by killed runs,
// and input values out of the range of the models they feed. Each case runs
// the real executable, so that what happens at exit (the HDF5 library's own
// shutdown after a failed write) is part of the test.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/result_file.hpp"
#include "executable_run.hpp"
#include "whole_run_fixture.hpp"

namespace fs = std::filesystem;

namespace {

using vrt::test::ProcessLimits;
using vrt::test::ProcessResult;
using vrt::test::ScenarioRun;

enum class End {
  StopAtInput,  // exit 1 before the start-up's first step, nothing written
  StopAtWrite,  // exit 1 after the whole run, in the writer, nothing written
  StopInBands,  // exit 1 after a band's solver run, nothing written
  StopAtStart,  // exit 1 after the input stage, before any solver run, naming an input line
  Written,      // exit 0 with the result file
};

struct Case {
  const char* label;
  const char* example;
  std::function<void(ScenarioRun&)> prepare;
  End end;
  int line;                        // the input line the stop names (StopAtInput, StopAtStart)
  std::vector<std::string> said;   // what the output must hold
  long file_size_bytes = -1;       // RLIMIT_FSIZE of the run
  // Further checks of what the run left behind.
  std::function<void(const ScenarioRun&, const ProcessResult&)> check = nullptr;
  // The run starts in a working folder that has been removed.
  bool working_folder_removed = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// Lines of the two example layouts.
constexpr int kLandResult = 37, kOceanResult = 58;
constexpr int kLandAuxDir = 31, kLandAerosolFile1 = 34;

// The stop of a relative path where the working folder has been removed.
const std::string kNoWorkingFolder = "a path relative to the working folder, which has been removed";

// Replaces the value of an input line, keeping a note of the change.
void set(ScenarioRun& run, int line, const std::string& value) {
  run.line(line) = value + "   edited by the test";
}

std::function<void(ScenarioRun&)> values(std::vector<std::pair<int, std::string>> edits) {
  return [edits](ScenarioRun& run) {
    for (const auto& [line, value] : edits) set(run, line, value);
  };
}

// Points the result line at a path built from the scenario's root.
std::function<void(ScenarioRun&)> result_at(int line,
                                            std::function<fs::path(const ScenarioRun&)> where) {
  return [line, where](ScenarioRun& run) { run.line(line) = where(run).string(); };
}

// A process id that no process holds: a child that has ended and been
// reaped.
long ended_process() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A scalar single-precision dataset of a result file.
float scalar(const fs::path& file, const char* name) {
  float v = -1.0f;
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (f < 0) {
    ADD_FAILURE() << "cannot open " << file;
    return v;
  }
  const hid_t d = H5Dopen2(f, name, H5P_DEFAULT);
  if (d < 0 || H5Dread(d, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, &v) < 0)
    ADD_FAILURE() << "cannot read " << name << " of " << file;
  if (d >= 0) H5Dclose(d);
  H5Fclose(f);
  return v;
}

// A dataset of a result file, row-major, as doubles.
std::vector<double> dataset(const fs::path& file, const char* name) {
  std::vector<double> v;
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (f < 0) {
    ADD_FAILURE() << "cannot open " << file;
    return v;
  }
  const hid_t d = H5Dopen2(f, name, H5P_DEFAULT);
  const hid_t space = d >= 0 ? H5Dget_space(d) : -1;
  const hssize_t n = space >= 0 ? H5Sget_simple_extent_npoints(space) : 0;
  v.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  if (d < 0 || H5Dread(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()) < 0)
    ADD_FAILURE() << "cannot read " << name << " of " << file;
  if (space >= 0) H5Sclose(space);
  if (d >= 0) H5Dclose(d);
  H5Fclose(f);
  return v;
}

// The aerosol of component `comp` lies only in the layers between bottom
// and top (km) and its column optical depth at the band of the reference
// wavelength (549.47 nm, band 2 of segment 4) is the one asked, within the
// 1e-4 by which a reported band's layer optics differ from the reference
// band's.
void expect_aerosol_between(const ScenarioRun& r, double tau, double bottom, double top,
                            int comp = 1) {
  const std::vector<double> alt = dataset(r.result_file(), "Atmosphere_Layer_Altitudes");
  const std::vector<double> types = dataset(r.result_file(), "Aerosol_Types");
  const std::vector<double> ext = dataset(r.result_file(), "Tau_Aerosol_Extinction");
  const std::vector<double> bands = dataset(r.result_file(), "WaveLength_Simulation");
  ASSERT_EQ(types.size() + 1, alt.size());
  ASSERT_EQ(ext.size(), types.size() * bands.size());
  ASSERT_GE(bands.size(), 2u);
  EXPECT_NEAR(bands[1], 549.47, 0.01);
  double column = 0.0;
  int layers = 0;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (types[i] != comp) continue;
    ++layers;
    EXPECT_GE(alt[i + 1], bottom - 1e-6) << i;
    EXPECT_LE(alt[i], top + 1e-6) << i;
    column += ext[i * bands.size() + 1];
  }
  EXPECT_GT(layers, 0);
  EXPECT_NEAR(column, tau, 1e-4 * tau + 2e-6);
}

// The first lines the start-up prints after the input stage.
const char* const kStartupLines[] = {"STORE CREATED: layer boundaries", "elapsed time",
                                     "NILS_KIRO_RAW"};

const Case kCases[] = {
    // ---- The result file cannot be written: the writer's message, exit 1,
    // nothing left, no crash in the library's shutdown.
    {"FileSizeLimitInTheMiddleOfTheFile", "land_seg4.inp", nullptr, End::StopAtWrite, 0,
     {"write FAILED ON TEMPORARY FILE", "File too large (20480 of "}, 20 * 1024},
    {"FileSizeLimitAtTheFirstByte", "land_seg4.inp", nullptr, End::StopAtWrite, 0,
     {"write FAILED ON TEMPORARY FILE", "File too large (0 of "}, 0},

    // ---- The result path, found before the start-up.
    {"ResultFolderMissing", "land_seg4.inp",
     result_at(kLandResult, [](const ScenarioRun& r) { return r.root() / "no_dir" / "r.h5"; }),
     End::StopAtInput, kLandResult, {"no_dir' of the result file", "does not exist"}},
    {"ResultFolderIsAFile", "land_seg4.inp",
     [](ScenarioRun& r) {
       write_text(r.root() / "plain_file", "x");
       r.line(kLandResult) = (r.root() / "plain_file" / "r.h5").string();
     },
     End::StopAtInput, kLandResult, {"plain_file' of the result file", "is not a directory"}},
    // Permission bits do not stop root; no file can be created in sysfs,
    // whoever asks.
    {"ResultFolderNotWritable", "land_seg4.inp",
     result_at(kLandResult, [](const ScenarioRun&) { return fs::path("/sys/r.h5"); }),
     End::StopAtInput, kLandResult,
     {"the directory '/sys' of the result file /sys/r.h5 is not writable: "}},
    {"ResultFolderReadOnlyForTheUser", "land_seg4.inp",
     [](ScenarioRun& r) { fs::permissions(r.result_dir(), fs::perms::owner_read | fs::perms::owner_exec); },
     End::StopAtInput, kLandResult, {"is not writable: Permission denied"}, -1,
     [](const ScenarioRun& r, const ProcessResult&) {
       fs::permissions(r.result_dir(), fs::perms::owner_all);
     }},
    {"ResultNameLongerThanTheFileSystemAllows", "land_seg4.inp",
     result_at(kLandResult,
               [](const ScenarioRun& r) { return r.result_dir() / (std::string(300, 'n') + ".h5"); }),
     End::StopAtInput, kLandResult, {"characters, more than the 255 that the file system of"}},
    {"TemporaryNameLongerThanTheFileSystemAllows", "land_seg4.inp",
     result_at(kLandResult,
               [](const ScenarioRun& r) { return r.result_dir() / (std::string(240, 't') + ".h5"); }),
     End::StopAtInput, kLandResult, {"has 243 characters; the name of its temporary file beside it"}},
    {"TemporaryPathLongerThanTheSystemAllows", "land_seg4.inp",
     [](ScenarioRun& r) {
       // A folder that exists, with a result path of 4080 characters: the
       // temporary's path beside it passes the 4095 of PATH_MAX.
       const std::size_t folder = 4080 - std::string("/result.x.h5").size();
       fs::path dir = r.root() / "deep";
       while (folder - dir.string().size() > 250) dir /= std::string(200, 'd');
       dir /= std::string(folder - dir.string().size() - 1, 'e');
       fs::create_directories(dir);
       r.line(kLandResult) = (dir / "result.x.h5").string();
     },
     End::StopAtInput, kLandResult, {"the path of the result file", "has 4080 characters"}},
    {"ResultExists", "land_seg4.inp",
     [](ScenarioRun& r) { write_text(r.result_file(), "precious"); }, End::StopAtInput, kLandResult,
     {"warning, output filename exist, exiting", "exists already"}, -1,
     [](const ScenarioRun& r, const ProcessResult&) {
       EXPECT_EQ(read_text(r.result_file()), "precious");
       EXPECT_EQ(r.result_dir_entries(), std::vector<std::string>{"result.h5"});
     }},

    // ---- The working folder removed before the run starts: a run whose
    // paths are all absolute never needs it and writes its result; a
    // relative path stops at its line, naming why it cannot be looked up.
    {"WorkingFolderRemovedWithEveryPathAbsolute", "land_seg4.inp", nullptr, End::Written, 0, {}, -1,
     nullptr, true},
    {"WorkingFolderRemovedWithARelativeResultPath", "land_seg4.inp",
     [](ScenarioRun& r) { r.line(kLandResult) = "r.h5"; }, End::StopAtInput, kLandResult,
     {"the directory '.' of the result file r.h5 cannot be reached: " + kNoWorkingFolder}, -1,
     nullptr, true},
    {"WorkingFolderRemovedWithAPlaceholderDirectory", "land_seg4.inp",
     [](ScenarioRun& r) { r.line(kLandAuxDir) = "00000"; }, End::StopAtInput, kLandAuxDir,
     {"aux_dir is \"00000\" and the file ./auxiliary_directory naming the directory cannot be "
      "read: " + kNoWorkingFolder},
     -1, nullptr, true},
    {"WorkingFolderRemovedWithARelativeAerosolFile", "land_seg4.inp",
     [](ScenarioRun& r) { r.line(kLandAerosolFile1) = "aerosol/component1.h5"; }, End::StopAtInput,
     kLandAerosolFile1,
     {"aerosol_file_name(1) 'aerosol/component1.h5' cannot be read: " + kNoWorkingFolder}, -1,
     nullptr, true},

    // ---- Temporaries of killed runs of the same result.
    {"TemporaryOfAnEndedProcessIsRemoved", "land_seg4.inp",
     [](ScenarioRun& r) {
       const long pid = ended_process();
       write_text(vrt::result_file_detail::temporary_name(r.result_file(), pid, 0), "half");
       write_text(vrt::result_file_detail::temporary_name(r.result_file(), pid, 3), "half");
     },
     End::Written, 0, {" REMOVED THE TEMPORARY FILE ", " OF THE ENDED PROCESS "}, -1,
     [](const ScenarioRun& r, const ProcessResult&) {
       EXPECT_EQ(r.result_dir_entries(), std::vector<std::string>{"result.h5"});
     }},
    {"TemporaryOfALiveProcessOrAnotherHostIsKept", "land_seg4.inp",
     [](ScenarioRun& r) {
       // This test's own process lives; a host of another name may run a
       // process of any id.
       write_text(vrt::result_file_detail::temporary_name(r.result_file(), getpid(), 0), "live");
       write_text(r.result_dir() / (".result.h5.incomplete-another.host-" +
                                    std::to_string(ended_process()) + "-0"),
                  "elsewhere");
     },
     End::Written, 0, {}, -1,
     [](const ScenarioRun& r, const ProcessResult& p) {
       EXPECT_EQ(p.out.find("REMOVED THE TEMPORARY FILE"), std::string::npos) << p.out;
       EXPECT_EQ(r.result_dir_entries().size(), 3u);
       const fs::path live = vrt::result_file_detail::temporary_name(r.result_file(), getpid(), 0);
       EXPECT_EQ(read_text(live), "live");
     }},

    // ---- Input values out of range, found while the input is read.
    {"ReferenceWavelengthZero", "land_seg4.inp", values({{3, "0"}}), End::StopAtInput, 3,
     {"wv_kiro_ref = 0"}},
    {"ReferenceWavelengthNegative", "land_seg4.inp", values({{3, "-550"}}), End::StopAtInput, 3,
     {"wv_kiro_ref = -550"}},
    {"HumidityAboveOneWithTheMieModel", "land_seg4.inp", values({{10, "5"}, {12, "1.5"}}),
     End::StopAtInput, 12, {"RH_simu = 1.5"}},
    {"HumidityNegativeWithTheMieModel", "land_seg4.inp", values({{10, "-1"}, {12, "-0.5"}}),
     End::StopAtInput, 12, {"RH_simu = -0.5"}},
    {"FineModeFractionTwo", "land_seg4.inp", values({{10, "-1"}, {11, "2"}}), End::StopAtInput, 11,
     {" INPUT AeroFMF= 2 IS OUT OF 0-1\nSTOPING DUE TO INVALID AeroFMF VALUE\n", "AeroFMF = 2 is not"}},
    {"AerosolModelZero", "land_seg4.inp", values({{10, "0"}}), End::StopAtInput, 10,
     {"IAEROSOL SHOULD BE -1 OR BETWEEN 1 AND 20\n", "IAEROSOL = 0"}},
    {"NegativeAerosolOpticalDepth", "land_seg4.inp", values({{4, "-0.1"}}), End::StopAtInput, 4,
     {"tau_ref(1) = -0.1"}},
    {"AerosolLayerOfNoWidth", "land_seg4.inp", values({{6, "0"}}), End::StopAtInput, 6,
     {"height_variance_particle(1) = 0"}},
    {"OddAtmosphereStreams", "land_seg4.inp", values({{15, "13"}}), End::StopAtInput, 15,
     {"nquada = 13 is not an even count"}},
    {"NegativeOzoneColumn", "land_seg4.inp", values({{24, "-300"}}), End::StopAtInput, 24,
     {"ozone_column = -300"}},
    {"ZeroSurfacePressure", "land_seg4.inp", values({{27, "0"}}), End::StopAtInput, 27,
     {"pressure_surface = 0"}},
    {"NegativeChlorophyll", "ocean_seg4.inp", values({{16, "-0.3"}}), End::StopAtInput, 16,
     {"chla_concentration = -0.3"}},
    {"OceanBottomAtTheSurface", "ocean_seg4.inp", values({{15, "0"}}), End::StopAtInput, 15,
     {"water_depth_max = 0"}},
    {"FewerOceanThanAtmosphereStreams", "ocean_seg4.inp", values({{30, "8"}}), End::StopAtInput, 30,
     {"nquado = 8 is below nquada = 12"}},
    {"NegativeSedimentWithTheSedimentModel", "ocean_seg4.inp", values({{13, "2"}, {21, "-1"}}),
     End::StopAtInput, 21, {"sediment_concentration = -1"}},
    {"NegativeCdomAbsorptionOfCase3", "ocean_seg4.inp", values({{13, "3"}, {22, "-0.02"}}),
     End::StopAtInput, 22, {"adg440_case3 = -0.02"}},
    {"OceanResultFolderMissing", "ocean_seg4.inp",
     result_at(kOceanResult, [](const ScenarioRun& r) { return r.root() / "gone" / "r.h5"; }),
     End::StopAtInput, kOceanResult, {"gone' of the result file", "does not exist"}},
    {"WindSpeedMinusFiveOverTheSea", "ocean_seg4.inp", values({{1, "-5"}}), End::StopAtInput, 1,
     {"wndspd = -5 m/s is negative"}},
    // The phase functions' series of the streams' order are fitted on 2000
    // cosines, which determine orders up to 1000: beyond, the fit returned
    // a truncated fraction of -3948.79.
    {"TwoThousandAtmosphereStreams", "land_seg4.inp", values({{15, "2000"}, {16, "2000"}}),
     End::StopAtInput, 15, {"nquada = 2000 exceeds 1000, the largest count of atmosphere streams"}},
    {"AtmosphereStreams1998OverTheSea", "ocean_seg4.inp", values({{29, "1998"}, {30, "2000"}}),
     End::StopAtInput, 29,
     {"nquada = 1998 exceeds 1000, the largest count of atmosphere streams whose phase-function "
      "series the truncation fits determine"}},
    // The particles of case 3 scatter by the Fournier-Forand function, whose
    // backscattering fraction reaches 0.5 at most (its closed form at the
    // Junge slope 5, which the run takes); beyond, its root search had no
    // bracket.
    {"Case3BackscatteringFractionOne", "ocean_seg4.inp", values({{13, "3"}, {24, "1"}}),
     End::StopAtInput, 24,
     {"bp660_backscatteringfraction_case3 = 1 exceeds 0.5: the Fournier-Forand phase function"}},
    {"Case3BackscatteringSlopeTen", "ocean_seg4.inp", values({{13, "3"}, {27, "10"}}),
     End::StopAtInput, 27,
     {"s_bp_case3 = 10 raises the backscattering fraction 0.015 at 660 nm "
      "(bp660_backscatteringfraction_case3, line 24) to 39.8 at 300 nm"}},
    {"Case3BackscatteringFractionOneHalf", "ocean_seg4.inp", values({{13, "3"}, {24, "0.5"}}),
     End::Written, 0, {}},
    // A water of 50 m backscattering 100 m-1 has an optical depth of 5e5:
    // its 5 million levels would take over 200 GB; the stop names the
    // water's lines and the memory.
    {"Case3Backscattering100PerMetre", "ocean_seg4.inp", values({{13, "3"}, {23, "100"}}),
     End::StopAtStart, 23,
     {"BAND 440.16 NM, K POINT 440.00 NM: the solver run would hold at least 2",
      " GB, more than three quarters of the ", " GB of memory available on this machine",
      " GB on 5000001 levels: the water's optical depth 500003, in sub-layers of at most 0.1",
      "water_depth_max = 50 m (line 15)", "bbp660_case3 = 100 (line 23)"}},
    // A surface pressure of 1 mb: an atmosphere of the profile's top 72 km,
    // the layers above it without air. The Rayleigh optical depth of the
    // column is that of the air above the level of 1 mb; the input's water
    // vapour (1.5 cm) would be more than the whole air.
    {"SurfacePressureOneMillibar", "land_seg4.inp", values({{27, "1"}, {25, "0.0001"}}),
     End::Written, 0, {}, -1,
     [](const ScenarioRun& r, const ProcessResult&) {
       const std::vector<double> alt = dataset(r.result_file(), "Atmosphere_Layer_Altitudes");
       const std::vector<double> ray = dataset(r.result_file(), "Tau_Rayleigh_Extinction");
       const std::vector<double> bands = dataset(r.result_file(), "WaveLength_Simulation");
       ASSERT_GE(alt.size(), 2u);
       ASSERT_FALSE(bands.empty());
       ASSERT_EQ(ray.size(), (alt.size() - 1) * bands.size());
       ASSERT_NEAR(bands[0], 440.16, 0.01);
       // The column's Rayleigh optical depth at 440 nm is about 0.236 at
       // 1013 mb, in proportion to the surface pressure.
       double column = 0.0;
       int empty = 0;
       for (std::size_t i = 0; i + 1 < alt.size(); ++i) {
         column += ray[i * bands.size()];
         // The profile's top level, 120 km, lies 71.8 km above the level
         // of 1 mb: the layers above hold no air.
         if (alt[i + 1] >= 72.0) {
           EXPECT_LT(ray[i * bands.size()], 1e-11) << alt[i];
           ++empty;
         }
       }
       EXPECT_GT(empty, 0);
       EXPECT_NEAR(column, 0.236 / 1013.25, 0.1 * 0.236 / 1013.25);
       EXPECT_NEAR(scalar(r.result_file(), "Pressure_Surface_mb"), 1.0f, 1e-6f);
     }},
    {"SurfacePressureOneMillibarWithTheExampleWaterVapour", "land_seg4.inp", values({{27, "1"}}),
     End::StopAtStart, 25,
     {"h2o_column = 1.5 cm makes H2O 2.4", " times the air at the level of",
      "in the column of the surface pressure of 1 mb (line 27): no gas is more than the whole air"}},
    {"SurfacePressureOf1e300Millibar", "land_seg4.inp", values({{27, "1e-300"}}), End::StopAtStart,
     27,
     {"pressure_surface = 1e-300 mb does not lie above 3e-05 mb, the pressure of the top level of "
      "the atmosphere profile ",
      "afglus.dat (line 3)"}},
    // A NUL byte ends a path for the system: the folder /aux and not the
    // file in it would be opened.
    {"NulByteAfterTheAuxiliaryFolder", "land_seg4.inp",
     [](ScenarioRun& r) { r.line(31) = r.aux().string() + std::string(1, '\0') + "rest"; },
     End::StopAtInput, 31, {"aux_dir holds a NUL byte at character "}},
    {"ResultNameEndingInAFolder", "land_seg4.inp",
     [](ScenarioRun& r) { r.line(kLandResult) = r.result_dir().string() + "/"; }, End::StopAtInput,
     kLandResult, {"/result/' names a folder, not a result file"}},
    {"ResultNameADot", "ocean_seg4.inp", [](ScenarioRun& r) { r.line(kOceanResult) = "."; },
     End::StopAtInput, kOceanResult, {"output_file_name '.' names a folder, not a result file"}},
    // A value of 1 MB: the message shows its first 60 characters.
    {"ValueOfOneMegabyte", "land_seg4.inp",
     [](ScenarioRun& r) { r.line(2) = std::string(1 << 20, '3') + "x"; }, End::StopAtInput, 0,
     {"'" + std::string(60, '3') + "... (1048577 characters)' is not a number (theta0)"}, -1,
     [](const ScenarioRun& r, const ProcessResult& p) {
       EXPECT_NE(p.out.find("ERROR READING " + (r.root() / "run.inp").string() + " AT LINE 2: '"),
                 std::string::npos);
       EXPECT_LT(p.out.size(), 4096u);
       EXPECT_TRUE(r.result_dir_entries().empty());
     }},
    // A line the run does not read stays free: the humidity with the
    // aerosol optics files.
    {"HumidityIgnoredWithAerosolFiles", "land_seg4.inp", values({{12, "1.5"}}), End::Written, 0,
     {}},
    // Values no nature holds stop at their line, not in the scene assembly
    // or in the result file's writer.
    {"WindOf1e308OverTheSea", "ocean_seg4.inp", values({{1, "1e308"}}), End::StopAtInput, 1,
     {"wndspd = 1e+308 m/s exceeds 100 m/s"}},
    {"AerosolOpticalDepthOf1e308", "ocean_seg4.inp", values({{4, "1e308"}}), End::StopAtInput, 4,
     {"tau_ref(1) = 1e+308 exceeds 100"}},
    {"SecondAerosolOpticalDepthOf1e308", "land_seg4.inp", values({{7, "1e308"}}), End::StopAtInput,
     7, {"tau_ref(2) = 1e+308 exceeds 100"}},
    {"OceanDepthOf1e308", "ocean_seg4.inp", values({{15, "1e308"}}), End::StopAtInput, 15,
     {"water_depth_max = 1e+308 m exceeds 11000 m"}},
    {"ChlorophyllOf1e308", "ocean_seg4.inp", values({{16, "1e308"}}), End::StopAtInput, 16,
     {"chla_concentration = 1e+308 mg/m3 exceeds 500 mg/m3"}},
    {"OzoneColumnOf1e308", "ocean_seg4.inp", values({{46, "1e308"}}), End::StopAtInput, 46,
     {"ozone_column = 1e+308 DU exceeds 1000 DU"}},
    {"WaterVapourColumnOf1e308", "ocean_seg4.inp", values({{47, "1e308"}}), End::StopAtInput, 47,
     {"h2o_column = 1e+308 cm exceeds 10 cm"}},
    {"No2ColumnOf1e308", "ocean_seg4.inp", values({{48, "1e308"}}), End::StopAtInput, 48,
     {"no2_column = 1e+308 DU exceeds 50 DU"}},
    {"SensorOneKilometreBelowTheGround", "land_seg4.inp", values({{29, "-1"}}), End::StopAtInput,
     29, {"airsensor_height = -1 km lies below the ground"}},
    {"SensorFiveKilometresBelowTheGround", "ocean_seg4.inp", values({{51, "-5"}}),
     End::StopAtInput, 51, {"airsensor_height = -5 km lies below the ground"}},
    {"OrdersOfScattering2To31Minus1", "land_seg4.inp", values({{14, "2147483647"}}),
     End::StopAtInput, 14, {"ncol = 2147483647 exceeds 1000 orders of scattering"}},
    {"ViewZeniths2To31Minus2", "land_seg4.inp", values({{18, "2147483646"}}), End::StopAtInput, 18,
     {"n_mu_out = 2147483646 view zenith directions (line 18)", " GB for the Stokes vectors",
      " GB of memory of this machine"}},
    {"ViewAzimuths2To31Minus1", "ocean_seg4.inp", values({{33, "2147483647"}}), End::StopAtInput,
     33, {"n_phi_out = 2147483647 view azimuths (line 33)", " GB of memory of this machine"}},
    // Aerosol layers that no layer of the atmosphere holds stop at input;
    // one thinner than the grid keeps its optical depth in the layers
    // around it.
    {"AerosolLayer150KilometresUp", "land_seg4.inp", values({{5, "150"}, {7, "0"}}),
     End::StopAtInput, 5, {"lies wholly above the top of the atmosphere (100 km)"}},
    {"AerosolLayerAt1e308Kilometres", "land_seg4.inp", values({{5, "1e308"}, {7, "0"}}),
     End::StopAtInput, 5, {"lies wholly above the top of the atmosphere (100 km)"}},
    {"AerosolLayerOneKilometreBelowTheGround", "ocean_seg4.inp",
     values({{5, "-1"}, {6, "0.5"}, {7, "0"}, {8, "-1"}}), End::StopAtInput, 5,
     {"lies wholly below the ground (0 km): no layer of the atmosphere holds its optical depth "
      "0.1 (line 4)"}},
    {"AerosolLayer50MetresWide", "land_seg4.inp", values({{6, "0.05"}, {7, "0"}}), End::Written, 0,
     {"IS NARROWER THAN THE LEVEL GRID RESOLVES"}, -1,
     [](const ScenarioRun& r, const ProcessResult&) { expect_aerosol_between(r, 0.1, 1.75, 2.25); }},
    {"AerosolLayerOf1e300KilometresAt25Kilometres", "land_seg4.inp",
     values({{5, "25"}, {6, "1e-300"}, {7, "0"}}), End::Written, 0, {}, -1,
     [](const ScenarioRun& r, const ProcessResult&) { expect_aerosol_between(r, 0.1, 22.5, 27.5); }},
    {"LowerAerosolLayer50MetresWide", "land_seg4.inp", values({{9, "0.05"}}), End::Written, 0, {},
     -1,
     [](const ScenarioRun& r, const ProcessResult&) {
       expect_aerosol_between(r, 0.05, 0.75, 1.25, 2);
     }},
    // The light the air scatters once from the sun's beam reflected by the
    // sea or the ground is integrated along each view, not read from the
    // streams: two streams over the sea and four over land give sound, if
    // coarse, results.
    {"TwoAtmosphereStreamsOverTheSea", "ocean_seg4.inp", values({{29, "2"}}), End::Written, 0,
     {"RESULT FILE: "}},
    {"FourAtmosphereStreamsOverLand", "land_seg4.inp", values({{15, "4"}}), End::Written, 0,
     {"RESULT FILE: "}},
    // A highest Fourier order far below what the streams take: the sky's
    // exact first order that the rough sea reflects and transmits keeps
    // every Fourier order its kernels carry, so its peak about the sun does
    // not ring into a negative radiance beside it; orders 0, 1 and 2 write
    // sound, if coarse, results.
    {"FourierOrder0OverTheSea", "ocean_seg4.inp", values({{31, "0"}}), End::Written, 0, {}},
    {"FourierOrder1OverTheSea", "ocean_seg4.inp", values({{31, "1"}}), End::Written, 0, {}},
    {"FourierOrder2OverTheSea", "ocean_seg4.inp", values({{31, "2"}}), End::Written, 0, {}},
    // Eight streams over the rough sea are enough for a sound field: the
    // sky light the sea reflects into the views is formed at the views
    // themselves, not carried there from the streams by a polynomial that
    // overshot to a degree of polarisation of 1.002 at the bottom of the
    // atmosphere; the run ends with its result.
    {"EightAtmosphereStreamsOverTheSea", "ocean_seg4.inp", values({{29, "8"}}), End::Written, 0,
     {}},
    // With 2 orders of scattering the views come from the streams by
    // interpolation, which overshoots beyond the cone of the refracted sky
    // under the rough sea at 18 view zeniths: the stop names the orders as
    // what mends it, and 3 orders write a sound result.
    {"TwoOrdersOfScatteringAt18ViewZenithsBelowTheRoughSea", "ocean_seg4.inp",
     values({{28, "2"}, {32, "18"}}), End::StopInBands, 0,
     {"JUST BELOW THE SEA SURFACE (TOO), VIEW ZENITH 100 DEGREES, AZIMUTH 0 DEGREES, THE DEGREE OF "
      "POLARISATION IS 1.03",
      "NO LIGHT HAS A DEGREE OF POLARISATION ABOVE 1; WITH 2 ORDERS OF SCATTERING (ncol, LINE 28) "
      "THE VIEWS ARE INTERPOLATED FROM THE STREAMS, WHERE MORE STREAMS HELP LITTLE: 3 ORDERS OR "
      "MORE TAKE EVERY VIEW BY INTEGRATION ALONG ITS OWN DIRECTION"}},
    {"ThreeOrdersOfScatteringAt18ViewZenithsBelowTheRoughSea", "ocean_seg4.inp",
     values({{28, "3"}, {32, "18"}}), End::Written, 0, {}},
    // A snow ground reads its seven tables below the auxiliary data
    // directory in every solver run's set-up: a missing one stops the run
    // at its input, naming the aux_dir line (31 of the land layout) and the
    // table, before the start-up.
    {"SnowGroundWithoutItsTables", "land_seg4.inp",
     [](ScenarioRun& run) {
       set(run, 13, "-202");
       fs::remove_all(run.aux() / "SnowBRDF_Data");
     },
     End::StopAtInput, 31,
     {"the snow bottom (ocean_case_select -202, line 13) reads its table '",
      "SnowBRDF_Data/brdfPaperMaterial/albedo.txt' below aux_dir, which is not an existing file"}},
    {"SnowGroundWithoutItsLastTable", "land_seg4.inp",
     [](ScenarioRun& run) {
       set(run, 13, "-202");
       fs::remove(run.aux() / "SnowBRDF_Data" / "brdfPaperMaterial" / "eof_F.txt");
     },
     End::StopAtInput, 31,
     {"SnowBRDF_Data/brdfPaperMaterial/eof_F.txt' below aux_dir, which is not an existing file"}},
    // The wind over land is read by nothing; the file records the fill
    // value for a wind no single-precision number holds.
    {"WindOf1e308OverLandIsIgnored", "land_seg4.inp", values({{1, "1e308"}}), End::Written, 0, {},
     -1,
     [](const ScenarioRun& r, const ProcessResult&) {
       EXPECT_EQ(scalar(r.result_file(), "Wind_Speed"), -999.0f);
       EXPECT_EQ(scalar(r.result_file(), "Relative_Humidity"), 0.8f);
     }},
    {"HumidityOf1e308IgnoredWithAerosolFiles", "ocean_seg4.inp", values({{12, "1e308"}}),
     End::Written, 0, {}, -1,
     [](const ScenarioRun& r, const ProcessResult&) {
       EXPECT_EQ(scalar(r.result_file(), "Relative_Humidity"), -999.0f);
       EXPECT_EQ(scalar(r.result_file(), "Wind_Speed"), 5.0f);
     }},
};

class BadEnvironment : public ::testing::TestWithParam<Case> {};

TEST_P(BadEnvironment, EndsAsExpected) {
  const Case& c = GetParam();
  if (!vrt::test::have_simulator()) GTEST_SKIP() << "no simulator executable";
  if (!fs::exists(vrt::test::example_dir() / "inputs" / c.example)) GTEST_SKIP() << "no example data";
  if (std::string(c.label) == "ResultFolderReadOnlyForTheUser" && geteuid() == 0)
    GTEST_SKIP() << "permission bits do not stop root (ResultFolderNotWritable covers it)";
  if (std::string(c.label) == "ResultFolderNotWritable" && !fs::is_directory("/sys"))
    GTEST_SKIP() << "no /sys";

  ScenarioRun run(c.example);
  if (c.prepare) c.prepare(run);
  ProcessLimits limits;
  limits.file_size_bytes = c.file_size_bytes;
  // A run that never ends (orders without bound) fails instead of hanging.
  limits.wall_seconds = 600;
  if (c.working_folder_removed) {
    limits.removed_working_folder = run.root() / "working_folder";
    fs::create_directory(limits.removed_working_folder);
  }
  const ProcessResult r = run.run(limits);
  if (c.working_folder_removed) {
    EXPECT_FALSE(fs::exists(limits.removed_working_folder));
  }

  // Never a crash: the process ends through exit, whatever went wrong.
  ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out;
  EXPECT_EQ(r.out.find("Segmentation fault"), std::string::npos);
  EXPECT_EQ(r.status, c.end == End::Written ? 0 : 1) << r.out;
  for (const std::string& s : c.said) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;

  switch (c.end) {
    case End::StopAtInput:
      if (c.line > 0) {
        EXPECT_NE(r.out.find("ERROR IN " + (run.root() / "run.inp").string() + " AT LINE " +
                             std::to_string(c.line) + ": "),
                  std::string::npos)
            << r.out;
      }
      for (const char* line : kStartupLines) {
        EXPECT_EQ(r.out.find(line), std::string::npos) << line << "\n" << r.out;
      }
      break;
    case End::StopAtWrite:
      EXPECT_NE(r.out.find("ERROR WRITING RESULT FILE " + run.result_file().string() + ": "),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("vevoz elapsed time"), std::string::npos) << r.out;
      break;
    case End::StopInBands:
      EXPECT_NE(r.out.find("vevoz elapsed time"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("ERROR WRITING RESULT FILE"), std::string::npos) << r.out;
      break;
    case End::StopAtStart:
      EXPECT_NE(r.out.find("ERROR IN " + (run.root() / "run.inp").string() + " AT LINE " +
                           std::to_string(c.line) + ": "),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("STORE CREATED: layer boundaries"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("vevoz elapsed time"), std::string::npos) << r.out;
      break;
    case End::Written:
      EXPECT_TRUE(fs::is_regular_file(run.result_file())) << r.out;
      break;
  }
  if (c.check) {
    c.check(run, r);
  } else if (c.end != End::Written) {
    EXPECT_TRUE(run.result_dir_entries().empty()) << run.result_dir_entries().front();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BadEnvironment, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
