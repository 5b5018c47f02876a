// Thermal emissivity of the sea surface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "surface/sea_emissivity.hpp"
#include "surface/sea_emissivity_model.hpp"
#include "surface/sea_emissivity_tables.hpp"
#include "test_support.hpp"

using namespace vrt;

namespace {

// Fresnel power reflectances from air into water of real index n.
struct Reflectance {
  double rs, rp;
};
Reflectance reflectance(double n, double mu) {
  const double c = mu, s2 = 1.0 - mu * mu;
  const double ct = std::sqrt(1.0 - s2 / (n * n));
  const double rs = (c - n * ct) / (c + n * ct);
  const double rp = (n * c - ct) / (n * c + ct);
  return {rs * rs, rp * rp};
}

TEST(SeaEmissivityFlat, KirchhoffLawInIAndQ) {
  const double n = 1.33;
  const double brewster = std::cos(std::atan(n));
  std::vector<double> mu = {1.0, 0.9, 0.6, brewster, 0.3, 0.05, 0.0, -0.4, -1.0};
  std::vector<double> ei(mu.size()), eq(mu.size());
  cal_seaemis_flat(n, 0.0, static_cast<int>(mu.size()), mu.data(), ei.data(), eq.data());
  // Nadir: 1 - ((n - 1)/(n + 1))^2, unpolarised.
  EXPECT_NEAR(ei[0], 1.0 - std::pow((n - 1.0) / (n + 1.0), 2), 1e-14);
  EXPECT_NEAR(eq[0], 0.0, 1e-15);
  for (std::size_t i = 0; i + 3 < mu.size(); ++i) {
    const Reflectance r = reflectance(n, mu[i]);
    // What is not reflected is emitted; the emission is polarised in the
    // plane of emergence (Q > 0), with the difference of the reflectances.
    EXPECT_NEAR(ei[i], 1.0 - (r.rs + r.rp) / 2.0, 1e-14) << "mu " << mu[i];
    EXPECT_NEAR(eq[i], (r.rs - r.rp) / 2.0, 1e-14) << "mu " << mu[i];
    EXPECT_GE(eq[i], -1e-15);
  }
  // At the Brewster angle only the perpendicular reflection remains.
  EXPECT_NEAR(eq[3], reflectance(n, brewster).rs / 2.0, 1e-14);
  EXPECT_NEAR(eq[3], 0.038556, 1e-6);
  // Grazing emergence emits nothing; down-going directions emit nothing.
  EXPECT_NEAR(ei[6], 0.0, 1e-12);
  for (std::size_t i = 7; i < mu.size(); ++i) {
    EXPECT_EQ(ei[i], 0.0);
    EXPECT_EQ(eq[i], 0.0);
  }
}

TEST(SeaEmissivityFlat, InputThatIsNoCosineStops) {
  double ei[2], eq[2];
  for (double bad : {1.0000001, -1.5, std::numeric_limits<double>::quiet_NaN()}) {
    const double mu[2] = {0.5, bad};
    EXPECT_FATAL(cal_seaemis_flat(1.34, 0.0, 2, mu, ei, eq),
                 "input to cal_seaemis_flat is not cosine");
  }
  // No directions, nothing to check.
  cal_seaemis_flat(1.34, 0.0, 0, nullptr, ei, eq);
}

TEST(SeaEmissivityRough, WavelengthsOutsideTheTablesAreReported) {
  const double mu[3] = {1.0, 0.5, -0.2};
  for (double lam : {0.55, 2.0, 3.4999999, 13.0000001, 15.0,
                     std::numeric_limits<double>::quiet_NaN()}) {
    double eps[3] = {0.0, 0.0, 0.0};
    int outside = -1;
    cal_seaemis2(lam, 5.0, 3, mu, eps, outside);
    EXPECT_EQ(outside, 1) << lam;
    for (double e : eps) EXPECT_EQ(e, -1.0000000331813535e32) << lam;
  }
}

}  // namespace

namespace {

constexpr double pi = 3.14159265358979323846;

double radians(double deg) { return deg * pi / 180.0; }

// One look-up at one direction.
double lookup(double lambda_um, double wind, double mu) {
  double eps = 0.0;
  int outside = -1;
  cal_seaemis2(lambda_um, wind, 1, &mu, &eps, outside);
  EXPECT_EQ(outside, 0) << lambda_um;
  return eps;
}

double node(int table, int iw, int ia) {
  return seaemis::tables[table][iw * seaemis::n_angles + ia] * 1e-5;
}

int wavelength_node(double lambda_um) {
  for (int iw = 0; iw < seaemis::n_wavelengths; ++iw)
    if (seaemis::wavelengths[iw] == lambda_um) return iw;
  ADD_FAILURE() << "no table wavelength " << lambda_um;
  return 0;
}

// Smith's shadowing function of the isotropic Gaussian surface of mean
// square slope sigma2 at the view zenith theta: nu = cot(theta) / sigma.
double smith_lambda(double sigma2, double theta) {
  const double nu = 1.0 / (std::tan(theta) * std::sqrt(sigma2));
  return 0.5 * (std::exp(-nu * nu) / (nu * std::sqrt(pi)) - std::erfc(nu));
}

// The published entries at 0, 60 and 85 degrees for the calm sea and 15 m/s.
struct PublishedRow {
  double lambda_um;
  double calm[3];
  double wind15[3];
};
constexpr PublishedRow published[] = {
    {3.5, {0.97151, 0.92638, 0.44332}, {0.97136, 0.91729, 0.73043}},
    {11.0, {0.99252, 0.96675, 0.51077}, {0.99245, 0.95705, 0.79555}},
    {13.0, {0.97674, 0.91928, 0.40479}, {0.97655, 0.91001, 0.70118}},
};
constexpr double published_deg[3] = {0.0, 60.0, 85.0};
constexpr int published_angle_node[3] = {0, 6, 10};

// ---------------------------------------------------------------------------
// The facet model behind the tables.

TEST(SeaEmissivityModel, FlatSurfaceIsKirchhoffsLaw) {
  const WaterIndex* index = water_index_hale_querry();
  for (int iw : {0, 6, 14, 18}) {
    const double nr = index[iw].n_re, ni = index[iw].n_im;
    for (double deg : {0.0, 30.0, 60.0, 75.0, 85.0, 89.0}) {
      const double mu = std::cos(radians(deg));
      double ei = 0.0, eq = 0.0;
      cal_seaemis_flat(nr, ni, 1, &mu, &ei, &eq);
      EXPECT_NEAR(rough_sea_emissivity(nr, ni, 0.0, radians(deg)), ei, 1e-15) << deg;
      // A very gently sloped sea tends to the flat one.
      if (deg <= 80.0) {
        EXPECT_NEAR(rough_sea_emissivity(nr, ni, 1e-8, radians(deg)), ei, 2e-7) << deg;
      }
    }
  }
}

TEST(SeaEmissivityModel, VisibleAreaIsSmithsNormalisation) {
  // The projected area of the visible facets, per unit projected area of the
  // mean plane, is 1 + Lambda(theta) for a Gaussian surface: 1 at nadir,
  // above 1 towards grazing where the facets turned away are left out.
  for (double wind : {0.0, 1.0, 5.0, 15.0, 30.0}) {
    const double sigma2 = coxmunk_isotropic_slope_variance(wind);
    EXPECT_NEAR(coxmunk_visible_area(sigma2, 0.0), 1.0, 1e-13) << wind;
    for (double deg : {10.0, 40.0, 60.0, 70.0, 75.0, 80.0, 85.0, 88.0})
      EXPECT_NEAR(coxmunk_visible_area(sigma2, radians(deg)),
                  1.0 + smith_lambda(sigma2, radians(deg)), deg <= 85.0 ? 1e-9 : 3e-8)
          << "wind " << wind << " deg " << deg;
  }
  EXPECT_NEAR(coxmunk_isotropic_slope_variance(0.0), 0.003, 1e-16);
  EXPECT_NEAR(coxmunk_isotropic_slope_variance(10.0), 0.0542, 1e-15);
}

TEST(SeaEmissivityModel, NonReflectingAndStronglyReflectingFacets) {
  // Facets of index 1 reflect nothing: the sea is black however rough, which
  // needs the projected-area normalisation at grazing views.
  for (double wind : {0.0, 15.0})
    for (double deg : {0.0, 60.0, 85.0})
      EXPECT_NEAR(rough_sea_emissivity(1.0, 0.0, coxmunk_isotropic_slope_variance(wind),
                                       radians(deg)),
                  1.0, 1e-14);
  // A metal-like index reflects almost everything at every facet angle.
  EXPECT_LT(rough_sea_emissivity(1.0, 50.0, 0.08, radians(45.0)), 0.01);
}

TEST(SeaEmissivityModel, ArgumentsOutOfRangeStop) {
  EXPECT_FATAL(rough_sea_emissivity(1.3, 0.0, -1e-3, 0.1), "rough_sea_emissivity: invalid argument");
  EXPECT_FATAL(rough_sea_emissivity(1.3, 0.0, 0.01, pi / 2.0),
               "rough_sea_emissivity: invalid argument");
  EXPECT_FATAL(rough_sea_emissivity(1.3, -0.1, 0.01, 0.1), "rough_sea_emissivity: invalid argument");
  EXPECT_FATAL(rough_sea_emissivity(std::numeric_limits<double>::quiet_NaN(), 0.0, 0.01, 0.1),
               "rough_sea_emissivity: invalid argument");
  EXPECT_FATAL(coxmunk_visible_area(0.0, 0.1), "coxmunk_visible_area: invalid argument");
}

TEST(SeaEmissivityModel, ReproducesTheAngularAndWindShapeOfThePublishedEntries) {
  // The published entries and the model differ mostly through the water
  // index (see the next test). With an effective index chosen so that the
  // model meets the calm-sea entries at 0 and 60 degrees, the four other
  // entries of each wavelength (85 degrees calm, and 0, 60, 85 degrees at
  // 15 m/s) follow from the facet model alone. A flat calm sea, or facets
  // not normalised by their visible area, miss the 85-degree entries by
  // 0.04 to 0.4.
  struct Effective {
    double n_re, n_im;
  };
  const Effective effective[3] = {{1.4060, 0.0079}, {1.1618, 0.0940}, {1.1501, 0.2950}};
  for (int r = 0; r < 3; ++r) {
    const PublishedRow& row = published[r];
    const Effective& e = effective[r];
    for (int a = 0; a < 3; ++a) {
      const double th = radians(published_deg[a]);
      EXPECT_NEAR(rough_sea_emissivity(e.n_re, e.n_im, 0.003, th), row.calm[a], 3e-5)
          << row.lambda_um << " um calm " << published_deg[a];
      EXPECT_NEAR(rough_sea_emissivity(e.n_re, e.n_im, coxmunk_isotropic_slope_variance(15.0), th),
                  row.wind15[a], 3e-5)
          << row.lambda_um << " um 15 m/s " << published_deg[a];
    }
  }
}

// ---------------------------------------------------------------------------
// The embedded tables.

TEST(SeaEmissivityTables, AreTheModelRounded) {
  // Every entry is round(1e5 x model) for the pure-water index of the model;
  // a table edited by hand, or a model changed without regenerating, fails.
  const WaterIndex* index = water_index_hale_querry();
  for (int iw = 0; iw < seaemis::n_wavelengths; ++iw) {
    ASSERT_EQ(index[iw].lambda_um, seaemis::wavelengths[iw]);
    for (int it = 0; it < seaemis::n_tables; ++it) {
      const double sigma2 = coxmunk_isotropic_slope_variance(seaemis::table_winds[it]);
      for (int ia = 0; ia < seaemis::n_angles; ++ia) {
        const double model = rough_sea_emissivity(index[iw].n_re, index[iw].n_im, sigma2,
                                                  radians(seaemis::view_zenith_deg[ia]));
        EXPECT_LE(std::fabs(seaemis::tables[it][iw * seaemis::n_angles + ia] - model * 1e5),
                  0.5 + 1e-6)
            << seaemis::wavelengths[iw] << " um, wind " << seaemis::table_winds[it] << ", "
            << seaemis::view_zenith_deg[ia] << " deg";
      }
    }
  }
  // The secant grid is the view-angle grid.
  for (int ia = 0; ia < seaemis::n_angles; ++ia)
    EXPECT_NEAR(seaemis::secants[ia], 1.0 / std::cos(radians(seaemis::view_zenith_deg[ia])),
                2e-12 * seaemis::secants[ia]);
}

TEST(SeaEmissivityTables, PublishedEntriesWithinTheWaterIndexDifference) {
  // The tables use the pure-water index; the published entries read as if
  // made with a higher real index (by 0.004 to 0.009, as sea water has),
  // which the model cannot reach without another index. None of the 18
  // entries is met to 2e-4. Table - published:
  //             0 deg              60 deg             85 deg
  //   3.5 um  calm +7.0e-4 15 +6.9e-4   +1.07e-3 +1.04e-3   +1.16e-3 +1.33e-3
  //   11 um   calm +4.2e-4 15 +4.3e-4   +1.06e-3 +1.06e-3   +2.34e-3 +2.05e-3
  //   13 um   calm -1.08e-3 15 -1.09e-3 -2.98e-3 -2.83e-3   -4.58e-3 -4.75e-3
  // The change from the calm sea to 15 m/s matches the published change to
  // 3e-5 at 0 and 60 degrees and to 3e-4 at 85 degrees.
  const double tol[3] = {1.2e-3, 3.1e-3, 4.9e-3};
  const double wind_tol[3] = {3e-5, 2e-4, 3.5e-4};
  for (const PublishedRow& row : published) {
    const int iw = wavelength_node(row.lambda_um);
    for (int a = 0; a < 3; ++a) {
      const double mu = std::cos(radians(published_deg[a]));
      EXPECT_NEAR(lookup(row.lambda_um, 0.0, mu), row.calm[a], tol[a])
          << row.lambda_um << " um calm " << published_deg[a];
      EXPECT_NEAR(lookup(row.lambda_um, 15.0, mu), row.wind15[a], tol[a])
          << row.lambda_um << " um 15 m/s " << published_deg[a];
      // Wind changes the entries as the published ones change.
      const double model_change = node(5, iw, published_angle_node[a]) - node(0, iw, published_angle_node[a]);
      EXPECT_NEAR(model_change, row.wind15[a] - row.calm[a], wind_tol[a])
          << row.lambda_um << " um " << published_deg[a];
    }
  }
}

TEST(SeaEmissivityTables, PhysicalBehaviourOverTheWholeTables) {
  const WaterIndex* index = water_index_hale_querry();
  for (int iw = 0; iw < seaemis::n_wavelengths; ++iw) {
    for (int it = 0; it < seaemis::n_tables; ++it) {
      for (int ia = 0; ia < seaemis::n_angles; ++ia) {
        const double e = node(it, iw, ia);
        EXPECT_GT(e, 0.0);
        EXPECT_LT(e, 1.0);
        // The emissivity falls with the view zenith (10 degrees from nadir
        // can round to the nadir value).
        if (ia > 0) {
          if (ia == 1)
            EXPECT_LE(e, node(it, iw, 0));
          else
            EXPECT_LT(e, node(it, iw, ia - 1)) << iw << " " << it << " " << ia;
        }
      }
    }
    // From the flat sea through the six winds: near nadir the slopes tilt
    // facets away from normal emission and lower the emissivity slightly;
    // at grazing views they turn facets towards the sensor and raise it.
    for (int ia = 0; ia < seaemis::n_angles; ++ia) {
      const double mu = std::cos(radians(seaemis::view_zenith_deg[ia]));
      double flat = 0.0, flat_q = 0.0;
      cal_seaemis_flat(index[iw].n_re, index[iw].n_im, 1, &mu, &flat, &flat_q);
      double previous = flat;
      for (int it = 0; it < seaemis::n_tables; ++it) {
        const double e = node(it, iw, ia);
        if (seaemis::view_zenith_deg[ia] <= 60.0) {
          EXPECT_LE(e, previous + 0.5e-5) << iw << " " << it << " " << ia;
        }
        if (seaemis::view_zenith_deg[ia] >= 80.0) {
          EXPECT_GT(e, previous) << iw << " " << it << " " << ia;
        }
        previous = e;
      }
      // Slightly at nadir: the roughest sea stays within 5e-4 of the flat.
      if (ia == 0) {
        EXPECT_GT(flat - node(5, iw, 0), 0.0);
        EXPECT_LT(flat - node(5, iw, 0), 5e-4);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The look-up.

TEST(SeaEmissivityRough, NodesAreReturnedExactly) {
  const double winds[seaemis::n_tables] = {0.0, 1.0, 3.0, 5.0, 10.0, 15.0};
  for (int it = 0; it < seaemis::n_tables; ++it)
    for (int iw = 0; iw < seaemis::n_wavelengths; ++iw) {
      std::vector<double> mu(seaemis::n_angles), eps(seaemis::n_angles);
      for (int ia = 0; ia < seaemis::n_angles; ++ia) mu[ia] = 1.0 / seaemis::secants[ia];
      int outside = -1;
      cal_seaemis2(seaemis::wavelengths[iw], winds[it], seaemis::n_angles, mu.data(), eps.data(),
                   outside);
      ASSERT_EQ(outside, 0);
      for (int ia = 0; ia < seaemis::n_angles; ++ia)
        EXPECT_NEAR(eps[ia], node(it, iw, ia), 1e-12) << it << " " << iw << " " << ia;
    }
  // Both ends of the wavelength range are inside.
  EXPECT_NEAR(lookup(3.5, 5.0, 1.0), node(3, 0, 0), 1e-12);
  EXPECT_NEAR(lookup(13.0, 5.0, 1.0), node(3, 18, 0), 1e-12);
}

TEST(SeaEmissivityRough, ViewsBeyondEightyFiveDegreesAndDownGoingCosines) {
  for (double lam : {3.5, 9.3, 13.0}) {
    const double at85 = lookup(lam, 7.0, 0.08715574274756102);
    EXPECT_NEAR(at85, lookup(lam, 7.0, 1.0 / seaemis::secants[10]), 1e-13);
    for (double mu : {0.05, 0.0, -0.05, 1e-300}) EXPECT_EQ(lookup(lam, 7.0, mu), at85) << mu;
    // Only |mu| matters.
    for (double mu : {1.0, 0.93, 0.5, 0.2, 0.1})
      EXPECT_EQ(lookup(lam, 7.0, -mu), lookup(lam, 7.0, mu)) << mu;
  }
}

TEST(SeaEmissivityRough, LinearInWindBetweenTablesAndHeldBeyondThem) {
  const double mu[4] = {1.0, 0.7, 0.3, 0.1};
  for (double lam : {3.5, 3.77, 10.2, 13.0})
    for (double m : mu) {
      const double e0 = lookup(lam, 0.0, m), e1 = lookup(lam, 1.0, m), e3 = lookup(lam, 3.0, m);
      const double e5 = lookup(lam, 5.0, m), e10 = lookup(lam, 10.0, m), e15 = lookup(lam, 15.0, m);
      EXPECT_NEAR(lookup(lam, 2.0, m), 0.5 * (e1 + e3), 1e-15);
      EXPECT_NEAR(lookup(lam, 0.25, m), 0.75 * e0 + 0.25 * e1, 1e-15);
      EXPECT_NEAR(lookup(lam, 4.0, m), 0.5 * (e3 + e5), 1e-15);
      EXPECT_NEAR(lookup(lam, 7.5, m), 0.5 * (e5 + e10), 1e-15);
      EXPECT_NEAR(lookup(lam, 12.5, m), 0.5 * (e10 + e15), 1e-15);
      // Continuous where the bracketing pair changes.
      EXPECT_NEAR(lookup(lam, std::nextafter(3.0, 0.0), m), e3, 1e-14);
      EXPECT_NEAR(lookup(lam, std::nextafter(10.0, 0.0), m), e10, 1e-14);
      // Held at the ends.
      EXPECT_EQ(lookup(lam, 20.0, m), e15);
      EXPECT_EQ(lookup(lam, 100.0, m), e15);
      EXPECT_EQ(lookup(lam, -3.0, m), e0);
      EXPECT_TRUE(std::isnan(lookup(lam, std::numeric_limits<double>::quiet_NaN(), m)));
    }
}

TEST(SeaEmissivityRough, BetweenViewAnglesFollowsTheModel) {
  // At a table wavelength the look-up between the tabulated angles stays
  // close to the model itself. The quadratic windows in the secant are
  // exact to 2e-4 up to 60 degrees; between 60 and 70 degrees (secants 2 to
  // 2.92) they miss the curvature by up to 2.1e-3, and between 80 and 85
  // degrees (secants 5.76 to 11.47) by up to 1.2e-2: the accuracy of the
  // tabulated grid itself.
  const WaterIndex* index = water_index_hale_querry();
  for (double lam : {3.5, 11.0, 13.0}) {
    const int iw = wavelength_node(lam);
    for (double wind : {0.0, 5.0, 15.0})
      for (double deg : {5.0, 25.0, 45.0, 65.0, 72.5, 77.5, 82.5}) {
        const double model = rough_sea_emissivity(index[iw].n_re, index[iw].n_im,
                                                  coxmunk_isotropic_slope_variance(wind),
                                                  radians(deg));
        const double tol = deg < 60.0 ? 2e-4 : deg < 80.0 ? 2.5e-3 : 1.5e-2;
        EXPECT_NEAR(lookup(lam, wind, std::cos(radians(deg))), model, tol)
            << lam << " um, " << wind << " m/s, " << deg << " deg";
      }
  }
}

TEST(SeaEmissivityRough, StaysWithinTheTabulatedRangeEverywhere) {
  // Across the whole wavelength range (the 4.1-8 um gap without table
  // wavelengths included), all winds and view cosines, the local quadratic
  // windows neither overshoot the tables nor leave (0, 1).
  int lowest = 100000, highest = 0;
  for (const int* t : seaemis::tables)
    for (int k = 0; k < seaemis::n_entries; ++k) {
      lowest = std::min(lowest, t[k]);
      highest = std::max(highest, t[k]);
    }
  std::vector<double> mu;
  for (double m = 0.0; m <= 1.0; m += 0.02) mu.push_back(m);
  std::vector<double> eps(mu.size());
  for (double lam = 3.5; lam <= 13.0; lam += 0.05)
    for (double wind : {0.0, 0.5, 2.0, 4.0, 7.0, 12.0, 15.0}) {
      int outside = -1;
      cal_seaemis2(lam, wind, static_cast<int>(mu.size()), mu.data(), eps.data(), outside);
      ASSERT_EQ(outside, 0);
      for (std::size_t i = 0; i < mu.size(); ++i) {
        EXPECT_GE(eps[i], lowest * 1e-5 - 1e-4) << lam << " " << wind << " " << mu[i];
        EXPECT_LE(eps[i], highest * 1e-5 + 1e-4) << lam << " " << wind << " " << mu[i];
      }
    }
}

}  // namespace

// Whitecap albedo: the end values outside the table (0.21956684 below,
// 0.03114759 above, the single-precision entries divided by 100), the row's
// value at a table wavelength, and a local quadratic between the rows that
// stays within the range of its neighbours on the smooth visible plateau.
TEST(WhitecapReflectance, TableEndsNodesAndInterpolation) {
  EXPECT_EQ(vrt::whitecap_reflectance(0.4), 0.21956684112548827);
  EXPECT_EQ(vrt::whitecap_reflectance(3.0), 0.031147589683532716);
  EXPECT_NEAR(vrt::whitecap_reflectance(static_cast<double>(1.2663367f)),
              static_cast<double>(16.2938f) / 100.0, 1e-15);
  EXPECT_NEAR(vrt::whitecap_reflectance(static_cast<double>(2.0117533f)),
              static_cast<double>(4.634242f) / 100.0, 1e-15);
  const double a = vrt::whitecap_reflectance(0.65);
  EXPECT_GT(a, 0.2198);
  EXPECT_LT(a, 0.2204);
}
