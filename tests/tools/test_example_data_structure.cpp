// The generated example data set, file by file: the containers (groups,
// dataset names, types, ranks and extents) and text layouts (header lines,
// records per line) that the simulator's readers take, the consistency
// between the files (band centres, angle grids, O2 segment grids), the
// physics the values must obey (Mueller-matrix bounds and the normalisation
// of the aerosol phase matrices, response widths equal to the stated
// bandwidths, the UV shape joining the phytoplankton table), the copies of
// the real tables, and the determinism of the generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "example_data.hpp"
#include "example_data_files.hpp"
#include "foundation/numutil.hpp"
#include "surface/snow_brdf.hpp"
#include "test_support.hpp"

using namespace example_files;
namespace fs = std::filesystem;

namespace {

const fs::path& aux() {
  static const fs::path p = data_dir() / "aux";
  return p;
}
const fs::path& gas() {
  static const fs::path p = data_dir() / "gas";
  return p;
}

// Equal neighbours fail in either direction, so {1, 2, 2} is not ascending. Written as negated
// comparisons, the test also fails on a NaN. Vectors of no or one element pass.
bool strictly_monotonic(const std::vector<double>& v, bool ascending) {
  for (std::size_t i = 1; i < v.size(); ++i)
    if (ascending ? !(v[i] > v[i - 1]) : !(v[i] < v[i - 1])) return false;
  return true;
}

// A file that cannot be opened gives an empty string, not an error, so a caller for whom that
// matters must check for it.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Integral of y over x by trapezoids.
double trapezoid(const std::vector<double>& x, const std::vector<double>& y) {
  double s = 0.0;
  // The sum is signed: with x descending each width is negative and the result changes sign. The
  // aerosol test integrates over mu from 1 down to -1 and corrects this with its factor -0.5.
  for (std::size_t i = 1; i < x.size(); ++i) s += 0.5 * (y[i] + y[i - 1]) * (x[i] - x[i - 1]);
  return s;
}

// Equal to sqrt(pi / (4 ln 2)); a width of 5 gives an area of about 5.32.
constexpr double gaussian_area = 1.0644670194312262;  // integral of a peak-1 Gaussian per unit FWHM

}  // namespace

// ------------------------------------------------------------ gas tables

TEST(ExampleDataStructure, GasTablesHaveTheContainersOfTheReaders) {
  // vmr_axis marks a table with the additional nls_pert dimension of three points and 17 instead
  // of 35 pressures. lo and hi are the exact end wavelengths, whichever way the grid runs.
  struct Case {
    const char* file;
    bool vmr_axis;
    double lo, hi;
    bool descending;  // required for O2 only
  };
  // The O2 rows must stay in order from long to short wavelength, since their grids are appended
  // one after another and the joined grid is checked for strict descent: 1603 to 1551, then 1308
  // to 1237, down to 627.
  const Case cases[] = {
      {"H2O/HITRAN2020/KIRO_H2O_Abs_396to2300_Single_LUT2020.h5", true, 396, 2300, false},
      {"CO2/HITRAN2020/KIRO_CO2_Abs_781to2300_Single_LUT2020.h5", false, 781, 2300, false},
      {"CH4/HITRAN2020/KIRO_CH4_Abs_1084to2300_Single_LUT2020.h5", false, 1084, 2300, false},
      {"O2/HITRAN2020/KIRO_O2_Abs_1551to1603_Single_LUT2020.h5", false, 1551, 1603, true},
      {"O2/HITRAN2020/KIRO_O2_Abs_1237to1308_Single_LUT2020.h5", false, 1237, 1308, true},
      {"O2/HITRAN2020/KIRO_O2_Abs_1053to1084_Single_LUT2020.h5", false, 1053, 1084, true},
      {"O2/HITRAN2020/KIRO_O2_Abs_859to872_Single_LUT2020.h5", false, 859, 872, true},
      {"O2/HITRAN2020/KIRO_O2_Abs_758to780_Single_LUT2020.h5", false, 758, 780, true},
      {"O2/HITRAN2020/KIRO_O2_Abs_686to700_Single_LUT2020.h5", false, 686, 700, true},
      {"O2/HITRAN2020/KIRO_O2_Abs_627to637_Single_LUT2020.h5", false, 627, 637, true}};
  // Filled by the O2 cases over the whole loop: the joined wavelength grid, and the first
  // segment's pressure and temperature grids as the reference for the six that follow.
  std::vector<double> o2_grid, o2_p, o2_tref, o2_tpert;
  double total_bytes = 0.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = gas() / c.file;
    total_bytes += static_cast<double>(fs::file_size(path));
    H5In f(path);
    ASSERT_TRUE(f.ok());
    // extents() returns an empty vector for a dataset that does not exist; at(0) then throws and
    // ends the test, where plain indexing would read outside the vector.
    const hsize_t nl = f.extents("wavelength_nm_grid", H5T_FLOAT, 8).at(0);
    const hsize_t np = f.extents("p_grid", H5T_FLOAT, 8).at(0);
    const hsize_t nt = f.extents("t_pert", H5T_FLOAT, 8).at(0);
    EXPECT_EQ(np, c.vmr_axis ? 17u : 35u);
    EXPECT_EQ(nt, 9u);
    EXPECT_GE(nl, 300u);
    const auto wl = f.read_f64("wavelength_nm_grid", {nl});
    const auto p = f.read_f64("p_grid", {np});
    const auto vref = f.read_f64("vmrs_ref", {np});
    const auto tref = f.read_f64("t_ref", {np});
    const auto tpert = f.read_f64("t_pert", {nt});
    ASSERT_EQ(wl.size(), nl);
    // The direction is taken from the two ends, so a gas other than O2 may be stored either way as
    // long as it never turns.
    const bool asc = wl.back() > wl.front();
    EXPECT_TRUE(strictly_monotonic(wl, asc));
    if (c.descending) {
      EXPECT_FALSE(asc);
    }
    EXPECT_EQ(std::min(wl.front(), wl.back()), c.lo);
    EXPECT_EQ(std::max(wl.front(), wl.back()), c.hi);
    EXPECT_TRUE(strictly_monotonic(p, true));
    EXPECT_TRUE(strictly_monotonic(tpert, true));
    for (std::size_t k = 0; k < np; ++k) {
      EXPECT_GT(vref[k], 0.0);
      // t_pert ascends, so its first and last entries give the extreme sums at each level; two
      // comparisons cover all nine perturbations.
      EXPECT_GT(tref[k] + tpert.front(), 100.0);
      EXPECT_LT(tref[k] + tpert.back(), 500.0);
    }
    EXPECT_EQ(f.has("nls_pert"), c.vmr_axis);
    // The extents are built slowest dimension first, and the order of the appends is the layout
    // being checked: {9, nl, 35} without the nls_pert axis and {9, 3, nl, 17} with it. Pressure
    // varies fastest.
    std::vector<hsize_t> dims = {nt};
    if (c.vmr_axis) {
      const auto npert = f.read_f64("nls_pert", {3});
      EXPECT_TRUE(strictly_monotonic(npert, true));
      dims.push_back(3);
    }
    dims.push_back(nl);
    dims.push_back(np);
    const auto xs = f.read_f32("xsec", dims);
    // read_f32() gives an empty vector when the extents differ, and the statistics below would
    // then describe nothing.
    ASSERT_FALSE(xs.empty());
    // A few tiny negatives, everything else finite, non-negative and below
    // any physical cross section.
    std::size_t negative = 0;
    double largest = 0.0;
    for (double v : xs) {
      ASSERT_TRUE(std::isfinite(v));
      if (v < 0.0) {
        ++negative;
        EXPECT_GT(v, -1e-30);
      }
      largest = std::max(largest, v);
    }
    // Some negatives have to be present, so that the set exercises a reader's handling of them.
    // xs.size() / nl is the number of values at one wavelength, 9 * 35 = 315 or 9 * 3 * 17 = 459,
    // which caps the negatives at 945 or 1377.
    EXPECT_GT(negative, 0u);
    EXPECT_LE(negative, 3u * xs.size() / nl);
    EXPECT_GT(largest, 1e-32);
    EXPECT_LT(largest, 1e-18);
    if (c.descending) {
      o2_grid.insert(o2_grid.end(), wl.begin(), wl.end());
      if (o2_p.empty()) {
        o2_p = p;
        o2_tref = tref;
        o2_tpert = tpert;
      } else {  // the seven segment files share their grids bit for bit
        EXPECT_EQ(p, o2_p);
        EXPECT_EQ(tref, o2_tref);
        EXPECT_EQ(tpert, o2_tpert);
      }
    }
  }
  // Segments stored long to short give one monotonic O2 grid.
  EXPECT_TRUE(strictly_monotonic(o2_grid, false));
  // The small set: about 20 MB in all.
  EXPECT_GT(total_bytes, 10e6);
  EXPECT_LT(total_bytes, 30e6);
}

// ------------------------------------------------------- response files

TEST(ExampleDataStructure, RadiometerResponsesMatchTheirCentresAndWidths) {
  H5In f(aux() / "KIRO_ZUL_L1B_LUT_RSR_baseline_1.1.1.nc");
  ASSERT_TRUE(f.ok());
  // The sample axis is stored once, in the blue group, and serves the responses of all three
  // groups; the check below that red has none fixes that layout.
  const auto samples = f.read_f32("/blue/sampled_wavelength", {20926});
  ASSERT_EQ(samples.size(), 20926u);
  EXPECT_TRUE(strictly_monotonic(samples, true));
  EXPECT_FALSE(f.has("/red/sampled_wavelength"));
  // first is the running number, from 1, of the group's first band. The groups follow on without a
  // gap: 1 + 119 = 120, 120 + 163 = 283, and the last SWIR band is 291.
  struct Group {
    const char* name;
    hsize_t n;
    int first;
  };
  const Group groups[] = {{"blue", 119, 1}, {"red", 163, 120}, {"SWIR", 9, 283}};
  // The responses are stored as 4-byte floats and widened to double on reading. The threshold
  // takes the same path, because the double 1.0e-4 differs from the widened float and the equality
  // test further down could then never hold.
  const double threshold = static_cast<double>(1.0e-4f);
  std::vector<double> all_centres;
  bool dip_seen = false, equality_seen = false;
  for (const Group& g : groups) {
    SCOPED_TRACE(g.name);
    EXPECT_TRUE(f.is_group(std::string("/") + g.name));
    const auto bw = f.read_f32(std::string("/") + g.name + "/bandwidth", {g.n});
    const auto cw = f.read_f32(std::string("/") + g.name + "/center_wavelength", {g.n});
    const auto rsr = f.read_f32(std::string("/") + g.name + "/RSR", {g.n, 20926});
    ASSERT_EQ(rsr.size(), g.n * 20926);
    EXPECT_TRUE(strictly_monotonic(cw, true));
    all_centres.insert(all_centres.end(), cw.begin(), cw.end());
    for (hsize_t b = 0; b < g.n; ++b) {
      const int band = g.first + static_cast<int>(b);
      SCOPED_TRACE(band);
      // Row b of the {bands, samples} array, with the samples varying fastest.
      const std::vector<double> r(rsr.begin() + b * 20926, rsr.begin() + (b + 1) * 20926);
      EXPECT_EQ(r.front(), 0.0);
      EXPECT_EQ(r.back(), 0.0);
      EXPECT_LE(*std::max_element(r.begin(), r.end()), 1.0);
      EXPECT_GE(*std::min_element(r.begin(), r.end()), 0.0);
      const auto peak = std::max_element(r.begin(), r.end()) - r.begin();
      EXPECT_NEAR(samples[peak], cw[b], 0.051);
      // A Gaussian of the stated FWHM (the notch of the dip band removes a
      // few per cent of its area).
      EXPECT_NEAR(trapezoid(samples, r) / (gaussian_area * bw[b]), 1.0, band == vrt::example_data::dip_band ? 0.05 : 0.01);
      // j1 and j2 become the first and last samples that reach the threshold, and a dip is a lower
      // sample between them. With responses of 0, 2, 0.5, 3 and 0 thresholds, j1 = 1, j2 = 3 and
      // sample 2 is the dip.
      long j1 = -1, j2 = -1;
      for (long j = 0; j < 20926; ++j)
        if (r[j] >= threshold) {
          if (j1 < 0) j1 = j;
          j2 = j;
        }
      // Must stop the test here: with j1 still -1, r[j1] below would index before the start.
      ASSERT_GE(j1, 0) << "band without a response window";
      bool dip = false;
      for (long j = j1; j <= j2; ++j) dip = dip || r[j] < threshold;
      EXPECT_EQ(dip, band == vrt::example_data::dip_band);
      dip_seen = dip_seen || dip;
      // The window of one particular band opens on a sample exactly equal to the threshold, which
      // tells a reader comparing with >= from one comparing with >. No other band may open that
      // way.
      if (r[j1] == threshold) {
        EXPECT_EQ(band, vrt::example_data::threshold_band);
        equality_seen = true;
      }
    }
  }
  // The comparisons inside the loop for the threshold band run only if an equality turns up, so
  // the flags confirm that both special cases really occurred.
  EXPECT_TRUE(dip_seen);
  EXPECT_TRUE(equality_seen);
  // The 5-nm simulation grid from the first blue to the last red centre.
  ASSERT_EQ(all_centres.size(), 291u);
  // Index 281 is the last red band, 119 + 163 - 1. The cast truncates, so 112 grid points stand
  // for a span of at least 550 and less than 555 nm.
  EXPECT_EQ(static_cast<int>((all_centres[281] - all_centres[0]) / 5.0 + 2.0), 112);
}

// One offset axis of 2001 points, from -10 to 10 with 0 at index 1000, serves all 50 bands. Each
// response must peak at 1 there.
TEST(ExampleDataStructure, PolarimeterResponsesShareTheirOffsets) {
  H5In f(aux() / "meluvix_isrf.nc");
  ASSERT_TRUE(f.ok());
  const auto wl = f.read_f64("/wavelength", {50});
  const auto off = f.read_f64("/delta_wavelength", {2001});
  const auto isrf = f.read_f64("/isrf", {50, 2001});
  ASSERT_EQ(isrf.size(), 50u * 2001u);
  EXPECT_TRUE(strictly_monotonic(wl, true));
  EXPECT_TRUE(strictly_monotonic(off, true));
  EXPECT_DOUBLE_EQ(off.front(), -10.0);
  EXPECT_DOUBLE_EQ(off.back(), 10.0);
  EXPECT_DOUBLE_EQ(off[1000], 0.0);
  for (int b = 0; b < 50; ++b) {
    const std::vector<double> r(isrf.begin() + b * 2001, isrf.begin() + (b + 1) * 2001);
    EXPECT_DOUBLE_EQ(r[1000], 1.0);
    // A Gaussian 5 nm wide at half maximum has a standard deviation of about 2.12 nm, so the axis
    // ends lie some 4.7 deviations out and the tails cut off are far below the tolerance of 1e-3.
    EXPECT_NEAR(trapezoid(off, r) / (gaussian_area * 5.0), 1.0, 1e-3) << b;
  }
}

TEST(ExampleDataStructure, TavoTableHasItsHeaderAndTenValuesPerRow) {
  const auto lines = lines_of(aux() / "TAVO2_RSR_Composite_v01b.csv");
  ASSERT_EQ(lines.size(), 18u + 163u);
  // numbers_of() is empty as soon as one token is not a number, so this fails if a header line
  // could be mistaken for a data row.
  for (int i = 0; i < 18; ++i) EXPECT_TRUE(numbers_of(lines[i]).empty()) << "header line " << i + 1;
  const double centre[4] = {440.159, 549.465, 664.564, 865.283};
  std::vector<double> wl;
  // Column 0 is the wavelength and the response of band b is in column 1 + 2b, that is 1, 3, 5 and
  // 7. A band without a positive value keeps best_wl at 0 and fails the comparison with its
  // centre.
  double best[4] = {0, 0, 0, 0}, best_wl[4] = {0, 0, 0, 0};
  int negatives = 0;
  bool commas = false, blanks_only = false;
  for (int k = 0; k < 163; ++k) {
    const std::string& line = lines[18 + k];
    const auto v = numbers_of(line);
    ASSERT_EQ(v.size(), 10u) << "row " << k + 1;
    wl.push_back(v[0]);
    commas = commas || line.find(',') != std::string::npos;
    blanks_only = blanks_only || line.find(',') == std::string::npos;
    for (int b = 0; b < 4; ++b) {
      if (v[1 + 2 * b] < 0.0) ++negatives;
      if (v[1 + 2 * b] > best[b]) {
        best[b] = v[1 + 2 * b];
        best_wl[b] = v[0];
      }
    }
  }
  EXPECT_TRUE(strictly_monotonic(wl, true));
  EXPECT_LE(wl.front(), centre[0] - 40.0);
  EXPECT_GE(wl.back(), centre[3] + 80.0);
  for (int b = 0; b < 4; ++b) EXPECT_LE(std::abs(best_wl[b] - centre[b]), 2.5) << b;
  EXPECT_GT(negatives, 0);
  // The table has to mix both separators, with at least one row containing a comma and at least
  // one without, so that a reader must cope with either.
  EXPECT_TRUE(commas && blanks_only);
}

// ---------------------------------------------------- aerosol optics files

TEST(ExampleDataStructure, AerosolFilesAreRealisableAndNormalised) {
  // The last wavelengths are taken from the response files themselves, so the aerosol files are
  // compared with what the set really contains. Only the TAVO value is written out below.
  std::vector<double> zul_last, melu_last;
  {
    H5In z(aux() / "KIRO_ZUL_L1B_LUT_RSR_baseline_1.1.1.nc");
    zul_last = z.read_f32("/SWIR/center_wavelength", {9});
    H5In m(aux() / "meluvix_isrf.nc");
    melu_last = m.read_f64("/wavelength", {50});
  }
  std::vector<double> angles_first;
  for (const char* name : {"component1.h5", "component2.h5", "component2_nonspherical.h5"}) {
    SCOPED_TRACE(name);
    // Matches component2_nonspherical.h5 alone. The flag chooses between the sphere identities and
    // the check that they are broken.
    const bool spherical = std::string(name).find("non") == std::string::npos;
    H5In f(data_dir() / "aerosol" / name);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f.extents("NUM_SCAT_ANG", H5T_INTEGER, 4), std::vector<hsize_t>{1});
    int n = 0;
    {
      // Read with a direct call because H5In::read() accepts floating-point datasets only. The
      // type and extent were compared just before, so the single int has room for the value.
      const hid_t ds = H5Dopen2(f.id(), "NUM_SCAT_ANG", H5P_DEFAULT);
      ASSERT_GE(H5Dread(ds, H5T_NATIVE_INT, H5S_ALL, H5S_ALL, H5P_DEFAULT, &n), 0);
      H5Dclose(ds);
    }
    ASSERT_GE(n, 3);
    ASSERT_LE(n, 4200);
    double nd = 0.0;
    for (const char* s : {"Ndf", "Ndc", "NdD", "Rf", "Rc", "RD", "Vf", "Vc", "VD"}) {
      const auto v = f.read_f32(std::string("Aerosol_") + s, {1});
      ASSERT_EQ(v.size(), 1u);
      EXPECT_GE(v[0], 0.0) << s;
      // Picks Ndf, Ndc and NdD, the three names starting with N, whose sum must be 1.
      if (s[0] == 'N') nd += v[0];
    }
    EXPECT_NEAR(nd, 1.0, 1e-6);
    const auto ang = f.read_f32("Aerosol_Phmxmie_Scatang", {hsize_t(n)});
    ASSERT_EQ(ang.size(), std::size_t(n));
    EXPECT_EQ(ang.front(), 0.0);
    EXPECT_EQ(ang.back(), 180.0);
    EXPECT_TRUE(strictly_monotonic(ang, true));
    if (angles_first.empty()) angles_first = ang;
    EXPECT_EQ(ang, angles_first);  // one angle grid for every component
    struct Set {
      const char* sfx;
      hsize_t nb;
      double last;
    };
    // The 291 ZUL bands are the 119 blue, 163 red and 9 SWIR ones together, so the last wavelength
    // of that set is the last SWIR centre.
    const Set sets[] = {{"ZUL", 291, zul_last.back()}, {"MELU", 50, melu_last.back()}, {"TAVO", 4, 865.283}};
    std::vector<double> mu(n);
    for (int k = 0; k < n; ++k) mu[k] = std::cos(ang[k] * 0.017453292519943295);
    for (const Set& s : sets) {
      SCOPED_TRACE(s.sfx);
      const std::string x = s.sfx;
      const auto wl = f.read_f32("WaveLength_" + x, {s.nb});
      ASSERT_EQ(wl.size(), s.nb);
      EXPECT_LE(std::abs(wl.back() - s.last), static_cast<double>(1.0e-4f));
      const auto cext = f.read_f32("Aerosol_Cext_" + x, {s.nb});
      const auto cscat = f.read_f32("Aerosol_Cscat_" + x, {s.nb});
      for (const char* m : {"Mrf", "Mrc", "MrD"})
        for (double v : f.read_f32("Aerosol_" + std::string(m) + "_" + x, {s.nb})) EXPECT_TRUE(v > 1.3 && v < 1.7);
      for (const char* m : {"Mif", "Mic", "MiD"})
        for (double v : f.read_f32("Aerosol_" + std::string(m) + "_" + x, {s.nb})) EXPECT_TRUE(v >= 0.0 && v < 0.1);
      for (hsize_t b = 0; b < s.nb; ++b) {
        EXPECT_GT(cscat[b], 0.0);
        EXPECT_LE(cscat[b], cext[b]);
      }
      const auto ph = f.read_f32("Aerosol_Phmxmie_" + x, {6, hsize_t(n), s.nb});
      ASSERT_EQ(ph.size(), 6 * n * s.nb);
      // The element varies slowest and the wavelength fastest. With 4 bands, el(0, 2, 3) is entry
      // 2 * 4 + 3 = 11, and el(1, 0, 0) is entry 4n. Elements 4 and 5 are a12 and a34, after the
      // four diagonal ones.
      auto el = [&](int e, int k, hsize_t b) { return ph[(static_cast<std::size_t>(e) * n + k) * s.nb + b]; };
      for (hsize_t b = 0; b < s.nb; ++b) {
        std::vector<double> p11(n), p11mu(n);
        for (int k = 0; k < n; ++k) {
          const double a11 = el(0, k, b), a22 = el(1, k, b), a33 = el(2, k, b), a44 = el(3, k, b),
                       a12 = el(4, k, b), a34 = el(5, k, b);
          p11[k] = a11;
          p11mu[k] = a11 * mu[k];
          ASSERT_GT(a11, 0.0);
          // Bounds of a realisable scattering matrix (1e-6 relative for the
          // float rounding).
          const double tol = 1e-6 * a11;
          EXPECT_LE(std::abs(a22), a11 + tol);
          EXPECT_LE(std::abs(a33), a11 + tol);
          EXPECT_LE(std::abs(a44), a11 + tol);
          EXPECT_LE(std::abs(a12), a11 + tol);
          // For a single homogeneous sphere both sides are equal, so rounding to float alone could
          // tip the comparison. The slack 4 * tol * a11 is 4e-6 of a11 squared.
          EXPECT_GE((a11 + a22) * (a11 + a22) - 4 * a12 * a12 + 4 * tol * a11,
                    (a33 + a44) * (a33 + a44) + 4 * a34 * a34);
          if (spherical) {
            EXPECT_EQ(a22, a11);
            EXPECT_EQ(a33, a44);
          }
          if (k == 0 || k == n - 1) {  // exact forward and backward scattering
            EXPECT_LE(std::abs(a12), tol);
            EXPECT_LE(std::abs(a34), tol);
          }
        }
        // Average over the sphere 1 (mu descends with the angle).
        EXPECT_NEAR(-0.5 * trapezoid(mu, p11), 1.0, 2e-3) << b;
        // The mean cosine of the scattering angle, valid as such because p11 averages to 1 over
        // the sphere. Isotropic scattering would give 0 and purely forward scattering 1.
        const double g = -0.5 * trapezoid(mu, p11mu);
        EXPECT_TRUE(g > 0.3 && g < 0.9) << g;
        // Straight back, the two identities that hold for spheres, a22 = a11 and a33 = a44, must
        // be clearly broken, or the non-spherical file would test nothing that the spherical ones
        // do not.
        if (!spherical) {
          EXPECT_LT(el(1, n - 1, b), 0.8 * el(0, n - 1, b));
          EXPECT_NE(el(2, n - 1, b), el(3, n - 1, b));
        }
      }
    }
  }
}

// ---------------------------------------------------------- text tables

TEST(ExampleDataStructure, UvPhytoplanktonShapeJoinsTheBuiltInTable) {
  const auto lines = lines_of(aux() / "ap_UV_biosope.dat");
  // Five header lines, then 226 rows: 300 to 750 nm in steps of 2. Row k therefore lies at 300 +
  // 2k nm, which is the rule behind the indices 50 (400 nm) and 70 (440 nm) below.
  ASSERT_EQ(lines.size(), 5u + 226u);
  EXPECT_NE(lines[0].find("SYNTHETIC"), std::string::npos);
  std::vector<double> wl, u;
  for (int k = 0; k < 226; ++k) {
    const auto v = numbers_of(lines[5 + k]);
    ASSERT_EQ(v.size(), 4u) << k;
    wl.push_back(v[0]);
    u.push_back(v[2]);
    EXPECT_GT(v[2], 0.0);
  }
  EXPECT_EQ(wl.front(), 300.0);
  EXPECT_EQ(wl.back(), 750.0);
  EXPECT_TRUE(strictly_monotonic(wl, true));
  EXPECT_NEAR(u[70], 1.0, 1e-6);  // 440 nm
  // From 400 to 700 nm the shape is the table's A / A(440).
  std::vector<double> a;
  for (const auto& line : lines_of(repo_data() / "phytoplankton_absorption_table.txt")) {
    const auto v = numbers_of(line);
    // Rows of the table have exactly three numbers; lines of text give none and drop out. The
    // count of 151 below confirms that 400 to 700 nm by 2 was collected.
    if (v.size() == 3) a.push_back(v[1]);
  }
  ASSERT_EQ(a.size(), 151u);
  // a[20] is the value at 440 nm, so i = 20 compares u[70] with 1. The tolerance has a relative
  // part and a small absolute one for the least values.
  for (int i = 0; i < 151; ++i) EXPECT_NEAR(u[50 + i], a[i] / a[20], 2e-6 * u[50 + i] + 1e-7) << wl[50 + i];
  // A smooth join: the step into 400 nm is like its neighbours'.
  EXPECT_LT(std::abs(u[50] - u[49]), 2.0 * std::abs(u[51] - u[50]) + 1e-6);
}

TEST(ExampleDataStructure, LandSpectraCountTheirRows) {
  for (const char* name : {"land_reflectance_vegetation.txt", "land_reflectance_flat.txt"}) {
    SCOPED_TRACE(name);
    const auto lines = lines_of(data_dir() / "land" / name);
    ASSERT_GE(lines.size(), 3u);
    const auto count = numbers_of(lines[0]);
    ASSERT_EQ(count.size(), 1u);
    // The first line states the number of rows that follow. It has to agree with the file's
    // length, since a reader that trusts it would otherwise stop early or run past the end.
    ASSERT_EQ(static_cast<std::size_t>(count[0]), lines.size() - 1);
    std::vector<double> wl, fiso;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const auto v = numbers_of(lines[i]);
      ASSERT_EQ(v.size(), 5u);
      wl.push_back(v[0]);
      fiso.push_back(v[1]);
      for (int c = 1; c <= 3; ++c) EXPECT_TRUE(v[c] >= 0.0 && v[c] <= 1.0);
    }
    EXPECT_TRUE(strictly_monotonic(wl, true));
    EXPECT_LE(wl.front(), 300.0);
    EXPECT_GE(wl.back(), 2335.0);
    // Looks a wavelength up by exact equality, so the values passed must be rows of the table.
    auto at = [&](double w) { return fiso[std::find(wl.begin(), wl.end(), w) - wl.begin()]; };
    if (std::string(name).find("flat") != std::string::npos) {
      for (double v : fiso) EXPECT_EQ(v, 0.3);
    } else {
      EXPECT_GT(at(800.0), 3.0 * at(670.0));  // the red edge
      EXPECT_GT(at(550.0), at(670.0));        // green above red
      EXPECT_LT(at(1450.0), at(1250.0));      // liquid-water dip
    }
  }
}

// The snow tables: the snow reader takes them, their albedo is that of the
// snow spectra, high in the visible with the ice bands beyond, and the
// anisotropy factor N of the law they feed stays plausible wherever the law
// uses them: 1 under a sun higher than 51.6 degrees, within 0.4 to 1.6
// elsewhere, departing from 1 by tenths somewhere, and weighted by the
// cosine over the hemisphere of views it averages to 1 within 2 %, so that
// the ground reflects its albedo.
TEST(ExampleDataStructure, SnowTablesFeedAPlausibleSnowLaw) {
  // Declared outside the assertion because the macro runs its statement in a block of its own, and
  // the tables are needed until the end of the test.
  std::unique_ptr<const snowbrdf::SnowTables> tables;
  ASSERT_NO_THROW(tables = std::make_unique<const snowbrdf::SnowTables>(
                      snowbrdf::snow_brdf_dir(data_dir() / "aux")));
  // These arrays count from 1, so the loops run up to and including extent(1).
  const auto& w = tables->wave_snowbrdf_nm;
  const auto& a = tables->snow_albedo;
  auto albedo_at = [&](double nm) {
    for (long k = 1; k <= w.extent(1); ++k)
      if (w(k) == nm) return a(k);
    ADD_FAILURE() << "no albedo row at " << nm << " nm";
    return 0.0;
  };
  for (long k = 1; k <= w.extent(1); ++k) {
    EXPECT_GT(a(k), 0.0);
    EXPECT_LE(a(k), 1.0);
    if (w(k) <= 700.0) {
      EXPECT_GT(a(k), 0.95) << w(k);
    }
  }
  EXPECT_GT(albedo_at(1100.0), albedo_at(1250.0));
  EXPECT_LT(albedo_at(1500.0), 0.1);
  EXPECT_GT(albedo_at(1800.0), albedo_at(1500.0));
  EXPECT_LT(albedo_at(2000.0), albedo_at(1800.0));
  // The snow spectra's fiso (by 10 nm) at the table's wavelengths (by 25).
  const auto lines = lines_of(data_dir() / "land" / "land_reflectance_snow.txt");
  int matched = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto v = numbers_of(lines[i]);
    ASSERT_EQ(v.size(), 5u);
    // Keeps the rows that both tables share: 360 leaves a remainder of 10 and is skipped, while
    // 400 leaves 0. The second condition is needed as well, because 300 gives -50, whose remainder
    // is also zero.
    if (std::fmod(v[0] - 350.0, 25.0) != 0.0 || v[0] < 350.0) continue;
    EXPECT_NEAR(v[1], albedo_at(v[0]), 1e-6) << v[0];
    ++matched;
  }
  EXPECT_EQ(matched, 42);  // 350 to 2400 nm by 50

  const double pi = std::acos(-1.0);
  constexpr int nmu = 24, nphi = 48;
  std::vector<double> xm(nmu), wm(nmu), xp(nphi), wp(nphi);
  // Product quadrature over the upper hemisphere of views: 24 nodes in the cosine from 0 to 1 and
  // 48 in azimuth over the full circle.
  vrt::gauss_legendre(0.0, 1.0, xm.data(), wm.data(), nmu);
  vrt::gauss_legendre(0.0, 2.0 * pi, xp.data(), wp.data(), nphi);
  double farthest = 0.0;
  snowbrdf::SnowGrid grid;
  for (const double nm : {440.0, 865.0, 1100.0, 1300.0, 1600.0, 2100.0, 2350.0})
    for (const double sun : {40.0, 55.0, 65.0, 75.0, 80.0, 86.0, 89.0}) {
      SCOPED_TRACE(std::to_string(nm) + " nm, sun " + std::to_string(sun));
      // The cosine is negative for the incoming beam, about -0.766 for a sun at 40 degrees; the
      // view cosines are positive. The wavelength is passed in micrometres, hence nm / 1000.
      const double mu0 = -std::cos(sun * pi / 180.0);
      double mean = 0.0;
      for (int i = 0; i < nmu; ++i)
        for (int k = 0; k < nphi; ++k) {
          vrt::Matrix44 m;
          snowbrdf::pbrdm_snow(*tables, grid, nm / 1000.0, mu0, 0.0, xm[i], xp[k], m, 1.0);
          // Dividing by the cosine of the sun leaves the anisotropy factor alone.
          const double n = m(1, 1) / std::fabs(mu0);
          // Of the angles listed, 40 degrees takes this branch; those from 55 upwards are held to
          // the limits 0.4 and 1.6.
          if (sun < 51.6) {
            EXPECT_EQ(n, 1.0);
          } else {
            EXPECT_GE(n, 0.4 - 1e-9);
            EXPECT_LE(n, 1.6 + 1e-9);
          }
          farthest = std::max(farthest, std::fabs(n - 1.0));
          // Adds up n * mu over the hemisphere, divided by pi. A constant n = 1 gives 2 pi * 0.5 /
          // pi = 1, the value that the mean is compared with.
          mean += wm[i] * wp[k] * xm[i] * n / pi;
        }
      EXPECT_NEAR(mean, 1.0, 0.02);
    }
  // A factor of 1 everywhere would pass all the checks above; this one demands that the tables
  // have a visible effect.
  EXPECT_GT(farthest, 0.2);
}

TEST(ExampleDataStructure, InputFilesNameTheDataSet) {
  // An input file is a block of numeric lines followed by a block of text lines: 52 + 6 = 58 lines
  // for the ocean case and 30 + 7 = 37 for the land case.
  struct Case {
    const char* name;
    std::size_t values, texts;
  };
  for (const Case& c : {Case{"ocean_seg4.inp", 52, 6}, Case{"land_seg4.inp", 30, 7}}) {
    SCOPED_TRACE(c.name);
    const auto lines = lines_of(data_dir() / "inputs" / c.name);
    ASSERT_EQ(lines.size(), c.values + c.texts);
    for (std::size_t i = 0; i < c.values; ++i) {
      double v = 0.0;
      const auto tok = vrt::split_free_format(lines[i]);
      ASSERT_FALSE(tok.empty());
      // Only the first token of a line has to be a number, so the rest may hold a remark.
      EXPECT_TRUE(vrt::parse_real(tok[0], v)) << lines[i];
    }
    // The thirteenth value is compared as text: 1 must be written just so, and 1.0 would fail.
    EXPECT_EQ(vrt::split_free_format(lines[12])[0], c.values == 52 ? "1" : "-203");
    // The text lines are positional and each is taken whole: the aux folder, the gas folder, a
    // file name inside gas/atmmod, then paths to existing files, two for the ocean case and three
    // for the land case. The last line names a path at which nothing may exist yet.
    const std::string aux_dir = lines[c.values], gas_dir = lines[c.values + 1];
    EXPECT_TRUE(fs::is_regular_file(fs::path(aux_dir) / "tsis1_hsrs_binned_fs.csv"));
    EXPECT_TRUE(fs::is_regular_file(fs::path(gas_dir) / "atmmod" / lines[c.values + 2]));
    EXPECT_TRUE(fs::is_regular_file(lines[c.values + 3]));
    EXPECT_TRUE(fs::is_regular_file(lines[c.values + 4]));
    if (c.texts == 7) {
      EXPECT_TRUE(fs::is_regular_file(lines[c.values + 5]));
    }
    EXPECT_FALSE(fs::exists(lines.back()));
  }
}

TEST(ExampleDataStructure, RealTablesAreByteCopies) {
  for (const char* name : {"gas/atmmod/afglus.dat", "gas/atmmod/afglus_ch4_vmr.dat",
                           "gas/O3/Ozone_abs_x_wTemperatureFit.dat", "gas/NO2/crs_NO2_UBremen_cf.dat",
                           "aux/tsis1_hsrs_binned_fs.csv", "aux/f0.txt", "aux/water_coef.txt", "aux/aw_seawater.txt",
                           "aux/mason_2015.txt", "aux/aw_proctol_IOCCG2018.txt", "aux/ap_PicoMicro.txt"}) {
    const std::string copy = bytes_of(data_dir() / name);
    // Without this, a pair of unreadable files would compare equal, as both come back empty.
    EXPECT_FALSE(copy.empty()) << name;
    EXPECT_EQ(copy, bytes_of(repo_data() / "example" / name)) << name;
  }
}

// The generator writes the same bytes again (no times, no addresses in the
// files), and the build's set is the current generator's.
TEST(ExampleDataStructure, GenerationIsDeterministic) {
  vrt::test::TempDir tmp;
  vrt::example_data::Options o;
  o.out = tmp.path();
  o.real_dir = repo_data() / "example";
  o.phytoplankton_table = repo_data() / "phytoplankton_absorption_table.txt";
  o.progress = false;
  vrt::example_data::generate(o);
  std::size_t compared = 0;
  for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
    if (!e.is_regular_file()) continue;
    // The path below the temporary folder is used to find the counterpart in the build's set; a
    // file with no counterpart there reads as empty and shows up as a difference.
    const fs::path rel = fs::relative(e.path(), tmp.path());
    if (rel.begin()->string() == "inputs") continue;  // they name their own folder
    EXPECT_EQ(bytes_of(e.path()), bytes_of(data_dir() / rel)) << rel;
    ++compared;
  }
  // Guards against a loop that found little or nothing to compare and so passed without testing
  // anything.
  EXPECT_GE(compared, 30u);
}
