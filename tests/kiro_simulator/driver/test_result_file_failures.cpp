// The result file on the roads that go wrong: a failing HDF5 call, a
// read-only or full folder, an inconsistent contents, the result's name taken
// before or during the write, and a signal or a kill in the middle of it.
// On every road the run stops with status 1 (or dies by the signal), names
// what failed, and leaves no file under the result's name.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <hdf5_hl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <limits>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/result_file.hpp"
#include "foundation/fatal.hpp"
#include "result_file_fixture.hpp"
#include "test_support.hpp"

using namespace vrt;

namespace {

const vrt::test::SceneCase kOcean{"Ocean", 2, -1, 1, 1, 97};
constexpr const char* kExists = "warning, output filename exist, exiting";

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  return names;
}

bool has_hidden_entry(const std::filesystem::path& dir) {
  for (const std::string& n : entries(dir))
    if (!n.empty() && n[0] == '.') return true;
  return false;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Removes the hook whatever the test does.
struct HookReset {
  ~HookReset() { set_result_file_fault_hook(nullptr); }
};

// Runs the writer as the program's entry point runs it.
int guarded_write(const std::filesystem::path& path, const ResultFileContents& c,
                  std::string& output) {
  int status = -1;
  output = vrt::test::captured_stdout(
      [&] { status = guarded_main([&] { write_result_file(path, c); return 0; }); });
  return status;
}

struct Fault {
  const char* label;
  std::set<std::string> calls;  // every call that fails
  std::string object;           // the object it fails on; empty: any
  std::string named;            // what the message must say
};

const Fault kFaults[] = {
    {"ClaimTemporary", {"open"}, "", "open FAILED ON TEMPORARY FILE"},
    {"CreateFile", {"H5Fcreate"}, "", "H5Fcreate FAILED ON TEMPORARY FILE"},
    {"CreateDataset", {"H5Dcreate2"}, "Tau_O3_Absorption",
     "H5Dcreate2 FAILED ON DATASET 'Tau_O3_Absorption'"},
    {"WriteDataset", {"H5Dwrite"}, "Stokes_Vector_BOA", "H5Dwrite FAILED ON DATASET 'Stokes_Vector_BOA'"},
    {"MarkScale", {"H5DSset_scale"}, "NTLYERA", "H5DSset_scale FAILED ON DATASET 'NTLYERA'"},
    {"AttachScale", {"H5DSattach_scale"}, "DIIRAD_SCALAR_Ex",
     "H5DSattach_scale FAILED ON DATASET 'DIIRAD_SCALAR_Ex'"},
    {"CloseScale", {"H5Dclose"}, "WaveLength_Simulation",
     "H5Dclose FAILED ON DATASET 'WaveLength_Simulation'"},
    {"FlushImage", {"H5Fflush"}, "", "H5Fflush FAILED ON TEMPORARY FILE"},
    {"TakeImage", {"H5Fget_file_image"}, "", "H5Fget_file_image FAILED ON TEMPORARY FILE"},
    {"CloseFile", {"H5Fclose"}, "", "H5Fclose FAILED ON TEMPORARY FILE"},
    {"WriteImage", {"write"}, "", "write FAILED ON TEMPORARY FILE"},
    {"Sync", {"fsync"}, "", "fsync FAILED ON TEMPORARY FILE"},
    {"CloseTemporary", {"close"}, "", "close FAILED ON TEMPORARY FILE"},
    {"LinkAndRename", {"link", "renameat2"}, "", "renameat2 FAILED ON TEMPORARY FILE"},
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.label; }

class ResultFileFault : public ::testing::TestWithParam<Fault> {};

TEST_P(ResultFileFault, StopsNamingTheCallAndLeavesNoFile) {
  const Fault f = GetParam();
  HookReset reset;
  vrt::test::TempDir dir;
  const auto path = dir.path() / "result.h5";
  bool fired = false;
  bool temporary_existed = false;
  set_result_file_fault_hook([&](std::string_view call, std::string_view object) {
    if (f.calls.count(std::string(call)) == 0) return false;
    if (!f.object.empty() && object != f.object) return false;
    fired = true;
    temporary_existed = has_hidden_entry(dir.path());
    return true;
  });
  std::string out;
  EXPECT_EQ(guarded_write(path, vrt::test::filled_contents(kOcean), out), 1);
  EXPECT_TRUE(fired);
  EXPECT_EQ(out.rfind("ERROR WRITING RESULT FILE " + path.string() + ": ", 0), 0u) << out;
  EXPECT_NE(out.find(f.named), std::string::npos) << out;
  // The half-written file existed when the fault came, and is gone.
  if (f.label != std::string("ClaimTemporary")) {
    EXPECT_TRUE(temporary_existed);
  }
  EXPECT_TRUE(entries(dir.path()).empty()) << entries(dir.path()).front();
  // Every HDF5 object of the failed write is released: none is left for the
  // library's shutdown at exit.
  EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, ResultFileFault, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.label); });

// The last guard: a value that is not a finite single-precision number in
// any written floating-point dataset stops the run, naming the dataset and
// the element in the file's index order, and no file appears. Rows of the
// band set outside the reported slice are not written and may hold anything.
TEST(ResultFileValues, NonFiniteValueStopsNamingDatasetAndIndex) {
  using vrt::test::kBands;
  using vrt::test::kNMu;
  using vrt::test::kNPhi;
  constexpr int ndet = 4;
  // band_stokes(d, j, m, p, s), detector fastest.
  auto stokes_at = [](int d, int j, int m, int p, int s) {
    return static_cast<std::size_t>((d - 1) +
                                    ndet * ((j - 1) + kBands * ((m - 1) + kNMu * ((p - 1) + kNPhi * (s - 1)))));
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* label;
    std::function<void(ResultFileContents&)> spoil;
    std::string message;  // empty: the file is written
  };
  const Case cases[] = {
      {"NaN in a Stokes vector",
       [&](ResultFileContents& c) { c.band_stokes[stokes_at(1, 6, 2, 3, 2)] = nan; },
       "DATASET 'Stokes_Vector_TOA' HOLDS THE VALUE nan AT INDEX [1][2][1][2]"},
      {"infinity in a layer table",
       [&](ResultFileContents& c) { c.tau_aerosol_extinction[(8 - 1) + kBands * (3 - 1)] = -inf; },
       "DATASET 'Tau_Aerosol_Extinction' HOLDS THE VALUE -inf AT INDEX [2][4]"},
      {"NaN in a scalar", [&](ResultFileContents& c) { c.mu0 = nan; },
       "DATASET 'MU_SOLAR' HOLDS THE VALUE nan, WHICH"},
      {"beyond single precision", [](ResultFileContents& c) { c.aw[5 - 1] = 1e39; },
       "DATASET 'aw_Ocean_Water_Absorption_Coefficient' HOLDS THE VALUE 1e+39 AT INDEX [1]"},
      {"NaN in the upwelling irradiance of the last detector",
       [&](ResultFileContents& c) { c.band_irradiance[(4 - 1) + ndet * ((8 - 1) + kBands * 1)] = nan; },
       "DATASET 'Irradiance_TOO_Upwelling' HOLDS THE VALUE nan AT INDEX [4]"},
      // The coordinates are checked as every other dataset.
      {"NaN in a layer altitude", [&](ResultFileContents& c) { c.alt_lyra[2] = nan; },
       "DATASET 'Atmosphere_Layer_Altitudes' HOLDS THE VALUE nan AT INDEX [2]"},
      {"NaN in a water depth", [&](ResultFileContents& c) { c.water_depth[3] = nan; },
       "DATASET 'WATER_DEPTH_LEVELS' HOLDS THE VALUE nan AT INDEX [3]"},
      {"NaN in a band centre", [&](ResultFileContents& c) { c.wv_band[kBands - 1] = nan; },
       "DATASET 'WaveLength_KIRO' HOLDS THE VALUE nan AT INDEX [" + std::to_string(kBands - 1) + "]"},
      {"NaN in a view cosine", [&](ResultFileContents& c) { c.mu_out[1] = nan; },
       "DATASET 'ThetaV' HOLDS THE VALUE nan AT INDEX [1]"},
      {"NaN in a band outside the reported slice",
       [&](ResultFileContents& c) {
         c.band_stokes[stokes_at(1, 1, 1, 1, 1)] = nan;
         c.tau_o3[kBands - 1] = inf;
       },
       ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    vrt::test::TempDir dir;
    const auto path = dir.path() / "result.h5";
    ResultFileContents c = vrt::test::filled_contents(kOcean);
    k.spoil(c);
    std::string out;
    const int status = guarded_write(path, c, out);
    if (k.message.empty()) {
      EXPECT_EQ(status, 0) << out;
      EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"result.h5"});
      continue;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out.rfind("ERROR WRITING RESULT FILE " + path.string() + ": " + k.message, 0), 0u)
        << out;
    EXPECT_TRUE(entries(dir.path()).empty()) << entries(dir.path()).front();
  }
}

// A file system without hard links: the no-replace rename puts the complete
// file under its name.
TEST(ResultFileLink, WithoutHardLinksARenameThatNeverReplaces) {
  HookReset reset;
  vrt::test::TempDir dir;
  const auto path = dir.path() / "result.h5";
  set_result_file_fault_hook([](std::string_view call, std::string_view) { return call == "link"; });
  write_result_file(path, vrt::test::filled_contents(kOcean));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"result.h5"});
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  EXPECT_EQ(vrt::test::names_in_creation_order(file).size(), 97u);
  EXPECT_EQ(vrt::test::read_dataset(file, "Wind_Speed").values, std::vector<double>{7.5});
  H5Fclose(file);
}

// Another run takes the name while this one writes: neither the link nor the
// rename replaces it.
TEST(ResultFileLink, NameTakenDuringTheWriteIsNeverReplaced) {
  for (const bool hard_links : {true, false}) {
    SCOPED_TRACE(hard_links ? "link" : "rename");
    HookReset reset;
    vrt::test::TempDir dir;
    const auto path = dir.path() / "result.h5";
    set_result_file_fault_hook([&](std::string_view call, std::string_view object) {
      if (call == "H5Dcreate2" && object == "Stokes_Vector_TOA") std::ofstream(path) << "precious";
      return call == "link" && !hard_links;
    });
    std::string out;
    EXPECT_EQ(guarded_write(path, vrt::test::filled_contents(kOcean), out), 1);
    EXPECT_EQ(out, std::string(kExists) + "\n");
    EXPECT_EQ(read_text(path), "precious");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"result.h5"});
  }
}

TEST(ResultFileLink, ExistingResultIsRefusedBeforeAnythingIsWritten) {
  HookReset reset;
  vrt::test::TempDir dir;
  const auto path = dir.write("result.h5", "precious");
  std::vector<std::string> calls;
  set_result_file_fault_hook([&](std::string_view call, std::string_view) {
    calls.emplace_back(call);
    return false;
  });
  std::string out;
  EXPECT_EQ(guarded_write(path, vrt::test::filled_contents(kOcean), out), 1);
  EXPECT_EQ(out, std::string(kExists) + "\n");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(read_text(path), "precious");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"result.h5"});
}

// Contents that do not match their counts stop before any file exists.
TEST(ResultFileContentsCheck, InconsistentContentsStopNamingTheMember) {
  struct Case {
    const char* label;
    std::function<void(ResultFileContents&)> spoil;
    std::string message;
  };
  const Case cases[] = {
      {"short Stokes", [](ResultFileContents& c) { c.band_stokes.pop_back(); },
       "RESULT FILE CONTENTS: band_stokes HOLDS 1151 VALUES, EXPECTED 1152"},
      {"band set", [](ResultFileContents& c) { c.wv_band.resize(11); },
       "RESULT FILE CONTENTS: wv_band HOLDS 11 VALUES, EXPECTED 12"},
      {"slice beyond the band set", [](ResultFileContents& c) { c.j0 = 9; },
       "RESULT FILE CONTENTS: INVALID J0 = 9"},
      {"ocean without the fourth detector", [](ResultFileContents& c) { c.ndet = 3; },
       "RESULT FILE CONTENTS: INVALID NDET = 3"},
      {"layer table of another column", [](ResultFileContents& c) { c.natm = 4; },
       "RESULT FILE CONTENTS: alt_lyra HOLDS 4 VALUES, EXPECTED 5"},
      {"fluorescence without its grid", [](ResultFileContents& c) { c.lambdaexflrsc.clear(); },
       "RESULT FILE CONTENTS: lambdaexflrsc HOLDS 0 VALUES, EXPECTED 4"},
      {"chlorophyll fluorescence without IPAR", [](ResultFileContents& c) { c.ipar_scalar.clear(); },
       "RESULT FILE CONTENTS: ipar_scalar HOLDS 0 VALUES, EXPECTED 101"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    vrt::test::TempDir dir;
    ResultFileContents c = vrt::test::filled_contents(kOcean);
    k.spoil(c);
    EXPECT_FATAL(write_result_file(dir.path() / "r.h5", c), k.message);
    EXPECT_TRUE(entries(dir.path()).empty());
  }
}

// A folder the run may not write to. Root writes anywhere, so the child
// gives up its rights first.
TEST(ResultFileFolder, ReadOnlyFolderStopsWithStatusOne) {
  vrt::test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  const auto path = dir.path() / "result.h5";
  const ResultFileContents c = vrt::test::filled_contents(kOcean);
  std::string out;
  const int status = vrt::test::run_in_child(
      [&] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 97;
        return guarded_main([&] { write_result_file(path, c); return 0; });
      },
      out);
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  ASSERT_NE(WEXITSTATUS(status), 97) << "could not give up root";
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  EXPECT_NE(out.find("open FAILED ON TEMPORARY FILE"), std::string::npos) << out;
  EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
  EXPECT_TRUE(entries(dir.path()).empty());
}

// A file-size limit fails the writes as a full disk does.
TEST(ResultFileFolder, FullDiskStopsWithStatusOneAndLeavesNoFile) {
  vrt::test::TempDir dir;
  const auto path = dir.path() / "result.h5";
  const ResultFileContents c = vrt::test::filled_contents(kOcean);
  for (const rlim_t limit : {rlim_t{2048}, rlim_t{16384}}) {
    SCOPED_TRACE(limit);
    std::string out;
    const int status = vrt::test::run_in_child(
        [&] {
          const rlimit lim{limit, limit};
          if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 97;
          return guarded_main([&] { write_result_file(path, c); return 0; });
        },
        out);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_EQ(out.rfind("ERROR WRITING RESULT FILE " + path.string(), 0), 0u) << out;
    EXPECT_TRUE(entries(dir.path()).empty());
  }
}

// A signal in the middle of the write takes the half-written file with it.
TEST(ResultFileSignals, TerminationMidWriteRemovesTheTemporaryFile) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    vrt::test::TempDir dir;
    const auto path = dir.path() / "result.h5";
    const ResultFileContents c = vrt::test::filled_contents(kOcean);
    std::string out;
    const int status = vrt::test::run_in_child(
        [&] {
          set_result_file_fault_hook([&](std::string_view call, std::string_view object) {
            if (call == "H5Dwrite" && object == "Tau_O3_Absorption") {
              if (!has_hidden_entry(dir.path())) ::_exit(96);
              ::raise(sig);
            }
            return false;
          });
          write_result_file(path, c);
          return 0;
        },
        out);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << " " << out;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(entries(dir.path()).empty());
  }
}

// A kill cannot be caught: what it leaves is never taken for a result.
TEST(ResultFileSignals, KillMidWriteLeavesNothingThatLooksLikeTheResult) {
  vrt::test::TempDir dir;
  const auto path = dir.path() / "result.h5";
  const ResultFileContents c = vrt::test::filled_contents(kOcean);
  std::string out;
  const int status = vrt::test::run_in_child(
      [&] {
        set_result_file_fault_hook([](std::string_view call, std::string_view object) {
          if (call == "H5Dwrite" && object == "Stokes_Vector_AirSensor") ::raise(SIGKILL);
          return false;
        });
        write_result_file(path, c);
        return 0;
      },
      out);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  const std::vector<std::string> left = entries(dir.path());
  ASSERT_EQ(left.size(), 1u) << "the killed write's temporary file";
  const std::string& name = left.front();
  EXPECT_EQ(name[0], '.') << name;
  EXPECT_FALSE(name.size() >= 3 && name.compare(name.size() - 3, 3, ".h5") == 0) << name;
  EXPECT_NE(name, "result.h5");
  // The next run of the same task is not blocked by it.
  write_result_file(path, c);
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace

namespace {

// HDF5 attaches a scale of any length; the writer compares the lengths, so a
// band variable can never sit on a dimension of another length.
TEST(ResultFileScales, ScaleOfAnotherLengthIsRefused) {
  vrt::test::TempDir dir;
  const auto path = (dir.path() / "scales.h5").string();
  const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  auto make = [&](const char* name, std::vector<hsize_t> dims) {
    const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
    const hid_t set = H5Dcreate2(file, name, H5T_IEEE_F32LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Sclose(space);
    return set;
  };
  const hid_t scale = make("WaveLength_KIRO", {12});
  ASSERT_GE(H5DSset_scale(scale, nullptr), 0);
  const hid_t band_set = make("Tau_O3_Absorption", {9});
  const hid_t layers = make("Tau_Aerosol_Extinction", {3, 12});
  EXPECT_FATAL(result_file_detail::attach_scale_checked(scale, "WaveLength_KIRO", band_set,
                                                         "Tau_O3_Absorption", 0, "r.h5"),
               "ERROR WRITING RESULT FILE r.h5: H5DSattach_scale FAILED ON DATASET "
               "'Tau_O3_Absorption': scale WaveLength_KIRO has 12 values, dimension 0 has 9");
  EXPECT_FATAL(result_file_detail::attach_scale_checked(scale, "WaveLength_KIRO", layers,
                                                         "Tau_Aerosol_Extinction", 0, "r.h5"),
               "ERROR WRITING RESULT FILE r.h5: H5DSattach_scale FAILED ON DATASET "
               "'Tau_Aerosol_Extinction': scale WaveLength_KIRO has 12 values, dimension 0 has 3");
  // The matching dimension attaches.
  result_file_detail::attach_scale_checked(scale, "WaveLength_KIRO", layers,
                                           "Tau_Aerosol_Extinction", 1, "r.h5");
  EXPECT_EQ(H5DSis_attached(layers, scale, 1), 1);
  EXPECT_EQ(H5DSget_num_scales(band_set, 0), 0);
  H5Dclose(layers);
  H5Dclose(band_set);
  H5Dclose(scale);
  H5Fclose(file);
}

TEST(ResultFileFolder, MissingFolderStopsNamingTheFile) {
  vrt::test::TempDir dir;
  const auto path = dir.path() / "no_such_folder" / "result.h5";
  std::string out;
  EXPECT_EQ(guarded_write(path, vrt::test::filled_contents(kOcean), out), 1);
  EXPECT_EQ(out.rfind("ERROR WRITING RESULT FILE " + path.string() + ": open FAILED", 0), 0u)
      << out;
  EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;
  EXPECT_TRUE(entries(dir.path()).empty());
}

// A bare file name is the working folder's: the temporary goes there too.
TEST(ResultFileFolder, BareNameIsWrittenInTheWorkingFolder) {
  vrt::test::TempDir dir;
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::string out;
  const int status = guarded_write("bare.h5", vrt::test::filled_contents(kOcean), out);
  std::filesystem::current_path(before);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"bare.h5"});
}

}  // namespace
