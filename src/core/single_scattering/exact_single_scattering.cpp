#include "single_scattering/exact_single_scattering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "single_scattering/exact_phase_matrix.hpp"
#include "single_scattering/reflected_beam_single_scattering.hpp"
#include "foundation/farray.hpp"
#include "foundation/fatal.hpp"
#include "single_scattering/forward_cone.hpp"
#include "foundation/parallel_items.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "state/rtutility.hpp"
#include "surface/sea_emissivity.hpp"
#include "surface/rough_sea_matrices.hpp"
#include "state/slant_paths.hpp"
#include "foundation/stokes_fresnel.hpp"

namespace vrt {

namespace pmt = phase_matrix_truncation;

namespace {

constexpr double pi = 3.141592653589793;
constexpr double four_pi = 12.566370614359172;

// Two directions closer than this in cosine count as the same direction;
// the layer integrals then take their limit forms.
constexpr double coincidence = 1e-12;

// Weights of the five-point trapezoid across a layer of the spherical shell.
constexpr double trapezoid_weight[5] = {0.5, 1.0, 1.0, 1.0, 0.5};

// The matrix p with every element times the albedo factor.
Matrix44 scaled(Matrix44 p, double albedo_factor) {
  for (double& e : p.a) e *= albedo_factor;
  return p;
}

// The exact phase matrix of slot s from (mu_in, 0) into (mu, phi), every
// element times the albedo factor.
Matrix44 scaled_phase_matrix(const PhaseSlotTable& table, double mu_in, double mu, double phi,
                             int s, double albedo_factor) {
  Matrix44 p;
  phase_matrix_calc(mu_in, 0.0, mu, phi, s, table, p);
  return scaled(p, albedo_factor);
}

// The exact phase matrices of the slots of a table for one pair of
// directions, from (mu_in, 0) into (mu, phi), each formed once: along a view
// direction every layer of a slot scatters through the same matrix.
class PairPhaseMatrices {
 public:
  const Matrix44& of(const PhaseSlotTable& table, double mu_in, double mu, double phi, int slot) {
    if (!(mu_in == mu_in_ && mu == mu_ && phi == phi_)) {
      mu_in_ = mu_in;
      mu_ = mu;
      phi_ = phi;
      std::fill(formed_.begin(), formed_.end(), 0);
    }
    const auto k = static_cast<std::size_t>(slot);
    if (k >= formed_.size()) {
      formed_.resize(k + 1, 0);
      m_.resize(k + 1);
    }
    if (formed_[k] == 0) {
      phase_matrix_calc(mu_in, 0.0, mu, phi, slot, table, m_[k]);
      formed_[k] = 1;
    }
    return m_[k];
  }

 private:
  double mu_in_ = std::numeric_limits<double>::quiet_NaN();
  double mu_ = std::numeric_limits<double>::quiet_NaN();
  double phi_ = std::numeric_limits<double>::quiet_NaN();
  std::vector<Matrix44> m_;
  std::vector<char> formed_;
};

// omega / (1 - f omega): the single-scattering albedo of the unscaled layer
// over the delta-M scaled extinction, which restores the scattering into
// the removed forward peak when the exact phase matrix is used on the
// scaled grid; f the truncated fraction of the layer's slot.
double albedo_factor(double omega, double f) { return omega / (1.0 - f * omega); }

// Weight of the source of the beam reflected specularly at depth t_refl and
// travelling up with cosine -mu0, for the view direction mu: at the layer
// bottom going down, at the layer top going up. w is the attenuation of the
// direct beam down to the reflecting surface.
double specular_weight(double mu0, double mu, double t_refl, double w, double tau_top,
                       double tau_bottom) {
  const double dtau = tau_bottom - tau_top;
  if (mu < 0.0) {
    const double c = std::fabs(mu0 / (mu + mu0));
    return w * c * std::exp(-std::fabs((t_refl - tau_bottom) / mu0)) *
           std::fabs(1.0 - std::exp(-dtau / (c * std::fabs(mu))));
  }
  const double m = std::exp(-std::fabs((t_refl - tau_top) / mu0));
  if (std::fabs(mu + mu0) < coincidence) return m * w * dtau / mu;
  return -mu0 / (mu + mu0) * w *
         (std::exp(-std::fabs((t_refl - tau_bottom) / mu0)) * std::exp(-dtau / mu) - m);
}

// l t + j g + (e, 0, 0, 0), component by component in that order.
Array4 march_step(const Array4& l, double t, const Array4& j, double g, double e) {
  Array4 r;
  for (int c = 0; c < 4; ++c) r.s[c] = l.s[c] * t + j.s[c] * g;
  r.s[0] += e;
  return r;
}

// Whether detector d is the first of the detectors 1..d on its layer
// boundary: a boundary shared by several detectors receives the stream
// terms once.
bool first_on_boundary(const FArray<int, 1>& boundary, int d) {
  for (int e = 1; e < d; ++e)
    if (boundary(e) == boundary(d)) return false;
  return true;
}

// The spherical-shell geometry of one view direction: the impact parameter
// of its straight line, the view angle taken where the line crosses the
// radius r_ref (the ground, or the top of the atmosphere).
struct ViewLine {
  double r_ref = earth_radius;
  double b = 0.0;
  double b2 = 0.0;
  ViewLine(double mu, double r) : r_ref(r), b(r * std::sqrt(1.0 - mu * mu)), b2(b * b) {}
  // Distance along the line from its point of closest approach to the
  // Earth's centre to the point at altitude z (km).
  double s(double z) const {
    const double r = earth_radius + z;
    return std::sqrt(std::max(0.0, r * r - b2));
  }
};

// How a layer of the spherical shell is crossed: a down-going view, the
// near leg of an up-going view (from the layer bottom up to its top, after
// any tangent point), or the far leg of a limb path (from the layer top
// down to its bottom, before the tangent point).
enum class Leg { down_view, near, far };

// Optical path of the sun from the point at altitude zn in layer i of the
// view line of (mu, phi).
double sun_path(const SolverShell& sh, const ViewLine& line, Leg leg, int i, double zn, double mu0,
                double mu, double phi) {
  const double c = leg == Leg::down_view
                       ? surf_fss_local_cosine(zn, mu0, mu, phi)
                       : view_line_local_cosine(zn, mu0, mu, phi, line.r_ref, leg == Leg::far ? 1 : 0);
  return solar_path_from_point(sh.column(), zn, i, c);
}

// new = old exp(-tau_s) + J 0.25 tau_s K + emission (1 - exp(-tau_s)).
Array4 shell_update(const Array4& old, const Array4& j, double tau_s, double k,
                    double emission_rate) {
  const double t = std::exp(-tau_s);
  Array4 r;
  for (int c = 0; c < 4; ++c) r.s[c] = old.s[c] * t + j.s[c] * 0.25 * tau_s * k;
  r.s[0] += emission_rate * (1.0 - t);
  return r;
}

// One layer i of the spherical-shell view path: the source J integrated by
// the five-point trapezoid at quarter steps of altitude, each point lit by
// the sun along its own spherical slant path, and the layer's emission.
// Crossed downwards (a down-going view or the far leg of a limb path) the
// value at the bottom is built from the one at the top, crossed upwards the
// value at the top from the one at the bottom.
Array4 shell_step(const SolverShell& sh, const ViewLine& line, Leg leg, int i, double mu0,
                  double mu, double phi, const Array4& old, const Array4& j,
                  double emission_rate) {
  using namespace rtutility;
  const double zt = height_atmosphere(i - 1);
  const double zb = height_atmosphere(i);
  const double rate = sh.dtau[i - 1] / (zt - zb);
  const double st = line.s(zt);
  const double sb = line.s(zb);
  const double tau_s = (st - sb) * rate;
  double k = 0.0;
  for (int n = 1; n <= 5; ++n) {
    double zn, tau_n;
    if (leg != Leg::near) {
      zn = zt - (n - 1) * (zt - zb) / 4.0;
      tau_n = tau_s - (st - line.s(zn)) * rate;
    } else {
      zn = zb + (n - 1) * (zt - zb) / 4.0;
      tau_n = tau_s - (line.s(zn) - sb) * rate;
    }
    const double tau_sun = sun_path(sh, line, leg, i, zn, mu0, mu, phi);
    k += trapezoid_weight[n - 1] * std::exp(-tau_sun) * std::exp(-tau_n);
  }
  return shell_update(old, j, tau_s, k, emission_rate);
}

// The tangent layer a of a limb path, crossed along its whole chord of
// length 2 s(z_t): five points at equal steps of a quarter of the chord's
// optical path, the third at the tangent point; the first two lie before
// it, the last two after it.
Array4 shell_chord_step(const SolverShell& sh, const ViewLine& line, int a, double mu0, double mu,
                        double phi, const Array4& old, const Array4& j, double emission_rate) {
  using namespace rtutility;
  const double zt = height_atmosphere(a - 1);
  const double zb = height_atmosphere(a);
  const double rate = sh.dtau[a - 1] / (zt - zb);
  const double half = line.s(zt);
  const double tau_s = 2.0 * half * rate;
  double k = 0.0;
  for (int n = 1; n <= 5; ++n) {
    const double c = half - (n - 1) * 0.5 * half;  // still to go to the tangent point
    const double zn = std::sqrt(c * c + line.b2) - earth_radius;
    const Leg leg = n <= 2 ? Leg::far : Leg::near;
    const double tau_n = tau_s - (n - 1) * 0.25 * tau_s;
    const double tau_sun = sun_path(sh, line, leg, a, zn, mu0, mu, phi);
    k += trapezoid_weight[n - 1] * std::exp(-tau_sun) * std::exp(-tau_n);
  }
  return shell_update(old, j, tau_s, k, emission_rate);
}

// Layer a holding the tangent point of a line with impact parameter b that
// passes above the lowest boundary: the first layer whose bottom lies at or
// below b.
int tangent_layer(double b) {
  using namespace rtutility;
  for (int a = 1; a < nalyr; ++a)
    if (b >= earth_radius + height_atmosphere(a)) return a;
  return nalyr;
}

// Carries a first-order field of the solver (coefficients field(1:n,
// level, 0:maxm) on the n streams x) to the user cosines at every detector
// and adds it, unchanged in sign, to the user-direction fields at the
// detector's boundary. level and boundary give the computational level and
// the boundary of each of the ndet detectors. out2 may be null.
void add_stream_field(const FArray<Array4, 3>& field, int maxm, int n, const double* x, int np,
                      int ndet, const FArray<int, 1>& level, const FArray<int, 1>& boundary,
                      int nmu, const double* mu, int nphi, const double* phi,
                      FArray<Array4, 3>& out, FArray<Array4, 3>* out2) {
  if (ndet <= 0) return;
  FArray<Array4, 2> c("sngl_scat_coefficients");
  FArray<Array4, 2> f("sngl_scat_synthesis");
  FArray<double, 2> y("sngl_scat_stream_column");
  FArray<double, 2> z("sngl_scat_user_column");
  c.allocate(Dim(n), Dim(0, maxm));
  f.allocate(Dim(n), Dim(nphi));
  y.allocate(Dim(n), Dim(4));
  z.allocate(Dim(nmu), Dim(4));
  for (int d = 1; d <= ndet; ++d) {
    if (!first_on_boundary(boundary, d)) continue;
    const int lev = level(d);
    const int b = boundary(d);
    for (int m = 0; m <= maxm; ++m)
      for (int i = 1; i <= n; ++i) c(i, m) = field(i, lev, m);
    rad_fourier_inverse(n, maxm, nphi, phi, c.data(), f.data());
    for (int j = 1; j <= nphi; ++j) {
      for (int comp = 1; comp <= 4; ++comp)
        for (int i = 1; i <= n; ++i) y(i, comp) = f(i, j)(comp);
      radintpl2(np, n, x, y.data(), nmu, mu, z.data());
      for (int k = 1; k <= nmu; ++k)
        for (int comp = 1; comp <= 4; ++comp) {
          out(k, b, j)(comp) += z(k, comp);
          if (out2 != nullptr) (*out2)(k, b, j)(comp) += z(k, comp);
        }
    }
  }
  c.deallocate();
  f.deallocate();
  y.deallocate();
  z.deallocate();
}

}  // namespace

// Weight of the direct-beam source of a layer at its bottom along a
// down-going view direction mu: the beam arrives at the bottom attenuated by
// v = exp(-tau_bottom sec) and decays inside the layer at the plane-parallel
// rate 1/|mu0|. When exp(x) across the layer overflows (a very thick layer
// under a grazing sun, where v has underflowed), the two exponents are
// combined: exp(-tau_bottom sec + x) is the attenuation to the layer top
// times the transmission along the view, at most 1.
double sngl_scat_down_weight(double mu0, double mu, double tau_bottom, double sec, double dtau) {
  const double v = std::exp(-tau_bottom * sec);
  if (std::fabs(mu - mu0) < coincidence) return v * dtau / std::fabs(mu);
  const double x = -(1.0 / mu0 - 1.0 / mu) * dtau;
  const double ex = std::exp(x);
  if (std::isfinite(ex)) return v * mu0 / (mu0 - mu) * (1.0 - ex);
  const double a = -tau_bottom * sec;
  return mu0 / (mu0 - mu) * (std::exp(a) - std::exp(a + x));
}

// Weight of the direct-beam source of a layer at its top along an up-going
// view direction mu.
double sngl_scat_up_weight(double mu0, double mu, double tau_top, double sec_top, double dtau) {
  const double a = std::fabs(mu0 / (mu - mu0));
  const double v = std::exp(-std::fabs(tau_top * sec_top));
  return (1.0 - std::exp(-dtau / (a * std::fabs(mu)))) * v * a;
}

namespace {

// The fixed terms of the march along the user directions of one call: the
// beam F / (4 pi), its specular reflection at the bottom (R F / (4 pi),
// reflected at the depth t_refl after the transmission w_refl), and with the
// spherical-shell correction the shell column and the radius at which the
// zenith angle of an up-going view is taken.
struct UserMarch {
  double mu0 = 0.0;
  bool shell = false;
  Array4 e_sun;
  bool specular = false;
  double t_refl = 0.0;
  Array4 e_refl;
  double w_refl = 0.0;
  SolverShell sh;
  double r_up = earth_radius;
  // The slots' tabulated phase matrices and truncated fractions.
  PhaseSlotTable table;
  const FArray<double, 1>* ftrunc = nullptr;
  // The phase matrices of the current view direction from the sun and from
  // its specular image.
  mutable PairPhaseMatrices from_sun, from_image;
};

UserMarch user_march(const pmt::CoefficientStore& store, double mu0, bool shell) {
  using namespace rtutility;
  UserMarch c;
  c.table = slot_table(store);
  c.ftrunc = &store.ftrunc;
  c.mu0 = mu0;
  c.shell = shell;
  const double theta0 = pi - std::acos(mu0);
  Matrix44 rs;
  if (ocean != 0 && flato != 0) {
    frsnl_r2(nwre, nwim, theta0, rs);
    c.specular = true;
    c.t_refl = oitau;
  } else if (ocean == 0 && lamb != 0 && flam < 1.0) {
    frsnl_r2(nmbre, nmbim, theta0, rs);
    for (double& e : rs.a) e *= 1.0 - flam;
    c.specular = true;
    c.t_refl = totaltau;
  }
  for (int k = 0; k < 4; ++k) c.e_sun.s[k] = esun[k] / four_pi;
  c.e_refl = rs * c.e_sun;
  c.w_refl = c.specular ? std::exp(-c.t_refl * secant_thetal_prsv(nalyr)) : 0.0;
  if (c.shell) {
    check_viewangle_switch();
    c.sh = solver_shell("SNGL_SCAT_CRRCT_ATMOS");
  }
  if (c.shell && ipss_viewangle_ground == 1) c.r_up = earth_radius + height_atmosphere(0);
  return c;
}

// The single-scattering source of the direct beam in layer i along the user
// direction (u, ph).
Array4 direct_source(const UserMarch& c, int i, double u, double ph) {
  using namespace rtutility;
  const int s = alyr(i).ipt;
  const double af = albedo_factor(lbdo_a_prsv(i), (*c.ftrunc)(s));
  return exact_source(scaled(c.from_sun.of(c.table, c.mu0, u, ph, s), af), c.e_sun);
}

// The layer update shared by both directions of travel; `old` is the value
// at the boundary the view direction comes from, old_shell (null without the
// shell path) that of the spherical-shell field, whose update goes into
// shell_new.
Array4 layer_step(const UserMarch& c, const ViewLine& line, int i, double u, double ph,
                  const Array4& old, const Array4* old_shell, Array4& shell_new) {
  using namespace rtutility;
  const double mu0 = c.mu0;
  const Pixel& lay = alyr(i);
  const int s = lay.ipt;
  const double dtau = lay.tau_bottom - lay.tau_top;
  const double af = albedo_factor(lbdo_a_prsv(i), (*c.ftrunc)(s));
  const double emission_rate = bt_planck(i) * (1.0 - lay.ssa);
  const Array4 src = direct_source(c, i, u, ph);
  const double t = std::exp(-std::fabs(dtau / u));
  const double g = u < 0.0 ? sngl_scat_down_weight(mu0, u, lay.tau_bottom, secant_thetal_prsv(i), dtau)
                           : sngl_scat_up_weight(mu0, u, lay.tau_top, secant_thetal_prsv(i - 1), dtau);
  Array4 next = march_step(old, t, src, g, emission_rate * (1.0 - t));
  if (old_shell != nullptr)
    shell_new = shell_step(c.sh, line, u < 0.0 ? Leg::down_view : Leg::near, i, mu0, u, ph,
                           *old_shell, src, emission_rate);
  if (c.specular) {
    const Array4 src_r =
        exact_source(scaled(c.from_image.of(c.table, -mu0, u, ph, s), af), c.e_refl);
    const double h = specular_weight(mu0, u, c.t_refl, c.w_refl, lay.tau_top, lay.tau_bottom);
    for (int k = 0; k < 4; ++k) next.s[k] += src_r.s[k] * h;
    if (old_shell != nullptr)
      for (int k = 0; k < 4; ++k) shell_new.s[k] += src_r.s[k] * h;
  }
  return next;
}

// A down-going user direction k at the azimuth j, from the cosmic background
// at the top.
void march_down(const UserMarch& c, const ViewLine& line, int k, int j, double u, double ph) {
  using namespace rtutility;
  Array4 top;
  top.I() = cmb_rad;
  lrada_sng(k, 0, j) = top;
  if (c.shell) lrada_sng_spsh(k, 0, j) = top;
  for (int i = 1; i <= nalyr; ++i) {
    Array4 shell_new;
    Array4* old_shell = c.shell ? &lrada_sng_spsh(k, i - 1, j) : nullptr;
    lrada_sng(k, i, j) = layer_step(c, line, i, u, ph, lrada_sng(k, i - 1, j), old_shell, shell_new);
    if (c.shell) lrada_sng_spsh(k, i, j) = shell_new;
  }
}

// The spherical-shell field along a limb path of the user direction k at the
// azimuth j: the far leg, from the cosmic background at the far top down to
// the tangent layer and along its chord, then the near leg up to the viewer.
void limb_path(const UserMarch& c, const ViewLine& line, int k, int j, double u, double ph) {
  using namespace rtutility;
  const double mu0 = c.mu0;
  auto emission = [&](int i) { return bt_planck(i) * (1.0 - alyr(i).ssa); };
  const int a = tangent_layer(line.b);
  Array4 w;
  w.I() = cmb_rad;
  for (int i = 1; i < a; ++i)
    w = shell_step(c.sh, line, Leg::far, i, mu0, u, ph, w, direct_source(c, i, u, ph),
                   emission(i));
  lrada_sng_spsh(k, a - 1, j) =
      shell_chord_step(c.sh, line, a, mu0, u, ph, w, direct_source(c, a, u, ph), emission(a));
  for (int i = a - 1; i >= 1; --i)
    lrada_sng_spsh(k, i - 1, j) = shell_step(c.sh, line, Leg::near, i, mu0, u, ph,
                                             lrada_sng_spsh(k, i, j), direct_source(c, i, u, ph),
                                             emission(i));
}

// An up-going user direction k at the azimuth j, from the emission of the
// bottom. A line of sight that passes above the ground (possible only with
// the view angle at the top of the atmosphere) is a limb path: it enters the
// atmosphere at the far side, descends to its tangent point and rises to the
// viewer. It reaches no boundary below its tangent layer, which keeps
// nothing in the spherical-shell field, and it meets no beam reflected at
// the ground.
void march_up(const UserMarch& c, const ViewLine& line, int k, int j, double u, double ph,
              const BottomEmissivity& emis) {
  using namespace rtutility;
  const int na = nalyr;
  const bool limb = c.shell && line.b > earth_radius + height_atmosphere(na);
  Array4 bottom;
  bottom.I() = emis.i(k) * surface_rad;
  if (emis.flat_law) bottom.Q() = emis.q(k) * surface_rad;
  lrada_sng(k, na, j) = bottom;
  if (c.shell && !limb) lrada_sng_spsh(k, na, j) = bottom;
  if (limb) limb_path(c, line, k, j, u, ph);
  const bool shell_path = c.shell && !limb;
  for (int i = na; i >= 1; --i) {
    Array4 shell_new;
    Array4* old_shell = shell_path ? &lrada_sng_spsh(k, i, j) : nullptr;
    lrada_sng(k, i - 1, j) = layer_step(c, line, i, u, ph, lrada_sng(k, i, j), old_shell, shell_new);
    if (shell_path) lrada_sng_spsh(k, i - 1, j) = shell_new;
  }
}

}  // namespace

void sngl_scat_crrct_atmos(const pmt::CoefficientStore& store, double mu0, int nmu, int nphi,
                           const double* phi, const double* mu, int np) {
  using namespace rtutility;
  const bool shell = spherical_shell_singlescattering_correction != 0;
  BottomEmissivity emis;  // along every user direction
  bottom_emissivity(nmu, mu, emis);
  lrada_sng.fill(Array4{});
  if (shell) lrada_sng_spsh.fill(Array4{});
  const UserMarch c = user_march(store, mu0, shell);

  for (int j = 1; j <= nphi; ++j) {
    const double ph = phi[j - 1];
    for (int k = 1; k <= nmu; ++k) {
      const double u = mu[k - 1];
      if (u == 0.0) continue;
      const ViewLine line(u, u < 0.0 ? earth_radius : c.r_up);
      if (u < 0.0)
        march_down(c, line, k, j, u, ph);
      else
        march_up(c, line, k, j, u, ph, emis);
    }
  }

  // The first order of the beam reflected at the bottom, at the detector
  // boundaries, integrated along each view on the reflected directions:
  // over a BRDF bottom on the nodes of the ground's law, over a rough sea
  // on the glint's facets (with the sea's matrices expanded analytically in
  // azimuth, the solver's own on its streams). Both output paths take the
  // solver's first order of the reflected beam out of the streams' field,
  // so either one stands in its place.
  const bool rough_sea = ocean != 0 && flato == 0;
  if (brdf_bottom())
    add_reflected_beam_single_scattering(store, ground_reflected_nodes(mu0), nmu, mu, nphi, phi,
                                         lrada_sng, c.shell ? &lrada_sng_spsh : nullptr);
  else if (rough_sea && osfrexp == 0)
    add_reflected_beam_single_scattering(store, glint_reflected_nodes(mu0), nmu, mu, nphi, phi,
                                         lrada_sng, c.shell ? &lrada_sng_spsh : nullptr);
  else if (rough_sea)
    add_stream_field(lspa_sng_ro, maxmord, nquada, xja.data(), np, ndtaua, indxdeta,
                     indxdeta_sngscat, nmu, mu, nphi, phi, lrada_sng,
                     c.shell ? &lrada_sng_spsh : nullptr);

  // The second-order scattering inside the truncated forward peak, taken
  // off the user directions within the forward cone of the beam.
  if (sec_rad_corr != 0 && fwdcn_corr_flag != 0)
    fwdcn_correct_user_field(store, mu0, nmu, nphi, phi, mu);
}

Array4 sky_single_scattering_at_bottom(const pmt::CoefficientStore& store, double mu0, double mu,
                                       double phi) {
  using namespace rtutility;
  const UserMarch c = user_march(store, mu0, false);
  Array4 l;
  for (int i = 1; i <= nalyr; ++i) {
    const Pixel& lay = alyr(i);
    const double dtau = lay.tau_bottom - lay.tau_top;
    const double t = std::exp(-std::fabs(dtau / mu));
    const double g = sngl_scat_down_weight(mu0, mu, lay.tau_bottom, secant_thetal_prsv(i), dtau);
    l = march_step(l, t, direct_source(c, i, mu, phi), g, 0.0);
  }
  return l;
}

namespace {

// out set to zero for the components of n cosines, orders 0..maxmord each
// (cosine i, order m at i (maxmord + 1) + m); returns the number of orders,
// or 0 where there is nothing to form.
std::size_t start_components(int n, std::vector<Array4>& out, int wanted = 0) {
  const int mm = std::max(rtutility::maxmord, wanted - 1);
  const std::size_t orders = static_cast<std::size_t>(mm + 1 > 0 ? mm + 1 : 0);
  out.assign(static_cast<std::size_t>(n > 0 ? n : 0) * orders, Array4{});
  return n > 0 ? orders : 0;
}

// The slots of a medium's layers 1..nlyr (their unscaled albedos omega),
// and per layer its slot (index into slots) and albedo factor.
struct LayerSlots {
  std::vector<int> slots;
  std::vector<std::size_t> slot_of;  // (0:nlyr), layer i at i
  std::vector<double> af;
  LayerSlots(const FArray<double, 1>& ftrunc, const FArray<Pixel, 1>& lyr, int nlyr,
             const FArray<double, 1>& omega) {
    slot_of.assign(static_cast<std::size_t>(nlyr) + 1, 0);
    af.assign(static_cast<std::size_t>(nlyr) + 1, 0.0);
    for (int i = 1; i <= nlyr; ++i) {
      const int ipt = lyr(i).ipt;
      auto it = std::find(slots.begin(), slots.end(), ipt);
      if (it == slots.end()) it = slots.insert(slots.end(), ipt);
      slot_of[static_cast<std::size_t>(i)] = static_cast<std::size_t>(it - slots.begin());
      af[static_cast<std::size_t>(i)] = albedo_factor(omega(i), ftrunc(ipt));
    }
  }
};

// The slots of the atmosphere's layers and of the water's.
LayerSlots air_slots(const pmt::CoefficientStore& store) {
  using namespace rtutility;
  return LayerSlots(store.ftrunc, alyr, nalyr, lbdo_a_prsv);
}
LayerSlots water_slots(const pmt::CoefficientStore& store) {
  using namespace rtutility;
  return LayerSlots(store.ftrunc, olyr, nolyr, lbdo_o_prsv);
}

// The azimuth rule of the sky's components: the trapezoid rule on [0, pi]
// with K intervals, K = 2 (maxmord + 1) first (every order of the series
// resolved), then doubled until no component of any order differs from
// that of the rule with half the intervals (the even nodes) by more than
// sky_azimuth_tolerance of the intensity's order 0, at most
// sky_azimuths_most intervals. Far from the sun the sky is smooth in
// azimuth and the first rule holds; next to it the aureole of the
// aerosols is a peak a few degrees wide that needs the finer rules.
constexpr int sky_azimuths_most = 4096;
constexpr double sky_azimuth_tolerance = 1e-6;

// The elements of the slots' phase matrices that a beam without
// polarisation meets, (1, 1) and (2, 1) = (1, 2); all six otherwise, in the
// order of phase_matrix_calc's table: P11, P12, P22, P33, P44, P34.
constexpr int sky_elements[6][2] = {{1, 1}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {3, 4}};

// The slots of the atmosphere prepared for the elements a beam meets (two,
// (1, 1) and (2, 1) = (1, 2), for a beam without polarisation, else all
// six, in sky_elements' order), and per slot the first slot of the same
// scattering angles, whose interval search it shares.
struct SkySlots {
  int nelem = 2;
  std::vector<PreparedSlot> prepared;
  std::vector<std::size_t> group;
  SkySlots(const PhaseSlotTable& table, const std::vector<int>& slots, int elements)
      : nelem(elements) {
    for (const int slot : slots) prepared.emplace_back(table, slot, nelem, sky_elements);
    for (std::size_t k = 0; k < prepared.size(); ++k) {
      std::size_t g = k;
      for (std::size_t j = 0; j < k && g == k; ++j)
        if (group[j] == j && prepared[j].same_angles(prepared[k])) g = j;
      group.push_back(g);
    }
  }

  // The phase matrix between the sun (mu0, azimuth 0) and (mu, psi) of the
  // slots' scattering summed with the weights w (one per slot), between
  // the meridian planes: the weighted elements are summed first and
  // rotated once.
  Matrix44 summed(double mu0, double mu, double psi, const std::vector<double>& w,
                  std::vector<int>& intervals) const {
    const double s0 = std::sqrt(1.0 - mu0 * mu0);
    const double s = std::sqrt(1.0 - mu * mu);
    const double x = s0 * s * std::cos(psi) + mu0 * mu;
    double sum[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    double v[6];
    intervals.resize(prepared.size());
    for (std::size_t k = 0; k < prepared.size(); ++k) {
      intervals[k] = group[k] == k ? prepared[k].interval(x) : intervals[group[k]];
      if (w[k] == 0.0) continue;
      prepared[k].values_in(intervals[k], x, v);
      for (int e = 0; e < nelem; ++e) sum[e] += w[k] * v[e];
    }
    Matrix44 f;
    f(1, 1) = sum[0];
    f(1, 2) = f(2, 1) = sum[1];
    f(2, 2) = sum[2];
    f(3, 3) = sum[3];
    f(4, 4) = sum[4];
    f(3, 4) = sum[5];
    f(4, 3) = -sum[5];
    double phi1 = 0.0, phi2 = psi;
    Matrix44 r1, r2;
    rmatrix(s0, 0.0, mu0, phi1, s * std::cos(psi), s * std::sin(psi), mu, phi2, r1, r2);
    return (r2 * f) * r1;
  }
};

}  // namespace

bool views_take_exact_sky() {
  using namespace rtutility;
  return rad_map != 0 && ocean != 0 && flato == 0;
}

double view_direct_beam_factor() {
  using namespace rtutility;
  if (!views_take_exact_sky()) return 1.0;
  return std::exp(-(oitau_prsv - oitau) * secant_thetal_prsv(nalyr));
}

void sky_single_scattering_components(const pmt::CoefficientStore& store, double mu0, int n,
                                      const double* mu, std::vector<Array4>& out, int wanted,
                                      const std::vector<int>* wanted_at) {
  using namespace rtutility;
  const std::size_t stride = start_components(n, out, wanted);
  if (stride == 0) return;
  const std::size_t run_orders = static_cast<std::size_t>(maxmord + 1);
  const LayerSlots as = air_slots(store);
  Array4 e_sun;
  for (int k = 0; k < 4; ++k) e_sun.s[k] = esun[k] / four_pi;
  const SkySlots sky(slot_table(store), as.slots,
                     esun[1] == 0.0 && esun[2] == 0.0 && esun[3] == 0.0 ? 2 : 6);
  const int nelem = sky.nelem;
  const double work = static_cast<double>(n) * 2.0 * (2.0 * static_cast<double>(stride) + 1) *
                      (static_cast<double>(as.slots.size()) * 60.0 * nelem + 300.0 +
                       8.0 * static_cast<double>(stride));
  // Every cosine is an item: it writes only its own components.
  for_each_item(n, true, work, [&](long item) {
    const std::size_t i = static_cast<std::size_t>(item);
    const double u = mu[i];
    if (!(u < 0.0)) return;
    // The orders of this cosine: those asked for it, at least the run's.
    const std::size_t orders =
        wanted_at == nullptr
            ? stride
            : std::clamp(static_cast<std::size_t>(std::max((*wanted_at)[i], 0)), run_orders, stride);
    const int first = 2 * static_cast<int>(orders);
    // The march's weight of each slot: the layer's source weight at its
    // bottom, carried down through the layers below, times its albedo
    // factor; and the emission of the layers and the cosmic background, as
    // the streams carry them.
    std::vector<double> weight(as.slots.size(), 0.0);
    double below = 1.0, emitted = 0.0;
    for (int l = nalyr; l >= 1; --l) {
      const Pixel& lay = alyr(l);
      const double dtau = lay.tau_bottom - lay.tau_top;
      const double t = std::exp(-std::fabs(dtau / u));
      const double g = sngl_scat_down_weight(mu0, u, lay.tau_bottom, secant_thetal_prsv(l), dtau);
      weight[as.slot_of[static_cast<std::size_t>(l)]] += below * g * as.af[static_cast<std::size_t>(l)];
      emitted += below * (1.0 - lay.ssa) * bt_planck(l) * (1.0 - t);
      below *= t;
    }
    emitted += below * cmb_rad;
    // Sums over the rule's azimuths of the source times cos(m psi) (I, Q)
    // and sin(m psi) (U, V), the end points halved; those of the rule of
    // half the intervals alongside.
    std::vector<Array4> sum(orders), half(orders);
    std::vector<int> intervals;
    auto add = [&](double psi, double h, bool even) {
      const Array4 src = exact_source(sky.summed(mu0, u, psi, weight, intervals), e_sun);
      // cos(m psi) and sin(m psi) by the angle-addition recurrence.
      const double c1 = std::cos(psi), s1 = std::sin(psi);
      double cm = 1.0, sm = 0.0;
      for (std::size_t m = 0; m < orders; ++m) {
        const double c = h * cm, sn = h * sm;
        const double next = cm * c1 - sm * s1;
        sm = sm * c1 + cm * s1;
        cm = next;
        Array4 a;
        a.s[0] = c * src.s[0];
        a.s[1] = c * src.s[1];
        a.s[2] = sn * src.s[2];
        a.s[3] = sn * src.s[3];
        sum[m] += a;
        if (even) half[m] += a;
      }
    };
    int k = first;
    for (int j = 0; j <= k; ++j) add(pi * j / k, j == 0 || j == k ? 0.5 : 1.0, j % 2 == 0);
    for (;;) {
      double change = 0.0;
      for (std::size_t m = 0; m < orders; ++m)
        for (int c = 0; c < 4; ++c)
          change = std::max(change, std::fabs(sum[m].s[c] / k - 2.0 * half[m].s[c] / k));
      if (!(change > sky_azimuth_tolerance * std::fabs(sum[0].s[0] / k)) || k >= sky_azimuths_most)
        break;
      // The rule of twice the intervals: its even nodes are this rule's.
      half = sum;
      for (int j = 1; j < 2 * k; j += 2) add(pi * j / (2 * k), 1.0, false);
      k *= 2;
    }
    Array4* o = &out[i * stride];
    for (std::size_t m = 0; m < orders; ++m) o[m] = sum[m] * (1.0 / k);
    o[0].s[0] += emitted;
  });
}

namespace {

// Weight of the source of a refracted beam of in-water cosine mu_t < 0 in a
// water layer (tau_top, tau_bottom), for the down-going view direction mu:
// the integral of the beam's decay exp(-|tau - oitau| / |mu_t|) along the
// view across the layer, seen at its bottom, per unit source. With
// f |mu_t| / (|mu| - |mu_t|) (exp(y) - 1), y = dtau (|mu| - |mu_t|) /
// (|mu| |mu_t|), both factors change sign together, so the weight is not
// negative for any dtau >= 0, also next to the refracted beam where the
// difference of two exponentials would round either way; the difference of
// the cosines is exact there, so the weight joins the limit form smoothly.
// When exp(y) overflows (a very thick layer), the exponents are combined:
// f exp(y) is the attenuation to the layer top times the transmission along
// the view.
double refracted_weight_down(double mu_t, double mu, double tau_top, double tau_bottom,
                             double oitau) {
  const double dtau = tau_bottom - tau_top;
  const double f = std::exp(-std::fabs((tau_bottom - oitau) / mu_t));
  if (std::fabs(mu_t - mu) < coincidence) return f * dtau / std::fabs(mu);
  const double amu = std::fabs(mu);
  const double amt = std::fabs(mu_t);
  const double dmu = amu - amt;  // exact for nearby cosines
  const double y = dtau * dmu / (amu * amt);
  const double r = amt / dmu;
  const double em1 = std::expm1(y);
  double g;
  if (std::isfinite(em1)) {
    g = f * r * em1;
  } else {
    const double ln_top = -std::fabs((tau_top - oitau) / mu_t) - dtau / amu;
    g = r * (std::exp(ln_top) - f);
  }
  if (g < 0.0) fatal_stop("CHK 6");
  return g;
}

// The same for an up-going view direction mu, seen at the layer top.
double refracted_weight_up(double mu_t, double mu, double tau_top, double tau_bottom,
                           double oitau) {
  const double dtau = tau_bottom - tau_top;
  const double a = mu_t / (mu - mu_t);
  const double i0 = std::exp(-std::fabs((tau_top - oitau) / mu_t));
  return -a * i0 * (1.0 - std::exp(dtau / (a * mu)));
}

// D P D l with D = diag(1, 1, -1, -1): the exact phase matrix p (between
// the meridian frames) applied to a Stokes vector l that the solver
// carries, whose U and V are referred the other way round, and the result
// in the solver's orientation again. For a beam without U and V this is
// exact_source.
Array4 solver_oriented(const Matrix44& p, const Array4& l) {
  Array4 t = l;
  t(3) = -t(3);
  t(4) = -t(4);
  Array4 s = p * t;
  s(3) = -s(3);
  s(4) = -s(4);
  return s;
}

// The refracted beam as rays: per node of a rule its direction, its light
// per 4 pi (solver orientation, the node's weight and the whitecaps' cover
// in it) and the first node of every cosine of the rule.
struct BeamRays {
  std::vector<RefractedBeamNode> node;
  std::vector<Array4> l;
  std::vector<std::size_t> first;
  std::size_t cosines() const { return first.empty() ? 0 : first.size() - 1; }
};

BeamRays beam_rays(std::vector<RefractedBeamNode> nodes, const Array4& e_below, double cover) {
  BeamRays r;
  r.node = std::move(nodes);
  r.l.resize(r.node.size());
  for (std::size_t n = 0; n < r.node.size(); ++n) {
    r.l[n] = (r.node[n].k * e_below) * (r.node[n].w * cover / four_pi);
    if (n == 0 || r.node[n].mu != r.node[n - 1].mu) r.first.push_back(n);
  }
  r.first.push_back(r.node.size());
  return r;
}

// Views closer than this to a direction of the beam's core see the forward
// scattering of the water, which varies faster than the core rule resolves.
constexpr double beam_forward_cone = 15.0 * pi / 180.0;

// The smallest angle between the direction (mu, phi) and a ray of r.
double smallest_angle(const BeamRays& r, double mu, double phi) {
  const double s = std::sqrt(1.0 - mu * mu);
  double c = -1.0;
  for (const RefractedBeamNode& n : r.node)
    c = std::max(c, mu * n.mu + s * std::sqrt(1.0 - n.mu * n.mu) * std::cos(phi - n.phi));
  return std::acos(std::min(1.0, c));
}


// The direct beam just below the surface, per pi, normal to the sun's
// direction: attenuated down to the sea surface along the sun's slant path.
Array4 direct_beam_below_surface() {
  using namespace rtutility;
  Array4 e;
  const double att = std::exp(-secant_thetal_prsv(nalyr) * oitau);
  for (int c = 0; c < 4; ++c) e.s[c] = esun[c] * att / pi;
  return e;
}

// The exact single scattering in the water of the direct beam refracted by
// a rough sea, along every output direction, at every ocean layer
// boundary. The refracted beam spreads over the in-water directions that
// the facets reach; each ray of its quadrature is a beam of its own,
// scattered once by the layer's exact phase matrix with the albedo factor
// of the delta-M scaled grid, as the flat sea's single Snell beam is, and
// integrated across each layer along the view with its own decay. Views
// within beam_forward_cone of the beam take its fine rule, the others its
// core rule. The down-going views are marched down to the deepest boundary
// of an ocean detector, the only ones read; below it, and at every boundary
// without a detector below the surface, they keep zero (the exact value at
// the surface itself). e_below is the direct beam's irradiance just below
// the surface, per pi, normal to the sun's direction.
void rough_sea_water_single_scattering(const pmt::CoefficientStore& store, double mu0, int nmu,
                                       int nphi, const double* phi, const double* mu,
                                       const Array4& e_below) {
  using namespace rtutility;
  const PhaseSlotTable table = slot_table(store);
  const double cover = wcflg != 0 ? 1.0 - fwc : 1.0;
  std::vector<RefractedBeamNode> nodes;
  refracted_beam_core_rule(mu0, nodes);
  const BeamRays core = beam_rays(nodes, e_below, cover);
  int deepest = 0;
  for (int d = 1; d <= ndtauo; ++d) deepest = std::max(deepest, indxdeto_sngscat(d));
  // The rule of every view (true: the fine one), and the fine rule when a
  // view takes it.
  std::vector<char> near(static_cast<std::size_t>(nmu) * static_cast<std::size_t>(nphi), 0);
  bool any_near = false;
  for (int j = 1; j <= nphi; ++j)
    for (int k = 1; k <= nmu; ++k) {
      const double u = mu[k - 1];
      if (u == 0.0 || (u < 0.0 && deepest == 0)) continue;
      const bool f = core.node.empty() || smallest_angle(core, u, phi[j - 1]) < beam_forward_cone;
      near[static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(nmu) +
           static_cast<std::size_t>(k - 1)] = f ? 1 : 0;
      any_near = any_near || f;
    }
  BeamRays fine;
  if (any_near) {
    refracted_beam_rule(mu0, nodes);
    fine = beam_rays(nodes, e_below, cover);
  }
  const LayerSlots ws = water_slots(store);
  // Every view is an item: it writes only its own boundaries of lrado_sng.
  const long views = static_cast<long>(nmu) * nphi;
  const double work = static_cast<double>(views) * static_cast<double>(ws.slots.size()) *
                      static_cast<double>(any_near ? fine.node.size() : core.node.size()) * 400.0;
  for_each_item(views, true, work, [&](long item) {
    const int j = static_cast<int>(item / nmu) + 1;
    const int k = static_cast<int>(item % nmu) + 1;
    const double u = mu[k - 1];
    const bool down = u < 0.0;
    if (u == 0.0 || (down && deepest == 0)) return;
    const double ph = phi[j - 1];
    const BeamRays& r = near[static_cast<std::size_t>(item)] != 0 ? fine : core;
    const std::size_t ng = r.cosines();
    // The rays scattered into the view per slot and cosine, summed over the
    // cosine's azimuths.
    std::vector<Array4> source(ws.slots.size() * ng);
    for (std::size_t s = 0; s < ws.slots.size(); ++s)
      for (std::size_t g = 0; g < ng; ++g) {
        Array4 sum;
        for (std::size_t n = r.first[g]; n < r.first[g + 1]; ++n) {
          Matrix44 p;
          phase_matrix_calc(r.node[n].mu, r.node[n].phi, u, ph, ws.slots[s], table, p);
          sum += solver_oriented(p, r.l[n]);
        }
        source[s * ng + g] = sum;
      }
    for (int step = 1; step <= (down ? deepest : nolyr); ++step) {
      const int i = down ? step : nolyr + 1 - step;
      const Pixel& lay = olyr(i);
      const double t = down ? std::exp(-(lay.tau_bottom - lay.tau_top) / std::fabs(u))
                            : std::exp(-std::fabs((lay.tau_bottom - lay.tau_top) / u));
      Array4 next = (down ? lrado_sng(k, i - 1, j) : lrado_sng(k, i, j)) * t;
      // No beam cosine (a beam that reaches no water direction): the source is
      // empty and the loop below adds nothing.
      const Array4* src = source.data() + ws.slot_of[static_cast<std::size_t>(i)] * ng;
      for (std::size_t g = 0; g < ng; ++g) {
        const double mt = r.node[r.first[g]].mu;
        const double w = down ? refracted_weight_down(mt, u, lay.tau_top, lay.tau_bottom, oitau)
                              : refracted_weight_up(mt, u, lay.tau_top, lay.tau_bottom, oitau);
        next += src[g] * (ws.af[static_cast<std::size_t>(i)] * w);
      }
      (down ? lrado_sng(k, i, j) : lrado_sng(k, i - 1, j)) = next;
    }
  });
}

}  // namespace

void rough_sea_upwelling_single_scattering(const pmt::CoefficientStore& store, double mu0, int n,
                                           const double* mu, std::vector<Array4>& out) {
  using namespace rtutility;
  const PhaseSlotTable table = slot_table(store);
  const std::size_t orders = start_components(n, out);
  if (orders == 0) return;
  std::vector<RefractedBeamNode> nodes;
  refracted_beam_core_rule(mu0, nodes);
  const BeamRays r = beam_rays(nodes, direct_beam_below_surface(), wcflg != 0 ? 1.0 - fwc : 1.0);
  const std::size_t ng = r.cosines();
  const LayerSlots ws = water_slots(store);
  // The beam's azimuthal harmonics per cosine of the rule: A_m = sum over
  // its rays of cos(m phi) l, B_m = sum of sin(m phi) l.
  std::vector<Array4> a(ng * orders), b(ng * orders);
  for (std::size_t g = 0; g < ng; ++g)
    for (std::size_t k = r.first[g]; k < r.first[g + 1]; ++k)
      for (std::size_t m = 0; m < orders; ++m) {
        const double x = static_cast<double>(m) * r.node[k].phi;
        a[g * orders + m] += r.l[k] * std::cos(x);
        b[g * orders + m] += r.l[k] * std::sin(x);
      }
  // The view azimuths psi_k = pi k / K, k = 0..K, of the trapezoid rule on
  // [0, pi] for the Fourier components of the phase matrix between the
  // rule's cosine and the view: exact for a series of degree below 2K - m;
  // the backscattering of the refracted beam is smooth in azimuth.
  const int kk = 2 * static_cast<int>(orders);
  std::vector<double> cw(static_cast<std::size_t>(kk + 1)), psi(static_cast<std::size_t>(kk + 1));
  for (int k = 0; k <= kk; ++k) {
    psi[static_cast<std::size_t>(k)] = pi * k / kk;
    cw[static_cast<std::size_t>(k)] = (k == 0 || k == kk ? 0.5 : 1.0) / kk;
  }
  // Elements even in the azimuth (the I, Q and U, V blocks), in the storage
  // order of Matrix44 (column-major).
  auto even = [](int e) { return (e % 4 < 2) == (e / 4 < 2); };
  // Every cosine is an item: it writes only its own components.
  const double work = static_cast<double>(n) * static_cast<double>(ws.slots.size() * ng) *
                      (kk + 1) * (400.0 + 32.0 * static_cast<double>(orders));
  for_each_item(n, true, work, [&](long item) {
    const int i = static_cast<int>(item);
    const double u = mu[i];
    if (!(u > 0.0)) return;
    std::vector<Matrix44> qc(orders), qs(orders);
    std::vector<double> weight(ws.slots.size() * ng);
    // The march's weight of each slot and cosine of the rule: the layer's
    // source weight seen at its top, carried up through the layers above.
    std::fill(weight.begin(), weight.end(), 0.0);
    double above = 1.0;
    for (int l = 1; l <= nolyr; ++l) {
      const Pixel& lay = olyr(l);
      const std::size_t s = ws.slot_of[static_cast<std::size_t>(l)];
      for (std::size_t g = 0; g < ng; ++g)
        weight[s * ng + g] += above * ws.af[static_cast<std::size_t>(l)] *
                              refracted_weight_up(r.node[r.first[g]].mu, u, lay.tau_top,
                                                  lay.tau_bottom, oitau);
      above *= std::exp(-std::fabs((lay.tau_bottom - lay.tau_top) / u));
    }
    Array4* o = &out[static_cast<std::size_t>(i) * orders];
    for (std::size_t s = 0; s < ws.slots.size(); ++s)
      for (std::size_t g = 0; g < ng; ++g) {
        const double w = weight[s * ng + g];
        if (w == 0.0) continue;
        // Q(psi) = D P(mu_g, 0 -> u, psi) D and its cosine and sine
        // components, (1 / 2 pi) times the integral over the circle.
        for (auto& q : qc) q = Matrix44{};
        for (auto& q : qs) q = Matrix44{};
        const double mg = r.node[r.first[g]].mu;
        for (int k = 0; k <= kk; ++k) {
          Matrix44 p;
          phase_matrix_calc(mg, 0.0, u, psi[static_cast<std::size_t>(k)], ws.slots[s], table, p);
          for (int e = 0; e < 16; ++e)
            if ((e % 4 < 2) != (e / 4 < 2)) p.a[e] = -p.a[e];
          for (std::size_t m = 0; m < orders; ++m) {
            const double x = static_cast<double>(m) * psi[static_cast<std::size_t>(k)];
            const double c = cw[static_cast<std::size_t>(k)] * std::cos(x);
            const double sn = cw[static_cast<std::size_t>(k)] * std::sin(x);
            for (int e = 0; e < 16; ++e) {
              if (even(e))
                qc[m].a[e] += c * p.a[e];
              else
                qs[m].a[e] += sn * p.a[e];
            }
          }
        }
        // sum over the rays of Q(phi - phi_n) l_n: with Q = Qc_0 + 2 sum
        // (Qc_m cos m psi + Qs_m sin m psi), the field's cosine part is
        // Qc_m A_m - Qs_m B_m and its sine part Qc_m B_m + Qs_m A_m, per
        // component c_m of the solver's series (I, Q on the cosines, U, V
        // on the sines).
        for (std::size_t m = 0; m < orders; ++m) {
          const Array4& am = a[g * orders + m];
          const Array4& bm = b[g * orders + m];
          const Array4 cpart = qc[m] * am - qs[m] * bm;
          const Array4 spart = qc[m] * bm + qs[m] * am;
          Array4 c{{cpart.s[0], cpart.s[1], spart.s[2], spart.s[3]}};
          o[m] += c * w;
        }
      }
  });
}

void sngl_scat_crrct_ocean(const pmt::CoefficientStore& store, double mu0, int nmu, int nphi,
                           const double* phi, const double* mu) {
  using namespace rtutility;
  const PhaseSlotTable table = slot_table(store);
  if (ocean == 0 || ocean_no_tran != 0)
    fatal_stop("CALLING OCEAN CORRECTION WITHOUT OCEAN CONFIG");
  const bool flat = flato != 0;

  lrado_sng.fill(Array4{});

  // The direct beam just below the surface, per pi.
  const Array4 e_below = direct_beam_below_surface();
  if (flat) {
    // A flat sea refracts the beam into the single Snell direction.
    Matrix44 tf;
    frsnl_t2(nwre, nwim, pi - std::acos(mu0), tf);
    const double mu_t = xjso(1);
    const double spread = 0.25 * std::fabs(mu0 / mu_t);
    const Array4 et = spread * (tf * e_below);
    for (int j = 1; j <= nphi; ++j) {
      const double ph = phi[j - 1];
      for (int k = 1; k <= nmu; ++k) {
        const double u = mu[k - 1];
        if (u == 0.0) continue;
        if (u < 0.0) {
          for (int i = 1; i <= nolyr; ++i) {
            const Pixel& lay = olyr(i);
            const double dtau = lay.tau_bottom - lay.tau_top;
            const double t = std::exp(-dtau / std::fabs(u));
            Array4 next = lrado_sng(k, i - 1, j) * t;
            if (nquadso > 1) fatal_stop("SINGLE SCATTERING CHECK POINT 5");
            const double af = albedo_factor(lbdo_o_prsv(i), store.ftrunc(lay.ipt));
            const Array4 s = exact_source(scaled_phase_matrix(table, mu_t, u, ph, lay.ipt, af), et);
            const double g = refracted_weight_down(mu_t, u, lay.tau_top, lay.tau_bottom, oitau);
            for (int c = 0; c < 4; ++c) next.s[c] += s.s[c] * g;
            lrado_sng(k, i, j) = next;
          }
        } else {
          for (int i = nolyr; i >= 1; --i) {
            const Pixel& lay = olyr(i);
            const double dtau = lay.tau_bottom - lay.tau_top;
            const double t = std::exp(-std::fabs(dtau / u));
            Array4 next = lrado_sng(k, i, j) * t;
            const double af = albedo_factor(lbdo_o_prsv(i), store.ftrunc(lay.ipt));
            const Array4 s = exact_source(scaled_phase_matrix(table, mu_t, u, ph, lay.ipt, af), et);
            const double g = refracted_weight_up(mu_t, u, lay.tau_top, lay.tau_bottom, oitau);
            for (int c = 0; c < 4; ++c) next.s[c] += s.s[c] * g;
            lrado_sng(k, i - 1, j) = next;
          }
        }
      }
    }
  } else {
    // A rough sea spreads it over the directions its facets reach.
    rough_sea_water_single_scattering(store, mu0, nmu, nphi, phi, mu, e_below);
  }

  // The first order of the inelastic sources, at the ocean detector
  // boundaries.
  if (raman_source_flag != 0 || fluorescence_source_flag != 0)
    add_stream_field(lspmno_inelastic_sng, 2, nquado, xjo.data(), 2, ndtauo, indxdeto,
                     indxdeto_sngscat, nmu, mu, nphi, phi, lrado_sng, nullptr);
}

}  // namespace vrt
