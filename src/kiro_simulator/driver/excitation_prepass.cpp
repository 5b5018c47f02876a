/*
 * Walks the excitation wavelength grid and turns each grid point into stored source data for the
 * later band loop. One set of buffers serves the whole walk: each step overwrites its gas and
 * Rayleigh optical depths, hands them to the solver through the port, and then stores the
 * underwater field under the grid index k. The order inside a step matters, because the solver
 * needs the optics of this wavelength and the store calls need the field of this run before the
 * next step replaces it.
 */
#include "driver/excitation_prepass.hpp"
#include "driver/band_loop.hpp"

#include <algorithm>
#include <iostream>

#include "atmosphere/atmosphere_profile.hpp"
#include "atmosphere/gas_absorption.hpp"
#include "driver/lbl_grid.hpp"
#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/timing.hpp"
#include "particle_optics/inelastic_spectra.hpp"
#include "particle_optics/inelastic_stores.hpp"
#include "particle_optics/raman_excitation.hpp"
#include "scene/gas_layers.hpp"
#include "scene/layer_optics_inputs.hpp"
#include "scene/rayleigh_layers.hpp"
#include "scene/solar_spectrum.hpp"
#include "state/save_ocean_mod.hpp"

namespace vrt::driver {

// The combined case is tested first; with both flags set, the Raman test alone would already
// return 1 instead of 6.
int excitation_mode(bool raman, bool fluorescence) {
  if (raman && fluorescence) return 6;
  if (raman) return 1;
  if (fluorescence) return 3;
  return 0;
}

int run_excitation_prepass(RunState& state, SolverPort& port) {
  const RunState& st = state;
  if (!st.inelastic()) return 0;
  const RunConfig& cfg = st.config;
  const int natm = st.counts.natm, ndet = st.counts.ndet;
  // Without Raman only Fourier order 0 is run. With it the configured order is capped, not raised:
  // an input of 5 gives 2, an input of 1 stays 1.
  const int max_order_prepass = st.raman ? std::min(cfg.maxmord_input, 2) : 0;
  const int gas_abs = (cfg.gas_abs_flag == 1 && cfg.atmos_zero == 0) ? 1 : 0;
  const double* alt = st.alt_lyra.data();
  const ProfileLevels prof = profile_view(st);
  const GasCoefficients g = gas_view(st);
  const SolarSpectrum sun{st.sun->nsunl, st.sun->wvsun.data(), st.sun->fsun.data()};
  // Built from the data pointer of the cutoff array in the run state, which the solver runs write,
  // so that array must not be reallocated while the loop runs.
  const AbsorptionCutoff cut{st.cutoff.absorption_tau_reduce_flag,
                             st.cutoff.tau_reduce_ocean_preserve.data()};
  KPointBuffers buf(natm, ndet, cfg.n_mu_out, cfg.n_phi_out, state.cutoff);
  const InelasticSpectra& sp = st.spectra;
  const int n = sp.nflrscgrid;
  const int mode = excitation_mode(st.raman, st.fchla || st.fcdom);
  int runs = 0;
  for (int k = 1; k <= n; ++k) {
    // The grid is in nm and lam_um in micrometres (550 nm gives 0.55); the calls below take one or
    // the other, so the two must not be swapped.
    const double lam = sp.lambdaexflrsc(k), lam_um = lam / 1000.0;
    tau_tg_init_inelastic(gas_abs, natm, lam, sp.deltalambdaexflrsc, alt, prof.npgrid,
                          prof.z_field, g, buf.tau_gas.data());
    taurcal(lam_um, natm, alt, prof, cfg.atmos_zero == 1, buf.tau_ray.data(), buf.depol.data());
    if (st.raman) pmaramancal(st.mu0, 12, 24, lam, water_temperature, salinity);
    const KPointRun run = buf.run(mode, k, lam_um, save_ocean_mod::nquada_inelas,
                                  save_ocean_mod::nquado_inelas, save_ocean_mod::maxlord_inelas,
                                  max_order_prepass);
    const StepTimer timer;
    port.run(st, run);
    ++runs;
    std::cout << timer.line("vevoz") << free_format(static_cast<long>(n))
              << free_format(static_cast<long>(k)) << std::endl;
    // With both processes on, both stores run for the same k, from the one combined solver run.
    if (st.fchla || st.fcdom) ocean_scalar_irrad_lut_store(k, lam_um, sun, cut);
    if (st.raman) ocean_raman_source_lut_store(k, cfg.nquado, lam_um, cfg.maxmord_input, sun, cut);
    // The solver leaves the excitation run's depth grid behind; a run that
    // did not is an inconsistent pre-pass, and deallocate() stops naming it.
    save_ocean_mod::tau_inelastic_ex.deallocate();
  }
  return runs;
}

}  // namespace vrt::driver
