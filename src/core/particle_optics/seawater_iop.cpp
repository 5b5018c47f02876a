#include "particle_optics/seawater_iop.hpp"

#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/numutil.hpp"
#include "foundation/text_table.hpp"
#include "particle_optics/phytoplankton_table.hpp"
#include "particle_optics/pure_water.hpp"
#include "particle_optics/seawater_index.hpp"

namespace vrt {

namespace {

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// Phytoplankton absorption shapes of picoplankton and microplankton, scaled
// to their absorption at 676 nm, and the ultraviolet shape.
struct ShapeTable {
  std::filesystem::path path;
  std::vector<double> wv, a, b;
  int n() const { return static_cast<int>(wv.size()); }
};

// The shape files, each read once per directory and kept for the process,
// and whether the run has had its notice of an unknown absorption model:
// a cache of the sea-water optics that any thread may consult. The mutex
// guards every member; a table once handed out is never changed (a new
// directory replaces the pointer, not the table), so a caller reads it
// without the lock.
struct ShapeCache {
  std::mutex mutex;
  std::shared_ptr<const ShapeTable> pico_micro_cache;
  std::shared_ptr<const ShapeTable> uv_cache;
  bool ap_select_notice_given = false;
};
ShapeCache shape_cache;

// Records of one line each after the header: ncol values, wavelengths
// rising strictly; columns ca and cb are kept. The absorption shapes among
// them (column ca, and cb when b_is_shape) are never negative.
ShapeTable read_shape_table(const std::filesystem::path& path, int header, int ncol, int ca,
                            int cb, bool b_is_shape) {
  ShapeTable s;
  s.path = path;
  TextTable t(path, TextTable::Records::one_per_line);
  t.skip_lines(header);
  std::vector<double> r;
  while (!t.at_end()) {
    t.read_reals(ncol, r);
    if (!s.wv.empty() && !(s.wv.back() < r[0]))
      t.fail("wavelength " + num(r[0]) + " does not rise above " + num(s.wv.back()));
    auto require_not_negative = [&](int c) {
      const double v = r[static_cast<std::size_t>(c)];
      if (!(v >= 0.0)) t.fail_value(c, "absorption " + num(v) + " is negative");
    };
    require_not_negative(ca);
    if (b_is_shape) require_not_negative(cb);
    s.wv.push_back(r[0]);
    s.a.push_back(r[static_cast<std::size_t>(ca)]);
    s.b.push_back(r[static_cast<std::size_t>(cb)]);
  }
  if (s.wv.size() < 3)
    t.fail("the table holds " + std::to_string(s.wv.size()) + " records, at least 3 are needed");
  return s;
}

double interp2(const ShapeTable& s, const std::vector<double>& y, double x) {
  return func_uvip3p(s.n(), s.wv.data(), y.data(), x, 2);
}

// Picoplankton shape P (scaled so that P(676) = 0.023) in a and
// microplankton shape M (M(676) = 0.0086) in b.
std::shared_ptr<const ShapeTable> pico_micro(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "ap_PicoMicro.txt";
  const std::lock_guard<std::mutex> lock(shape_cache.mutex);
  auto& cached = shape_cache.pico_micro_cache;
  if (!cached || cached->path != path) {
    ShapeTable s = read_shape_table(path, 1, 3, 1, 2, true);
    const double p676 = interp2(s, s.a, 676.0);
    const double m676 = interp2(s, s.b, 676.0);
    for (double& v : s.a) v = v / p676 * 0.023;
    for (double& v : s.b) v = v / m676 * 0.0086;
    cached = std::make_shared<const ShapeTable>(std::move(s));
  }
  return cached;
}

// Ultraviolet shape U in a (the third value of each record).
std::shared_ptr<const ShapeTable> uv_shape(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "ap_UV_biosope.dat";
  const std::lock_guard<std::mutex> lock(shape_cache.mutex);
  auto& cached = shape_cache.uv_cache;
  if (!cached || cached->path != path)
    cached = std::make_shared<const ShapeTable>(read_shape_table(path, 5, 4, 2, 3, false));
  return cached;
}

// Phytoplankton absorption of the pico/micro model at lambda (nm).
double ap_pico_micro(const ShapeTable& s, double lambda, double chl) {
  return chl * (0.287 * interp2(s, s.a, lambda) + 0.713 * interp2(s, s.b, lambda));
}

// The model in effect: 1 or 2, or 1 with a warning (once per run a notice
// that the built-in table serves) for any other selection.
int phytoplankton_model(int ap_select) {
  if (ap_select == 1 || ap_select == 2) return ap_select;
  const std::lock_guard<std::mutex> lock(shape_cache.mutex);
  if (!shape_cache.ap_select_notice_given) {
    notice("WARNING! AP SELECTION OUT OF CURRENT RANGE");
    notice("Phytoplankton absorption model 1 (built-in table) is used for AP selection " +
           std::to_string(ap_select));
    shape_cache.ap_select_notice_given = true;
  }
  return 1;
}

}  // namespace

double raman_scattering_coefficient(double lambda_nm) {
  return 0.00027 * std::pow(488.0 / lambda_nm, single(5.3f));
}

double ap_bricaud_lut_search(double lambda_nm, double chl, double& ap) {
  using namespace phytoplankton_table;
  if (lambda_nm < 400.0 || lambda_nm > 700.0) fatal_stop("WAVELENGTH OUT RANGE OF BRICAUD TABLE");
  double a = 0.0, e = 0.0;
  uvip3p(3, nrows, wv_bricaud, ap_bricaud_lut, 1, &lambda_nm, &a);
  uvip3p(3, nrows, wv_bricaud, ep_bricaud_lut, 1, &lambda_nm, &e);
  ap = std::pow(chl, e) * a;
  return ap;
}

double hydrsl_para_init(const SeaWaterConfig& cfg, const PureWaterTables& water, double wl_um,
                        double chl, double T, double S, SeaWaterIop& iop) {
  iop = SeaWaterIop{};
  const double lambda = 1000.0 * wl_um;
  const int ocean_case = cfg.ocean_case_select;
  // Case 3 takes its optics from the input; its phytoplankton model is the
  // built-in table.
  const int model = ocean_case == 3 ? 1 : phytoplankton_model(cfg.ap_select);

  if (lambda < 300.0) {
    notice("warning, WAVELENGTH_NANOMETER=" + free_format(lambda));
    notice("RANGE OUT OF APH ABSORPTION TABLE FROM biosope");
    notice("extrapolation is used instead");
  }

  // Phytoplankton absorption at 440 nm, which scales the ultraviolet shape.
  double ap440 = 0.0;
  if (model == 1) {
    ap_bricaud_lut_search(440.0, chl, ap440);
  } else {
    ap440 = ap_pico_micro(*pico_micro(cfg.aux_dir), 440.0, chl);
  }
  if (ocean_case == 0) ap440 = 1e-6;

  double ap = 0.0;
  if (lambda < 400.0) {
    const std::shared_ptr<const ShapeTable> u = uv_shape(cfg.aux_dir);
    ap = ap440 * interp2(*u, u->a, lambda) / interp2(*u, u->a, 440.0);
  } else if (lambda < 700.0) {
    if (model == 1)
      ap_bricaud_lut_search(lambda, chl, ap);
    else
      ap = ap_pico_micro(*pico_micro(cfg.aux_dir), lambda, chl);
  }
  iop.ap = ap;

  if (ocean_case >= 1 && ocean_case <= 3) {
    double cp = 0.0, bp = 0.0, bbp = 0.0, bp_ratio = 0.0;
    if (ocean_case == 1 || ocean_case == 2) {
      bp_ratio = std::fabs(chl) < 0.001
                     ? 0.01
                     : single(0.002f) + single(0.01f) * (0.5 - 0.25 * std::log10(chl));
      const double nu = (chl >= 0.001 && chl <= 2.0) ? 0.5 * (std::log10(chl) - single(0.3f)) : 0.0;
      bbp = bp_ratio * single(0.347f) * std::pow(chl, single(0.766f)) *
            std::pow(wl_um / single(0.66f), nu);
      if (ocean_case == 1)
        cp = 0.33 * std::pow(chl, 0.57) * std::pow(550.0 / lambda, 2.2 / (1.0 + std::sqrt(chl)) - 0.4);
      else
        cp = 0.3 * std::pow(chl, 0.62) * std::pow(550.0 / lambda, cfg.phytoplankton_spectral_slope - 3.0);
      bp = cp - ap;
    } else {
      bp_ratio = cfg.bp660_backscatteringfraction_case3 * std::pow(lambda / 660.0, -cfg.s_bp_case3);
      bbp = cfg.bbp660_case3 * std::pow(lambda / 660.0, -cfg.sbp_case3);
      bp = bbp / bp_ratio;
      cp = bp + ap;
    }
    // Written so that a non-finite bp (a zero backscattering ratio) is
    // reset too.
    if (!(bp > 0.0) || bp < bbp || !std::isfinite(bp)) {
      notice("WARNING CPTCLOCAL<APTCLOCAL or BPTCLOCAL<BBPTCLOCAL");
      notice("CPTCLOCAL,APTCLOCAL=" + free_format(cp) + free_format(ap));
      notice("Seting BPTCLOCAL=0.0");
      bp = 0.0;
      bbp = 0.0;
      bp_ratio = 0.01;
    }
    iop.bp = bp;
    iop.bbp = bbp;
    iop.Bp = bp_ratio;
  }

  if (ocean_case == 1 || ocean_case == 2)
    iop.ag = single(0.065f) * std::pow(chl, single(0.63f)) * std::exp(-single(0.018f) * (lambda - 400.0));
  else if (ocean_case == 3)
    iop.ag = cfg.adg440_case3 * std::exp(-cfg.sdg_case3 * (lambda - 440.0));

  iop.aw = pure_water_absorption(water, lambda);
  iop.bw = 0.00193 * std::pow(550.0 / lambda, single(4.32f));
  iop.bbw = 0.5 * iop.bw;
  iop.bR = raman_scattering_coefficient(lambda);

  if (ocean_case == 0) {
    iop.bw = iop.bp = iop.Bp = iop.bbp = iop.bbw = 0.0;
    iop.aw = 1e-6;
  }

  water_refractive_index(lambda, T, S, iop.n_w);
  return iop.n_w;
}

double mineral_density(double n) {
  constexpr double density_slope = 6779000.0;     // g m-3 per unit of index
  constexpr double density_intercept = 5232000.0;  // g m-3
  return density_slope * n - density_intercept;
}

void nap_para_init(double wl_um, double C, double gamma, const MineralOptics& mineral,
                   double& a_n, double& b_n, double& beta_n) {
  const double lambda = 1000.0 * wl_um;
  if (mineral.nband < 1 || mineral.wv_band == nullptr || mineral.cscat_mineral_band == nullptr ||
      mineral.bbfrac_mineral_band == nullptr)
    fatal_stop("NON-ALGAL PARTICLE MODEL NEEDS THE MINERAL OPTICS OF THE BANDS");
  // The first band nearest a wavelength.
  auto nearest = [&](double w) {
    int best = 0;
    for (int b = 1; b < mineral.nband; ++b)
      if (std::fabs(mineral.wv_band[b] - w) < std::fabs(mineral.wv_band[best] - w)) best = b;
    return best;
  };
  a_n = 0.041 * 0.75 * C * std::exp(-0.0123 * (lambda - 443.0));
  const int h = nearest(665.0);
  const double q = mineral.cscat_mineral_band[h] / mineral.area_mineral;
  const double r = 1e-6 * mineral.reff_mineral;
  const double rho = mineral_density(mineral.sediment_index_refraction);
  b_n = 1.5 * q / r / rho * C * std::pow(lambda / 665.0, 3.0 - gamma) -
        a_n * (1.0 - std::tanh(0.5 * (gamma - 3.0) * (gamma - 3.0)));
  beta_n = mineral.bbfrac_mineral_band[nearest(lambda)];
}

double euphotic_depth(double chl0) {
  const double ctot = chl0 < 1.0 ? 36.1 * std::pow(chl0, 0.357) : 37.7 * std::pow(chl0, 0.615);
  double zeu = 568.2 * std::pow(ctot, -0.746);
  if (zeu > 102.0) zeu = 200.0 * std::pow(ctot, -0.293);
  return zeu;
}

double chlaprofile(double z, double chl0, int homogeneity, double& chl) {
  if (chl0 < single(1e-6f) || homogeneity != 0) {
    chl = chl0;
    return chl;
  }
  const double zeta = z / euphotic_depth(chl0);
  const double d = zeta - 0.969;
  chl = chl0 * (1.572 * std::exp(-d * d / 0.154449) + 0.471 - 0.135 * zeta) / 0.4745990851818437;
  if (chl < 0.0) chl = 0.0;
  return chl;
}

void seawater_iop_reset() {
  const std::lock_guard<std::mutex> lock(shape_cache.mutex);
  shape_cache.pico_micro_cache.reset();
  shape_cache.uv_cache.reset();
  shape_cache.ap_select_notice_given = false;
}

}  // namespace vrt
