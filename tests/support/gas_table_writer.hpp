// Writes gas absorption tables in the layout the gas-table readers expect,
// for tests and benchmarks: "/wavelength_nm_grid", ("/nls_pert"), "/p_grid",
// "/vmrs_ref", "/t_ref", "/t_pert" as doubles and "/xsec" as 4-byte floats,
// pressure fastest, then wavelength, (mixing ratio,) temperature.
#pragma once

#include <hdf5.h>

#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vrt::test {

struct GasTableSpec {
  std::vector<double> wavelength;
  std::vector<double> nls_pert;  // empty: no mixing-ratio axis
  std::vector<double> p_grid, vmrs_ref, t_ref, t_pert;
  // Cross section of row (pressure p, wavelength l, mixing ratio v,
  // temperature t), 0-based indices.
  std::function<float(int p, int l, int v, int t)> xsec;
  bool flat = false;           // "/xsec" of rank 1 instead of the natural shape
  long chunk_rows = 0;         // > 0: chunked along the wavelength, with deflate
  std::set<std::string> omit;  // datasets left out
  long xsec_extra = 0;         // values added to the "/xsec" extent (wrong extent)
  bool xsec_int32 = false;     // "/xsec" stored as 32-bit integers (a wrong type)
};

inline void write_double_dataset(hid_t file, const std::string& name, const std::vector<double>& v) {
  const hsize_t n = v.size();
  const hid_t space = H5Screate_simple(1, &n, nullptr);
  const hid_t d = H5Dcreate2(file, name.c_str(), H5T_IEEE_F64LE, space, H5P_DEFAULT, H5P_DEFAULT,
                             H5P_DEFAULT);
  if (d < 0 || H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()) < 0)
    throw std::runtime_error("cannot write " + name);
  H5Dclose(d);
  H5Sclose(space);
}

inline void write_gas_table(const std::filesystem::path& path, const GasTableSpec& s) {
  std::filesystem::create_directories(path.parent_path());
  const hid_t f = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  if (f < 0) throw std::runtime_error("cannot create " + path.string());
  auto put = [&](const std::string& name, const std::vector<double>& v) {
    if (!s.omit.count(name)) write_double_dataset(f, name, v);
  };
  put("/wavelength_nm_grid", s.wavelength);
  if (!s.nls_pert.empty()) put("/nls_pert", s.nls_pert);
  put("/p_grid", s.p_grid);
  put("/vmrs_ref", s.vmrs_ref);
  put("/t_ref", s.t_ref);
  put("/t_pert", s.t_pert);
  if (!s.omit.count("/xsec")) {
    const hsize_t np = s.p_grid.size(), nl = s.wavelength.size(),
                  nv = s.nls_pert.empty() ? 1 : s.nls_pert.size(), nt = s.t_pert.size();
    std::vector<hsize_t> dims;
    if (s.flat)
      dims = {np * nl * nv * nt + static_cast<hsize_t>(s.xsec_extra)};
    else if (s.nls_pert.empty())
      dims = {nt, nl + static_cast<hsize_t>(s.xsec_extra), np};
    else
      dims = {nt, nv, nl + static_cast<hsize_t>(s.xsec_extra), np};
    const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    if (s.chunk_rows > 0) {
      std::vector<hsize_t> chunk(dims.size(), 1);
      if (s.flat) {
        chunk[0] = static_cast<hsize_t>(s.chunk_rows) * np;
        if (chunk[0] > dims[0]) chunk[0] = dims[0];
      } else {
        chunk[dims.size() - 1] = np;
        chunk[dims.size() - 2] = std::min<hsize_t>(static_cast<hsize_t>(s.chunk_rows), dims[dims.size() - 2]);
      }
      H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data());
      H5Pset_deflate(dcpl, 4);
    }
    const hid_t d = H5Dcreate2(f, "/xsec", s.xsec_int32 ? H5T_STD_I32LE : H5T_IEEE_F32LE, space,
                               H5P_DEFAULT, dcpl, H5P_DEFAULT);
    if (d < 0) throw std::runtime_error("cannot create /xsec");
    // Written one temperature (and mixing-ratio) plane at a time.
    const hsize_t nlx = s.flat ? nl : nl + static_cast<hsize_t>(s.xsec_extra);
    std::vector<float> plane(static_cast<std::size_t>(nlx * np), 0.0f);
    for (hsize_t t = 0; t < nt; ++t)
      for (hsize_t v = 0; v < nv; ++v) {
        for (hsize_t l = 0; l < nlx; ++l)
          for (hsize_t p = 0; p < np; ++p)
            plane[l * np + p] = l < nl ? s.xsec(static_cast<int>(p), static_cast<int>(l),
                                                static_cast<int>(v), static_cast<int>(t))
                                       : 0.0f;
        const hid_t fs = H5Dget_space(d);
        std::vector<hsize_t> start(dims.size(), 0), count = dims;
        if (s.flat) {
          start[0] = ((t * nv + v) * nl) * np;
          count[0] = nl * np;
        } else if (s.nls_pert.empty()) {
          start = {t, 0, 0};
          count = {1, nlx, np};
        } else {
          start = {t, v, 0, 0};
          count = {1, 1, nlx, np};
        }
        hsize_t n = s.flat ? nl * np : nlx * np;
        H5Sselect_hyperslab(fs, H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr);
        const hid_t ms = H5Screate_simple(1, &n, nullptr);
        if (H5Dwrite(d, H5T_NATIVE_FLOAT, ms, fs, H5P_DEFAULT, plane.data()) < 0)
          throw std::runtime_error("cannot write /xsec");
        H5Sclose(ms);
        H5Sclose(fs);
      }
    if (s.flat && s.xsec_extra > 0) {
      // The extra values stay at the fill value 0.
    }
    H5Dclose(d);
    H5Pclose(dcpl);
    H5Sclose(space);
  }
  H5Fclose(f);
}

}  // namespace vrt::test
