// The band set from the three response files: counts, centres, windows and
// the simulation band list, and the stops on malformed files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>

#include "foundation/fortran_format.hpp"
#include "response_files.hpp"
#include "scene/instrument_bands.hpp"
#include "test_support.hpp"

using vrt::test::ResponseFiles;

namespace {

constexpr double threshold = vrt::single(1.0e-4f);

class InstrumentBands : public ::testing::Test {
 protected:
  // Runs the set-up on the files and returns what it printed.
  std::string setup(const ResponseFiles& r) {
    r.write(dir.path());
    return vrt::test::captured_stdout([&] { vrt::wv_kiro_setup(dir.path().string() + "   ", set); });
  }
  vrt::test::TempDir dir;
  // The band set of the test, fresh for each.
  vrt::InstrumentBands set;
};

// Window of a response row: first and last sample reaching the threshold.
std::pair<int, int> window_of(const std::vector<double>& row) {
  int j1 = 0, j2 = 0;
  for (int j = 0; j < static_cast<int>(row.size()); ++j)
    if (static_cast<double>(static_cast<float>(row[static_cast<std::size_t>(j)])) >= threshold) {
      if (j1 == 0) j1 = j + 1;
      j2 = j + 1;
    }
  return {j1, j2};
}

}  // namespace

TEST_F(InstrumentBands, ExampleFilesGiveTheBandSetAndTheSimulationList) {
  ResponseFiles r = ResponseFiles::example();
  // One red band with an interior dip below the threshold, one blue band
  // whose first sample in its window is exactly the single-precision 1e-4,
  // preceded by one just below it.
  auto& dip = r.rsr[1][40];
  const auto [d1, d2] = window_of(dip);
  const int centre_sample = (d1 + d2) / 2;
  for (int j = centre_sample - 5; j <= centre_sample + 5; ++j) dip[static_cast<std::size_t>(j - 1)] = 1e-6;
  auto& edge = r.rsr[0][7];
  const auto [e1, e2] = window_of(edge);
  edge[static_cast<std::size_t>(e1 - 3)] = static_cast<double>(1.0e-4f);
  edge[static_cast<std::size_t>(e1 - 4)] = static_cast<double>(std::nextafter(1.0e-4f, 0.0f));

  const std::string out = setup(r);

  ASSERT_EQ(set.nwv_band, 345);
  // The 5-nm grid from 340.0 to beyond 890.0: S = 112, last centre 895.0.
  EXPECT_EQ(set.nwv_band_seg1_hypo, 112);
  EXPECT_EQ(set.nwv_band_seg2_hypo, 9);
  EXPECT_EQ(set.nwv_band_seg1p2_hypo, 121);
  EXPECT_EQ(set.nwv_band_hypo, 112 + 63);
  EXPECT_EQ(set.wv_band_hypo(1), 340.0);
  EXPECT_EQ(set.wv_band_hypo(112), 895.0);
  for (int i = 1; i <= 112; ++i) EXPECT_EQ(set.kiro_fwhm_hypo(i), 5.0);
  // The nine SWIR bands, whose windows do not overlap, then the 50 + 4
  // polarimeter bands.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(set.wv_band_hypo(113 + i), set.wv_band(283 + i));
    EXPECT_EQ(set.kiro_fwhm_hypo(113 + i), 20.0f);
  }
  for (int b = 292; b <= 345; ++b) {
    EXPECT_EQ(set.wv_band_hypo(112 + 9 + b - 291), set.wv_band(b)) << b;
    EXPECT_EQ(set.kiro_fwhm_hypo(112 + 9 + b - 291), set.kiro_fwhm(b)) << b;
  }

  // Centres and widths carry single precision; the polarimeters' their own.
  EXPECT_EQ(set.wv_band(1), 340.0);
  EXPECT_EQ(set.wv_band(119), 610.0);
  EXPECT_EQ(set.wv_band(282), 890.0);
  EXPECT_EQ(set.wv_band(120), 600.0);
  EXPECT_EQ(set.wv_band(2), static_cast<double>(static_cast<float>(340.0 + 270.0 / 118.0)));
  EXPECT_EQ(set.wv_band(283), 940.0);
  EXPECT_EQ(set.wv_band(291), 940.0 + 8 * 165.0);
  EXPECT_EQ(set.wv_band(292), 410.0);
  EXPECT_EQ(set.wv_band(341), 900.0);
  for (int b = 292; b <= 341; ++b) EXPECT_EQ(set.kiro_fwhm(b), 5.0);
  const double c4[4] = {440.159, 549.465, 664.564, 865.283};
  const double w4[4] = {15.768, 9.426, 10.404, 40.148};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(set.wv_band(342 + i), c4[i]);
    EXPECT_EQ(set.kiro_fwhm(342 + i), w4[i]);
  }

  // Radiometer windows: every band's window is where its response reaches
  // the threshold, with the file's values and offsets from the centre.
  int widest = 0;
  for (int g = 0, b = 1; g < 3; ++g)
    for (std::size_t k = 0; k < r.rsr[g].size(); ++k, ++b) {
      const auto [j1, j2] = window_of(r.rsr[g][k]);
      ASSERT_EQ(set.nils_kiro(b), j2 - j1 + 1) << b;
      widest = std::max(widest, j2 - j1 + 1);
      for (int s = 1; s <= set.nils_kiro(b); s += 7) {
        const std::size_t j = static_cast<std::size_t>(j1 + s - 2);
        EXPECT_EQ(set.ils_kiro(b, s), static_cast<double>(static_cast<float>(r.rsr[g][k][j])));
        EXPECT_EQ(set.ils_deltawavelength(b, s),
                  static_cast<double>(static_cast<float>(r.samples[j])) - set.wv_band(b));
      }
      EXPECT_EQ(set.ils_kiro(b, set.nils_kiro(b) + 1), 0.0) << b;
    }
  // The dip stays inside its window; the sample equal to the threshold
  // opens its window, the one just below it does not.
  EXPECT_EQ(set.nils_kiro(120 + 40), d2 - d1 + 1);
  EXPECT_EQ(set.ils_kiro(120 + 40, centre_sample - d1 + 1), static_cast<double>(1e-6f));
  EXPECT_EQ(set.nils_kiro(8), e2 - (e1 - 2) + 1);
  EXPECT_EQ(set.ils_kiro(8, 1), threshold);

  // Every window is shorter than 2001 samples: the sample dimension is 2001.
  EXPECT_LT(widest, 2001);
  EXPECT_EQ(set.nils_dim, 2001);
  EXPECT_EQ(set.ils_kiro.extent(2), 2001);
  EXPECT_EQ(out, "NILS_KIRO_RAW,NILS_MAX= 20926 " + std::to_string(widest) + "\n");

  // Polarimeter: no window count, the shared offsets, the file's rows.
  for (int m = 1; m <= 50; ++m) {
    EXPECT_EQ(set.nils_kiro(291 + m), 0);
    for (int k : {1, 1000, 2001}) {
      EXPECT_EQ(set.ils_deltawavelength(291 + m, k), r.melu_offset[static_cast<std::size_t>(k - 1)]);
      EXPECT_EQ(set.ils_kiro(291 + m, k),
                r.melu_isrf[static_cast<std::size_t>(m - 1)][static_cast<std::size_t>(k - 1)]);
    }
  }
  // Second polarimeter: responses of columns 2, 4, 6, 8, negatives made 0,
  // offsets from the built-in centres; the other columns never arrive.
  for (int k = 1; k <= 163; ++k) {
    const double wl = 400.0 + 5.0 * (k - 1);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(set.nils_kiro(342 + i), 0);
      EXPECT_NEAR(set.ils_deltawavelength(342 + i, k), wl - c4[i], 1e-12);
      const double g = vrt::test::gaussian_response(wl, c4[i], w4[i]);
      if (g < 1e-6)
        EXPECT_EQ(set.ils_kiro(342 + i, k), 0.0) << k;
      else
        EXPECT_NEAR(set.ils_kiro(342 + i, k), g, 1e-8 * g) << k;
    }
  }
  EXPECT_EQ(set.ils_kiro(342, 164), 0.0);

  // Release in order; a second release names the first missing array.
  vrt::kiro_fwhm_deallo(set);
  EXPECT_FALSE(set.wv_band.allocated());
  EXPECT_FATAL(vrt::kiro_fwhm_deallo(set), "Attempt to DEALLOCATE unallocated 'ils_deltawavelength'");
}

TEST_F(InstrumentBands, WidestWindowSetsTheSampleDimension) {
  // Few samples suffice (counts come from the file); one very wide SWIR band.
  ResponseFiles r = ResponseFiles::example(20926);
  r.fwhm[2][4] = 60.0f;
  for (std::size_t j = 0; j < r.samples.size(); ++j)
    r.rsr[2][4][j] = vrt::test::gaussian_response(r.samples[j], r.centre[2][4], 60.0);
  setup(r);
  const auto [j1, j2] = window_of(r.rsr[2][4]);
  EXPECT_GT(j2 - j1 + 1, 2001);
  EXPECT_EQ(set.nils_kiro(287), j2 - j1 + 1);
  EXPECT_EQ(set.nils_dim, j2 - j1 + 1);
  EXPECT_EQ(set.ils_kiro.extent(2), j2 - j1 + 1);
  // The polarimeter rows fill their 2001 samples and leave the rest zero.
  EXPECT_EQ(set.ils_kiro(300, 2002), 0.0);
  EXPECT_EQ(set.ils_deltawavelength(300, 2001), r.melu_offset[2000]);
}

TEST_F(InstrumentBands, SecondSetUpStopsNamingTheCentres) {
  const ResponseFiles r = ResponseFiles::example(300, 10.0);
  setup(r);
  EXPECT_FATAL(vrt::wv_kiro_setup(dir.path().string(), set),
               "Attempting to allocate already allocated variable 'wv_band'");
}

TEST_F(InstrumentBands, MalformedFilesStopNamingFileAndDataset) {
  const auto rad = [&] { return (dir.path() / "KIRO_ZUL_L1B_LUT_RSR_baseline_1.1.1.nc").string(); };
  const auto melu = [&] { return (dir.path() / "meluvix_isrf.nc").string(); };
  const auto csv = [&] { return (dir.path() / "TAVO2_RSR_Composite_v01b.csv").string(); };
  struct Case {
    const char* what;
    std::function<void(ResponseFiles&)> spoil;
    std::function<void()> after_write;  // file-level damage
    std::function<std::string()> message;
  };
  const std::vector<Case> cases = {
      {"no response of a band reaches the threshold",
       [](ResponseFiles& r) {
         for (auto& v : r.rsr[1][5]) v = 0.9999e-4;
       },
       nullptr,
       [&] {
         return "NO RESPONSE OF RADIOMETER BAND 125 (CENTRE" +
                vrt::free_format(static_cast<double>(static_cast<float>(600.0 + 5 * (290.0 / 162.0)))) +
                " NM) REACHES 1.0E-4 IN " + rad();
       }},
      {"a group with a band too few", [](ResponseFiles& r) { r.centre[0].pop_back(); }, nullptr,
       [&] { return "HDF5 FILE " + rad() + ", DATASET /blue/center_wavelength: SHAPE [118], EXPECTED [119]"; }},
      {"response rows on other samples",
       [](ResponseFiles& r) {
         for (auto& row : r.rsr[2]) row.pop_back();
       },
       nullptr,
       [&] { return "HDF5 FILE " + rad() + ", DATASET /SWIR/RSR: SHAPE [9 x 299], EXPECTED [9 x 300]"; }},
      {"polarimeter offsets short", [](ResponseFiles& r) { r.melu_offset.pop_back(); }, nullptr,
       [&] { return "HDF5 FILE " + melu() + ", DATASET /delta_wavelength: SHAPE [2000], EXPECTED [2001]"; }},
      {"polarimeter response of rank 1",
       [](ResponseFiles& r) { r.melu_isrf.resize(1); }, nullptr,
       [&] { return "HDF5 FILE " + melu() + ", DATASET /isrf: SHAPE [1 x 2001], EXPECTED [50 x 2001]"; }},
      {"missing dataset", nullptr,
       [&] {
         const hid_t f = H5Fopen(melu().c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
         H5Ldelete(f, "/wavelength", H5P_DEFAULT);
         H5Fclose(f);
       },
       [&] { return "HDF5 FILE " + melu() + ", DATASET /wavelength: NOT FOUND"; }},
      {"missing group", nullptr,
       [&] {
         const hid_t f = H5Fopen(rad().c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
         H5Ldelete(f, "/red", H5P_DEFAULT);
         H5Fclose(f);
       },
       [&] { return "HDF5 FILE " + rad() + ", DATASET /red/bandwidth: NOT FOUND"; }},
      {"missing radiometer file", nullptr, [&] { std::filesystem::remove(rad()); },
       [&] { return "CANNOT OPEN HDF5 FILE " + rad() + ": NO SUCH FILE"; }},
      {"not an HDF5 file", nullptr, [&] { std::ofstream(melu()) << "netcdf classic\n"; },
       [&] { return "CANNOT OPEN HDF5 FILE " + melu() + ": NOT AN HDF5 FILE"; }},
      {"missing text table", nullptr, [&] { std::filesystem::remove(csv()); },
       [&] { return "CANNOT OPEN FILE " + csv(); }},
      {"a row with a missing value",
       [](ResponseFiles& r) { r.tavo2_rows[10] = "450.0,0.1,,0.2,1,0.3,1,0.4,1,0"; }, nullptr,
       [&] { return "ERROR READING " + csv() + " AT LINE 29: a response row holds 10 values, this one 9"; }},
      {"a value that is no number",
       [](ResponseFiles& r) { r.tavo2_rows[0] = "400.0 0.1 1 0.2 1 x 1 0.4 1 0"; }, nullptr,
       [&] { return "ERROR READING " + csv() + " AT LINE 19: 'x' is not a number"; }},
      {"a table that ends early", [](ResponseFiles& r) { r.tavo2_rows.resize(100); }, nullptr,
       [&] { return "ERROR READING " + csv() + " AT LINE 118: unexpected end of file, 63 of 163 response rows missing"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set = vrt::InstrumentBands{};
    ResponseFiles r = ResponseFiles::example(300, 10.0);
    if (c.spoil) c.spoil(r);
    r.write(dir.path());
    if (c.after_write) c.after_write();
    EXPECT_EQ(vrt::test::fatal_message([&] {
                vrt::test::captured_stdout([&] { vrt::wv_kiro_setup(dir.path().string(), set); });
              }),
              c.message());
  }
}

TEST(InstrumentBandLookup, NearestBandTakesTheFirstOfEqualDistances) {
  vrt::InstrumentBands set;
  set.nwv_band = 345;
  set.wv_band.allocate(345);
  for (int b = 1; b <= 345; ++b) set.wv_band(b) = 400.0 + 2.0 * b;
  EXPECT_EQ(vrt::nearest_instrument_band(set, 1, 291, 403.0), 1);  // half-way 402/404
  EXPECT_EQ(vrt::nearest_instrument_band(set, 1, 291, 403.0001), 2);
  EXPECT_EQ(vrt::nearest_instrument_band(set, 1, 291, 0.0), 1);
  EXPECT_EQ(vrt::nearest_instrument_band(set, 1, 291, 5000.0), 291);
  EXPECT_EQ(vrt::nearest_instrument_band(set, 342, 345, 0.0), 342);
  EXPECT_EQ(vrt::join_directory("/a/b  ", "f.nc"), std::filesystem::path("/a/b/f.nc"));
  EXPECT_EQ(vrt::join_directory("/a/b/", "f.nc"), std::filesystem::path("/a/b/f.nc"));
}

// Every value of the three response tables is checked as it is read: a NaN
// or an infinity anywhere, a negative response of the two HDF5 files, a
// width that is not positive, sample wavelengths or offsets that do not
// rise, a band that still responds at the first or last sample (the table
// does not cover it), a response table stored as integers. The HDF5 stops
// name file, dataset and index (zero-based: band of the group, sample), the
// text table's file, line and column; its negative values stay the wings'
// noise that counts as 0.
TEST_F(InstrumentBands, BadValuesStopNamingFileDatasetAndIndex) {
  const auto rad = [&] { return (dir.path() / "KIRO_ZUL_L1B_LUT_RSR_baseline_1.1.1.nc").string(); };
  const auto melu = [&] { return (dir.path() / "meluvix_isrf.nc").string(); };
  const auto csv = [&] { return (dir.path() / "TAVO2_RSR_Composite_v01b.csv").string(); };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The SWIR responses again, as 32-bit integers.
  const auto swir_as_integers = [&] {
    const hid_t f = H5Fopen(rad().c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    H5Ldelete(f, "/SWIR/RSR", H5P_DEFAULT);
    const hsize_t dims[2] = {9, 300};
    const std::vector<std::int32_t> zeros(9 * 300, 0);
    const hid_t space = H5Screate_simple(2, dims, nullptr);
    const hid_t d = H5Dcreate2(f, "/SWIR/RSR", H5T_STD_I32LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(d, H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, zeros.data());
    H5Dclose(d);
    H5Sclose(space);
    H5Fclose(f);
  };
  struct Case {
    const char* what;
    std::function<void(ResponseFiles&)> spoil;
    std::function<void()> after_write;
    std::function<std::string()> message;  // empty text: accepted
  };
  const std::vector<Case> cases = {
      // Band 287 (SWIR band 5) peaks at 1600 nm, sample 130 of 300.0 + 10 j.
      {"NaN at the peak of a short-wave infrared response", [&](ResponseFiles& r) { r.rsr[2][4][130] = nan; }, nullptr,
       [&] { return "HDF5 FILE " + rad() + ", DATASET /SWIR/RSR: HOLDS nan AT INDEX (4,130), NOT A FINITE NUMBER"; }},
      {"negative radiometer response", [&](ResponseFiles& r) { r.rsr[0][3][50] = -0.5; }, nullptr,
       [&] { return "HDF5 FILE " + rad() + ", DATASET /blue/RSR: HOLDS -0.5 AT INDEX (3,50), A NEGATIVE RESPONSE"; }},
      {"infinite width", [&](ResponseFiles& r) { r.fwhm[1][7] = inf; }, nullptr,
       [&] { return "HDF5 FILE " + rad() + ", DATASET /red/bandwidth: HOLDS inf AT INDEX (7), NOT A FINITE NUMBER"; }},
      {"zero width", [&](ResponseFiles& r) { r.fwhm[2][0] = 0.0; }, nullptr,
       [&] {
         return "HDF5 FILE " + rad() + ", DATASET /SWIR/bandwidth: HOLDS 0 AT INDEX (0), A BANDWIDTH THAT IS NOT POSITIVE";
       }},
      {"NaN centre", [&](ResponseFiles& r) { r.centre[0][118] = nan; }, nullptr,
       [&] {
         return "HDF5 FILE " + rad() + ", DATASET /blue/center_wavelength: HOLDS nan AT INDEX (118), NOT A FINITE NUMBER";
       }},
      {"sample wavelength repeated", [&](ResponseFiles& r) { r.samples[100] = r.samples[99]; }, nullptr,
       [&] {
         return "HDF5 FILE " + rad() +
                ", DATASET /blue/sampled_wavelength: HOLDS 1290 AT INDEX (100), A SAMPLE WAVELENGTH THAT DOES NOT "
                "RISE (THE VALUE BEFORE IS 1290)";
       }},
      {"radiometer band beyond the last sample", [&](ResponseFiles& r) { r.rsr[2][8][299] = 0.5; }, nullptr,
       [&] {
         return "HDF5 FILE " + rad() +
                ", DATASET /SWIR/RSR: HOLDS 0.5 AT INDEX (8,299), THE RESPONSE OF BAND 291 AT ITS LAST SAMPLE, "
                "3290 NM: THE SAMPLES DO NOT COVER THE BAND";
       }},
      {"radiometer responses stored as integers", nullptr, swir_as_integers,
       [&] {
         return "HDF5 FILE " + rad() + ", DATASET /SWIR/RSR: IS STORED AS 32-BIT INTEGERS, FLOATING-POINT VALUES EXPECTED";
       }},
      {"NaN in a polarimeter response", [&](ResponseFiles& r) { r.melu_isrf[10][1000] = nan; }, nullptr,
       [&] { return "HDF5 FILE " + melu() + ", DATASET /isrf: HOLDS nan AT INDEX (10,1000), NOT A FINITE NUMBER"; }},
      {"negative polarimeter response", [&](ResponseFiles& r) { r.melu_isrf[3][5] = -0.25; }, nullptr,
       [&] { return "HDF5 FILE " + melu() + ", DATASET /isrf: HOLDS -0.25 AT INDEX (3,5), A NEGATIVE RESPONSE"; }},
      {"polarimeter offsets out of order", [&](ResponseFiles& r) { r.melu_offset[7] = -20.0; }, nullptr,
       [&] {
         return "HDF5 FILE " + melu() + ", DATASET /delta_wavelength: HOLDS -20 AT INDEX (7), AN OFFSET THAT DOES NOT "
                "RISE (THE VALUE BEFORE IS" + vrt::free_format(-10.0 + 0.01 * 6) + ")";
       }},
      {"polarimeter band beyond the first offset", [&](ResponseFiles& r) { r.melu_isrf[0][0] = 0.25; }, nullptr,
       [&] {
         return "HDF5 FILE " + melu() +
                ", DATASET /isrf: HOLDS 0.25 AT INDEX (0,0), THE RESPONSE OF BAND 292 AT ITS FIRST SAMPLE, 400 NM: THE "
                "SAMPLES DO NOT COVER THE BAND";
       }},
      {"literal nan in the text table", [&](ResponseFiles& r) { r.tavo2_rows[6] = "430.0 nan 1 0.2 1 0.3 1 0.4 1 0"; },
       nullptr, [&] { return "ERROR READING " + csv() + " AT LINE 25: 'nan' is not a finite number"; }},
      {"infinity in the text table", [&](ResponseFiles& r) { r.tavo2_rows[9] = "445.0,0,1,0,1,0,1,-inf,1,0"; },
       nullptr, [&] { return "ERROR READING " + csv() + " AT LINE 28: '-inf' is not a finite number"; }},
      {"text table wavelength repeated", [&](ResponseFiles& r) { r.tavo2_rows[20] = "495.0,0,1,0,1,0,1,0,1,0"; },
       nullptr,
       [&] { return "ERROR READING " + csv() + " AT LINE 39, COLUMN 1: wavelength 495 nm does not rise above 495 nm of the row before"; }},
      {"text table band beyond the last row", [&](ResponseFiles& r) { r.tavo2_rows[162] = "1210.0,0,1,0,1,0,1,0.5,1,0"; },
       nullptr,
       [&] {
         return "ERROR READING " + csv() +
                " AT LINE 181, COLUMN 8: the response of band 345 is 0.5 in the last row: the table does not cover the band";
       }},
      {"negative text-table responses count as 0", [&](ResponseFiles& r) { r.tavo2_rows[0] = "400.0,-0.5,1,-1,1,-2,1,-3,1,0"; },
       nullptr, [] { return std::string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set = vrt::InstrumentBands{};
    ResponseFiles r = ResponseFiles::example(300, 10.0);
    if (c.spoil) c.spoil(r);
    r.write(dir.path());
    if (c.after_write) c.after_write();
    const auto set_up = [&] { vrt::test::captured_stdout([&] { vrt::wv_kiro_setup(dir.path().string(), set); }); };
    const std::string expected = c.message();
    if (expected.empty()) {
      set_up();
      EXPECT_EQ(set.ils_kiro(342, 1), 0.0);
    } else {
      EXPECT_EQ(vrt::test::fatal_message(set_up), expected);
    }
  }
}

// The short-wave infrared bands the band loop simulates: each one whose
// window (centre -+ 1 FWHM) the windows of those already taken do not
// cover, in the bands' order; a window that reaches past the others by any
// amount is taken.
TEST(SwirSimulationBands, EachBandNotCoveredByTheWindowsBeforeItIsTaken) {
  struct Case {
    const char* what;
    std::vector<double> centre, fwhm;
    std::vector<int> taken;
  };
  const Case cases[] = {
      {"the mission's nine: 1250 and 1640 nm reach beyond 1240 and 1615 nm",
       {940, 1038, 1240, 1250, 1378, 1615, 1640, 2130, 2260},
       {45, 20, 20, 30, 15, 50, 40, 50, 40},
       {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"inside the window before it", {1000, 1005}, {20, 5}, {1}},
      {"the same window twice", {1000, 1000}, {20, 20}, {1}},
      {"inside two windows before it together", {1000, 1040, 1020}, {20, 20, 10}, {1, 2}},
      {"beyond the window before it by 1 nm", {1000, 1005}, {20, 16}, {1, 2}},
      {"across a gap between two windows", {1000, 1030, 1015}, {10, 10, 10}, {1, 2, 3}},
      {"a wide band after a narrow one inside it", {1005, 1000}, {5, 20}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vrt::swir_simulation_bands(c.centre.data(), c.fwhm.data(), static_cast<int>(c.centre.size())),
              c.taken);
  }
}

// A band set whose short-wave infrared group holds a band inside another's
// window (1010 nm, FWHM 5, inside 1000 nm, FWHM 20) and a band whose window
// reaches beyond the one before it (1250 nm, FWHM 30, after 1240 nm, FWHM
// 20): the simulation list holds every band but the covered one, and the
// polarimeter bands follow the eight.
TEST_F(InstrumentBands, SimulationListHoldsEveryShortWaveBandThatTheOthersDoNotCover) {
  ResponseFiles r = ResponseFiles::example();
  r.centre[2] = {940, 1000, 1010, 1240, 1250, 1378, 1615, 1640, 2130};
  r.fwhm[2] = {45, 20, 5, 20, 30, 15, 50, 40, 50};
  for (std::size_t k = 0; k < 9; ++k)
    for (std::size_t j = 0; j < r.samples.size(); ++j)
      r.rsr[2][k][j] = vrt::test::gaussian_response(r.samples[j], r.centre[2][k], r.fwhm[2][k]);
  setup(r);
  const int s = set.nwv_band_seg1_hypo;
  ASSERT_EQ(s, 112);
  EXPECT_EQ(set.nwv_band_seg2_hypo, 8);
  EXPECT_EQ(set.nwv_band_seg1p2_hypo, s + 8);
  EXPECT_EQ(set.nwv_band_hypo, s + 8 + 54);
  const int simulated[8] = {283, 284, 286, 287, 288, 289, 290, 291};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(set.wv_band_hypo(s + 1 + i), set.wv_band(simulated[i])) << i;
    EXPECT_EQ(set.kiro_fwhm_hypo(s + 1 + i), set.kiro_fwhm(simulated[i])) << i;
  }
  for (int i = 1; i <= set.nwv_band_hypo; ++i) EXPECT_NE(set.wv_band_hypo(i), 1010.0) << i;
  for (int b = 292; b <= 345; ++b) EXPECT_EQ(set.wv_band_hypo(s + 8 + b - 291), set.wv_band(b)) << b;
}
