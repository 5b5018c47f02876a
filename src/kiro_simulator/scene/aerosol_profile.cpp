#include "scene/aerosol_profile.hpp"

#include <cmath>
#include <iostream>

#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "scene/instrument_bands.hpp"

namespace vrt {

void arsl_verp_init(const AerosolLayering& cfg, int natm, const double* alt_lyra,
                    const FArray<double, 2>& cext_arsl_band, double* amount, int* type,
                    double* cext_ref) {
  constexpr double four_ln2 = 2.772588722239781;
  const double h1 = cfg.height_particle[0];
  const double h2 = cfg.height_particle[1];
  const double w1 = cfg.height_variance_particle[0];
  const double w2 = cfg.height_variance_particle[1];
  const bool two = cfg.tau_ref[2] > 0.0;
  // A Gaussian of no width has no layer to fill (and divides by zero).
  for (int c = 1; c <= (two ? 2 : 1); ++c) {
    const double w = cfg.height_variance_particle[c - 1];
    if (!(w > 0.0))
      fatal_stop("AEROSOL LAYER WIDTH" + free_format(w) + " KM OF COMPONENT" +
                 free_format(static_cast<long>(c)) + " IS NOT POSITIVE");
  }
  auto gauss = [&](double z, double h, double w) {
    return std::exp(-four_ln2 * (z - h) * (z - h) / (w * w));
  };

  for (int i = 0; i < natm; ++i) {
    amount[i] = 0.0;
    type[i] = 0;
    const double z = (alt_lyra[i] + alt_lyra[i + 1]) / 2.0;
    if (two) {
      const double m = (h1 + h2) / 2.0;
      const double lo1 = std::max(h1 - 2.0 * w1, m);
      const double hi2 = std::min(m, h2 + 2.0 * w2);
      if (lo1 < z && z < h1 + 2.0 * w1) {
        type[i] = 1;
        amount[i] = gauss(z, h1, w1);
      } else if (h2 - 2.0 * w2 < z && z < hi2) {
        type[i] = 2;
        amount[i] = gauss(z, h2, w2);
      }
    } else {
      amount[i] = gauss(z, h1, w1);
      type[i] = amount[i] > single(1.0e-6f) ? 1 : 0;
    }
    amount[i] = amount[i] * (alt_lyra[i] - alt_lyra[i + 1]);
  }

  namespace kid = kiro_instrument_design;
  if (!kid::wv_band.allocated() || kid::nwv_band < 345)
    fatal_stop("AEROSOL PROFILE: THE INSTRUMENT BAND SET IS NOT SET UP");
  const int a = cfg.wv_seg_flag == 4 ? nearest_instrument_band(342, kid::nwv_band, cfg.wv_kiro_ref)
                                     : nearest_instrument_band(1, 291, cfg.wv_kiro_ref);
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
    if (cext_ref[c] == 0.0)
      fatal_stop("AEROSOL COMPONENT" + free_format(static_cast<long>(c)) +
                 " OCCUPIES LAYERS BUT HAS A ZERO EXTINCTION CROSS SECTION AT THE REFERENCE BAND" +
                 free_format(static_cast<long>(a)) + " (" + fmt_f(kid::wv_band(a), 9, 2) + " NM)");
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
    std::cout << "IMIE,WV_BAND,TAU_REF is:" << fmt_i(c, 4) << ' ' << fmt_f(kid::wv_band(a), 9, 2)
              << ' ' << fmt_e(cfg.tau_ref[c], 12, 4) << ' ' << fmt_e(sum, 12, 4) << ' ' << '\n'
              << std::flush;
  }
}

}  // namespace vrt
