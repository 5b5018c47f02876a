// The published benchmark tables of polarised radiative transfer and their
// comparison with a computed field: every tabulated entry is compared, after
// the table's own Stokes sign convention is applied to the whole of each
// component.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "scene.hpp"

namespace vrt::scene {

// One tabulated value. mu is the direction of travel in the system's own
// convention (negative goes down); a horizon row has mu = +0.0 (upward
// horizon) or -0.0 (downward horizon).
struct BenchmarkEntry {
  int component = 0;  // 0..3: I, Q, U, V
  double tau = 0.0;
  double mu = 0.0;
  double phi = 0.0;   // relative azimuth, degrees
  double value = 0.0; // pi*X/F0
  long line = 0;      // line of the table
};

struct BenchmarkTable {
  std::string file;
  std::vector<BenchmarkEntry> entries;
};

// The reflected field at the top: columns mu phi I Q U, mu the cosine of
// the emerging (up-going) ray.
BenchmarkTable read_reflection_table(const std::filesystem::path& file);
// The internal field: rows "stokes phi mu X(tau_1) .. X(tau_n)" with the
// optical depths taken from the "# columns:" header, mu > 0 going down.
BenchmarkTable read_internal_field_table(const std::filesystem::path& file);

// The signs that bring the system's Stokes components into a table's
// convention, one per component, with the physical reason.
struct StokesConvention {
  std::array<double, 4> sign{1.0, 1.0, 1.0, 1.0};
  std::string reason;
};
// The Rayleigh reflection table and the L = 11 aerosol internal-field table.
StokesConvention rayleigh_table_convention();
StokesConvention aerosol_table_convention();

// The magnitude of the view cosine at which a horizon row is evaluated (the
// limit |mu| -> 0 of the field, which cannot be computed at mu = 0).
inline constexpr double horizon_mu = 1e-5;

// The allowed difference: 1e-3 relative in I (5e-3 where |mu| < 0.1),
// 2e-4 absolute in Q, U and V; an entry of I that is exactly zero is
// compared with the absolute tolerance 1e-6.
double tolerance(const BenchmarkEntry& e);

struct EntryComparison {
  BenchmarkEntry entry;
  double computed = 0.0;  // in the table's convention
  double difference = 0.0;
  double allowed = 0.0;
  bool ok() const { return difference <= allowed; }
};

// Compares every entry of the table with the field; an entry the field
// does not cover stops with a message.
std::vector<EntryComparison> compare(const BenchmarkTable& table, const Field& field,
                                     const StokesConvention& convention);

// The field value at the entry's direction and level (horizon rows at
// +-horizon_mu), in the system's convention.
double field_value(const Field& field, const BenchmarkEntry& e, const std::string& table_file);

// A short report: per component the largest difference (absolute and
// relative to the tolerance) and where it is, and the count of entries out
// of tolerance. Returns that count.
int report(std::ostream& out, const std::string& title, const std::vector<EntryComparison>& c);

}  // namespace vrt::scene
