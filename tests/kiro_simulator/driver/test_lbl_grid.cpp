// The line-by-line grid and the output view directions.
#include <gtest/gtest.h>

#include <cmath>

#include "driver/lbl_grid.hpp"
#include "test_support.hpp"

namespace {

class LblGrid : public ::testing::Test {
 protected:
  void SetUp() override { global_data::wv.release_if_allocated(); }
  void TearDown() override { global_data::wv.release_if_allocated(); }
};

TEST_F(LblGrid, ElementValuesAndOrder) {
  wv_lbl_setup();
  const auto& wv = global_data::wv;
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
  EXPECT_FATAL(lbl_grid::build_grid(size, lbl_grid::wavelength_band_start, lbl_grid::wavelength_step, global_data::wv),
               "CHECK NWV_SEG1");
  size = lbl_grid::wavelength_band_size;
  size[20] += 1;
  EXPECT_FATAL(lbl_grid::build_grid(size, lbl_grid::wavelength_band_start, lbl_grid::wavelength_step, global_data::wv),
               "CHECK WV ASSIGNMENT");
  size = lbl_grid::wavelength_band_size;
  size[24] += 1;  // the grid has room for 36,074 points only
  EXPECT_FATAL(lbl_grid::build_grid(size, lbl_grid::wavelength_band_start, lbl_grid::wavelength_step, global_data::wv),
               "CHECK WV ASSIGNMENT");
  EXPECT_FALSE(global_data::wv.allocated());
  wv_lbl_setup();
  EXPECT_FATAL(wv_lbl_setup(), "Attempting to allocate already allocated variable 'wv'");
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
      if (c.nmu > 1) EXPECT_NEAR(mu[i], -mu[c.nmu - 1 - i], 1e-15);  // symmetric about the horizon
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
