// A small particle-optics store, band set and column for the scene assembly
// tests: two aerosol components with power-law cross sections
// C = C0 (w / 550 nm)^-1.3, Henyey-Greenstein P11 with polarising elements
// tied to it, consistent expansion series, 181 one-degree angles; a
// five-layer atmosphere whose sensor lies on the boundary below layer 3.
#pragma once

#include <array>
#include <cmath>
#include <vector>

#include "driver/run_config.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "kiro_band_centres.hpp"
#include "particle_setup/mie_phmx_kiro.hpp"
#include "scene/instrument_bands.hpp"
#include "scene/scene_assembly.hpp"
#include "scene/series_warnings.hpp"
#include "state/save_ocean_mod.hpp"

namespace vrt::test {

inline constexpr int fixture_angles = 181;
inline constexpr int fixture_order = 8;
inline constexpr double fixture_c0[3] = {0.0, 0.02, 0.05};      // um^2 at 550 nm
inline constexpr double fixture_ssa[3] = {0.0, 0.9, 0.8};
inline constexpr double fixture_g[3] = {0.0, 0.7, 0.5};

inline double hg(double g, double mu) {
  return (1.0 - g * g) / std::pow(1.0 + g * g - 2.0 * g * mu, 1.5);
}

inline void install_fixture_bands(InstrumentBands& bands) {
  const std::vector<double> c = kiro_band_centres();
  bands.wv_band.release_if_allocated();
  bands.wv_band.allocate(Dim(static_cast<long>(c.size())));
  for (std::size_t k = 0; k < c.size(); ++k) bands.wv_band(static_cast<int>(k + 1)) = c[k];
  bands.nwv_band = static_cast<int>(c.size());
}

// Series of component c at order l (beta, alpha, zeta, delta, gamma, epsilon).
inline std::array<double, 6> fixture_series(int c, int l) {
  const double b = (2 * l + 1) * std::pow(fixture_g[c], l);
  if (l < 2) return {b, 0.0, 0.0, 0.8 * b, 0.0, 0.0};
  return {b, 0.9 * b, 0.85 * b, 0.8 * b, -0.05 * b, 0.02 * b};
}

// The band centres into bands, the particle-optics store st (built afresh)
// over them.
inline void install_fixture_store(InstrumentBands& bands, ParticleStore& st) {
  install_fixture_bands(bands);
  const int nb = bands.nwv_band;
  st = ParticleStore{};
  st.phmxmie_kiro_allo(2, nb, fixture_angles, fixture_angles, fixture_order);
  for (int k = 1; k <= 4; ++k) st.num_scat_ang(k) = fixture_angles;
  for (int c = 1; c <= 2; ++c) st.numbetal(c) = fixture_order + 1;
  for (int b = 1; b <= nb; ++b) {
    const double x = bands.wv_band(b) / 550.0;
    for (int c = 1; c <= 2; ++c) {
      st.cext_arsl_band(c, b) = fixture_c0[c] * std::pow(x, -1.3);
      st.cscat_arsl_band(c, b) = fixture_ssa[c] * st.cext_arsl_band(c, b);
      for (int l = 0; l <= fixture_order; ++l) {
        const auto s = fixture_series(c, l);
        st.betal_arsl(c, b, l) = s[0];
        st.alphal_arsl(c, b, l) = s[1];
        st.zetal_arsl(c, b, l) = s[2];
        st.deltal_arsl(c, b, l) = s[3];
        st.gammal_arsl(c, b, l) = s[4];
        st.epsilonl_arsl(c, b, l) = s[5];
        st.coeffmie_arsl(c, b, l) = s[0];
      }
    }
    for (int k = 1; k <= fixture_angles; ++k) {
      const double th = k - 1.0, mu = std::cos(th * M_PI / 180.0), s2 = 1.0 - mu * mu;
      auto put = [&](auto&& at, double g, double pol) {
        const double p = hg(g, mu);
        at(0) = th;
        at(1) = p;
        at(2) = 0.95 * p;
        at(3) = 0.9 * p;
        at(4) = 0.85 * p;
        at(5) = -pol * p * s2;
        at(6) = 0.05 * p * s2;
      };
      for (int c = 1; c <= 2; ++c)
        put([&](int col) -> double& { return st.phmxmie_arsl(c, b, k, col); }, fixture_g[c], 0.2 * c);
      put([&](int col) -> double& { return st.phmxmie_plankton_kiro(b, k, col); }, 0.9, 0.1);
      put([&](int col) -> double& { return st.phmxmie_mineral_kiro(b, k, col); }, 0.8, 0.3);
    }
  }
}

// The column of the tests: boundaries 20, 10, 5, 2, 1, 0 km, sensor at 2 km.
struct FixtureColumn {
  int natm = 5;
  std::vector<double> alt{20.0, 10.0, 5.0, 2.0, 1.0, 0.0};
  std::vector<double> amount{10.0, 3.0, 8.0, 6.0, 0.0};  // aerosol amount per layer
  std::vector<int> type{1, 0, 1, 2, 1};
  std::vector<double> ray{0.05, 0.04, 0.03, 0.02, 0.01};
  std::vector<double> depol{0.0280, 0.0285, 0.0290, 0.0295, 0.0300};
  std::vector<double> gas{0.001, 0.002, 0.003, 0.004, 0.005};
  double sensor = 2.0;
};

// The column's layer boundaries into alt_lyra and its sensor height into
// the run's configuration.
inline void install_column(const FixtureColumn& col, RunConfig& cfg, FArray<double, 1>& alt_lyra) {
  alt_lyra.release_if_allocated();
  alt_lyra.allocate(Dim(col.natm + 1));
  for (int i = 1; i <= col.natm + 1; ++i) alt_lyra(i) = col.alt[static_cast<std::size_t>(i - 1)];
  cfg.airsensor_height = col.sensor;
}

// Three rows of land spectra at 400, 600 and 800 nm.
inline void install_land_spectra(RunConfig& cfg) {
  LandSpectra& s = cfg.land;
  s = LandSpectra{};
  const double wl[3] = {400.0, 600.0, 800.0};
  for (int k = 1; k <= 3; ++k) {
    s.wavelength.push_back(wl[k - 1]);
    s.fiso.push_back(0.1 * k);
    s.fvol.push_back(0.02 * k);
    s.fgeo.push_back(0.01 * k);
    s.bpol.push_back(3.0 + k);
    s.line.push_back(k + 1);
  }
}

}  // namespace vrt::test
