// The result file read back through the HDF5 API: every dataset's name,
// position, type, shape, values and dimension scales, for land and ocean
// scenes; then the netCDF and HDF5 command-line readers on the same file.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <hdf5_hl.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "driver/result_file.hpp"
#include "result_file_fixture.hpp"
#include "test_support.hpp"

using namespace vrt;
using vrt::test::SceneCase;

namespace {

// Writes a result file per scene and checks it against an independently built table.
// expected_datasets turns a SceneCase into a list of Expected entries, in file order, each with a
// function that computes an element from its index. The parameterized test compares that list with
// what HDF5 reads back: names and order first, then type, shape and values, then the dimension
// scales. Two further tests use the scene at index 5 of kScenes, one for byte-identical reruns and
// one for the output of h5dump and ncdump. Each test works in its own TempDir, so they share only
// the constant scene table.
constexpr const char* kMarker = "This is a netCDF dimension but not a netCDF variable.";
constexpr double kPi = 3.141592653589793;

using Index = std::vector<hsize_t>;
using Expect = std::function<double(const Index&)>;

// Data sets carry values and have one scale attached per dimension. Coordinate sets are scales
// with written values and an empty scale name. DimensionOnly sets are scales named with kMarker
// whose values are never written, which makes netCDF show a dimension without a variable.
enum class Role { Data, Coordinate, DimensionOnly };

// One dataset as the file must hold it.
struct Expected {
  // Also the key by which the test opens the set, and the text by which other entries refer to it
  // in their scales list.
  std::string name;
  char type;  // 'f' 32-bit little-endian float, 'i' native 32-bit int
  Role role;
  std::vector<hsize_t> dims;         // empty: scalar
  // For Role::Data this must be as long as dims, and the test asserts it before indexing. For the
  // two scale roles it stays empty, because scales are not attached to scales here.
  std::vector<std::string> scales;   // per dimension of a data set
  Expect value;                      // nullptr: never written (reads as 0)
};

// The datasets of a scene, in file order, with the value each element must
// hold, written from the meaning of each dataset and the fixture's codes.
std::vector<Expected> expected_datasets(const SceneCase& sc) {
  using test::kJ0;
  const hsize_t nw = test::kNW, nb = test::kBands, natm = test::kNatm, nmu = test::kNMu,
                nphi = test::kNPhi, nex = test::kNex;
  // Scene codes of zero and above are ocean, negative ones land. Ocean adds a fourth detector
  // level, which means two more irradiance sets and one more Stokes set.
  const bool ocean = sc.ocean_case_select >= 0;
  // Decides whether AerosolFineModeFraction is present: codes above 10 and the single code -1 have
  // it, while -2 and 5 do not.
  const bool fmf = sc.iaerosol > 10 || sc.iaerosol == -1;
  // Either source is enough for the excitation grid and DIIRAD_SCALAR_Ex to be present.
  // IPAR_SCALAR and QUANTUM_YIELD_PROFILE exist in all scenes, and their values depend on fchla
  // alone.
  const bool fluorescence = sc.fchla != 0 || sc.fcdom != 0;
  const std::string W = "WaveLength_Simulation";
  // The functions returned by these helpers outlive this call, so the inner lambdas must capture
  // by value. A reference to a local would dangle once the table is returned.
  auto cst = [](double v) -> Expect { return [v](const Index&) { return v; }; };
  // The tag fills the thousands and the band number the last digits, so a wrong slice offset or a
  // swapped dataset shows in the value. With kJ0 at 4, tag 12 gives 12004 for the first element
  // and 12008 for the fifth.
  auto band = [](int tag) -> Expect {
    return [tag](const Index& i) { return tag * 1000.0 + kJ0 + static_cast<double>(i[0]); };
  };
  // Indexed [layer][band]. With kJ0 at 4, tag 50 at [2][4] gives 500000 + 300 + 4 + 4 = 500308, so
  // a transposed table cannot match.
  auto layer = [](int tag) -> Expect {
    return [tag](const Index& i) {
      return tag * 10000.0 + (i[0] + 1) * 100.0 + kJ0 + static_cast<double>(i[1]);
    };
  };
  // Indexed [band][component], so the hundreds come from the second index, unlike in the layer
  // code. With kJ0 at 4, tag 1 at [2][1] gives 1000 + 200 + 4 + 2 = 1206.
  auto comp = [](int tag) -> Expect {
    return [tag](const Index& i) {
      return tag * 1000.0 + (i[1] + 1) * 100.0 + kJ0 + static_cast<double>(i[0]);
    };
  };
  // dir is 1 for downwelling and 2 for upwelling. With kJ0 at 4, the first upwelling element of
  // detector 4 is 4000 + 200 + 4 = 4204.
  auto irr = [](int det, int dir) -> Expect {
    return [=](const Index& i) { return det * 1000.0 + dir * 100.0 + kJ0 + static_cast<double>(i[0]); };
  };
  // One decimal digit per index, with the detector in the millions. With kJ0 at 4, detector 1 at
  // [1][2][1][2] gives 1000000 + 200000 + 30000 + 2000 + 4 + 2 = 1232006. These codes stay below
  // 2^24, so a 32-bit float holds them exactly and the comparison needs no tolerance.
  auto stokes = [](int det) -> Expect {
    return [det](const Index& i) {  // [s][p][m][w]
      return det * 1e6 + (i[0] + 1) * 1e5 + (i[1] + 1) * 1e4 + (i[2] + 1) * 1e3 + kJ0 +
             static_cast<double>(i[3]);
    };
  };
  // A profile that is switched off is still in the file, with -999 at each depth, so a reader
  // finds the same dataset in either case.
  auto profile = [&](double base, bool on) -> Expect {
    if (!on) return [](const Index&) { return -999.0; };
    return [base](const Index& i) { return base + static_cast<double>(i[0]); };
  };
  auto scalar = [&](const char* n, char t, double v) { return Expected{n, t, Role::Data, {}, {}, cst(v)}; };
  auto bandset = [&](const std::string& n, Expect e) { return Expected{n, 'f', Role::Data, {nw}, {W}, e}; };
  // Values such as 0.67 have no exact binary form. Rounding to float and widening again gives the
  // number the file can hold, so the exact comparison still works; values like 0.625 need no such
  // step.
  auto f32 = [](double v) { return static_cast<double>(static_cast<float>(v)); };

  // The order of the push_back calls is part of the expectation: the names are compared with the
  // file's creation order, so an entry placed elsewhere fails even if its content is right.
  std::vector<Expected> t;
  t.push_back(scalar("MU_SOLAR", 'f', -0.75));
  t.push_back(scalar("OZONE_COLUMN_DobsonUnit", 'f', 301.5));
  t.push_back(scalar("H2O_COLUMN_Centimeter", 'f', 1.25));
  t.push_back(scalar("NO2_COLUMN_DobsonUnit", 'f', 0.375));
  t.push_back(scalar("Pressure_Surface_mb", 'f', 1013.25));  // 101325 Pa in hPa
  if (fmf) t.push_back(scalar("AerosolFineModeFraction", 'f', 0.625));
  t.push_back(scalar("Relative_Humidity", 'f', 0.8125));
  t.push_back(scalar("Wind_Speed", 'f', 7.5));
  t.push_back({"WaveLength_KIRO", 'f', Role::Coordinate, {nb}, {},
               [](const Index& i) { return 410.0 + 10.0 * static_cast<double>(i[0]); }});
  // The reported slice of the full band set above. With kJ0 at 4 its first value is 400 + 40 =
  // 440, which is element 3 of WaveLength_KIRO (410 + 30); the slice start therefore counts from
  // 1.
  t.push_back({W, 'f', Role::Coordinate, {nw}, {},
               [](const Index& i) { return 400.0 + 10.0 * (kJ0 + static_cast<double>(i[0])); }});
  t.push_back(bandset("fiso", band(12)));
  t.push_back(bandset("fgeo", band(13)));
  t.push_back(bandset("fvol", band(14)));
  t.push_back(bandset("Bpol", band(15)));
  // With no value function the test expects zeros, which is what HDF5 returns for a dataset that
  // was created but never written and has the default fill value.
  t.push_back({"NUMMIEUSE", 'i', Role::DimensionOnly, {2}, {}, nullptr});
  auto pair = [&](const char* n, double a, double b) {
    return Expected{n, 'f', Role::Data, {2}, {"NUMMIEUSE"},
                    [=](const Index& i) { return i[0] == 0 ? a : b; }};
  };
  t.push_back(pair("Aerosol_Rf", 0.125, 0.25));
  t.push_back(pair("Aerosol_Vf", 0.375, 0.5));
  t.push_back(pair("Aerosol_Rc", 1.5, 2.5));
  t.push_back(pair("Aerosol_Vc", 0.625, 0.75));
  t.push_back(scalar("Aerosol_R_NONSPHERE", 'f', 1.75));
  t.push_back(scalar("Aerosol_V_NONSPHERE", 'f', 0.5625));
  const char* index_names[] = {"Aerosol_Mrf", "Aerosol_Mif", "Aerosol_Mrc", "Aerosol_Mic"};
  for (int k = 0; k < 4; ++k)
    t.push_back({index_names[k], 'f', Role::Data, {nw, 2}, {W, "NUMMIEUSE"}, comp(k + 1)});
  t.push_back(bandset("Aerosol_Mr_NONSPHERE", band(10)));
  t.push_back(bandset("Aerosol_Mic_NONSPHERE", band(11)));
  t.push_back({"NTLYERA", 'i', Role::DimensionOnly, {natm}, {}, nullptr});
  const char* layer_names[] = {"Tau_Aerosol_Extinction", "Tau_Aerosol_Scattering",
                               "Tau_Rayleigh_Extinction", "Rayleigh_Depolization_Ratio"};
  for (int k = 0; k < 4; ++k)
    t.push_back({layer_names[k], 'f', Role::Data, {natm, nw}, {"NTLYERA", W}, layer(50 + k)});
  const char* gas_names[] = {"Tau_Gas_Absorption_Total", "Tau_H2O_Absorption", "Tau_CO2_Absorption",
                             "Tau_CH4_Absorption",       "Tau_O2_Absorption",  "Tau_O3_Absorption",
                             "Tau_NO2_Absorption"};
  // Tags run with the position in the name list, 16 to 22 here and 23 to 34 for the ocean names
  // below. Inserting a name in the middle shifts the tag of each one after it.
  for (int k = 0; k < 7; ++k) t.push_back(bandset(gas_names[k], band(16 + k)));
  // Level boundaries, one more than the layers: 3 layers give the 4 altitudes listed, from the top
  // down. A change of kNatm needs a list of matching length.
  t.push_back({"Atmosphere_Layer_Altitudes", 'f', Role::Coordinate, {natm + 1}, {},
               [](const Index& i) { return std::vector<double>{100, 20, 2.5, 0}[i[0]]; }});
  t.push_back({"Aerosol_Types", 'i', Role::Coordinate, {natm}, {},
               [](const Index& i) { return static_cast<double>(i[0]); }});  // 0, 1, 2
  t.push_back(scalar("AirSensor_Height", 'f', 2.5));
  t.push_back(scalar("Aerosol_Number_Density_FineMode", 'f', 0.875));   // component 1 only
  t.push_back(scalar("Aerosol_Number_Density_CoarseMode", 'f', 0.125));
  t.push_back(scalar("Aerosol_Number_Density_NONSPHERE", 'f', 0.046875));
  const char* ocean_names[] = {"aw_Ocean_Water_Absorption_Coefficient",
                               "bw_Ocean_Water_Scattering_Coefficient",
                               "Refractive_Index_Ocean_Water",
                               "ap_Phytoplankton_Absorption_Coefficient_TopLayer",
                               "bp_Phytoplankton_Scattering_Coefficient_TopLayer",
                               "bbp_Phytoplankton_Backscattering_Coefficient_TopLayer",
                               "Bbp_Phytoplankton_Backscattering_fraction_TopLayer",
                               "bp_SEDIMENT_Scattering_Coefficient_TopLayer",
                               "bbp_SEDIMENT_Backscattering_Coefficient_TopLayer",
                               "Bbp_SEDIMENT_Backscattering_fraction_TopLayer",
                               "ap_SEDIMENT_Absorption_Coefficient_TopLayer",
                               "ay_CDOM_Absorption_Coefficient_TopLayer"};
  for (int k = 0; k < 12; ++k) t.push_back(bandset(ocean_names[k], band(23 + k)));
  t.push_back(scalar("DEPOL90_VUQ", 'f', f32(0.67)));
  t.push_back(scalar("ABSORPTION_OPTICAL_DEPTH_REDUCTION_FLAG", 'i', 1));
  // Holds the scene code as it is, so land scenes store a negative number such as -201.
  t.push_back(scalar("Bottom_Case", 'i', sc.ocean_case_select));
  t.push_back(scalar("WAVEBAND_SEG_FLAG", 'i', 4));
  t.push_back(scalar("ATMOS_ZERO", 'i', 1));       // switch 7
  t.push_back(scalar("SUN_GLINT_FLAG", 'i', 1));   // stored 0: glint on
  t.push_back(scalar("NonPhotochemicalQuenching_FLAG", 'i', 0));
  t.push_back(scalar("OCEAN_FCHLA_FLAG", 'i', sc.fchla != 0));
  t.push_back(scalar("OCEAN_FCDOM_FLAG", 'i', sc.fcdom != 0));
  t.push_back(scalar("OCEAN_RAMAN_FLAG", 'i', 1));  // switch 2
  t.push_back(scalar("MONOCHROMATIC_FLAG", 'i', 0));
  t.push_back(scalar("OCEAN_PHMX_ONE", 'i', 1));
  t.push_back(scalar("CHLA_HOMOGENEITY", 'i', 0));
  const std::string WDL = "WATER_DEPTH_LEVELS";
  t.push_back({WDL, 'f', Role::Coordinate, {101}, {}, profile(0.0, true)});
  t.push_back({"IPAR_SCALAR", 'f', Role::Data, {101}, {WDL}, profile(2000.0, sc.fchla != 0)});
  // These two sets sit between IPAR_SCALAR and QUANTUM_YIELD_PROFILE in creation order, so the
  // block cannot move to the end of the table.
  if (fluorescence) {
    t.push_back({"WAVELENGTH_EX_GRID", 'f', Role::Coordinate, {nex}, {},
                 [](const Index& i) { return 370.0 + 10.0 * static_cast<double>(i[0]); }});
    t.push_back({"DIIRAD_SCALAR_Ex", 'f', Role::Data, {101, nex}, {WDL, "WAVELENGTH_EX_GRID"},
                 [](const Index& i) { return 9e5 + (i[0] + 1) * 100.0 + (i[1] + 1); }});
  }
  t.push_back({"QUANTUM_YIELD_PROFILE", 'f', Role::Data, {101}, {WDL}, profile(3000.0, sc.fchla != 0)});
  t.push_back({"CHLA_VERTICAL_PROFILE", 'f', Role::Data, {101}, {WDL}, profile(4000.0, true)});
  t.push_back(scalar("QUANTUM_YIELD_CHLA_MIN", 'f', f32(0.03)));
  t.push_back(scalar("QUANTUM_YIELD_CHLA_MAX", 'f', f32(0.09)));
  t.push_back(scalar("QUANTUM_YIELD_CHLA_EK", 'f', 55));
  t.push_back(scalar("QUANTUM_YIELD_CHLA_ET", 'f', 634));
  t.push_back(scalar("QUANTUM_YIELD_CHLA_MLD", 'f', 30));
  t.push_back(scalar("QUANTUM_YIELD_CHLA_QI", 'f', f32(0.35)));
  const char* levels[] = {"TOA", "AirSensor", "BOA", "TOO"};
  const int ndet = ocean ? 4 : 3;
  // Detectors count from 1 in the value codes, hence d - 1 for the name. Land scenes stop at 3 and
  // have no TOO sets.
  for (int d = 1; d <= ndet; ++d) {
    t.push_back(bandset("Irradiance_" + std::string(levels[d - 1]) + "_Downwelling", irr(d, 1)));
    t.push_back(bandset("Irradiance_" + std::string(levels[d - 1]) + "_Upwelling", irr(d, 2)));
  }
  // mu 0.5, -0.5: 60 and 120 degrees; azimuths 0, pi/2, pi: 0, 90, 180.
  t.push_back({"ThetaV", 'f', Role::Coordinate, {nmu}, {},
               [](const Index& i) { return i[0] == 0 ? 60.0 : 120.0; }});
  t.push_back({"PhiV", 'f', Role::Coordinate, {nphi}, {},
               [](const Index& i) { return 90.0 * static_cast<double>(i[0]); }});
  t.push_back({"Stokes_Parameter", 'f', Role::DimensionOnly, {4}, {}, nullptr});
  for (int d = 1; d <= ndet; ++d)
    t.push_back({"Stokes_Vector_" + std::string(levels[d - 1]), 'f', Role::Data,
                 {4, nphi, nmu, nw}, {"Stokes_Parameter", "PhiV", "ThetaV", W}, stokes(d)});
  return t;
}

// Turns a flat position into one index per dimension, with the last dimension varying fastest as
// HDF5 stores it. It peels indices off from the back: 7 in a {3, 5} set gives 7 % 5 = 2, then 7 /
// 5 = 1, so [1][2]. A scalar has no dimensions and gives an empty index.
Index unravel(std::size_t flat, const std::vector<hsize_t>& dims) {
  Index idx(dims.size());
  for (std::size_t k = dims.size(); k-- > 0;) {
    idx[k] = flat % dims[k];
    flat /= dims[k];
  }
  return idx;
}

// Asks for the length first, then reads into a buffer with one extra byte for the terminator,
// which the final resize cuts off. A length of zero or a negative return both give an empty
// string.
std::string scale_name(hid_t set) {
  const ssize_t n = H5DSget_scale_name(set, nullptr, 0);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n) + 1, '\0');
  H5DSget_scale_name(set, s.data(), s.size());
  s.resize(static_cast<std::size_t>(n));
  return s;
}

// The last number is the dataset count, kept apart from the table as a cross-check. It starts at
// 91 for plain land; a fine-mode fraction adds 1, ocean adds 3 and fluorescence adds 2, so
// OceanBothFluorescences has 91 + 1 + 3 + 2 = 97. Later tests pick entry 5 by position, so new
// scenes belong at the end.
const SceneCase kScenes[] = {
    {"LandRossLi", -201, 5, 0, 0, 91},
    {"LandFineModeFraction", -200, 15, 0, 0, 92},
    {"OceanCase1", 1, -2, 0, 0, 94},
    {"OceanFineModeFraction", 0, -1, 0, 0, 95},
    {"OceanCdomFluorescence", 3, 3, 0, 1, 96},
    {"OceanBothFluorescences", 2, -1, 1, 1, 97},
    {"OceanChlaFluorescenceOnly", 2, 12, 1, 0, 97},
};

}  // namespace

namespace vrt::test {
// GoogleTest finds this by argument-dependent lookup, so it must live in the namespace of
// SceneCase and not in the unnamed one. Without it, failures would print the parameter as raw
// bytes.
void PrintTo(const SceneCase& sc, std::ostream* os) { *os << sc.label; }
}  // namespace vrt::test

namespace {

class ResultFileReadBack : public ::testing::TestWithParam<SceneCase> {};

TEST_P(ResultFileReadBack, EveryDatasetWithItsScales) {
  const SceneCase sc = GetParam();
  vrt::test::TempDir dir;
  const auto path = dir.path() / "scene.h5";
  write_result_file(path, vrt::test::filled_contents(sc));

  // Only the result remains in the folder.
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"scene.h5"});

  const std::vector<Expected> want = expected_datasets(sc);
  // Stops here if the table and the hand-kept count disagree, since the comparisons that follow
  // would then measure the file against a faulty table.
  ASSERT_EQ(want.size(), sc.expected_datasets) << "the test's own table";

  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  std::vector<std::string> want_names;
  for (const Expected& e : want) want_names.push_back(e.name);
  // Comparing whole lists catches a missing, an extra and a misplaced dataset at once.
  EXPECT_EQ(vrt::test::names_in_creation_order(file), want_names);
  EXPECT_TRUE(vrt::test::attribute_names(file).empty()) << "the root group carries no attributes";

  for (const Expected& e : want) {
    SCOPED_TRACE(e.name);
    const vrt::test::ReadBack r = vrt::test::read_dataset(file, e.name);
    if (e.type == 'f') {
      EXPECT_EQ(r.type_class, H5T_FLOAT);
    } else {
      EXPECT_EQ(r.type_class, H5T_INTEGER);
      EXPECT_EQ(r.sign, H5T_SGN_2);
    }
    EXPECT_EQ(r.type_size, 4u);
    EXPECT_EQ(r.order, H5T_ORDER_LE);
    EXPECT_EQ(r.scalar, e.dims.empty());
    EXPECT_EQ(r.dims, e.dims);
    for (std::size_t k = 0; k < r.values.size(); ++k) {
      const double expected = e.value ? e.value(unravel(k, r.dims)) : 0.0;
      // Angles pass through acos and the degree factor: one float step.
      const double tol = (e.name == "ThetaV" || e.name == "PhiV") ? 1e-5 * std::max(1.0, std::abs(expected)) : 0.0;
      // Written as a negated "within tolerance" so that a NaN, for which the comparison is false,
      // counts as a failure.
      if (!(std::abs(r.values[k] - expected) <= tol)) {
        ADD_FAILURE() << "element " << k << " holds " << r.values[k] << ", expected " << expected;
        break;  // one report per dataset; go on with the next one
      }
    }

    const hid_t set = H5Dopen2(file, e.name.c_str(), H5P_DEFAULT);
    // The four names are those the HDF5 dimension-scale interface itself writes; anything else
    // would be an attribute the file should not carry.
    for (const std::string& a : vrt::test::attribute_names(set))
      EXPECT_TRUE(a == "CLASS" || a == "NAME" || a == "REFERENCE_LIST" || a == "DIMENSION_LIST") << a;
    EXPECT_EQ(H5DSis_scale(set), e.role == Role::Data ? 0 : 1);
    if (e.role == Role::DimensionOnly) {
      EXPECT_EQ(scale_name(set), kMarker);
    }
    if (e.role == Role::Coordinate) {
      EXPECT_EQ(scale_name(set), "");
    }
    if (e.role == Role::Data) {
      ASSERT_EQ(e.scales.size(), e.dims.size());
      for (std::size_t k = 0; k < e.dims.size(); ++k) {
        // Together with the attachment check below, a count of one means the named scale is the
        // only one on this dimension.
        EXPECT_EQ(H5DSget_num_scales(set, static_cast<unsigned>(k)), 1) << "dimension " << k;
        const hid_t scale = H5Dopen2(file, e.scales[k].c_str(), H5P_DEFAULT);
        EXPECT_EQ(H5DSis_attached(set, scale, static_cast<unsigned>(k)), 1)
            << e.scales[k] << " on dimension " << k;
        H5Dclose(scale);
      }
    }
    H5Dclose(set);
  }

  // Nothing is attached to the band-set centres, the level altitudes or the
  // layer aerosol types; every other scale is in use.
  for (const char* unattached : {"WaveLength_KIRO", "Atmosphere_Layer_Altitudes", "Aerosol_Types"}) {
    const hid_t set = H5Dopen2(file, unattached, H5P_DEFAULT);
    // HDF5 puts this attribute on a scale when a dataset is attached to it, so its absence shows
    // that no dataset uses the scale.
    EXPECT_EQ(H5Aexists(set, "REFERENCE_LIST"), 0) << unattached;
    H5Dclose(set);
  }
  for (const Expected& e : want) {
    if (e.role == Role::Data || e.name == "WaveLength_KIRO" ||
        e.name == "Atmosphere_Layer_Altitudes" || e.name == "Aerosol_Types")
      continue;
    const hid_t set = H5Dopen2(file, e.name.c_str(), H5P_DEFAULT);
    EXPECT_EQ(H5Aexists(set, "REFERENCE_LIST"), 1) << e.name;
    H5Dclose(set);
  }
  H5Fclose(file);
}

// The labels become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Scenes, ResultFileReadBack, ::testing::ValuesIn(kScenes),
                         [](const auto& info) { return std::string(info.param.label); });

// The same contents give the same bytes: look-up tables built from many runs
// can be checked by digest.
TEST(ResultFile, RerunWritesIdenticalBytes) {
  vrt::test::TempDir dir;
  const auto contents = vrt::test::filled_contents(kScenes[5]);
  write_result_file(dir.path() / "a.h5", contents);
  write_result_file(dir.path() / "b.h5", contents);
  // Gives an empty string if the file cannot be opened. The character is kept as an int, because a
  // 0xFF byte stored in a char could be mistaken for EOF.
  auto bytes = [](const std::filesystem::path& p) {
    std::string s;
    std::FILE* f = std::fopen(p.c_str(), "rb");
    for (int ch; f && (ch = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(ch));
    if (f) std::fclose(f);
    return s;
  };
  const std::string a = bytes(dir.path() / "a.h5");
  // Two unreadable files would compare equal, so the first must be shown to hold something.
  EXPECT_FALSE(a.empty());
  EXPECT_TRUE(a == bytes(dir.path() / "b.h5"));
}

// The netCDF and HDF5 readers open the file; netCDF sees the eleven named
// dimensions, the three dimension-only scales as dimensions without
// variables, and every band variable on the simulated-band dimension. The
// full dump reads every value, which a wrong-length attachment would fail.
TEST(ResultFile, NetcdfAndHdf5ToolsReadIt) {
  vrt::test::TempDir dir;
  const auto path = (dir.path() / "tools.h5").string();
  // This scene is ocean with fluorescence, so WAVELENGTH_EX_GRID and the TOO sets named below are
  // present.
  write_result_file(path, vrt::test::filled_contents(kScenes[5]));

  std::string out;
  ASSERT_EQ(vrt::test::run_program({"h5dump", "-H", path}, out), 0) << out;
  EXPECT_NE(out.find("DATASET \"Stokes_Vector_TOO\""), std::string::npos);

  ASSERT_EQ(vrt::test::run_program({"ncdump", "-h", path}, out), 0) << out;
  for (const char* dim :
       {"WaveLength_KIRO = 12 ;", "WaveLength_Simulation = 5 ;", "NUMMIEUSE = 2 ;", "NTLYERA = 3 ;",
        "Atmosphere_Layer_Altitudes = 4 ;", "Aerosol_Types = 3 ;", "WATER_DEPTH_LEVELS = 101 ;",
        "WAVELENGTH_EX_GRID = 4 ;", "ThetaV = 2 ;", "PhiV = 3 ;", "Stokes_Parameter = 4 ;"})
    EXPECT_NE(out.find(dim), std::string::npos) << dim << "\n" << out;
  for (const char* var :
       {"float fiso(WaveLength_Simulation) ;", "float Aerosol_Rf(NUMMIEUSE) ;",
        "float Aerosol_Mrf(WaveLength_Simulation, NUMMIEUSE) ;",
        "float Tau_Aerosol_Extinction(NTLYERA, WaveLength_Simulation) ;",
        "int Aerosol_Types(Aerosol_Types) ;", "float MU_SOLAR ;", "int Bottom_Case ;",
        "float DIIRAD_SCALAR_Ex(WATER_DEPTH_LEVELS, WAVELENGTH_EX_GRID) ;",
        "float Irradiance_TOO_Upwelling(WaveLength_Simulation) ;",
        "float Stokes_Vector_TOO(Stokes_Parameter, PhiV, ThetaV, WaveLength_Simulation) ;"})
    EXPECT_NE(out.find(var), std::string::npos) << var << "\n" << out;
  // In a header dump a name followed by an opening parenthesis is a variable; used as a dimension
  // it is followed by a comma, a closing parenthesis or an equals sign. phony_dim is the name
  // netCDF invents for a dimension that has no scale attached.
  for (const char* absent : {"NUMMIEUSE(", "NTLYERA(", "Stokes_Parameter(", "phony_dim", ":NAME", ":CLASS"})
    EXPECT_EQ(out.find(absent), std::string::npos) << absent << "\n" << out;
  // Creation order is kept: the variables follow the table, not the alphabet.
  EXPECT_LT(out.find("MU_SOLAR"), out.find("Aerosol_Rf"));
  // In alphabetical order Stokes_Vector_TOA would come before Wind_Speed, so this fails if the
  // creation order is lost.
  EXPECT_LT(out.find("Wind_Speed"), out.find("Stokes_Vector_TOA"));

  ASSERT_EQ(vrt::test::run_program({"ncdump", path}, out), 0) << out.substr(0, 2000);
  EXPECT_NE(out.find("ThetaV = 60, 120 ;"), std::string::npos) << out.substr(0, 3000);
}

}  // namespace
