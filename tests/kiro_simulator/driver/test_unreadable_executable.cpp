// Files and folders of a run that exist but cannot be read, through the real
// executable: a table whose reads fail, a directory or a cut-off file where
// a table should be, a folder without search permission on the way, a path
// through a file, a loop of links, a FIFO without a writer, a socket or a
// device in a table's place. Each must end with exit status 1 and a
// message naming the path and the system's (or the HDF5 library's) error
// text -- never taken for the end of a table, a missing dataset or a missing
// file -- while a file that really is missing keeps its own message. One
// table of cases per family of readers: the text tables, the HDF5 files,
// the checks of the input's paths.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "executable_run.hpp"
#include "whole_run_fixture.hpp"

namespace fs = std::filesystem;

namespace {

using vrt::test::ProcessLimits;
using vrt::test::ProcessResult;
using vrt::test::ScenarioRun;

struct Case {
  const char* name;
  const char* example;
  std::function<void(ScenarioRun&)> damage;
  // What the output must hold.
  std::function<std::vector<std::string>(const ScenarioRun&)> said;
  bool unprivileged = false;  // permission bits, which do not stop root
  // The run itself, when it is not the scenario's input (default: run()).
  std::function<ProcessResult(ScenarioRun&)> run = nullptr;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

const char* land = "land_seg4.inp";

// Lines of the land input.
constexpr int kAuxDir = 31, kAerosol1 = 34;

fs::path ozone(const ScenarioRun& r) { return r.gas() / "O3" / "Ozone_abs_x_wTemperatureFit.dat"; }
fs::path solar(const ScenarioRun& r) { return r.aux() / "tsis1_hsrs_binned_fs.csv"; }
fs::path radiometer(const ScenarioRun& r) { return r.aux() / "KIRO_ZUL_L1B_LUT_RSR_baseline_1.1.1.nc"; }
fs::path h2o_table(const ScenarioRun& r) {
  return r.gas() / "H2O" / "HITRAN2020" / "KIRO_H2O_Abs_396to2300_Single_LUT2020.h5";
}
fs::path component1(const ScenarioRun& r) { return r.aerosol() / "component1.h5"; }
std::string input_line(const ScenarioRun& r, int line) {
  return "ERROR IN " + (r.root() / "run.inp").string() + " AT LINE " + std::to_string(line) + ": ";
}

// A file replaced by an empty directory of the same name.
void replace_by_directory(const fs::path& p) {
  fs::remove(p);
  fs::create_directory(p);
}

// ---------------------------------------------------------------------------
// HDF5 files cut off: the bytes from `at` on are gone and the superblock
// (version 0, as the example files have) claims the cut length, so that the
// library opens the file and meets the loss only where it reads -- as a
// read of those blocks that fails would.

void cut_hdf5(const fs::path& p, std::uint64_t at) {
  std::FILE* f = std::fopen(p.c_str(), "r+b");
  if (f == nullptr) throw std::runtime_error("cannot open " + p.string());
  unsigned char version = 0xff;
  std::fseek(f, 8, SEEK_SET);
  const bool v0 = std::fread(&version, 1, 1, f) == 1 && version == 0;
  std::fseek(f, 40, SEEK_SET);  // the end-of-file address, little-endian
  const bool written = v0 && std::fwrite(&at, 8, 1, f) == 1;
  std::fclose(f);
  if (!written) throw std::runtime_error(p.string() + " has no version-0 superblock");
  fs::resize_file(p, at);
}

// The offset of the raw data of the contiguous dataset of the root group
// that lies last in the file, and its name.
std::pair<std::uint64_t, std::string> last_data(const fs::path& p) {
  const hid_t f = H5Fopen(p.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (f < 0) throw std::runtime_error("cannot open " + p.string());
  struct Last {
    hid_t file;
    std::uint64_t at = 0;
    std::string name;
  } last{f, 0, {}};
  H5Literate(
      f, H5_INDEX_NAME, H5_ITER_NATIVE, nullptr,
      [](hid_t, const char* name, const H5L_info_t*, void* data) -> herr_t {
        auto* l = static_cast<Last*>(data);
        const hid_t d = H5Dopen2(l->file, name, H5P_DEFAULT);
        if (d < 0) return 0;
        const haddr_t at = H5Dget_offset(d);
        if (at != HADDR_UNDEF && at > l->at) {
          l->at = at;
          l->name = name;
        }
        H5Dclose(d);
        return 0;
      },
      &last);
  H5Fclose(f);
  if (last.name.empty()) throw std::runtime_error("no contiguous dataset in " + p.string());
  return {last.at, last.name};
}

// The offset of a dataset's contiguous raw data.
std::uint64_t data_offset(const fs::path& p, const char* name) {
  const hid_t f = H5Fopen(p.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t d = H5Dopen2(f, name, H5P_DEFAULT);
  const haddr_t at = d < 0 ? HADDR_UNDEF : H5Dget_offset(d);
  H5Dclose(d);
  H5Fclose(f);
  if (at == HADDR_UNDEF) throw std::runtime_error("no contiguous " + std::string(name));
  return at;
}

// ---------------------------------------------------------------------------

std::vector<Case> text_table_cases() {
  return {
      // The table's reads fail with EIO: the table is a link to the memory
      // of the reading process, whose first bytes (address 0) are never
      // mapped.
      {"OzoneTableWhoseReadsFail", land,
       [](ScenarioRun& r) {
         fs::remove(ozone(r));
         fs::create_symlink("/proc/self/mem", ozone(r));
       },
       [](const ScenarioRun& r) {
         return std::vector<std::string>{"ERROR READING " + ozone(r).string() +
                                         " AT LINE 1: read failed: Input/output error"};
       }},
      {"OzoneTableIsADirectory", land, [](ScenarioRun& r) { replace_by_directory(ozone(r)); },
       [](const ScenarioRun& r) {
         return std::vector<std::string>{"CANNOT OPEN FILE " + ozone(r).string() + ": Is a directory\n"};
       }},
      {"OzoneTableMissingKeepsItsMessage", land, [](ScenarioRun& r) { fs::remove(ozone(r)); },
       [](const ScenarioRun& r) {
         return std::vector<std::string>{"CANNOT OPEN FILE " + ozone(r).string() + "\n"};
       }},
      {"OzoneTableWithoutReadPermission", land,
       [](ScenarioRun& r) { fs::permissions(ozone(r), fs::perms::none); },
       [](const ScenarioRun& r) {
         return std::vector<std::string>{"CANNOT OPEN FILE " + ozone(r).string() + ": Permission denied\n"};
       },
       true},
      // A solar spectrum that is there but cannot be read is not replaced
      // by the other spectrum.
      {"SolarSpectrumIsADirectory", land, [](ScenarioRun& r) { replace_by_directory(solar(r)); },
       [](const ScenarioRun& r) {
         return std::vector<std::string>{"SOLAR IRRADIANCE FILE " + solar(r).string() +
                                         " CANNOT BE READ: Is a directory"};
       }},
  };
}

std::vector<Case> hdf5_cases() {
  return {
      {"ResponseFileIsADirectory", land, [](ScenarioRun& r) { replace_by_directory(radiometer(r)); },
       [](const ScenarioRun& r) {
         return std::vector<std::string>{"CANNOT OPEN HDF5 FILE " + radiometer(r).string() +
                                         ": Is a directory"};
       }},
      // The response file cut where the values of the red bands' widths
      // begin: a dataset that the file holds but cannot deliver.
      {"ResponseFileCutOff", land,
       [](ScenarioRun& r) { cut_hdf5(radiometer(r), data_offset(radiometer(r), "/red/bandwidth")); },
       [](const ScenarioRun& r) {
         return std::vector<std::string>{"HDF5 FILE " + radiometer(r).string() + ", DATASET /",
                                         ": READ ERROR: ITS VALUES (BYTES ",
                                         ") LIE BEYOND THE END OF THE FILE ("};
       }},
      {"AerosolFileCutOff", land,
       [](ScenarioRun& r) { cut_hdf5(component1(r), last_data(component1(r)).first); },
       [](const ScenarioRun& r) {
         // The headers stay: the cut file still tells where its last
         // dataset's values began.
         return std::vector<std::string>{"DATASET " + last_data(component1(r)).second +
                                         " OF AEROSOL OPTICS FILE " + component1(r).string() +
                                         " CANNOT BE READ: ITS VALUES (BYTES "};
       }},
      // Cut off without the superblock knowing: the library's own text.
      {"GasTableCutShort", land, [](ScenarioRun& r) { fs::resize_file(h2o_table(r), 4096); },
       [](const ScenarioRun& r) {
         return std::vector<std::string>{"CANNOT OPEN HDF5 FILE " + h2o_table(r).string() +
                                         ": truncated file"};
       }},
      {"GasTableWithoutReadPermission", land,
       [](ScenarioRun& r) { fs::permissions(h2o_table(r), fs::perms::none); },
       [](const ScenarioRun& r) {
         return std::vector<std::string>{"CANNOT OPEN HDF5 FILE " + h2o_table(r).string() +
                                         ": Permission denied\n"};
       },
       true},
  };
}

std::vector<Case> path_cases() {
  const auto aerosol_stop = [](const std::string& error) {
    return [error](const ScenarioRun& r) {
      return std::vector<std::string>{input_line(r, kAerosol1) + "aerosol_file_name(1) '" +
                                      component1(r).string() + "' " + error + "\n"};
    };
  };
  return {
      {"AerosolFileMissingKeepsItsMessage", land, [](ScenarioRun& r) { fs::remove(component1(r)); },
       aerosol_stop("is not an existing file")},
      {"AerosolFileIsADirectory", land, [](ScenarioRun& r) { replace_by_directory(component1(r)); },
       aerosol_stop("cannot be read: Is a directory")},
      {"AerosolFileInALoopOfLinks", land,
       [](ScenarioRun& r) {
         fs::remove(component1(r));
         fs::create_symlink(r.aerosol() / "loop", component1(r));
         fs::create_symlink(component1(r), r.aerosol() / "loop");
       },
       aerosol_stop("cannot be read: Too many levels of symbolic links")},
      {"AerosolFolderWithoutSearchPermission", land,
       [](ScenarioRun& r) { fs::permissions(r.aerosol(), fs::perms::owner_read); },
       aerosol_stop("cannot be read: Permission denied"), true},
      {"AuxiliaryFolderPathThroughAFile", land,
       [](ScenarioRun& r) { r.line(kAuxDir) = (radiometer(r) / "aux").string(); },
       [](const ScenarioRun& r) {
         return std::vector<std::string>{input_line(r, kAuxDir) + "aux_dir '" + (radiometer(r) / "aux").string() +
                                         "' cannot be read: Not a directory\n"};
       }},
      {"ResultFolderBehindAFolderWithoutSearchPermission", land,
       [](ScenarioRun& r) {
         fs::create_directories(r.root() / "locked" / "out");
         fs::permissions(r.root() / "locked", fs::perms::owner_read);
         r.lines().back() = (r.root() / "locked" / "out" / "r.h5").string();
       },
       [](const ScenarioRun& r) {
         return std::vector<std::string>{"the directory '" + (r.root() / "locked" / "out").string() +
                                         "' of the result file " +
                                         (r.root() / "locked" / "out" / "r.h5").string() +
                                         " cannot be reached: Permission denied\n"};
       },
       true},
      {"InputFileIsADirectory", land, nullptr,
       [](const ScenarioRun& r) {
         return std::vector<std::string>{"INPUT FILE " + r.aux().string() + " CANNOT BE READ: Is a directory\n"};
       },
       false, [](ScenarioRun& r) { return vrt::test::run_simulator({r.aux().string()}, r.root()); }},
  };
}

// ---------------------------------------------------------------------------
// What is not a regular file where a table should be: a FIFO that no process
// writes to (an open for reading would wait for a writer for ever), a
// socket, a device. Every reader refuses it without waiting, naming the
// file and what stands there.

const ProcessLimits kNoWaiting = [] {
  ProcessLimits l;
  l.wall_seconds = 300;  // a stop at the start-up takes seconds
  return l;
}();

void replace_by_fifo(const fs::path& p) {
  fs::remove(p);
  if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + p.string());
}

// A Unix socket's name, which stays in the folder after the socket is
// closed.
void replace_by_socket(const fs::path& p) {
  fs::remove(p);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (p.string().size() >= sizeof a.sun_path) throw std::runtime_error("path too long for a socket");
  std::memcpy(a.sun_path, p.c_str(), p.string().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("cannot bind a socket at " + p.string());
}

const std::string kFifo = "a FIFO (named pipe), not a regular file";

std::function<std::vector<std::string>(const ScenarioRun&)> cannot_open(
    std::function<fs::path(const ScenarioRun&)> file, const std::string& what) {
  return [file, what](const ScenarioRun& r) {
    return std::vector<std::string>{"CANNOT OPEN FILE " + file(r).string() + ": " + what + "\n"};
  };
}

fs::path water(const ScenarioRun& r) { return r.aux() / "water_coef.txt"; }
fs::path methane(const ScenarioRun& r) { return r.gas() / "atmmod" / "afglus_ch4_vmr.dat"; }
fs::path tavo2(const ScenarioRun& r) { return r.aux() / "TAVO2_RSR_Composite_v01b.csv"; }

std::vector<Case> not_regular_cases() {
  return {
      {"OzoneTableIsAFifo", land, [](ScenarioRun& r) { replace_by_fifo(ozone(r)); }, cannot_open(ozone, kFifo)},
      {"PureWaterTableIsAFifo", land, [](ScenarioRun& r) { replace_by_fifo(water(r)); },
       cannot_open(water, kFifo)},
      {"MethaneProfileIsAFifo", land, [](ScenarioRun& r) { replace_by_fifo(methane(r)); },
       cannot_open(methane, kFifo)},
      {"PolarimeterResponseTableIsAFifo", land, [](ScenarioRun& r) { replace_by_fifo(tavo2(r)); },
       cannot_open(tavo2, kFifo)},
      {"SolarSpectrumIsAFifo", land, [](ScenarioRun& r) { replace_by_fifo(solar(r)); },
       [](const ScenarioRun& r) {
         return std::vector<std::string>{"SOLAR IRRADIANCE FILE " + solar(r).string() +
                                         " CANNOT BE READ: " + kFifo + "\n"};
       }},
      {"RadiometerResponseFileIsAFifo", land, [](ScenarioRun& r) { replace_by_fifo(radiometer(r)); },
       [](const ScenarioRun& r) {
         return std::vector<std::string>{"CANNOT OPEN HDF5 FILE " + radiometer(r).string() + ": " +
                                         kFifo + "\n"};
       }},
      {"AerosolFileIsAFifo", land, [](ScenarioRun& r) { replace_by_fifo(component1(r)); },
       [](const ScenarioRun& r) {
         return std::vector<std::string>{input_line(r, kAerosol1) + "aerosol_file_name(1) '" +
                                         component1(r).string() + "' cannot be read: " + kFifo + "\n"};
       }},
      {"InputFileIsAFifo", land, [](ScenarioRun& r) { replace_by_fifo(r.root() / "fifo.inp"); },
       [](const ScenarioRun& r) {
         return std::vector<std::string>{"INPUT FILE " + (r.root() / "fifo.inp").string() +
                                         " CANNOT BE READ: " + kFifo + "\n"};
       },
       false,
       [](ScenarioRun& r) {
         return vrt::test::run_simulator({(r.root() / "fifo.inp").string()}, r.root(), kNoWaiting);
       }},
      {"OzoneTableIsASocket", land, [](ScenarioRun& r) { replace_by_socket(ozone(r)); },
       cannot_open(ozone, "a socket, not a regular file")},
      {"OzoneTableIsALinkToTheNullDevice", land,
       [](ScenarioRun& r) {
         fs::remove(ozone(r));
         fs::create_symlink("/dev/null", ozone(r));
       },
       cannot_open(ozone, "a character device, not a regular file")},
  };
}

// Permissions a case took away, given back so that the folder can be
// removed.
void restore_permissions(const ScenarioRun& r) {
  for (const fs::path& p : {ozone(r), h2o_table(r), r.aerosol(), r.root() / "locked"}) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec)) && !fs::is_symlink(fs::symlink_status(p, ec)))
      fs::permissions(p, fs::perms::owner_all, ec);
  }
}

class Unreadable : public ::testing::TestWithParam<Case> {};

TEST_P(Unreadable, StopsNamingThePathAndTheError) {
  const Case& c = GetParam();
  if (!vrt::test::have_simulator()) GTEST_SKIP() << "no simulator executable";
  if (!fs::exists(vrt::test::example_dir() / "inputs" / c.example)) GTEST_SKIP() << "no example data";
  if (c.unprivileged && ::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  ScenarioRun run(c.example);
  if (c.damage) c.damage(run);
  const std::vector<std::string> said = c.said(run);
  const ProcessResult r = c.run ? c.run(run) : run.run(kNoWaiting);
  restore_permissions(run);
  ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out;
  EXPECT_EQ(r.status, 1) << r.out;
  for (const std::string& s : said) EXPECT_NE(r.out.find(s), std::string::npos) << "expected: " << s << "\noutput:\n" << r.out;
  EXPECT_EQ(run.result_dir_entries(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(TextTables, Unreadable, ::testing::ValuesIn(text_table_cases()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Hdf5Files, Unreadable, ::testing::ValuesIn(hdf5_cases()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(InputPaths, Unreadable, ::testing::ValuesIn(path_cases()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(NotRegularFiles, Unreadable, ::testing::ValuesIn(not_regular_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
