// Gas absorption depths of the layers: closed-form integrals of constant and
// linear coefficient profiles, the total as the sum of the gases, the nearest
// line-by-line point and the band-mean depth of an excitation band.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "scene/gas_layers.hpp"
#include "test_support.hpp"

namespace {

// Profile levels (km, top first) and layer boundaries between them.
const std::vector<double> z_levels = {120.0, 100.0, 70.0, 50.0, 30.0, 20.0, 12.0, 8.0,
                                      5.0,   3.0,   2.0,  1.0,  0.5,  0.0};
const std::vector<double> alt = {100.0, 77.0, 40.0, 33.3, 21.0, 12.0, 6.5, 2.2, 1.1, 0.3, 0.0};

struct Coefficients {
  int nwv;
  std::vector<double> wv;
  std::vector<double> gas[7];  // total, H2O, CO2, CH4, O2, O3, NO2
  explicit Coefficients(std::vector<double> grid) : nwv(static_cast<int>(grid.size())), wv(std::move(grid)) {
    for (auto& g : gas) g.assign(wv.size() * z_levels.size(), 0.0);
  }
  double& at(int s, int j, int k) { return gas[s][static_cast<std::size_t>(j - 1 + (k - 1) * nwv)]; }
  vrt::GasCoefficients view() const {
    return {nwv, wv.data(), gas[0].data(), gas[1].data(), gas[2].data(), gas[3].data(),
            gas[4].data(), gas[5].data(), gas[6].data()};
  }
};

const int nlayer = static_cast<int>(alt.size()) - 1;
const int npgrid = static_cast<int>(z_levels.size());

std::vector<std::vector<double>> tau_all(const Coefficients& c, double wavelength, int gas_abs = 1,
                                          const double* boundaries = alt.data()) {
  std::vector<std::vector<double>> t(7, std::vector<double>(static_cast<std::size_t>(nlayer), -1.0));
  vrt::tau_tg_init(gas_abs, nlayer, wavelength, boundaries, npgrid, z_levels.data(), c.view(), t[0].data(),
                   t[1].data(), t[2].data(), t[3].data(), t[4].data(), t[5].data(), t[6].data());
  return t;
}

}  // namespace

TEST(GasLayers, ClosedFormLayerIntegralsAndTheSumOfTheGases) {
  Coefficients c({500.0, 500.1, 500.2});
  // At point 2: H2O constant, CO2 linear in altitude, the others varied;
  // the total is the sum of the six.
  const double k0 = 3.0e-6;  // m-1
  const auto linear = [](double z) { return 2.0e-6 + 4.0e-8 * (120.0 - z); };
  for (int k = 1; k <= npgrid; ++k) {
    const double z = z_levels[static_cast<std::size_t>(k - 1)];
    c.at(1, 2, k) = k0;
    c.at(2, 2, k) = linear(z);
    c.at(3, 2, k) = 1e-7 * std::exp(-z / 8.0);
    c.at(4, 2, k) = 5e-7 * (k % 3);
    c.at(5, 2, k) = 1e-8 * z;
    c.at(6, 2, k) = -1e-9 * k;  // a negative coefficient is integrated as it is
    double total = 0.0;
    for (int s = 1; s <= 6; ++s) total += c.at(s, 2, k);
    c.at(0, 2, k) = total;
    for (int s = 0; s < 7; ++s) c.at(s, 1, k) = c.at(s, 3, k) = 99.0;  // other points unused
  }
  const auto t = tau_all(c, 500.1);
  // Constant: k0 x thickness in every layer; the top layer also holds
  // 100-120 km. Linear: the exact integral of the line.
  const auto line_integral = [&](double top, double bottom) {
    return 1000.0 * (top - bottom) * 0.5 * (linear(top) + linear(bottom));
  };
  for (int i = 0; i < nlayer; ++i) {
    const double top = i == 0 ? z_levels[0] : alt[static_cast<std::size_t>(i)];
    const double bottom = alt[static_cast<std::size_t>(i + 1)];
    EXPECT_NEAR(t[1][static_cast<std::size_t>(i)], k0 * 1000.0 * (top - bottom), 1e-13) << i;
    EXPECT_NEAR(t[2][static_cast<std::size_t>(i)], line_integral(top, bottom), 1e-13) << i;
    double s = 0.0;
    for (int g = 1; g <= 6; ++g) s += t[static_cast<std::size_t>(g)][static_cast<std::size_t>(i)];
    // Layer depths are differences of running sums: rounding of the column.
    EXPECT_NEAR(t[0][static_cast<std::size_t>(i)], s, 1e-14) << i;
  }
  // The layers add up to the column of the profile.
  double column = 0.0, layers = 0.0;
  for (int k = 1; k < npgrid; ++k)
    column += 1000.0 * (z_levels[static_cast<std::size_t>(k - 1)] - z_levels[static_cast<std::size_t>(k)]) *
              0.5 * (c.at(3, 2, k) + c.at(3, 2, k + 1));
  for (double x : t[3]) layers += x;
  EXPECT_NEAR(layers, column, 1e-15);
}

TEST(GasLayers, NearestPointAndTheSwitch) {
  // Half-way takes the lower index; a repeated wavelength (the overlap of the
  // grid's two parts) takes the first of the two.
  const std::vector<double> wv = {586.0, 586.5, 587.0, 586.5, 587.5, 588.0};
  EXPECT_EQ(vrt::nearest_lbl_point(6, wv.data(), 586.25), 1);
  EXPECT_EQ(vrt::nearest_lbl_point(6, wv.data(), 586.5), 2);
  EXPECT_EQ(vrt::nearest_lbl_point(6, wv.data(), 587.75), 5);
  EXPECT_EQ(vrt::nearest_lbl_point(6, wv.data(), 1.0), 1);
  EXPECT_EQ(vrt::nearest_lbl_point(6, wv.data(), 1e4), 6);
  Coefficients c({500.0, 501.0});
  for (int k = 1; k <= npgrid; ++k) {
    c.at(0, 1, k) = 1.0;
    c.at(0, 2, k) = 2.0;
  }
  EXPECT_EQ(tau_all(c, 500.5)[0], tau_all(c, 500.0)[0]);
  EXPECT_NE(tau_all(c, 500.50001)[0], tau_all(c, 500.0)[0]);
  // Gas absorption off: exact zeros, without the altitude check.
  std::vector<double> high = alt;
  high[0] = 150.0;
  for (const auto& v : tau_all(c, 500.0, 0, high.data()))
    for (double x : v) EXPECT_EQ(x, 0.0);
  // Boundaries above the profile's top (a thin atmosphere): the layer
  // reaching above it holds the gas from the top level down, no more, and
  // the layers add up to the same column.
  const auto low = tau_all(c, 500.0, 1, alt.data());
  const auto thin = tau_all(c, 500.0, 1, high.data());
  for (std::size_t s = 0; s < low.size(); ++s) {
    double a = 0.0, b = 0.0;
    for (double x : low[s]) a += x;
    for (double x : thin[s]) b += x;
    EXPECT_NEAR(b, a, 1e-12 * std::fabs(a)) << s;
    for (double x : thin[s]) EXPECT_GE(x, 0.0) << s;
  }
}

TEST(GasLayers, BandMeanOfAnExcitationBand) {
  // Points every 0.5 nm from 400 to 420 nm.
  std::vector<double> grid;
  for (int j = 0; j <= 40; ++j) grid.push_back(400.0 + 0.5 * j);
  Coefficients c(grid);
  std::vector<double> tau(static_cast<std::size_t>(nlayer));
  // The same coefficient at every point: the band gives the point's depth.
  for (int j = 1; j <= c.nwv; ++j)
    for (int k = 1; k <= npgrid; ++k) c.at(0, j, k) = 2.0e-5;
  vrt::tau_tg_init_inelastic(1, nlayer, 410.0, 10.0, alt.data(), npgrid, z_levels.data(), c.view(), tau.data());
  const auto single = tau_all(c, 410.0)[0];
  for (int i = 0; i < nlayer; ++i)
    EXPECT_NEAR(tau[static_cast<std::size_t>(i)], single[static_cast<std::size_t>(i)],
                1e-13 * single[static_cast<std::size_t>(i)]);
  // Depths varying over the band: less than their mean (a mean
  // transmittance), and the closed form for a linear depth d(w).
  for (int j = 1; j <= c.nwv; ++j)
    for (int k = 1; k <= npgrid; ++k) c.at(0, j, k) = 1.0e-6 * j;
  vrt::tau_tg_init_inelastic(1, nlayer, 410.0, 10.0, alt.data(), npgrid, z_levels.data(), c.view(), tau.data());
  for (int i = 0; i < nlayer; ++i) {
    double mean = 0.0;
    for (int j = 11; j <= 31; ++j) mean += tau_all(c, grid[static_cast<std::size_t>(j - 1)])[0][static_cast<std::size_t>(i)];
    mean /= 21.0;
    EXPECT_LT(tau[static_cast<std::size_t>(i)], mean) << i;
    EXPECT_GT(tau[static_cast<std::size_t>(i)], 0.0) << i;
  }
  // Off: zeros. A band covering one point, or lying beyond the grid, stops.
  vrt::tau_tg_init_inelastic(0, nlayer, 410.0, 10.0, alt.data(), npgrid, z_levels.data(), c.view(), tau.data());
  for (double x : tau) EXPECT_EQ(x, 0.0);
  for (double w : {410.0, 500.0}) {
    const double width = w == 410.0 ? 0.2 : 10.0;
    testing::internal::CaptureStdout();
    EXPECT_FATAL(vrt::tau_tg_init_inelastic(1, nlayer, w, width, alt.data(), npgrid, z_levels.data(),
                                            c.view(), tau.data()),
                 "CHECK WV AND WAVELENGTH_NANOMETER AND DELTALAMBDAEXFLRSC");
    testing::internal::GetCapturedStdout();
  }
}

TEST(GasLayers, PointIndexGivesTheSameDepthsAsTheWavelength) {
  // A grid with the overlap of its two parts: point 4 repeats point 2's
  // wavelength, with the same coefficients (they depend on the wavelength).
  Coefficients c({586.0, 586.5, 587.0, 586.5, 587.5});
  for (int k = 1; k <= npgrid; ++k)
    for (int s = 0; s < 7; ++s)
      for (int j = 1; j <= 5; ++j)
        c.at(s, j, k) = 1e-6 * (s + 1) * (1.0 + 0.1 * k) * (c.wv[static_cast<std::size_t>(j - 1)] - 585.0);
  for (int j = 1; j <= 5; ++j) {
    std::vector<std::vector<double>> t(7, std::vector<double>(static_cast<std::size_t>(nlayer)));
    vrt::tau_tg_init_point(1, nlayer, j, alt.data(), npgrid, z_levels.data(), c.view(), t[0].data(),
                           t[1].data(), t[2].data(), t[3].data(), t[4].data(), t[5].data(), t[6].data());
    EXPECT_EQ(t, tau_all(c, c.wv[static_cast<std::size_t>(j - 1)])) << j;
  }
  // The layer boundaries' readout prepared once gives the same depths at
  // every point; one prepared for another layer count stops, for fewer
  // layers than the call fills and for more.
  const vrt::LayerBoundaries bottoms =
      vrt::layer_boundaries(npgrid, z_levels.data(), nlayer, alt.data());
  for (int j = 1; j <= 5; ++j) {
    std::vector<std::vector<double>> t(7, std::vector<double>(static_cast<std::size_t>(nlayer)));
    vrt::tau_tg_init_point(1, nlayer, j, alt.data(), npgrid, z_levels.data(), bottoms, c.view(),
                           t[0].data(), t[1].data(), t[2].data(), t[3].data(), t[4].data(),
                           t[5].data(), t[6].data());
    EXPECT_EQ(t, tau_all(c, c.wv[static_cast<std::size_t>(j - 1)])) << j;
  }
  std::vector<double> x(static_cast<std::size_t>(nlayer));
  EXPECT_FATAL(vrt::tau_tg_init_point(1, nlayer, 6, alt.data(), npgrid, z_levels.data(), c.view(), x.data(),
                                      x.data(), x.data(), x.data(), x.data(), x.data(), x.data()),
               "TAU_TG_INIT: LINE-BY-LINE POINT 6 OUTSIDE 1 TO 5");
  const vrt::LayerBoundaries fewer =
      vrt::layer_boundaries(npgrid, z_levels.data(), nlayer - 1, alt.data());
  EXPECT_FATAL(vrt::tau_tg_init_point(1, nlayer, 1, alt.data(), npgrid, z_levels.data(), fewer,
                                      c.view(), x.data(), x.data(), x.data(), x.data(), x.data(),
                                      x.data(), x.data()),
               "TAU_TG_INIT: THE LAYER BOUNDARIES WERE PREPARED FOR 9 LAYERS, NOT 10");
  EXPECT_FATAL(vrt::tau_tg_init_point(1, nlayer - 1, 1, alt.data(), npgrid, z_levels.data(), bottoms,
                                      c.view(), x.data(), x.data(), x.data(), x.data(), x.data(),
                                      x.data(), x.data()),
               "TAU_TG_INIT: THE LAYER BOUNDARIES WERE PREPARED FOR 10 LAYERS, NOT 9");
}

TEST(GasLayers, KeptRowsGiveTheDepthsOfTheWholeArrays) {
  // Arrays with rows for points 2, 4 and 5 of five, and the row map: the
  // depths at a kept point are those of the arrays over every point; a
  // point without a row stops.
  Coefficients c({586.0, 586.5, 587.0, 587.5, 588.0});
  for (int k = 1; k <= npgrid; ++k)
    for (int s = 0; s < 7; ++s)
      for (int j = 1; j <= 5; ++j) c.at(s, j, k) = 1e-6 * (s + 1) * (1.0 + 0.1 * k * k) * j;
  const std::vector<int> kept = {2, 4, 5};
  const std::vector<int> row = {0, 1, 0, 2, 3};
  std::vector<double> rows[7];
  for (int s = 0; s < 7; ++s)
    for (int k = 1; k <= npgrid; ++k)
      for (int j : kept) rows[s].push_back(c.at(s, j, k));
  vrt::GasCoefficients g = c.view();
  g.total = rows[0].data(), g.h2o = rows[1].data(), g.co2 = rows[2].data(), g.ch4 = rows[3].data();
  g.o2 = rows[4].data(), g.o3 = rows[5].data(), g.no2 = rows[6].data();
  g.row = row.data();
  g.nrow = static_cast<int>(kept.size());
  auto depths = [&](const vrt::GasCoefficients& v, int j) {
    std::vector<std::vector<double>> t(7, std::vector<double>(static_cast<std::size_t>(nlayer)));
    vrt::tau_tg_init_point(1, nlayer, j, alt.data(), npgrid, z_levels.data(), v, t[0].data(),
                           t[1].data(), t[2].data(), t[3].data(), t[4].data(), t[5].data(), t[6].data());
    return t;
  };
  for (int j : kept) EXPECT_EQ(depths(g, j), depths(c.view(), j)) << j;
  EXPECT_FATAL(depths(g, 3),
               "GAS_LAYER_DEPTHS: NO ABSORPTION COEFFICIENTS KEPT AT LINE-BY-LINE POINT 3 (   587.00 NM)");
}
