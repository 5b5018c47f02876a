// A plain-text scene of homogeneous plane-parallel layers over a Lambertian
// ground, lit by a collimated unpolarised solar beam: its reader, the solver
// inputs built from it (record table, phase-matrix table, expansion-
// coefficient store), one solver call and the printed Stokes field.
//
// The format is described in tools/README.md. Every value the reader takes
// is checked; a bad scene stops with a message naming the file, the line and
// the value.
#pragma once

#include <array>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "solver/vevoz.hpp"

namespace vrt::scene {

// Six expansion series per order l, in the solver's store convention:
// (beta, alpha, zeta, delta, gamma, epsilon) with F12 = sum gamma P^l_2,0
// and F34 = -sum epsilon P^l_2,0.
using Series = std::vector<std::array<double, 6>>;

struct CoefficientSet {
  std::string name;
  Series series;  // orders 0..L
};

// Rayleigh scattering with depolarisation ratio rho in the store convention.
Series rayleigh_series(double rho);

struct Layer {
  double tau = 0.0;
  double ssa = 0.0;
  int set = 0;  // index into Scene::sets
};

struct Scene {
  std::string file;  // where it was read from (for messages)
  double mu0 = 0.0;  // cosine of the solar zenith angle, in (0, 1]
  int streams = 0;   // Gauss streams of the atmosphere (even)
  int orders = 0;    // orders of scattering; 0 = the default
  int fourier = -1;  // highest Fourier order; -1 = the highest expansion order
  double sublayer = 0.05;  // largest sub-layer optical thickness
  double albedo = 0.0;     // Lambertian ground
  std::vector<CoefficientSet> sets;
  std::vector<Layer> layers;  // top first
  std::vector<double> levels;     // optical depths asked for (top and bottom added)
  std::vector<double> view_mu;    // directions of travel: negative goes down
  std::vector<double> view_phi;   // relative azimuths in degrees

  double total_tau() const;
  int highest_order() const;  // highest expansion order of the sets in use (at least 2)
};

inline constexpr int default_orders = 20;

// Reads and checks a scene file.
Scene read_scene(const std::filesystem::path& file);

// The Stokes field at the report levels, in pi*X/F0.
struct Field {
  std::vector<double> tau;  // report levels, top first
  std::vector<double> mu;   // as in the scene
  std::vector<double> phi;  // degrees, as in the scene
  // value(level, mu, phi, component 0..3)
  std::vector<double> values;
  double seconds = 0.0;  // wall-clock time of the solver call
  // Whether the orders had converged: empty, or a line saying by how much
  // raising them may still change an irradiance and a radiance, and where.
  std::string convergence;
  double& at(std::size_t l, std::size_t m, std::size_t p, std::size_t s) {
    return values[((l * mu.size() + m) * phi.size() + p) * 4 + s];
  }
  double at(std::size_t l, std::size_t m, std::size_t p, std::size_t s) const {
    return values[((l * mu.size() + m) * phi.size() + p) * 4 + s];
  }
};

// The report levels: the levels asked for, the top and the bottom, sorted,
// without repeats.
std::vector<double> report_levels(const Scene& s);

// Everything one solver call of a scene reads: the record table (the column
// split at the report levels, a detector at each), the phase-matrix table,
// the coefficient series of each slot, the directions and the result
// arrays, with the call wired to them. The store of expansion coefficients
// (coefficients, which the call points to and a solver call releases) is
// created by install_store before each call.
struct SolverInputs {
  std::vector<double> levels;
  RecordTable table;
  PhaseMatrixTable phase;
  std::vector<Series> slots;
  int lmax = 2;
  std::vector<double> mu, phi_rad, dirad, dstokes;
  phase_matrix_truncation::CoefficientStore coefficients;
  SolverCall call;

  SolverInputs() = default;
  SolverInputs(const SolverInputs&) = delete;
  SolverInputs& operator=(const SolverInputs&) = delete;
  void install_store();
};

void prepare(const Scene& s, SolverInputs& in);

// Builds the solver inputs from the scene, calls the solver once and returns
// the field. The solver's timing line goes to standard output.
Field solve(const Scene& s);

// One line per level, direction and azimuth: tau mu phi I Q U V, then a line
// with the run time.
void print_field(std::ostream& out, const Field& f);

// Reads a field printed by print_field.
Field read_field(const std::filesystem::path& file);

}  // namespace vrt::scene
