// Per-band Mie optics of the aerosol model and of the hydrosols: the mode
// constants and returned parameters, the mixing in every band, the
// one-mode cases, an independent single-sphere check of the cross sections,
// the backscattering fraction and the order limit.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "foundation/fortran_format.hpp"
#include "particle_optics/aerosol_model.hpp"
#include "particle_setup/mie_optics.hpp"
#include "particle_setup/mie_phmx_kiro.hpp"
#include "test_support.hpp"
#include "thread_setting.hpp"

namespace amm = aerosol_microphysical_model;
using namespace vrt::particle_setup;

namespace {

constexpr double kPi = 3.141592653589793;

// Efficiencies of one homogeneous sphere by the series of Bohren and
// Huffman (m = mr + i mi convention; downward logarithmic derivative),
// written independently of the project's Mie code.
void bh_sphere(double x, std::complex<double> m, double& qext, double& qsca) {
  const int nstop = static_cast<int>(x + 4.0 * std::cbrt(x) + 2.0);
  const std::complex<double> y = m * x;
  const int nmx = static_cast<int>(std::max(static_cast<double>(nstop), std::abs(y))) + 15;
  std::vector<std::complex<double>> d(static_cast<std::size_t>(nmx) + 1);
  for (int n = nmx; n >= 1; --n) {
    const std::complex<double> en = static_cast<double>(n) / y;
    d[static_cast<std::size_t>(n - 1)] = en - 1.0 / (d[static_cast<std::size_t>(n)] + en);
  }
  double psi0 = std::cos(x), psi1 = std::sin(x), chi0 = -std::sin(x), chi1 = std::cos(x);
  std::complex<double> xi1(psi1, -chi1);
  qext = qsca = 0.0;
  for (int n = 1; n <= nstop; ++n) {
    const double dn = n;
    const double psi = (2.0 * dn - 1.0) * psi1 / x - psi0;
    const double chi = (2.0 * dn - 1.0) * chi1 / x - chi0;
    const std::complex<double> xi(psi, -chi);
    const std::complex<double> dd = d[static_cast<std::size_t>(n)];
    const std::complex<double> an = ((dd / m + dn / x) * psi - psi1) / ((dd / m + dn / x) * xi - xi1);
    const std::complex<double> bn = ((m * dd + dn / x) * psi - psi1) / ((m * dd + dn / x) * xi - xi1);
    qsca += (2.0 * dn + 1.0) * (std::norm(an) + std::norm(bn));
    qext += (2.0 * dn + 1.0) * (an.real() + bn.real());
    psi0 = psi1;
    psi1 = psi;
    chi0 = chi1;
    chi1 = chi;
    xi1 = std::complex<double>(psi1, -chi1);
  }
  qsca *= 2.0 / (x * x);
  qext *= 2.0 / (x * x);
}

class MieOptics : public ::testing::Test {
 protected:
  vrt::ParticleStore st;  // each test's own store
  struct Out {
    double fmf = 0.5, rf = 0, vf = 0, rc = 0, vc = 0, ff = 0, fc = 0;
    std::vector<double> mrf, mif, mrc, mic;
  };
  Out run(int mode, int code, double rh, const std::vector<double>& wv, double fmf = 0.5) {
    if (!st.allocated()) st.phmxmie_kiro_allo(2, static_cast<int>(wv.size()), 401, 401, 40);
    Out o;
    o.fmf = fmf;
    for (auto* v : {&o.mrf, &o.mif, &o.mrc, &o.mic}) v->assign(wv.size(), -7.0);
    phmxmie_kiro_init(st, mode, code, 2, o.fmf, rh, wv, o.rf, o.vf, o.rc, o.vc, 550.0, o.mrf, o.mif,
                      o.mrc, o.mic, o.ff, o.fc, 1.05, 4.0, 1.16, 3.5);
    return o;
  }
};

// The widths, the returned effective parameters (the closed forms, not the
// moments of the truncated radius range) and the fixed fine-mode fractions.
TEST_F(MieOptics, ModeConstantsAndReturnedParameters) {
  const std::vector<double> wv = {2260.0};
  Out o = run(1, 1, 0.3, wv);
  EXPECT_NEAR(o.vf, 0.9145499, 1e-7);
  EXPECT_NEAR(o.vc, 1.3356815, 1e-7);
  EXPECT_NEAR(o.rf, 0.027288 * 5.0718538, 1e-7);
  EXPECT_NEAR(o.rc, vrt::single(0.43462f) * 8.3374653, 1e-6);
  EXPECT_EQ(o.ff, 0.999875009059906);
  EXPECT_EQ(o.fc, 0.0001250000059371814);
  st = vrt::ParticleStore{};
  o = run(1, 15, 0.3, wv, 0.77);
  EXPECT_EQ(o.fmf, 0.10000000149011612);
  EXPECT_NEAR(o.rf, 0.1363399, 2e-7);
  EXPECT_NEAR(o.rc, 1.947635, 2e-6);
  EXPECT_NEAR(o.ff, 0.9932978, 2e-7);
  EXPECT_NEAR(o.vf, 0.2104219, 1e-7);
  EXPECT_NEAR(o.vc, 0.5707983, 1e-7);
  for (const auto& [code, fmf] : {std::pair{11, 0.0}, std::pair{20, 0.949999988079071}}) {
    st = vrt::ParticleStore{};
    EXPECT_EQ(run(1, code, 0.3, wv, 0.5).fmf, fmf) << code;
  }
}

// The nearest table humidity: 0.3 and a table value are silent, 0.6 takes
// 0.7 (closer as a single-precision value) with the two warning lines, 0.775
// takes 0.75, dry air (0) the driest column, 0.3.
TEST_F(MieOptics, HumidityColumnAndItsWarning) {
  const std::vector<double> wv = {2260.0};
  struct Case {
    double rh;
    int column;
    bool warns;
  };
  for (const Case c : {Case{0.3, 1, false}, Case{0.699999988079071, 3, false}, Case{0.6, 3, true},
                       Case{0.775, 4, true}, Case{0.0, 1, true}}) {
    st = vrt::ParticleStore{};
    Out o;
    const std::string printed = vrt::test::captured_stdout([&] { o = run(1, 7, c.rh, wv); });
    EXPECT_EQ(printed.find("INPUT RH_simu VALUE:") != std::string::npos, c.warns) << c.rh;
    EXPECT_EQ(printed.find("RELATIVE HUMIDTY TABLE:") != std::string::npos, c.warns) << c.rh;
    EXPECT_NEAR(o.rf, amm::rtroposphere[c.column - 1] * 5.0718538, 1e-7) << c.rh;
  }
}

// In every band: Cext >= Csca > 0 (equal without absorption), the mixed P11
// normalised (coefficient 0 is 1), the mixture the number-weighted sum of the
// two modes computed alone, the angle column copied, both components equal.
TEST_F(MieOptics, EveryBandMixesTheTwoModes) {
  const std::vector<double> wv = {340.0, 550.0, 865.0, 1640.0, 2260.0};
  const Out o = run(1, 1, 0.3, wv);
  for (int b = 1; b <= 5; ++b) {
    SCOPED_TRACE(b);
    const std::size_t i = static_cast<std::size_t>(b - 1);
    MieModeResult f, c;
    spher_interface(2, o.rf, o.vf, wv[i] / 1000.0, o.mrf[i], o.mif[i], 0.0, f);
    spher_interface(2, o.rc, o.vc, wv[i] / 1000.0, o.mrc[i], o.mic[i], 0.0, c);
    EXPECT_GT(f.cext, f.csca);
    EXPECT_GT(f.csca, 0.0);
    EXPECT_EQ(st.cext_arsl_band(1, b), o.ff * f.cext + o.fc * c.cext);
    const double wf = o.ff * f.csca, wc = o.fc * c.csca;
    EXPECT_EQ(st.cscat_arsl_band(1, b), wf + wc);
    EXPECT_GE(st.cext_arsl_band(1, b), st.cscat_arsl_band(1, b));
    EXPECT_NEAR(st.coeffmie_arsl(1, b, 0), 1.0, 1e-6);
    for (int a = 1; a <= 401; a += 40) {
      EXPECT_EQ(st.phmxmie_arsl(1, b, a, 0), f.table[static_cast<std::size_t>(a - 1)]);
      EXPECT_EQ(st.phmxmie_arsl(1, b, a, 1),
                (wf * f.table[401 + a - 1] + wc * c.table[401 + a - 1]) / (wf + wc));
    }
    // The Legendre moment: the mixed expansion coefficient over 2l + 1.
    EXPECT_EQ(st.coeffmie_arsl(1, b, 5), (wf * f.coef[5] + wc * c.coef[5]) / (wf + wc) / 11.0);
  }
  EXPECT_EQ(st.num_scat_ang(1), 401);
  EXPECT_EQ(st.numbetal(1), st.numbetal(2));
  for (int b = 1; b <= 5; ++b)
    for (int a = 1; a <= 401; ++a)
      for (int col = 0; col <= 6; ++col)
        ASSERT_EQ(std::memcmp(&st.phmxmie_arsl(1, b, a, col), &st.phmxmie_arsl(2, b, a, col), 8), 0);
  // A non-absorbing sphere population has Cext = Csca.
  MieModeResult clear;
  spher_interface(2, 0.5, 0.2, 0.55, 1.40, 0.0, 0.0, clear);
  EXPECT_NEAR(clear.cext / clear.csca, 1.0, 1e-12);
}

// Code 10 has no coarse mode; code -1 with fraction 0 or 1 is one mode
// alone.
TEST_F(MieOptics, OneModeCases) {
  const std::vector<double> wv = {865.0, 2260.0};
  Out o = run(1, 10, 0.3, wv);
  EXPECT_EQ(o.fc, 0.0);
  EXPECT_EQ(o.rc, 0.0);
  EXPECT_NEAR(o.vc, 1.3356815, 1e-7);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(o.mrc[i], 1.0);
    EXPECT_EQ(o.mic[i], 0.0);
  }
  MieModeResult f;
  spher_interface(2, o.rf, o.vf, 0.865, o.mrf[0], o.mif[0], 0.0, f);
  EXPECT_EQ(st.cext_arsl_band(1, 1), f.cext);
  for (int a = 1; a <= 401; a += 50) EXPECT_DOUBLE_EQ(st.phmxmie_arsl(1, 1, a, 1), f.table[401 + a - 1]);

  for (const double fmf : {0.0, 1.0}) {
    st = vrt::ParticleStore{};
    o = run(1, -1, 0.8, wv, fmf);
    EXPECT_EQ(o.fmf, fmf);
    EXPECT_EQ(o.ff, fmf);
    MieModeResult alone;
    if (fmf == 0.0)
      spher_interface(2, o.rc, o.vc, 0.865, o.mrc[0], o.mic[0], 0.0, alone);
    else
      spher_interface(2, o.rf, o.vf, 0.865, o.mrf[0], o.mif[0], 0.0, alone);
    EXPECT_EQ(st.cscat_arsl_band(1, 1), alone.csca);
    for (int a = 1; a <= 401; a += 50)
      EXPECT_DOUBLE_EQ(st.phmxmie_arsl(1, 1, a, 1), alone.table[401 + a - 1]) << a;
  }
  st = vrt::ParticleStore{};
  EXPECT_FATAL(run(1, -1, 0.8, wv, 1.5),
               " INPUT AeroFMF= 1.5 IS OUT OF 0-1\nSTOPING DUE TO INVALID AeroFMF VALUE");
  st = vrt::ParticleStore{};
  EXPECT_FATAL(run(1, 21, 0.8, wv), "IAEROSOL SHOULD BE -1 OR BETWEEN 1 AND 20");
  st = vrt::ParticleStore{};
  EXPECT_FATAL(run(4, 1, 0.8, wv), "FREEFORMFLAG VALUE NOT ASSIGNED");
}

// A narrow log-normal population against an independent single-sphere
// series integrated over the same size distribution: the cross sections
// agree to 1e-5. The independent series is itself checked on the published
// sphere r = 0.525 um, wavelength 0.6328 um, m = 1.55 (Qext = 3.10543).
TEST_F(MieOptics, NarrowDistributionMatchesSingleSpheres) {
  double qe = 0, qs = 0;
  bh_sphere(2.0 * kPi * 0.525 / 0.6328, {1.55, 0.0}, qe, qs);
  EXPECT_NEAR(qe, 3.10543, 1e-5);
  EXPECT_NEAR(qs, 3.10543, 1e-5);

  const double lam = 0.6328, rg = 0.525, s2 = 0.0025;  // sigma of ln r = 0.05
  for (const double mi : {0.0, 0.01}) {
    const double veff = std::exp(s2) - 1.0;
    MieModeResult r;
    spher_interface(2, rg * std::pow(1.0 + veff, 2.5), veff, lam, 1.55, mi, 0.0, r);
    // The log-normal on a fine grid in ln r over +-8 sigma.
    const int n = 4000;
    double w_sum = 0, ext = 0, sca = 0;
    for (int i = 0; i <= n; ++i) {
      const double t = -8.0 + 16.0 * i / n;
      const double rr = rg * std::exp(t * std::sqrt(s2));
      const double w = std::exp(-t * t / 2.0) * ((i == 0 || i == n) ? 0.5 : 1.0);
      bh_sphere(2.0 * kPi * rr / lam, {1.55, mi}, qe, qs);
      w_sum += w;
      ext += w * qe * kPi * rr * rr;
      sca += w * qs * kPi * rr * rr;
    }
    EXPECT_NEAR(r.cext / (ext / w_sum), 1.0, 1e-5) << mi;
    EXPECT_NEAR(r.csca / (sca / w_sum), 1.0, 1e-5) << mi;
  }
}

TEST_F(MieOptics, BackscatteringFraction) {
  MieModeResult m;
  spher_interface(7, 0.0, 0.0, 0.55, 1.05, 0.0, 4.0, m);
  std::vector<double> ones(401, 1.0);
  // Isotropic on the 401-angle grid, split at row 298 (89.875 degrees).
  EXPECT_NEAR(bbfrac_cal(401, m.table.data(), ones.data(), 401), 0.5010908, 1e-7);
  const double bb = bbfrac_cal(401, m.table.data(), m.table.data() + 401, 401);
  EXPECT_GT(bb, 0.0);
  EXPECT_LT(bb, 0.05);  // a forward-scattering particle
  std::vector<double> short_grid;
  for (int i = 0; i <= 89; ++i) short_grid.push_back(i);
  std::vector<double> p(short_grid.size(), 1.0);
  EXPECT_FATAL(bbfrac_cal(90, short_grid.data(), p.data(), 90), "CHECK BBFRAC_CAL 1");
}

// Ocean case 2: the hydrosol tables with 401 angles; the aerosol tables
// untouched. At 300 nm the power law needs more than 2001 orders.
TEST_F(MieOptics, HydrosolsAndTheOrderLimit) {
  const std::vector<double> wv = {550.0, 865.0};
  st.phmxmie_kiro_allo(2, 2, 401, 401, 40);
  st.cext_arsl_band(1, 1) = 42.0;
  run(2, 1, 0.3, wv);
  run(3, 1, 0.3, wv);
  EXPECT_EQ(st.cext_arsl_band(1, 1), 42.0);
  EXPECT_EQ(st.num_scat_ang(3), 401);
  EXPECT_EQ(st.num_scat_ang(4), 401);
  for (int b = 1; b <= 2; ++b) {
    EXPECT_NEAR(st.cext_plankton_band(b) / st.cscat_plankton_band(b), 1.0, 1e-12);
    EXPECT_GT(st.bbfrac_mineral_band(b), 0.0);
    EXPECT_LT(st.bbfrac_mineral_band(b), 0.1);
    EXPECT_EQ(st.phmxmie_plankton_kiro(b, 201, 0), st.phmxmie_mineral_kiro(b, 201, 0));
    EXPECT_NEAR(st.phmxmie_plankton_kiro(b, 401, 0), 180.0, 1e-12);
  }
  // Slope 3.5 on [0.1, 50] um: reff = int r^-0.5 dr / int r^-1.5 dr and
  // pi <r^2> = pi int r^-1.5 dr / int r^-3.5 dr.
  const double a = std::sqrt(0.1), b = std::sqrt(50.0);
  EXPECT_NEAR(st.reff_mineral / ((b - a) / (1.0 / a - 1.0 / b)), 1.0, 1e-5);
  const double m2 = 2.0 * (1.0 / a - 1.0 / b);
  const double m0 = (std::pow(0.1, -2.5) - std::pow(50.0, -2.5)) / 2.5;
  EXPECT_NEAR(st.area_mineral / (kPi * m2 / m0), 1.0, 1e-5);

  st = vrt::ParticleStore{};
  const std::string msg = vrt::test::fatal_message([&] { run(2, 1, 0.3, {300.0}); });
  EXPECT_EQ(msg.rfind("MAXLFULL,LMAX=", 0), 0u) << msg;
  EXPECT_NE(msg.find("\nLMAX>MAXLFULL, INCREASE MAXLFULL AND RECOMPILE THE CODE"),
            std::string::npos);
}

// The Mie integrals of the hydrosols, minutes of work over a whole band
// set, say how far they have come: on a clock on which every band takes a
// whole progress interval, each band done brings its line, naming the
// particles and the bands done of all; on the real clock these few bands
// take a fraction of the interval and print nothing.
TEST_F(MieOptics, HydrosolBandsReportTheirProgress) {
  const std::vector<double> wv = {1640.0, 2130.0, 2260.0};
  std::string lines;
  {
    double now = 0.0;
    const vrt::test::ProgressClockSetting clock([&] { return now += vrt::progress_interval; });
    lines = vrt::test::captured_stdout([&] { run(mode_mineral, 1, 0.3, wv); });
  }
  std::string expected;
  for (int k = 1; k <= 3; ++k)
    expected += " PROGRESS: PARTICLE OPTICS, MIE INTEGRALS OF THE MINERAL PARTICLES: " +
                std::to_string(k) + " OF 3 BANDS DONE AFTER " +
                std::to_string(static_cast<int>(k * vrt::progress_interval)) + " S\n";
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(vrt::test::captured_stdout([&] { run(mode_phytoplankton, 1, 0.3, wv); }), "");
}

// The bands of the hydrosols run in parallel, each writing its own slots:
// the phytoplankton and mineral tables come out the same bytes on one and
// on four threads (every helper of a region running items, however loaded
// the machine), and on four threads bands did run off the calling thread.
TEST_F(MieOptics, HydrosolBandsGiveTheSameBytesOnOneAndOnFourThreads) {
  const std::vector<double> wv = {1020.0, 1240.0, 1375.0, 1640.0, 2130.0, 2260.0};
  auto tables = [&] {
    std::vector<unsigned char> out;
    auto add = [&](const auto& a) {
      const auto* p = reinterpret_cast<const unsigned char*>(a.data());
      out.insert(out.end(), p, p + a.size() * sizeof(*a.data()));
    };
    for (auto* t : {&st.cext_plankton_band, &st.cscat_plankton_band, &st.bbfrac_plankton_band,
                    &st.cext_mineral_band, &st.cscat_mineral_band, &st.bbfrac_mineral_band})
      add(*t);
    add(st.phmxmie_plankton_kiro);
    add(st.phmxmie_mineral_kiro);
    add(st.num_scat_ang);
    add(std::vector<double>{st.reff_mineral, st.area_mineral});
    return out;
  };
  std::vector<unsigned char> bytes[2];
  const int threads[2] = {1, 4};
  for (int t = 0; t < 2; ++t) {
    st = vrt::ParticleStore{};
    st.phmxmie_kiro_allo(2, static_cast<int>(wv.size()), 401, 401, 40);
    // Poisoned, so that a band left unwritten shows.
    for (auto* a : {&st.phmxmie_plankton_kiro, &st.phmxmie_mineral_kiro}) a->fill(-1.0);
    const vrt::test::ThreadSetting setting(threads[t]);
    run(mode_phytoplankton, 1, 0.3, wv);
    run(mode_mineral, 1, 0.3, wv);
    vrt::test::expect_helpers_ran(setting, threads[t], "hydrosol Mie bands");
    bytes[t] = tables();
  }
  ASSERT_EQ(bytes[0].size(), bytes[1].size());
  EXPECT_EQ(std::memcmp(bytes[0].data(), bytes[1].data(), bytes[0].size()), 0);
  for (int b = 1; b <= static_cast<int>(wv.size()); ++b) {
    EXPECT_GT(st.cscat_plankton_band(b), 0.0);
    EXPECT_GT(st.phmxmie_mineral_kiro(b, 401, 1), 0.0);  // P11 backwards
    EXPECT_EQ(st.phmxmie_plankton_kiro(b, 401, 0), st.phmxmie_mineral_kiro(b, 401, 0));
  }
}

// Spheres scatter with P22 = P11, P44 = P33 and P12^2 + P33^2 + P34^2 <=
// P11^2 at every angle. The Mie road's tables keep the identities exactly
// and the bound to their series' truncation, which is largest at the
// backscattering angle of broad hydrosol distributions (2.7e-3 of P11 for
// the phytoplankton of index 1.05 and slope 4 near 955 nm).
TEST_F(MieOptics, TablesKeepTheBoundOfEveryPhaseMatrix) {
  struct Mode {
    int law;
    double reff, veff, wl, mr, mi, slope;
  };
  const Mode modes[] = {{2, 0.1384, 0.9145, 0.44, 1.45, 0.005, 0.0},
                        {2, 3.6236, 1.3357, 0.865, 1.33, 0.0, 0.0},
                        {7, 0.0, 0.0, 0.955, 1.05, 0.0, 4.0}};
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.wl);
    MieModeResult r;
    spher_interface(m.law, m.reff, m.veff, m.wl, m.mr, m.mi, m.slope, r);
    ASSERT_EQ(r.nang, 401);
    double worst = 0.0;
    for (int a = 0; a < r.nang; ++a) {
      auto p = [&](int col) { return r.table[static_cast<std::size_t>(col) * 401 + a]; };
      ASSERT_GT(p(1), 0.0);
      EXPECT_EQ(p(2), p(1));
      EXPECT_EQ(p(4), p(3));
      const double pol = std::sqrt(p(5) * p(5) + p(3) * p(3) + p(6) * p(6));
      worst = std::max(worst, pol / p(1) - 1.0);
    }
    EXPECT_LT(worst, 5e-3);
  }
}

// The check of a Mie tabulation, on the Rayleigh matrix: within the bound
// it passes, beyond the series' tolerance it stops naming the element, the
// angle and both values.
TEST_F(MieOptics, TablesOutsideTheBoundStop) {
  MieModeResult rayleigh;
  rayleigh.nang = 401;
  auto cell = [](MieModeResult& r, int a, int col) -> double& {
    return r.table[static_cast<std::size_t>(col) * 401 + static_cast<std::size_t>(a)];
  };
  for (int a = 0; a < 401; ++a) {
    const double deg = a < 201 ? 0.025 * a : 5.0 + 0.875 * (a - 200);
    const double c = std::cos(deg * kPi / 180.0);
    cell(rayleigh, a, 0) = deg;
    cell(rayleigh, a, 1) = cell(rayleigh, a, 2) = 0.75 * (1.0 + c * c);
    cell(rayleigh, a, 3) = cell(rayleigh, a, 4) = 1.5 * c;
    cell(rayleigh, a, 5) = -0.75 * (1.0 - c * c);
  }
  const double tol = mie_matrix_tolerance;
  struct Case {
    const char* what;
    int angle, column;
    double factor;  // of P11 in place of the element
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"the Rayleigh matrix", 0, 0, 0.0, ""},
      {"P33 = -P11 at 180 degrees", 400, 3, -1.0, ""},
      {"P33 beyond P11 by half the series' tolerance", 400, 3, -(1.0 + 0.5 * tol), ""},
      {"P33 beyond P11 by twice the tolerance", 400, 3, -(1.0 + 2.0 * tol),
       "THE MIE PHASE MATRIX OF TEST HAS P33 =" + vrt::free_format(-(1.0 + 2.0 * tol) * 1.5) +
           " AT" + vrt::free_format(180.0) + " DEGREES"},
      {"P12 = -1.5 P11 at 92.5 degrees", 300, 5, -1.5, " AT 92.5 DEGREES, LARGER IN MAGNITUDE THAN P11 ="},
      {"P34 = 2 P11", 250, 6, 2.0, "HAS P34 ="},
      {"P22 above P11", 10, 2, 1.5, "HAS P22 ="},
      {"negative P11", 120, 1, -0.5, "A NEGATIVE P11"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    MieModeResult r = rayleigh;
    if (k.column > 0) cell(r, k.angle, k.column) = k.factor * cell(rayleigh, k.angle, 1);
    if (k.message.empty()) {
      EXPECT_NO_THROW(require_mie_matrix_bounds(r, "TEST"));
    } else {
      const std::string m = vrt::test::fatal_message([&] { require_mie_matrix_bounds(r, "TEST"); });
      EXPECT_NE(m.find(k.message), std::string::npos) << m;
      EXPECT_EQ(m.rfind("THE MIE PHASE ", 0), 0u) << m;
    }
  }
}

}  // namespace
