// The aerosol optics files: a generated pair round-trips every dataset to its
// place in the store and the microphysics, and each defect of a small table
// stops with its message.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/fortran_format.hpp"
#include "kiro_band_centres.hpp"
#include "particle_setup/aerosol_files.hpp"
#include "particle_setup/mie_optics.hpp"
#include "particle_setup/mie_phmx_kiro.hpp"
#include "particle_setup/particle_driver.hpp"
#include "test_support.hpp"

using namespace vrt::particle_setup;

namespace {

// One group of bands whose datasets share a name ending. The band number first is one-based, so
// index j of a dataset in this set belongs to band first + j.
struct Set {
  const char* suffix;
  int first, count;
};
// The three sets follow each other without gap or overlap: 1 + 291 = 292, 292 + 50 = 342, and 342
// + 4 - 1 = 345, the band count handed to the driver in run(). A changed count must move the
// starts after it.
const Set kSets[3] = {{"ZUL", 1, 291}, {"MELU", 292, 50}, {"TAVO", 342, 4}};

// Distinct, positive values that encode what they are; the extinction
// (dataset 0) takes the place of a dataset 8, above the scattering
// (dataset 1), as the reader requires.
// A value as the reader's messages print it.
std::string g9(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// File 1, dataset 0, band 41 gives 1 + 0.8 + 0.0041 = 1.8041, while dataset 1 at the same band
// gives 1.1041. The band term reaches at most 0.0345, less than the 0.1 between datasets, so a
// value read from the wrong dataset, band or file cannot match by chance.
float per_band(int file, int dataset, int band) {
  return static_cast<float>(file + 0.1 * (dataset == 0 ? 8 : dataset) + 1e-4 * band);
}
// A phase matrix that light can have: P11 (m = 1) above 1, the other
// elements below 0.35 in magnitude (P12 negative) on any angle grid, every
// value distinct on grids of up to 7 angles.
float matrix(int file, int m, int k, int band) {
  // File 1, angle 4, band 101 gives 1 + 0.04 + 0.00101 = 1.04101. All of m, k and band are
  // one-based here, unlike the indices in the reader's messages.
  if (m == 1) return static_cast<float>(file + 0.01 * k + 1e-5 * band);
  // The remainder k % 7 keeps the angle term at 0.03 or less on grids of hundreds of angles. The
  // largest magnitude is then 0.3 + 0.03 + 0.00345 + 0.002 = 0.33545 (m = 6, file 2), which stays
  // below any P11 used with it.
  const double v = 0.05 * m + 0.005 * (k % 7) + 1e-5 * band + 0.001 * file;
  return static_cast<float>(m == 5 ? -v : v);
}

// The datasets of one file as float arrays with their HDF5 shapes; edited by
// the defect cases before writing.
struct Fixture {
  // Kept apart from angles.size() so that a case can write a count that disagrees with the tables.
  // A test that really changes the grid has to set both.
  int num_scat_ang = 7;
  std::vector<float> angles = {0.0f, 10.0f, 45.0f, 90.0f, 135.0f, 170.0f, 180.0f};
  // Dataset name to shape and flat values, the last dimension running fastest. Shape and values
  // can be edited separately, but the product of the shape must equal the number of values,
  // because write() hands HDF5 the bare data pointer. The wrong-rank case respects this: 6 x 28 =
  // 6 x 7 x 4 = 168.
  std::map<std::string, std::pair<std::vector<hsize_t>, std::vector<float>>> floats;
  // When set, one-element datasets are written with a scalar dataspace instead of a
  // one-dimensional one of extent 1.
  bool scalar_spaces = false;
  // Stored types other than the reader's: the angle count as a float, and
  // these datasets as 32-bit integers.
  bool count_as_float = false;
  std::set<std::string> as_int32;

  // The file number, 1 or 2, goes into the generated values. The vector wv is indexed by band - 1
  // and must hold at least the 345 centres that kSets covers.
  explicit Fixture(int file, const std::vector<double>& wv) {
    const char* singles[9] = {"Aerosol_Ndf", "Aerosol_Ndc", "Aerosol_NdD", "Aerosol_Rf", "Aerosol_Rc",
                              "Aerosol_RD",  "Aerosol_Vf",  "Aerosol_Vc",  "Aerosol_VD"};
    // Each single value encodes its file and its place in the list: Aerosol_Ndf of file 1 is 10.5,
    // Aerosol_Vc of file 1 is 17.5 and Aerosol_NdD of file 2 is 22.5. The halves are exact in
    // single precision.
    for (int i = 0; i < 9; ++i) floats[singles[i]] = {{1}, {static_cast<float>(file * 10 + i + 0.5)}};
    // The position in this list is the dataset number given to per_band(), which the expectations
    // use again: 0 is Cext, 1 Cscat, 5 Mic, 6 MrD. Reordering the names breaks those checks.
    const char* names[8] = {"Cext", "Cscat", "Mrf", "Mif", "Mrc", "Mic", "MrD", "MiD"};
    for (const Set& s : kSets) {
      std::vector<float> w(static_cast<std::size_t>(s.count));
      // Band numbers start at 1 and vector indices at 0, hence the - 1: the first MELU wavelength,
      // band 292, comes from wv[291].
      for (int j = 0; j < s.count; ++j) w[static_cast<std::size_t>(j)] = static_cast<float>(wv[static_cast<std::size_t>(s.first + j - 1)]);
      floats[std::string("WaveLength_") + s.suffix] = {{static_cast<hsize_t>(s.count)}, w};
      for (int d = 0; d < 8; ++d) {
        std::vector<float> v(static_cast<std::size_t>(s.count));
        for (int j = 0; j < s.count; ++j) v[static_cast<std::size_t>(j)] = per_band(file, d, s.first + j);
        floats[std::string("Aerosol_") + names[d] + "_" + s.suffix] = {{static_cast<hsize_t>(s.count)}, v};
      }
    }
    set_matrices(file);
  }
  // Rebuilds the stored angle grid and all three matrix datasets from the current angles. It has
  // to be called again after angles is changed, or the file keeps the old grid. It overwrites
  // earlier edits of the matrices, so those come after it, and it leaves num_scat_ang as it is.
  void set_matrices(int file) {
    floats["Aerosol_Phmxmie_Scatang"] = {{static_cast<hsize_t>(angles.size())}, angles};
    const int n = static_cast<int>(angles.size());
    for (const Set& s : kSets) {
      // The order is element, angle, band, with the band fastest. In ZUL with 7 angles, m = 5, k =
      // 4, band 101 lands at (4 * 7 + 3) * 291 + 100 = 9121, the place the reader names as index
      // (4,3,100).
      std::vector<float> v(static_cast<std::size_t>(6 * n * s.count));
      for (int m = 1; m <= 6; ++m)
        for (int k = 1; k <= n; ++k)
          for (int j = 0; j < s.count; ++j)
            v[(static_cast<std::size_t>(m - 1) * n + (k - 1)) * s.count + j] = matrix(file, m, k, s.first + j);
      floats[std::string("Aerosol_Phmxmie_") + s.suffix] = {
          {6, static_cast<hsize_t>(n), static_cast<hsize_t>(s.count)}, v};
    }
  }
  // Writes the fixture as it stands, defects included, and returns the path as the string the
  // configuration takes. The fixture itself is not changed, so it can be written again.
  std::string write(const std::filesystem::path& path) const {
    // Truncation lets successive cases reuse the same two file names: no dataset of an earlier
    // case survives into the next, which the missing-dataset case depends on.
    const hid_t f = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    auto put = [&](const std::string& name, const std::vector<hsize_t>& shape, hid_t type,
                   const void* data) {
      // Only shapes of exactly one dimension with extent 1 qualify, that is the angle count and
      // the nine single microphysical values. Band and matrix datasets keep their shape.
      const bool scalar = scalar_spaces && shape.size() == 1 && shape[0] == 1;
      const hid_t sp = scalar ? H5Screate(H5S_SCALAR)
                              : H5Screate_simple(static_cast<int>(shape.size()), shape.data(), nullptr);
      const hid_t d = H5Dcreate2(f, name.c_str(), type, sp, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
      // The memory type is the same as the stored type, so the bytes go to disk without conversion
      // and the tests can compare read values for exact equality.
      H5Dwrite(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data);
      H5Dclose(d);
      H5Sclose(sp);
    };
    // The angle count is written outside the floats map. A case that clears the map therefore
    // still produces a file with NUM_SCAT_ANG, enough to reach the check of the count.
    const float count = static_cast<float>(num_scat_ang);
    if (count_as_float)
      put("NUM_SCAT_ANG", {1}, H5T_NATIVE_FLOAT, &count);
    else
      put("NUM_SCAT_ANG", {1}, H5T_NATIVE_INT, &num_scat_ang);
    for (const auto& [name, v] : floats) {
      if (!as_int32.count(name)) {
        put(name, v.first, H5T_NATIVE_FLOAT, v.second.data());
        continue;
      }
      // The conversion cuts off the fraction, so an extinction of 1.8041 is stored as 1. The case
      // using this is about the stored type, not the numbers.
      const std::vector<std::int32_t> ints(v.second.begin(), v.second.end());
      put(name, v.first, H5T_NATIVE_INT32, ints.data());
    }
    // The file is closed here so that its contents are complete on disk before the reader opens it
    // by name.
    H5Fclose(f);
    return path.string();
  }
};

// Googletest builds a new object for every TEST_F, so the store, band centres and directory start
// fresh in each test. Loops over several cases inside one test share them and must reset the store
// themselves.
class AerosolFiles : public ::testing::Test {
 protected:
  vrt::ParticleStore st;  // each test's own store
  // The centres that run() passes to the reader. Tests assign to this member to shift the reader's
  // centres against the wavelengths already put into the fixtures.
  std::vector<double> wv = vrt::test::kiro_band_centres();
  vrt::test::TempDir dir;

  // Writes both fixtures under fixed names in the test's directory and sends them through
  // particle_phmx_assign(). The fixtures must be fully edited before the call. The segment flag
  // seg decides which bands get Legendre moments.
  void run(const Fixture& a, const Fixture& b, int seg, AerosolMicrophysics& micro) {
    ParticleRunConfig cfg;
    cfg.iaerosol = -2;
    cfg.wv_seg_flag = seg;
    // Trailing blanks of the input lines are not part of the names.
    cfg.aerosol_file_name = {a.write(dir.path() / "aerosol_1.h5") + "   ",
                             b.write(dir.path() / "aerosol_2.h5")};
    double fmf = 0.5;
    particle_phmx_assign(st, 345, wv, fmf, cfg, micro);
  }
};

TEST_F(AerosolFiles, GeneratedPairRoundTrips) {
  for (const bool scalar : {false, true}) {
    SCOPED_TRACE(scalar);
    // Without a new store, the second pass could succeed on values left by the first.
    st = vrt::ParticleStore{};
    Fixture a(1, wv), b(2, wv);
    // Only the first file changes its dataspaces, so the second pass mixes a file of scalar
    // datasets with one of extent-1 datasets.
    a.scalar_spaces = scalar;
    AerosolMicrophysics micro;
    run(a, b, 2, micro);
    EXPECT_EQ(st.nrow_aerosol, 7);
    for (int i = 1; i <= 2; ++i) {
      EXPECT_EQ(st.num_scat_ang(i), 7);
      EXPECT_EQ(micro.ndf[i - 1], static_cast<double>(static_cast<float>(i * 10 + 0.5)));
      EXPECT_EQ(micro.vc[i - 1], static_cast<double>(static_cast<float>(i * 10 + 7.5)));
      for (int bd = 1; bd <= 345; ++bd) {
        // per_band() returns a float and widening it to double is exact, so equality without a
        // tolerance is the right test here.
        ASSERT_EQ(st.cext_arsl_band(i, bd), static_cast<double>(per_band(i, 0, bd))) << bd;
        ASSERT_EQ(st.cscat_arsl_band(i, bd), static_cast<double>(per_band(i, 1, bd))) << bd;
        ASSERT_EQ(micro.at(micro.mrf, i, bd), static_cast<double>(per_band(i, 2, bd)));
        ASSERT_EQ(micro.at(micro.mic, i, bd), static_cast<double>(per_band(i, 5, bd)));
        for (int k = 1; k <= 7; ++k) {
          // Component 0 of the stored matrix holds the angle, and components 1 to 6 the elements.
          // The grid of file 1 serves for both files, since the reader insists on equal grids.
          ASSERT_EQ(st.phmxmie_arsl(i, bd, k, 0), static_cast<double>(a.angles[static_cast<std::size_t>(k - 1)]));
          for (int m = 1; m <= 6; ++m)
            ASSERT_EQ(st.phmxmie_arsl(i, bd, k, m), static_cast<double>(matrix(i, m, k, bd)))
                << i << " " << bd << " " << k << " " << m;
        }
        // Legendre moments only over bands 283..291 of segment 2.
        const bool in_range = bd >= 283 && bd <= 291;
        EXPECT_EQ(st.coeffmie_arsl(i, bd, 0), in_range ? 1.0 : 0.0) << bd;
      }
      EXPECT_GE(st.numbetal(i), 2);
    }
    // The non-spherical mode is the second file's.
    EXPECT_EQ(micro.ndd, static_cast<double>(static_cast<float>(22.5)));
    // These two arrays hold a single mode and are indexed from 0, so element 100 is band 101 and
    // element 343 is band 344.
    EXPECT_EQ(micro.mrd[100], static_cast<double>(per_band(2, 6, 101)));
    EXPECT_EQ(micro.mid[343], static_cast<double>(per_band(2, 7, 344)));
  }
}

// The Legendre moments of each file's P11 in every band: a P11 with the
// moments 1, g1, g2 and none above, different in every band and component,
// tabulated every 0.5 degrees, comes back at the place of its band and
// component within the trapezoid rule's error (about 2e-5 on this grid).
TEST_F(AerosolFiles, LegendreMomentsOfEveryBandsP11) {
  // Multiplying by 37 modulo 100 scatters neighbouring bands: for file 1, band 1 gives 48 and g1 =
  // 0.146, band 2 gives 85 and g1 = 0.22. A shift by one band would exceed the tolerance of 1e-4
  // by far.
  auto g1 = [](int file, int band) { return 0.05 + 0.002 * ((37 * band + 11 * file) % 100); };
  // Spans 0.07 to 0.1195 for file 1 and 0.11 to 0.1595 for file 2. Together with g1 below 0.25
  // this keeps P11 above 0.45 at all angles, larger than the other elements from matrix(), as the
  // reader demands.
  auto g2 = [](int file, int band) { return 0.03 + 0.04 * file + 0.0005 * ((53 * band) % 100); };
  Fixture a(1, wv), b(2, wv);
  for (const int file : {1, 2}) {
    Fixture& f = file == 1 ? a : b;
    f.angles.clear();
    // Multiples of 0.5 are exact in single precision, so the grid ends at exactly 180 degrees.
    for (int k = 0; k <= 360; ++k) f.angles.push_back(0.5f * static_cast<float>(k));
    f.num_scat_ang = 361;
    // This has to come before P11 is replaced below: it resizes the matrices to 361 angles and
    // fills all six elements, of which the loop then overwrites the first.
    f.set_matrices(file);
    for (const Set& s : kSets) {
      std::vector<float>& v = f.floats[std::string("Aerosol_Phmxmie_") + s.suffix].second;
      for (int k = 0; k < 361; ++k) {
        const double mu = std::cos(static_cast<double>(f.angles[static_cast<std::size_t>(k)]) * 0.017453292519943295);
        // P11 is the sum of (2l + 1) g_l P_l(mu), which gives the factors 3 and 5, and 0.5 (3 mu^2
        // - 1) is P_2. The store holds g_l without the factor 2l + 1. Element 1 fills the first
        // 361 * count values, so k * count + j needs no element offset.
        for (int j = 0; j < s.count; ++j)
          v[static_cast<std::size_t>(k) * s.count + j] = static_cast<float>(
              1.0 + 3.0 * g1(file, s.first + j) * mu + 5.0 * g2(file, s.first + j) * 0.5 * (3.0 * mu * mu - 1.0));
      }
    }
  }
  AerosolMicrophysics micro;
  run(a, b, 0, micro);
  for (int i = 1; i <= 2; ++i) {
    // Guards the reads below: orders 0, 1 and 2 must be there before they are compared.
    ASSERT_GE(st.numbetal(i), 3);
    for (int bd = 1; bd <= 345; ++bd) {
      ASSERT_EQ(st.coeffmie_arsl(i, bd, 0), 1.0) << i << " " << bd;
      ASSERT_NEAR(st.coeffmie_arsl(i, bd, 1), g1(i, bd), 1e-4) << i << " " << bd;
      ASSERT_NEAR(st.coeffmie_arsl(i, bd, 2), g2(i, bd), 1e-4) << i << " " << bd;
      for (int l = 3; l < st.numbetal(i); ++l) ASSERT_NEAR(st.coeffmie_arsl(i, bd, l), 0.0, 1e-4) << l;
    }
  }
}

// The two roads into the store give the same Legendre moments of P11 for
// the same particles: the aerosol model's fine mode computed by the Mie
// road at 345 band centres in the short-wave infrared, written from the
// store into the two aerosol optics files (single precision) and read back
// by the file road, whose trapezoid rule on the 401 Mie angles meets the
// Mie expansion to the rule's error (below 2e-4, from the forward peak).
TEST_F(AerosolFiles, MieAndFileRoadsStoreTheSameMoments) {
  std::vector<double> centres(345);
  // The centres run from 1500 to 1500 + 2 * 344 = 2188 nm and rise throughout, which also
  // satisfies the reader's check of the wavelength order.
  for (std::size_t b = 0; b < 345; ++b) centres[b] = 1500.0 + 2.0 * static_cast<double>(b);
  st.phmxmie_kiro_allo(2, 345, MieModeResult::nrows, MieModeResult::nrows, 40);
  double fmf = 0.5, rf = 0, vf = 0, rc = 0, vc = 0, ff = 0, fc = 0;
  std::vector<double> mrf(345), mif(345), mrc(345), mic(345);
  vrt::test::captured_stdout([&] {
    phmxmie_kiro_init(st, mode_aerosol, 10, 2, fmf, 0.3, centres, rf, vf, rc, vc, 550.0, mrf, mif, mrc,
                      mic, ff, fc, 1.05, 4.0, 1.16, 3.5);
  });
  ASSERT_EQ(fc, 0.0);  // one mode
  // Both sizes are taken now because the store is replaced before the file road runs.
  const int n = st.num_scat_ang(1), nmie = st.numbetal(1);
  ASSERT_GE(nmie, 3);
  vrt::FArray<double, 3> mie("mie_moments");
  // A copy of the Mie road's moments that outlives the store they come from. The comparison at the
  // end reads only orders below nmie.
  mie.allocate(vrt::Dim(1, 2), vrt::Dim(1, 345), vrt::Dim(0, 2000));
  for (int i = 1; i <= 2; ++i)
    for (int bd = 1; bd <= 345; ++bd)
      for (int l = 0; l <= 2000; ++l) mie(i, bd, l) = st.coeffmie_arsl(i, bd, l);
  std::vector<Fixture> files;
  for (int i = 1; i <= 2; ++i) {
    // Built from centres, not from the member wv, which still holds the standard band centres at
    // this point. The wavelengths in the file must match the centres given to the reader later.
    Fixture f(i, centres);
    f.num_scat_ang = n;
    f.angles.assign(static_cast<std::size_t>(n), 0.0f);
    // Band 1 supplies the angles for the whole file, since a file has one grid for all bands.
    for (int k = 1; k <= n; ++k) f.angles[static_cast<std::size_t>(k - 1)] = static_cast<float>(st.phmxmie_arsl(i, 1, k, 0));
    f.set_matrices(i);
    for (const Set& s : kSets) {
      std::vector<float>& cext = f.floats[std::string("Aerosol_Cext_") + s.suffix].second;
      std::vector<float>& cscat = f.floats[std::string("Aerosol_Cscat_") + s.suffix].second;
      std::vector<float>& pm = f.floats[std::string("Aerosol_Phmxmie_") + s.suffix].second;
      // Extinction, scattering and matrix come from the Mie road and are replaced together, so
      // scattering stays below extinction and the elements below P11. The refractive indices and
      // the microphysics keep their generated numbers, as the moments compared here come from P11.
      for (int j = 0; j < s.count; ++j) {
        cext[static_cast<std::size_t>(j)] = static_cast<float>(st.cext_arsl_band(i, s.first + j));
        cscat[static_cast<std::size_t>(j)] = static_cast<float>(st.cscat_arsl_band(i, s.first + j));
        for (int m = 1; m <= 6; ++m)
          for (int k = 1; k <= n; ++k)
            pm[(static_cast<std::size_t>(m - 1) * n + (k - 1)) * s.count + j] =
                static_cast<float>(st.phmxmie_arsl(i, s.first + j, k, m));
      }
    }
    files.push_back(std::move(f));
  }
  // An empty store ensures that the moments compared below were written by the file road.
  st = vrt::ParticleStore{};
  wv = centres;
  AerosolMicrophysics micro;
  run(files[0], files[1], 0, micro);
  // Over the orders of the Mie expansion. Above them the Mie road's moments
  // are 0 while the file road keeps those of its trapezoid rule, aliased on
  // the 401 angles (up to a few per cent), until one falls below 1e-6.
  double worst = 0.0;
  // The largest deviation over both files, all bands and all orders is collected first, so a
  // failure reports one number instead of thousands of lines.
  for (int i = 1; i <= 2; ++i)
    for (int bd = 1; bd <= 345; ++bd)
      for (int l = 0; l < nmie; ++l)
        worst = std::max(worst, std::fabs(st.coeffmie_arsl(i, bd, l) - mie(i, bd, l)));
  EXPECT_LT(worst, 3e-4);
  // Order 1, the asymmetry parameter, is far from zero: a factor 2l + 1 on
  // either road could not hide.
  EXPECT_GT(mie(1, 1, 1), 0.05);
}

TEST_F(AerosolFiles, EachDefectStopsWithItsMessage) {
  // One defect and the stop it must cause. The edit receives both fixtures and the reader's band
  // centres; the fixtures are already filled by then, so changing the centres does not alter the
  // wavelengths in the files.
  struct Case {
    const char* what;
    std::function<void(Fixture&, Fixture&, std::vector<double>&)> edit;
    std::string message;  // empty: accepted
  };
  const std::string f1 = (dir.path() / "aerosol_1.h5").string();
  const std::string f2 = (dir.path() / "aerosol_2.h5").string();
  // Unedited centres for building the expected messages, where values read from a file appear
  // rounded to single precision and band centres in double.
  const std::vector<double> centres = vrt::test::kiro_band_centres();
  // Entries near a limit come in pairs, one on each side: a last wavelength off by 1.0e-4 nm stops
  // while 9.99e-5 nm passes. The edited centres w[290], w[340] and w[344] belong to bands 291, 341
  // and 345, the last of each set, because the comparison with the centre is made there.
  const Case cases[] = {
      {"missing dataset", [](Fixture& a, Fixture&, auto&) { a.floats.erase("Aerosol_Vc"); },
       "DATASET Aerosol_Vc OF AEROSOL OPTICS FILE " + f1 + " IS MISSING"},
      {"wrong extent",
       [](Fixture&, Fixture& b, auto&) { b.floats["Aerosol_Cext_MELU"].first = {49}; b.floats["Aerosol_Cext_MELU"].second.resize(49); },
       "DATASET Aerosol_Cext_MELU OF AEROSOL OPTICS FILE " + f2 + " HAS SHAPE (49), (50) EXPECTED"},
      {"wrong rank",
       [](Fixture& a, Fixture&, auto&) { a.floats["Aerosol_Phmxmie_TAVO"].first = {6, 28}; },
       "DATASET Aerosol_Phmxmie_TAVO OF AEROSOL OPTICS FILE " + f1 +
           " HAS SHAPE (6 x 28), (6 x 7 x 4) EXPECTED"},
      {"differing angle grids",
       [](Fixture&, Fixture& b, auto&) { b.angles[2] = 46.0f; b.set_matrices(2); },
       "THE SCATTERING-ANGLE GRID OF AEROSOL OPTICS FILE " + f2 +
           " DIFFERS FROM THAT OF THE FIRST FILE"},
      {"angles not ascending",
       [](Fixture& a, Fixture&, auto&) { a.angles[3] = 45.0f; a.set_matrices(1); },
       "SCATTERING ANGLES OF AEROSOL OPTICS FILE " + f1 + " DO NOT ASCEND STRICTLY AT ANGLE 4"},
      {"wavelength 1.0e-4 nm off", [](Fixture&, Fixture&, auto& w) { w[290] += 1.0e-4; },
       " WAVELENGTH READ IN FROM AEROSOL FILE IS 2260\n WV_BAND(NWV_BAND_SEG1P2)= 2260.0001\nDATASET "
       "WaveLength_ZUL OF AEROSOL OPTICS FILE " + f1 + " ENDS AT 2260 NM, THE CENTRE OF BAND 291 IS "
       "2260.0001 NM: THEY DIFFER BY MORE THAN 1.0E-4 NM"},
      {"wavelength 9.99e-5 nm off", [](Fixture&, Fixture&, auto& w) { w[340] += 9.99e-5; }, ""},
      {"TAVO wavelength off", [](Fixture&, Fixture&, auto& w) { w[344] -= 0.01; },
       " WAVELENGTH READ IN FROM AEROSOL FILE IS 2300\n "
       "WV_BAND(NWV_BAND_SEG1P2+NWV_BAND_SEG3+NWV_SEG4)= 2299.99\nDATASET WaveLength_TAVO OF AEROSOL "
       "OPTICS FILE " + f1 + " ENDS AT 2300 NM, THE CENTRE OF BAND 345 IS 2299.99 NM: THEY DIFFER BY "
       "MORE THAN 1.0E-4 NM"},
      // The wavelengths of a band set follow the band centres whose places
      // they take.
      {"ZUL wavelengths reversed",
       [](Fixture& a, Fixture&, auto&) {
         auto& v = a.floats["WaveLength_ZUL"].second;
         // Reversing also puts the wrong wavelength at the end of the set, yet the expected
         // message is about the order: the rise is checked before the last value is compared with
         // its centre.
         std::reverse(v.begin(), v.end());
       },
       "DATASET WaveLength_ZUL OF AEROSOL OPTICS FILE " + f1 + " HOLDS " + g9(static_cast<float>(centres[289])) +
           " AT INDEX (1), AFTER " + g9(static_cast<float>(centres[290])) +
           " AT INDEX (0): THE WAVELENGTHS DO NOT RISE WHERE THE CENTRES OF BANDS 1 AND 2 (" + g9(centres[0]) +
           " AND " + g9(centres[1]) + " NM) RISE"},
      {"two MELU wavelengths swapped",
       [](Fixture&, Fixture& b, auto&) {
         auto& v = b.floats["WaveLength_MELU"].second;
         // Indices 10 and 11 of MELU are bands 302 and 303, whose centres are centres[301] and
         // centres[302]. The last wavelength stays in place, so only the order is broken.
         std::swap(v[10], v[11]);
       },
       "DATASET WaveLength_MELU OF AEROSOL OPTICS FILE " + f2 + " HOLDS " + g9(static_cast<float>(centres[301])) +
           " AT INDEX (11), AFTER " + g9(static_cast<float>(centres[302])) +
           " AT INDEX (10): THE WAVELENGTHS DO NOT RISE WHERE THE CENTRES OF BANDS 302 AND 303 (" +
           g9(centres[301]) + " AND " + g9(centres[302]) + " NM) RISE"},
      {"wavelengths rising where the band centres fall",
       [](Fixture&, Fixture&, auto& w) { w[119] = w[118] - 5.0; },
       "DATASET WaveLength_ZUL OF AEROSOL OPTICS FILE " + f1 + " HOLDS " + g9(static_cast<float>(centres[119])) +
           " AT INDEX (119), AFTER " + g9(static_cast<float>(centres[118])) +
           " AT INDEX (118): THE WAVELENGTHS DO NOT FALL WHERE THE CENTRES OF BANDS 119 AND 120 (" +
           g9(centres[118]) + " AND " + g9(centres[118] - 5.0) + " NM) FALL"},
      {"4201 angles",
       [](Fixture& a, Fixture&, auto&) { a.num_scat_ang = 4201; a.floats.clear(); },
       "ERROR, NANGMIE_LOCAL>NUMMIEANGMAX\nNUM_SCAT_ANG = 4201 IN AEROSOL OPTICS FILE " + f1 +
           ": MORE THAN THE 4200 SCATTERING ANGLES THE PARTICLE-OPTICS STORE HOLDS"},
      {"2 angles", [](Fixture&, Fixture& b, auto&) { b.num_scat_ang = 2; },
       "NUM_SCAT_ANG = 2 IN AEROSOL OPTICS FILE " + f2 + ": AT LEAST 3 SCATTERING ANGLES ARE NEEDED"},
      {"first angle 0.0002", [](Fixture& a, Fixture& b, auto&) { a.angles[0] = b.angles[0] = 0.0002f; a.set_matrices(1); b.set_matrices(2); },
       "DATASET Aerosol_Phmxmie_Scatang OF AEROSOL OPTICS FILE " + f1 + " HOLDS " + g9(0.0002f) +
           " AT INDEX (0), SCATTERING ANGLE (1) IS NOT ZERO: THE ANGLES RUN FROM 0 TO 180 DEGREES"},
      {"first angle 0.00005", [](Fixture& a, Fixture& b, auto&) { a.angles[0] = b.angles[0] = 0.00005f; a.set_matrices(1); b.set_matrices(2); }, ""},
      {"last angle 179.9998", [](Fixture& a, Fixture&, auto&) { a.angles[6] = 179.9998f; a.set_matrices(1); },
       "DATASET Aerosol_Phmxmie_Scatang OF AEROSOL OPTICS FILE " + f1 + " HOLDS " + g9(179.9998f) +
           " AT INDEX (6), LAST SCATTERING ANGLE IS NOT 180: THE ANGLES RUN FROM 0 TO 180 DEGREES"},
      {"last angle 179.99995", [](Fixture& a, Fixture& b, auto&) { a.angles[6] = b.angles[6] = 179.99995f; a.set_matrices(1); b.set_matrices(2); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    st = vrt::ParticleStore{};
    std::vector<double> w = vrt::test::kiro_band_centres();
    // Both fixtures start from unedited centres in each round, so a defect cannot carry over into
    // the next case.
    Fixture a(1, vrt::test::kiro_band_centres()), b(2, vrt::test::kiro_band_centres());
    c.edit(a, b, w);
    // run() reads the member wv, so the edited centres must be stored there before it is called.
    wv = w;
    AerosolMicrophysics micro;
    if (c.message.empty()) {
      run(a, b, 0, micro);
      // The angle count of the second file shows that an accepted case went through both files.
      EXPECT_EQ(st.num_scat_ang(2), 7);
    } else {
      EXPECT_FATAL(run(a, b, 0, micro), c.message);
    }
  }
  st = vrt::ParticleStore{};
  ParticleRunConfig cfg;
  cfg.iaerosol = -2;
  // The name none.h5 is not written by any case, while the second file is left over from the loop,
  // so the stop can only concern the first. run() is bypassed because it would create both files.
  cfg.aerosol_file_name = {(dir.path() / "none.h5").string(), f2};
  AerosolMicrophysics micro;
  double fmf = 0.5;
  EXPECT_FATAL(particle_phmx_assign(st, 345, wv, fmf, cfg, micro),
               "AEROSOL OPTICS FILE " + (dir.path() / "none.h5").string() +
                   " CANNOT BE OPENED AS AN HDF5 FILE");
}

// Every value of every dataset is checked as it is read: a NaN or an
// infinity anywhere (phase-matrix elements other than P11, refractive
// indices, microphysics), and the values that have a sign or an order in the
// physics: extinction and P11 not negative, scattering between 0 and the
// extinction. Each stop names file, dataset and the value's index
// (zero-based: element, angle, band of the set).
TEST_F(AerosolFiles, BadValuesStopNamingDatasetAndIndex) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::string f1 = (dir.path() / "aerosol_1.h5").string();
  const std::string f2 = (dir.path() / "aerosol_2.h5").string();
  auto in1 = [&](const std::string& d) { return "DATASET " + d + " OF AEROSOL OPTICS FILE " + f1 + " "; };
  auto in2 = [&](const std::string& d) { return "DATASET " + d + " OF AEROSOL OPTICS FILE " + f2 + " "; };
  // Value (m, k, j) of a phase-matrix dataset of 7 angles.
  auto pm = [](Fixture& f, const char* set, int count, int m, int k, int j) -> float& {
    return f.floats[std::string("Aerosol_Phmxmie_") + set].second[static_cast<std::size_t>((m * 7 + k) * count + j)];
  };
  auto at = [](Fixture& f, const std::string& d, int j) -> float& {
    return f.floats[d].second[static_cast<std::size_t>(j)];
  };
  auto text = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return std::string(buf);
  };
  // Index 40 of ZUL is band 41, so this is 1.8041. Scattering is tested on both sides of its
  // rounding allowance: 5e-7 above this value passes, 2e-6 above it stops.
  const float cext40 = per_band(1, 0, 41);
  // -1.5 * 1.04101, about -1.5615, for angle index 3 and band index 100. The negative sign shows
  // that the magnitude is compared.
  const float p12_above = -1.5f * matrix(1, 1, 4, 101);
  // Index 2 of TAVO is band 344 and angle index 2 is k = 3, so P11 is 1.03344. An excess of 2e-5
  // is far more than the float spacing of about 1.2e-7 there, so it survives storage and must be
  // refused, while 5e-6 is accepted.
  const float p34_above = static_cast<float>(matrix(1, 1, 3, 344) * (1.0 + 2e-5));
  const float above = static_cast<float>(cext40 * 1.5);
  const struct Case {
    const char* what;
    std::function<void(Fixture&, Fixture&)> edit;
    std::string message;  // empty: accepted
  } cases[] = {
      {"NaN in element 2 at one angle", [&](Fixture& a, Fixture&) { pm(a, "ZUL", 291, 1, 2, 16) = nan; },
       in1("Aerosol_Phmxmie_ZUL") + "HOLDS nan AT INDEX (1,2,16), NOT A FINITE NUMBER"},
      {"NaN in P12 (element 5)", [&](Fixture&, Fixture& b) { pm(b, "TAVO", 4, 4, 6, 3) = nan; },
       in2("Aerosol_Phmxmie_TAVO") + "HOLDS nan AT INDEX (4,6,3), NOT A FINITE NUMBER"},
      {"infinity in P33 (element 3)", [&](Fixture&, Fixture& b) { pm(b, "MELU", 50, 2, 4, 7) = inf; },
       in2("Aerosol_Phmxmie_MELU") + "HOLDS inf AT INDEX (2,4,7), NOT A FINITE NUMBER"},
      {"NaN in P11", [&](Fixture& a, Fixture&) { pm(a, "ZUL", 291, 0, 1, 200) = nan; },
       in1("Aerosol_Phmxmie_ZUL") + "HOLDS nan AT INDEX (0,1,200), NOT A FINITE NUMBER"},
      {"negative P11", [&](Fixture& a, Fixture&) { pm(a, "TAVO", 4, 0, 5, 2) = -0.5f; },
       in1("Aerosol_Phmxmie_TAVO") + "HOLDS -0.5 AT INDEX (0,5,2), A NEGATIVE PHASE FUNCTION P11"},
      {"negative P12 is allowed", [&](Fixture& a, Fixture&) { pm(a, "TAVO", 4, 4, 5, 2) = -0.5f; }, ""},
      // No element of a phase matrix exceeds P11 in magnitude (by more than
      // the rounding of the stored 4-byte values).
      {"|P12| above P11 at one angle", [&](Fixture& a, Fixture&) { pm(a, "ZUL", 291, 4, 3, 100) = p12_above; },
       in1("Aerosol_Phmxmie_ZUL") + "HOLDS " + text(p12_above) + " AT INDEX (4,3,100), AN ELEMENT P12 LARGER IN MAGNITUDE THAN P11 = " +
           text(matrix(1, 1, 4, 101)) + " AT INDEX (0,3,100) (NO PHASE MATRIX HAS ONE)"},
      {"P12 = -1.5 P11 at every angle and band",
       [&](Fixture&, Fixture& b) {
         // The defect is put into all three sets, but the reader stops at the first bad value it
         // meets, index (4,0,0) of ZUL, and that is the one in the message.
         for (const Set& set : kSets)
           for (int k = 0; k < 7; ++k)
             for (int j = 0; j < set.count; ++j)
               pm(b, set.suffix, set.count, 4, k, j) = -1.5f * pm(b, set.suffix, set.count, 0, k, j);
       },
       in2("Aerosol_Phmxmie_ZUL") + "HOLDS " + text(-1.5f * matrix(2, 1, 1, 1)) +
           " AT INDEX (4,0,0), AN ELEMENT P12 LARGER IN MAGNITUDE THAN P11 = " + text(matrix(2, 1, 1, 1)) +
           " AT INDEX (0,0,0) (NO PHASE MATRIX HAS ONE)"},
      {"P11 at one angle scaled by 4e-6", [&](Fixture& a, Fixture&) { pm(a, "MELU", 50, 0, 2, 7) *= 4e-6f; },
       in1("Aerosol_Phmxmie_MELU") + "HOLDS " + text(matrix(1, 2, 3, 299)) +
           " AT INDEX (1,2,7), AN ELEMENT P22 LARGER IN MAGNITUDE THAN P11 = " + text(matrix(1, 1, 3, 299) * 4e-6f) +
           " AT INDEX (0,2,7) (NO PHASE MATRIX HAS ONE)"},
      {"P11 of 1e-10 at one angle", [&](Fixture&, Fixture& b) { pm(b, "TAVO", 4, 0, 6, 1) = 1e-10f; },
       in2("Aerosol_Phmxmie_TAVO") + "HOLDS " + text(matrix(2, 2, 7, 343)) +
           " AT INDEX (1,6,1), AN ELEMENT P22 LARGER IN MAGNITUDE THAN P11 = " + text(1e-10f) +
           " AT INDEX (0,6,1) (NO PHASE MATRIX HAS ONE)"},
      {"|P34| above P11 by 2e-5", [&](Fixture& a, Fixture&) { pm(a, "TAVO", 4, 5, 2, 2) = p34_above; },
       in1("Aerosol_Phmxmie_TAVO") + "HOLDS " + text(p34_above) + " AT INDEX (5,2,2), AN ELEMENT P34 LARGER IN MAGNITUDE THAN P11 = " +
           text(matrix(1, 1, 3, 344)) + " AT INDEX (0,2,2) (NO PHASE MATRIX HAS ONE)"},
      {"|P34| above P11 by 5e-6 (rounding)",
       [&](Fixture& a, Fixture&) { pm(a, "TAVO", 4, 5, 2, 2) = static_cast<float>(matrix(1, 1, 3, 344) * (1.0 + 5e-6)); }, ""},
      {"P22 = P11 and P33 = -P11, as spheres at 180 degrees",
       [&](Fixture& a, Fixture&) {
         // Angle index 6 is 180 degrees. Elements exactly equal to P11 in magnitude must pass, so
         // the comparison may not refuse equality.
         for (int j = 0; j < 291; ++j) {
           pm(a, "ZUL", 291, 1, 6, j) = pm(a, "ZUL", 291, 0, 6, j);
           pm(a, "ZUL", 291, 2, 6, j) = -pm(a, "ZUL", 291, 0, 6, j);
         }
       },
       ""},
      // A deep minimum of the whole matrix at one angle is a matrix light
      // can have.
      {"the whole matrix 1e-10 times smaller at one angle",
       [&](Fixture& a, Fixture&) {
         // Scaling all six elements by one factor keeps their ratios to P11, so the check has to
         // be relative. Scaling P11 alone, as in the earlier cases, leaves P22 larger and is
         // refused.
         for (int m = 0; m < 6; ++m) pm(a, "ZUL", 291, m, 4, 50) *= 1e-10f;
       },
       ""},
      {"NaN extinction", [&](Fixture& a, Fixture&) { at(a, "Aerosol_Cext_ZUL", 150) = nan; },
       in1("Aerosol_Cext_ZUL") + "HOLDS nan AT INDEX (150), NOT A FINITE NUMBER"},
      {"negative extinction", [&](Fixture&, Fixture& b) { at(b, "Aerosol_Cext_MELU", 12) = -1.0f; },
       in2("Aerosol_Cext_MELU") + "HOLDS -1 AT INDEX (12), A NEGATIVE EXTINCTION"},
      {"scattering 1.5 times the extinction", [&](Fixture& a, Fixture&) { at(a, "Aerosol_Cscat_ZUL", 40) = above; },
       in1("Aerosol_Cscat_ZUL") + "HOLDS " + text(above) + " AT INDEX (40), ABOVE THE EXTINCTION" +
           vrt::free_format(static_cast<double>(cext40)) + " OF Aerosol_Cext_ZUL"},
      {"scattering 2e-6 above the extinction",
       [&](Fixture& a, Fixture&) { at(a, "Aerosol_Cscat_ZUL", 40) = static_cast<float>(cext40 * (1.0 + 2e-6)); },
       in1("Aerosol_Cscat_ZUL") + "HOLDS " + text(static_cast<float>(cext40 * (1.0 + 2e-6))) +
           " AT INDEX (40), ABOVE THE EXTINCTION" + vrt::free_format(static_cast<double>(cext40)) +
           " OF Aerosol_Cext_ZUL"},
      {"scattering 5e-7 above the extinction (rounding)",
       [&](Fixture& a, Fixture&) { at(a, "Aerosol_Cscat_ZUL", 40) = static_cast<float>(cext40 * (1.0 + 5e-7)); }, ""},
      {"negative scattering", [&](Fixture&, Fixture& b) { at(b, "Aerosol_Cscat_TAVO", 3) = -2.0f; },
       in2("Aerosol_Cscat_TAVO") + "HOLDS -2 AT INDEX (3), A NEGATIVE SCATTERING CROSS SECTION"},
      {"infinite refractive index", [&](Fixture& a, Fixture&) { at(a, "Aerosol_Mif_MELU", 49) = -inf; },
       in1("Aerosol_Mif_MELU") + "HOLDS -inf AT INDEX (49), NOT A FINITE NUMBER"},
      {"NaN radius", [&](Fixture&, Fixture& b) { at(b, "Aerosol_Rc", 0) = nan; },
       in2("Aerosol_Rc") + "HOLDS nan AT INDEX (0), NOT A FINITE NUMBER"},
      {"NaN angle", [&](Fixture& a, Fixture&) { at(a, "Aerosol_Phmxmie_Scatang", 3) = nan; },
       in1("Aerosol_Phmxmie_Scatang") + "HOLDS nan AT INDEX (3), NOT A FINITE NUMBER"},
      {"extinction stored as integers", [&](Fixture& a, Fixture&) { a.as_int32 = {"Aerosol_Cext_ZUL"}; },
       in1("Aerosol_Cext_ZUL") + "IS STORED AS 32-BIT INTEGERS, FLOATING-POINT VALUES EXPECTED"},
      {"angle count stored as a float", [&](Fixture&, Fixture& b) { b.count_as_float = true; },
       in2("NUM_SCAT_ANG") + "IS STORED AS 32-BIT FLOATING-POINT VALUES, INTEGERS EXPECTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new store and two new fixtures, so the single edited value is the only
    // difference from a pair that is accepted.
    st = vrt::ParticleStore{};
    Fixture a(1, wv), b(2, wv);
    c.edit(a, b);
    AerosolMicrophysics micro;
    if (c.message.empty()) {
      run(a, b, 0, micro);
      EXPECT_EQ(st.num_scat_ang(2), 7);
    } else {
      EXPECT_FATAL(run(a, b, 0, micro), c.message);
    }
  }
}

}  // namespace
