// The aerosol vertical profile: Gaussian layers scaled to the reference
// optical depths, the split of two components at the mid-point of their
// centres, the one-component mode, the printed lines and the stops.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <algorithm>

#include "foundation/fortran_format.hpp"
#include "scene/aerosol_profile.hpp"
#include "scene/instrument_bands.hpp"
#include "test_support.hpp"

namespace {

class AerosolProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    bands.nwv_band = 345;
    bands.wv_band.allocate(345);
    for (int b = 1; b <= 345; ++b) bands.wv_band(b) = 340.0 + 5.0 * (b - 1);
    cext.allocate(vrt::Dim(0, 2), vrt::Dim(345));
    for (int b = 1; b <= 345; ++b) {
      cext(1, b) = 0.1 + 0.001 * b;
      cext(2, b) = 0.3 - 0.0005 * b;
    }
    // Boundaries every 0.5 km from 10 km to the ground.
    for (int i = 0; i <= 20; ++i) alt.push_back(10.0 - 0.5 * i);
  }

  std::string run(const vrt::AerosolLayering& cfg) {
    amount.assign(alt.size() - 1, -1.0);
    type.assign(alt.size() - 1, -1);
    return vrt::test::captured_stdout([&] {
      vrt::arsl_verp_init(cfg, bands, static_cast<int>(alt.size()) - 1, alt.data(), cext, amount.data(),
                          type.data(), cext_ref);
    });
  }
  double sum_of(int c) const {
    double s = 0.0;
    for (std::size_t i = 0; i < amount.size(); ++i)
      if (type[i] == c) s += amount[i] * cext_ref[c];
    return s;
  }

  // A fresh band set per test: 345 centres 5 nm apart from 340 nm.
  vrt::InstrumentBands bands;
  vrt::FArray<double, 2> cext{"cext_arsl_band"};
  std::vector<double> alt;
  std::vector<double> amount;
  std::vector<int> type;
  double cext_ref[3] = {-7.0, 0.0, 0.0};
};

}  // namespace

TEST_F(AerosolProfile, TwoComponentsSplitAtTheMidPointAndMeetTheirDepths) {
  // Centres 6.25 and 2.25 km (layer mid-heights), widths 2 and 1 km: the
  // mid-point m = 4.25 km is the mid-height of the layer 4.0-4.5, which
  // holds no aerosol; the layer 0-0.5 lies on the lower window's edge.
  vrt::AerosolLayering cfg;
  cfg.height_particle[0] = 6.25;
  cfg.height_particle[1] = 2.25;
  cfg.height_variance_particle[0] = 2.0;
  cfg.height_variance_particle[1] = 1.0;
  cfg.tau_ref[1] = 0.2;
  cfg.tau_ref[2] = 0.05;
  cfg.wv_kiro_ref = 551.0;  // nearest band 43 (550 nm)
  const std::string out = run(cfg);
  EXPECT_EQ(cext_ref[0], -7.0);
  EXPECT_EQ(cext_ref[1], cext(1, 43));
  EXPECT_EQ(cext_ref[2], cext(2, 43));
  EXPECT_NEAR(sum_of(1), 0.2, 1e-15);
  EXPECT_NEAR(sum_of(2), 0.05, 1e-16);
  for (std::size_t i = 0; i < amount.size(); ++i) {
    const double z = 0.5 * (alt[i] + alt[i + 1]);
    const int expect = z > 4.25 ? 1 : (z > 0.25 && z < 4.25) ? 2 : 0;
    EXPECT_EQ(type[i], expect) << z;
    if (expect == 0) {
      EXPECT_EQ(amount[i], 0.0) << z;
    }
  }
  // The Gaussian falls to one half at half its width from the centre.
  const auto per_km = [&](double zmid) {
    for (std::size_t i = 0; i < amount.size(); ++i)
      if (std::abs(0.5 * (alt[i] + alt[i + 1]) - zmid) < 1e-9) return amount[i] / 0.5;
    return -1.0;
  };
  EXPECT_NEAR(per_km(7.25) / per_km(6.25), 0.5, 1e-14);
  EXPECT_NEAR(per_km(5.25) / per_km(6.25), 0.5, 1e-14);
  EXPECT_NEAR(per_km(2.75) / per_km(2.25), 0.5, 1e-14);
  EXPECT_NEAR(per_km(1.75) / per_km(2.25), 0.5, 1e-14);
  EXPECT_EQ(out, "IMIE,WV_BAND,TAU_REF is:   1    550.00   0.2000E+00   0.2000E+00 \n"
                 "IMIE,WV_BAND,TAU_REF is:   2    550.00   0.5000E-01   0.5000E-01 \n");
}

TEST_F(AerosolProfile, LayerCentredOnTheMidPointAndWindowsWithoutLayers) {
  // m = 4.25 km, the mid-height of the layer 4.0-4.5: it holds no aerosol.
  vrt::AerosolLayering cfg;
  cfg.height_particle[0] = 6.0;
  cfg.height_particle[1] = 2.5;
  cfg.height_variance_particle[0] = 3.0;
  cfg.height_variance_particle[1] = 2.0;
  cfg.tau_ref[1] = 0.1;
  cfg.tau_ref[2] = 0.1;
  cfg.wv_kiro_ref = 340.0;
  run(cfg);
  EXPECT_EQ(type[11], 0);
  EXPECT_EQ(amount[11], 0.0);
  EXPECT_EQ(type[10], 1);
  EXPECT_EQ(type[12], 2);
  // A lower component wholly below the ground: its optical depth would be
  // lost, so the run stops.
  cfg.height_particle[0] = 5.0;
  cfg.height_particle[1] = -3.0;
  cfg.height_variance_particle[1] = 1.0;
  EXPECT_FATAL(run(cfg), "AEROSOL COMPONENT 2, CENTRED AT -3 KM WITH A WIDTH OF 1 KM, LIES WHOLLY "
                         "BELOW THE GROUND (0 KM): NO LAYER OF THE ATMOSPHERE HOLDS ITS OPTICAL "
                         "DEPTH 0.1");
  // Without an optical depth a component has nothing to lose: a printed
  // sum of 0.
  cfg.tau_ref[1] = 0.0;
  cfg.height_particle[0] = 50.0;
  cfg.height_particle[1] = 2.5;
  const std::string out = run(cfg);
  EXPECT_EQ(std::count(type.begin(), type.end(), 1), 0);
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            "IMIE,WV_BAND,TAU_REF is:   1    340.00   0.0000E+00   0.0000E+00 \n");
}

// A component narrower than the grid (boundaries every 0.5 km here) finds
// no layer by its mid-heights: its optical depth goes to the layers that
// hold it, each by the integral of its Gaussian (within two widths) between
// the layer's boundaries, and the column keeps the optical depth asked. A
// component placed by its mid-heights keeps its amounts bit for bit.
TEST_F(AerosolProfile, AComponentNarrowerThanTheGridKeepsItsOpticalDepth) {
  const double a = std::sqrt(2.772588722239781);
  const auto layer_of = [&](double z) {  // the layer whose boundaries hold z
    for (std::size_t i = 0; i + 1 < alt.size(); ++i)
      if (alt[i] > z && z > alt[i + 1]) return static_cast<int>(i);
    return -1;
  };
  struct Case {
    const char* what;
    double h1, w1, tau1, h2, w2, tau2;
    // Expected optical depth of the layers holding the given heights.
    std::vector<std::pair<double, double>> depth;  // (height inside the layer, optical depth)
    int integrated;                                 // the component placed by its shares
  };
  // 30 m wide, centred 50 m above the boundary at 2 km: 5/3 widths.
  const double u0 = -5.0 / 3.0;
  const double share_up = std::erf(2.0 * a) - std::erf(u0 * a);
  const double share_down = std::erf(u0 * a) - std::erf(-2.0 * a);
  const Case cases[] = {
      {"50 m wide inside a layer", 2.1, 0.05, 0.1, 0.0, 0.0, 0.0, {{2.25, 0.1}}, 1},
      {"1e-300 km wide on a boundary", 2.0, 1e-300, 0.1, 0.0, 0.0, 0.0, {{2.25, 0.05}, {1.75, 0.05}}, 1},
      {"30 m wide across a boundary", 2.05, 0.03, 0.3, 0.0, 0.0, 0.0,
       {{2.25, 0.3 * share_up / (share_up + share_down)}, {1.75, 0.3 * share_down / (share_up + share_down)}},
       1},
      {"a thin upper layer over a resolved lower one", 7.1, 0.02, 0.2, 2.25, 1.0, 0.05, {{7.25, 0.2}}, 1},
      {"a thin lower layer under a resolved upper one", 6.25, 2.0, 0.2, 0.4, 0.04, 0.05, {{0.25, 0.05}}, 2},
      // The boundary layer 2.0-2.5 km holds most of component 1, the
      // layer below most of component 2: each keeps its own.
      {"two thin layers beside a boundary", 2.02, 0.01, 0.2, 1.99, 0.01, 0.05,
       {{2.25, 0.2}, {1.75, 0.05}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vrt::AerosolLayering cfg;
    cfg.height_particle[0] = c.h1;
    cfg.height_particle[1] = c.h2;
    cfg.height_variance_particle[0] = c.w1;
    cfg.height_variance_particle[1] = c.w2;
    cfg.tau_ref[1] = c.tau1;
    cfg.tau_ref[2] = c.tau2;
    cfg.wv_kiro_ref = 550.0;
    const std::string out = run(cfg);
    EXPECT_NEAR(sum_of(1), c.tau1, 1e-15);
    EXPECT_NEAR(sum_of(2), c.tau2, 1e-15);
    for (const auto& [z, depth] : c.depth) {
      const int i = layer_of(z);
      ASSERT_GE(i, 0);
      const int comp = type[static_cast<std::size_t>(i)];
      ASSERT_GT(comp, 0) << z;
      EXPECT_NEAR(amount[static_cast<std::size_t>(i)] * cext_ref[comp], depth, 1e-15) << z;
    }
    EXPECT_NE(out.find(" AEROSOL COMPONENT " + std::to_string(c.integrated) + " (CENTRE "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("IS NARROWER THAN THE LEVEL GRID RESOLVES: ITS OPTICAL DEPTH IS PUT INTO THE LAYERS FROM "),
              std::string::npos);
    // The other component, where there is one, is placed by its mid-heights
    // as the profile always placed it.
    if (c.tau2 > 0.0 && c.depth.size() == 1) {
      const int other = 3 - c.integrated;
      const double h = other == 1 ? c.h1 : c.h2, w = other == 1 ? c.w1 : c.w2;
      const double tau = other == 1 ? c.tau1 : c.tau2;
      double s = 0.0;
      for (std::size_t i = 0; i < amount.size(); ++i)
        if (type[i] == other) {
          const double z = 0.5 * (alt[i] + alt[i + 1]);
          s += std::exp(-2.772588722239781 * (z - h) * (z - h) / (w * w)) * 0.5 * cext_ref[other];
        }
      for (std::size_t i = 0; i < amount.size(); ++i)
        if (type[i] == other) {
          const double z = 0.5 * (alt[i] + alt[i + 1]);
          const double g = std::exp(-2.772588722239781 * (z - h) * (z - h) / (w * w)) * 0.5;
          EXPECT_EQ(amount[i], g * tau / s) << z;
        }
    }
  }
}

// Where no free layer of the atmosphere holds a component with an optical
// depth, the profile stops naming the component and why; a layer reaching
// into the atmosphere from below the ground keeps its place.
TEST_F(AerosolProfile, AComponentThatNoLayerHoldsStops) {
  struct Case {
    const char* what;
    double h1, w1, h2, w2, tau2;
    std::string why;  // empty: it is held
  };
  const Case cases[] = {
      {"150 km up", 150.0, 1.0, 0.0, 0.0, 0.0, "1, CENTRED AT 150 KM WITH A WIDTH OF 1 KM, LIES WHOLLY ABOVE THE TOP OF THE ATMOSPHERE (10 KM)"},
      {"at 1e308 km", 1e308, 1.0, 0.0, 0.0, 0.0, "LIES WHOLLY ABOVE THE TOP OF THE ATMOSPHERE (10 KM)"},
      {"1e308 km wide at 1e308 km", 1e308, 1e308, 0.0, 0.0, 0.0, ""},
      {"1 km below the ground, 0.5 km wide", -1.0, 0.5, 0.0, 0.0, 0.0,
       "1, CENTRED AT -1 KM WITH A WIDTH OF 0.5 KM, LIES WHOLLY BELOW THE GROUND (0 KM)"},
      {"1 km below the ground, 1e-300 km wide", -1.0, 1e-300, 0.0, 0.0, 0.0, "LIES WHOLLY BELOW THE GROUND"},
      {"1 km below the ground, 1 km wide", -1.0, 1.0, 0.0, 0.0, 0.0, ""},
      // On a layer's mid-height the Gaussian of a width whose square
      // underflows is 1 there (not 0/0), 0 elsewhere.
      {"1e-300 km wide on a mid-height", 2.25, 1e-300, 0.0, 0.0, 0.0, ""},
      {"two thin layers in one grid layer", 2.24, 0.01, 2.16, 0.01, 0.05,
       "2, CENTRED AT 2.16 KM WITH A WIDTH OF 0.01 KM, LIES WITHIN THE LAYERS FROM 2 TO 2.5 KM, WHICH "
       "HOLD COMPONENT 1 (A LAYER OF THE GRID HOLDS ONE COMPONENT)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vrt::AerosolLayering cfg;
    cfg.height_particle[0] = c.h1;
    cfg.height_particle[1] = c.h2;
    cfg.height_variance_particle[0] = c.w1;
    cfg.height_variance_particle[1] = c.w2;
    cfg.tau_ref[1] = 0.1;
    cfg.tau_ref[2] = c.tau2;
    cfg.wv_kiro_ref = 550.0;
    if (c.why.empty()) {
      run(cfg);
      EXPECT_NEAR(sum_of(1), 0.1, 1e-15);
      const vrt::AerosolPlacement p =
          vrt::aerosol_layer_shapes(cfg, static_cast<int>(alt.size()) - 1, alt.data(), amount.data(), type.data());
      EXPECT_EQ(p.how[1], vrt::AerosolPlacement::How::sampled);
      continue;
    }
    const std::string m = vrt::test::fatal_message([&] { run(cfg); });
    EXPECT_NE(m.find(c.why), std::string::npos) << m;
    EXPECT_NE(m.find(": NO LAYER OF THE ATMOSPHERE HOLDS ITS OPTICAL DEPTH"), std::string::npos) << m;
  }
}

TEST_F(AerosolProfile, OneComponentKeepsSmallAmountsWithoutAComponent) {
  vrt::AerosolLayering cfg;
  cfg.height_particle[0] = 9.0;
  cfg.height_variance_particle[0] = 1.0;
  cfg.height_variance_particle[1] = 0.0;  // unused in this mode
  cfg.tau_ref[1] = 0.3;
  cfg.tau_ref[2] = 0.0;
  cfg.wv_kiro_ref = 865.0;
  cfg.wv_seg_flag = 4;  // reference band among 342..345
  const std::string out = run(cfg);
  EXPECT_EQ(cext_ref[1], cext(1, 342));
  for (std::size_t i = 0; i < amount.size(); ++i) {
    const double z = 0.5 * (alt[i] + alt[i + 1]);
    const double g = std::exp(-2.772588722239781 * (z - 9.0) * (z - 9.0));
    EXPECT_EQ(type[i], g > vrt::single(1e-6f) ? 1 : 0) << z;
    if (type[i] == 0) {
      EXPECT_EQ(amount[i], g * 0.5) << z;  // left unscaled
    }
  }
  EXPECT_GT(std::count(type.begin(), type.end(), 0), 0);
  EXPECT_NEAR(sum_of(1), 0.3, 1e-15);
  EXPECT_EQ(out.substr(out.find('\n') + 1),
            "IMIE,WV_BAND,TAU_REF is:   2   2045.00   0.0000E+00   0.0000E+00 \n");
  // One layer: the whole column's thickness.
  alt = {10.0, 0.0};
  cfg.height_particle[0] = 5.0;
  run(cfg);
  EXPECT_NEAR(amount[0] * cext_ref[1], 0.3, 1e-15);
}

TEST_F(AerosolProfile, WidthsAndCrossSectionsThatCannotScaleStop) {
  vrt::AerosolLayering cfg;
  cfg.height_particle[0] = 6.0;
  cfg.height_particle[1] = 2.0;
  cfg.height_variance_particle[0] = 2.0;
  cfg.height_variance_particle[1] = 1.0;
  cfg.tau_ref[1] = 0.2;
  cfg.tau_ref[2] = 0.1;
  cfg.wv_kiro_ref = 550.0;
  for (double w : {0.0, -1.0}) {
    vrt::AerosolLayering bad = cfg;
    bad.height_variance_particle[1] = w;
    EXPECT_FATAL(run(bad), "AEROSOL LAYER WIDTH" + vrt::free_format(w) + " KM OF COMPONENT 2 IS NOT POSITIVE");
  }
  cext(2, 43) = 0.0;
  EXPECT_FATAL(run(cfg), "AEROSOL COMPONENT 2 OCCUPIES LAYERS BUT HAS A ZERO EXTINCTION CROSS SECTION "
                         "AT THE REFERENCE BAND 43 (   550.00 NM)");
  // A negative cross section gives no positive sum: the amounts stay
  // unscaled, with a warning.
  cext(2, 43) = -0.1;
  const std::string out = run(cfg);
  EXPECT_NE(out.find("WARNING, AEROSOL COMPONENT 2 HAS NO POSITIVE EXTINCTION AT THE REFERENCE BAND"),
            std::string::npos);
  EXPECT_NEAR(sum_of(1), 0.2, 1e-15);
  for (std::size_t i = 0; i < amount.size(); ++i)
    if (type[i] == 2) {
      const double z = 0.5 * (alt[i] + alt[i + 1]);
      EXPECT_EQ(amount[i], std::exp(-2.772588722239781 * (z - 2.0) * (z - 2.0)) * 0.5);
    }
}
