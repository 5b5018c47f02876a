// vrt_water_mc: runs the water Monte Carlo for the arguments given as
// key=value (see tools/README.md) and prints its table.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "water_mc.hpp"

namespace {

// The defaults in parentheses are hand-written text. The values in force come from the
// default-constructed water_mc::Config in main, so a changed default has to be repeated here.
const char* const kUsage =
    "usage: vrt_water_mc [key=value ...]\n"
    "  theta0=DEG        solar zenith angle in the air (30)\n"
    "  n=INDEX           refractive index of the water, 1: no interface (1.34693)\n"
    "  tau=TAU|inf       optical thickness of the water (11.664)\n"
    "  omega=W           single-scattering albedo (0.43382)\n"
    "  albedo=A          Lambertian bottom albedo (0: black)\n"
    "  phase=molecular|hg|isotropic   (molecular)\n"
    "  delta=D           depolarisation ratio of the molecular matrix (0.087)\n"
    "  g=G               Henyey-Greenstein asymmetry parameter (0)\n"
    "  mode=vector|scalar              (vector)\n"
    "  photons=N  batches=B  seed=S  threads=T   (1000000, 20, 1, 1)\n"
    "  views=TH:PHI,...  view directions in degrees, or 'default' (every 5\n"
    "                    degrees 0..85 in the azimuths 0, 180 and 90)\n"
    "  max_collisions=N  collisions after which a photon is given up (1e7)\n";

// Message and usage go to standard error, so a rejected argument puts nothing where the table is
// expected. Callers rely on this not returning: views, for instance, uses the colon's position
// right after its check.
[[noreturn]] void fail(const std::string& what) {
  std::cerr << "vrt_water_mc: " << what << "\n" << kUsage;
  std::exit(1);
}

// Accepts the text only if std::stod consumed all of it: "30deg" stops after 2 of 5 characters and
// is refused.
double number(const std::string& key, const std::string& text) {
  if (text == "inf" || text == "infinity") return std::numeric_limits<double>::infinity();
  std::size_t used = 0;
  double v = 0.0;
  try {
    v = std::stod(text, &used);
  } catch (...) {
    // Text that is not a number and values out of double range both throw, and both end in the
    // same message through used = 0. The zero test below is also what refuses an empty value,
    // where used and the size would otherwise agree.
    used = 0;
  }
  if (used == 0 || used != text.size()) fail("bad number for " + key + ": '" + text + "'");
  return v;
}

// Reads through number, so exponent notation works: "1e7" gives 10000000, while "2.5" fails the
// floor test.
std::uint64_t count(const std::string& key, const std::string& text) {
  const double v = number(key, text);
  // Written as a negated range so that NaN, which fails every comparison, is refused too. The
  // bound lies just under 2^64 (about 1.845e19), which keeps the cast below defined and also shuts
  // out infinity.
  if (!(v >= 0.0 && v < 1.8e19) || v != std::floor(v))
    fail("bad count for " + key + ": '" + text + "'");
  return static_cast<std::uint64_t>(v);
}

// Splits at commas, then each item at its first colon: "0:0,30:180" gives two views. An empty item
// between commas has no colon and is refused; in "10:20:30" the second part is "20:30", which
// number refuses.
std::vector<water_mc::View> views(const std::string& text) {
  if (text == "default") return water_mc::default_views();
  std::vector<water_mc::View> v;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    const auto colon = item.find(':');
    if (colon == std::string::npos) fail("a view is THETA:PHI, not '" + item + "'");
    v.push_back({number("views", item.substr(0, colon)), number("views", item.substr(colon + 1))});
  }
  if (v.empty()) fail("no views given");
  return v;
}

void print_estimate(const char* name, const water_mc::Estimate& e) {
  std::printf("%-22s %.7e %.2e\n", name, e.value, e.error);
}

}  // namespace

// Starts from the defaults in Config and lets each argument overwrite one setting, so a repeated
// key keeps its last value; views replaces the whole list.
int main(int argc, char** argv) {
  water_mc::Config c;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Handled in argument order: a bad argument before it still fails, and those after it are not
    // looked at.
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    const auto eq = arg.find('=');
    if (eq == std::string::npos) fail("arguments are key=value, not '" + arg + "'");
    const std::string key = arg.substr(0, eq), val = arg.substr(eq + 1);
    if (key == "theta0")
      c.theta0_deg = number(key, val);
    else if (key == "n")
      c.n = number(key, val);
    else if (key == "tau")
      c.tau = number(key, val);
    else if (key == "omega")
      c.omega = number(key, val);
    else if (key == "albedo")
      c.bottom_albedo = number(key, val);
    else if (key == "delta")
      c.phase.depolarisation = number(key, val);
    else if (key == "g")
      c.phase.g = number(key, val);
    else if (key == "photons")
      c.photons = count(key, val);
    else if (key == "batches")
      c.batches = static_cast<int>(count(key, val));
    else if (key == "seed")
      c.seed = count(key, val);
    else if (key == "threads")
      c.threads = static_cast<int>(count(key, val));
    else if (key == "max_collisions")
      c.max_collisions = count(key, val);
    else if (key == "views")
      c.views = views(val);
    else if (key == "phase") {
      if (val == "molecular")
        c.phase.kind = water_mc::PhaseKind::molecular;
      else if (val == "hg")
        c.phase.kind = water_mc::PhaseKind::henyey_greenstein;
      else if (val == "isotropic")
        c.phase.kind = water_mc::PhaseKind::isotropic;
      else
        fail("phase is molecular, hg or isotropic, not '" + val + "'");
    } else if (key == "mode") {
      if (val == "vector")
        c.vector = true;
      else if (val == "scalar")
        c.vector = false;
      else
        fail("mode is vector or scalar, not '" + val + "'");
    } else {
      fail("unknown key '" + key + "'");
    }
  }
  // Checked after the loop, so that validate sees the final combination whatever the order of the
  // arguments. An empty string means accepted.
  if (const std::string e = water_mc::validate(c); !e.empty()) fail(e);

  const water_mc::Result r = water_mc::run(c);
  // Anything not named here prints as isotropic, so a new PhaseKind needs a branch here as well as
  // in the parser above.
  const char* phase = c.phase.kind == water_mc::PhaseKind::molecular           ? "molecular"
                      : c.phase.kind == water_mc::PhaseKind::henyey_greenstein ? "hg"
                                                                               : "isotropic";
  std::printf("# vrt_water_mc: homogeneous water under a flat interface, level 0- (just below)\n");
  // Echoes the settings in force, defaults included; delta and g appear even when the chosen phase
  // is a different one.
  std::printf("# theta0 %g n %g tau %g omega %g albedo %g phase %s delta %g g %g mode %s\n",
              c.theta0_deg, c.n, c.tau, c.omega, c.bottom_albedo, phase, c.phase.depolarisation,
              c.phase.g, c.vector ? "vector" : "scalar");
  // The casts match %llu on platforms where the 64-bit type is unsigned long.
  std::printf("# photons %llu batches %d seed %llu threads %d collisions %llu\n",
              static_cast<unsigned long long>(c.photons), c.batches,
              static_cast<unsigned long long>(c.seed), c.threads,
              static_cast<unsigned long long>(r.collisions));
  std::printf("# mu0 %.7f mu_refracted %.7f transmittance %.7f reflectance %.7f\n", r.mu0,
              r.mu_refracted, r.transmittance, r.reflectance);
  std::printf("# irradiances per unit horizontal area, F0 = 1 normal to the sun's beam\n");
  std::printf("# quantity value stderr\n");
  print_estimate("R=E_up/E_down", r.ratio);
  print_estimate("E_up", r.e_up);
  print_estimate("E_down", r.e_down);
  // A plain number without an error estimate, given an error of 0 to keep the three columns.
  print_estimate("E_down_direct", {r.direct_down, 0.0});
  print_estimate("E_down_diffuse", r.e_down_diffuse);
  print_estimate("E_water_leaving", r.water_leaving);
  print_estimate("E_specular", {r.specular, 0.0});
  print_estimate("E_bottom_down", r.bottom_down);
  print_estimate("E_bottom_up", r.bottom_up);
  print_estimate("E_unfinished", r.unfinished);
  std::printf("# up-going radiance at 0-, pi*L/F0 per unit solid angle in the water;\n");
  std::printf("# theta: zenith angle of travel in the water (0: straight up), phi: azimuth\n");
  std::printf("# from the sunlight's direction of travel; meridian-plane Stokes frame;\n");
  std::printf("# each value followed by its standard error; *1: the first collision alone\n");
  std::printf("# theta phi I sI Q sQ U sU V sV I1 sI1 Q1 sQ1 U1 sU1 V1 sV1\n");
  for (const water_mc::ViewResult& v : r.views) {
    std::printf("%5.1f %6.1f", v.view.theta_deg, v.view.phi_deg);
    // The order all, then first, must match the column header: each set fills eight columns, a
    // value and its error per component, after theta and phi.
    for (const auto* set : {&v.all, &v.first})
      for (const water_mc::Estimate& e : *set) std::printf(" % .6e %.1e", e.value, e.error);
    std::printf("\n");
  }
  return 0;
}
