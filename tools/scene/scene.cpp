/*
 * Turns a scene text file into inputs for the polarised solver, runs it, and moves the resulting
 * field to and from a text table. read_scene checks the text and yields a Scene; solve passes it
 * through prepare, which fills the SolverInputs, then install_store, then the solver call, in that
 * order because each step reads what the one before it left. The raw Stokes output is then
 * rescaled and reordered into a Field. print_field writes that field as commented text, and
 * read_field rebuilds it from such text.
 */
#include "scene.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <ostream>

#include "foundation/fatal.hpp"
#include "foundation/gsf.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "state/rtutility.hpp"
#include "foundation/text_table.hpp"
#include "foundation/timing.hpp"
#include "solver/vevoz.hpp"

namespace vrt::scene {

namespace {

constexpr double pi = std::numbers::pi;

// Angles of the tabulated phase matrix used by the exact single scattering:
// every tenth of a degree from 0 to 180.
constexpr int table_angles = 1801;

// A record-table wavelength in the visible: the solver then keeps its solar
// irradiance at pi and needs no solar spectrum.
constexpr double wavelength_um = 0.55;

// Serves errors found only after the whole file has been read, when the reader's current line is
// no longer the one at fault; the caller passes the line it remembered.
[[noreturn]] void fail_at(const std::string& file, long line, const std::string& what) {
  fatal_stop("ERROR READING " + file + " AT LINE " + std::to_string(line) + ": " + what);
}

std::string strip_comment(const std::string& line) {
  const auto hash = line.find('#');
  return hash == std::string::npos ? line : line.substr(0, hash);
}

// The value tokens of one scene line, read with the line's context.
class Line {
 public:
  // The tokens must not be empty, because keyword() reads the first one unchecked; next_values
  // ensures this. The tokens are the object's own, but the reader is shared by reference and must
  // outlive it.
  Line(TextTable& t, std::vector<std::string> tokens) : t_(t), tok_(std::move(tokens)) {}
  const std::string& keyword() const { return tok_[0]; }
  std::size_t count() const { return tok_.size() - 1; }

  // Index 0 is the keyword, so the first value of a scene line is index 1; a coefficient line has
  // no keyword and its order l is read at index 0. Infinities and NaN are refused here, so the
  // range checks of the callers see finite numbers.
  double real(std::size_t i, const std::string& what) const {
    if (i >= tok_.size()) t_.fail("missing value: " + keyword() + " needs " + what);
    double v = 0.0;
    if (!parse_real(tok_[i], v) || !std::isfinite(v))
      t_.fail("'" + tok_[i] + "' is not a number (" + keyword() + " " + what + ")");
    return v;
  }
  // The token is read as a real and must have no fraction: 16.0 passes as 16, 16.5 is refused. The
  // bound of 1e9 keeps the cast inside the range of a 32-bit int.
  int integer(std::size_t i, const std::string& what) const {
    const double v = real(i, what);
    if (v != std::trunc(v) || std::fabs(v) > 1e9)
      t_.fail("'" + tok_[i] + "' is not an integer (" + keyword() + " " + what + ")");
    return static_cast<int>(v);
  }
  const std::string& word(std::size_t i, const std::string& what) const {
    if (i >= tok_.size()) t_.fail("missing value: " + keyword() + " needs " + what);
    return tok_[i];
  }
  // Every value from token first on, at least one.
  std::vector<double> reals_from(std::size_t first, const std::string& what) const {
    if (first >= tok_.size()) t_.fail("missing value: " + keyword() + " needs " + what);
    std::vector<double> v;
    for (std::size_t i = first; i < tok_.size(); ++i) v.push_back(real(i, what));
    return v;
  }
  // n counts the values allowed after the keyword. For "mu0 0.5 0.6" the call end(1) finds three
  // tokens where two may stand and names 0.6.
  void end(std::size_t n) const {
    if (tok_.size() > n + 1)
      t_.fail("unexpected value '" + tok_[n + 1] + "' after " + keyword());
  }
  [[noreturn]] void fail(const std::string& what) const { t_.fail(what); }

 private:
  TextTable& t_;
  std::vector<std::string> tok_;
};

// Reads the next line with values; false at the end of the file.
bool next_values(TextTable& t, std::vector<std::string>& tokens) {
  std::string line;
  while (t.next_line(line)) {
    tokens = split_free_format(strip_comment(line));
    // Blank lines and lines with only a comment give no tokens and are passed over, so a true
    // return means there is a first token.
    if (!tokens.empty()) return true;
  }
  return false;
}

// One layer as read, its coefficient set still by name.
struct LayerLine {
  double tau, ssa;
  std::string set;  // empty for Rayleigh
  double rho = 0.0;
  // Kept because a layer may name a set that is defined further down; an undefined name shows only
  // at the end of the file, and the message must still point here.
  long line;
};

// Reads on from the same reader as read_scene, which resumes after the last coefficient line; the
// block has no end mark and its length follows from L alone. L = 2 takes three lines, for l = 0, 1
// and 2.
void read_coefficient_block(TextTable& t, const Line& head, std::vector<CoefficientSet>& sets) {
  const std::string name = head.word(1, "a name");
  if (name == "rayleigh") head.fail("'rayleigh' is reserved for the Rayleigh coefficients");
  for (const auto& s : sets)
    if (s.name == name) head.fail("coefficient set '" + name + "' is defined twice");
  const int lmax = head.integer(2, "the highest order L");
  head.end(2);
  if (lmax < 0 || lmax > 2000) head.fail("highest order L = " + std::to_string(lmax) + " is outside 0..2000");

  std::vector<std::array<double, 6>> written;  // as in the scene: F34 = +sum epsilon P^l_0,2
  double sign = 1.0;
  bool have_sign = false;
  std::vector<std::string> tok;
  // A convention line adds nothing to written, so it may stand anywhere before the last
  // coefficient line and still holds for the whole set. After the last one the loop has ended, and
  // read_scene refuses it as outside a block.
  while (static_cast<int>(written.size()) <= lmax) {
    if (!next_values(t, tok))
      t.fail("coefficient set '" + name + "' ends after " + std::to_string(written.size()) +
             " of its " + std::to_string(lmax + 1) + " coefficient lines");
    const Line c(t, tok);
    if (c.keyword() == "convention") {
      if (have_sign) c.fail("convention given twice in coefficient set '" + name + "'");
      const double v = c.real(1, "+1 or -1");
      c.end(1);
      if (v != 1.0 && v != -1.0) c.fail("convention " + c.word(1, "") + " is not +1 or -1");
      sign = v;
      have_sign = true;
      continue;
    }
    if (tok.size() != 7)
      c.fail("coefficient line " + std::to_string(written.size()) + " of set '" + name +
             "' needs l beta alpha zeta delta gamma epsilon, found " + std::to_string(tok.size()) +
             " values");
    const int l = c.integer(0, "order l");
    // The order must equal the number of lines already taken, so a gap, a repeat or a swap stops
    // at once and the position in the series can stand for l from here on.
    if (l != static_cast<int>(written.size()))
      c.fail("order l = " + std::to_string(l) + " where " + std::to_string(written.size()) +
             " is expected in coefficient set '" + name + "'");
    std::array<double, 6> v{};
    for (int k = 0; k < 6; ++k) v[k] = c.real(static_cast<std::size_t>(k + 1), "a coefficient");
    // A small departure from 1 is accepted for rounded input, and the value is kept as written,
    // not rescaled.
    if (l == 0 && std::fabs(v[0] - 1.0) > 1e-6)
      c.fail("beta_0 = " + c.word(1, "") + ": the phase function must be normalised to beta_0 = 1");
    written.push_back(v);
  }
  // The sign is applied only now, when the whole block has been seen. With convention +1, gamma
  // 0.3 and epsilon 0.2 are stored as 0.3 and -0.2; with -1 they are stored as -0.3 and 0.2.
  CoefficientSet s;
  s.name = name;
  // The store keeps minus the expansion of F34; the convention flips the
  // sign of gamma and epsilon together.
  for (const auto& v : written) s.series.push_back({v[0], v[1], v[2], v[3], sign * v[4], -sign * v[5]});
  sets.push_back(std::move(s));
}

}  // namespace

// Each order holds beta, alpha, zeta, delta, gamma, epsilon, as in a set read from the scene. For
// rho = 0 both d and dp are 1, giving beta_2 = 0.5, alpha_2 = 3, delta_1 = 1.5 and gamma_2 about
// -1.225. At rho = 0.5, the largest value read_scene admits, d is 0.4 and dp is 0, so delta_1
// vanishes.
Series rayleigh_series(double rho) {
  const double d = (1.0 - rho) / (1.0 + rho / 2.0);
  const double dp = (1.0 - 2.0 * rho) / (1.0 - rho);
  Series s(3, {0, 0, 0, 0, 0, 0});
  s[0][0] = 1.0;
  s[2][0] = d / 2.0;
  s[2][1] = 3.0 * d;
  s[1][3] = 1.5 * d * dp;
  // F12 = -3/4 D sin^2 Theta: light scattered at right angles is polarised
  // perpendicular to the scattering plane.
  s[2][4] = -std::sqrt(6.0) / 2.0 * d;
  return s;
}

double Scene::total_tau() const {
  double t = 0.0;
  for (const auto& l : layers) t += l.tau;
  return t;
}

// Starts at 2, so even a column whose sets stop at L = 0 is expanded to order 2. Only sets that a
// layer uses count, and each layer's set index must already be resolved.
int Scene::highest_order() const {
  int l = 2;
  for (const auto& layer : layers)
    l = std::max(l, static_cast<int>(sets[static_cast<std::size_t>(layer.set)].series.size()) - 1);
  return l;
}

// Keywords may come in any order; only the layer lines depend on theirs, since they build the
// column from the top down. Each value's range is checked where it is read, while checks that need
// several lines wait until the end of the file.
Scene read_scene(const std::filesystem::path& file) {
  TextTable t(file);
  Scene s;
  s.file = file.string();
  std::vector<LayerLine> layers;
  std::map<std::string, long> seen;  // keyword -> line of its first use
  std::vector<std::string> tok;
  long levels_line = 0, fourier_line = 0;

  // emplace leaves an existing entry untouched, so on a repeat the map still holds the line of the
  // first use for the message. Layer and coefficients lines do not pass through here, as they may
  // be repeated.
  auto once = [&](const Line& l) {
    if (!seen.emplace(l.keyword(), t.line_number()).second)
      l.fail(l.keyword() + " is given twice (first at line " +
             std::to_string(seen[l.keyword()]) + ")");
  };

  while (next_values(t, tok)) {
    const Line l(t, tok);
    const std::string& k = l.keyword();
    if (k == "mu0") {
      once(l);
      s.mu0 = l.real(1, "the cosine of the solar zenith angle");
      l.end(1);
      if (!(s.mu0 > 0.0 && s.mu0 <= 1.0))
        l.fail("mu0 = " + l.word(1, "") + " is outside (0, 1]");
    } else if (k == "streams") {
      once(l);
      s.streams = l.integer(1, "the Gauss stream count");
      l.end(1);
      if (s.streams < 2 || s.streams > 1000 || s.streams % 2 != 0)
        l.fail("streams = " + l.word(1, "") + " is not an even count from 2 to 1000");
    } else if (k == "orders") {
      once(l);
      s.orders = l.integer(1, "the number of orders of scattering");
      l.end(1);
      if (s.orders < 1 || s.orders > 10000)
        l.fail("orders = " + l.word(1, "") + " is outside 1..10000");
    } else if (k == "fourier") {
      once(l);
      s.fourier = l.integer(1, "the highest Fourier order");
      l.end(1);
      // A negative order is refused because prepare takes a negative fourier to mean that every
      // order up to the highest expansion order is wanted.
      if (s.fourier < 0) l.fail("fourier = " + l.word(1, "") + " is negative");
      fourier_line = t.line_number();
    } else if (k == "sublayer") {
      once(l);
      s.sublayer = l.real(1, "the largest sub-layer optical thickness");
      l.end(1);
      if (!(s.sublayer > 0.0)) l.fail("sublayer = " + l.word(1, "") + " is not positive");
    } else if (k == "surface") {
      once(l);
      const std::string& kind = l.word(1, "a surface kind");
      if (kind != "lambertian") l.fail("surface '" + kind + "' is unknown (only lambertian)");
      s.albedo = l.real(2, "an albedo");
      l.end(2);
      if (!(s.albedo >= 0.0 && s.albedo <= 1.0))
        l.fail("albedo = " + l.word(2, "") + " is outside [0, 1]");
    } else if (k == "coefficients") {
      read_coefficient_block(t, l, s.sets);
    } else if (k == "convention") {
      l.fail("convention outside a coefficients block");
    } else if (k == "layer") {
      LayerLine y{l.real(1, "an optical thickness"), l.real(2, "a single-scattering albedo"),
                  l.word(3, "a coefficient set"), 0.0, t.line_number()};
      if (y.set == "rayleigh") {
        y.rho = l.real(4, "a depolarisation ratio");
        l.end(4);
        if (!(y.rho >= 0.0 && y.rho <= 0.5))
          l.fail("depolarisation ratio " + l.word(4, "") + " is outside [0, 0.5]");
        // The empty name marks the layer as Rayleigh for the lookup after the loop, which then
        // uses rho instead of a name. This is why a coefficient block may not be called rayleigh.
        y.set.clear();
      } else {
        l.end(3);
      }
      if (!(y.tau > 0.0)) l.fail("optical thickness " + l.word(1, "") + " is not positive");
      if (!(y.ssa >= 0.0 && y.ssa <= 1.0))
        l.fail("single-scattering albedo " + l.word(2, "") + " is outside [0, 1]");
      layers.push_back(y);
    } else if (k == "levels") {
      once(l);
      s.levels = l.reals_from(1, "optical depths");
      levels_line = t.line_number();
    } else if (k == "view_mu") {
      once(l);
      s.view_mu = l.reals_from(1, "view cosines");
      for (std::size_t i = 0; i < s.view_mu.size(); ++i) {
        if (!(std::fabs(s.view_mu[i]) <= 1.0) || s.view_mu[i] == 0.0)
          l.fail("view cosine " + l.word(i + 1, "") +
                 " is not a non-zero cosine (a horizontal direction cannot be computed)");
        // A repeated cosine would make the printed rows outnumber the distinct grid points, and
        // read_field would refuse the table.
        for (std::size_t j = 0; j < i; ++j)
          if (s.view_mu[j] == s.view_mu[i]) l.fail("view cosine " + l.word(i + 1, "") + " is given twice");
      }
    } else if (k == "view_phi") {
      once(l);
      s.view_phi = l.reals_from(1, "relative azimuths in degrees");
      for (std::size_t i = 0; i < s.view_phi.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
          if (s.view_phi[j] == s.view_phi[i]) l.fail("azimuth " + l.word(i + 1, "") + " is given twice");
    } else {
      l.fail("unknown keyword '" + k + "'");
    }
  }

  const long last = t.line_number();
  auto require = [&](const char* key) {
    if (!seen.count(key)) fail_at(s.file, last, std::string("the scene has no ") + key + " line");
  };
  // Only these keywords and at least one layer are compulsory. Without orders, fourier, sublayer
  // or levels the values a new Scene starts with stay in place.
  require("mu0");
  require("streams");
  require("surface");
  require("view_mu");
  require("view_phi");
  if (layers.empty()) fail_at(s.file, last, "the scene has no layer");

  // Layers name their coefficient sets; Rayleigh sets are made per
  // depolarisation ratio.
  for (const auto& y : layers) {
    int index = -1;
    // Layers with the same ratio share one set through the generated name: rho = 0.03 gives
    // "rayleigh 0.030000", and the second such layer finds the set made for the first.
    const std::string name = y.set.empty() ? "rayleigh " + std::to_string(y.rho) : y.set;
    for (std::size_t i = 0; i < s.sets.size(); ++i)
      if (s.sets[i].name == name) index = static_cast<int>(i);
    if (index < 0) {
      if (!y.set.empty())
        fail_at(s.file, y.line, "layer names the undefined coefficient set '" + y.set + "'");
      s.sets.push_back({name, rayleigh_series(y.rho)});
      index = static_cast<int>(s.sets.size()) - 1;
    }
    s.layers.push_back({y.tau, y.ssa, index});
  }

  const double total = s.total_tau();
  for (double v : s.levels)
    if (!(v >= 0.0 && v <= total * (1.0 + 1e-12)))
      fail_at(s.file, levels_line,
              "level " + std::to_string(v) + " is outside [0, " + std::to_string(total) +
                  "], the optical thickness of the column");
  // Has to follow the loop that resolves the layers, because highest_order looks up each layer's
  // set by index.
  if (s.fourier > s.highest_order())
    fail_at(s.file, fourier_line,
            "fourier = " + std::to_string(s.fourier) + " exceeds the highest expansion order " +
                std::to_string(s.highest_order()));
  return s;
}

// Returns ascending depths that include the top and the bottom of the column whether or not the
// scene lists them. A total of 1 with the single level 0.5 gives 0, 0.5, 1.
std::vector<double> report_levels(const Scene& s) {
  const double total = s.total_tau();
  std::vector<double> v{0.0, total};
  // read_scene lets a level exceed the total by a rounding error; the clamp brings it back into
  // the column.
  for (double x : s.levels) v.push_back(std::min(x, total));
  std::sort(v.begin(), v.end());
  // The merging distance is absolute for a column thinner than 1 and relative above that. prepare
  // uses the same formula, and the two must agree for each level to find its boundary there.
  const double eps = 1e-10 * std::max(1.0, total);
  std::vector<double> out;
  for (double x : v)
    if (out.empty() || x - out.back() > eps) out.push_back(x);
  // When a level lies just above the bottom, the total itself is dropped as its duplicate. Writing
  // the total back makes the last level the exact bottom.
  out.back() = total;
  return out;
}

namespace {

// The scattering-plane matrix of every slot at every tenth of a degree, in
// the columns of the phase-matrix table: angle, P11, P22, P33, P44, P12, P34.
// The spherical functions of an angle are formed once for all the slots.
// The angles go in blocks: the functions of a block side by side
// (getdmllocal8), then per slot every element of the block's angles summed
// together over l, each angle's sum the same sequence of operations as
// alone (so the table holds the same bits), the angles of a block on the
// lanes of a vector.
void tabulate(const std::vector<Series>& slots, int lmax, PhaseMatrixTable& phase) {
  constexpr int B = 8;  // the lanes of getdmllocal8
  const std::size_t n = static_cast<std::size_t>(lmax + 1);
  // Function values of a block: [l B + b].
  std::vector<double> f00(n * B), f20(n * B), fhs(n * B), fhd(n * B);
  for (std::size_t s = 0; s < slots.size(); ++s) phase.nscatang(static_cast<int>(s + 1)) = table_angles;
  for (int k0 = 1; k0 <= table_angles; k0 += B) {
    // The last block is short: 1801 angles are 225 full blocks and one angle more. The sums below
    // still run over all the lanes, but only the first nb are written to the table.
    const int nb = std::min(B, table_angles - k0 + 1);
    double theta[B] = {}, x[B] = {};
    for (int b = 0; b < nb; ++b) {
      // k0 counts from 1, so entry 1 is 0 degrees and entry 1801 is 180 degrees.
      theta[b] = (k0 + b - 1) * 0.1;
      x[b] = std::cos(theta[b] * pi / 180.0);
    }
    getdmllocal8(x, nb, lmax, f00.data(), f20.data(), fhs.data(), fhd.data());
    for (std::size_t s = 0; s < slots.size(); ++s) {
      const Series& c = slots[s];
      double p11[B] = {}, p22[B] = {}, p33[B] = {}, p44[B] = {}, p12[B] = {}, p34[B] = {};
      // A series may be shorter than the function arrays but never longer, as they hold lmax + 1
      // orders; prepare passes the highest order of the used sets as lmax.
      for (std::size_t l = 0; l < c.size(); ++l) {
        const double* a00 = &f00[l * B];
        const double* a20 = &f20[l * B];
        const double* as = &fhs[l * B];
        const double* ad = &fhd[l * B];
        const double beta = c[l][0], alpha = c[l][1], zeta = c[l][2], delta = c[l][3],
                     gamma = c[l][4], epsilon = c[l][5];
        // F22 + F33 on P^l_2,2 and F22 - F33 on P^l_2,-2; hs and hd are the
        // half sum and half difference of those two functions.
        for (int b = 0; b < B; ++b) {
          p11[b] += beta * a00[b];
          // Adding this line and the next gives (alpha + zeta)(hs + hd), which is the P^l_2,2 term
          // of F22 + F33; subtracting gives (alpha - zeta)(hs - hd), the P^l_2,-2 term of F22 -
          // F33.
          p22[b] += alpha * as[b] + zeta * ad[b];
          p33[b] += alpha * ad[b] + zeta * as[b];
          p44[b] += delta * a00[b];
          p12[b] += gamma * a20[b];
          // The series holds minus the expansion of F34, so subtracting puts F34 itself into the
          // table.
          p34[b] -= epsilon * a20[b];
        }
      }
      const int slot = static_cast<int>(s + 1);
      for (int b = 0; b < nb; ++b) {
        const double row[7] = {theta[b], p11[b], p22[b], p33[b], p44[b], p12[b], p34[b]};
        for (int e = 1; e <= 7; ++e) phase.phmx(slot, k0 + b, e) = row[e - 1];
      }
    }
  }
}

}  // namespace

// Needs slots, lmax and the phase table as prepare leaves them. The store is allocated first,
// since the loops write straight into its arrays.
void SolverInputs::install_store() {
  const int nslot = static_cast<int>(slots.size());
  coefficients.phmx_coeff_allo(lmax, nslot, phase.nscatang.data());
  for (int p = 1; p <= nslot; ++p) {
    const Series& c = slots[static_cast<std::size_t>(p - 1)];
    coefficients.ftrunc(p) = 0.0;
    for (int l = 0; l <= lmax; ++l) {
      // Every slot is filled up to the common lmax. A Rayleigh series of three orders beside a set
      // with L = 11 gets zeros for l = 3 to 11.
      const bool have = l < static_cast<int>(c.size());
      const auto& v = have ? c[static_cast<std::size_t>(l)] : std::array<double, 6>{};
      coefficients.betal(p, l) = v[0];
      coefficients.alphal(p, l) = v[1];
      coefficients.zetal(p, l) = v[2];
      coefficients.deltal(p, l) = v[3];
      coefficients.gammal(p, l) = v[4];
      coefficients.epsilonl(p, l) = v[5];
      coefficients.fullbetal(p, l) = v[0];
    }
    coefficients.numordfullbetal(p) = lmax;
  }
  coefficients.phmx_assign(phase);
}

void prepare(const Scene& s, SolverInputs& in) {
  in.levels = report_levels(s);
  const std::vector<double>& levels = in.levels;
  const double total = s.total_tau();
  const double eps = 1e-10 * std::max(1.0, total);
  in.lmax = s.highest_order();

  // One slot per coefficient set that a layer uses.
  std::vector<int> slot_of(s.sets.size(), 0);
  // slot_of counts from 1 and 0 means not yet placed. Layers using sets 2, 0, 2 give set 2 slot 1
  // and set 0 slot 2; a set that no layer uses gets no slot and is not tabulated.
  in.slots.clear();
  for (const auto& y : s.layers)
    if (slot_of[static_cast<std::size_t>(y.set)] == 0) {
      in.slots.push_back(s.sets[static_cast<std::size_t>(y.set)].series);
      slot_of[static_cast<std::size_t>(y.set)] = static_cast<int>(in.slots.size());
    }
  const int nslot = static_cast<int>(in.slots.size());

  // The column split at every report level: a detector at the top, one at
  // each report level below it.
  std::vector<double> bounds{0.0};
  {
    // Layer boundaries and report levels are merged into one ascending list, with near-equal
    // depths joined. Layers of 0.3 and 0.7 with a level at 0.5 give 0, 0.3, 0.5, 1.
    double t = 0.0;
    for (const auto& y : s.layers) bounds.push_back(t += y.tau);
    bounds.back() = total;
    for (double x : levels) bounds.push_back(x);
    std::sort(bounds.begin(), bounds.end());
    std::vector<double> b;
    for (double x : bounds)
      if (b.empty() || x - b.back() > eps) b.push_back(x);
    b.back() = total;
    bounds = b;
  }
  std::vector<std::array<double, 7>> rows{{-1000, 0, 0, 0, 0, 0, 0}};
  // Level 0 is the top and already has its detector in the first row, so the search begins at
  // level 1.
  std::size_t next_level = 1;
  for (std::size_t i = 1; i < bounds.size(); ++i) {
    // The layer is looked up at the middle of the slab, well away from the boundaries, where
    // rounding could pick the neighbour. In the example above, the slab from 0.3 to 0.5 has its
    // middle at 0.4 and falls in the second layer.
    const double top = bounds[i - 1], bottom = bounds[i], mid = 0.5 * (top + bottom);
    std::size_t k = 0;
    double t = 0.0;
    while (k + 1 < s.layers.size() && t + s.layers[k].tau < mid) t += s.layers[k++].tau;
    const Layer& y = s.layers[k];
    rows.push_back({static_cast<double>(slot_of[static_cast<std::size_t>(y.set)]), bottom - top,
                    y.ssa, wavelength_um, 20.0, 0.0, 0.0});
    // Compared with a tolerance because a level close to a layer boundary may have been merged
    // into it. The detectors come out in the order of the levels, which solve relies on when it
    // uses the level index in the output.
    if (next_level < levels.size() && std::fabs(bottom - levels[next_level]) <= eps) {
      rows.push_back({-1000, 0, 0, 0, 0, 0, 0});
      ++next_level;
    }
  }
  if (next_level != levels.size()) fatal_stop("SCENE: NOT EVERY REPORT LEVEL GOT A DETECTOR");
  // A black or grey ground: fully Lambertian (flam 1); the ground's
  // refractive index is not used by a Lambertian bottom but must be valid.
  rows.push_back({-200, s.albedo, 1.0, 1.5, 0.0, 20.0, 0.0});

  const int ndet = static_cast<int>(levels.size());
  in.table = RecordTable(static_cast<int>(rows.size()), ndet);
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (int c = 1; c <= 7; ++c)
      in.table(static_cast<int>(r + 1), c) = rows[r][static_cast<std::size_t>(c - 1)];

  in.phase.resize(nslot);
  tabulate(in.slots, in.lmax, in.phase);

  in.mu = s.view_mu;
  in.phi_rad.clear();
  for (double p : s.view_phi) in.phi_rad.push_back(p * pi / 180.0);
  const std::size_t nmu = in.mu.size(), nphi = in.phi_rad.size(), nd = static_cast<std::size_t>(ndet);
  in.dirad.assign(nd * 2, 0.0);
  // The level index runs fastest, then view cosine, azimuth and Stokes component; solve reads the
  // array back in that layout.
  in.dstokes.assign(nd * nmu * nphi * 4, 0.0);

  SolverCall& call = in.call;
  // The call receives bare pointers into the table, the angle lists, the output arrays and the
  // store held by in. None of them may be resized, and in must stay where it is, until the solver
  // has returned.
  call = SolverCall{};
  call.nrec = in.table.nrec();
  call.ndet = ndet;
  call.sosi = in.table.data();
  call.ncol = s.orders > 0 ? s.orders : default_orders;
  call.nquada = s.streams;
  call.nquado = s.streams;
  call.deltataua = s.sublayer;
  call.deltatauo = s.sublayer;
  call.nummie = nslot;
  call.maxlord = in.lmax;
  call.maxmord = s.fourier >= 0 ? s.fourier : in.lmax;
  call.nscatang = in.phase.nscatang.data();
  call.phmx = in.phase.phmx.data();
  call.coefficients = &in.coefficients;
  // The scene gives the sun's cosine as positive, while directions of travel are negative
  // downwards, so the beam gets a minus sign.
  call.mu0 = -s.mu0;
  call.n_mu_out = static_cast<int>(nmu);
  call.n_phi_out = static_cast<int>(nphi);
  call.mu_out = in.mu.data();
  call.phi_out = in.phi_rad.data();
  call.dirad = in.dirad.data();
  call.dstokes = in.dstokes.data();
  call.wlr_flag = 0;
  call.wcflg = 1;
  call.deltam = 2;
}

Field solve(const Scene& s) {
  SolverInputs in;
  prepare(s, in);
  in.install_store();
  // The store holds the tables now and the solver reads them there: the
  // phase-matrix table goes back before the solver creates its arrays, which
  // take its memory.
  in.phase.phmx.deallocate();
  // The pointer taken in prepare would otherwise still refer to the memory just given back.
  in.call.phmx = nullptr;
  ConvergenceReport report;
  in.call.convergence = &report;
  // Started after the tables are built, so the reported run time covers the solver call alone.
  const StepTimer timer;
  vevoz(in.call);
  Field f;
  f.seconds = timer.seconds();
  // Orders that have not converged do not stop the run: the note travels with the field and
  // print_field writes it as a comment line, which read_field skips.
  if (orders_unconverged(report)) {
    char note[320];
    const FluxShare& e = report.remaining;
    const FluxShare& l = report.remaining_radiance;
    std::snprintf(note, sizeof note,
                  "the orders of scattering after the %d computed may still change the irradiance "
                  "by %.2g %% (level %d, %s) and the radiance by up to %.2g %% (level %d, %s); "
                  "raise the orders",
                  report.orders, 100.0 * e.share, e.detector, e.column == 1 ? "down" : "up",
                  100.0 * l.share, l.detector, l.column == 1 ? "down" : "up");
    f.convergence = note;
  }

  // The solver's radiances are for a solar irradiance esun on a surface
  // normal to the beam; pi X / F0 is the radiance times pi / esun.
  const double esun = rtutility::esun[0];
  if (!(esun > 0.0)) fatal_stop("SCENE: THE SOLAR IRRADIANCE OF THE SOLVER IS NOT POSITIVE");
  // With esun at pi the factor is 1 and the radiances pass through unchanged.
  const double scale = pi / esun;
  f.tau = in.levels;
  f.mu = s.view_mu;
  f.phi = s.view_phi;
  const std::size_t nd = in.levels.size(), nmu = f.mu.size(), nphi = f.phi.size();
  f.values.assign(nd * nmu * nphi * 4, 0.0);
  // Reorders from the solver's layout to the field's own. With 3 levels, 2 cosines and 1 azimuth,
  // level 1, cosine 1, azimuth 0 and component 2 (U) is read from element 1 + 3 * 1 + 6 * 2 = 16.
  for (std::size_t d = 0; d < nd; ++d)
    for (std::size_t i = 0; i < nmu; ++i)
      for (std::size_t k = 0; k < nphi; ++k)
        for (std::size_t c = 0; c < 4; ++c)
          f.at(d, i, k, c) = scale * in.dstokes[d + nd * (i + nmu * k) + nd * nmu * nphi * c];
  return f;
}

// Everything but the data rows starts with '#', so the output can go straight back into
// read_field. The azimuth runs fastest and the level slowest.
void print_field(std::ostream& out, const Field& f) {
  out << "# tau mu phi_deg I Q U V (pi*X/F0; mu < 0 travels down)\n";
  char buf[256];
  for (std::size_t d = 0; d < f.tau.size(); ++d)
    for (std::size_t i = 0; i < f.mu.size(); ++i)
      for (std::size_t k = 0; k < f.phi.size(); ++k) {
        std::snprintf(buf, sizeof buf, "%.10g %.10g %.10g %.12e %.12e %.12e %.12e\n", f.tau[d],
                      f.mu[i], f.phi[k], f.at(d, i, k, 0), f.at(d, i, k, 1), f.at(d, i, k, 2),
                      f.at(d, i, k, 3));
        out << buf;
      }
  if (!f.convergence.empty()) out << "# WARNING: " << f.convergence << '\n';
  std::snprintf(buf, sizeof buf, "# run time %.3f s\n", f.seconds);
  out << buf;
}

// Works in two passes: the first collects the rows and the distinct values on each axis, the
// second places the values, because a cell's position depends on the final axis lengths. Rows may
// come in any order; each axis keeps the order of first appearance.
Field read_field(const std::filesystem::path& file) {
  TextTable t(file);
  struct Row {
    double v[7];
  };
  std::vector<Row> rows;
  std::vector<std::string> tok;
  Field f;
  // Compares exactly, which works because print_field writes one axis value as the same text in
  // every row. In the second pass each value is already known, so the axes no longer grow.
  auto index = [](std::vector<double>& axis, double x) {
    for (std::size_t i = 0; i < axis.size(); ++i)
      if (axis[i] == x) return i;
    axis.push_back(x);
    return axis.size() - 1;
  };
  std::string line;
  while (t.next_line(line)) {
    // Has to be caught before the comment is stripped. Split at blanks, "# run time 3.142 s" has
    // the seconds as word 3; a line that does not parse falls through and is dropped as a comment.
    if (line.rfind("# run time", 0) == 0) {
      const auto words = split_free_format(line);
      if (words.size() >= 4 && parse_real(words[3], f.seconds)) continue;
    }
    tok = split_free_format(strip_comment(line));
    if (tok.empty()) continue;
    if (tok.size() != 7) t.fail("expected tau mu phi I Q U V, found " + std::to_string(tok.size()) + " values");
    Row r{};
    for (int k = 0; k < 7; ++k)
      if (!parse_real(tok[static_cast<std::size_t>(k)], r.v[k])) t.fail("'" + tok[static_cast<std::size_t>(k)] + "' is not a number");
    index(f.tau, r.v[0]);
    index(f.mu, r.v[1]);
    index(f.phi, r.v[2]);
    rows.push_back(r);
  }
  const std::size_t n = f.tau.size() * f.mu.size() * f.phi.size();
  // This count and the test for repeated rows together prove the grid complete: n rows without a
  // repeat fill all n cells. With 3 levels, 2 cosines and 4 azimuths, 24 rows are needed.
  if (rows.size() != n)
    t.fail(std::to_string(rows.size()) + " rows do not fill the grid of " + std::to_string(n) +
           " levels, directions and azimuths");
  f.values.assign(n * 4, 0.0);
  std::vector<char> filled(n, 0);
  for (const Row& r : rows) {
    const std::size_t d = index(f.tau, r.v[0]), i = index(f.mu, r.v[1]), k = index(f.phi, r.v[2]);
    const std::size_t cell = (d * f.mu.size() + i) * f.phi.size() + k;
    if (filled[cell]) t.fail("the row at tau " + std::to_string(r.v[0]) + " is repeated");
    filled[cell] = 1;
    for (std::size_t c = 0; c < 4; ++c) f.at(d, i, k, c) = r.v[3 + c];
  }
  return f;
}

}  // namespace vrt::scene
