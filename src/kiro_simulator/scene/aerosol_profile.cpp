#include "scene/aerosol_profile.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "scene/instrument_bands.hpp"

namespace vrt {

namespace {

constexpr double four_ln2 = 2.772588722239781;
// The Gaussian exp(-4 ln 2 u^2) of the distance u from the centre in
// widths integrates to erf(sqrt(4 ln 2) u), up to a constant factor.
constexpr double root_four_ln2 = 1.6651092223153954;

// The Gaussian of a component at the height z. Where the width's square
// leaves the double range (widths below about 1e-154 km or above 1e154 km)
// the distance is divided by the width before squaring, which the written
// order cannot (0/0 at the centre, inf/inf far from it).
double gauss(double z, double h, double w) {
  const double ww = w * w;
  if (ww > 0.0 && std::isfinite(ww)) return std::exp(-four_ln2 * (z - h) * (z - h) / ww);
  const double r = (z - h) / w;
  return std::exp(-four_ln2 * r * r);
}

// Where a component may lie: strictly between lo and hi (km), that is
// between ulo and uhi widths from its centre.
struct Window {
  double lo = 0.0, hi = 0.0, ulo = -2.0, uhi = 2.0;
};

// The windows of the two components (elements 1, 2): within two widths of
// the centre, with two components split at the mid-point of the centres.
void component_windows(const AerosolLayering& cfg, bool two, Window* win) {
  const double h1 = cfg.height_particle[0], h2 = cfg.height_particle[1];
  const double w1 = cfg.height_variance_particle[0], w2 = cfg.height_variance_particle[1];
  win[1] = {h1 - 2.0 * w1, h1 + 2.0 * w1, -2.0, 2.0};
  win[2] = {h2 - 2.0 * w2, h2 + 2.0 * w2, -2.0, 2.0};
  if (!two) return;
  double m = (h1 + h2) / 2.0;
  if (!std::isfinite(m)) m = h1 / 2.0 + h2 / 2.0;  // centres near the double range
  win[1].lo = std::max(h1 - 2.0 * w1, m);
  win[1].ulo = std::max(-2.0, (m - h1) / w1);
  win[2].hi = std::min(m, h2 + 2.0 * w2);
  win[2].uhi = std::min(2.0, (m - h2) / w2);
}

// The share of a component's profile within its window that lies between
// the heights bottom and top (km), in units of the integral of the
// Gaussian over one half-width (any constant serves: the amounts are
// scaled to the optical depth afterwards).
double layer_share(double top, double bottom, double h, double w, const Window& win) {
  const double ut = std::min((top - h) / w, win.uhi);
  const double ub = std::max((bottom - h) / w, win.ulo);
  if (!(ut > ub)) return 0.0;
  return std::erf(root_four_ln2 * ut) - std::erf(root_four_ln2 * ub);
}

std::string km(double v) { return free_format(v).substr(1); }

}  // namespace

AerosolPlacement aerosol_layer_shapes(const AerosolLayering& cfg, int natm, const double* alt_lyra,
                                      double* amount, int* type) {
  const double h1 = cfg.height_particle[0];
  const double w1 = cfg.height_variance_particle[0];
  const bool two = cfg.tau_ref[2] > 0.0;
  Window win[3];
  component_windows(cfg, two, win);

  // Steps 1 to 3: the Gaussian at the layers' mid-heights, times the
  // thickness.
  for (int i = 0; i < natm; ++i) {
    amount[i] = 0.0;
    type[i] = 0;
    const double z = (alt_lyra[i] + alt_lyra[i + 1]) / 2.0;
    if (two) {
      if (win[1].lo < z && z < win[1].hi) {
        type[i] = 1;
        amount[i] = gauss(z, h1, w1);
      } else if (win[2].lo < z && z < win[2].hi) {
        type[i] = 2;
        amount[i] = gauss(z, cfg.height_particle[1], cfg.height_variance_particle[1]);
      }
    } else {
      amount[i] = gauss(z, h1, w1);
      type[i] = amount[i] > single(1.0e-6f) ? 1 : 0;
    }
    amount[i] = amount[i] * (alt_lyra[i] - alt_lyra[i + 1]);
  }

  // Components with an optical depth and no layer: narrower than the grid,
  // or outside the atmosphere.
  AerosolPlacement p;
  std::vector<double> share[3];
  bool integrate[3] = {false, false, false};
  for (int c = 1; c <= (two ? 2 : 1); ++c) {
    if (!(cfg.tau_ref[c] > 0.0)) continue;
    bool has_layers = false;
    for (int i = 0; i < natm; ++i) has_layers = has_layers || type[i] == c;
    if (has_layers) {
      p.how[c] = AerosolPlacement::How::sampled;
      continue;
    }
    integrate[c] = true;
    share[c].assign(static_cast<std::size_t>(natm), 0.0);
    for (int i = 0; i < natm; ++i)
      share[c][static_cast<std::size_t>(i)] =
          layer_share(alt_lyra[i], alt_lyra[i + 1], cfg.height_particle[c - 1],
                      cfg.height_variance_particle[c - 1], win[c]);
  }
  // A free layer goes to the component with the larger share in it (the
  // upper one on a tie).
  for (int i = 0; i < natm; ++i) {
    if (type[i] != 0) continue;
    const std::size_t k = static_cast<std::size_t>(i);
    int best = 0;
    double most = 0.0;
    for (int c = 1; c <= 2; ++c)
      if (integrate[c] && share[c][k] > most) {
        best = c;
        most = share[c][k];
      }
    if (best == 0) continue;
    type[i] = best;
    amount[i] = most;
    if (p.how[best] != AerosolPlacement::How::integrated) p.top[best] = alt_lyra[i];
    p.bottom[best] = alt_lyra[i + 1];
    p.how[best] = AerosolPlacement::How::integrated;
  }
  for (int c = 1; c <= 2; ++c) {
    if (!integrate[c] || p.how[c] == AerosolPlacement::How::integrated) continue;
    p.unheld = c;
    const double ground = alt_lyra[natm], top = alt_lyra[0];
    double held_top = 0.0, held_bottom = 0.0;
    int other = 0;
    for (int i = natm - 1; i >= 0; --i)
      if (share[c][static_cast<std::size_t>(i)] > 0.0) {
        if (other == 0) held_bottom = alt_lyra[i + 1];
        held_top = alt_lyra[i];
        other = type[i];
      }
    if (other != 0)
      p.why = "lies within the layers from " + km(held_bottom) + " to " + km(held_top) +
              " km, which hold component " + std::to_string(other) +
              " (a layer of the grid holds one component)";
    else if (!(win[c].hi > ground))
      p.why = "lies wholly below the ground (" + km(ground) + " km)";
    else if (!(win[c].lo < top))
      p.why = "lies wholly above the top of the atmosphere (" + km(top) + " km)";
    else
      p.why = "reaches into the layers of the atmosphere by too little to be held by them";
    break;
  }
  return p;
}

void arsl_verp_init(const AerosolLayering& cfg, const InstrumentBands& bands, int natm,
                    const double* alt_lyra, const FArray<double, 2>& cext_arsl_band, double* amount, int* type,
                    double* cext_ref) {
  const bool two = cfg.tau_ref[2] > 0.0;
  // A Gaussian of no width has no layer to fill (and divides by zero).
  for (int c = 1; c <= (two ? 2 : 1); ++c) {
    const double w = cfg.height_variance_particle[c - 1];
    if (!(w > 0.0))
      fatal_stop("AEROSOL LAYER WIDTH" + free_format(w) + " KM OF COMPONENT" +
                 free_format(static_cast<long>(c)) + " IS NOT POSITIVE");
  }
  const AerosolPlacement placed = aerosol_layer_shapes(cfg, natm, alt_lyra, amount, type);
  if (placed.unheld != 0) {
    const int c = placed.unheld;
    std::string why = placed.why;
    for (char& ch : why) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    fatal_stop("AEROSOL COMPONENT" + free_format(static_cast<long>(c)) + ", CENTRED AT " +
               km(cfg.height_particle[c - 1]) + " KM WITH A WIDTH OF " +
               km(cfg.height_variance_particle[c - 1]) + " KM, " + why +
               ": NO LAYER OF THE ATMOSPHERE HOLDS ITS OPTICAL DEPTH" + free_format(cfg.tau_ref[c]));
  }
  for (int c = 1; c <= 2; ++c)
    if (placed.how[c] == AerosolPlacement::How::integrated)
      notice(" AEROSOL COMPONENT" + free_format(static_cast<long>(c)) + " (CENTRE " +
             km(cfg.height_particle[c - 1]) + " KM, WIDTH " + km(cfg.height_variance_particle[c - 1]) +
             " KM) IS NARROWER THAN THE LEVEL GRID RESOLVES: ITS OPTICAL DEPTH IS PUT INTO THE "
             "LAYERS FROM " + km(placed.bottom[c]) + " TO " + km(placed.top[c]) +
             " KM THAT HOLD IT, BY THE SHARE OF ITS PROFILE IN EACH");

  if (!bands.wv_band.allocated() || bands.nwv_band < 345)
    fatal_stop("AEROSOL PROFILE: THE INSTRUMENT BAND SET IS NOT SET UP");
  const int a = cfg.wv_seg_flag == 4 ? nearest_instrument_band(bands, 342, bands.nwv_band, cfg.wv_kiro_ref)
                                     : nearest_instrument_band(bands, 1, 291, cfg.wv_kiro_ref);
  if (!cext_arsl_band.allocated() || cext_arsl_band.lbound(1) > 1 || cext_arsl_band.ubound(1) < 2 ||
      cext_arsl_band.lbound(2) > a || cext_arsl_band.ubound(2) < a)
    fatal_stop("AEROSOL PROFILE: NO EXTINCTION CROSS SECTIONS OF BOTH COMPONENTS AT BAND" +
               free_format(static_cast<long>(a)));
  cext_ref[1] = cext_arsl_band(1, a);
  cext_ref[2] = cext_arsl_band(2, a);

  for (int c = 1; c <= 2; ++c) {
    bool has_layers = false;
    double s = 0.0;
    for (int i = 0; i < natm; ++i)
      if (type[i] == c) {
        has_layers = true;
        s += amount[i] * cext_ref[c];
      }
    if (!has_layers) continue;
    if (cext_ref[c] == 0.0) {
      // The optical depth asked at the reference band cannot be reached by
      // particles that do not extinguish there; with an aerosol optics file
      // the value at fault is the file's.
      std::string where;
      if (!cfg.component_file[c].empty()) {
        const char* set = a <= 291 ? "ZUL" : (a <= 341 ? "MELU" : "TAVO");
        const int index = a <= 291 ? a - 1 : (a <= 341 ? a - 292 : a - 342);
        where = ": DATASET Aerosol_Cext_" + std::string(set) + " OF AEROSOL OPTICS FILE " +
                cfg.component_file[c] + " HOLDS 0 AT INDEX (" + std::to_string(index) +
                "), AND NO OPTICAL DEPTH CAN BE SCALED FROM IT";
      }
      fatal_stop("AEROSOL COMPONENT" + free_format(static_cast<long>(c)) +
                 " OCCUPIES LAYERS BUT HAS A ZERO EXTINCTION CROSS SECTION AT THE REFERENCE BAND" +
                 free_format(static_cast<long>(a)) + " (" + fmt_f(bands.wv_band(a), 9, 2) + " NM)" +
                 where);
    }
    if (!(s > 0.0)) {
      // Nothing to scale by: the amounts stay as they are.
      if (cfg.tau_ref[c] > 0.0)
        notice("WARNING, AEROSOL COMPONENT" + free_format(static_cast<long>(c)) +
               " HAS NO POSITIVE EXTINCTION AT THE REFERENCE BAND, SUM =" + free_format(s) +
               "; ITS AMOUNTS ARE NOT SCALED TO TAU_REF =" + free_format(cfg.tau_ref[c]));
      continue;
    }
    for (int i = 0; i < natm; ++i)
      if (type[i] == c) amount[i] = amount[i] * cfg.tau_ref[c] / s;
  }

  for (int c = 1; c <= 2; ++c) {
    double sum = 0.0;
    for (int i = 0; i < natm; ++i)
      if (type[i] == c) sum += amount[i] * cext_ref[c];
    std::cout << "IMIE,WV_BAND,TAU_REF is:" << fmt_i(c, 4) << ' ' << fmt_f(bands.wv_band(a), 9, 2)
              << ' ' << fmt_e(cfg.tau_ref[c], 12, 4) << ' ' << fmt_e(sum, 12, 4) << ' ' << '\n'
              << std::flush;
  }
}

}  // namespace vrt
