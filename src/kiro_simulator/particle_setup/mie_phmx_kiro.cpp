/*
 * Creates and releases the tables of the particle-optics store, and turns a band-segment switch
 * into a band range. Creation refuses an existing store, checks the sizes, allocates, and records
 * the extents last; release walks the same tables through one helper and zeroes the extents. The
 * allocation state of num_scat_ang stands for the whole store in both directions. The band range
 * does not depend on the store.
 */
#include "particle_setup/mie_phmx_kiro.hpp"

#include <algorithm>
#include <string>

#include "foundation/fatal.hpp"

namespace vrt {

namespace {

// Both bounds are allowed values; a component count of 0 stops with "NCOMP = 0 OUTSIDE 1..1000"
// after the routine's name.
void check_extent(const char* what, int value, int lo, int hi) {
  if (value < lo || value > hi)
    fatal_stop(std::string("PHMXMIE_KIRO_ALLO: ") + what + " = " + std::to_string(value) +
               " OUTSIDE " + std::to_string(lo) + ".." + std::to_string(hi));
}

}  // namespace

void ParticleStore::phmxmie_kiro_allo(int nc, int nwv, int rows_aerosol, int rows_hydrosol,
                                      int max_order) {
  // A second creation names the first table, before anything changes.
  if (num_scat_ang.allocated())
    fatal_stop("Attempting to allocate already allocated variable 'num_scat_ang'");
  // All five sizes are checked before the first allocation, so a refused size leaves no table
  // behind.
  check_extent("NCOMP", nc, 1, 1000);
  check_extent("NWV_BAND", nwv, 1, 1000000);
  check_extent("AEROSOL ANGLE ROWS", rows_aerosol, 1, mie_phmx_kiro::nummieangmax);
  check_extent("HYDROSOL ANGLE ROWS", rows_hydrosol, 1, mie_phmx_kiro::nummieangmax);
  check_extent("HIGHEST TRUNCATED ORDER", max_order, 0, mie_phmx_kiro::maxlfull);

  num_scat_ang.allocate(Dim(1, 4));
  numbetal.allocate(Dim(1, nc));
  cext_arsl_band.allocate(Dim(0, nc), Dim(1, nwv));
  cscat_arsl_band.allocate(Dim(0, nc), Dim(1, nwv));
  cext_plankton_band.allocate(Dim(1, nwv));
  cscat_plankton_band.allocate(Dim(1, nwv));
  bbfrac_plankton_band.allocate(Dim(1, nwv));
  cext_mineral_band.allocate(Dim(1, nwv));
  cscat_mineral_band.allocate(Dim(1, nwv));
  bbfrac_mineral_band.allocate(Dim(1, nwv));
  phmxmie_arsl.allocate(Dim(1, nc), Dim(1, nwv), Dim(1, rows_aerosol), Dim(0, 6));
  phmxmie_plankton_kiro.allocate(Dim(1, nwv), Dim(1, rows_hydrosol), Dim(0, 6));
  phmxmie_mineral_kiro.allocate(Dim(1, nwv), Dim(1, rows_hydrosol), Dim(0, 6));
  // The untruncated coefficients keep orders 0..2000 whatever max_order is; only the six series
  // below shrink with it, to 17 entries per component and band for max_order 16.
  coeffmie_arsl.allocate(Dim(1, nc), Dim(1, nwv), Dim(0, mie_phmx_kiro::maxlfull));
  ftrunc_arsl.allocate(Dim(1, nc), Dim(1, nwv));
  for (FArray<double, 3>* t :
       {&betal_arsl, &alphal_arsl, &zetal_arsl, &deltal_arsl, &gammal_arsl, &epsilonl_arsl})
    t->allocate(Dim(1, nc), Dim(1, nwv), Dim(0, max_order));
  // Entry 0 of the cross sections (no aerosol) is 0: the arrays are created
  // zeroed and no filler writes that entry.
  ncomp = nc;
  nwv_band = nwv;
  nrow_aerosol = rows_aerosol;
  nrow_hydrosol = rows_hydrosol;
  maxord = max_order;
}

namespace {

// Every table of the store s, in the order of creation.
template <class F>
void each_table(ParticleStore& s, F&& f) {
  // A table created above but missing from this list would outlive the release, while allocated()
  // already reports no store.
  f(s.num_scat_ang);
  f(s.numbetal);
  f(s.cext_arsl_band);
  f(s.cscat_arsl_band);
  for (FArray<double, 1>* t : {&s.cext_plankton_band, &s.cscat_plankton_band,
                               &s.bbfrac_plankton_band, &s.cext_mineral_band,
                               &s.cscat_mineral_band, &s.bbfrac_mineral_band})
    f(*t);
  f(s.phmxmie_arsl);
  f(s.phmxmie_plankton_kiro);
  f(s.phmxmie_mineral_kiro);
  f(s.coeffmie_arsl);
  f(s.ftrunc_arsl);
  for (FArray<double, 3>* t : {&s.betal_arsl, &s.alphal_arsl, &s.zetal_arsl, &s.deltal_arsl,
                               &s.gammal_arsl, &s.epsilonl_arsl})
    f(*t);
}

}  // namespace

void ParticleStore::phmxmie_kiro_deallo() {
  if (!num_scat_ang.allocated()) fatal_stop("Attempt to DEALLOCATE unallocated 'num_scat_ang'");
  // The lambda is generic because the tables differ in element type and rank.
  each_table(*this, [](auto& t) { t.deallocate(); });
  ncomp = nwv_band = nrow_aerosol = nrow_hydrosol = maxord = 0;
}

}  // namespace vrt

namespace mie_phmx_kiro {

std::pair<int, int> band_range(int wv_seg_flag, int nwv) {
  int lo = 1, hi = nwv;
  switch (wv_seg_flag) {
    case 0:
      break;
    case 1:
    case 3:
      // 100 bands give 1..96; with four bands or fewer the end falls below 1 and the range is
      // empty.
      hi = nwv - 4;
      break;
    case 2:
      lo = 283;
      hi = 291;
      break;
    case 4:
      lo = 342;
      break;
    default:
      vrt::fatal_stop("CHECK WV_SEG_FLAG INPUT");
  }
  // The cap matters for segment 2, whose end is fixed: 285 bands give 283..285, and 200 bands give
  // 283..200, which a loop from first to last skips.
  return {lo, std::min(hi, nwv)};
}

}  // namespace mie_phmx_kiro
