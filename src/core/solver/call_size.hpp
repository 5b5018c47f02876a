// The size of a solver call before it runs: the levels of its grid, the
// phase-matrix slots its layers use, and a lower bound of the memory that
// its largest arrays take at once (the fields of the order loop and the
// phase-matrix components between the streams), so that a call too large
// for the machine can be refused, naming what makes it so, before anything
// is allocated.
#pragma once

#include "solver/vevoz.hpp"

namespace vrt {

// The sub-layer count of a layer of optical thickness t whose bottom lies
// at the running optical depth tbot, before it is rounded and evened: the
// largest sub-layer thickness grows with depth (base above 3, d3 to 6, d6
// beyond) and every layer gets at least two sub-layers. The grid set-up
// rounds it to the nearest integer and makes it even.
double sublayer_quotient(double t, double tbot, double base, double d3, double d6);

struct CallSize {
  // Levels of the atmosphere (the last atmosphere level) and of the water
  // (from just below the sea surface to the floor; 0 without water).
  double air_levels = 0.0, water_levels = 0.0;
  // Distinct phase-matrix slots of the atmosphere's and of the water's
  // layers.
  int air_slots = 0, water_slots = 0;
  // The water's optical depth, as the record table holds it.
  double water_optical_depth = 0.0;
  // Bytes, each a lower bound of what the call holds: the fields of the
  // order loop (streams x levels x Fourier orders, 32 bytes each) with the
  // optical-depth step tables (streams x levels, 4 x 8 bytes) in the
  // atmosphere and in the water, and the phase-matrix components between
  // the streams (streams x streams x slots x Fourier orders, 128 bytes
  // each) of the atmosphere and of the water (under a rough sea also those
  // from the in-water directions of the refracted sun, one per stream and
  // two, into the streams).
  double air_field_bytes = 0.0, water_field_bytes = 0.0;
  double air_component_bytes = 0.0, water_component_bytes = 0.0;
  double bytes() const {
    return air_field_bytes + water_field_bytes + air_component_bytes + water_component_bytes;
  }
};

// The size of the call as its record table, streams and Fourier orders give
// it (the rules of the grid set-up; nothing of the solver's state is read
// or written).
CallSize solver_call_size(const SolverCall& call);

}  // namespace vrt
