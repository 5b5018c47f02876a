// The line-by-line grid and the output view directions.
#include <gtest/gtest.h>

#include <cmath>

#include "atmosphere/gas_absorption.hpp"
#include "atmosphere/gas_tables.hpp"
#include "driver/lbl_grid.hpp"
#include "test_support.hpp"

namespace {

class LblGrid : public ::testing::Test {
 protected:
  // A fresh grid per test.
  vrt::FArray<double, 1> grid{"wv"};
};

TEST_F(LblGrid, ElementValuesAndOrder) {
  wv_lbl_setup(grid);
  const auto& wv = grid;
  ASSERT_EQ(wv.size(), 36074u);
  const std::pair<int, double> elements[] = {
      {1, 300.0},      {50, 349.0},     {51, 350.0},     {523, 586.0},    {524, 586.5},
      {525, 586.01},   {574, 586.5},    {19428, 780.0},  {27223, 895.0},  {27224, 896.1},
      {36074, 2335.0}, {143, 396.0},    {36039, 2300.0}, {2566, 627.0},   {4566, 637.0},
      {7114, 686.0},   {9914, 700.0},   {15028, 758.0}};
  for (const auto& [i, v] : elements) EXPECT_NEAR(wv(i), v, 1e-9) << i;
  // The range ends of the gas tables are grid points exactly.
  for (int i : {143, 36039, 524, 574, 19428, 2566, 4566}) EXPECT_EQ(wv(i), std::round(wv(i) * 100.0) / 100.0) << i;
  // Ascending everywhere except at the step back from 586.5 to 586.01 nm.
  for (int i = 2; i <= 36074; ++i) {
    if (i == 525)
      EXPECT_LT(wv(i), wv(i - 1));
    else
      EXPECT_GT(wv(i), wv(i - 1)) << i;
  }
  EXPECT_EQ(wv(524), wv(574));
  // Points lie at start + j x step: no step is accumulated.
  EXPECT_EQ(wv(19428), 758.0 + 4400.0 * 0.005);
}

TEST_F(LblGrid, InconsistentSegmentTablesStop) {
  auto size = lbl_grid::wavelength_band_size;
  size[3] -= 1;
  EXPECT_FATAL(lbl_grid::build_grid(size, lbl_grid::wavelength_band_start, lbl_grid::wavelength_step, grid),
               "CHECK NWV_SEG1");
  size = lbl_grid::wavelength_band_size;
  size[20] += 1;
  EXPECT_FATAL(lbl_grid::build_grid(size, lbl_grid::wavelength_band_start, lbl_grid::wavelength_step, grid),
               "CHECK WV ASSIGNMENT");
  size = lbl_grid::wavelength_band_size;
  size[24] += 1;  // the grid has room for 36,074 points only
  EXPECT_FATAL(lbl_grid::build_grid(size, lbl_grid::wavelength_band_start, lbl_grid::wavelength_step, grid),
               "CHECK WV ASSIGNMENT");
  EXPECT_FALSE(grid.allocated());
  wv_lbl_setup(grid);
  EXPECT_FATAL(wv_lbl_setup(grid), "Attempting to allocate already allocated variable 'wv'");
}

// The range tests of the gases select the expected numbers of grid points
// (inclusive ends for H2O, CO2, CH4, O3, NO2; strictly inside the O2
// segments; within two widths of an O2-O2 band).
TEST_F(LblGrid, PointsInEachGasRange) {
  wv_lbl_setup(grid);
  int h2o = 0, co2 = 0, ch4 = 0, o2 = 0, o3 = 0, no2 = 0, o4 = 0;
  for (double l : grid) {
    h2o += vrt::gas::h2o_in_range(l);
    co2 += vrt::gas::co2_in_range(l);
    ch4 += vrt::gas::ch4_in_range(l);
    o2 += vrt::gas::oxygen2_in_range(l);
    o3 += l >= ozone_abs_data::wavelength_range_ozone[0] && l <= ozone_abs_data::wavelength_range_ozone[1];
    no2 += l >= no2_abs_data::wavelength_range_no2[0] && l <= no2_abs_data::wavelength_range_no2[1];
    bool near = false;
    for (int b = 0; b < o4_abs_data::n_bands; ++b)
      near = near || std::fabs(l - o4_abs_data::wv_o4_abs_lut[b]) <= 2.0 * o4_abs_data::fwhm_o4_lut[b];
    o4 += near;
  }
  EXPECT_EQ(h2o, 35897);
  EXPECT_EQ(co2, 16512);
  EXPECT_EQ(ch4, 6049);
  EXPECT_EQ(o2, 10240);
  EXPECT_EQ(o3, 26428);
  EXPECT_EQ(no2, 15408);
  EXPECT_EQ(o4, 5947);
}

TEST(ViewDirections, ZenithAndAzimuthGrids) {
  const double pi = 3.14159265358979323846;
  struct Case {
    int nmu;
    std::vector<double> deg;
  };
  const Case zen[] = {{1, {0.0}}, {2, {0.0, 180.0}}, {4, {0.0, 45.0, 135.0, 180.0}}, {6, {0, 30, 60, 120, 150, 180}}};
  for (const Case& c : zen) {
    std::vector<double> mu(static_cast<std::size_t>(c.nmu)), phi(1);
    vrt::test::captured_stdout([&] { muphioutass(c.nmu, 1, mu.data(), phi.data()); });
    for (int i = 0; i < c.nmu; ++i) {
      EXPECT_NEAR(mu[i], std::cos(c.deg[i] * pi / 180.0), 1e-15);
      EXPECT_NE(mu[i], 0.0);
      if (c.nmu > 1) {
        EXPECT_NEAR(mu[i], -mu[c.nmu - 1 - i], 1e-15);  // symmetric about the horizon
      }
    }
    EXPECT_EQ(phi[0], 0.0);
  }
  const Case azi[] = {{1, {0.0}}, {2, {0.0, 180.0}}, {3, {0.0, 90.0, 180.0}}};
  for (const Case& c : azi) {
    std::vector<double> mu(2), phi(static_cast<std::size_t>(c.nmu));
    muphioutass(2, c.nmu, mu.data(), phi.data());
    for (int j = 0; j < c.nmu; ++j) EXPECT_NEAR(phi[j], c.deg[j] * pi / 180.0, 1e-15);
  }
  // An odd count above 1 would leave the middle direction without a value.
  std::vector<double> mu(3), phi(1);
  EXPECT_FATAL(muphioutass(3, 1, mu.data(), phi.data()),
               "N_MU_OUT = 3: AN ODD NUMBER OF VIEW ZENITH ANGLES ABOVE 1 IS NOT SUPPORTED");
  muphioutass(0, 0, mu.data(), phi.data());  // nothing to fill
}

}  // namespace
