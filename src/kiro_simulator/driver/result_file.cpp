#include "driver/result_file.hpp"

#include <fcntl.h>
#include <hdf5.h>
#include <hdf5_hl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "driver/result_file_table.hpp"
#include "foundation/fatal.hpp"
#include "foundation/file_check.hpp"

namespace vrt {

namespace {

namespace tbl = result_file_table;

ResultFileFaultHook& fault_hook() {
  static ResultFileFaultHook hook;
  return hook;
}

bool injected(std::string_view call, std::string_view object) {
  const ResultFileFaultHook& hook = fault_hook();
  return hook && hook(call, object);
}

// The in-memory file grows by this many bytes at a time.
constexpr std::size_t kImageIncrement = 1 << 20;

std::string number_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0.0 ? "inf" : "-inf";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// ---- Checking the contents before anything is created.

void check_length(const char* member, std::size_t have, long expected) {
  if (expected < 0 || have != static_cast<std::size_t>(expected))
    fatal_stop("RESULT FILE CONTENTS: " + std::string(member) + " HOLDS " + std::to_string(have) +
               " VALUES, EXPECTED " + std::to_string(expected));
}

void check_count(const char* what, bool ok, long value) {
  if (!ok) fatal_stop("RESULT FILE CONTENTS: INVALID " + std::string(what) + " = " + std::to_string(value));
}

tbl::Sizes checked_sizes(const ResultFileContents& c) {
  check_count("NWV_BAND", c.nwv_band >= 1, c.nwv_band);
  check_count("NW", c.nw >= 0, c.nw);
  check_count("J0", c.j0 >= 1 && static_cast<long>(c.j0) - 1 + c.nw <= c.nwv_band, c.j0);
  check_count("NATM", c.natm >= 1, c.natm);
  check_count("N_MU_OUT", c.n_mu_out >= 1, c.n_mu_out);
  check_count("N_PHI_OUT", c.n_phi_out >= 1, c.n_phi_out);
  const int ndet_needed = c.ocean_case_select >= 0 ? 4 : 3;
  check_count("NDET", c.ndet >= ndet_needed && c.ndet <= 4, c.ndet);
  const bool fluorescence = tbl::written(tbl::Condition::Fluorescence, c);
  if (fluorescence) check_count("NEX", c.nex >= 1, c.nex);

  const tbl::Sizes s{c.nwv_band, c.nw, c.j0, c.natm, c.n_mu_out, c.n_phi_out,
                     fluorescence ? c.nex : 0, c.ndet};
  const long nb = s.nwv_band;
  check_length("wv_band", c.wv_band.size(), nb);
  check_length("mu_out", c.mu_out.size(), s.n_mu);
  check_length("phi_out", c.phi_out.size(), s.n_phi);
  check_length("alt_lyra", c.alt_lyra.size(), s.natm + 1);
  check_length("aer_type_layer", c.aer_type_layer.size(), s.natm);
  const std::pair<const char*, const std::vector<double>*> per_component[] = {
      {"mrf", &c.mrf}, {"mif", &c.mif}, {"mrc", &c.mrc}, {"mic", &c.mic}};
  for (const auto& [name, v] : per_component) check_length(name, v->size(), 2 * nb);
  const std::pair<const char*, const std::vector<double>*> per_band[] = {
      {"mrd", &c.mrd},         {"mid", &c.mid},           {"fiso", &c.fiso},
      {"fgeo", &c.fgeo},       {"fvol", &c.fvol},         {"bpol", &c.bpol},
      {"tau_gas_total", &c.tau_gas_total}, {"tau_h2o", &c.tau_h2o}, {"tau_co2", &c.tau_co2},
      {"tau_ch4", &c.tau_ch4}, {"tau_o2", &c.tau_o2},     {"tau_o3", &c.tau_o3},
      {"tau_no2", &c.tau_no2}, {"aw", &c.aw},             {"bw", &c.bw},
      {"rindx_water", &c.rindx_water}, {"aptc", &c.aptc}, {"bptc", &c.bptc},
      {"bbptc", &c.bbptc},     {"bbptcfrac", &c.bbptcfrac}, {"bstc", &c.bstc},
      {"bbstc", &c.bbstc},     {"bbstcfrac", &c.bbstcfrac}, {"astc", &c.astc},
      {"acdm", &c.acdm}};
  for (const auto& [name, v] : per_band) check_length(name, v->size(), nb);
  const std::pair<const char*, const std::vector<double>*> per_layer[] = {
      {"tau_aerosol_extinction", &c.tau_aerosol_extinction},
      {"tau_aerosol_scattering", &c.tau_aerosol_scattering},
      {"tau_rayleigh_extinction", &c.tau_rayleigh_extinction},
      {"rayleigh_depolarization_ratio", &c.rayleigh_depolarization_ratio}};
  for (const auto& [name, v] : per_layer) check_length(name, v->size(), nb * s.natm);
  check_length("band_irradiance", c.band_irradiance.size(), s.ndet * nb * 2);
  check_length("band_stokes", c.band_stokes.size(), s.ndet * nb * s.n_mu * s.n_phi * 4);
  check_length("water_depth", c.water_depth.size(), tbl::kOceanLevels);
  check_length("chla_vertical_profile", c.chla_vertical_profile.size(), tbl::kOceanLevels);
  if (c.ocean_fchla_flag != 0) {
    check_length("ipar_scalar", c.ipar_scalar.size(), tbl::kOceanLevels);
    check_length("quantum_yield_chla_profile", c.quantum_yield_chla_profile.size(),
                 tbl::kOceanLevels);
  }
  if (fluorescence) {
    check_length("lambdaexflrsc", c.lambdaexflrsc.size(), s.nex);
    check_length("diirad_scalar_agd", c.diirad_scalar_agd.size(), s.nex * tbl::kOceanLevels);
  }
  return s;
}

// ---- Signals during the write: the temporary file goes with the process.

std::atomic<const char*> g_temporary_path{nullptr};

extern "C" void remove_temporary_and_die(int sig) {
  const char* p = g_temporary_path.load();
  if (p != nullptr) ::unlink(p);
  // SA_RESETHAND restored the default action: the signal ends the process
  // as soon as the handler returns.
  ::raise(sig);
}

class SignalGuard {
 public:
  explicit SignalGuard(const std::string& temporary) {
    g_temporary_path.store(temporary.c_str());
    struct sigaction sa {};
    sa.sa_handler = remove_temporary_and_die;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
    // Past a file-size limit a write then fails with EFBIG and the run stops
    // with a message, like on a full disk, instead of dying with a core.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, &old_xfsz_);
  }
  ~SignalGuard() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
    ::sigaction(SIGXFSZ, &old_xfsz_, nullptr);
    g_temporary_path.store(nullptr);
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  static constexpr std::array<int, 5> kSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU};
  std::array<struct sigaction, 5> old_{};
  struct sigaction old_xfsz_ {};
};

// The temporary file, open for writing: closed and removed on every road
// out unless it was committed.
class TemporaryFile {
 public:
  TemporaryFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  int fd() const { return fd_; }
  // Closes the descriptor and hands back the status.
  int close_fd() { return ::close(std::exchange(fd_, -1)); }
  void commit() { committed_ = true; }

 private:
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

// HDF5's own error printing is off while the writer runs: every failure is
// reported once, by the writer, naming the call and the dataset.
class QuietHdf5 {
 public:
  QuietHdf5() {
    H5Eget_auto2(H5E_DEFAULT, &func_, &data_);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  }
  ~QuietHdf5() { H5Eset_auto2(H5E_DEFAULT, func_, data_); }
  QuietHdf5(const QuietHdf5&) = delete;
  QuietHdf5& operator=(const QuietHdf5&) = delete;

 private:
  H5E_auto2_t func_ = nullptr;
  void* data_ = nullptr;
};

// The innermost message of the HDF5 error stack (it carries errno texts such
// as "Permission denied"), then the stack is cleared.
std::string hdf5_description() {
  std::string text;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_UPWARD,
      [](unsigned n, const H5E_error2_t* err, void* out) -> herr_t {
        if (n == 0 && err != nullptr && err->desc != nullptr)
          *static_cast<std::string*>(out) = err->desc;
        return 0;
      },
      &text);
  H5Eclear2(H5E_DEFAULT);
  // Some messages carry a time stamp with its own line end: one line.
  for (char& ch : text)
    if (ch == '\n' || ch == '\r') ch = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// An open HDF5 identifier, closed when it goes (unchecked: that road is
// taken only after a failure has been reported); close() is the checked road.
class Handle {
 public:
  Handle() = default;
  Handle(hid_t id, herr_t (*closer)(hid_t)) : id_(id), closer_(closer) {}
  Handle(Handle&& o) noexcept : id_(std::exchange(o.id_, -1)), closer_(o.closer_) {}
  Handle& operator=(Handle&& o) noexcept {
    std::swap(id_, o.id_);
    std::swap(closer_, o.closer_);
    return *this;
  }
  ~Handle() {
    if (id_ >= 0) closer_(id_);
  }
  hid_t get() const { return id_; }
  // Closes and hands back the status.
  herr_t close() {
    const herr_t status = closer_(id_);
    id_ = -1;
    return status;
  }

 private:
  hid_t id_ = -1;
  herr_t (*closer_)(hid_t) = nullptr;
};

class Writer {
 public:
  Writer(std::string final_name, std::string temporary)
      : final_(std::move(final_name)), temporary_(std::move(temporary)) {}

  [[noreturn]] void fail(std::string_view call, std::string_view object_kind,
                         std::string_view object, const std::string& why) const {
    std::string msg = "ERROR WRITING RESULT FILE " + final_ + ": " + std::string(call) +
                      " FAILED ON " + std::string(object_kind) + " '" + std::string(object) + "'";
    if (!why.empty()) msg += ": " + why;
    fatal_stop(msg);
  }

  // Runs one HDF5 call; a negative status (or an injected fault) stops.
  template <class Call>
  auto call(const char* name, std::string_view kind, std::string_view object, Call&& f) const {
    if (injected(name, object)) fail(name, kind, object, "injected fault");
    const auto r = f();
    if (r < 0) fail(name, kind, object, hdf5_description());
    return r;
  }

  // Builds the whole file in memory and hands back its bytes. HDF5 does no
  // file I/O of its own here: a file whose closing flush fails (a full disk,
  // a file-size limit) stays registered with the library half torn down, and
  // the library's own shutdown at exit then crashes on it. In memory every
  // close succeeds, and the one write to the disk is the caller's, checked.
  std::vector<unsigned char> image(const ResultFileContents& c, const tbl::Sizes& s) {
    constexpr std::string_view kFile = "TEMPORARY FILE";
    constexpr std::string_view kSet = "DATASET";

    // Tracked creation order lists the datasets in table order in netCDF
    // readers; no object times, so a rerun writes the same bytes.
    Handle fcpl(call("H5Pcreate", kFile, temporary_, [] { return H5Pcreate(H5P_FILE_CREATE); }),
                H5Pclose);
    call("H5Pset_link_creation_order", kFile, temporary_, [&] {
      return H5Pset_link_creation_order(fcpl.get(), H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED);
    });
    call("H5Pset_obj_track_times", kFile, temporary_,
         [&] { return H5Pset_obj_track_times(fcpl.get(), false); });
    Handle dcpl(call("H5Pcreate", kFile, temporary_, [] { return H5Pcreate(H5P_DATASET_CREATE); }),
                H5Pclose);
    call("H5Pset_obj_track_times", kFile, temporary_,
         [&] { return H5Pset_obj_track_times(dcpl.get(), false); });

    // The memory-resident driver without a backing store: the name only
    // labels the file in messages, nothing is read or written under it.
    Handle fapl(call("H5Pcreate", kFile, temporary_, [] { return H5Pcreate(H5P_FILE_ACCESS); }),
                H5Pclose);
    call("H5Pset_fapl_core", kFile, temporary_,
         [&] { return H5Pset_fapl_core(fapl.get(), kImageIncrement, false); });
    Handle file(call("H5Fcreate", kFile, temporary_,
                     [&] {
                       return H5Fcreate(temporary_.c_str(), H5F_ACC_TRUNC, fcpl.get(), fapl.get());
                     }),
                H5Fclose);

    // Dimension scales stay open until the last dataset has been attached.
    std::map<std::string, Handle> scales;

    for (const tbl::Descriptor& d : tbl::datasets()) {
      if (!tbl::written(d.condition, c)) continue;
      const std::string_view name = d.name;

      std::vector<hsize_t> dims;
      hsize_t count = 1;
      for (tbl::Extent e : d.shape) {
        dims.push_back(static_cast<hsize_t>(s.extent(e)));
        count *= dims.back();
      }
      Handle space(call("H5Screate", kSet, name,
                        [&] {
                          return dims.empty() ? H5Screate(H5S_SCALAR)
                                              : H5Screate_simple(static_cast<int>(dims.size()),
                                                                 dims.data(), nullptr);
                        }),
                   H5Sclose);
      const bool is_float = d.type == tbl::ValueType::Float32;
      const hid_t file_type = is_float ? H5T_IEEE_F32LE : H5T_NATIVE_INT;
      const hid_t memory_type = is_float ? H5T_NATIVE_FLOAT : H5T_NATIVE_INT;
      Handle set(call("H5Dcreate2", kSet, name,
                      [&] {
                        return H5Dcreate2(file.get(), d.name, file_type, space.get(), H5P_DEFAULT,
                                          dcpl.get(), H5P_DEFAULT);
                      }),
                 H5Dclose);

      if (d.role != tbl::ScaleRole::DimensionOnly) {
        tbl::Values values;
        d.fill(c, s, values);
        std::vector<float> floats;
        const void* buffer = nullptr;
        std::size_t have = 0;
        if (is_float) {
          floats.reserve(values.real.size());
          for (double v : values.real) floats.push_back(static_cast<float>(v));
          buffer = floats.data();
          have = floats.size();
        } else {
          buffer = values.integer.data();
          have = values.integer.size();
        }
        if (have != count)
          fail("fill", kSet, name,
               std::to_string(have) + " values for " + std::to_string(count) + " elements");
        if (is_float) require_finite(name, dims, values.real, floats);
        if (count > 0)
          call("H5Dwrite", kSet, name, [&] {
            return H5Dwrite(set.get(), memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer);
          });
      }

      switch (d.role) {
        case tbl::ScaleRole::Coordinate:
          call("H5DSset_scale", kSet, name, [&] { return H5DSset_scale(set.get(), nullptr); });
          break;
        case tbl::ScaleRole::DimensionOnly:
          call("H5DSset_scale", kSet, name,
               [&] { return H5DSset_scale(set.get(), tbl::kDimensionOnlyMarker); });
          break;
        case tbl::ScaleRole::None:
          for (std::size_t k = 0; k < d.scales.size(); ++k) {
            if (d.scales[k] == nullptr) continue;
            const auto it = scales.find(d.scales[k]);
            if (it == scales.end())
              fail("H5DSattach_scale", kSet, name,
                   "scale " + std::string(d.scales[k]) + " has not been created");
            attach(it->second.get(), d.scales[k], set.get(), name, static_cast<unsigned>(k));
          }
          break;
      }

      call("H5Sclose", kSet, name, [&] { return space.close(); });
      if (d.role == tbl::ScaleRole::None)
        call("H5Dclose", kSet, name, [&] { return set.close(); });
      else
        scales.emplace(d.name, std::move(set));
    }

    for (auto& [name, scale] : scales)
      call("H5Dclose", kSet, name, [&] { return scale.close(); });
    call("H5Pclose", kFile, temporary_, [&] { return dcpl.close(); });
    call("H5Pclose", kFile, temporary_, [&] { return fcpl.close(); });
    call("H5Pclose", kFile, temporary_, [&] { return fapl.close(); });
    // The image holds what has been flushed: all metadata first.
    call("H5Fflush", kFile, temporary_, [&] { return H5Fflush(file.get(), H5F_SCOPE_GLOBAL); });
    const ssize_t size = call("H5Fget_file_image", kFile, temporary_,
                              [&] { return H5Fget_file_image(file.get(), nullptr, 0); });
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    const ssize_t got = call("H5Fget_file_image", kFile, temporary_, [&] {
      return H5Fget_file_image(file.get(), bytes.data(), bytes.size());
    });
    if (got != size)
      fail("H5Fget_file_image", kFile, temporary_,
           std::to_string(got) + " of " + std::to_string(size) + " bytes");
    call("H5Fclose", kFile, temporary_, [&] { return file.close(); });
    return bytes;
  }

  // The last guard before anything can carry the result's name: a value
  // that is not a finite single-precision number (NaN, an infinity, or a
  // double beyond the float range) stops the run, naming the dataset and the
  // element in the file's index order. The -999 fill is a finite number.
  void require_finite(std::string_view name, const std::vector<hsize_t>& dims,
                      const std::vector<double>& values, const std::vector<float>& floats) const {
    for (std::size_t k = 0; k < floats.size(); ++k) {
      if (std::isfinite(floats[k])) continue;
      std::string where;
      if (!dims.empty()) {
        std::vector<hsize_t> index(dims.size());
        std::size_t rest = k;
        for (std::size_t d = dims.size(); d-- > 0;) {
          index[d] = rest % dims[d];
          rest /= dims[d];
        }
        where = " AT INDEX ";
        for (hsize_t i : index) where.append(1, '[').append(std::to_string(i)).append(1, ']');
      }
      fatal_stop("ERROR WRITING RESULT FILE " + final_ + ": DATASET '" + std::string(name) +
                 "' HOLDS THE VALUE " + number_text(values[k]) + where +
                 ", WHICH IS NOT A FINITE SINGLE-PRECISION NUMBER");
    }
  }

  // The library accepts a scale of any length on any dimension, and netCDF
  // readers then fail only when the data are read: compare the lengths first.
  void attach(hid_t scale, std::string_view scale_name, hid_t set, std::string_view name,
              unsigned dim) const {
    constexpr std::string_view kSet = "DATASET";
    const hsize_t scale_len = extent(scale, scale_name, 0);
    const hsize_t dim_len = extent(set, name, dim);
    if (scale_len != dim_len)
      fail("H5DSattach_scale", kSet, name,
           "scale " + std::string(scale_name) + " has " + std::to_string(scale_len) +
               " values, dimension " + std::to_string(dim) + " has " + std::to_string(dim_len));
    call("H5DSattach_scale", kSet, name,
         [&] { return H5DSattach_scale(set, scale, dim); });
  }


 private:
  hsize_t extent(hid_t set, std::string_view name, unsigned dim) const {
    constexpr std::string_view kSet = "DATASET";
    Handle space(call("H5Dget_space", kSet, name, [&] { return H5Dget_space(set); }),
                 H5Sclose);
    const int rank = call("H5Sget_simple_extent_ndims", kSet, name,
                          [&] { return H5Sget_simple_extent_ndims(space.get()); });
    if (static_cast<int>(dim) >= rank)
      fail("H5DSattach_scale", kSet, name,
           "dimension " + std::to_string(dim) + " of a rank-" + std::to_string(rank) + " dataset");
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
    call("H5Sget_simple_extent_dims", kSet, name,
         [&] { return H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr); });
    call("H5Sclose", kSet, name, [&] { return space.close(); });
    return dims[dim];
  }

  std::string final_;
  std::string temporary_;
};

// ---- The temporary file beside the result.

constexpr int kAttempts = 100;

// This host's name as temporary names carry it: a process id names a writer
// only on the host that runs it, and a result folder may be shared by many.
const std::string& host_tag() {
  static const std::string tag = [] {
    char buf[256] = {};
    std::string h;
    if (::gethostname(buf, sizeof buf - 1) == 0) h = buf;
    for (char& ch : h)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '_' && ch != '-')
        ch = '_';
    return h.empty() ? std::string("unknown-host") : h;
  }();
  return tag;
}

// A hidden name beside the result that never ends in ".h5", so that no
// reader or glob for results takes a half-written file for one:
// ".<result>.incomplete-<host>-<pid>-<attempt>".
std::string temporary_prefix(const std::filesystem::path& final_path) {
  std::string prefix(1, '.');
  return prefix.append(final_path.filename().string()).append(".incomplete-");
}

std::string temporary_name(const std::filesystem::path& final_path, long pid, int attempt) {
  const std::string leaf = temporary_prefix(final_path) + host_tag() + "-" + std::to_string(pid) +
                           "-" + std::to_string(attempt);
  return (final_path.parent_path() / leaf).string();
}

// The folder's name beside a bare result name is the working folder's.
std::filesystem::path with_folder(const std::filesystem::path& name) {
  return name.has_parent_path() ? name : std::filesystem::path(".") / name;
}

// A new temporary file, created exclusively: a name another process holds
// is never opened. fd < 0 when no name could be taken, with the reason.
struct Claim {
  std::string path;
  int fd = -1;
  std::string why;
};

Claim claim_temporary(const std::filesystem::path& final_path) {
  Claim c;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    c.path = temporary_name(final_path, ::getpid(), attempt);
    if (injected("open", c.path)) {
      c.why = "injected fault";
      return c;
    }
    c.fd = ::open(c.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (c.fd >= 0) return c;
    c.why = std::strerror(errno);
    if (errno != EEXIST) return c;
  }
  return c;
}

bool all_digits(const std::string& s) {
  return !s.empty() && s.size() <= 18 &&
         std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Removes the temporaries of this result that writers on this host left
// when they were killed: those whose process no longer exists. A temporary
// whose process lives, another host's, or one whose name does not parse is
// kept. A reused process id keeps a dead writer's file (never the reverse:
// an existing process is never taken for a gone one).
void remove_stale_temporaries(const std::filesystem::path& final_path) {
  namespace fs = std::filesystem;
  const std::string prefix = temporary_prefix(final_path);
  std::error_code ec;
  fs::directory_iterator it(final_path.parent_path(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // <host>-<pid>-<attempt>; the host may hold '-' itself.
    const std::string rest = name.substr(prefix.size());
    const auto b = rest.rfind('-');
    if (b == std::string::npos || b == 0) continue;
    const auto a = rest.rfind('-', b - 1);
    if (a == std::string::npos) continue;
    const std::string pid_text = rest.substr(a + 1, b - a - 1);
    if (rest.substr(0, a) != host_tag() || !all_digits(pid_text) || !all_digits(rest.substr(b + 1)))
      continue;
    const long long pid = std::stoll(pid_text);
    if (pid <= 0 || pid > INT_MAX || pid == ::getpid()) continue;
    std::error_code sec;
    if (!fs::is_regular_file(fs::symlink_status(it->path(), sec))) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    if (::unlink(it->path().c_str()) == 0)
      notice(" REMOVED THE TEMPORARY FILE " + it->path().string() +
             " OF THE ENDED PROCESS " + pid_text);
  }
}

void sync_path(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

constexpr const char* kExists = "warning, output filename exist, exiting";

}  // namespace

void set_result_file_fault_hook(ResultFileFaultHook hook) { fault_hook() = std::move(hook); }

namespace result_file_detail {

std::string temporary_name(const std::filesystem::path& final_path, long pid, int attempt) {
  return vrt::temporary_name(with_folder(final_path), pid, attempt);
}

void attach_scale_checked(hid_t scale, const std::string& scale_name, hid_t set,
                          const std::string& dataset, unsigned dim, const std::string& result_name) {
  const QuietHdf5 quiet;
  Writer(result_name, std::string()).attach(scale, scale_name, set, dataset, dim);
}

}  // namespace result_file_detail

std::string result_path_problem(const std::filesystem::path& output_file_name) {
  namespace fs = std::filesystem;
  const fs::path final_path = with_folder(output_file_name);
  const fs::path folder = final_path.parent_path();
  const std::string name = output_file_name.string();
  const std::string in_folder = "the directory '" + folder.string() + "' of the result file " + name;
  // A relative folder where the working folder has been removed: it would
  // still be looked up (the removed folder itself), but nothing can be
  // created there.
  const std::string no_working_folder = working_folder_problem(folder);
  if (!no_working_folder.empty()) return in_folder + " cannot be reached: " + no_working_folder;
  std::error_code ec;
  const fs::file_status st = fs::status(folder, ec);
  // A folder that cannot be looked up (no search permission on the way, a
  // loop of links) is not a missing one.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return in_folder + " cannot be reached: " + ec.message();
  if (!fs::exists(st)) return in_folder + " does not exist";
  if (!fs::is_directory(st)) return in_folder + " is not a directory";

  // The limits of the folder's file system; the temporary file's name, the
  // longest the writer may use, must fit as well as the result's own.
  long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  long path_max = ::pathconf(folder.c_str(), _PC_PATH_MAX);
  if (path_max <= 0) path_max = PATH_MAX;
  const std::string leaf = final_path.filename().string();
  const std::string longest = temporary_name(final_path, ::getpid(), kAttempts - 1);
  const std::size_t temp_leaf = fs::path(longest).filename().string().size();
  const std::string limit = std::to_string(name_max);
  if (leaf.size() > static_cast<std::size_t>(name_max))
    return "the name of the result file " + name + " has " + std::to_string(leaf.size()) +
           " characters, more than the " + limit + " that the file system of '" + folder.string() +
           "' allows";
  if (temp_leaf > static_cast<std::size_t>(name_max))
    return "the name of the result file " + name + " has " + std::to_string(leaf.size()) +
           " characters; the name of its temporary file beside it would have " +
           std::to_string(temp_leaf) + ", more than the " + limit + " that the file system of '" +
           folder.string() + "' allows";
  if (longest.size() >= static_cast<std::size_t>(path_max))
    return "the path of the result file " + name + " has " + std::to_string(name.size()) +
           " characters; the path of its temporary file would have " +
           std::to_string(longest.size()) + ", more than the " + std::to_string(path_max - 1) +
           " that the system allows";

  // Writable: a temporary file is created there and removed again.
  const Claim probe = claim_temporary(final_path);
  if (probe.fd < 0) return in_folder + " is not writable: " + probe.why;
  ::close(probe.fd);
  ::unlink(probe.path.c_str());
  return {};
}

void write_result_file(const std::filesystem::path& output_file_name,
                       const ResultFileContents& contents) {
  constexpr std::string_view kFile = "TEMPORARY FILE";
  const tbl::Sizes sizes = checked_sizes(contents);

  const std::filesystem::path final_path = with_folder(output_file_name);
  const std::string final_name = output_file_name.string();
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(final_path, ec))) fatal_stop(kExists);

  remove_stale_temporaries(final_path);
  const Claim claim = claim_temporary(final_path);
  const std::string& temporary = claim.path;
  Writer writer(final_name, temporary);
  if (claim.fd < 0) writer.fail("open", kFile, temporary, claim.why);
  SignalGuard signals(temporary);
  TemporaryFile temp(temporary, claim.fd);
  std::vector<unsigned char> bytes;
  {
    const QuietHdf5 quiet;
    bytes = writer.image(contents, sizes);
  }

  // The file's bytes, then the data reach the disk before the name does.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = injected("write", temporary)
                          ? (errno = EIO, -1)
                          : ::write(temp.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      writer.fail("write", kFile, temporary,
                  std::string(n < 0 ? std::strerror(errno) : "nothing written") + " (" +
                      std::to_string(done) + " of " + std::to_string(bytes.size()) +
                      " bytes written)");
    done += static_cast<std::size_t>(n);
  }
  if (injected("fsync", temporary)) writer.fail("fsync", kFile, temporary, "injected fault");
  if (::fsync(temp.fd()) != 0) writer.fail("fsync", kFile, temporary, std::strerror(errno));
  // A network file system may report a failed write only here.
  if (injected("close", temporary)) writer.fail("close", kFile, temporary, "injected fault");
  if (temp.close_fd() != 0) writer.fail("close", kFile, temporary, std::strerror(errno));

  // The final name appears only now, and only if nobody has taken it: link()
  // never replaces an existing name. A file system without hard links gets a
  // rename that refuses to replace one.
  int status = 0;
  int err = 0;
  if (injected("link", temporary)) {
    status = -1;
    err = EPERM;
  } else {
    status = ::link(temporary.c_str(), final_path.c_str());
    err = errno;
  }
  bool linked = status == 0;
  if (!linked) {
    if (err == EEXIST) fatal_stop(kExists);
    if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK && err != ENOSYS)
      writer.fail("link", "TEMPORARY FILE", temporary, std::strerror(err));
    if (injected("renameat2", temporary)) {
      status = -1;
      err = EINVAL;
    } else {
      status = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, final_path.c_str(),
                           RENAME_NOREPLACE);
      err = errno;
    }
    if (status != 0) {
      if (err == EEXIST) fatal_stop(kExists);
      writer.fail("renameat2", "TEMPORARY FILE", temporary, std::strerror(err));
    }
  }
  temp.commit();
  if (linked && ::unlink(temporary.c_str()) != 0)
    notice("warning, the temporary result file " + temporary + " could not be removed: " +
           std::strerror(errno));
  sync_path(final_path.parent_path().string(), O_RDONLY | O_DIRECTORY);
}

}  // namespace vrt
