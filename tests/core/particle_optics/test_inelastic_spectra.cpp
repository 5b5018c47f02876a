// Spectral functions of the inelastic sources: the water Raman band, the
// excitation grid, the CDOM and chlorophyll fluorescence excitation
// functions and the quantum-yield model.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "particle_optics/inelastic_spectra.hpp"
#include "test_support.hpp"

using namespace vrt;

namespace {

class InelasticSpectra : public ::testing::Test {
 protected:
  // Each test's own spectra, and the Raman lines and the excitation
  // functions of an emission wavelength.
  vrt::InelasticSpectra sp;
  vrt::RamanExcitation raman;
  vrt::FluorescenceExcitation ex;
};

// ------------------------------------------------------------ Raman band

// The band sampled on the shift grid and the excitation wavelengths for
// emission at 500 nm (Walrafen's four-band fit, evaluated by hand).
TEST_F(InelasticSpectra, RamanBandOnShiftGrid) {
  frfuncjcal(500.0, raman);
  const double shape[8] = {9.271294e-06, 2.981272e-04, 1.588770e-03, 2.120795e-03,
                           2.459609e-03, 1.366387e-03, 4.710748e-04, 8.845117e-06};
  const double lambda_ex[8] = {435.5401, 433.2756, 431.0345, 428.8165,
                               426.6212, 424.4482, 422.2973, 420.1681};
  double weighted = 0.0;
  for (int i = 0; i < 8; ++i) {
    EXPECT_NEAR(raman.frfuncjex[i], shape[i], 5e-7 * shape[i]) << "shift " << i + 1;
    EXPECT_NEAR(raman.lambdaex[i], lambda_ex[i], 5e-5) << "shift " << i + 1;
    weighted += raman.frfuncjex[i] * ramandata::kppweight[i];
  }
  // The grid covers almost the whole band of unit area.
  EXPECT_NEAR(weighted, 0.9976585, 1e-7);
}

// Each excitation wavelength lies one grid shift above the emission in
// wavenumber; the band shape does not depend on the emission wavelength.
TEST_F(InelasticSpectra, RamanWavenumberConversionAndShapeIndependence) {
  frfuncjcal(400.0, raman);
  double shape_400[8];
  for (int i = 0; i < 8; ++i) shape_400[i] = raman.frfuncjex[i];
  for (double em : {350.0, 488.0, 620.0, 900.0}) {
    frfuncjcal(em, raman);
    for (int i = 0; i < 8; ++i) {
      const double shift = 1e7 / raman.lambdaex[i] - 1e7 / em;
      EXPECT_NEAR(shift, ramandata::kppgrid[i], 1e-8) << em << " nm, shift " << i + 1;
      EXPECT_LT(raman.lambdaex[i], em);
      if (i > 0) {
        EXPECT_LT(raman.lambdaex[i], raman.lambdaex[i - 1]);
      }
      EXPECT_EQ(raman.frfuncjex[i], shape_400[i]);
    }
  }
}

// On a fine grid the band has unit area, mean shift sum a_j c_j and the
// second moment of four Gaussians of standard deviations w_j / sqrt(8 ln 2).
TEST_F(InelasticSpectra, RamanBandMomentsOnFineGrid) {
  double m0 = 0.0, m1 = 0.0, m2 = 0.0;
  const double h = 0.5;
  for (double k = 2000.0; k <= 5000.0; k += h) {
    const double w = (k == 2000.0 || k == 5000.0) ? h / 2 : h;
    const double f = raman_band_shape(k);
    m0 += w * f;
    m1 += w * f * k;
    m2 += w * f * k * k;
  }
  double mean = 0.0, second = 0.0;
  for (int j = 0; j < 4; ++j) {
    const double c = ramandata::kj[j];
    const double s2 = ramandata::deltakj[j] * ramandata::deltakj[j] / (8.0 * std::log(2.0));
    mean += ramandata::aj[j] * c;
    second += ramandata::aj[j] * (s2 + c * c);
  }
  EXPECT_NEAR(mean, 3383.75, 1e-9);
  EXPECT_NEAR(m0, 1.0, 1e-8);
  EXPECT_NEAR(m1, mean, 1e-4);
  EXPECT_NEAR(m2, second, 1e-1);
}

// ------------------------------------------------------ excitation grid

struct GridCase {
  int fchla, fcdom, raman, hyspectral;
  int count;
  double first, last, step;
};

TEST_F(InelasticSpectra, ExcitationGridBySwitches) {
  const GridCase cases[] = {
      {0, 1, 0, 0, 20, 300, 490, 10}, {0, 1, 0, 1, 20, 300, 490, 10},
      {1, 1, 0, 0, 40, 300, 690, 10}, {1, 1, 0, 1, 40, 300, 690, 10},
      {1, 1, 1, 0, 40, 300, 690, 10}, {1, 1, 1, 1, 79, 300, 690, 5},
      {0, 1, 1, 0, 40, 300, 690, 10}, {0, 1, 1, 1, 79, 300, 690, 5},
      {1, 0, 0, 0, 33, 370, 690, 10}, {1, 0, 0, 1, 33, 370, 690, 10},
      {1, 0, 1, 0, 40, 300, 690, 10}, {1, 0, 1, 1, 79, 300, 690, 5},
      {0, 0, 1, 0, 40, 300, 690, 10}, {0, 0, 1, 1, 79, 300, 690, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("switches " + std::to_string(c.fchla) + std::to_string(c.fcdom) +
                 std::to_string(c.raman) + std::to_string(c.hyspectral));
    sp = vrt::InelasticSpectra{};
    fflrwvrgcal(sp, c.fchla, c.fcdom, c.raman, c.hyspectral);
    using namespace fluorescencedata;
    ASSERT_EQ(sp.nflrscgrid, c.count);
    ASSERT_EQ(sp.lambdaexflrsc.lbound(1), 1);
    ASSERT_EQ(sp.lambdaexflrsc.ubound(1), c.count);
    EXPECT_EQ(sp.deltalambdaexflrsc, c.step);
    EXPECT_EQ(sp.lambdaex_flrsc_beg, c.first);
    EXPECT_EQ(sp.lambdaex_flrsc_end, c.last);
    for (int k = 1; k <= c.count; ++k) EXPECT_EQ(sp.lambdaexflrsc(k), c.first + (k - 1) * c.step);
    EXPECT_EQ(sp.lambdaexflrsc(c.count), c.last);
  }
}

TEST_F(InelasticSpectra, ExcitationGridCopiesCdomAmplitudes) {
  using namespace fluorescencedata;
  EXPECT_EQ(sp.a0_cdom[2][4], 0.0);
  fflrwvrgcal(sp, 0, 1, 0, 0);
  for (int t = 0; t < ncdom_type; ++t)
    for (int i = 0; i < nfcdom_table; ++i) EXPECT_EQ(sp.a0_cdom[t][i], a0_cdom_table[t][i]);
  // The two low amplitudes are data, not typing slips to be mended.
  EXPECT_EQ(sp.a0_cdom[2][4], 9.3e-06);    // type 3, 390 nm
  EXPECT_EQ(sp.a0_cdom[8][2], 4.6e-06);    // type 9, 350 nm
  EXPECT_EQ(sp.a0_cdom[0][5], 0.0001048);  // type 1, 410 nm
}

TEST_F(InelasticSpectra, ExcitationGridStops) {
  EXPECT_FATAL(fflrwvrgcal(sp, 0, 0, 0, 1), "FFLRWVRGCAL: NO INELASTIC PROCESS IS SWITCHED ON");
  EXPECT_FALSE(sp.lambdaexflrsc.allocated());
  fflrwvrgcal(sp, 1, 1, 1, 0);
  EXPECT_FATAL(fflrwvrgcal(sp, 1, 1, 1, 0),
               "Attempting to allocate already allocated variable 'lambdaexflrsc'");
  EXPECT_EQ(sp.nflrscgrid, 40);
}

// ------------------------------------------------------ CDOM fluorescence

// The excitation-emission function of the weighted CDOM types in closed
// form at the grid points where the amplitude is a table value (and at
// 300 nm, continued linearly from 310 and 330 nm).
double cdom_closed_form(const vrt::InelasticSpectra& sp, double x, double em) {
  using namespace fluorescencedata;
  int row = -1;
  for (int i = 0; i < nfcdom_table; ++i)
    if (wavelength_fcdom_table[i] == x) row = i;
  double sum = 0.0;
  for (int t = 0; t < ncdom_type; ++t) {
    const double* a0 = a0_cdom_table[t];
    const double a = row >= 0 ? a0[row] : a0[0] + (x - 310.0) * (a0[1] - a0[0]) / 20.0;
    const double centre = a1_cdom[t] / x + b1_cdom[t];  // nm-1
    const double width = 0.6 * (a2_cdom[t] / x + b2_cdom[t]);
    const double y = (1.0 / em - centre) / width;
    sum += a * sp.weight_cdom_type[t] * std::exp(-y * y) * x / em;
  }
  return sum;
}

TEST_F(InelasticSpectra, CdomFunctionClosedFormAndBand) {
  using namespace fluorescencedata;
  const double weights[9] = {0.9, 0, 0, 0, 0, 0, 0, 0.1, 0};
  for (int t = 0; t < 9; ++t) sp.weight_cdom_type[t] = weights[t];
  fflrwvrgcal(sp, 1, 1, 1, 0);  // 300 .. 690 nm
  for (double em : {420.0, 480.0, 560.0}) {
    SCOPED_TRACE(em);
    fflrfuncjexcal(sp, 0, 1, em, ex);
    ASSERT_TRUE(ex.fcdomfuncjex.allocated());
    EXPECT_FALSE(ex.fchlafuncjex.allocated());
    ASSERT_EQ(ex.fcdomfuncjex.ubound(1), sp.nflrscgrid);
    for (int k = 1; k <= sp.nflrscgrid; ++k) {
      const double x = sp.lambdaexflrsc(k);
      if (x > 490.0) {
        EXPECT_EQ(ex.fcdomfuncjex(k), 0.0) << x;
      } else if (x == 300.0 || std::fmod(x - 310.0, 20.0) == 0.0) {
        const double expect = cdom_closed_form(sp, x, em);
        EXPECT_GT(expect, 0.0);
        EXPECT_NEAR(ex.fcdomfuncjex(k), expect, 1e-12 * expect) << x;
      }
    }
    EXPECT_GT(ex.fcdomfuncjex(1), 0.0);   // 300 nm
    EXPECT_GT(ex.fcdomfuncjex(20), 0.0);  // 490 nm
    ex.fcdomfuncjex.deallocate();
  }
}

// Type 1 alone excited at 410 nm: the emission band peaks in wavenumber at
// a1/x + b1, where the function is the amplitude times x / lambda_em.
TEST_F(InelasticSpectra, CdomEmissionPeak) {
  using namespace fluorescencedata;
  sp.weight_cdom_type[0] = 1.0;
  fflrwvrgcal(sp, 0, 1, 0, 0);  // 300 .. 490 nm
  const int k410 = 12;
  ASSERT_EQ(sp.lambdaexflrsc(k410), 410.0);
  const double peak = 1.0 / (a1_cdom[0] / 410.0 + b1_cdom[0]);
  EXPECT_NEAR(1.0 / (a1_cdom[0] / 400.0 + b1_cdom[0]), 504.4, 0.05);
  fflrfuncjexcal(sp, 0, 1, peak, ex);
  EXPECT_NEAR(ex.fcdomfuncjex(k410), 0.0001048 * 410.0 / peak, 1e-16);
  const double at_peak = ex.fcdomfuncjex(k410) * peak;
  ex.fcdomfuncjex.deallocate();
  for (double off : {-30.0, -5.0, 5.0, 30.0}) {
    fflrfuncjexcal(sp, 0, 1, peak + off, ex);
    EXPECT_LT(ex.fcdomfuncjex(k410) * (peak + off), at_peak) << off;
    ex.fcdomfuncjex.deallocate();
  }
}

// ------------------------------------------------ chlorophyll fluorescence

TEST_F(InelasticSpectra, ChlorophyllFunctionBandAndPeak) {
  using namespace fluorescencedata;
  fflrwvrgcal(sp, 1, 1, 1, 0);  // 300 .. 690 nm
  fflrfuncjexcal(sp, 1, 0, 685.0, ex);
  EXPECT_FALSE(ex.fcdomfuncjex.allocated());
  const double peak_g = 1.0 / (10.6 * std::sqrt(2.0 * 3.141592653589793));
  for (int k = 1; k <= sp.nflrscgrid; ++k) {
    const double x = sp.lambdaexflrsc(k);
    if (x <= 370.0 || x >= 690.0)
      EXPECT_EQ(ex.fchlafuncjex(k), 0.0) << x;
    else
      EXPECT_NEAR(ex.fchlafuncjex(k), x * peak_g / 685.0, 1e-15) << x;
  }
  std::vector<double> at_peak(ex.fchlafuncjex.begin(), ex.fchlafuncjex.end());
  ex.fchlafuncjex.deallocate();
  // One standard deviation off the peak the Gaussian falls by exp(-1/2).
  for (double em : {685.0 - 10.6, 685.0 + 10.6}) {
    fflrfuncjexcal(sp, 1, 0, em, ex);
    const int k500 = 21;
    ASSERT_EQ(sp.lambdaexflrsc(k500), 500.0);
    const double expect = at_peak[k500 - 1] * 685.0 * std::exp(-0.5);
    EXPECT_NEAR(ex.fchlafuncjex(k500) * em, expect, 1e-13 * expect);
    ex.fchlafuncjex.deallocate();
  }
}

// The emission band has unit area over the emission wavelength.
TEST_F(InelasticSpectra, ChlorophyllEmissionBandUnitArea) {
  using namespace fluorescencedata;
  fflrwvrgcal(sp, 1, 0, 0, 0);  // 370 .. 690 nm
  const int k = 14;
  const double x = sp.lambdaexflrsc(k);
  ASSERT_EQ(x, 500.0);
  const double h = 0.25;
  double area = 0.0;
  for (double em = 600.0; em <= 770.0; em += h) {
    fflrfuncjexcal(sp, 1, 0, em, ex);
    const double g = ex.fchlafuncjex(k) * em / x;
    area += (em == 600.0 || em == 770.0) ? g * h / 2 : g * h;
    ex.fchlafuncjex.deallocate();
  }
  EXPECT_NEAR(area, 1.0, 1e-9);
}

// The quantum-yield model comes with the grid of a run with chlorophyll
// fluorescence, and only with it.
TEST_F(InelasticSpectra, QuantumYieldParametersSetByChlorophyllBranchOnly) {
  using namespace fluorescencedata;
  sp.weight_cdom_type[0] = 1.0;
  fflrwvrgcal(sp, 0, 1, 1, 0);
  fflrfuncjexcal(sp, 0, 1, 450.0, ex);
  EXPECT_EQ(sp.quantum_yield_chla_mld, 0.0);
  EXPECT_EQ(sp.quantum_yield_chla_qi, 0.0);
  sp = vrt::InelasticSpectra{};
  fflrwvrgcal(sp, 1, 1, 0, 0);
  EXPECT_EQ(sp.quantum_yield_chla_qi, 0.35);
  EXPECT_EQ(sp.quantum_yield_chla_min, 0.03);
  EXPECT_EQ(sp.quantum_yield_chla_max, 0.09);
  EXPECT_EQ(sp.quantum_yield_chla_ek, 55.0);
  EXPECT_EQ(sp.quantum_yield_chla_et, 634.0);
  EXPECT_EQ(sp.quantum_yield_chla_mld, 30.0);
}

// The functions of one emission wavelength must be released before the
// next.
TEST_F(InelasticSpectra, ExcitationFunctionsMustBeReleased) {
  using namespace fluorescencedata;
  fflrwvrgcal(sp, 1, 1, 0, 0);
  fflrfuncjexcal(sp, 1, 1, 500.0, ex);
  EXPECT_FATAL(fflrfuncjexcal(sp, 0, 1, 510.0, ex),
               "Attempting to allocate already allocated variable 'fcdomfuncjex'");
  ex.fcdomfuncjex.deallocate();
  EXPECT_FATAL(fflrfuncjexcal(sp, 1, 0, 510.0, ex),
               "Attempting to allocate already allocated variable 'fchlafuncjex'");
  ex.fchlafuncjex.deallocate();
  fflrfuncjexcal(sp, 1, 1, 510.0, ex);
  EXPECT_TRUE(ex.fcdomfuncjex.allocated());
  EXPECT_TRUE(ex.fchlafuncjex.allocated());
}

// ------------------------------------------------------ quantum yield

class PhotochemicalMean : public InelasticSpectra {
 protected:
  void SetUp() override { sp.quantum_yield_chla_mld = 30.0; }
  // Exactly sized inputs: a read beyond the last level is an error under
  // the address sanitizer.
  double mean(const std::vector<double>& z, const std::vector<double>& e) const {
    double avg = -1.0;
    photochemical_quenching_ipar_avg_cal(sp, static_cast<int>(z.size()), z.data(), e.data(), avg);
    return avg;
  }
};

TEST_F(PhotochemicalMean, WholeIntervalsUntilPastMixedLayer) {
  // 101 levels 5 m apart with a constant irradiance: the interval from 30
  // to 35 m is the last one added.
  std::vector<double> z(101), e(101, 250.0);
  for (int i = 0; i < 101; ++i) z[i] = 5.0 * i;
  EXPECT_NEAR(mean(z, e), 250.0 * 35.0 / 30.0, 1e-12);

  // Irregular levels, an irradiance linear in depth (the trapezoid rule is
  // exact): the integral runs to 31 m.
  auto lin = [](double d) { return 400.0 - 6.0 * d; };
  auto integral = [](double d) { return 400.0 * d - 3.0 * d * d; };
  std::vector<double> zi = {0.0, 10.0, 25.0, 31.0, 40.0, 60.0}, ei;
  for (double d : zi) ei.push_back(lin(d));
  EXPECT_NEAR(mean(zi, ei), integral(31.0) / 30.0, 1e-12);

  // A level exactly at the mixed-layer depth is not past it.
  std::vector<double> zm = {0.0, 10.0, 20.0, 30.0, 40.0, 50.0}, em;
  for (double d : zm) em.push_back(lin(d));
  EXPECT_NEAR(mean(zm, em), integral(40.0) / 30.0, 1e-12);
}

TEST_F(PhotochemicalMean, ShallowColumnEndsAtItsLastLevel) {
  auto lin = [](double d) { return 400.0 - 6.0 * d; };
  std::vector<double> z = {0.0, 5.0, 10.0, 15.0, 20.0}, e;
  for (double d : z) e.push_back(lin(d));
  EXPECT_NEAR(mean(z, e), (400.0 * 20.0 - 3.0 * 400.0) / 30.0, 1e-12);
  EXPECT_NEAR(mean({0.0, 12.0}, {lin(0.0), lin(12.0)}), (400.0 * 12.0 - 3.0 * 144.0) / 30.0, 1e-12);
}

TEST_F(PhotochemicalMean, FewerThanTwoLevelsGiveZero) {
  EXPECT_EQ(mean({0.0}, {300.0}), 0.0);
  EXPECT_EQ(mean({}, {}), 0.0);
}

TEST_F(PhotochemicalMean, UnsetMixedLayerDepthStops) {
  sp.quantum_yield_chla_mld = 0.0;
  double avg = 0.0;
  const double z[2] = {0.0, 5.0}, e[2] = {1.0, 1.0};
  EXPECT_FATAL(photochemical_quenching_ipar_avg_cal(sp, 2, z, e, avg),
               "QUANTUM_YIELD_CHLA_MLD is not assigned");
}

// The saturation parameter is interpolated with quadratic windows in the
// logarithm of the irradiance.
TEST_F(InelasticSpectra, SaturationParameterInLogIrradiance) {
  const double par[12] = {71.414, 109.34, 125.88, 169.63, 188.4,  262.55,
                          329.53, 515.89, 733.2,  1028.4, 1090.8, 1186.5};
  const double et[12] = {506.36, 858.89, 822.06, 932.55, 987.8,  1295.6,
                         1253.5, 1240.4, 1150.9, 1158.8, 1182.5, 1190.4};
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(photochemical_quenching_et_cal(par[i]), et[i], 1e-9);

  // 200 lies between 188.4 and 262.55; the window is 169.63, 188.4, 262.55.
  const double u = std::log(200.0);
  const double x0 = std::log(169.63), x1 = std::log(188.4), x2 = std::log(262.55);
  const double lagrange = 932.55 * (u - x1) * (u - x2) / ((x0 - x1) * (x0 - x2)) +
                          987.8 * (u - x0) * (u - x2) / ((x1 - x0) * (x1 - x2)) +
                          1295.6 * (u - x0) * (u - x1) / ((x2 - x0) * (x2 - x1));
  EXPECT_NEAR(photochemical_quenching_et_cal(200.0), lagrange, 1e-9);

  EXPECT_FATAL(photochemical_quenching_et_cal(0.0),
               "PHOTOCHEMICAL_QUENCHING_ET_CAL: PAR IRRADIANCE MUST BE POSITIVE");
  EXPECT_FATAL(photochemical_quenching_et_cal(-5.0),
               "PHOTOCHEMICAL_QUENCHING_ET_CAL: PAR IRRADIANCE MUST BE POSITIVE");
}

}  // namespace
