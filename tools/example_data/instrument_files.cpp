// Synthetic spectral response files of the three instruments, in the
// containers of the mission's files: Gaussian responses of peak 1 at
// plausible centres and widths.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "example_data.hpp"
#include "text_write.hpp"
#include "foundation/fatal.hpp"
#include "h5_write.hpp"

namespace vrt::example_data {

namespace {

namespace fs = std::filesystem;

constexpr int n_blue = 119, n_red = 163, n_swir = 9;
constexpr int n_samples = 20926;  // 300.0 nm + 0.1 nm j, j = 0 .. 20925
constexpr double swir_centre[n_swir] = {940, 1038, 1240, 1250, 1378, 1615, 1640, 2130, 2260};
constexpr double swir_fwhm[n_swir] = {45, 20, 20, 30, 15, 50, 40, 50, 40};
constexpr double four_ln2 = 2.772588722239781;

double gaussian(double offset, double fwhm) { return std::exp(-four_ln2 * offset * offset / (fwhm * fwhm)); }

}  // namespace

std::vector<float> zul_centres() {
  std::vector<float> c;
  for (int k = 0; k < n_blue; ++k) c.push_back(static_cast<float>(340 + 2 * k));
  for (int k = 0; k < n_red; ++k) c.push_back(static_cast<float>(566 + 2 * k));
  for (double w : swir_centre) c.push_back(static_cast<float>(w));
  return c;
}

std::vector<double> melu_centres() {
  std::vector<double> c;
  for (int k = 0; k < 50; ++k) c.push_back(380.0 + 10.0 * k);
  return c;
}

std::vector<double> tavo2_centres() { return {440.159, 549.465, 664.564, 865.283}; }

// Radiometer: groups blue, red and SWIR with per-band centres and widths,
// one sample-wavelength axis (in the blue group) shared by all bands, and
// one response row per band. Band dip_band has a narrow notch one nm above
// its centre that takes one interior sample below 1e-4; the sample before
// the window of band threshold_band holds exactly the single-precision 1e-4.
void write_zul_responses(const fs::path& file) {
  const std::vector<float> centres = zul_centres();
  std::vector<float> fwhm;
  for (int k = 0; k < n_blue; ++k) fwhm.push_back(5.0f);
  for (int k = 0; k < n_red; ++k) fwhm.push_back(5.5f);
  for (double w : swir_fwhm) fwhm.push_back(static_cast<float>(w));
  std::vector<float> samples(n_samples);
  for (int j = 0; j < n_samples; ++j) samples[j] = static_cast<float>(300.0 + 0.1 * j);

  auto response_row = [&](int band) {  // band 1-based
    std::vector<float> r(n_samples, 0.0f);
    const double c = centres[band - 1], w = fwhm[band - 1];
    for (int j = 0; j < n_samples; ++j) {
      double v = gaussian(samples[j] - c, w);
      if (band == dip_band) {
        const double d = (samples[j] - (c + 1.0)) / 0.12;
        v *= 1.0 - 0.99999 * std::exp(-d * d);
      }
      r[j] = v < 1e-7 ? 0.0f : static_cast<float>(v);
    }
    if (band == threshold_band) {
      int j1 = 0;
      while (j1 < n_samples && static_cast<double>(r[j1]) < static_cast<double>(1.0e-4f)) ++j1;
      if (j1 == 0 || j1 == n_samples) fatal_stop("example data: no window edge for the threshold band");
      r[j1 - 1] = 1.0e-4f;
    }
    return r;
  };

  H5NewFile f(file);
  text_attribute(f, "title", "Synthetic relative spectral responses of the hyperspectral radiometer (example data set)");
  struct Group {
    const char* name;
    int first, count;
  };
  const Group groups[3] = {{"blue", 1, n_blue}, {"red", n_blue + 1, n_red}, {"SWIR", n_blue + n_red + 1, n_swir}};
  for (const Group& g : groups) {
    H5NewGroup grp(f, g.name);
    const std::vector<float> bw(fwhm.begin() + (g.first - 1), fwhm.begin() + (g.first - 1 + g.count));
    const std::vector<float> cw(centres.begin() + (g.first - 1), centres.begin() + (g.first - 1 + g.count));
    write_floats(grp, "bandwidth", bw, {}, "nm");
    write_floats(grp, "center_wavelength", cw, {}, "nm");
    if (std::string(g.name) == "blue") write_floats(grp, "sampled_wavelength", samples, {}, "nm");
    H5NewDataset rsr(grp, "RSR", H5T_IEEE_F32LE, {hsize_t(g.count), hsize_t(n_samples)},
                     Storage{{1, hsize_t(n_samples)}, 4});
    rsr.text_attribute("units", "1");
    for (int b = 0; b < g.count; ++b) {
      const std::vector<float> row = response_row(g.first + b);
      rsr.write_block(H5T_NATIVE_FLOAT, {hsize_t(b), 0}, {1, hsize_t(n_samples)}, row.data());
    }
  }
}

// Polarimeter: 50 centres, 2001 offsets -10.00 .. 10.00 nm shared by all
// bands, Gaussian responses of FWHM 5 nm.
void write_melu_isrf(const fs::path& file) {
  const std::vector<double> centres = melu_centres();
  std::vector<double> offsets(2001), isrf(50 * 2001);
  for (int k = 0; k < 2001; ++k) offsets[k] = (k - 1000) / 100.0;
  for (int b = 0; b < 50; ++b)
    for (int k = 0; k < 2001; ++k) isrf[b * 2001 + k] = gaussian(offsets[k], 5.0);
  H5NewFile f(file);
  text_attribute(f, "title", "Synthetic instrument spectral response functions of the polarimeter (example data set)");
  write_doubles(f, "wavelength", centres, {}, "nm");
  write_doubles(f, "delta_wavelength", offsets, {}, "nm");
  write_doubles(f, "isrf", isrf, {50, 2001}, "1");
}

// TAVO2: 18 header lines, 163 rows of 10 values: wavelength 400 + 5k nm,
// then for each of the four bands its response and its uncertainty, and a
// last column with the sum of the four responses. A few wing values are
// small negatives (as measured responses carry from the dark subtraction);
// rows alternate comma and blank separators.
void write_tavo2_csv(const fs::path& file) {
  const std::vector<double> centre = tavo2_centres();
  const double fwhm[4] = {15.768, 9.426, 10.404, 40.148};
  std::ofstream out = open_text(file);
  const char* header[18] = {
      "# TAVO2 relative spectral response, composite of the four polarimeter bands",
      "# SYNTHETIC example data: Gaussian responses at the nominal centres and widths,",
      "# written by the project's example data generator (tools/example_data); not measured.",
      "# Band 1 centre 440.159 nm, FWHM 15.768 nm",
      "# Band 2 centre 549.465 nm, FWHM 9.426 nm",
      "# Band 3 centre 664.564 nm, FWHM 10.404 nm",
      "# Band 4 centre 865.283 nm, FWHM 40.148 nm",
      "# Responses are relative (peak 1); uncertainties are absolute.",
      "# Small negative values in the wings are kept as in a dark-subtracted measurement.",
      "# Separators: commas or blanks.",
      "#",
      "# Column 1: wavelength (nm)",
      "# Columns 2, 4, 6, 8: response of bands 1, 2, 3, 4",
      "# Columns 3, 5, 7, 9: uncertainty of bands 1, 2, 3, 4",
      "# Column 10: sum of the four responses",
      "#",
      "# 163 rows, 400 nm to 1210 nm by 5 nm",
      "wavelength,rsr_b1,unc_b1,rsr_b2,unc_b2,rsr_b3,unc_b3,rsr_b4,unc_b4,rsr_sum"};
  for (const char* h : header) out << h << '\n';
  char buf[64];
  for (int k = 0; k < 163; ++k) {
    const double lam = 400.0 + 5.0 * k;
    double v[10];
    v[0] = lam;
    double sum = 0.0;
    for (int b = 0; b < 4; ++b) {
      double r = gaussian(lam - centre[b], fwhm[b]);
      if (r < 1e-7) r = 0.0;
      if (r < 1e-3 && (k + 3 * b) % 17 == 0) r = -2.0e-4 * (1 + b);
      v[1 + 2 * b] = r;
      v[2 + 2 * b] = 0.002 + 0.01 * std::max(r, 0.0);
      sum += r;
    }
    v[9] = sum;
    const char* sep = k % 2 == 0 ? ", " : "  ";
    for (int i = 0; i < 10; ++i) {
      std::snprintf(buf, sizeof buf, i == 0 ? "%.1f" : "%.6e", v[i]);
      out << buf << (i < 9 ? sep : "\n");
    }
  }
  close_text(out, file);
}

}  // namespace vrt::example_data
