// Directional-hemispherical reflectance and transmittance of the rough sea,
// and the optional rescaling of the rough-sea interface matrices with them.
//
// The tables hold, at the 30 incidence cosines k/30, the fraction of a
// collimated unpolarised beam that the facet population reflects and
// transmits, from the air side and from the water side. The facet kernels
// lose energy at grazing incidence (shadowing and multiple facet hits are not
// followed), so the interface matrices can be rescaled pair by pair either to
// the flat-sea Fresnel reflectance at the same angle (rtutility::enorm_flat)
// or to a unit total of tabulated reflectance plus transmittance
// (rtutility::engfacnorm).
#pragma once

namespace vrt {

// Creates and fills rtutility::mu_cm, refl_cm_at, tran_cm_at, refl_cm_ot and
// tran_cm_ot (30 cosines, rtutility::nmu_cm = 30) by rectangle sums of the
// intensity element of the facet kernels over the outgoing hemisphere (100
// cosines 0.01 p, 400 azimuths). At normal incidence the transmittance is one
// minus the reflectance.
void refl_tran_coxmunk();

// The tabulated reflectance (transmittance) at |mu| by local quadratic
// interpolation over the 30 cosines: from the air-side table when side is
// non-zero, from the water-side table when it is zero. The tables must have
// been built.
void refl_search(double mu, int side, double& r);
void tran_search(double mu, int side, double& t);

// The solver's set-up of the normalisation: with neither switch on nothing
// happens; with both on the run stops with "ENORM_FLAT .AND. ENGFACNORM
// CANNOT BE BOTH TRUE"; otherwise the tables are built for a column with an
// ocean.
void hemispherical_normalisation_setup();

// The stream-pair interface matrices, by the side of their incident light
// and their kind.
enum class InterfaceMatrix { air_reflection, air_to_water, water_reflection, water_to_air };

// The factor by which the normalisation rescales a matrix of the family
// whose incident cosine is mu_in, every order and element: with
// rtutility::enorm_flat F11 / R for a reflection and (1 - F11) / T for a
// transmission (F11 the flat-surface Fresnel reflectance at the incident
// angle, R and T the tabulated rough-sea fractions, from the air-side tables
// for light from the air and the water-side tables for light from the water),
// with rtutility::engfacnorm 1 / (R + T); 1 when neither switch is on, and 1
// where the tabulated fraction that would divide vanishes.
double interface_normalisation(InterfaceMatrix family, double mu_in);

// The factor by which the normalisation rescales the direct beam's
// reflection at the solar cosine mu0 (1 when neither switch is on), as
// normalise_direct_beam_matrices applies it.
double direct_beam_reflection_factor(double mu0);

// Rescales the direct-beam matrices rtutility::sfres_refla and, with several
// in-water directions and water below, rtutility::sfres_trana, at the solar
// cosine mu0, when either normalisation switch is on.
void normalise_direct_beam_matrices(double mu0);

// Releases the tables if they exist.
void release_hemispherical_tables();

}  // namespace vrt
