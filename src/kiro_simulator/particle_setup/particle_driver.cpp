/*
 * Fills the particle-optics store at start-up and truncates its aerosol matrices. The store is
 * created first, then the aerosol comes from the optics files or the built-in model, then the
 * ocean particles are added for case 2. Truncation must follow, since it reads the tabulated
 * matrices, and its checks feed the warnings.
 */
#include "particle_setup/particle_driver.hpp"

#include <algorithm>

#include "foundation/fatal.hpp"
#include "foundation/timing.hpp"
#include "particle_setup/mie_optics.hpp"
#include "particle_setup/mie_phmx_kiro.hpp"
#include "particle_setup/phase_truncation.hpp"

namespace vrt::particle_setup {


// The microphysics is resized before nwl is checked, so a negative count is taken as 0 there and
// stops just after.
void particle_phmx_assign(ParticleStore& st, int nwl, std::span<const double> wv_band_nm,
                          double& aero_fmf, const ParticleRunConfig& cfg,
                          AerosolMicrophysics& micro) {
  // 1. The non-spherical mode is absent unless a file gives it.
  micro.resize(nwl > 0 ? nwl : 0);
  micro.ndd = micro.rd = micro.vd = 0.0;
  // 2.
  if (nwl != static_cast<int>(wv_band_nm.size()) || nwl < 1) fatal_stop("CHECK NWV_PHMX");

  // 3. The store, sized to what the run tabulates: 401 Mie angles, or the
  // files' angle count.
  constexpr int ncomp = 2;
  int rows = 401;
  // Code -2 reads the files, while -1 and above go to the built-in model.
  const bool from_files = cfg.iaerosol < -1;
  if (from_files) {
    if (cfg.aerosol_file_name.size() < 2)
      fatal_stop("PARTICLE_PHMX_ASSIGN: TWO AEROSOL OPTICS FILES ARE NEEDED");
    // The first file's angle count sizes the aerosol matrices of both components.
    rows = aerosol_file_angle_count(cfg.aerosol_file_name[0]);
  }
  // Clamping keeps the order within what the store accepts: 2500 becomes 2000 and -5 becomes 0.
  const int max_order = std::clamp(cfg.max_order, 0, mie_phmx_kiro::maxlfull);
  // The hydrosol matrices get 401 rows even when the aerosol is read from files, because they are
  // computed by Mie theory on either path.
  st.phmxmie_kiro_allo(ncomp, nwl, rows, 401, max_order);
  std::vector<double> mrf(static_cast<std::size_t>(nwl)), mif(mrf.size()), mrc(mrf.size()),
      mic(mrf.size());

  // 4. The aerosol.
  if (from_files) {
    phmxmie_kiro_readin(st, cfg.aerosol_file_name, ncomp, wv_band_nm, micro, cfg.wv_seg_flag,
                        cfg.band_centre_sources);
  } else {
    double reff_f = 0, veff_f = 0, reff_c = 0, veff_c = 0, frac_f = 0, frac_c = 0;
    phmxmie_kiro_init(st, mode_aerosol, cfg.iaerosol, ncomp, aero_fmf, cfg.rh_simu, wv_band_nm,
                      reff_f, veff_f, reff_c, veff_c, cfg.wv_kiro_ref, mrf, mif, mrc, mic, frac_f,
                      frac_c, cfg.phytoplankton_index_refraction,
                      cfg.phytoplankton_spectral_slope, cfg.sediment_index_refraction,
                      cfg.sediment_spectral_slope);
    // The model returns one set of mode sizes, fractions and indices, which is copied to both
    // components. at() is given component and band from 1, the local vectors count from 0, so band
    // 1 reads mrf[0].
    for (int k = 1; k <= ncomp; ++k) {
      micro.rf[k - 1] = reff_f;
      micro.rc[k - 1] = reff_c;
      micro.vf[k - 1] = veff_f;
      micro.vc[k - 1] = veff_c;
      micro.ndf[k - 1] = frac_f;
      micro.ndc[k - 1] = frac_c;
      for (int b = 1; b <= nwl; ++b) {
        const std::size_t i = static_cast<std::size_t>(b - 1);
        micro.at(micro.mrf, k, b) = mrf[i];
        micro.at(micro.mif, k, b) = mif[i];
        micro.at(micro.mrc, k, b) = mrc[i];
        micro.at(micro.mic, k, b) = mic[i];
      }
    }
  }

  // 5. The ocean's particles.
  if (cfg.ocean_case_select == 2) {
    // The index vectors serve as scratch here: the aerosol's values are already in micro, so
    // overwriting them loses nothing. The sizes and fractions returned for these modes are
    // dropped.
    for (int mode : {mode_phytoplankton, mode_mineral}) {
      double r1 = 0, r2 = 0, r3 = 0, r4 = 0, f1 = 0, f2 = 0;
      phmxmie_kiro_init(st, mode, cfg.iaerosol, ncomp, aero_fmf, cfg.rh_simu, wv_band_nm, r1, r2,
                        r3, r4, cfg.wv_kiro_ref, mrf, mif, mrc, mic, f1, f2,
                        cfg.phytoplankton_index_refraction, cfg.phytoplankton_spectral_slope,
                        cfg.sediment_index_refraction, cfg.sediment_spectral_slope);
    }
  }
}

void particle_optics_setup(ParticleStore& st, int nwl, std::span<const double> wv_band_nm,
                           double& aero_fmf, const ParticleRunConfig& config, int L, int deltam,
                           AerosolMicrophysics& micro) {
  // Started before the fill, so the printed time covers both the optics and the truncation.
  const vrt::StepTimer timer;
  particle_phmx_assign(st, nwl, wv_band_nm, aero_fmf, config, micro);
  // The 2 matches the component count the store was just created with. L must not exceed the order
  // that config.max_order sized the series for, or the truncation stops.
  const AerosolSeriesChecks checks = arsl_coeff_kiro_trunc(st, 2, L, deltam, config.wv_seg_flag);
  warn_aerosol_series(checks, wv_band_nm, L);
  timer.print("Particle_PHMX_Assign");
}

}  // namespace vrt::particle_setup
