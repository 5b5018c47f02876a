#include "surface/azimuth_expansion.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <string>
#include <vector>

#include "foundation/bessel.hpp"
#include "foundation/fatal.hpp"
#include "state/gsf_tables.hpp"
#include "surface/hemispherical_tables.hpp"
#include "foundation/numutil.hpp"
#include "foundation/records.hpp"
#include "surface/rough_sea.hpp"
#include "state/rtutility.hpp"
#include "foundation/stokes_fresnel.hpp"
#include "foundation/text_table.hpp"

namespace vrt {

namespace {

constexpr double pi = 3.141592653589793;
// Near-grazing pairs keep the azimuthal quadrature.
constexpr double grazing_limit = 0.1;

int table_m() { return std::max(rtutility::maxmord, rtutility::maxsord); }
int table_l() { return std::max(rtutility::maxlord, table_m()); }
// Highest order of the Bessel tables the product reads.
int bessel_top() { return rtutility::maxmord + rtutility::maxsord; }

// ---------------------------------------------------------------------------
// The remainders of the kernels after the Cox-Munk exponential, as functions
// of the cosine x between the two directions, in the plane of the two
// directions.

// Reflection: (1 - x)^2 times the Fresnel reflection at the local angle
// (pi - acos x) / 2.
Matrix44 reflection_remainder(double x) {
  Matrix44 r;
  frsnl_r2(rtutility::nwre, rtutility::nwim, (pi - std::acos(x)) / 2.0, r);
  const double f = (1.0 - x) * (1.0 - x);
  for (double& e : r.a) e = e * f;
  return r;
}

// Transmission: (n - x)(n x - 1) times the Fresnel transmission from the air
// at the local angle acos((n x - 1) / sqrt(n^2 + 1 - 2 n x)); zero where no
// facet refracts one direction into the other (x < 1/n).
Matrix44 transmission_remainder(double x) {
  const double n = rtutility::nwre;
  Matrix44 t;
  if (n * x - 1.0 < 0.0) return t;
  const double m = rtutility::nsqw + 1.0 - 2.0 * n * x;
  double c = (n * x - 1.0) / std::sqrt(m);
  if (std::fabs(c) > 1.0) c = c / std::fabs(c);
  frsnl_t2(rtutility::nwre, rtutility::nwim, std::acos(c), t);
  const double f = (n - x) * (n * x - 1.0);
  for (double& e : t.a) e = e * f;
  return t;
}

// Projects one remainder on the generalized spherical functions over the
// composite Gauss rule of panels x points on [a, 1] into side s of the
// coefficient arrays: beta, delta on P^l_00 (P11, P44), gamma on P^l_20
// (P12), epsilon on P^l_20 (minus P34), alpha + zeta on P^l_22 (P22 + P33)
// and alpha - zeta on P^l_2,-2 (P22 - P33), each with the norm
// (2l + 1) / 2.
template <class Remainder>
void project(int s, int lmax, double a, const Remainder& remainder) {
  using namespace rtutility;
  constexpr int panels = 400, points = 16;
  std::vector<double> x(points), w(points);
  std::vector<double> d00(static_cast<std::size_t>(lmax) + 1), d20(d00.size()), hs(d00.size()),
      hd(d00.size());
  std::vector<double> sb(d00.size(), 0.0), sd(d00.size(), 0.0), sg(d00.size(), 0.0),
      se(d00.size(), 0.0), sp(d00.size(), 0.0), sm(d00.size(), 0.0);
  for (int p = 0; p < panels; ++p) {
    const double x1 = a + (1.0 - a) * p / panels;
    const double x2 = a + (1.0 - a) * (p + 1) / panels;
    gauss_legendre(x1, x2, x.data(), w.data(), points);
    for (int q = 0; q < points; ++q) {
      const Matrix44 f = remainder(x[static_cast<std::size_t>(q)]);
      getdmllocal(x[static_cast<std::size_t>(q)], lmax, d00.data(), d20.data(), hs.data(),
                  hd.data());
      const double wq = w[static_cast<std::size_t>(q)];
      for (int l = 0; l <= lmax; ++l) {
        const auto k = static_cast<std::size_t>(l);
        sb[k] += wq * f(1, 1) * d00[k];
        sd[k] += wq * f(4, 4) * d00[k];
        sg[k] += wq * f(1, 2) * d20[k];
        se[k] += wq * f(3, 4) * d20[k];
        sp[k] += wq * (f(2, 2) + f(3, 3)) * (hs[k] + hd[k]);
        sm[k] += wq * (f(2, 2) - f(3, 3)) * (hs[k] - hd[k]);
      }
    }
  }
  for (int l = 0; l <= lmax; ++l) {
    const auto k = static_cast<std::size_t>(l);
    const double norm = (2.0 * l + 1.0) / 2.0;
    wbetal(s, l) = norm * sb[k];
    wdeltal(s, l) = norm * sd[k];
    wgammal(s, l) = norm * sg[k];
    wepsilonl(s, l) = -norm * se[k];
    const double plus = norm * sp[k], minus = norm * sm[k];
    walphal(s, l) = (plus + minus) / 2.0;
    wzetal(s, l) = (plus - minus) / 2.0;
  }
}

void allocate_coefficients(int lmax) {
  using namespace rtutility;
  for (auto* a : {&wbetal, &walphal, &wzetal, &wdeltal, &wgammal, &wepsilonl})
    a->allocate(Dim(1, 2), Dim(0, lmax));
}

// ---------------------------------------------------------------------------
// The surface part: the phase-matrix form of the coefficients between an
// outgoing and an incident direction.

// The l-columns of d^l_m0 and of the half sum and half difference of
// d^l_m,2 and d^l_m,-2 at one direction and order.
struct Column {
  const double* d;
  const double* p;
  const double* q;
};

Column stream_column(const FArray<double, 3>& d, const FArray<double, 3>& p,
                     const FArray<double, 3>& q, int dir, int m) {
  return {&d(0, dir, m), &p(0, dir, m), &q(0, dir, m)};
}
Column sun_column(int m) {
  using namespace rtutility;
  return {&sdml0(0, m), &sdml2p(0, m), &sdml2n(0, m)};
}

// Order-m matrix of side s from outgoing o to incident i: the sum over
// l = m..maxsord of the phase-matrix form.
Matrix44 surface_form(int s, int m, const Column& o, const Column& i) {
  using namespace rtutility;
  Matrix44 f;
  for (int l = m; l <= maxsord; ++l) {
    const double b = wbetal(s, l), a = walphal(s, l), z = wzetal(s, l);
    const double d = wdeltal(s, l), g = wgammal(s, l), e = wepsilonl(s, l);
    const double d0 = o.d[l], p = o.p[l], q = o.q[l];
    const double d0i = i.d[l], pi_ = i.p[l], qi = i.q[l];
    f(1, 1) += b * d0 * d0i;
    f(4, 4) += d * d0 * d0i;
    f(1, 2) += g * d0 * pi_;
    f(2, 1) += g * p * d0i;
    f(1, 3) += -(g * d0 * qi);
    f(3, 1) += -(g * q * d0i);
    f(2, 2) += a * p * pi_ + z * q * qi;
    f(3, 3) += a * q * qi + z * p * pi_;
    f(2, 3) += -(a * p * qi + z * q * pi_);
    f(3, 2) += -(a * q * pi_ + z * p * qi);
    f(2, 4) += e * q * d0i;
    f(4, 2) += -(e * d0 * qi);
    f(3, 4) += -(e * p * d0i);
    f(4, 3) += e * d0 * pi_;
  }
  return f;
}

// ---------------------------------------------------------------------------
// Bessel series of the Cox-Munk factor of a pair.

double sine_of(double mu) { return std::sqrt(1.0 - mu * mu); }

double shadowing(double lambda_in, double lambda_out) {
  if (rtutility::shdwflg == 0) return 1.0;
  return 1.0 / (1.0 + lambda_in + lambda_out);
}

// Fills row[0..kmax] with exp(-N) I_k(N) times the factor that follows the
// Bessel function.
void bessel_row(double n_coef, double factor, int kmax, double* row) {
  // A factor that has underflowed to zero (a pair far from every facet that
  // joins it, where N can be huge) gives the zero row without the Bessel
  // functions.
  if (factor == 0.0) {
    for (int k = 0; k <= kmax; ++k) row[k] = 0.0;
    return;
  }
  expbessi_row(kmax, n_coef, row);
  for (int k = 0; k <= kmax; ++k) row[k] = row[k] * factor;
}

// Air-side reflection, incident mu_i into outgoing mu_j.
void reflection_row(double mu_i, double mu_j, double lam_i, double lam_j, int kmax, double* row) {
  const double s2 = rtutility::sigmasq;
  const double si = sine_of(mu_i), sj = sine_of(mu_j);
  const double dmu = mu_j - mu_i;
  const double d2 = dmu * dmu;
  const double n_coef = 2.0 * si * sj / (s2 * d2);
  const double factor = std::exp(n_coef - (si * si + sj * sj) / (s2 * d2)) /
                        (s2 * std::fabs(mu_j) * (d2 * d2)) * shadowing(lam_i, lam_j);
  bessel_row(n_coef, factor, kmax, row);
}

// Refraction between the air cosine mu_a and the water cosine mu_o with the
// vertical facet component d (mu_a - n mu_o into the water, n mu_o - mu_a
// into the air); mu_out is the outgoing cosine and radiance_factor the n^2
// of a beam entering the water (1 into the air).
void refraction_row(double mu_a, double mu_o, double d, double mu_out, double radiance_factor,
                    double lam_in, double lam_out, int kmax, double* row) {
  const double s2 = rtutility::sigmasq;
  const double n = rtutility::nwre;
  const double sa = sine_of(mu_a), so = sine_of(mu_o);
  const double d2 = d * d;
  // A pair that only a vertical facet could join carries nothing (as the
  // kernels give it).
  if (d2 < 1e-24) {
    for (int k = 0; k <= kmax; ++k) row[k] = 0.0;
    return;
  }
  const double n_coef = 2.0 * n * sa * so / (s2 * d2);
  const double factor = std::exp(n_coef - (rtutility::nsqw * so * so + sa * sa) / (s2 * d2)) *
                        radiance_factor / (s2 * std::fabs(mu_out) * (d2 * d2)) *
                        shadowing(lam_in, lam_out);
  bessel_row(n_coef, factor, kmax, row);
}

// ---------------------------------------------------------------------------
// Product rule.

struct Element {
  int r, c;
};
constexpr Element cosine_set[] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 3}, {3, 4}, {4, 3}, {4, 4}};
constexpr Element sine_set[] = {{1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 1}, {3, 2}, {4, 1}, {4, 2}};

// The orders 0..maxmord of the product of the series sum F_k (the pair's
// surface part, orders 0..maxsord, read through f(k)) with the Bessel series
// e[0..maxmord + maxsord], collected in rtmx (orders 0..maxmord) and then
// written back through f(m).
template <class F, class Collect>
void pair_product(const F& f, const double* e, Collect&& rtmx) {
  using namespace rtutility;
  for (int m = 0; m <= maxmord; ++m) {
    Matrix44 r;
    const Matrix44& f0 = f(0);
    for (const Element& el : cosine_set) r(el.r, el.c) = f0(el.r, el.c) * e[m];
    for (int k = 1; k <= maxsord; ++k) {
      const Matrix44& fk = f(k);
      const double ep = e[std::abs(m - k)] + e[m + k];
      const double em = e[std::abs(m - k)] - e[m + k];
      for (const Element& el : cosine_set) r(el.r, el.c) += fk(el.r, el.c) * ep;
      for (const Element& el : sine_set) r(el.r, el.c) += fk(el.r, el.c) * em;
    }
    rtmx(m) = r;
  }
  for (int m = 0; m <= maxmord; ++m) f(m) = rtmx(m);
}

double lambda_at(double mu) { return shadow(mu, rtutility::sigmasq); }

// The normalisation of the family at the pair's incident cosine, orders
// 0..maxmord of the product (at(m) its matrix of order m).
template <class At>
void normalise_product(InterfaceMatrix family, double mu_in, const At& at) {
  const double scale = interface_normalisation(family, mu_in);
  if (scale == 1.0) return;
  for (int m = 0; m <= rtutility::maxmord; ++m)
    for (double& e : at(m).a) e = e * scale;
}

}  // namespace

// ---------------------------------------------------------------------------

void surface_expansion_coefficients(int lmax) {
  if (lmax < 2)
    fatal_stop("ERROR: SURFACE EXPANSION NEEDS AN ORDER OF AT LEAST 2 (L = " +
               std::to_string(lmax) + ")");
  allocate_coefficients(lmax);
  project(1, lmax, -1.0, reflection_remainder);
  project(2, lmax, 1.0 / rtutility::nwre, transmission_remainder);
}

void read_surface_coefficients(const std::filesystem::path& path) {
  using namespace rtutility;
  TextTable t(path);
  t.read_line();
  const long lmax = t.read_integer();
  if (lmax < 0 || lmax > 100000) t.fail("HIGHEST ORDER OUT OF RANGE: " + std::to_string(lmax));
  allocate_coefficients(static_cast<int>(lmax));
  for (int s = 1; s <= 2; ++s)
    for (int l = 0; l <= lmax; ++l) {
      const std::vector<double> v = t.read_reals(8);
      if (v[0] != s || v[1] != l)
        t.fail("EXPECTED SIDE " + std::to_string(s) + " ORDER " + std::to_string(l));
      for (int k = 2; k < 8; ++k)
        if (!std::isfinite(v[static_cast<std::size_t>(k)])) t.fail("NON-FINITE COEFFICIENT");
      wbetal(s, l) = v[2];
      walphal(s, l) = v[3];
      wzetal(s, l) = v[4];
      wdeltal(s, l) = v[5];
      wgammal(s, l) = v[6];
      wepsilonl(s, l) = v[7];
    }
}

void write_surface_coefficients(const std::filesystem::path& path) {
  using namespace rtutility;
  std::ofstream out(path);
  if (!out) fatal_stop("ERROR: CANNOT WRITE SURFACE COEFFICIENT FILE " + path.string());
  const int lmax = static_cast<int>(wbetal.ubound(2));
  out << "side l beta alpha zeta delta gamma epsilon (water index " << std::setprecision(17)
      << nwre << " + i " << nwim << ")\n";
  out << lmax << "\n";
  for (int s = 1; s <= 2; ++s)
    for (int l = 0; l <= lmax; ++l)
      out << s << ' ' << l << ' ' << wbetal(s, l) << ' ' << walphal(s, l) << ' ' << wzetal(s, l)
          << ' ' << wdeltal(s, l) << ' ' << wgammal(s, l) << ' ' << wepsilonl(s, l) << "\n";
  out.flush();
  if (!out) fatal_stop("ERROR: CANNOT WRITE SURFACE COEFFICIENT FILE " + path.string());
}

void surface_coefficients_setup() {
  using namespace rtutility;
  if (surface_coefficients_file.empty())
    fatal_stop("ERROR: THE ANALYTIC AZIMUTH EXPANSION NEEDS A SURFACE COEFFICIENT FILE");
  read_surface_coefficients(surface_coefficients_file);
  maxsord = static_cast<int>(wbetal.ubound(2));
  maxkord = maxmord + maxsord;
}

void expansion_surface_part() {
  using namespace rtutility;
  const int top = maxsord;
  for (int i = 1; i <= nqdad2; ++i)
    for (int j = nqdad2 + 1; j <= nquada; ++j)
      for (int m = 0; m <= top; ++m)
        fres_refla(i, j, m) = surface_form(1, m, stream_column(dml0a, dml2pa, dml2na, j, m),
                                           stream_column(dml0a, dml2pa, dml2na, i, m));
}

bool expansion_takes_cosines(ExpansionFamily family, double mu_in, double mu_out) {
  if (rtutility::osfrexp == 0) return false;
  switch (family) {
    case ExpansionFamily::air_reflection:
      return !(std::fabs(mu_in) < grazing_limit && std::fabs(mu_out) < grazing_limit);
    case ExpansionFamily::air_to_water:
      return !(std::fabs(mu_in) < grazing_limit);
    case ExpansionFamily::water_to_air:
      return !(mu_out < grazing_limit);
  }
  return false;
}

bool expansion_takes_pair(ExpansionFamily family, int first, int second) {
  using namespace rtutility;
  switch (family) {
    case ExpansionFamily::air_reflection:
      return expansion_takes_cosines(family, xja(first), xja(second));
    case ExpansionFamily::air_to_water:
      return expansion_takes_cosines(family, xjat(first, second), xjo(second));
    case ExpansionFamily::water_to_air:
      return expansion_takes_cosines(family, xjot(first, second), xja(second));
  }
  return false;
}

void expansion_reflection_product() {
  using namespace rtutility;
  const int kmax = bessel_top();
  const Dim ks(0, kmax);
  // The table of one pair is formed in a contiguous row and kept in the
  // family's table (pair, k).
  std::vector<double> row(static_cast<std::size_t>(kmax) + 1);
  rtmx.allocate(ks);
  hkwar.allocate(Dim(1, nqdad2), Dim(nqdad2 + 1, nquada), ks);
  for (int i = 1; i <= nqdad2; ++i)
    for (int j = nqdad2 + 1; j <= nquada; ++j) {
      if (!expansion_takes_pair(ExpansionFamily::air_reflection, i, j)) continue;
      reflection_row(xja(i), xja(j), shdwxja(i), shdwxja(j), kmax, row.data());
      for (int k = 0; k <= kmax; ++k) hkwar(i, j, k) = row[static_cast<std::size_t>(k)];
      pair_product([&](int m) -> Matrix44& { return fres_refla(i, j, m); }, row.data(), rtmx);
      normalise_product(InterfaceMatrix::air_reflection, xja(i),
                        [&](int m) -> Matrix44& { return fres_refla(i, j, m); });
    }
  hkwar.deallocate();
  rtmx.deallocate();
}

void expansion_direct_beam_surface_part() {
  using namespace rtutility;
  const int top = maxsord;
  for (int i = nqdad2 + 1; i <= nquada; ++i)
    for (int m = 0; m <= top; ++m)
      sfres_refla(i, m) =
          surface_form(1, m, stream_column(dml0a, dml2pa, dml2na, i, m), sun_column(m));
  if (nquadso > 1 && ocean_no_tran == 0)
    for (int k = 1; k <= nquadso; ++k)
      for (int m = 0; m <= top; ++m)
        sfres_trana(k, m) =
            surface_form(2, m, stream_column(dml0so, dml2pso, dml2nso, k, m), sun_column(m));
}

// Every element of the direct-beam product, (3,4), (4,3) and (4,4) included,
// takes the single weighting of the product rule, as the stream pairs do: a
// doubled weight there would double the V-V element of the reflected beam
// against the quadrature it stands for.
void expansion_direct_beam_product(double mu0) {
  using namespace rtutility;
  const int kmax = bessel_top();
  const double n = nwre;
  const double lam0 = lambda_at(mu0);
  std::vector<double> row(static_cast<std::size_t>(kmax) + 1);
  rtmx.allocate(Dim(0, kmax));
  for (int i = nqdad2 + 1; i <= nquada; ++i) {
    reflection_row(mu0, xja(i), lam0, shdwxja(i), kmax, row.data());
    pair_product([&](int m) -> Matrix44& { return sfres_refla(i, m); }, row.data(), rtmx);
  }
  if (nquadso > 1 && ocean_no_tran == 0)
    for (int k = 1; k <= nquadso; ++k) {
      const double mu_t = xjso(k);
      refraction_row(mu0, mu_t, mu0 - n * mu_t, mu_t, nsqw, lam0, lambda_at(mu_t), kmax,
                     row.data());
      pair_product([&](int m) -> Matrix44& { return sfres_trana(k, m); }, row.data(), rtmx);
    }
  rtmx.deallocate();
}

void expansion_components(ExpansionFamily family, double mu_in, double mu_out,
                          std::vector<Matrix44>& comps) {
  using namespace rtutility;
  const int lt = table_l(), mt = table_m();
  const int top = std::max(maxmord, maxsord);
  const int kmax = bessel_top();
  const auto cells = static_cast<std::size_t>(lt + 1) * static_cast<std::size_t>(mt + 1);
  // d^l_m0 and the half sum and half difference of d^l_m,2 and d^l_m,-2 at
  // one cosine, l fastest. The product integration calls this at every fine
  // incident cosine, so the tables are kept between calls rather than
  // allocated anew (each is as large as the expansion's order tables).
  struct Functions {
    std::vector<double> d, p, q;
  };
  thread_local Functions fo, fi;
  thread_local std::vector<double> pp2, pm2;
  auto functions = [&](double mu, Functions& f) {
    for (auto* v : {&f.d, &f.p, &f.q, &pp2, &pm2}) v->assign(cells, 0.0);
    dmlspec(mu, lt, mt, f.d.data(), pp2.data(), pm2.data());
    for (std::size_t c = 0; c < cells; ++c) {
      f.p[c] = (pp2[c] + pm2[c]) / 2.0;
      f.q[c] = (pp2[c] - pm2[c]) / 2.0;
    }
  };
  functions(mu_out, fo);
  functions(mu_in, fi);
  auto column = [&](const Functions& f, int m) {
    const std::size_t at = static_cast<std::size_t>(lt + 1) * static_cast<std::size_t>(m);
    return Column{f.d.data() + at, f.p.data() + at, f.q.data() + at};
  };
  const int side = family == ExpansionFamily::air_reflection ? 1 : 2;
  std::vector<Matrix44> f(static_cast<std::size_t>(top) + 1);
  for (int m = 0; m <= maxsord; ++m)
    f[static_cast<std::size_t>(m)] = surface_form(side, m, column(fo, m), column(fi, m));

  std::vector<double> row(static_cast<std::size_t>(kmax) + 1, 0.0);
  const double n = nwre;
  switch (family) {
    case ExpansionFamily::air_reflection:
      reflection_row(mu_in, mu_out, lambda_at(mu_in), lambda_at(mu_out), kmax, row.data());
      break;
    case ExpansionFamily::air_to_water: {
      const double u = mu_in - n * mu_out;
      if (u >= 1e-8)
        refraction_row(mu_in, mu_out, u, mu_out, nsqw, lambda_at(mu_in), lambda_at(mu_out), kmax,
                       row.data());
      break;
    }
    case ExpansionFamily::water_to_air:
      refraction_row(mu_out, mu_in, n * mu_in - mu_out, mu_out, 1.0, lambda_at(mu_in),
                     lambda_at(mu_out), kmax, row.data());
      break;
  }
  std::vector<Matrix44> collect(static_cast<std::size_t>(maxmord) + 1);
  pair_product([&](int m) -> Matrix44& { return f[static_cast<std::size_t>(m)]; }, row.data(),
               [&](int m) -> Matrix44& { return collect[static_cast<std::size_t>(m)]; });
  comps.assign(f.begin(), f.begin() + (maxmord + 1));
}

void release_expansion_arrays() {
  using namespace rtutility;
  for (auto* a : {&wbetal, &walphal, &wzetal, &wdeltal, &wgammal, &wepsilonl})
    a->release_if_allocated();
}

}  // namespace vrt
