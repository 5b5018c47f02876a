// Scene assembly: the solver's three inputs for one wavelength of a real
// scene.
//
// For one wavelength the column is laid out top down as the record table of
// the solver (detector rows, the atmosphere's layers with the sensor row at
// the sensor's boundary, then either a land bottom or the air-sea interface,
// the ocean's layers and the sea floor), each layer with its optical
// thickness, single-scattering albedo and phase-matrix slot. The tabulated
// phase matrices go into the phase-matrix table, the truncated expansion
// coefficients of every slot into the coefficient store.
//
// Along the way the absorption cut-off is applied: below an absorption
// optical depth of 10 from the top of the atmosphere the layers are made
// nearly transparent, and the absorption removed that way is recorded per
// boundary so that the lost attenuation can be put back afterwards.
#pragma once

#include <array>

#include "foundation/farray.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "particle_optics/seawater_iop.hpp"

namespace vrt {

struct RunConfig;
struct InstrumentBands;
struct OceanSeriesRecord;
struct ParticleStore;

// The absorption cut-off of the run: its switch and what each assembly
// writes of it. The run's driver owns one; each assembly overwrites it.
struct CutoffStores {
  // The absorption cut-off switch (1 on); the run sets it on.
  int absorption_tau_reduce_flag = 1;
  // Optical thickness of a layer wholly below the cut-off: 0.1, or 1e-12
  // for the water of a pure-water ocean (kept until the next assembly).
  double absorption_tau_replace = 0.1;
  // Absorption optical depth removed by the cut-off above each atmosphere
  // boundary (1:natm+1) and above each ocean boundary, counted from the top
  // of the atmosphere (1:nocean+1). Sized by the assembly when they do not
  // match.
  FArray<double, 1> tau_reduce_atmos_preserve{"tau_reduce_atmos_preserve"};
  FArray<double, 1> tau_reduce_ocean_preserve{"tau_reduce_ocean_preserve"};
};

// Builds the record table, the angle counts, the phase-matrix table and the
// coefficient store of one wavelength (see the header comment). Arguments:
//  config           the run's configuration: case, switches, wind, sensor
//                   height, land spectra, sediment and case-3 values, band set
//  bands            the instrument bands
//  alt_lyra         layer boundaries of the atmosphere in km, top first,
//                   (1:natm+1); layer i lies between alt_lyra(i) and
//                   alt_lyra(i+1), one boundary equals the sensor height
//  cutoff           the cut-off switch (read) and stores (written)
//  series           out: the record of the ocean slots' series
//  inelastic_mode   0 elastic; 1, 3, 6 excitation pre-pass; 2, 4, 5 band loop
//  iex              excitation wavelength index (modes 3 and 6)
//  wavelength_um    wavelength, micrometres
//  nrec, natm, nocean  rows of the table, atmosphere layers, ocean layers
//                   (100, 1 for a pure-water ocean, 0 over land)
//  aer_amount_layer, aer_type_layer, tau_ray_layer, depol_layer,
//  tau_gas_layer    per atmosphere layer (1..natm as [0..natm-1]): aerosol
//                   amount (times a cross section in um^2 = optical depth),
//                   component 0/1/2, Rayleigh optical depth, depolarisation
//                   ratio, gas absorption optical depth
//  tau_aer_ext_layer, tau_aer_sca_layer  out: aerosol extinction and
//                   scattering optical depth per layer
//  sosi             out: the record table (sized nrec x 7 here, ndet set)
//  ntotal           natm + nocean (not used)
//  nummie, maxlord  phase-matrix slots, highest expansion order
//  nscatang, phmx   out: angle counts (1:nummie) and the table
//                   (1:nummie, 1:4200, 1:7), sized here when they do not match
//  trunc_method     truncation method of the ocean slot expansions
//  bottom_albedo    out (not written for the Ross-Li and the fixed polarised
//                   land bottoms)
//  lambertian_fraction  column 3 of a Lambertian bottom row
//  chla_concentration   surface chlorophyll, mg m-3
//  water_temperature, salinity  deg C, PSU
//  land_pbrdf       columns 2 to 5 of the fixed polarised land bottom row
//  pure_water       the run's pure-water tables (read over the ocean)
//  particles        the run's particle-optics store
// Reads also, over the ocean, save_ocean_mod::water_depth; creates and fills
// the coefficient store `coefficients` (which must not exist yet) and writes
// the ocean level stores of save_ocean_mod.
void rtsosinit(const RunConfig& config, const InstrumentBands& bands,
               const FArray<double, 1>& alt_lyra, CutoffStores& cutoff, OceanSeriesRecord& series,
               phase_matrix_truncation::CoefficientStore& coefficients, int inelastic_mode, int iex,
               double wavelength_um, int nrec, int natm, int nocean, const double* aer_amount_layer,
               const int* aer_type_layer, const double* tau_ray_layer, const double* depol_layer,
               const double* tau_gas_layer, double* tau_aer_ext_layer, double* tau_aer_sca_layer,
               RecordTable& sosi, int ntotal, int nummie, int maxlord, FArray<int, 1>& nscatang,
               FArray<double, 3>& phmx, int trunc_method, double& bottom_albedo,
               double lambertian_fraction, double chla_concentration, double water_temperature,
               double salinity, const std::array<double, 4>& land_pbrdf,
               const PureWaterTables& pure_water, const ParticleStore& particles);

// The aerosol optics of components 0, 1 and 2 at one wavelength and the
// band whose phase matrices serve it.
struct AerosolAtWavelength {
  int band = 0;                       // E, the band of the phase matrices
  int lo = 0, hi = 0;                 // the pair interpolated, 0 when copied
  std::array<double, 3> cext{}, csca{}, albedo{};
};

// The band choice and the cross sections of the particle-optics store st at
// w (nm) for the band set wv_seg_flag (messages for albedos outside [0, 1]).
AerosolAtWavelength aerosol_at_wavelength(const ParticleStore& st, const InstrumentBands& bands,
                                          double w_nm, int wv_seg_flag);

// The mineral-particle optics of the particle-optics store st over the
// instrument bands, as the non-algal particle model of ocean model 2 reads
// them (pointers into the store, valid until it is released); stops when
// the store does not hold them for every band.
vrt::MineralOptics store_mineral_optics(const ParticleStore& st, const InstrumentBands& bands,
                                        double sediment_index_refraction);

}  // namespace vrt
