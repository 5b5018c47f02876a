/*
 * Frees the four global inelastic-grid arrays, whose static lifetime could otherwise carry data
 * between fixtures.
 */
#include "save_ocean_mod.hpp"

namespace save_ocean_mod {

void reset() {
  tau_inelastic_agd.release_if_allocated();
  ext_coeff_inelastic_em.release_if_allocated();
  sourcefo_raman_agd.release_if_allocated();
  sourcefo_fluorescence_agd.release_if_allocated();
}

}  // namespace save_ocean_mod
