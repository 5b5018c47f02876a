// Band averaging on a small fixture band set: flat and linear spectra, the
// transmittance mean of gas depths, a vanishing response, the ocean and land
// patterns, the layer optics power law and the monochromatic carrying.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "driver/band_averaging.hpp"
#include "foundation/numutil.hpp"
#include "test_support.hpp"

namespace {

using vrt::BandAveragingInput;
using vrt::BandAverages;
using vrt::BandResponse;
using vrt::FArray;

constexpr int ndet = 2, natm = 3, nmu = 2, nphi = 1;

// A Gaussian response of width w sampled every 0.5 nm over +-2 w.
BandResponse gaussian_band(double centre, double w) {
  BandResponse b;
  b.centre = centre;
  b.fwhm = w;
  for (double d = -2.0 * w; d <= 2.0 * w + 1e-9; d += 0.5) {
    b.dx.push_back(d);
    b.r.push_back(std::exp(-4.0 * std::log(2.0) * d * d / (w * w)));
  }
  return b;
}

struct Fixture {
  std::vector<double> wv;
  std::vector<BandResponse> bands;
  FArray<double, 3> dirad{"diradfull"};
  FArray<double, 5> dstokes{"dstokesfull"};
  FArray<double, 3> dirad_save{"diradfull_save"};
  FArray<double, 5> dstokes_save{"dstokesfull_save"};
  std::array<FArray<double, 2>, 7> gas;
  std::array<FArray<double, 2>, 4> layer;
  std::vector<double> band_wavelength;
  vrt::LandSpectra land;

  // A 0.5-nm grid from 400 to 1000 nm, bands at grid points.
  explicit Fixture(int nb = 4) {
    for (int i = 0; i <= 1200; ++i) wv.push_back(400.0 + 0.5 * i);
    for (double c : {450.0, 520.0, 600.0, 650.0, 950.0}) bands.push_back(gaussian_band(c, 10.0));
    const int n = static_cast<int>(wv.size());
    dirad.allocate(ndet, n, 2);
    dstokes.allocate(ndet, n, nmu, nphi, 4);
    for (auto& g : gas) g.allocate(n, natm);
    for (int b = 0; b < nb; ++b) band_wavelength.push_back(440.0 + 60.0 * b);
    const int nbb = std::max(nb, 1);
    for (auto& t : layer) t.allocate(nbb, natm);
    dirad_save.allocate(ndet, nbb, 2);
    dstokes_save.allocate(ndet, nbb, nmu, nphi, 4);
  }
  BandAveragingInput input(int ocean_case = 1) const {
    BandAveragingInput in;
    in.wv = wv.data();
    in.nwv = static_cast<int>(wv.size());
    in.bands = &bands;
    in.reported.first = 1;
    in.reported.count = static_cast<int>(bands.size());
    in.wv_seg_flag = 0;
    in.ocean_case_select = ocean_case;
    in.ndet = ndet;
    in.natm = natm;
    in.n_mu_out = nmu;
    in.n_phi_out = nphi;
    in.diradfull = &dirad;
    in.dstokesfull = &dstokes;
    in.diradfull_save = &dirad_save;
    in.dstokesfull_save = &dstokes_save;
    in.nb = static_cast<int>(band_wavelength.size());
    in.band_wavelength = band_wavelength.data();
    for (int t = 0; t < 4; ++t) in.layer_tables[static_cast<std::size_t>(t)] = &layer[static_cast<std::size_t>(t)];
    for (int t = 0; t < 7; ++t) in.gas_tables[static_cast<std::size_t>(t)] = &gas[static_cast<std::size_t>(t)];
    in.land = &land;
    in.water.hydrosol = [](double wl) {
      vrt::HydrosolIops h;
      h.aw = 0.01 + wl;  // linear in wavelength
      h.bw = 0.002;
      h.rindx = 1.34;
      h.ap = 0.03;
      h.acdm = 0.005;
      h.bp = 0.2 * wl;
      h.bp_ratio = 0.01 + 0.02 * wl;
      return h;
    };
    in.water.sediment = [](double wl) {
      vrt::SedimentIops s;
      s.a = 0.04;
      s.b = 0.3 * wl;
      s.bfrac = 0.5;
      return s;
    };
    return in;
  }
  // Fills every line-by-line field with f(wavelength) (and the Stokes
  // components with k f).
  template <class F>
  void fill(F f) {
    for (int i = 1; i <= static_cast<int>(wv.size()); ++i) {
      const double v = f(wv[static_cast<std::size_t>(i - 1)]);
      for (int d = 1; d <= ndet; ++d) {
        for (int k = 1; k <= 2; ++k) dirad(d, i, k) = v * k * d;
        for (int m = 1; m <= nmu; ++m)
          for (int q = 1; q <= 4; ++q) dstokes(d, i, m, 1, q) = v * q * m * d;
      }
    }
  }
};

// Checks every averaged field against the expected mean of f in band j.
void expect_fields(const BandAverages& out, int j, double mean, double tol) {
  for (int d = 1; d <= ndet; ++d) {
    for (int k = 1; k <= 2; ++k) EXPECT_NEAR(out.irradiance(d, j, k), mean * k * d, tol * mean * k * d);
    for (int m = 1; m <= nmu; ++m)
      for (int q = 1; q <= 4; ++q) EXPECT_NEAR(out.stokes(d, j, m, 1, q), mean * q * m * d, tol * mean * q * m * d);
  }
}

TEST(BandAveraging, FlatSpectraAverageToThemselves) {
  Fixture fx;
  fx.fill([](double) { return 3.7; });
  const double tau[7] = {0.3, 0.1, 0.05, 0.02, 0.1, 0.02, 0.01};
  for (int g = 0; g < 7; ++g)
    for (int i = 1; i <= static_cast<int>(fx.wv.size()); ++i)
      for (int l = 1; l <= natm; ++l) fx.gas[static_cast<std::size_t>(g)](i, l) = tau[g] * l / 6.0;
  BandAveragingInput in = fx.input(3);
  in.water.hydrosol = [](double) {
    vrt::HydrosolIops h;
    h.aw = 0.05, h.bw = 0.003, h.rindx = 1.339, h.ap = 0.02, h.acdm = 0.01, h.bp = 0.4, h.bp_ratio = 0.015;
    return h;
  };
  const BandAverages out = vrt::band_averaging(in);
  for (int j = 1; j <= 5; ++j) {
    SCOPED_TRACE(j);
    expect_fields(out, j, 3.7, 1e-14);
    for (int g = 1; g <= 7; ++g) EXPECT_NEAR(out.gas(j, g), tau[g - 1], 1e-14);
    const double expected[12] = {0.05, 0.003, 1.339, 0.02, 0.4, 0.006, 0.015, 0, 0, 0, 0, 0.01};
    for (int q = 1; q <= 12; ++q) EXPECT_NEAR(out.ocean(j, q), expected[q - 1], 1e-14) << q;
  }
}

// A spectrum linear in wavelength: with a symmetric response centred on a
// grid point the mean is the value at the centre; with a one-sided response
// (negative samples clipped to zero) it is the trapezoid-weighted mean over
// the window computed here from the samples, which sit on grid points.
TEST(BandAveraging, LinearSpectrumGivesItsResponseWeightedMean) {
  Fixture fx;
  const double a = 2.0, b = 0.013;
  fx.fill([&](double l) { return a + b * l; });
  BandResponse& one_sided = fx.bands[2];
  for (std::size_t k = 0; k < one_sided.dx.size(); ++k) {
    const double d = one_sided.dx[k];
    one_sided.r[k] = d < 0.0 ? -1.0 : 1.0 - d / 25.0;
  }
  const BandAverages out = vrt::band_averaging(fx.input());
  for (int j : {1, 2, 4, 5}) expect_fields(out, j, a + b * fx.bands[static_cast<std::size_t>(j - 1)].centre, 1e-13);
  // Window 590 .. 610 nm; response 1 - d/25 at d >= 0, 0 below.
  double num = 0.0, den = 0.0;
  auto R = [](double d) { return d < 0.0 ? 0.0 : 1.0 - d / 25.0; };
  for (double l = 590.0; l < 610.0 - 1e-9; l += 0.5) {
    const double r0 = R(l - 600.0), r1 = R(l + 0.5 - 600.0);
    num += 0.25 * (r0 * (a + b * l) + r1 * (a + b * (l + 0.5)));
    den += 0.25 * (r0 + r1);
  }
  expect_fields(out, 3, num / den, 1e-13);
  EXPECT_GT(num / den, a + b * 600.0);  // the weight lies above the centre
}

// Gas optical depths are those of the mean transmittance, not the mean of
// the depths: for a depth linear across the window they are smaller.
TEST(BandAveraging, GasDepthIsThatOfTheMeanTransmittance) {
  Fixture fx;
  fx.fill([](double) { return 1.0; });
  for (int i = 1; i <= static_cast<int>(fx.wv.size()); ++i)
    for (int l = 1; l <= natm; ++l) fx.gas[0](i, l) = (fx.wv[static_cast<std::size_t>(i - 1)] - 400.0) / 30.0 / natm;
  const BandAverages out = vrt::band_averaging(fx.input());
  // Band 2 (520 nm): depths 3.33 to 4.67 over the window.
  const double mean_depth = (520.0 - 400.0) / 30.0;
  EXPECT_LT(out.gas(2, 1), mean_depth);
  EXPECT_GT(out.gas(2, 1), mean_depth - 0.2);
  EXPECT_EQ(out.gas(2, 2), 0.0);
}

// Bands whose windows overlap share grid points: the column depths there
// are summed once, so each band gets the very gas depths it gets alone.
TEST(BandAveraging, OverlappingWindowsGiveTheGasDepthsOfEachBandAlone) {
  Fixture fx;
  fx.fill([](double) { return 1.0; });
  for (int g = 0; g < 7; ++g)
    for (int i = 1; i <= static_cast<int>(fx.wv.size()); ++i)
      for (int l = 1; l <= natm; ++l)
        fx.gas[static_cast<std::size_t>(g)](i, l) =
            (g + 1) * 0.01 * l * (1.0 + (fx.wv[static_cast<std::size_t>(i - 1)] - 400.0) / 600.0);
  const std::vector<BandResponse> pair = {gaussian_band(500.0, 10.0), gaussian_band(508.0, 10.0)};
  fx.bands = pair;
  const BandAverages both = vrt::band_averaging(fx.input());
  for (int j = 1; j <= 2; ++j) {
    fx.bands = {pair[static_cast<std::size_t>(j - 1)]};
    const BandAverages alone = vrt::band_averaging(fx.input());
    for (int g = 1; g <= 7; ++g) {
      EXPECT_EQ(both.gas(j, g), alone.gas(1, g)) << "band " << j << ", table " << g;
      // Depth 0.06 (g) at 400 nm growing linearly: about 0.06 g (1 + c / 600).
      EXPECT_NEAR(both.gas(j, g), 0.06 * g * (1.0 + (pair[static_cast<std::size_t>(j - 1)].centre - 400.0) / 600.0),
                  1e-3 * g);
    }
  }
}

TEST(BandAveraging, VanishingResponseGivesNoValueAndAWarning) {
  Fixture fx;
  fx.fill([](double) { return 1.0; });
  // Band 3's samples lie 50 nm above its window.
  for (double& d : fx.bands[2].dx) d += 50.0;
  BandAverages out;
  const std::string printed = vrt::test::captured_stdout([&] { out = vrt::band_averaging(fx.input(2)); });
  EXPECT_NE(printed.find("WARNING: THE RESPONSE OF BAND 3 (   600.00 nm) VANISHES OVER ITS WINDOW"),
            std::string::npos)
      << printed;
  for (int d = 1; d <= ndet; ++d) EXPECT_EQ(out.irradiance(d, 3, 2), vrt::no_value);
  EXPECT_EQ(out.stokes(2, 3, 2, 1, 4), vrt::no_value);
  for (int g = 1; g <= 7; ++g) EXPECT_EQ(out.gas(3, g), vrt::no_value);
  for (int q : {1, 2, 3, 4, 5, 6, 8, 9, 11, 12}) EXPECT_EQ(out.ocean(3, q), vrt::no_value) << q;
  for (int q : {7, 10}) EXPECT_EQ(out.ocean(3, q), 0.0);
  // The neighbours are untouched by it.
  EXPECT_NEAR(out.irradiance(1, 2, 1), 1.0, 1e-14);
}

// Land and pure water: -999 for the eight optics, 0 for backscattering and
// fractions; land kernels interpolated linearly at the centre.
TEST(BandAveraging, LandAndPureWaterPatterns) {
  Fixture fx;
  fx.fill([](double) { return 1.0; });
  fx.land.wavelength = {400, 700, 1000};
  fx.land.fiso = {0.1, 0.4, 0.7};
  fx.land.fvol = {0.0, 0.03, 0.06};
  fx.land.fgeo = {0.2, 0.2, 0.2};
  fx.land.bpol = {1.0, 4.0, 7.0};
  for (int ocean_case : {-203, -200, 0}) {
    SCOPED_TRACE(ocean_case);
    int calls = 0;
    BandAveragingInput in = fx.input(ocean_case);
    in.water.hydrosol = [&](double) { ++calls; return vrt::HydrosolIops{}; };
    const BandAverages out = vrt::band_averaging(in);
    EXPECT_EQ(calls, 0);
    for (int j = 1; j <= 5; ++j) {
      for (int q : {1, 2, 3, 4, 5, 8, 11, 12}) EXPECT_EQ(out.ocean(j, q), vrt::no_value);
      for (int q : {6, 7, 9, 10}) EXPECT_EQ(out.ocean(j, q), 0.0);
      const double c = fx.bands[static_cast<std::size_t>(j - 1)].centre;
      if (ocean_case < 0) {
        EXPECT_NEAR(out.land(j, 1), 0.1 + 0.001 * (c - 400.0), 1e-14);  // fiso
        EXPECT_NEAR(out.land(j, 2), 0.2, 1e-14);                        // fgeo
        EXPECT_NEAR(out.land(j, 3), 0.0001 * (c - 400.0), 1e-14);       // fvol
        EXPECT_NEAR(out.land(j, 4), 1.0 + 0.01 * (c - 400.0), 1e-13);   // bpol
      } else {
        EXPECT_EQ(out.land(j, 1), 0.0);
      }
    }
  }
  // No land spectra (a -201 scene with an empty file): -999 and a warning,
  // not a stop at the end of the run.
  fx.land = {};
  BandAverages out;
  const std::string printed = vrt::test::captured_stdout([&] { out = vrt::band_averaging(fx.input(-201)); });
  EXPECT_NE(printed.find("NO LAND REFLECTANCE SPECTRA"), std::string::npos);
  EXPECT_EQ(out.land(1, 1), vrt::no_value);
}

// Ocean models: the fractions are ratios of band means; model 2 uses the
// nearest band's Mie fractions; the sea-water model is called only at the
// points of the reported windows.
TEST(BandAveraging, OceanOpticsOfTheTopLayer) {
  Fixture fx;
  fx.fill([](double) { return 1.0; });
  for (int ocean_case : {1, 3}) {
    const BandAverages out = vrt::band_averaging(fx.input(ocean_case));
    for (int j = 1; j <= 5; ++j) {
      const double c_um = fx.bands[static_cast<std::size_t>(j - 1)].centre / 1000.0;
      EXPECT_NEAR(out.ocean(j, 1), 0.01 + c_um, 1e-13);  // linear aw
      EXPECT_EQ(out.ocean(j, 7), out.ocean(j, 6) / out.ocean(j, 5));
      // bb = (0.01 + 0.02 l) 0.2 l is quadratic: the ratio of means lies
      // above the ratio at the centre.
      EXPECT_GT(out.ocean(j, 7), 0.01 + 0.02 * c_um);
      for (int q : {8, 9, 10, 11}) EXPECT_EQ(out.ocean(j, q), 0.0);
    }
  }
  BandAveragingInput in = fx.input(2);
  in.water.bbfrac_plankton_band = {0.011, 0.012, 0.013, 0.014, 0.015};
  in.water.bbfrac_mineral_band = {0.021, 0.022, 0.023, 0.024, 0.025};
  std::set<double> called;
  auto model = in.water.hydrosol;
  in.water.hydrosol = [&](double wl) { called.insert(wl); return model(wl); };
  in.reported.first = 2;
  in.reported.count = 2;
  const BandAverages out = vrt::band_averaging(in);
  for (int j : {2, 3}) {
    const double c_um = fx.bands[static_cast<std::size_t>(j - 1)].centre / 1000.0;
    EXPECT_NEAR(out.ocean(j, 5), 0.2 * c_um, 1e-13);
    EXPECT_NEAR(out.ocean(j, 6), in.water.bbfrac_plankton_band[static_cast<std::size_t>(j - 1)] * 0.2 * c_um, 1e-13);
    EXPECT_NEAR(out.ocean(j, 7), in.water.bbfrac_plankton_band[static_cast<std::size_t>(j - 1)], 1e-13);
    EXPECT_NEAR(out.ocean(j, 10), in.water.bbfrac_mineral_band[static_cast<std::size_t>(j - 1)], 1e-13);
    EXPECT_NEAR(out.ocean(j, 11), 0.04, 1e-14);
  }
  // Unreported bands keep zero rows.
  EXPECT_EQ(out.ocean(1, 1), 0.0);
  EXPECT_EQ(out.irradiance(1, 4, 1), 0.0);
  // Windows 510..530 and 590..610 nm: 41 points each, no other point.
  EXPECT_EQ(called.size(), 82u);
  for (double wl : called) EXPECT_TRUE((wl >= 0.51 - 1e-12 && wl <= 0.53 + 1e-12) || (wl >= 0.59 - 1e-12 && wl <= 0.61 + 1e-12)) << wl;
}

// Layer optics: a power law between the two simulated bands around the
// centre (exact on power-law data), the depolarisation of the lower band,
// small values copied, and the nearest band above 900 nm, for monochromatic
// band set 4, for one band and for two bands at one wavelength.
TEST(BandAveraging, LayerOpticsAtTheBandCentres) {
  Fixture fx(4);  // simulated bands at 440, 500, 560, 620 nm
  fx.fill([](double) { return 1.0; });
  auto law = [](double l, int layer) { return 0.1 * layer * std::pow(l / 500.0, -1.3); };
  for (int b = 1; b <= 4; ++b) {
    const double l = fx.band_wavelength[static_cast<std::size_t>(b - 1)];
    for (int layer = 1; layer <= natm; ++layer) {
      fx.layer[0](b, layer) = law(l, layer);
      fx.layer[1](b, layer) = 0.9 * law(l, layer);
      fx.layer[2](b, layer) = layer == 3 ? 5e-7 : 0.02 * std::pow(l / 500.0, -4.08);
      fx.layer[3](b, layer) = 0.028 + 0.001 * b;
    }
  }
  {
    const BandAverages out = vrt::band_averaging(fx.input());
    for (int j = 1; j <= 4; ++j) {
      const double c = fx.bands[static_cast<std::size_t>(j - 1)].centre;
      for (int layer = 1; layer <= natm; ++layer) {
        EXPECT_NEAR(out.layer(j, layer, 1), law(c, layer), 1e-14);
        EXPECT_NEAR(out.layer(j, layer, 2), 0.9 * law(c, layer), 1e-14);
        if (layer < 3) {
          EXPECT_NEAR(out.layer(j, layer, 3), 0.02 * std::pow(c / 500.0, -4.08), 1e-15);
        }
      }
      EXPECT_EQ(out.layer(j, 3, 3), 5e-7);  // below 1e-6 at the lower band: copied
    }
    // Depolarisation of the lower band of the pair: 450 -> 440 (band 1),
    // 520 -> 500 (2), 600 -> 560 (3), 650 -> 560 (3, the last band pairs down).
    const int lower[4] = {1, 2, 3, 3};
    for (int j = 1; j <= 4; ++j) EXPECT_EQ(out.layer(j, 1, 4), 0.028 + 0.001 * lower[j - 1]);
    // 950 nm: the nearest band (620 nm, band 4) unchanged.
    for (int q = 1; q <= 4; ++q) EXPECT_EQ(out.layer(5, 2, q), fx.layer[static_cast<std::size_t>(q - 1)](4, 2));
  }
  {
    BandAveragingInput in = fx.input();
    in.wv_seg_flag = 4;
    in.monochromatic_flag = 1;
    const BandAverages out = vrt::band_averaging(in);
    EXPECT_EQ(out.layer(1, 1, 1), fx.layer[0](1, 1));
    EXPECT_EQ(out.layer(2, 1, 1), fx.layer[0](2, 1));
  }
  {
    // Two simulated bands at one wavelength, and one band: copies, no NaN.
    fx.band_wavelength = {500.0, 500.0, 560.0, 620.0};
    BandAverages out = vrt::band_averaging(fx.input());
    EXPECT_EQ(out.layer(2, 1, 1), fx.layer[0](1, 1));
    BandAveragingInput in = fx.input();
    in.nb = 1;
    out = vrt::band_averaging(in);
    for (int j = 1; j <= 5; ++j) EXPECT_EQ(out.layer(j, 2, 1), fx.layer[0](1, 2));
    in.nb = 0;
    const std::string printed = vrt::test::captured_stdout([&] { out = vrt::band_averaging(in); });
    EXPECT_NE(printed.find("NO SIMULATED BAND"), std::string::npos);
    EXPECT_EQ(out.layer(3, 1, 4), vrt::no_value);
  }
}

// Monochromatic runs: quadratic band results interpolated exactly to the
// band centres; copied above 900 nm and for band set 4.
TEST(BandAveraging, MonochromaticResultsAtTheBandCentres) {
  Fixture fx(4);
  auto f = [](double l) { return 1.0 + 0.01 * (l - 500.0) - 2e-5 * (l - 500.0) * (l - 500.0); };
  for (int b = 1; b <= 4; ++b) {
    const double v = f(fx.band_wavelength[static_cast<std::size_t>(b - 1)]);
    for (int d = 1; d <= ndet; ++d) {
      for (int k = 1; k <= 2; ++k) fx.dirad_save(d, b, k) = v * k * d;
      for (int m = 1; m <= nmu; ++m)
        for (int q = 1; q <= 4; ++q) fx.dstokes_save(d, b, m, 1, q) = v * q * m * d;
    }
  }
  BandAveragingInput in = fx.input();
  in.monochromatic_flag = 1;
  in.diradfull = nullptr;
  in.dstokesfull = nullptr;
  BandAverages out = vrt::band_averaging(in);
  for (int j = 1; j <= 3; ++j) expect_fields(out, j, f(fx.bands[static_cast<std::size_t>(j - 1)].centre), 1e-13);
  // 650 nm lies beyond the last simulated band: the straight line through
  // the last two.
  expect_fields(out, 4, f(620.0) + (f(620.0) - f(560.0)) / 60.0 * 30.0, 1e-13);
  expect_fields(out, 5, f(620.0), 0.0);
  in.wv_seg_flag = 4;
  out = vrt::band_averaging(in);
  expect_fields(out, 1, f(440.0), 0.0);  // 450 nm: nearest band 440
  expect_fields(out, 2, f(500.0), 0.0);
  // Missing band-loop results stop with a message.
  in.dstokesfull_save = nullptr;
  EXPECT_FATAL(vrt::band_averaging(in), "BAND AVERAGING: THE RESULTS OF THE BAND LOOP ARE MISSING");
}

namespace {

// A spectrum f on the 5-nm grid lam at the wavelength c: the grid's
// interpolating cubic, as the monochromatic bands take it, and the
// straight line between the grid points around c.
template <class F>
double grid_cubic(const std::vector<double>& lam, double c, F f) {
  std::vector<double> series(lam.size());
  for (std::size_t b = 0; b < lam.size(); ++b) series[b] = f(lam[b]);
  return vrt::func_uvip3p(static_cast<int>(lam.size()), lam.data(), series.data(), c, 2);
}

template <class F>
double grid_line(double c, F f) {
  const double l0 = 5.0 * std::floor(c / 5.0), t = (c - l0) / 5.0;
  return (1.0 - t) * f(l0) + t * f(l0 + 5.0);
}

}  // namespace

// Monochromatic mode next to a saturated absorption band: simulated bands
// every 5 nm from 720 to 800 nm, those from 755 to 770 nm in the band (the
// downwelling irradiance below the top 1000 outside it, down to 1 at 765
// nm), the upwelling light falling in a step from 760 to 765 nm. The cubic
// through the bands overshoots on both sides of the band, to negative light
// at 762 nm and to more than either neighbour at 778 nm; a reported band
// takes there, per element, the straight line between the two bands around
// its centre, and the cubic's own value where the cubic stays in their
// range (the flat sun, the bands far from the absorption). Where the
// elements so limited one by one would send up more light than comes down,
// or polarise more than the light there is (at 762 nm), the band's
// irradiances, or the direction's Stokes vector, take the straight line
// whole: both bands around the centre keep these bounds, and so does every
// mixture of them.
TEST(BandAveraging, InterpolatedBandNextToASaturatedOneIsNeverNegative) {
  std::vector<double> lam;
  for (double l = 720.0; l <= 800.0 + 1e-9; l += 5.0) lam.push_back(l);
  const int nb = static_cast<int>(lam.size());
  Fixture fx(nb);
  fx.band_wavelength = lam;
  fx.bands.clear();
  for (double c : {727.0, 762.0, 778.0}) fx.bands.push_back(gaussian_band(c, 5.0));
  const double pi = std::acos(-1.0);
  auto down = [](double l) {  // below the top
    return l == 755.0 ? 300.0 : l == 760.0 ? 5.0 : l == 765.0 ? 1.0 : l == 770.0 ? 150.0 : l == 775.0 ? 900.0 : 1000.0;
  };
  auto up = [](double l) { return l <= 760.0 ? 4.5 : 0.9; };
  for (int b = 1; b <= nb; ++b) {
    const double l = lam[static_cast<std::size_t>(b - 1)];
    fx.dirad_save(1, b, 1) = 1500.0;  // the sun at the top
    fx.dirad_save(1, b, 2) = 100.0;
    fx.dirad_save(2, b, 1) = down(l);
    fx.dirad_save(2, b, 2) = up(l);
    for (int d = 1; d <= ndet; ++d) {
      // View 1: the light below the top, polarised by the step; view 2 flat.
      fx.dstokes_save(d, b, 1, 1, 1) = down(l) / pi;
      fx.dstokes_save(d, b, 1, 1, 2) = -up(l) / pi;
      fx.dstokes_save(d, b, 1, 1, 3) = 0.01 * up(l) / pi;
      fx.dstokes_save(d, b, 2, 1, 1) = 1500.0 / pi;
      fx.dstokes_save(d, b, 2, 1, 2) = 0.1 * 1500.0 / pi;
    }
  }
  BandAveragingInput in = fx.input();
  in.monochromatic_flag = 1;
  in.diradfull = nullptr;
  in.dstokesfull = nullptr;
  // The cubic itself, and the straight line between the bands around c.
  auto cubic = [&](double c, auto f) { return grid_cubic(lam, c, f); };
  auto line = [](double c, auto f) { return grid_line(c, f); };
  // The fixture overshoots: negative light at 762 nm, where the cubic keeps
  // the upwelling irradiance in its range above the downwelling one's
  // straight line, and more light than either neighbour at 778 nm.
  ASSERT_LT(cubic(762.0, down), 0.0);
  ASSERT_LT(cubic(762.0, up), 4.5);
  ASSERT_GT(cubic(762.0, up), line(762.0, down));
  ASSERT_GT(cubic(778.0, down), 1000.0);

  const BandAverages out = vrt::band_averaging(in);
  EXPECT_EQ(out.limited[0], 0);
  for (int j = 2; j <= 3; ++j) EXPECT_GT(out.limited[static_cast<std::size_t>(j - 1)], 0) << j;
  for (int j = 1; j <= 3; ++j) {
    const double c = fx.bands[static_cast<std::size_t>(j - 1)].centre;
    SCOPED_TRACE("band at " + std::to_string(c));
    EXPECT_EQ(out.irradiance(1, j, 1), cubic(c, [](double) { return 1500.0; }));
    for (int d = 1; d <= ndet; ++d) {
      const double dn = out.irradiance(d, j, 1), u = out.irradiance(d, j, 2);
      EXPECT_GE(u, 0.0);
      EXPECT_LE(u, dn);
      for (int m = 1; m <= nmu; ++m) {
        const double i = out.stokes(d, j, m, 1, 1), q = out.stokes(d, j, m, 1, 2),
                     uu = out.stokes(d, j, m, 1, 3), v = out.stokes(d, j, m, 1, 4);
        EXPECT_GE(i, 0.0);
        EXPECT_LE(std::sqrt(q * q + uu * uu + v * v), i) << "view " << m;
      }
    }
    EXPECT_GE(out.irradiance(1, j, 1) - out.irradiance(1, j, 2), out.irradiance(2, j, 1) - out.irradiance(2, j, 2));
  }
  // Far from the absorption the cubic stands; beside it the straight line,
  // at 762 nm for every irradiance and for the Stokes vector of view 1.
  EXPECT_EQ(out.irradiance(2, 1, 1), cubic(727.0, down));
  EXPECT_EQ(out.irradiance(2, 3, 1), line(778.0, down));
  EXPECT_EQ(out.irradiance(2, 2, 1), line(762.0, down));
  EXPECT_EQ(out.irradiance(2, 2, 2), line(762.0, up));
  EXPECT_EQ(out.irradiance(1, 2, 1), line(762.0, [](double) { return 1500.0; }));
  EXPECT_EQ(out.stokes(1, 2, 1, 1, 2), line(762.0, [&](double l) { return -up(l) / pi; }));
  EXPECT_EQ(out.stokes(1, 2, 2, 1, 1), cubic(762.0, [&](double) { return 1500.0 / pi; }));
}

// Monochromatic mode in a column without absorption: the net flux (down
// less up) the same at the top and at the ground in every simulated band
// (every 5 nm from 720 to 800 nm), the ground's up-going light stepping
// from 0 to 10 at 760 nm while the light reaching it grows linearly. At
// 762 nm the cubic of the ground's up-going light overshoots the 10 of both
// bands around it and takes their straight line, while the other three
// irradiances keep the cubic (each in its bands' range, each detector's
// net flux positive): so limited, the ground would receive a net flux above
// that at the top. The band's irradiances take the straight line whole,
// which keeps the net flux of both detectors equal; far from the step
// (727 nm) the cubic stands.
TEST(BandAveraging, InterpolatedNetFluxDoesNotGrowDownward) {
  std::vector<double> lam;
  for (double l = 720.0; l <= 800.0 + 1e-9; l += 5.0) lam.push_back(l);
  const int nb = static_cast<int>(lam.size());
  Fixture fx(nb);
  fx.band_wavelength = lam;
  fx.bands = {gaussian_band(727.0, 5.0), gaussian_band(762.0, 5.0)};
  const auto top_down = [](double) { return 1000.0; };
  const auto ground_down = [](double l) { return 800.0 + 4.0 * (l - 755.0); };
  const auto ground_up = [](double l) { return l >= 760.0 ? 10.0 : 0.0; };
  const auto top_up = [&](double l) { return top_down(l) - (ground_down(l) - ground_up(l)); };
  for (int b = 1; b <= nb; ++b) {
    const double l = lam[static_cast<std::size_t>(b - 1)];
    fx.dirad_save(1, b, 1) = top_down(l);
    fx.dirad_save(1, b, 2) = top_up(l);
    fx.dirad_save(2, b, 1) = ground_down(l);
    fx.dirad_save(2, b, 2) = ground_up(l);
    ASSERT_EQ(top_down(l) - top_up(l), ground_down(l) - ground_up(l)) << l;
  }
  BandAveragingInput in = fx.input();
  in.monochromatic_flag = 1;
  in.diradfull = nullptr;
  in.dstokesfull = nullptr;
  auto cubic = [&](double c, auto f) { return grid_cubic(lam, c, f); };
  auto line = [](double c, auto f) { return grid_line(c, f); };
  const auto within = [&](double c, auto f) {
    const double l0 = 5.0 * std::floor(c / 5.0), v = cubic(c, f);
    return v >= std::min(f(l0), f(l0 + 5.0)) && v <= std::max(f(l0), f(l0 + 5.0));
  };
  // The trap at 762 nm: only the ground's up-going light leaves its range,
  // each detector's net flux stays positive, and limited one by one the net
  // flux at the ground exceeds that at the top by a hundred times the
  // rounding the limiter allows (1e-6 of the sun at the top) and more.
  const double c = 762.0;
  ASSERT_GT(cubic(c, ground_up), 10.0);
  ASSERT_TRUE(within(c, ground_down));
  ASSERT_TRUE(within(c, top_up));
  ASSERT_TRUE(within(c, top_down));
  const double net_top = cubic(c, top_down) - cubic(c, top_up);
  const double net_ground = cubic(c, ground_down) - line(c, ground_up);
  ASSERT_GT(net_top, 0.0);
  ASSERT_GT(net_ground, 0.0);
  ASSERT_GT(net_ground - net_top, 1e-6 * 1000.0 * 100.0);

  const BandAverages out = vrt::band_averaging(in);
  EXPECT_EQ(out.limited[0], 0);
  EXPECT_EQ(out.irradiance(2, 1, 1), cubic(727.0, ground_down));
  EXPECT_EQ(out.irradiance(1, 1, 2), cubic(727.0, top_up));
  EXPECT_EQ(out.limited[1], 2 * ndet);
  EXPECT_EQ(out.irradiance(1, 2, 1), line(c, top_down));
  EXPECT_EQ(out.irradiance(1, 2, 2), line(c, top_up));
  EXPECT_EQ(out.irradiance(2, 2, 1), line(c, ground_down));
  EXPECT_EQ(out.irradiance(2, 2, 2), line(c, ground_up));
  for (int j = 1; j <= 2; ++j)
    EXPECT_NEAR(out.irradiance(1, j, 1) - out.irradiance(1, j, 2),
                out.irradiance(2, j, 1) - out.irradiance(2, j, 2), 1e-9 * 1000.0)
        << j;
}

TEST(BandAveraging, ReportedBandsOfTheMissionBandSets) {
  std::vector<double> centres(345);
  for (int j = 1; j <= 345; ++j) centres[static_cast<std::size_t>(j - 1)] = 340.0 + j;
  struct Case {
    int flag, first, count;
    double skip;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case k : {Case{0, 1, 345, inf}, Case{1, 1, 341, 622.0}, Case{2, 283, 9, inf},
                       Case{3, 1, 341, inf}, Case{4, 342, 4, inf}}) {
    const vrt::ReportedBands r = vrt::reported_bands(k.flag, 345, centres.data());
    EXPECT_EQ(r.first, k.first);
    EXPECT_EQ(r.count, k.count);
    EXPECT_EQ(r.skip_above, k.skip);
  }
  EXPECT_EQ(vrt::response_sample_count(291, 77), 77);
  EXPECT_EQ(vrt::response_sample_count(292, 77), 2001);
  EXPECT_EQ(vrt::response_sample_count(342, 77), 163);
  // Skipped bands keep zero rows.
  Fixture fx;
  fx.fill([](double) { return 1.0; });
  BandAveragingInput in = fx.input();
  in.reported.skip_above = 520.0;
  const BandAverages out = vrt::band_averaging(in);
  EXPECT_NEAR(out.irradiance(1, 2, 1), 1.0, 1e-14);
  for (int j : {3, 4, 5}) {
    EXPECT_EQ(out.irradiance(1, j, 1), 0.0);
    EXPECT_EQ(out.gas(j, 1), 0.0);
    EXPECT_EQ(out.ocean(j, 1), 0.0);
    EXPECT_EQ(out.layer(j, 1, 1), 0.0);
  }
}

// A window across the junction where the grid steps back (586.5 nm, then
// 586.01 nm): the backward interval enters the response integral and every
// mean alike, so a flat spectrum still averages to itself; the window ends
// are the first nearest points of the whole grid.
TEST(BandAveraging, WindowAcrossTheGridJunction) {
  Fixture fx;
  fx.wv.clear();
  for (int i = 0; i <= 33; ++i) fx.wv.push_back(570.0 + 0.5 * i);     // .. 586.5
  for (int i = 1; i <= 1399; ++i) fx.wv.push_back(586.0 + 0.01 * i);  // 586.01 ..
  fx.bands = {gaussian_band(586.0, 2.0)};
  const int n = static_cast<int>(fx.wv.size());
  fx.dirad.deallocate();
  fx.dstokes.deallocate();
  fx.dirad.allocate(ndet, n, 2);
  fx.dstokes.allocate(ndet, n, nmu, nphi, 4);
  for (auto& g : fx.gas) {
    g.deallocate();
    g.allocate(n, natm);
  }
  fx.fill([](double) { return 0.75; });
  for (int i = 1; i <= n; ++i) fx.gas[0](i, 1) = 0.4;
  int calls = 0;
  BandAveragingInput in = fx.input(1);
  auto model = in.water.hydrosol;
  in.water.hydrosol = [&](double wl) { ++calls; return model(wl); };
  const BandAverages out = vrt::band_averaging(in);
  expect_fields(out, 1, 0.75, 1e-13);
  EXPECT_NEAR(out.gas(1, 1), 0.4, 1e-14);
  // Window from 584.0 (point 29) to 588.0 (point 34 + 200): 206 points.
  EXPECT_EQ(calls, 206);
}

}  // namespace
