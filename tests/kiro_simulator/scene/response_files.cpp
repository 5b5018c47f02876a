/*
 * Builds synthetic spectral response tables in memory and writes them as two HDF5 files and one
 * text table. example() fills the fields from Gaussian curves, and a caller may change them before
 * write(), which flattens them as they then stand. The dataset methods join nested rows into one
 * row-major array and take the column extent from the first row, so the rows of one table must
 * have equal length.
 */
#include "response_files.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace vrt::test {

namespace {
// HDF5 signals failure by a negative status; throwing stops the test at the dataset named in what.
void check(herr_t status, const std::string& what) {
  if (status < 0) throw std::runtime_error("HDF5 fixture: " + what);
}
}  // namespace

void write_h5(const std::filesystem::path& path, const std::vector<H5Dataset>& sets) {
  const hid_t f = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  if (f < 0) throw std::runtime_error("HDF5 fixture: cannot create " + path.string());
  for (const auto& d : sets) {
    std::size_t pos = 1;
    // The search starts at 1 to skip the leading slash: "/blue/RSR" yields the group "/blue",
    // while "/wavelength" yields none. Parents come before children, as H5Gcreate2 with default
    // properties does not create missing parents.
    while ((pos = d.name.find('/', pos)) != std::string::npos) {
      const std::string g = d.name.substr(0, pos);
      // Datasets that share a group reach this point repeatedly, and creating an existing group
      // would fail.
      if (H5Lexists(f, g.c_str(), H5P_DEFAULT) <= 0) {
        const hid_t gid = H5Gcreate2(f, g.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        if (gid < 0) throw std::runtime_error("HDF5 fixture: group " + g);
        H5Gclose(gid);
      }
      ++pos;
    }
    const hid_t space = H5Screate_simple(static_cast<int>(d.dims.size()), d.dims.data(), nullptr);
    // This is the type on disk; the native types given to H5Dwrite describe the buffer, and HDF5
    // converts between them.
    const hid_t type = d.as_float ? H5T_IEEE_F32LE : H5T_IEEE_F64LE;
    const hid_t ds = H5Dcreate2(f, d.name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    if (ds < 0) throw std::runtime_error("HDF5 fixture: dataset " + d.name);
    // Without values the dataset still exists with its extents, but nothing is written to it.
    if (!d.values.empty()) {
      if (d.as_float) {
        std::vector<float> v(d.values.begin(), d.values.end());
        check(H5Dwrite(ds, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), d.name);
      } else {
        check(H5Dwrite(ds, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, d.values.data()),
              d.name);
      }
    }
    H5Dclose(ds);
    H5Sclose(space);
  }
  H5Fclose(f);
}

// The peak is 1, not the area. Half a width from the centre the exponent is -2.7726 * 0.25 =
// -0.6931, which gives 0.5. fwhm must not be zero.
double gaussian_response(double x, double centre, double fwhm) {
  return std::exp(-2.772588722239781 * (x - centre) * (x - centre) / (fwhm * fwhm));
}

ResponseFiles ResponseFiles::example(int nsamples, double step) {
  ResponseFiles r;
  const int nb[3] = {119, 163, 9};
  for (int g = 0; g < 3; ++g) {
    for (int k = 0; k < nb[g]; ++k) {
      double c = 0.0;
      double w = 0.0;
      if (g == 0) {
        c = 340.0 + k * (270.0 / 118.0);
        w = 5.0;
      } else if (g == 1) {
        c = 600.0 + k * (290.0 / 162.0);
        w = 5.0;
      } else {
        c = 940.0 + k * 165.0;
        w = 20.0;
      }
      // Rounding to float here makes the values in memory equal those read back from the 32-bit
      // file.
      r.centre[g].push_back(static_cast<float>(c));
      r.fwhm[g].push_back(static_cast<float>(w));
    }
  }
  // Sets the end centres exactly, whatever rounding the accumulated step leaves.
  r.centre[0].back() = 610.0f;
  r.centre[1].back() = 890.0f;
  for (int j = 0; j < nsamples; ++j) r.samples.push_back(static_cast<float>(300.0 + step * j));
  for (int g = 0; g < 3; ++g)
    for (int k = 0; k < nb[g]; ++k) {
      std::vector<double> row(static_cast<std::size_t>(nsamples));
      for (int j = 0; j < nsamples; ++j)
        row[static_cast<std::size_t>(j)] =
            gaussian_response(r.samples[static_cast<std::size_t>(j)], r.centre[g][static_cast<std::size_t>(k)],
                              r.fwhm[g][static_cast<std::size_t>(k)]);
      // Unlike the centres, responses stay in double precision and are rounded only when written.
      r.rsr[g].push_back(std::move(row));
    }
  for (int m = 0; m < 50; ++m) r.melu_centre.push_back(410.0 + 10.0 * m);
  for (int k = 0; k < 2001; ++k) r.melu_offset.push_back(-10.0 + 0.01 * k);
  for (int m = 0; m < 50; ++m) {
    std::vector<double> row;
    // The factor makes each row differ: the peak grows from 1 in row 0 to 1.049 in row 49.
    for (int k = 0; k < 2001; ++k)
      row.push_back(gaussian_response(r.melu_offset[static_cast<std::size_t>(k)], 0.0, 5.0) * (1.0 + 0.001 * m));
    r.melu_isrf.push_back(std::move(row));
  }
  const double c4[4] = {440.159, 549.465, 664.564, 865.283};
  const double w4[4] = {15.768, 9.426, 10.404, 40.148};
  for (int k = 0; k < 163; ++k) {
    const double wl = 400.0 + 5.0 * k;
    std::string line;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", wl);
    line += buf;
    for (int i = 0; i < 4; ++i) {
      double resp = gaussian_response(wl, c4[i], w4[i]);
      // Far from a band the value cycles through -1e-5, -2e-5 and -3e-5; row k = 4 gets -2e-5.
      if (resp < 1e-6) resp = -1.0e-5 * (1 + (k % 3));  // small negatives of the background
      std::snprintf(buf, sizeof buf, "%.9g", resp);
      // Mixed separators: commas on even rows, blanks on odd ones.
      line += (k % 2 == 0) ? "," : "  ";
      line += buf;
      std::snprintf(buf, sizeof buf, "%d", 900 + i);  // an unused column
      line += (k % 2 == 0) ? ", " : " ";
      line += buf;
    }
    line += (k % 2 == 0) ? ",-7.5" : " -7.5";  // the tenth value, unused
    r.tavo2_rows.push_back(line);
  }
  return r;
}

std::vector<H5Dataset> ResponseFiles::radiometer_datasets() const {
  const char* groups[3] = {"blue", "red", "SWIR"};
  std::vector<H5Dataset> sets;
  for (int g = 0; g < 3; ++g) {
    sets.push_back({std::string("/") + groups[g] + "/bandwidth", {fwhm[g].size()}, fwhm[g]});
    sets.push_back({std::string("/") + groups[g] + "/center_wavelength", {centre[g].size()}, centre[g]});
  }
  sets.push_back({"/blue/sampled_wavelength", {samples.size()}, samples});
  for (int g = 0; g < 3; ++g) {
    std::vector<double> flat;
    for (const auto& row : rsr[g]) flat.insert(flat.end(), row.begin(), row.end());
    // A group without rows gets the extents 0 x 0, which avoids reading a first row that does not
    // exist.
    sets.push_back({std::string("/") + groups[g] + "/RSR",
                    {rsr[g].size(), rsr[g].empty() ? 0 : rsr[g][0].size()}, flat});
  }
  return sets;
}

std::vector<H5Dataset> ResponseFiles::polarimeter_datasets() const {
  std::vector<double> flat;
  for (const auto& row : melu_isrf) flat.insert(flat.end(), row.begin(), row.end());
  // The false flag overrides the as_float default, so these are stored as doubles.
  return {{"/wavelength", {melu_centre.size()}, melu_centre, false},
          {"/delta_wavelength", {melu_offset.size()}, melu_offset, false},
          {"/isrf", {melu_isrf.size(), melu_isrf.empty() ? 0 : melu_isrf[0].size()}, flat, false}};
}

std::string ResponseFiles::tavo2_text() const {
  std::string s;
  for (int i = 0; i < 18; ++i) s += "# header line " + std::to_string(i + 1) + "\n";
  for (const auto& row : tavo2_rows) s += row + "\n";
  return s;
}

void ResponseFiles::write(const std::filesystem::path& dir) const {
  write_h5(dir / "KIRO_ZUL_L1B_LUT_RSR_baseline_1.1.1.nc", radiometer_datasets());
  write_h5(dir / "meluvix_isrf.nc", polarimeter_datasets());
  std::ofstream(dir / "TAVO2_RSR_Composite_v01b.csv") << tavo2_text();
}

}  // namespace vrt::test
