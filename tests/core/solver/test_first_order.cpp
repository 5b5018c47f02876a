// The first order of scattering and the inelastic source of the water.
//
// The fixtures are small columns built directly in the solver state: a few
// streams, one to three layers of a few sub-layers, phase-matrix components
// and surface matrices chosen by the test. The expected fields come from the
// radiative transfer equation itself: along a stream of cosine mu the
// radiance at depth tau is the integral of the source s(t) attenuated by
// exp(-|tau - t|/|mu|) over the part of the column the stream has crossed,
// evaluated here in closed form for sources of the form C exp(-kappa t).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "solver/first_order.hpp"
#include "foundation/numutil.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "state/rtutility.hpp"
#include "state/save_ocean_mod.hpp"
#include "surface/sea_emissivity.hpp"
#include "foundation/slant_planck.hpp"
#include "surface/snow_brdf.hpp"
#include "solver/source_integration.hpp"
#include "foundation/stokes_fresnel.hpp"
#include "test_support.hpp"

using namespace vrt;
namespace rt = rtutility;

namespace {

constexpr double pi = 3.141592653589793;

// ------------------------------------------------------------ closed forms

// expm1(r L) / r, the integral of exp(r t) over [0, L].
double phi(double r, double len) { return r == 0.0 ? len : std::expm1(r * len) / r; }

// Radiance at depth tau along the stream mu (mu < 0 down, mu > 0 up) from a
// source exp(-kappa t) filling [a, b]: only the part of [a, b] the stream
// has already crossed contributes.
double slab(double mu, double tau, double a, double b, double kappa) {
  const double am = std::fabs(mu);
  if (mu < 0.0) {
    if (tau <= a) return 0.0;
    const double x1 = a, x2 = std::min(b, tau);
    return std::exp(-kappa * x1 - (tau - x1) / am) * phi(1.0 / am - kappa, x2 - x1) / am;
  }
  if (tau >= b) return 0.0;
  const double x1 = std::max(a, tau), x2 = b;
  return std::exp(-kappa * x1 - (x1 - tau) / am) * phi(-(kappa + 1.0 / am), x2 - x1) / am;
}

Array4 mat_vec(const Matrix44& p, const Array4& v) {
  Array4 r;
  for (int i = 1; i <= 4; ++i)
    for (int c = 1; c <= 4; ++c) r(i) += p(i, c) * v(c);
  return r;
}

// Fresnel reflection and transmission matrices of a plane interface from a
// medium of index 1 into one of real index n (from below: 1/n), angle of
// incidence theta; transmission in energy (with n cos(theta_t)/cos(theta)).
struct Fresnel {
  Matrix44 r, t;
};
Fresnel fresnel(double n, double theta) {
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  Fresnel f;
  if (s / n > 1.0) {
    f.r(1, 1) = f.r(2, 2) = f.r(3, 3) = f.r(4, 4) = 1.0;
    return f;
  }
  const double ct = std::sqrt(1.0 - s * s / (n * n));
  const double rs = (c - n * ct) / (c + n * ct);
  const double rp = (n * c - ct) / (n * c + ct);
  f.r(1, 1) = f.r(2, 2) = (rp * rp + rs * rs) / 2.0;
  f.r(1, 2) = f.r(2, 1) = (rp * rp - rs * rs) / 2.0;
  f.r(3, 3) = f.r(4, 4) = rs * rp;
  const double ts = 2.0 * c / (c + n * ct);
  const double tp = 2.0 * c / (n * c + ct);
  const double k = n * ct / c;
  f.t(1, 1) = f.t(2, 2) = k * (tp * tp + ts * ts) / 2.0;
  f.t(1, 2) = f.t(2, 1) = k * (tp * tp - ts * ts) / 2.0;
  f.t(3, 3) = f.t(4, 4) = k * ts * tp;
  return f;
}

// ------------------------------------------------------------------ scenes

struct Layer {
  double thickness;
  int nsub;
  double ssa;
  int slot;
  double planck = 0.0;
};

enum class Bottom { black, lambertian, brdf, flat_sea, rough_sea };

struct Scene {
  double mu0 = -0.6;
  std::vector<double> xa;  // atmosphere streams, -1 .. 1; Gauss streams when empty
  int gauss_half = 3;
  std::vector<Layer> air{{0.5, 10, 1.0, 1}};
  int nslot = 2;
  int maxm = 2;
  std::array<double, 4> sun{pi, 0.0, 0.0, 0.0};
  Bottom bottom = Bottom::black;
  std::vector<Layer> sea;  // water layers below a sea surface
  int cone = 1;            // water streams per hemisphere inside the critical cone
  double nwre = 1.34;
  std::vector<double> xso, wso;  // in-water sun directions of a rough sea
  double wavelength = 0.55;
};

// A deterministic, fully populated matrix (every element non-zero, mixed
// signs) for one (kind, stream, stream, slot, order).
Matrix44 pattern(int kind, int i, int j, int p, int m) {
  Matrix44 a;
  for (int e = 0; e < 16; ++e) {
    const double x = std::sin(1.7 * kind + 0.91 * i + 0.37 * j + 2.3 * p + 1.13 * m + 0.61 * e);
    a.a[e] = 0.2 * x + (e == 0 ? 1.0 : 0.0);
  }
  return a;
}

Matrix44 isotropic_m0() {
  Matrix44 a;
  a(1, 1) = 1.0;
  return a;
}

int level_count(const std::vector<Layer>& layers) {
  int n = 1;
  for (const Layer& l : layers) n += l.nsub;
  return n;
}

// Numbers the levels of one medium from `first`, creates the layer records
// and fills the optical depth of every level from `tau_first`.
void place_layers(FArray<Pixel, 1>& lyr, const std::vector<Layer>& layers, int first,
                  double tau_first) {
  const int n = static_cast<int>(layers.size());
  lyr.allocate(Dim(n));
  int level = first;
  for (int k = 1; k <= n; ++k) {
    Pixel& p = lyr(k);
    const Layer& l = layers[k - 1];
    p.ipt = l.slot;
    p.nsub = l.nsub;
    p.first_level = level;
    level += l.nsub;
    p.last_level = k == n ? level : level - 1;
    p.dtau = l.thickness / l.nsub;
    p.ssa = l.ssa;
  }
  rt::tau(first) = tau_first;
  for (int k = 1; k <= n; ++k) {
    Pixel& p = lyr(k);
    p.tau_top = rt::tau(p.first_level);
    const int bottom = p.first_level + p.nsub;
    for (int j = p.first_level + 1; j <= bottom; ++j) rt::tau(j) = rt::tau(j - 1) + p.dtau;
    p.tau_bottom = rt::tau(bottom);
  }
}

// The transmission tables of one medium's streams and levels.
void fill_tables(const FArray<double, 1>& x, int n, int k0, int k1, FArray<double, 2>& dtdw,
                 FArray<double, 2>& edw, FArray<double, 2>& dtup, FArray<double, 2>& eup) {
  for (auto* a : {&dtdw, &edw, &dtup, &eup}) a->allocate(Dim(k0, k1), Dim(n));
  for (int i = 1; i <= n; ++i) {
    const double mu = std::fabs(x(i));
    for (int k = k0 + 1; k <= k1; ++k) {
      dtdw(k, i) = 0.5 * (rt::tau(k) - rt::tau(k - 1)) / mu;
      edw(k, i) = std::exp(-(rt::tau(k) - rt::tau(k - 1)) / mu);
    }
    for (int k = k1 - 1; k >= k0; --k) {
      dtup(k, i) = 0.5 * std::fabs(rt::tau(k + 1) - rt::tau(k)) / mu;
      eup(k, i) = std::exp(-std::fabs(rt::tau(k + 1) - rt::tau(k)) / mu);
    }
  }
}

void reset_all() {
  rt::reset();
  snowbrdf::reset();
  rosslibrdf::reset();
  save_ocean_mod::reset();
}

int la() { return rt::alyr(rt::nalyr).last_level; }
int fo() { return rt::olyr(1).first_level; }

// Builds the solver state of the scene; every phase-matrix component and
// surface matrix starts at zero.
void build(const Scene& scene, phase_matrix_truncation::CoefficientStore& store) {
  store = phase_matrix_truncation::CoefficientStore{};
  reset_all();
  // A sea surface always has water below it (the scene set-up rejects a
  // sea surface without water layers).
  Scene sc = scene;
  if ((sc.bottom == Bottom::flat_sea || sc.bottom == Bottom::rough_sea) && sc.sea.empty())
    sc.sea = {{0.5, 4, 0.8, 1}};
  if (sc.bottom == Bottom::rough_sea && sc.xso.empty()) {
    sc.xso = {-0.95, -0.85};
    sc.wso = {0.6, 0.4};
  }
  std::vector<double> xa = sc.xa, wa;
  if (xa.empty()) {
    const int n = sc.gauss_half;
    std::vector<double> x(n), w(n);
    gauss_legendre(0.0, 1.0, x.data(), w.data(), n);
    xa.push_back(-1.0);
    wa.push_back(0.0);
    for (int j = n - 1; j >= 0; --j) {
      xa.push_back(-x[j]);
      wa.push_back(w[j]);
    }
    for (int j = 0; j < n; ++j) {
      xa.push_back(x[j]);
      wa.push_back(w[j]);
    }
    xa.push_back(1.0);
    wa.push_back(0.0);
  } else {
    // Explicit streams: weights of a trapezoid-like rule, 0 on the verticals.
    for (std::size_t i = 0; i < xa.size(); ++i)
      wa.push_back(i == 0 || i + 1 == xa.size() ? 0.0 : 2.0 / static_cast<double>(xa.size() - 2));
  }
  const int na = static_cast<int>(xa.size());
  rt::nquada = na;
  rt::nqdad2 = na / 2;
  rt::xja.allocate(Dim(na));
  rt::wta.allocate(Dim(na));
  for (int i = 1; i <= na; ++i) {
    rt::xja(i) = xa[i - 1];
    rt::wta(i) = wa[i - 1];
  }
  for (int c = 0; c < 4; ++c) rt::esun[c] = sc.sun[c];

  const bool sea_surface = sc.bottom == Bottom::flat_sea || sc.bottom == Bottom::rough_sea;
  const bool water = sea_surface && !sc.sea.empty();
  const int nla = static_cast<int>(sc.air.size());
  const int la_ = level_count(sc.air);
  const int nt = water ? la_ + level_count(sc.sea) : la_;
  rt::nalyr = nla;
  rt::nttau = nt;
  rt::tau.allocate(Dim(nt));
  rt::tau_prsv.allocate(Dim(nt));
  place_layers(rt::alyr, sc.air, 1, 0.0);
  for (int k = 1; k <= nla; ++k) rt::alyr(k).wavelength = sc.wavelength;
  rt::totaltau = rt::tau(la_);
  if (sea_surface) {
    rt::ocean = 1;
    rt::flato = sc.bottom == Bottom::flat_sea ? 1 : 0;
    rt::nwre = sc.nwre;
    rt::nwim = 0.0;
    rt::oitau = rt::tau(la_) + 1e-12;
    rt::oitau_prsv = rt::oitau;
  }
  if (sc.bottom == Bottom::lambertian || sc.bottom == Bottom::black) {
    rt::lamb = 1;
    rt::glbdo = sc.bottom == Bottom::lambertian ? 0.3 : 0.0;
  }
  if (sc.bottom == Bottom::brdf) rt::pbrdf = 1;

  const int na2 = rt::nqdad2;
  const int p = sc.nslot;
  const int mm = sc.maxm;
  rt::maxmord = mm;
  rt::secant_thetal.allocate(Dim(la_));
  rt::secant_thetal_prsv.allocate(Dim(0, nla));
  for (int j = 1; j <= la_; ++j) rt::secant_thetal(j) = 1.0 / std::fabs(sc.mu0);
  for (int k = 0; k <= nla; ++k) rt::secant_thetal_prsv(k) = 1.0 / std::fabs(sc.mu0);
  rt::bt_planck.allocate(Dim(nla));
  for (int k = 1; k <= nla; ++k) rt::bt_planck(k) = sc.air[k - 1].planck;
  fill_tables(rt::xja, na, 1, la_, rt::dtaumuadw, rt::exptauadw, rt::dtaumuaup, rt::exptauaup);
  rt::spma.allocate(Dim(na), Dim(p), Dim(0, mm));
  rt::pma.allocate(Dim(na), Dim(na), Dim(p), Dim(0, mm));
  if (sc.bottom == Bottom::flat_sea) rt::srpma.allocate(Dim(na), Dim(p), Dim(0, mm));
  if (sc.bottom == Bottom::brdf || sc.bottom == Bottom::rough_sea)
    rt::sfres_refla.allocate(Dim(na2 + 1, na), Dim(0, mm));
  for (auto* a : {&rt::lspmna, &rt::lspmna_sng, &rt::lspa_sng_ro})
    a->allocate(Dim(na), Dim(la_), Dim(0, mm));
  store.ftrunc.allocate(Dim(p));

  if (!water) {
    rt::tau_prsv.fill(0.0);
    for (int j = 1; j <= nt; ++j) rt::tau_prsv(j) = rt::tau(j);
    return;
  }

  // Water streams: the refracted images of the down-going atmosphere
  // streams, then Gauss streams inside the cone of total internal
  // reflection, mirrored for the up-going half.
  const double n = sc.nwre;
  const int d = 2 * sc.cone;
  const int no = na + d;
  const int no2 = no / 2;
  rt::nquado = no;
  rt::nqdod2 = no2;
  rt::nquaddif = d;
  rt::xjo.allocate(Dim(no));
  rt::wto.allocate(Dim(no));
  for (int i = 1; i <= na2; ++i) {
    const double th = pi - std::acos(rt::xja(i));
    const double muo = std::cos(std::asin(std::sin(th) / n));
    rt::xjo(i) = -muo;
    rt::wto(i) = std::fabs(rt::xja(i) / muo) * rt::wta(i) / n / n;
  }
  const double muc = std::cos(std::asin(1.0 / n));
  std::vector<double> gx(sc.cone), gw(sc.cone);
  gauss_legendre(-muc, 0.0, gx.data(), gw.data(), sc.cone);
  for (int j = 0; j < sc.cone; ++j) {
    rt::xjo(na2 + 1 + j) = gx[j];
    rt::wto(na2 + 1 + j) = gw[j];
  }
  for (int i = no2 + 1; i <= no; ++i) {
    rt::xjo(i) = -rt::xjo(no + 1 - i);
    rt::wto(i) = rt::wto(no + 1 - i);
  }
  const int nlo = static_cast<int>(sc.sea.size());
  rt::nolyr = nlo;
  place_layers(rt::olyr, sc.sea, la_ + 1, rt::oitau + 1e-12);
  for (int k = 1; k <= nlo; ++k) rt::olyr(k).wavelength = sc.wavelength;
  rt::totaltau = rt::tau(nt);
  for (int j = 1; j <= nt; ++j) rt::tau_prsv(j) = rt::tau(j);
  rt::lbdo_o_prsv.allocate(Dim(nlo));
  for (int k = 1; k <= nlo; ++k) rt::lbdo_o_prsv(k) = sc.sea[k - 1].ssa;
  fill_tables(rt::xjo, no, la_ + 1, nt, rt::dtaumuodw, rt::exptauodw, rt::dtaumuoup, rt::exptauoup);

  // In-water directions of the direct beam.
  if (sc.bottom == Bottom::flat_sea) {
    rt::nquadso = 1;
    rt::xjso.allocate(Dim(1));
    rt::wtso.allocate(Dim(1));
    rt::xjso(1) = -std::sqrt(1.0 - (1.0 - sc.mu0 * sc.mu0) / (n * n));
    rt::wtso(1) = 1.0;
  } else {
    const int nso = static_cast<int>(sc.xso.size());
    rt::nquadso = nso;
    rt::xjso.allocate(Dim(nso));
    rt::wtso.allocate(Dim(nso));
    for (int s = 1; s <= nso; ++s) {
      rt::xjso(s) = sc.xso[s - 1];
      rt::wtso(s) = sc.wso[s - 1];
    }
    rt::sfres_trana.allocate(Dim(nso), Dim(0, mm));
  }
  rt::spmo.allocate(Dim(rt::nquadso), Dim(no), Dim(p), Dim(0, mm));
  for (auto* a : {&rt::lspmno, &rt::lspmno_sng, &rt::sourcefo})
    a->allocate(Dim(no), Dim(la_ + 1, nt), Dim(0, mm));
  rt::srcfop.allocate(Dim(no), Dim(nlo), Dim(0, mm));
}

// Fills every phase-matrix component of the scene with the pattern, or with
// the isotropic unpolarised phase function (order 0 only).
void fill_phase(const phase_matrix_truncation::CoefficientStore& store, bool isotropic) {
  const int p = store.ftrunc.extent(1);
  for (int m = 0; m <= rt::maxmord; ++m)
    for (int s = 1; s <= p; ++s)
      for (int i = 1; i <= rt::nquada; ++i) {
        rt::spma(i, s, m) =
            isotropic ? (m == 0 ? isotropic_m0() : Matrix44{}) : pattern(1, i, 0, s, m);
        if (rt::srpma.allocated())
          rt::srpma(i, s, m) =
              isotropic ? (m == 0 ? isotropic_m0() : Matrix44{}) : pattern(2, i, 0, s, m);
        for (int q = 1; q <= rt::nquada; ++q)
          rt::pma(i, q, s, m) =
              isotropic ? (m == 0 ? isotropic_m0() : Matrix44{}) : pattern(3, i, q, s, m);
      }
  if (rt::spmo.allocated())
    for (int m = 0; m <= rt::maxmord; ++m)
      for (int s = 1; s <= p; ++s)
        for (int i = 1; i <= rt::nquado; ++i)
          for (int d = 1; d <= rt::nquadso; ++d)
            rt::spmo(d, i, s, m) =
                isotropic ? (m == 0 ? isotropic_m0() : Matrix44{}) : pattern(4, d, i, s, m);
  if (rt::sfres_refla.allocated())
    for (int m = 0; m <= rt::maxmord; ++m)
      for (int q = rt::nqdad2 + 1; q <= rt::nquada; ++q)
        rt::sfres_refla(q, m) = pattern(5, q, 0, 0, m);
  if (rt::sfres_trana.allocated())
    for (int m = 0; m <= rt::maxmord; ++m)
      for (int s = 1; s <= rt::nquadso; ++s) rt::sfres_trana(s, m) = pattern(6, s, 0, 0, m);
}

Array4 sun() {
  Array4 f;
  for (int c = 0; c < 4; ++c) f.s[c] = rt::esun[c];
  return f;
}

// Optical depths of the boundaries of the layers of one medium; the last
// entry is the bottom of the medium.
std::vector<double> boundaries(const FArray<Pixel, 1>& lyr, int n) {
  std::vector<double> b;
  for (int k = 1; k <= n; ++k) b.push_back(rt::tau(lyr(k).first_level));
  b.push_back(rt::tau(lyr(n).last_level));
  return b;
}

// A field over (stream, level) of one medium and one Fourier order.
struct Field {
  int n = 0, j0 = 0, j1 = 0;
  std::vector<Array4> v;
  Field(int n_, int j0_, int j1_) : n(n_), j0(j0_), j1(j1_), v(n_ * (j1_ - j0_ + 1)) {}
  Array4& at(int i, int j) { return v[(i - 1) + n * (j - j0)]; }
};

Field atmos_field() { return Field(rt::nquada, 1, la()); }
Field ocean_field() { return Field(rt::nquado, fo(), rt::nttau); }

// Adds to f, for every stream and level of the atmosphere, the radiance of
// the source coefficient(i, layer) exp(-kappa t) spread over every layer.
void add_atmos_source(Field& f, const std::function<Array4(int, int)>& coefficient, double kappa) {
  const auto b = boundaries(rt::alyr, rt::nalyr);
  for (int i = 1; i <= rt::nquada; ++i)
    for (int k = 1; k <= rt::nalyr; ++k) {
      const Array4 c = coefficient(i, k);
      for (int j = 1; j <= la(); ++j)
        f.at(i, j) += c * slab(rt::xja(i), rt::tau(j), b[k - 1], b[k], kappa);
    }
}

void add_ocean_source(Field& f, const std::function<Array4(int, int)>& coefficient, double kappa) {
  const auto b = boundaries(rt::olyr, rt::nolyr);
  for (int i = 1; i <= rt::nquado; ++i)
    for (int k = 1; k <= rt::nolyr; ++k) {
      const Array4 c = coefficient(i, k);
      for (int j = fo(); j <= rt::nttau; ++j)
        f.at(i, j) += c * slab(rt::xjo(i), rt::tau(j), b[k - 1], b[k], kappa);
    }
}

// The direct beam, exp(-t/|mu0|) F, scattered once in the atmosphere.
Field expected_direct(int m, double mu0) {
  Field f = atmos_field();
  const Array4 F = sun();
  add_atmos_source(
      f,
      [&](int i, int k) {
        const Pixel& l = rt::alyr(k);
        return mat_vec(rt::spma(i, l.ipt, m), F) * (l.ssa / (4.0 * pi));
      },
      1.0 / std::fabs(mu0));
  return f;
}

// Emission of the layers, the cosmic background at the top and the bottom
// emission e_i B_s (and eq_i B_s in Q) at the ground.
Field expected_thermal(const std::vector<double>& ei, const std::vector<double>& eq) {
  Field f = atmos_field();
  add_atmos_source(
      f,
      [&](int, int k) {
        Array4 c;
        c.I() = (1.0 - rt::alyr(k).ssa) * rt::bt_planck(k);
        return c;
      },
      0.0);
  const double bottom = rt::tau(la());
  for (int i = 1; i <= rt::nquada; ++i)
    for (int j = 1; j <= la(); ++j) {
      const double mu = rt::xja(i);
      if (mu < 0.0) {
        f.at(i, j).I() += rt::cmb_rad * std::exp(-rt::tau(j) / std::fabs(mu));
      } else {
        const double t = std::exp(-(bottom - rt::tau(j)) / mu);
        f.at(i, j).I() += ei[i - 1] * rt::surface_rad * t;
        f.at(i, j).Q() += eq[i - 1] * rt::surface_rad * t;
      }
    }
  return f;
}

// Largest magnitude of any element.
double scale_of(Field& f) {
  double s = 0.0;
  for (const Array4& a : f.v)
    for (double x : a.s) s = std::max(s, std::fabs(x));
  return s;
}

// Every element of the solver field (stream, level, m) against the expected
// one, within tol times the largest expected magnitude.
void expect_field(const FArray<Array4, 3>& got, int m, Field& want, double tol,
                  const std::string& what) {
  const double s = std::max(scale_of(want), 1e-300);
  int bad = 0;
  for (int i = 1; i <= want.n; ++i)
    for (int j = want.j0; j <= want.j1; ++j)
      for (int c = 1; c <= 4; ++c) {
        const double g = got(i, j, m)(c), w = want.at(i, j)(c);
        if (!(std::fabs(g - w) <= tol * s) && bad++ < 5)
          ADD_FAILURE() << what << ": stream " << i << " level " << j << " component " << c << " m "
                        << m << ": got " << g << ", expected " << w << " (scale " << s << ")";
      }
}

void expect_zero(const FArray<Array4, 3>& got, int m, int n, int j0, int j1,
                 const std::string& what) {
  int bad = 0;
  for (int i = 1; i <= n; ++i)
    for (int j = j0; j <= j1; ++j)
      for (int c = 1; c <= 4; ++c)
        if (got(i, j, m)(c) != 0.0 && bad++ < 5)
          ADD_FAILURE() << what << ": stream " << i << " level " << j << " component " << c
                        << " is " << got(i, j, m)(c);
}

class FirstOrder : public ::testing::Test {
 protected:
  void TearDown() override { reset_all(); }
  // The expansion coefficients of the scene.
  phase_matrix_truncation::CoefficientStore store;
};

// -------------------------------------------------- direct beam, land

struct DirectCase {
  const char* name;
  std::vector<Layer> air;
  double mu0;
  bool isotropic;
  std::array<double, 4> sun;
};

TEST_F(FirstOrder, DirectBeamOverBlackGroundMatchesClosedForm) {
  const std::array<double, 4> unpol{pi, 0.0, 0.0, 0.0};
  const std::array<double, 4> pol{2.0, 0.3, -0.4, 0.1};
  const std::vector<DirectCase> cases = {
      {"isotropic conservative thin", {{0.1, 2, 1.0, 1}}, -0.6, true, unpol},
      {"isotropic conservative thick", {{2.0, 40, 1.0, 1}}, -0.6, true, unpol},
      {"isotropic absorbing", {{1.0, 20, 0.35, 1}}, -0.25, true, unpol},
      {"black layer", {{1.0, 4, 0.0, 1}}, -0.8, true, unpol},
      {"polarising slot, polarised sun", {{0.5, 10, 0.9, 2}}, -0.6, false, pol},
      {"grazing sun", {{0.3, 6, 0.8, 2}}, -0.08, false, unpol},
      // Layers of different albedo and phase matrix: every sub-layer must
      // scatter with the optics of its own layer.
      {"three layers", {{0.2, 4, 0.95, 1}, {0.3, 2, 0.4, 2}, {0.6, 6, 1.0, 1}}, -0.45, false, pol},
      {"three layers, isotropic",
       {{0.1, 2, 1.0, 1}, {0.2, 4, 0.1, 1}, {0.4, 2, 0.7, 1}},
       -0.7,
       true,
       unpol},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Scene sc;
    sc.air = tc.air;
    sc.mu0 = tc.mu0;
    sc.sun = tc.sun;
    sc.gauss_half = 4;
    build(sc, store);
    fill_phase(store, tc.isotropic);
    for (int m = 0; m <= rt::maxmord; ++m) {
      single_scattering(m, tc.mu0);
      Field want = expected_direct(m, tc.mu0);
      expect_field(rt::lspmna, m, want, 1e-12, "lspmna");
      expect_field(rt::lspmna_sng, m, want, 1e-12, "lspmna_sng");
      expect_zero(rt::lspa_sng_ro, m, rt::nquada, 1, la(), "lspa_sng_ro");
    }
  }
}

TEST_F(FirstOrder, UnpolarisedIsotropicBeamOfConservativeLayerAtTheBoundaries) {
  // One homogeneous conservative layer of optical depth T: the up-going
  // radiance at the top is (w F/(4 pi)) mu0/(mu0 + mu) (1 - exp(-T (1/mu0 +
  // 1/mu))) and the down-going one at the bottom (w F/(4 pi)) mu0/(mu0 - mu)
  // (exp(-T/mu0) - exp(-T/mu)) (cosines as magnitudes).
  Scene sc;
  sc.air = {{1.0, 20, 1.0, 1}};
  sc.mu0 = -0.6;
  sc.gauss_half = 4;
  build(sc, store);
  fill_phase(store, true);
  single_scattering(0, sc.mu0);
  const double T = 1.0, m0 = 0.6, f = pi / (4.0 * pi);
  for (int i = 1; i <= rt::nquada; ++i) {
    const double mu = std::fabs(rt::xja(i));
    if (rt::xja(i) > 0.0) {
      const double top = f * m0 / (m0 + mu) * (1.0 - std::exp(-T * (1.0 / m0 + 1.0 / mu)));
      EXPECT_NEAR(rt::lspmna(i, 1, 0).I(), top, 1e-13) << "stream " << i;
    } else {
      const double bot = f * m0 / (m0 - mu) * (std::exp(-T / m0) - std::exp(-T / mu));
      EXPECT_NEAR(rt::lspmna(i, la(), 0).I(), bot, 1e-13) << "stream " << i;
    }
    for (int j = 1; j <= la(); ++j) {
      EXPECT_EQ(rt::lspmna(i, j, 0).Q(), 0.0);
      EXPECT_EQ(rt::lspmna(i, j, 0).U(), 0.0);
      EXPECT_EQ(rt::lspmna(i, j, 0).V(), 0.0);
    }
  }
}

TEST_F(FirstOrder, HigherFourierOrdersCarryNoEmissionAndZeroBoundaryValues) {
  Scene sc;
  sc.air = {{0.4, 4, 0.6, 2, 7.0}, {0.4, 4, 0.2, 1, 9.0}};
  build(sc, store);
  rt::cmb_rad = 0.5;
  rt::surface_rad = 11.0;
  rt::surface_emissivity = 0.9;
  // With no scattering at m > 0 the field of those orders is exactly zero.
  for (int m = 1; m <= rt::maxmord; ++m) {
    single_scattering(m, sc.mu0);
    expect_zero(rt::lspmna, m, rt::nquada, 1, la(), "m > 0, no scattering");
  }
  fill_phase(store, false);
  for (int m = 1; m <= rt::maxmord; ++m) {
    single_scattering(m, sc.mu0);
    Field want = expected_direct(m, sc.mu0);
    expect_field(rt::lspmna, m, want, 1e-12, "m > 0");
    for (int i = 1; i <= rt::nqdad2; ++i) EXPECT_EQ(rt::lspmna(i, 1, m).I(), 0.0);
    for (int i = rt::nqdad2 + 1; i <= rt::nquada; ++i) EXPECT_EQ(rt::lspmna(i, la(), m).I(), 0.0);
  }
}

TEST_F(FirstOrder, LambertianBottomReflectsNothingInTheFirstOrder) {
  Scene sc;
  sc.bottom = Bottom::lambertian;
  sc.air = {{0.5, 10, 0.9, 2}};
  build(sc, store);
  fill_phase(store, false);
  for (int m = 0; m <= rt::maxmord; ++m) {
    single_scattering(m, sc.mu0);
    expect_zero(rt::lspa_sng_ro, m, rt::nquada, 1, la(), "lspa_sng_ro");
    for (int i = 1; i <= rt::nquada; ++i)
      for (int j = 1; j <= la(); ++j)
        for (int c = 1; c <= 4; ++c) EXPECT_EQ(rt::lspmna(i, j, m)(c), rt::lspmna_sng(i, j, m)(c));
  }
}

// --------------------------------------------------------- coincidences

// The field of the scene at mu0 against the mean of the fields at mu0 - h
// and mu0 + h, which agrees with it to second order in h.
struct Snapshot {
  std::vector<Array4> direct, reflected, water;
};
Snapshot run_at(phase_matrix_truncation::CoefficientStore& store, Scene sc, double mu0, int m) {
  sc.mu0 = mu0;
  build(sc, store);
  fill_phase(store, false);
  single_scattering(m, mu0);
  Snapshot s;
  for (int i = 1; i <= rt::nquada; ++i)
    for (int j = 1; j <= la(); ++j) {
      s.direct.push_back(rt::lspmna_sng(i, j, m));
      s.reflected.push_back(rt::lspa_sng_ro(i, j, m));
    }
  if (rt::lspmno.allocated())
    for (int i = 1; i <= rt::nquado; ++i)
      for (int j = fo(); j <= rt::nttau; ++j) s.water.push_back(rt::lspmno(i, j, m));
  return s;
}

void expect_midpoint(const std::vector<Array4>& at, const std::vector<Array4>& lo,
                     const std::vector<Array4>& hi, double tol, const std::string& what) {
  ASSERT_EQ(at.size(), lo.size());
  double s = 0.0;
  for (const Array4& a : at)
    for (double x : a.s) s = std::max(s, std::fabs(x));
  ASSERT_GT(s, 0.0) << what;
  for (std::size_t e = 0; e < at.size(); ++e)
    for (int c = 0; c < 4; ++c)
      EXPECT_NEAR(at[e].s[c], 0.5 * (lo[e].s[c] + hi[e].s[c]), tol * s) << what << " element " << e;
}

TEST_F(FirstOrder, CoincidentDirectionsAgreeWithTheGeneralFormJustOffThem) {
  // A flat sea with water: mu0 = -0.6 equals a down-going atmosphere stream,
  // its mirror 0.6 an up-going one (opposite the specular beam), and the
  // refracted sun the water image of that stream.
  Scene sc;
  sc.xa = {-1.0, -0.9, -0.6, -0.25, 0.25, 0.6, 0.9, 1.0};
  sc.air = {{0.3, 6, 0.9, 1}, {0.2, 2, 0.7, 2}};
  sc.bottom = Bottom::flat_sea;
  sc.sea = {{0.4, 4, 0.8, 2}};
  sc.maxm = 1;
  build(sc, store);
  ASSERT_LT(std::fabs(rt::xjso(1) - rt::xjo(3)), 1e-12) << "the refracted sun is a water stream";
  const double h = 1e-5;
  for (int m = 0; m <= 1; ++m) {
    SCOPED_TRACE("m = " + std::to_string(m));
    const Snapshot at = run_at(store, sc, -0.6, m);
    const Snapshot lo = run_at(store, sc, -0.6 - h, m);
    const Snapshot hi = run_at(store, sc, -0.6 + h, m);
    expect_midpoint(at.direct, lo.direct, hi.direct, 1e-8, "direct beam");
    expect_midpoint(at.reflected, lo.reflected, hi.reflected, 1e-8, "specular beam");
    expect_midpoint(at.water, lo.water, hi.water, 1e-8, "water");
  }
}

TEST_F(FirstOrder, StreamWithinTheCoincidenceLimitOfTheSunUsesTheLimitForm) {
  // 4e-13 off the stream the general form would lose most of its digits;
  // the limit form is within about 1e-12 of the exact integral.
  Scene sc;
  sc.xa = {-1.0, -0.9, -0.6, -0.25, 0.25, 0.6, 0.9, 1.0};
  sc.air = {{0.3, 6, 0.9, 1}, {0.2, 2, 0.7, 2}};
  for (double mu0 : {-0.6, -0.6 - 4e-13, -0.6 + 4e-13}) {
    sc.mu0 = mu0;
    build(sc, store);
    fill_phase(store, false);
    single_scattering(0, mu0);
    Field want = expected_direct(0, mu0);
    expect_field(rt::lspmna_sng, 0, want, 1e-11, "near coincidence");
  }
}

// ------------------------------------------------------------ emission

TEST_F(FirstOrder, OpticallyThickIsothermalAbsorberEmitsItsPlanckRadiance) {
  // 10 um, omega = 0, 40 optical depths at 280 K over a ground at 300 K:
  // the layer hides the ground and the cosmic background from the far
  // side, and both streams at the far boundary carry B(280 K).
  Scene sc;
  const double b = planck_radiance(10.0, 280.0);
  sc.air = {{40.0, 400, 0.0, 1, b}};
  sc.sun = {0.0, 0.0, 0.0, 0.0};
  sc.wavelength = 10.0;
  build(sc, store);
  rt::cmb_rad = planck_radiance(10.0, 2.72548);
  rt::surface_rad = planck_radiance(10.0, 300.0);
  rt::surface_emissivity = 0.95;
  single_scattering(0, sc.mu0);
  for (int i = 1; i <= rt::nquada; ++i) {
    const double far = rt::xja(i) > 0.0 ? rt::lspmna(i, 1, 0).I() : rt::lspmna(i, la(), 0).I();
    EXPECT_NEAR(far, b, 1e-12 * b) << "stream " << i;
  }
}

TEST_F(FirstOrder, EmissionOfLayersGroundAndSkyMatchesClosedFormAtEveryLevel) {
  Scene sc;
  sc.air = {{0.3, 6, 0.2, 1, 4.0}, {0.5, 2, 0.6, 2, 6.5}, {0.2, 4, 0.0, 1, 9.0}};
  sc.wavelength = 10.0;
  sc.gauss_half = 4;
  build(sc, store);
  fill_phase(store, false);
  rt::cmb_rad = 0.01;
  rt::surface_rad = 12.0;
  rt::surface_emissivity = 0.93;
  single_scattering(0, sc.mu0);
  std::vector<double> ei(rt::nquada, 0.93), eq(rt::nquada, 0.0);
  Field want = expected_thermal(ei, eq);
  Field beam = expected_direct(0, sc.mu0);
  for (std::size_t e = 0; e < want.v.size(); ++e) want.v[e] += beam.v[e];
  expect_field(rt::lspmna, 0, want, 1e-12, "emission and beam");
}

TEST_F(FirstOrder, SeaSurfaceEmitsWithTheFlatSeaLawOutsideTheRoughSeaTables) {
  // At 2 um the rough-sea tables do not apply: the bottom emits
  // (1 - R11) B_s in I and -R12 B_s in Q along every up-going stream.
  Scene sc;
  sc.bottom = Bottom::flat_sea;
  sc.wavelength = 2.0;
  sc.air = {{0.2, 4, 0.5, 1, 0.0}};
  sc.sun = {0.0, 0.0, 0.0, 0.0};
  build(sc, store);
  rt::surface_rad = 3.0;
  single_scattering(0, sc.mu0);
  std::vector<double> ei(rt::nquada, 0.0), eq(rt::nquada, 0.0);
  for (int i = rt::nqdad2 + 1; i <= rt::nquada; ++i) {
    const Fresnel f = fresnel(sc.nwre, std::acos(rt::xja(i)));
    ei[i - 1] = 1.0 - f.r(1, 1);
    eq[i - 1] = -f.r(1, 2);
  }
  EXPECT_GT(eq[rt::nqdad2], 0.0);  // the most oblique up-going stream emits polarised light
  Field want = expected_thermal(ei, eq);
  expect_field(rt::lspmna, 0, want, 1e-12, "sea emission");
}

TEST_F(FirstOrder, SeaSurfaceInsideTheRoughSeaTablesEmitsTheTabulatedEmissivity) {
  // At 10 um the bottom emits eps B_s in I only, eps from the rough-sea
  // tables at the wind of the scene.
  Scene sc;
  sc.bottom = Bottom::rough_sea;
  sc.wavelength = 10.0;
  sc.air = {{0.2, 4, 0.5, 1, 0.0}};
  sc.sun = {0.0, 0.0, 0.0, 0.0};
  build(sc, store);
  rt::surface_rad = 3.0;
  single_scattering(0, sc.mu0);
  std::vector<double> ei(rt::nquada, 0.0), eq(rt::nquada, 0.0);
  int outside = -1;
  cal_seaemis2(10.0, rt::wndspd, rt::nquada, rt::xja.data(), ei.data(), outside);
  ASSERT_EQ(outside, 0);
  EXPECT_GT(ei[rt::nquada - 1], 0.98);  // near nadir at 10 um
  EXPECT_LT(ei[rt::nqdad2], ei[rt::nquada - 1]);
  Field want = expected_thermal(ei, eq);
  expect_field(rt::lspmna, 0, want, 1e-12, "sea emission");
}

// ------------------------------------------------------ reflected beam

TEST_F(FirstOrder, SpecularBeamOfFlatSeaScatteredOnceMatchesClosedForm) {
  // The beam reflected at the sea surface climbs with the solar cosine from
  // the surface: R F exp(-Ts/|mu0|) exp(-(Ts - t)/|mu0|) at depth t.
  Scene sc;
  sc.bottom = Bottom::flat_sea;
  sc.air = {{0.4, 4, 0.9, 1}, {0.3, 6, 0.5, 2}};
  sc.mu0 = -0.35;
  sc.sun = {2.0, 0.3, -0.4, 0.1};
  build(sc, store);
  fill_phase(store, false);
  const double m0 = std::fabs(sc.mu0);
  const Fresnel fr = fresnel(sc.nwre, std::acos(m0));
  const Array4 rf = mat_vec(fr.r, sun());
  const double ts = rt::oitau;
  for (int m = 0; m <= rt::maxmord; ++m) {
    single_scattering(m, sc.mu0);
    Field want = atmos_field();
    add_atmos_source(
        want,
        [&](int i, int k) {
          const Pixel& l = rt::alyr(k);
          return mat_vec(rt::srpma(i, l.ipt, m), rf) *
                 (l.ssa / (4.0 * pi) * std::exp(-2.0 * ts / m0));
        },
        -1.0 / m0);
    expect_field(rt::lspa_sng_ro, m, want, 1e-12, "specular");
    Field direct = expected_direct(m, sc.mu0);
    for (std::size_t e = 0; e < want.v.size(); ++e) want.v[e] += direct.v[e];
    expect_field(rt::lspmna, m, want, 1e-12, "total");
  }
}

TEST_F(FirstOrder, DiffuselyReflectedBeamScatteredOnceMatchesClosedForm) {
  // Along every up-going stream q the bottom sends sfres_refla(q) F
  // exp(-Tr/|mu0|)/pi, attenuated as exp(-(Tr - t)/mu_q); a stream gathers
  // it with the weight (w/2) wta(q). Whitecaps scale it by 1 - fwc.
  struct Case {
    const char* name;
    Bottom bottom;
    bool whitecaps;
  };
  for (const Case& tc :
       {Case{"land BRDF", Bottom::brdf, false}, Case{"rough sea", Bottom::rough_sea, false},
        Case{"rough sea with whitecaps", Bottom::rough_sea, true}}) {
    SCOPED_TRACE(tc.name);
    Scene sc;
    sc.bottom = tc.bottom;
    sc.air = {{0.25, 2, 0.8, 2}, {0.5, 10, 0.95, 1}};
    sc.mu0 = -0.45;
    sc.sun = {2.0, 0.3, -0.4, 0.1};
    build(sc, store);
    fill_phase(store, false);
    if (tc.whitecaps) {
      rt::wcflg = 1;
      rt::fwc = 0.03;
    }
    const double tr = tc.bottom == Bottom::brdf ? rt::totaltau : rt::oitau;
    for (int m = 0; m <= rt::maxmord; ++m) {
      single_scattering(m, sc.mu0);
      Field want = atmos_field();
      for (int q = rt::nqdad2 + 1; q <= rt::nquada; ++q) {
        const double muq = rt::xja(q);
        Array4 rq =
            mat_vec(rt::sfres_refla(q, m), sun()) * (std::exp(-tr / std::fabs(sc.mu0)) / pi);
        if (tc.whitecaps) rq = rq * (1.0 - 0.03);
        add_atmos_source(
            want,
            [&](int i, int k) {
              const Pixel& l = rt::alyr(k);
              return mat_vec(rt::pma(i, q, l.ipt, m), rq) *
                     (0.5 * l.ssa * rt::wta(q) * std::exp(-tr / muq));
            },
            -1.0 / muq);
      }
      expect_field(rt::lspa_sng_ro, m, want, 1e-12, "diffuse");
    }
  }
}

// Where the output reads neither part of the first order, the solver keeps
// them nowhere (their arrays do not exist) and holds the direct part in a
// scratch while it forms the reflected beam: the field is the same to the
// bit, for a specular and for a diffusely reflected beam.
TEST_F(FirstOrder, FieldWithoutItsKeptPartsIsTheSameToTheBit) {
  for (const Bottom bottom : {Bottom::flat_sea, Bottom::brdf}) {
    SCOPED_TRACE(bottom == Bottom::flat_sea ? "flat sea" : "land BRDF");
    Scene sc;
    sc.bottom = bottom;
    sc.air = {{0.25, 2, 0.8, 2}, {0.5, 10, 0.95, 1}};
    sc.mu0 = -0.45;
    sc.sun = {2.0, 0.3, -0.4, 0.1};
    build(sc, store);
    fill_phase(store, false);
    for (int m = 0; m <= rt::maxmord; ++m) single_scattering(m, sc.mu0);
    const std::vector<Array4> kept(rt::lspmna.begin(), rt::lspmna.end());
    // Both parts are there and not zero: the comparison sees the sum of two.
    double direct = 0.0, reflected = 0.0;
    for (const Array4& a : rt::lspmna_sng) direct = std::max(direct, std::fabs(a.I()));
    for (const Array4& a : rt::lspa_sng_ro) reflected = std::max(reflected, std::fabs(a.I()));
    ASSERT_GT(direct, 0.0);
    ASSERT_GT(reflected, 0.0);
    rt::lspmna_sng.deallocate();
    rt::lspa_sng_ro.deallocate();
    rt::lspmna.fill(Array4{{7.0, 7.0, 7.0, 7.0}});  // the first order overwrites its field
    for (int m = 0; m <= rt::maxmord; ++m) single_scattering(m, sc.mu0);
    const std::vector<Array4> scratch(rt::lspmna.begin(), rt::lspmna.end());
    ASSERT_EQ(kept.size(), scratch.size());
    for (std::size_t e = 0; e < kept.size(); ++e)
      for (int c = 0; c < 4; ++c)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(kept[e].s[c]),
                  std::bit_cast<std::uint64_t>(scratch[e].s[c]))
            << "element " << e << " component " << c;
  }
}

// ---------------------------------------------------------------- water

// The direct beam transmitted into the water: the refracted beam of
// irradiance T F |mu0/nu| exp(-oitau/|mu0|) (flat sea), scattered once.
Field expected_flat_water(int m, double mu0, double n) {
  const double m0 = std::fabs(mu0);
  const double nu = std::sqrt(1.0 - (1.0 - mu0 * mu0) / (n * n));  // |cosine| of the refracted sun
  const Fresnel fr = fresnel(n, std::acos(m0));
  const Array4 fw = mat_vec(fr.t, sun()) * (m0 / nu * std::exp(-rt::oitau / m0));
  Field f = ocean_field();
  add_ocean_source(
      f,
      [&](int i, int k) {
        const Pixel& l = rt::olyr(k);
        return mat_vec(rt::spmo(1, i, l.ipt, m), fw) *
               (l.ssa / (4.0 * pi) * std::exp(rt::oitau / nu));
      },
      1.0 / nu);
  return f;
}

TEST_F(FirstOrder, FlatSeaWaterFieldMatchesClosedForm) {
  struct Case {
    const char* name;
    double mu0;
    std::vector<Layer> sea;
  };
  for (const Case& tc :
       {Case{"one water layer", -0.6, {{0.8, 8, 0.9, 1}}},
        Case{"two water layers, low sun", -0.15, {{0.2, 2, 0.95, 2}, {1.0, 4, 0.5, 1}}}}) {
    SCOPED_TRACE(tc.name);
    Scene sc;
    sc.bottom = Bottom::flat_sea;
    sc.mu0 = tc.mu0;
    sc.air = {{0.3, 6, 0.9, 1}};
    sc.sea = tc.sea;
    sc.cone = 2;
    sc.sun = {2.0, 0.3, -0.4, 0.1};
    build(sc, store);
    fill_phase(store, false);
    for (int m = 0; m <= rt::maxmord; ++m) {
      single_scattering(m, sc.mu0);
      Field want = expected_flat_water(m, sc.mu0, sc.nwre);
      expect_field(rt::lspmno, m, want, 1e-12, "water");
      expect_field(rt::lspmno_sng, m, want, 1e-12, "water kept");
      // The boundary values of the first-order field are zero: nothing
      // enters at the surface (down) or the floor (up) in this order.
      for (int i = 1; i <= rt::nqdod2; ++i) EXPECT_EQ(rt::lspmno(i, fo(), m).I(), 0.0);
      for (int i = rt::nqdod2 + 1; i <= rt::nquado; ++i)
        EXPECT_EQ(rt::lspmno(i, rt::nttau, m).I(), 0.0);
    }
    // The refracted sun lies inside the cone of directions that air can
    // reach, beyond every water stream of the total-reflection cone.
    const double muc = std::cos(std::asin(1.0 / sc.nwre));
    EXPECT_GT(std::fabs(rt::xjso(1)), muc);
  }
}

TEST_F(FirstOrder, RoughSeaWithOneRefractedDirectionTransmitsLikeTheFlatSea) {
  // A single in-water sun direction on a rough sea carries the Fresnel
  // transmission matrix: the water field is that of the flat sea.
  Scene sc;
  sc.bottom = Bottom::flat_sea;
  sc.air = {{0.3, 6, 0.9, 1}};
  sc.sea = {{0.5, 4, 0.9, 2}, {0.3, 2, 0.6, 1}};
  sc.sun = {2.0, 0.3, -0.4, 0.1};
  build(sc, store);
  fill_phase(store, false);
  const double nu = rt::xjso(1);
  std::vector<Array4> flat;
  for (int m = 0; m <= rt::maxmord; ++m) {
    single_scattering(m, sc.mu0);
    for (int i = 1; i <= rt::nquado; ++i)
      for (int j = fo(); j <= rt::nttau; ++j) flat.push_back(rt::lspmno(i, j, m));
  }
  Scene rough = sc;
  rough.bottom = Bottom::rough_sea;
  rough.xso = {nu};
  rough.wso = {1.0};
  build(rough, store);
  fill_phase(store, false);
  Matrix44 t;
  frsnl_t2(sc.nwre, 0.0, std::acos(std::fabs(sc.mu0)), t);
  for (int m = 0; m <= rt::maxmord; ++m) rt::sfres_trana(1, m) = t;
  std::size_t e = 0;
  for (int m = 0; m <= rt::maxmord; ++m) {
    single_scattering(m, sc.mu0);
    for (int i = 1; i <= rt::nquado; ++i)
      for (int j = fo(); j <= rt::nttau; ++j, ++e)
        for (int c = 1; c <= 4; ++c) EXPECT_EQ(rt::lspmno(i, j, m)(c), flat[e](c));
  }
}

TEST_F(FirstOrder, RoughSeaWaterFieldSumsTheRefractedDirections) {
  // Several in-water sun directions nu_s with weights wtso(s): each carries
  // the radiance sfres_trana(s) F exp(-oitau/|mu0|)/pi, gathered with the
  // weight (w/2) wtso(s).
  Scene sc;
  sc.bottom = Bottom::rough_sea;
  sc.air = {{0.3, 6, 0.9, 1}};
  sc.sea = {{0.6, 6, 0.85, 2}, {0.4, 2, 0.5, 1}};
  sc.xso = {-0.97, -0.9, -0.8};
  sc.wso = {0.3, 0.5, 0.2};
  sc.sun = {2.0, 0.3, -0.4, 0.1};
  for (bool whitecaps : {false, true}) {
    SCOPED_TRACE(whitecaps ? "whitecaps" : "no whitecaps");
    build(sc, store);
    fill_phase(store, false);
    if (whitecaps) {
      rt::wcflg = 1;
      rt::fwc = 0.02;
    }
    const double m0 = std::fabs(sc.mu0);
    for (int m = 0; m <= rt::maxmord; ++m) {
      single_scattering(m, sc.mu0);
      Field want = ocean_field();
      for (int s = 1; s <= rt::nquadso; ++s) {
        const double nu = std::fabs(rt::xjso(s));
        Array4 ls = mat_vec(rt::sfres_trana(s, m), sun()) * (std::exp(-rt::oitau / m0) / pi);
        if (whitecaps) ls = ls * (1.0 - 0.02);
        add_ocean_source(
            want,
            [&](int i, int k) {
              const Pixel& l = rt::olyr(k);
              return mat_vec(rt::spmo(s, i, l.ipt, m), ls) *
                     (0.5 * l.ssa * rt::wtso(s) * std::exp(rt::oitau / nu));
            },
            1.0 / nu);
      }
      expect_field(rt::lspmno, m, want, 1e-12, "rough water");
    }
  }
}

TEST_F(FirstOrder, InelasticFieldJoinsTheWaterFieldUpToFourierOrderTwo) {
  Scene sc;
  sc.bottom = Bottom::flat_sea;
  sc.air = {{0.3, 6, 0.9, 1}};
  sc.sea = {{0.5, 4, 0.9, 2}};
  sc.maxm = 3;
  for (int flags = 0; flags <= 2; ++flags) {
    build(sc, store);
    fill_phase(store, false);
    rt::raman_source_flag = flags == 1 ? 1 : 0;
    rt::fluorescence_source_flag = flags == 2 ? 1 : 0;
    rt::lspmno_inelastic_sng.allocate(Dim(rt::nquado), Dim(fo(), rt::nttau), Dim(0, 2));
    for (int m = 0; m <= 2; ++m)
      for (int i = 1; i <= rt::nquado; ++i)
        for (int j = fo(); j <= rt::nttau; ++j)
          for (int c = 1; c <= 4; ++c)
            rt::lspmno_inelastic_sng(i, j, m)(c) = 0.01 * std::cos(i + 3.0 * j + 7.0 * m + c);
    for (int m = 0; m <= 3; ++m) {
      single_scattering(m, sc.mu0);
      const bool added = flags != 0 && m <= 2;
      for (int i = 1; i <= rt::nquado; ++i)
        for (int j = fo(); j <= rt::nttau; ++j)
          for (int c = 1; c <= 4; ++c) {
            const double inel = added ? rt::lspmno_inelastic_sng(i, j, m)(c) : 0.0;
            EXPECT_EQ(rt::lspmno(i, j, m)(c), rt::lspmno_sng(i, j, m)(c) + inel)
                << "flags " << flags << " m " << m;
          }
    }
  }
}

// ----------------------------------------------------- inelastic source

// A water column for the inelastic source: layers of the given unscaled
// depths below the surface and truncated fractions per slot, with the
// inelastic grid at 0.02 (l - 1) and the attenuation coefficient ext.
struct InelasticColumn {
  std::vector<Layer> sea;
  std::vector<double> ftrunc;  // per slot
  double ext = 0.2;
  int maxm = 2;
  double stretch = 1.25;  // unscaled over scaled depth below the surface
};

void build_inelastic(const InelasticColumn& col, phase_matrix_truncation::CoefficientStore& store) {
  Scene sc;
  sc.bottom = Bottom::flat_sea;
  sc.air = {{0.1, 2, 0.9, 1}};
  sc.sea = col.sea;
  sc.nslot = static_cast<int>(col.ftrunc.size());
  sc.maxm = col.maxm;
  build(sc, store);
  for (int p = 1; p <= sc.nslot; ++p) store.ftrunc(p) = col.ftrunc[p - 1];
  // The unscaled depths differ from the scaled grid, as after delta-M.
  rt::oitau_prsv = rt::oitau + 0.125;
  for (int j = fo(); j <= rt::nttau; ++j)
    rt::tau_prsv(j) = rt::oitau_prsv + col.stretch * (rt::tau(j) - rt::oitau);
  using namespace save_ocean_mod;
  tau_inelastic_agd.allocate(Dim(101));
  ext_coeff_inelastic_em.allocate(Dim(101));
  sourcefo_fluorescence_agd.allocate(Dim(101));
  sourcefo_raman_agd.allocate(Dim(rt::nquado), Dim(101), Dim(0, 2));
  for (int l = 1; l <= 101; ++l) {
    tau_inelastic_agd(l) = 0.02 * (l - 1);
    ext_coeff_inelastic_em(l) = col.ext;
  }
}

double depth_of(int j) { return rt::tau_prsv(j) - rt::oitau_prsv; }
int bottom_of(int k) { return k < rt::nolyr ? rt::olyr(k).last_level + 1 : rt::olyr(k).last_level; }
// Scaled attenuation within layer k.
double scaled_ext(const phase_matrix_truncation::CoefficientStore& store, int k, double ext) {
  const Pixel& l = rt::olyr(k);
  return ext * (1.0 - store.ftrunc(l.ipt) * rt::lbdo_o_prsv(k));
}

// Every level and layer bottom against src(i, x) / c, c the scaled
// attenuation of the layer.
void expect_inelastic(const phase_matrix_truncation::CoefficientStore& store, int m,
                      const std::function<Array4(int, double, bool)>& src, double ext, double tol) {
  for (int i = 1; i <= rt::nquado; ++i)
    for (int k = 1; k <= rt::nolyr; ++k) {
      const double c = scaled_ext(store, k, ext);
      for (int j = rt::olyr(k).first_level; j <= rt::olyr(k).last_level; ++j) {
        const Array4 w = src(i, depth_of(j), false);
        for (int s = 1; s <= 4; ++s)
          EXPECT_NEAR(rt::sourcefo(i, j, m)(s), w(s) / c, tol * std::fabs(w(s) / c) + 1e-300)
              << "stream " << i << " level " << j << " component " << s;
      }
      const Array4 w = src(i, depth_of(bottom_of(k)), true);
      for (int s = 1; s <= 4; ++s)
        EXPECT_NEAR(rt::srcfop(i, k, m)(s), w(s) / c, tol * std::fabs(w(s) / c) + 1e-300)
            << "stream " << i << " layer bottom " << k << " component " << s;
    }
}

class InelasticSource : public FirstOrder {};

TEST_F(InelasticSource, ExponentialFluorescenceIsReproducedExactly) {
  // Two water layers with different truncation: the source per unit scaled
  // optical depth is the emission over the layer's scaled attenuation, also
  // at the bottom of the upper layer.
  build_inelastic({{{0.37, 4, 0.8, 1}, {0.9, 6, 0.6, 2}}, {0.0, 0.3}, 0.2}, store);
  rt::fluorescence_source_flag = 1;
  const double s0 = 2.5, k = 3.7;
  for (int l = 1; l <= 101; ++l)
    save_ocean_mod::sourcefo_fluorescence_agd(l) =
        s0 * std::exp(-k * save_ocean_mod::tau_inelastic_agd(l));
  sourcef_ocean_inelastic(0, store);
  expect_inelastic(
      store, 0,
      [&](int, double x, bool) {
        Array4 a;
        a.I() = s0 * std::exp(-k * x);
        return a;
      },
      0.2, 1e-13);
  // Fluorescence alone feeds no higher Fourier order.
  sourcef_ocean_inelastic(1, store);
  expect_zero(rt::sourcefo, 1, rt::nquado, fo(), rt::nttau, "m = 1 without Raman");
}

TEST_F(InelasticSource, RamanOrdersFollowTheRateOfOrderZero) {
  // Raman profiles of one decay rate at every order, with amplitudes per
  // stream, order and Stokes component of either sign (I negative at orders
  // 1 and 2, where no rate could be fitted on it): each order is reproduced
  // exactly, the rate coming from the I component at order 0.
  build_inelastic({{{0.55, 6, 0.9, 1}, {0.4, 2, 0.7, 1}}, {0.2}, 0.3}, store);
  rt::raman_source_flag = 1;
  rt::fluorescence_source_flag = 1;
  const double k = 1.9;
  auto amp = [](int i, int m, int c) {
    if (c == 1) return m == 0 ? 1.0 + 0.1 * i : -(0.5 + 0.1 * i + 0.3 * m);
    return 0.2 * std::sin(i + 2.0 * m + c);
  };
  const double f0 = 0.7, kf = 0.8;  // fluorescence, order 0 only
  for (int l = 1; l <= 101; ++l) {
    const double t = save_ocean_mod::tau_inelastic_agd(l);
    save_ocean_mod::sourcefo_fluorescence_agd(l) = f0 * std::exp(-kf * t);
    for (int m = 0; m <= 2; ++m)
      for (int i = 1; i <= rt::nquado; ++i)
        for (int c = 1; c <= 4; ++c)
          save_ocean_mod::sourcefo_raman_agd(i, l, m)(c) = amp(i, m, c) * std::exp(-k * t);
  }
  for (int m = 1; m <= 2; ++m) {
    sourcef_ocean_inelastic(m, store);
    expect_inelastic(
        store, m,
        [&](int i, double x, bool) {
          Array4 a;
          for (int c = 1; c <= 4; ++c) a(c) = amp(i, m, c) * std::exp(-k * x);
          return a;
        },
        0.3, 1e-12);
  }
  // At order 0 the fluorescence joins the Raman source in I; the sum of two
  // exponentials is no exponential, but the model still passes through the
  // grid levels: just below the surface (grid level 1) it returns the sum of
  // the stored values there, and Q, U, V stay the Raman ones.
  sourcef_ocean_inelastic(0, store);
  const double c = scaled_ext(store, 1, 0.3);
  for (int i = 1; i <= rt::nquado; ++i) {
    EXPECT_NEAR(rt::sourcefo(i, fo(), 0).I(), (amp(i, 0, 1) + f0) / c, 1e-10);
    for (int s = 2; s <= 4; ++s) EXPECT_NEAR(rt::sourcefo(i, fo(), 0)(s), amp(i, 0, s) / c, 1e-10);
  }
}

TEST_F(InelasticSource, IntegratedExponentialSourceGivesTheExactFirstOrderField) {
  // An emission S exp(-k x) in water of attenuation c, without truncation:
  // the source per unit optical depth is S exp(-k x)/c, and the first-order
  // field along a stream is its exact integral, down from the surface and up
  // from the sea floor. The orders 0 and 1 are integrated in the order of
  // the solver's first pass (the rates fitted at order 0 serve order 1).
  build_inelastic({{{0.6, 6, 0.9, 1}, {0.8, 4, 0.9, 1}}, {0.0}, 0.25, 2, 1.0}, store);
  rt::raman_source_flag = 1;
  rt::fluorescence_source_flag = 1;
  rt::coefaldw.allocate(Dim(rt::nttau));
  rt::coefalup.allocate(Dim(rt::nttau));
  const double k = 1.3, s0 = 0.8;
  auto amp = [](int i, int m, int c) {
    if (m == 0) return c == 1 ? 0.5 + 0.05 * i : 0.1 * std::cos(i + c);
    return 0.3 * std::sin(1.0 + i + 2.0 * c);
  };
  for (int l = 1; l <= 101; ++l) {
    const double e = std::exp(-k * save_ocean_mod::tau_inelastic_agd(l));
    save_ocean_mod::sourcefo_fluorescence_agd(l) = s0 * e;
    for (int m = 0; m <= 2; ++m)
      for (int i = 1; i <= rt::nquado; ++i)
        for (int c = 1; c <= 4; ++c)
          save_ocean_mod::sourcefo_raman_agd(i, l, m)(c) = amp(i, m, c) * e;
  }
  for (int m = 0; m <= 1; ++m) {
    SCOPED_TRACE("m = " + std::to_string(m));
    for (int i = 1; i <= rt::nquado; ++i)
      for (int j = fo(); j <= rt::nttau; ++j) rt::lspmno(i, j, m) = Array4{};
    sourcef_ocean_inelastic(m, store);
    sourcefunc_integration_ocean(m);
    Field want = ocean_field();
    add_ocean_source(
        want,
        [&](int i, int) {
          Array4 a;
          for (int c = 1; c <= 4; ++c) a(c) = amp(i, m, c);
          if (m == 0) a.I() += s0;
          return a * (std::exp(k * rt::oitau) / 0.25);
        },
        k);
    expect_field(rt::lspmno, m, want, 1e-12, "inelastic first order");
  }
}

TEST_F(InelasticSource, ProfilesUnfitForTheExponentialFallBackToTheStraightLine) {
  // Non-monotonic, zero or negative reference values: the source is the
  // straight line through grid levels u and u+2 around the depth.
  struct Case {
    const char* name;
    std::function<double(int)> profile;  // I at grid level l
  };
  const std::vector<Case> cases = {
      {"zigzag", [](int l) { return 1.0 + 0.5 * ((l % 2) ? 1.0 : -1.0); }},
      {"zero levels", [](int l) { return (l % 3 == 0) ? 0.0 : 1.0 / l; }},
      {"negative", [](int l) { return -0.5 + 0.01 * l; }},
      {"flat", [](int) { return 0.75; }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    build_inelastic({{{0.33, 4, 0.8, 1}, {0.71, 6, 0.6, 2}}, {0.1, 0.25}, 0.2}, store);
    rt::fluorescence_source_flag = 1;
    for (int l = 1; l <= 101; ++l) save_ocean_mod::sourcefo_fluorescence_agd(l) = tc.profile(l);
    sourcef_ocean_inelastic(0, store);
    expect_inelastic(
        store, 0,
        [&](int, double x, bool) {
          const int u = std::clamp(static_cast<int>(std::floor(x / 0.02)) + 1, 1, 99);
          const double tu = 0.02 * (u - 1), h = 0.04;
          Array4 a;
          a.I() = tc.profile(u) + (tc.profile(u + 2) - tc.profile(u)) / h * (x - tu);
          return a;
        },
        0.2, 1e-12);
  }
}

TEST_F(InelasticSource, SteepProfilesAreFittedAtLayerBottomsOnly) {
  // A decay of 100 e-folds per grid step exceeds the spread allowed at a
  // level (75 per step) but not at a layer bottom (150): levels take the
  // straight line, the bottom the exponential itself.
  build_inelastic({{{0.03, 2, 0.5, 1}}, {0.0}, 0.2}, store);
  rt::fluorescence_source_flag = 1;
  const double k = 5000.0;
  auto q = [&](double t) { return 1e100 * std::exp(-k * t); };
  for (int l = 1; l <= 101; ++l)
    save_ocean_mod::sourcefo_fluorescence_agd(l) = q(save_ocean_mod::tau_inelastic_agd(l));
  sourcef_ocean_inelastic(0, store);
  expect_inelastic(
      store, 0,
      [&](int, double x, bool bottom) {
        Array4 a;
        if (bottom) {
          a.I() = q(x);
        } else {
          const int u = std::clamp(static_cast<int>(std::floor(x / 0.02)) + 1, 1, 99);
          const double tu = 0.02 * (u - 1);
          a.I() = q(tu) + (q(tu + 0.04) - q(tu)) / 0.04 * (x - tu);
        }
        return a;
      },
      0.2, 1e-10);
}

TEST_F(InelasticSource, NoSourceBeyondTheStoredOrders) {
  // Order 3 is beyond the Raman stores (orders 0..2): its source is zero,
  // and whatever the field of that order held before is cleared.
  build_inelastic({{{0.4, 4, 0.8, 1}}, {0.0}, 0.2, 3}, store);
  rt::raman_source_flag = 1;
  for (int l = 1; l <= 101; ++l)
    for (int m = 0; m <= 2; ++m)
      for (int i = 1; i <= rt::nquado; ++i)
        save_ocean_mod::sourcefo_raman_agd(i, l, m) = Array4{{1.0, 0.5, 0.2, 0.1}};
  for (int i = 1; i <= rt::nquado; ++i) {
    for (int j = fo(); j <= rt::nttau; ++j) rt::sourcefo(i, j, 3) = Array4{{1.0, 1.0, 1.0, 1.0}};
    rt::srcfop(i, 1, 3) = Array4{{1.0, 1.0, 1.0, 1.0}};
  }
  sourcef_ocean_inelastic(3, store);
  expect_zero(rt::sourcefo, 3, rt::nquado, fo(), rt::nttau, "order 3");
  expect_zero(rt::srcfop, 3, rt::nquado, 1, 1, "order 3 bottom");
  // A constant Raman store at order 2 is reproduced as the constant.
  sourcef_ocean_inelastic(2, store);
  for (int i = 1; i <= rt::nquado; ++i)
    for (int j = fo(); j <= rt::nttau; ++j)
      EXPECT_NEAR(rt::sourcefo(i, j, 2).Q(), 0.5 / 0.2, 1e-13);
}

}  // namespace
