/*
 * Fills a result-file contents with values that encode their own position, and reads a written
 * file, or a child process's output, back for checking. A test writes what filled_contents
 * returns, then compares read_dataset's values with the same formulas, so a transposed axis or
 * swapped member shows up as a wrong number. Multi-dimensional arrays are stored with the first
 * index running fastest. The two process runners share drain, which needs the parent's copy of the
 * pipe's write end closed first and must finish before the wait.
 */
#include "result_file_fixture.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <iostream>
#include <stdexcept>

extern char** environ;

namespace vrt::test {

namespace {

// With tag 10, band 3 gives 10003 at index 2.
std::vector<double> per_band(int tag) {
  std::vector<double> v(kBands);
  for (int j = 1; j <= kBands; ++j) v[j - 1] = tag * 1000.0 + j;
  return v;
}

// The band runs fastest: tag 50, layer 2, band 3 gives 500203 at index 2 + 12 * 1 = 14.
std::vector<double> per_layer(int tag) {
  std::vector<double> v(static_cast<std::size_t>(kBands * kNatm));
  for (int l = 1; l <= kNatm; ++l)
    for (int j = 1; j <= kBands; ++j) v[(j - 1) + kBands * (l - 1)] = tag * 10000.0 + l * 100 + j;
  return v;
}

// The component runs fastest: tag 3, component 2, band 5 gives 3205 at index 1 + 2 * 4 = 9.
std::vector<double> per_component(int tag) {
  std::vector<double> v(static_cast<std::size_t>(2 * kBands));
  for (int j = 1; j <= kBands; ++j)
    for (int c = 1; c <= 2; ++c) v[(c - 1) + 2 * (j - 1)] = tag * 1000.0 + c * 100 + j;
  return v;
}

// Bases must lie more than 100 apart, or two profiles would share values.
std::vector<double> levels(double base) {
  std::vector<double> v(101);
  for (int k = 0; k < 101; ++k) v[k] = base + k;
  return v;
}

}  // namespace

ResultFileContents filled_contents(const SceneCase& scene) {
  ResultFileContents c;
  // Zero counts as an ocean case; only a negative selector means no ocean, which also drops the
  // fourth detector below.
  const bool ocean = scene.ocean_case_select >= 0;
  c.nwv_band = kBands;
  c.j0 = kJ0;
  c.nw = kNW;
  c.natm = kNatm;
  c.n_mu_out = kNMu;
  c.n_phi_out = kNPhi;
  c.ndet = ocean ? 4 : 3;
  c.nex = kNex;

  c.iaerosol = scene.iaerosol;
  c.mu0 = -0.75;
  c.ozone_column = 301.5;
  c.h2o_column = 1.25;
  c.no2_column = 0.375;
  c.pressure_surface = 101325.0;
  c.aero_fmf = 0.625;
  c.rh_simu = 0.8125;
  c.wndspd = 7.5;
  c.airsensor_height = 2.5;
  c.absorption_tau_reduce_flag = 1;
  c.ocean_case_select = scene.ocean_case_select;
  c.wv_seg_flag = 4;
  c.atmos_zero = 7;      // any non-zero switch is recorded as 1
  c.sunglint_input = 0;  // stored inverted: the glint is on
  c.npq_flag = 0;
  c.ocean_fchla_flag = scene.fchla;
  c.ocean_fcdom_flag = scene.fcdom;
  c.ocean_raman_flag = 2;
  c.monochromatic_flag = 0;
  c.ocean_phmx_one = 1;
  c.chla_homogeneity = 0;

  c.wv_band.resize(kBands);
  for (int j = 1; j <= kBands; ++j) c.wv_band[j - 1] = 400.0 + 10.0 * j;
  c.mu_out = {0.5, -0.5};
  c.phi_out = {0.0, 1.5707963267948966, 3.141592653589793};
  c.alt_lyra = {100.0, 20.0, 2.5, 0.0};
  c.aer_type_layer = {0, 1, 2};

  c.rf = {0.125, 0.25};
  c.vf = {0.375, 0.5};
  c.rc = {1.5, 2.5};
  c.vc = {0.625, 0.75};
  c.ndf = {0.875, 0.0625};
  c.ndc = {0.125, 0.9375};
  c.rd = 1.75;
  c.vd = 0.5625;
  c.ndd = 0.046875;
  c.mrf = per_component(1);
  c.mif = per_component(2);
  c.mrc = per_component(3);
  c.mic = per_component(4);

  // Tags follow the order of the list, so inserting or moving a member shifts the expected values
  // of those after it.
  int tag = 10;
  for (std::vector<double>* v :
       {&c.mrd, &c.mid, &c.fiso, &c.fgeo, &c.fvol, &c.bpol, &c.tau_gas_total, &c.tau_h2o,
        &c.tau_co2, &c.tau_ch4, &c.tau_o2, &c.tau_o3, &c.tau_no2, &c.aw, &c.bw, &c.rindx_water,
        &c.aptc, &c.bptc, &c.bbptc, &c.bbptcfrac, &c.bstc, &c.bbstc, &c.bbstcfrac, &c.astc,
        &c.acdm})
    *v = per_band(tag++);  // mrd 10 .. acdm 34
  c.tau_aerosol_extinction = per_layer(50);
  c.tau_aerosol_scattering = per_layer(51);
  c.tau_rayleigh_extinction = per_layer(52);
  c.rayleigh_depolarization_ratio = per_layer(53);

  // The detector runs fastest: with 4 detectors, d = 2, j = 3, r = 1 gives 2103 at index 1 + 4 * 2
  // = 9.
  c.band_irradiance.resize(static_cast<std::size_t>(c.ndet * kBands * 2));
  for (int d = 1; d <= c.ndet; ++d)
    for (int j = 1; j <= kBands; ++j)
      for (int r = 1; r <= 2; ++r)
        c.band_irradiance[(d - 1) + c.ndet * ((j - 1) + kBands * (r - 1))] = d * 1000 + r * 100 + j;
  // The largest code, d = 4, s = 4, p = 3, m = 2, j = 12, is 4432012, below 2^24 and so exact in a
  // float.
  c.band_stokes.resize(static_cast<std::size_t>(c.ndet * kBands * kNMu * kNPhi * 4));
  for (int d = 1; d <= c.ndet; ++d)
    for (int j = 1; j <= kBands; ++j)
      for (int m = 1; m <= kNMu; ++m)
        for (int p = 1; p <= kNPhi; ++p)
          for (int s = 1; s <= 4; ++s)
            c.band_stokes[(d - 1) +
                          c.ndet * ((j - 1) + kBands * ((m - 1) + kNMu * ((p - 1) + kNPhi * (s - 1))))] =
                d * 1e6 + s * 1e5 + p * 1e4 + m * 1e3 + j;

  c.water_depth = levels(0.0);
  c.ipar_scalar = levels(2000.0);
  c.quantum_yield_chla_profile = levels(3000.0);
  c.chla_vertical_profile = levels(4000.0);
  c.lambdaexflrsc = {370.0, 380.0, 390.0, 400.0};
  c.diirad_scalar_agd.resize(static_cast<std::size_t>(kNex * 101));
  for (int k = 1; k <= 101; ++k)
    for (int e = 1; e <= kNex; ++e) c.diirad_scalar_agd[(e - 1) + kNex * (k - 1)] = 9e5 + k * 100 + e;
  c.quantum_yield_chla_min = 0.03;
  c.quantum_yield_chla_max = 0.09;
  c.quantum_yield_chla_ek = 55.0;
  c.quantum_yield_chla_et = 634.0;
  c.quantum_yield_chla_mld = 30.0;
  c.quantum_yield_chla_qi = 0.35;
  return c;
}

ReadBack read_dataset(hid_t file, const std::string& name) {
  ReadBack r;
  const hid_t set = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
  if (set < 0) throw std::runtime_error("cannot open dataset " + name);
  const hid_t type = H5Dget_type(set);
  r.type_class = H5Tget_class(type);
  r.type_size = H5Tget_size(type);
  r.order = H5Tget_order(type);
  // Sign is defined for integer types only; other classes keep the H5T_SGN_ERROR default.
  if (r.type_class == H5T_INTEGER) r.sign = H5Tget_sign(type);
  H5Tclose(type);
  const hid_t space = H5Dget_space(set);
  r.scalar = H5Sget_simple_extent_type(space) == H5S_SCALAR;
  const int rank = H5Sget_simple_extent_ndims(space);
  r.dims.resize(static_cast<std::size_t>(rank));
  // A scalar has rank 0 and one point, so dims stays empty while values gets one element.
  if (rank > 0) H5Sget_simple_extent_dims(space, r.dims.data(), nullptr);
  const hssize_t n = H5Sget_simple_extent_npoints(space);
  H5Sclose(space);
  // NaN equals nothing, so an element the read leaves untouched cannot pass a comparison.
  r.values.assign(static_cast<std::size_t>(n), std::nan(""));
  if (n > 0 && H5Dread(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, r.values.data()) < 0)
    throw std::runtime_error("cannot read dataset " + name);
  H5Dclose(set);
  return r;
}

std::vector<std::string> names_in_creation_order(hid_t file) {
  std::vector<std::string> names;
  // This index needs a root group created with creation-order tracking. The lambda captures
  // nothing because HDF5 takes a plain function pointer; the vector travels through the void
  // pointer, and returning 0 continues the iteration.
  H5Literate(
      file, H5_INDEX_CRT_ORDER, H5_ITER_INC, nullptr,
      [](hid_t, const char* name, const H5L_info_t*, void* out) -> herr_t {
        static_cast<std::vector<std::string>*>(out)->push_back(name);
        return 0;
      },
      &names);
  return names;
}

std::vector<std::string> attribute_names(hid_t object) {
  std::vector<std::string> names;
  // Sorted by name, so the result does not depend on the order of creation.
  H5Aiterate2(
      object, H5_INDEX_NAME, H5_ITER_INC, nullptr,
      [](hid_t, const char* name, const H5A_info_t*, void* out) -> herr_t {
        static_cast<std::vector<std::string>*>(out)->push_back(name);
        return 0;
      },
      &names);
  return names;
}

namespace {

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    // Zero means that every write end is closed; an error ends the loop too, keeping what was
    // read.
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

}  // namespace

int run_program(const std::vector<std::string>& argv, std::string& output) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  // The pointers borrow from argv, which must stay unchanged until the spawn returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // Draining before waiting matters: a child that fills the pipe would block while the parent
  // waits for it. After a failed spawn no writer remains, so this returns at once.
  output = drain(fds[0]);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_in_child(const std::function<int()>& fn, std::string& output) {
  // Text still buffered here would be copied by the fork and printed a second time into the pipe.
  std::cout.flush();
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    int code = 99;
    try {
      code = fn();
    } catch (...) {
      // An exception must not unwind into the child's copy of the test runner, so it becomes exit
      // code 98.
      code = 98;
    }
    // _exit skips the stream flush and the exit handlers, so the output is pushed out by hand.
    std::cout.flush();
    ::_exit(code);
  }
  ::close(fds[1]);
  output = drain(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Callers need WIFEXITED and WEXITSTATUS to decode this, which lets them tell a signal from an
  // exit code.
  return status;
}

}  // namespace vrt::test
