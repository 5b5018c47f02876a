// Record tables and solver-call arguments built in memory for the solver
// tests: the land and ocean layouts of the scene assembly, a builder for
// variants of them, and the storage every pointer of a solver call refers
// to (record table, phase-matrix table, user directions, results), with an
// expansion-coefficient store of Rayleigh slots.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "solver/vevoz.hpp"

namespace vrt::test {

using Row = std::array<double, 7>;

// Builds a record table row by row from the top of the atmosphere down.
class RecordTableBuilder {
 public:
  RecordTableBuilder& detector();
  // A scattering layer: slot (column 1), optical thickness, single-scattering
  // albedo, wavelength in micrometres, temperature, inelastic mode and the
  // altitude of the layer top in km.
  RecordTableBuilder& layer(double slot, double tau, double ssa, double wavelength_um = 0.55,
                            double temperature = 20.0, double mode = 0.0, double top_km = 0.0);
  // The air-sea interface: wind speed, refractive index of sea water and the
  // direct-beam column (0 keeps the direct sea-surface terms on).
  RecordTableBuilder& interface(double wind, double nre = 1.34, double nim = 0.0,
                                double direct = 0.0);
  RecordTableBuilder& lambertian(double albedo, double flam = 1.0, double nre = 1.5,
                                 double nim = 0.0, double temperature = 20.0);
  RecordTableBuilder& pbrdf(double a, double k, double b, double e, double nre = 1.5,
                            double nim = 0.0);
  RecordTableBuilder& snow(double albedo);
  RecordTableBuilder& rossli(double fiso, double fvol, double fgeo, double bpol, double nre = 1.5,
                             double nim = 0.0);
  RecordTableBuilder& row(const Row& r);

  // Index (from 0) of the n-th row (from 1) whose column 1 is code.
  std::size_t find(double code, int n = 1) const;
  // Keeps only the rows before index first.
  RecordTableBuilder& cut_from(std::size_t first);
  // Inserts a row before index (from 0).
  RecordTableBuilder& insert(std::size_t index, const Row& r);
  // Sets column (from 1) of the row at index (from 0).
  RecordTableBuilder& set(std::size_t index, int column, double value);
  int detector_count() const;

  // The table with ndet counted from its detector rows, or given.
  RecordTable build() const;
  RecordTable build(int ndet) const;

  std::vector<Row> rows;
};

// Land layout: a detector at the top of the atmosphere, five layers (slots
// 1..5; optical thicknesses 0.01, 0.02, 0.05, 0.1, 0.15; albedos 0.99 to 1;
// 0.55 um; 20 degrees; tops at 100, 20, 10, 4 and 1 km) with the sensor
// detector after the fourth, a detector at the ground and a Lambertian
// bottom of albedo 0.1 (ndet = 3).
RecordTableBuilder land_table();
// Ocean layout: the land layout down to the ground detector, the sea
// surface (5 m/s, index 1.34 + 0i, direct terms on), a detector just below
// it, three water layers (slots 6..8; 0.5, 1 and 2; albedo 0.8; mode 0) and
// the sea floor (-200, 0.1, 1, 1.5, 0, 20) (ndet = 4).
RecordTableBuilder ocean_table();

// Creates the expansion-coefficient store with nslot Rayleigh slots (no
// depolarisation) for orders 0..maxlord and loads a Rayleigh phase-matrix
// table of 181 angles into it; phase is resized to nslot slots.
void create_rayleigh_store(int nslot, int maxlord, PhaseMatrixTable& phase,
                           phase_matrix_truncation::CoefficientStore& store);

// The arguments of one solver call with the storage they point to.
class SolverCallFixture {
 public:
  // The store is created here (nslot Rayleigh slots, orders up to
  // maxlord_store); the call's own counts default to the band loop's.
  explicit SolverCallFixture(const RecordTableBuilder& table, int nslot = 8,
                             int maxlord_store = 24);

  // Replaces the record table (ndet counted from its rows unless given).
  void set_table(const RecordTableBuilder& b);
  void set_table(const RecordTableBuilder& b, int ndet);

  // The call with every pointer wired to this fixture's storage and the
  // result arrays sized for it.
  const SolverCall& args();

  RecordTable table;
  PhaseMatrixTable phase;
  // The call's expansion coefficients (args() points the call to them).
  phase_matrix_truncation::CoefficientStore store;
  std::vector<double> mu_out{-1.0, -0.5, 0.5, 1.0};
  std::vector<double> phi_out{0.0, 1.5707963267948966, 3.141592653589793};
  std::vector<double> dirad, dstokes;
  // Counts and switches of the call; pointers are filled by args().
  SolverCall call;
};

// The two results of a solver call, copied out: dirad(ndet, 2) and
// dstokes(ndet, nmu, nphi, 4), column-major, indexed from 1.
struct CallResults {
  std::vector<double> dirad, dstokes;
  int ndet = 0, nmu = 0, nphi = 0;
  double dir(int r, int c) const {
    return dirad[static_cast<std::size_t>((r - 1) + ndet * (c - 1))];
  }
  double st(int r, int i, int k, int s) const {
    return dstokes[static_cast<std::size_t>((r - 1) + ndet * ((i - 1) + nmu * ((k - 1) + nphi * (s - 1))))];
  }
  // Net downward irradiance at detector r.
  double net(int r) const { return dir(r, 1) - dir(r, 2); }
};

// Releases the arrays that the scene set-up creates, as the release step at
// the end of a solver call does, leaving every scalar of the scene in place.
void release_scene_arrays();

// Resets every state group the solver touches (working state, bottom
// switches, excitation-run stores, solar provider); the coefficient stores
// belong to the fixtures.
void reset_solver_state();

}  // namespace vrt::test
