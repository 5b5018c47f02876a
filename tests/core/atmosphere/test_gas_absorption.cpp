// O3 and NO2 cross sections, the O2-O2 bands and the assembly of the
// absorption coefficients.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include "atmosphere/atmosphere_profile.hpp"
#include "atmosphere/gas_absorption.hpp"
#include "atmosphere/gas_tables.hpp"
#include "foundation/numutil.hpp"
#include "gas_fixture.hpp"
#include "test_support.hpp"

namespace {

namespace ap = atmosphere_profile;
using namespace vrt::test;
const std::string example_gas_dir = VRT_SOURCE_DIR "/data/example/gas";

// Each test reads into tables and a profile of its own.
class CrossSections : public ::testing::Test {
 protected:
  atmos_configuration_directory::AtmosDirectory gas_dir{example_gas_dir};
  ozone_abs_data::OzoneTable ozone;
  no2_abs_data::No2Table no2;
};

// The real tables load with their own record counts, reversed, and the
// search returns c0 x 1e-24 cm^2 -> m^2 at the reference temperature on a
// table wavelength; the O3 column of the standard atmosphere at 600 nm gives
// a vertical optical depth of 0.0486.
TEST_F(CrossSections, RealTablesAndTheirValues) {
  vrt::gas::ozone_abs_readin(ozone, gas_dir);
  vrt::gas::no2_abs_readin(no2, gas_dir);
  ASSERT_EQ(ozone.wv_ozone_abs_lut.size(), 8363u);
  ASSERT_EQ(no2.wv_no2_abs_lut.size(), 5189u);
  EXPECT_EQ(no2.wv_no2_abs_lut.front(), 759.9);  // the file ascends: the table descends
  EXPECT_EQ(no2.wv_no2_abs_lut.back(), 241.1);
  EXPECT_EQ(ozone.temref_ozone_lut, 273.15);
  const double wv[] = {600.0, 850.0, 850.01, 241.1, 241.09, 759.9, 759.91};
  const double p[] = {0.0}, t[] = {273.15}, n[] = {2.5e25}, x[] = {1e-6};
  double ko[7] = {}, kn[7] = {};
  vrt::gas::ozone_abs_search(ozone, 1, 7, wv, p, t, n, x, ko);
  vrt::gas::no2_abs_search(no2, 1, 7, wv, p, t, n, x, kn);
  EXPECT_NEAR(ko[0], 0.523769 * vrt::gas::fit_unit * vrt::gas::cm2_to_m2 * 2.5e19, 1e-12 * ko[0]);
  EXPECT_GT(ko[1], 0.0);
  EXPECT_EQ(ko[2], 0.0);
  EXPECT_GT(kn[3], 0.0);
  EXPECT_EQ(kn[4], 0.0);
  EXPECT_GT(kn[5], 0.0);
  EXPECT_EQ(kn[6], 0.0);
  const double tau = 0.523769e-24 * 345.66 * 2.6867e20;
  EXPECT_NEAR(tau, 0.0486, 5e-5);
}

// A fit that turns negative adds nothing: the NO2 fit at 200 K is negative at
// 129 of its 5,189 wavelengths.
TEST_F(CrossSections, NegativeFitsAreClamped) {
  vrt::gas::no2_abs_readin(no2, gas_dir);
  const std::vector<double>& w = no2.wv_no2_abs_lut;
  std::vector<double> k(w.size(), 0.0);
  const double p[] = {0.0}, t[] = {200.0}, n[] = {1e25}, x[] = {1e-9};
  vrt::gas::no2_abs_search(no2, 1, static_cast<int>(w.size()), w.data(), p, t, n, x, k.data());
  int zero = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const double dt = 200.0 - 273.15;
    const double fit = dt * dt * no2.c2_array_no2[i] + (no2.c1_array_no2[i] * dt + no2.c0_array_no2[i]);
    if (fit < 0.0) {
      EXPECT_EQ(k[i], 0.0);
      ++zero;
    } else {
      EXPECT_NEAR(k[i], fit * vrt::gas::fit_unit * vrt::gas::cm2_to_m2 * 1e16, 1e-12 * k[i]);
    }
  }
  EXPECT_EQ(zero, 129);
}

// Each level of a profile gets the coefficients it gets as a profile of its
// own: the fits and the O2-O2 bands are evaluated once per wavelength for
// all levels, and the level's temperature and number densities enter alone.
TEST_F(CrossSections, EveryLevelGetsItsOwnCoefficients) {
  vrt::gas::ozone_abs_readin(ozone, gas_dir);
  vrt::gas::no2_abs_readin(no2, gas_dir);
  const std::vector<double> wv = {241.0, 300.0, 455.55, 477.0, 759.9, 850.0, 1065.0};
  const int nwv = static_cast<int>(wv.size());
  const double p[] = {1e5, 5e4, 1e3}, t[] = {288.0, 250.0, 210.0}, n[] = {2.5e25, 1.3e25, 3e23},
               x[] = {3e-8, 1e-7, 5e-6};
  using Search = std::function<void(int, int, const double*, const double*, const double*,
                                    const double*, const double*, double*)>;
  const Search searches[] = {
      [&](int np, int nw, const double* l, const double* pp, const double* tt, const double* nn,
          const double* xx, double* kk) { vrt::gas::ozone_abs_search(ozone, np, nw, l, pp, tt, nn, xx, kk); },
      [&](int np, int nw, const double* l, const double* pp, const double* tt, const double* nn,
          const double* xx, double* kk) { vrt::gas::no2_abs_search(no2, np, nw, l, pp, tt, nn, xx, kk); },
      vrt::gas::o4_abs_search};
  for (const Search& search : searches) {
    std::vector<double> k(3 * wv.size(), 0.0);
    search(3, nwv, wv.data(), p, t, n, x, k.data());
    for (int i = 0; i < 3; ++i) {
      std::vector<double> alone(wv.size(), 0.0);
      search(1, nwv, wv.data(), p + i, t + i, n + i, x + i, alone.data());
      for (int w = 0; w < nwv; ++w)
        EXPECT_EQ(k[static_cast<std::size_t>(w + nwv * i)], alone[static_cast<std::size_t>(w)])
            << "level " << i << ", " << wv[static_cast<std::size_t>(w)] << " nm";
    }
    EXPECT_GT(k[2 + nwv * 1], 0.0);
  }
}

// Text tables that are too short or not monotonic stop naming file and line.
TEST_F(CrossSections, MalformedTextTablesStop) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "O3");
  std::string header;
  for (int i = 0; i < 10; ++i) header += "# header\n";
  gas_dir.atmos_dir = dir.path().string();
  const auto file = dir.path() / "O3/Ozone_abs_x_wTemperatureFit.dat";
  dir.write("O3/Ozone_abs_x_wTemperatureFit.dat", header + "300.0 1 0 0\n");
  EXPECT_FATAL(vrt::gas::ozone_abs_readin(ozone, gas_dir), "ERROR READING " + file.string() + " AT LINE 11: fewer than two cross-section records");
  dir.write("O3/Ozone_abs_x_wTemperatureFit.dat", header + "300.0 1 0 0\n300.1 1 0 0\n300.1 2 0 0\n");
  EXPECT_FATAL(vrt::gas::ozone_abs_readin(ozone, gas_dir), "ERROR READING " + file.string() + " AT LINE 13: the wavelengths are not strictly monotonic");
  dir.write("O3/Ozone_abs_x_wTemperatureFit.dat", header + "300.0 1 0 0\n300.1 x 0 0\n");
  EXPECT_FATAL(vrt::gas::ozone_abs_readin(ozone, gas_dir), "ERROR READING " + file.string() + " AT LINE 12: 'x' is not a number");
}

// The O2-O2 bands: the peak of band 9, the factor 2^-16 at two FWHM, nothing
// beyond, two bands adding at 351.5 nm, and the O2-O2 optical depth of the
// standard atmosphere at 477.3 nm.
TEST_F(CrossSections, OxygenCollisionBands) {
  const double s = 5e24;  // O2 number density
  const double wv[] = {1065.2, 1065.2 + 54.6 - 1e-9, 1065.2 + 54.6 + 1e-9, 351.5};
  const double n[] = {s / 0.25}, x[] = {0.25}, zero[] = {0.0};
  double k[4] = {};
  vrt::gas::o4_abs_search(1, 4, wv, zero, zero, n, x, k);
  EXPECT_NEAR(k[0], 12.0 * s * s * 1e-56, 1e-14 * k[0]);
  EXPECT_NEAR(k[1] / k[0], std::pow(2.0, -16.0), 1e-9);
  EXPECT_EQ(k[2], 0.0);
  auto band = [&](int b, double l) {
    const double d = l - o4_abs_data::wv_o4_abs_lut[b], f = o4_abs_data::fwhm_o4_lut[b];
    return std::exp(-4.0 * std::log(2.0) * d * d / (f * f)) * o4_abs_data::crs_o4_lut[b] * s * s * 1e-56;
  };
  EXPECT_NEAR(k[3], band(0, 351.5) + band(1, 351.5), 1e-12 * k[3]);
  EXPECT_GT(band(0, 351.5), 0.01 * k[3]);
  EXPECT_GT(band(1, 351.5), 0.01 * k[3]);

  ap::AtmosphereProfile prof;
  ap::atmosphere_profile_readin(prof, gas_dir, "afglus.dat");
  double ps = 1013.0;
  ap::surface_pressure_rescale(prof, ps);
  const double l[] = {477.3};
  std::vector<double> kz(static_cast<std::size_t>(prof.npgrid), 0.0), z;
  vrt::gas::o4_abs_search(prof.npgrid, 1, l, prof.p_grid.data(), prof.tem_field.data(), prof.numden_total_field.data(),
                          prof.vmr_oxygen_field.data(), kz.data());
  for (int i = 1; i <= prof.npgrid; ++i) z.push_back(1000.0 * prof.z_field(i));
  EXPECT_NEAR(std::fabs(vrt::trapzoid(prof.npgrid, z.data(), kz.data())), 0.0083, 0.00005);
}

// A gas-table directory with small tables of every gas.
void write_all_tables(const std::filesystem::path& g) {
  const Multilinear f{380.0, 10.0};
  write_gas_table(h2o_path(g), multilinear_spec(uniform(380.0, 2320.0, 10.0), true, f));
  write_gas_table(co2_path(g), multilinear_spec(uniform(770.0, 2320.0, 5.0), false, f));
  write_gas_table(ch4_path(g), multilinear_spec(uniform(1080.0, 2320.0, 2.0), false, f));
  for (int s = 0; s < 7; ++s)
    write_gas_table(o2_path(g, s), multilinear_spec(o2_segment_grid(s, 0.5), false, {600.0, 0.5}));
  std::filesystem::create_directories(g / "O3");
  std::filesystem::create_directories(g / "NO2");
  std::filesystem::copy_file(example_gas_dir + "/O3/Ozone_abs_x_wTemperatureFit.dat", g / "O3/Ozone_abs_x_wTemperatureFit.dat");
  std::filesystem::copy_file(example_gas_dir + "/NO2/crs_NO2_UBremen_cf.dat", g / "NO2/crs_NO2_UBremen_cf.dat");
  std::filesystem::create_directories(g / "atmmod");
  for (const char* n : {"afglus.dat", "afglus_ch4_vmr.dat"})
    std::filesystem::copy_file(example_gas_dir + "/atmmod/" + n, g / "atmmod" / n);
}

// Gas tables of every kind written into work/gas, named by the folder's
// fallback file, and the settings of a run on the standard US profile with
// gas absorption on.
vrt::gas::AtmosphereSettings gas_setup_in(TempDir& work) {
  const auto g = work.path() / "gas";
  write_all_tables(g);
  work.write("gas_absorption_coeff_dir", g.string() + "\n");
  vrt::gas::AtmosphereSettings s;
  s.profile_file_name = "afglus.dat";
  s.pressure_surface_mb = 1013.25;
  s.ozone_column = 300.0;
  s.h2o_column = 2.0;
  s.no2_column = 0.3;
  s.gas_abs_flag = true;
  s.working_dir = work.path();
  return s;
}

// The assembly through the start-up chain: every per-gas array equals its
// own search, the total is their sum in order, bit for bit; the timing line
// is printed; zero mixing ratios give zero arrays.
TEST_F(CrossSections, AssemblySumsTheGases) {
  TempDir work;
  const auto g = work.path() / "gas";
  const vrt::gas::AtmosphereSettings s = gas_setup_in(work);
  const std::vector<double> wv = uniform(300.0, 2335.0, 0.5);
  const int nwv = static_cast<int>(wv.size());
  double ps = 0.0;
  vrt::gas::AtmosphereStore store;
  const std::string out =
      captured_stdout([&] { ps = vrt::gas::atmosphere_gas_setup(s, nwv, wv.data(), store); });
  EXPECT_EQ(ps, 101325.0);
  EXPECT_NE(out.find("ABS_COEFF_INIT elapsed time ="), std::string::npos);
  EXPECT_EQ(store.directory.atmos_dir, g.string());
  ap::AtmosphereProfile& prof = store.profile;
  vrt::gas::GasAbsorption& a = store.absorption;
  const int np = prof.npgrid;
  ASSERT_EQ(np, 51);
  struct Gas {
    vrt::FArray<double, 2>* k;
    void (*readin)(vrt::gas::GasTable&, const atmos_configuration_directory::AtmosDirectory&, int,
                   const double*, const std::filesystem::path&);
    void (*search)(const vrt::gas::GasTable&, int, int, const double*, const double*, const double*,
                   const double*, const double*, double*);
    const vrt::FArray<double, 1>* vmr;
  };
  const Gas gases[] = {{&a.gas_abs_coeff_h2o, vrt::gas::h2o_abs_readin, vrt::gas::h2o_abs_search, &prof.vmr_h2o_field},
                       {&a.gas_abs_coeff_co2, vrt::gas::co2_abs_readin, vrt::gas::co2_abs_search, &prof.vmr_co2_field},
                       {&a.gas_abs_coeff_ch4, vrt::gas::ch4_abs_readin, vrt::gas::ch4_abs_search, &prof.vmr_ch4_field}};
  for (const Gas& gas : gases) {
    std::vector<double> k(static_cast<std::size_t>(nwv) * np, 0.0);
    vrt::gas::GasTable table;
    gas.readin(table, store.directory, nwv, wv.data(), work.path());
    gas.search(table, np, nwv, wv.data(), prof.p_grid.data(), prof.tem_field.data(), prof.numden_total_field.data(), gas.vmr->data(), k.data());
    EXPECT_EQ(std::memcmp(k.data(), gas.k->data(), k.size() * sizeof(double)), 0) << gas.k->name();
  }
  std::size_t o2_nonzero = 0, o3_nonzero = 0;
  for (int i = 1; i <= np; ++i)
    for (int w = 1; w <= nwv; ++w) {
      const double sum = a.gas_abs_coeff_h2o(w, i) + a.gas_abs_coeff_co2(w, i) + a.gas_abs_coeff_ch4(w, i) +
                         a.gas_abs_coeff_o2(w, i) + a.gas_abs_coeff_o3(w, i) + a.gas_abs_coeff_no2(w, i);
      ASSERT_EQ(std::bit_cast<std::uint64_t>(a.gas_abs_coeff(w, i)), std::bit_cast<std::uint64_t>(sum));
      o2_nonzero += a.gas_abs_coeff_o2(w, i) > 0.0;
      o3_nonzero += a.gas_abs_coeff_o3(w, i) > 0.0;
    }
  EXPECT_GT(o2_nonzero, 1000u);
  EXPECT_GT(o3_nonzero, 1000u);

  // All mixing ratios zero: every array zero after the assembly.
  for (auto* v : {&prof.vmr_ozone_field, &prof.vmr_oxygen_field, &prof.vmr_h2o_field, &prof.vmr_co2_field,
                  &prof.vmr_no2_field, &prof.vmr_ch4_field})
    v->fill(0.0);
  captured_stdout([&] { vrt::gas::abs_coeff_init(a, prof, store.directory, nwv, wv.data(), work.path()); });
  for (auto* k : {&a.gas_abs_coeff_h2o, &a.gas_abs_coeff_co2, &a.gas_abs_coeff_ch4, &a.gas_abs_coeff_o2,
                  &a.gas_abs_coeff_o3, &a.gas_abs_coeff_no2, &a.gas_abs_coeff})
    for (double v : *k) ASSERT_EQ(v, 0.0) << k->name();
}

// Two stores of one process are independent: a second start-up chain with
// other settings (a surface pressure that cuts levels, other columns) leaves
// the profile and the coefficients of the first as they were, bit for bit.
TEST_F(CrossSections, StoresOfOneProcessAreIndependent) {
  TempDir work;
  vrt::gas::AtmosphereSettings s = gas_setup_in(work);
  const std::vector<double> wv = uniform(300.0, 2335.0, 0.5);
  const int nwv = static_cast<int>(wv.size());
  vrt::gas::AtmosphereStore first;
  captured_stdout([&] { vrt::gas::atmosphere_gas_setup(s, nwv, wv.data(), first); });
  const vrt::gas::AtmosphereStore before = first;
  s.pressure_surface_mb = 850.0;
  s.ozone_column = 250.0;
  s.h2o_column = 0.5;
  vrt::gas::AtmosphereStore second;
  captured_stdout([&] { vrt::gas::atmosphere_gas_setup(s, nwv, wv.data(), second); });
  auto same = [](const auto& x, const auto& y) {
    return x.allocated() && y.allocated() && x.size() == y.size() &&
           std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
  };
  auto profile_arrays = [](const ap::AtmosphereProfile& p) {
    return std::array<const vrt::FArray<double, 1>*, 10>{
        &p.p_grid,          &p.z_field,          &p.tem_field,     &p.numden_total_field,
        &p.vmr_ozone_field, &p.vmr_oxygen_field, &p.vmr_h2o_field, &p.vmr_co2_field,
        &p.vmr_no2_field,   &p.vmr_ch4_field};
  };
  auto coefficient_arrays = [](const vrt::gas::GasAbsorption& g) {
    return std::array<const vrt::FArray<double, 2>*, 7>{
        &g.gas_abs_coeff_h2o, &g.gas_abs_coeff_co2, &g.gas_abs_coeff_ch4, &g.gas_abs_coeff_o2,
        &g.gas_abs_coeff_o3,  &g.gas_abs_coeff_no2, &g.gas_abs_coeff};
  };
  // The second store is another atmosphere.
  EXPECT_LT(second.profile.npgrid, first.profile.npgrid);
  EXPECT_NE(second.profile.p_grid(second.profile.npgrid), first.profile.p_grid(first.profile.npgrid));
  // The first is untouched.
  ASSERT_EQ(first.profile.npgrid, before.profile.npgrid);
  for (std::size_t q = 0; q < 10; ++q)
    EXPECT_TRUE(same(*profile_arrays(first.profile)[q], *profile_arrays(before.profile)[q]))
        << profile_arrays(first.profile)[q]->name();
  for (std::size_t q = 0; q < 7; ++q)
    EXPECT_TRUE(same(*coefficient_arrays(first.absorption)[q], *coefficient_arrays(before.absorption)[q]))
        << coefficient_arrays(first.absorption)[q]->name();
  EXPECT_EQ(first.absorption.gas_abs_row, before.absorption.gas_abs_row);
}

// The coefficients kept at a few points of the grid, computed on their own:
// each row holds exactly the values of its point in the assembly over the
// whole grid (a point's coefficients depend on its wavelength alone), for
// points at the ends of the grid, at table edges and O2 segment ends, and
// in between; the row map names each point's row and no other. Point lists
// out of order, repeated or beyond the grid stop.
TEST_F(CrossSections, KeptPointsHoldTheirValuesOfTheWholeGrid) {
  TempDir work;
  const vrt::gas::AtmosphereSettings s = gas_setup_in(work);
  const std::vector<double> wv = uniform(300.0, 2335.0, 0.5);
  const int nwv = static_cast<int>(wv.size());
  vrt::gas::AtmosphereStore store;
  captured_stdout([&] { vrt::gas::atmosphere_gas_setup(s, nwv, wv.data(), store); });
  const ap::AtmosphereProfile& prof = store.profile;
  vrt::gas::GasAbsorption& a = store.absorption;
  vrt::FArray<double, 2>* const arrays[] = {&a.gas_abs_coeff_h2o, &a.gas_abs_coeff_co2, &a.gas_abs_coeff_ch4,
                                            &a.gas_abs_coeff_o2,  &a.gas_abs_coeff_o3,  &a.gas_abs_coeff_no2,
                                            &a.gas_abs_coeff};
  std::vector<vrt::FArray<double, 2>> whole;
  for (auto* a : arrays) whole.push_back(*a);
  const int np = prof.npgrid;

  // 300 nm, 380 nm (H2O table start), 627-637 nm (an O2 segment), 760 nm,
  // 1084 nm (CH4 table start), every 97th point, the last point.
  std::vector<int> points;
  for (int j = 1; j <= nwv; ++j) {
    const double w = wv[static_cast<std::size_t>(j - 1)];
    if (j == 1 || j == nwv || j % 97 == 0 || w == 380.0 || (w >= 626.5 && w <= 637.5) ||
        w == 760.0 || w == 1084.0)
      points.push_back(j);
  }
  vrt::gas::gas_abs_coeff_deallo(a);
  vrt::gas::gas_abs_coeff_allo(a, points, nwv, np);
  ASSERT_EQ(a.gas_abs_row.size(), static_cast<std::size_t>(nwv));
  for (int j = 1; j <= nwv; ++j) {
    const auto at = std::find(points.begin(), points.end(), j);
    const int row = at == points.end() ? 0 : static_cast<int>(at - points.begin()) + 1;
    ASSERT_EQ(a.gas_abs_row[static_cast<std::size_t>(j - 1)], row) << j;
  }
  captured_stdout([&] { vrt::gas::abs_coeff_init(a, prof, store.directory, nwv, wv.data(), work.path()); });
  for (std::size_t q = 0; q < whole.size(); ++q) {
    ASSERT_EQ(arrays[q]->extent(1), static_cast<long>(points.size()));
    for (int i = 1; i <= np; ++i)
      for (std::size_t r = 1; r <= points.size(); ++r)
        ASSERT_EQ(std::bit_cast<std::uint64_t>((*arrays[q])(static_cast<long>(r), i)),
                  std::bit_cast<std::uint64_t>(whole[q](points[r - 1], i)))
            << arrays[q]->name() << " point " << points[r - 1] << " level " << i;
  }

  struct Bad {
    std::vector<int> points;
    int point, entry;  // the entry that stops
  };
  const Bad bad[] = {{{3, 2}, 2, 2}, {{2, 2}, 2, 2}, {{0, 5}, 0, 1}, {{5, nwv + 1}, nwv + 1, 2}};
  for (const Bad& b : bad)
    EXPECT_FATAL(vrt::gas::gas_abs_coeff_allo(a, b.points, nwv, np),
                 "GAS_ABS_COEFF_ALLO: KEPT POINT " + std::to_string(b.point) + " (ENTRY " +
                     std::to_string(b.entry) + ") IS NOT ABOVE THE ONE BEFORE WITHIN 1 TO " +
                     std::to_string(nwv));
}

}  // namespace
