#include "benchmark_tables.hpp"

#include <cmath>
#include <cstdio>
#include <ostream>

#include "foundation/fatal.hpp"
#include "foundation/text_table.hpp"

namespace vrt::scene {

namespace {

bool comment_or_blank(const std::vector<std::string>& tok) { return tok.empty() || tok[0][0] == '#'; }

double number(TextTable& t, const std::string& token) {
  double v = 0.0;
  if (!parse_real(token, v) || !std::isfinite(v)) t.fail("'" + token + "' is not a number");
  return v;
}

int component_of(TextTable& t, const std::string& s) {
  if (s == "I") return 0;
  if (s == "Q") return 1;
  if (s == "U") return 2;
  if (s == "V") return 3;
  t.fail("'" + s + "' is not a Stokes component");
}

}  // namespace

BenchmarkTable read_reflection_table(const std::filesystem::path& file) {
  TextTable t(file);
  BenchmarkTable b{file.string(), {}};
  std::string line;
  while (t.next_line(line)) {
    const auto tok = split_free_format(line);
    if (comment_or_blank(tok)) continue;
    if (tok.size() != 5) t.fail("expected mu phi I Q U");
    const double mu = number(t, tok[0]), phi = number(t, tok[1]);
    if (!(mu > 0.0 && mu <= 1.0)) t.fail("emerging cosine " + tok[0] + " is outside (0, 1]");
    for (int c = 0; c < 3; ++c)
      b.entries.push_back({c, 0.0, mu, phi, number(t, tok[static_cast<std::size_t>(2 + c)]), t.line_number()});
  }
  if (b.entries.empty()) t.fail("the table has no entry");
  return b;
}

BenchmarkTable read_internal_field_table(const std::filesystem::path& file) {
  TextTable t(file);
  BenchmarkTable b{file.string(), {}};
  std::vector<double> taus;
  std::string line;
  while (t.next_line(line)) {
    const auto tok = split_free_format(line);
    if (tok.size() >= 2 && tok[0] == "#" && tok[1] == "columns:") {
      // "X(tau=0) X(0.125) ...": the optical depth inside the parentheses.
      for (const auto& w : tok) {
        if (w.rfind("X(", 0) != 0 || w.back() != ')') continue;
        std::string inner = w.substr(2, w.size() - 3);
        if (inner.rfind("tau=", 0) == 0) inner = inner.substr(4);
        taus.push_back(number(t, inner));
      }
      continue;
    }
    if (comment_or_blank(tok)) continue;
    if (taus.empty()) t.fail("data before the '# columns:' header that names the optical depths");
    if (tok.size() != 3 + taus.size())
      t.fail("expected stokes phi mu and " + std::to_string(taus.size()) + " values");
    const int c = component_of(t, tok[0]);
    const double phi = number(t, tok[1]);
    // The table's mu is measured from the downward vertical: its sign is
    // the opposite of the direction-of-travel cosine (-0.0 becomes +0.0,
    // the upward horizon).
    const double mu = -number(t, tok[2]);
    if (!(std::fabs(mu) <= 1.0)) t.fail("cosine " + tok[2] + " is outside [-1, 1]");
    for (std::size_t k = 0; k < taus.size(); ++k)
      b.entries.push_back({c, taus[k], mu, phi, number(t, tok[3 + k]), t.line_number()});
  }
  if (b.entries.empty()) t.fail("the table has no entry");
  return b;
}

// The solver refers Q to the meridian plane of the ray: Q = I_par - I_perp
// with I_par polarised in the vertical plane that contains the ray. Light
// leaving the top along the vertical after Rayleigh scattering of a beam
// from the sun is polarised perpendicular to the vertical plane containing
// the sun (the phi = 0 plane there); the table lists it with Q > 0, so its Q
// is I_perp - I_par: one flip of the whole of Q. U keeps its sign (the
// table's U has the solver's sign at every azimuth from 30 to 150 degrees,
// where it is large); Rayleigh scattering of unpolarised light gives no V.
StokesConvention rayleigh_table_convention() {
  StokesConvention c;
  c.sign = {1.0, -1.0, 1.0, 1.0};
  c.reason = "Q flipped: the table refers Q to the plane perpendicular to the meridian plane";
  return c;
}

// The table refers Q to the meridian plane as the solver does: the aerosol
// polarises light scattered near right angles perpendicular to the
// scattering plane (its F12 < 0 there), and at azimuth 0, where scattering
// plane and meridian plane coincide, the table lists Q < 0, as the solver
// gives it. Its U has the opposite sign at every entry and its V the same
// sign: mirroring the azimuth (or the handedness of the reference frame)
// flips U and V together, and the table's other sign convention for V (the
// sense of the time dependence of the field) flips V back. The net
// convention is one flip of the whole of U. (The Rayleigh table, whose U
// comes from the geometry of the frames alone, has the solver's U: the
// frames of the solver are not in question.)
StokesConvention aerosol_table_convention() {
  StokesConvention c;
  c.sign = {1.0, 1.0, -1.0, 1.0};
  c.reason = "U flipped: the table mirrors the azimuth and has the other sign convention of V";
  return c;
}

double tolerance(const BenchmarkEntry& e) {
  if (e.component != 0) return 2e-4;
  if (e.value == 0.0) return 1e-6;
  return (std::fabs(e.mu) < 0.1 ? 5e-3 : 1e-3) * std::fabs(e.value);
}

double field_value(const Field& f, const BenchmarkEntry& e, const std::string& table_file) {
  double mu = e.mu;
  if (mu == 0.0) mu = std::signbit(mu) ? -horizon_mu : horizon_mu;
  auto find = [](const std::vector<double>& axis, double x, double tol) -> long {
    for (std::size_t i = 0; i < axis.size(); ++i)
      if (std::fabs(axis[i] - x) <= tol) return static_cast<long>(i);
    return -1;
  };
  const long d = find(f.tau, e.tau, 1e-9), i = find(f.mu, mu, 1e-12), k = find(f.phi, e.phi, 1e-9);
  if (d < 0 || i < 0 || k < 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "THE FIELD HAS NO VALUE AT TAU %g, MU %g, PHI %g FOR LINE %ld OF ",
                  e.tau, mu, e.phi, e.line);
    fatal_stop(buf + table_file);
  }
  return f.at(static_cast<std::size_t>(d), static_cast<std::size_t>(i), static_cast<std::size_t>(k),
              static_cast<std::size_t>(e.component));
}

std::vector<EntryComparison> compare(const BenchmarkTable& table, const Field& field,
                                     const StokesConvention& convention) {
  std::vector<EntryComparison> out;
  for (const auto& e : table.entries) {
    EntryComparison c;
    c.entry = e;
    c.computed = convention.sign[static_cast<std::size_t>(e.component)] * field_value(field, e, table.file);
    c.difference = std::fabs(c.computed - e.value);
    c.allowed = tolerance(e);
    out.push_back(c);
  }
  return out;
}

int report(std::ostream& out, const std::string& title, const std::vector<EntryComparison>& c) {
  static const char* names = "IQUV";
  char buf[512];
  out << title << "\n";
  out << "  (mu: direction of travel, negative down; +-0 the horizon rows)\n";
  out << "  X  entries  largest |diff|  at tau    mu      phi  | largest diff/allowed  at tau    mu      phi\n";
  int failed = 0;
  auto where = [](const BenchmarkEntry& e) {
    char w[64];
    std::snprintf(w, sizeof w, "%6.3f  %+7.4f  %5.1f", e.tau, e.mu, e.phi);
    return std::string(w);
  };
  for (int s = 0; s < 4; ++s) {
    const EntryComparison* by_diff = nullptr;
    const EntryComparison* by_ratio = nullptr;
    int n = 0;
    for (const auto& e : c) {
      if (e.entry.component != s) continue;
      ++n;
      if (!e.ok()) ++failed;
      if (!by_diff || e.difference > by_diff->difference) by_diff = &e;
      if (!by_ratio || e.difference / e.allowed > by_ratio->difference / by_ratio->allowed) by_ratio = &e;
    }
    if (n == 0) continue;
    std::snprintf(buf, sizeof buf, "  %c  %7d  %14.3e  %s  | %20.3f  %s\n", names[s], n,
                  by_diff->difference, where(by_diff->entry).c_str(),
                  by_ratio->difference / by_ratio->allowed, where(by_ratio->entry).c_str());
    out << buf;
  }
  std::snprintf(buf, sizeof buf, "  %zu entries compared, %d outside the tolerance\n", c.size(), failed);
  out << buf;
  return failed;
}

}  // namespace vrt::scene
